// qarelgen: sends IPv4 UDP frames out of an interface as fast as the
// kernel takes them, for a given time, and reports how many it sent.
// The UDP source port runs over 64 values so that the frames form 64 flows.
//
// usage: qarelgen IFACE DSTMAC SRCMAC SRCIP DSTIP SECONDS [FRAMESIZE]
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kBatch = 256;
constexpr int kFlows = 64;

bool parseMac(const char *text, unsigned char *mac) {
    return sscanf(text, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4], &mac[5]) == 6;
}

uint16_t ipChecksum(const unsigned char *h) {
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += uint32_t(h[i]) << 8 | h[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

const char kUsage[] =
    "usage: qarelgen IFACE DSTMAC SRCMAC SRCIP DSTIP SECONDS [FRAMESIZE]\n"
    "Sends IPv4 UDP frames (to port 9000, from 64 source ports 10000 to 10063) out of\n"
    "IFACE through a packet socket as fast as the kernel takes them, for SECONDS\n"
    "seconds, then prints the frames sent and the rate. FRAMESIZE: 60 to 1514 bytes\n"
    "without FCS (default 64). Needs CAP_NET_RAW.\n";

int main(int argc, char **argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 7) {
        fputs(kUsage, stderr);
        return 2;
    }
    int size = argc > 7 ? atoi(argv[7]) : 64;
    if (size < 60) size = 60;
    if (size > 1514) size = 1514;
    double seconds = atof(argv[6]);
    unsigned char frames[kFlows][1514] = {};
    unsigned char dst[6], src[6];
    in_addr sip, dip;
    if (!parseMac(argv[2], dst) || !parseMac(argv[3], src) || inet_pton(AF_INET, argv[4], &sip) != 1 ||
        inet_pton(AF_INET, argv[5], &dip) != 1) {
        fprintf(stderr, "qarelgen: bad address\n");
        return 2;
    }
    for (int f = 0; f < kFlows; f++) {
        unsigned char *p = frames[f];
        memcpy(p, dst, 6);
        memcpy(p + 6, src, 6);
        p[12] = 0x08;
        unsigned char *ip = p + 14;
        int ipLen = size - 14;
        ip[0] = 0x45;
        ip[2] = uint8_t(ipLen >> 8);
        ip[3] = uint8_t(ipLen);
        ip[8] = 64;
        ip[9] = 17;
        memcpy(ip + 12, &sip, 4);
        memcpy(ip + 16, &dip, 4);
        uint16_t c = ipChecksum(ip);
        ip[10] = uint8_t(c >> 8);
        ip[11] = uint8_t(c);
        unsigned char *udp = ip + 20;
        int sport = 10000 + f;
        udp[0] = uint8_t(sport >> 8);
        udp[1] = uint8_t(sport);
        udp[2] = 0x23;
        udp[3] = 0x28;  // port 9000
        udp[4] = uint8_t((ipLen - 20) >> 8);
        udp[5] = uint8_t(ipLen - 20);  // checksum 0: none
    }
    int s = socket(AF_PACKET, SOCK_RAW, 0);
    if (s < 0) {
        perror("qarelgen: packet socket");
        return 1;
    }
    int one = 1;
    setsockopt(s, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof(one));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = int(if_nametoindex(argv[1]));
    if (sll.sll_ifindex == 0 || bind(s, reinterpret_cast<sockaddr *>(&sll), sizeof(sll)) != 0) {
        fprintf(stderr, "qarelgen: interface %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    static mmsghdr msgs[kBatch];
    static iovec iov[kBatch];
    for (int i = 0; i < kBatch; i++) {
        iov[i] = {frames[i % kFlows], size_t(size)};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    long long sent = 0;
    double start = now(), end = start + seconds;
    while (now() < end) {
        int n = sendmmsg(s, msgs, kBatch, 0);
        if (n > 0) sent += n;
    }
    double took = now() - start;
    printf("sent %lld frames in %.3f s: %.0f frames/s\n", sent, took, double(sent) / took);
    return 0;
}
