// Writes the VXLAN frames that the bridge stage sends for ICMP echo requests
// bridged towards a remote MAC behind a VXLAN head, as a pcap.
//
// usage: qarel_vxlan_pcap OUT.pcap COUNT
// Addresses (shared with run.sh): underlay 10.77.0.1 -> 10.77.0.2, outer MACs
// 02:00:00:00:77:01 -> 02:00:00:00:77:02, VNI 42, UDP 4789; inner frames from
// 02:00:00:00:77:11 / 192.168.77.1 to 02:00:00:00:77:12 / 192.168.77.2.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/checksum.h"
#include "hosts/test/testhost.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes echoRequest(int seq) {
    Bytes f = {0x02, 0, 0, 0, 0x77, 0x12, 0x02, 0, 0, 0, 0x77, 0x11, 0x08, 0x00};
    Bytes payload(32);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t('a' + i % 26);
    Bytes icmp = {8, 0, 0, 0, 0x51, 0x7a, uint8_t(seq >> 8), uint8_t(seq)};
    icmp.insert(icmp.end(), payload.begin(), payload.end());
    int s = calcIPsum(icmp.data(), 0, int(icmp.size()), 0);
    storeHost16(icmp.data() + 2, uint16_t(~s));
    Bytes ip = {0x45, 0, 0, uint8_t(20 + icmp.size()), 0x10, uint8_t(seq), 0x40, 0, 64, 1, 0, 0,
                192, 168, 77, 1, 192, 168, 77, 2};
    ipv4HeaderChecksum(ip.data(), 20);
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), icmp.begin(), icmp.end());
    return f;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s OUT.pcap COUNT\n", argv[0]);
        return 2;
    }
    int count = atoi(argv[2]);
    testhost::start(3, 2);
    testhost::commands({
        "portbridge add 0 5",
        "bridgemac add 5 02:00:00:00:77:11 0",
        "neigh4 add 4100 10.77.0.2 02:00:00:00:77:02 1 02:00:00:00:77:01 1",
        "bridgevxlan4 add 5 02:00:00:00:77:12 10.77.0.1 10.77.0.2 4100 42 1 40 4789 4789",
    });
    testhost::takeSent();
    for (int i = 1; i <= count; i++) testhost::inject(0, echoRequest(i));
    auto sent = testhost::takeSent();
    FILE *f = fopen(argv[1], "wb");
    if (f == nullptr) return 1;
    const uint32_t hdr[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    fwrite(hdr, sizeof(hdr), 1, f);
    int written = 0;
    for (const auto &s : sent) {
        if (s.port != 1) continue;
        const uint32_t rec[4] = {0, 0, uint32_t(s.frame.size()), uint32_t(s.frame.size())};
        fwrite(rec, sizeof(rec), 1, f);
        fwrite(s.frame.data(), 1, s.frame.size(), f);
        written++;
    }
    fclose(f);
    if (written != count) {
        fprintf(stderr, "expected %d VXLAN frames, got %d\n", count, written);
        return 1;
    }
    return 0;
}
