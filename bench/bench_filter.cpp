// Routing through the packet filters, against plain routing in the same run:
// 64-byte IPv4 UDP frames of 1,000 flows, one packet context, on the null
// host.
//
//   filter/plain         routed port without lists
//   filter/acl:100       inbound list of 100 entries, the last one matches
//   filter/inspect:1000  inbound list refusing everything, every flow one of
//                        1,000 inspected conversations of the port
//   filter/nat:1000      every flow one of 1,000 translations of the VRF
//
// Each benchmark checks afterwards that every frame left on the output port.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/nullhost.h"
#include "qarel.h"
#include "runtime/convert.h"

namespace {

constexpr int kPorts = 8;
constexpr int kPlainPort = 0;
constexpr int kAclPort = 1;
constexpr int kInspectPort = 2;
constexpr int kNatPort = 3;  // routed in VRF 2, which translates
constexpr int kOutPort = 5;
constexpr int kCpuPort = 7;
constexpr int kFlows = 1000;
constexpr int kAclEntries = 100;
constexpr int kFrame = 64;

std::string ip4(uint32_t a) {
    char buf[INET_ADDRSTRLEN];
    ip4Text(a, buf, sizeof(buf));
    return buf;
}

void put16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t *p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

constexpr uint32_t kSrc = 0xc6120001;  // 198.18.0.1
uint32_t dstOf(int flow) { return 0xc6130000u + uint32_t(flow % 250) + 2; }  // 198.19.0.x
int sportOf(int flow) { return 1024 + flow; }
constexpr int kDport = 9;

// The 64-byte frame of a flow, with a valid IPv4 header checksum; no UDP
// checksum, so translations need not touch one.
std::vector<uint8_t> frameOf(int flow) {
    std::vector<uint8_t> f(kFrame, 0);
    const uint8_t router[6] = {0x02, 0, 0, 0, 0, 0x01}, host[6] = {0x02, 0, 0, 0, 0, 0x02};
    memcpy(&f[0], router, 6);
    memcpy(&f[6], host, 6);
    put16(&f[12], 0x0800);
    uint8_t *ip = &f[14];
    ip[0] = 0x45;
    put16(ip + 2, kFrame - 14);
    ip[8] = 64;
    ip[9] = 17;
    put32(ip + 12, kSrc);
    put32(ip + 16, dstOf(flow));
    put16(ip + 20, uint32_t(sportOf(flow)));
    put16(ip + 22, kDport);
    put16(ip + 24, kFrame - 34);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += uint32_t(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    put16(ip + 10, ~sum & 0xffff);
    return f;
}

const char *kAny = "0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0";

void setup() {
    static bool done = [] {
        setenv("qarelNOCMDS", "1", 1);
        nullhost::start(kPorts, kCpuPort);
        for (int p : {kPlainPort, kAclPort, kInspectPort, kOutPort})
            nullhost::command("portvrf add " + std::to_string(p) + " 1");
        nullhost::command("portvrf add " + std::to_string(kNatPort) + " 2");
        nullhost::command("neigh4 add 4096 198.19.0.1 02:00:00:00:00:10 1 02:00:00:00:00:01 " +
                          std::to_string(kOutPort));
        nullhost::command("route4 add 198.19.0.0 16 4096 x 1");
        nullhost::command("route4 add 198.19.0.0 16 4096 x 2");
        // 99 entries that UDP to port 9 does not match, then one that does
        std::string acl = "inacl4 add " + std::to_string(kAclPort) + " ";
        for (int i = 1; i < kAclEntries; i++)
            nullhost::command(acl + std::to_string(i) + " deny 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 " +
                              std::to_string(10000 + i) + " 65535 0 0 0 0 0 0");
        nullhost::command(acl + std::to_string(kAclEntries) + " permit " + kAny);
        nullhost::command("inacl4 add " + std::to_string(kInspectPort) + " 10 deny " + std::string(kAny));
        nullhost::command(std::string("natcfg4 add 2 10 permit ") + kAny);
        for (int f = 0; f < kFlows; f++) {
            std::string flow = "17 " + ip4(kSrc) + " " + std::to_string(sportOf(f)) + " " + ip4(dstOf(f)) + " " +
                               std::to_string(kDport);
            nullhost::command("inspect4 add " + std::to_string(kInspectPort) + " " + flow);
            nullhost::command("nattrns4 add 2 " + flow + " 203.0.113.1 " + std::to_string(20000 + f) + " " +
                              ip4(dstOf(f)) + " " + std::to_string(kDport));
        }
        return true;
    }();
    (void)done;
}

void route(benchmark::State &state, int inPort) {
    setup();
    std::vector<uint8_t> frames;
    for (int f = 0; f < kFlows; f++) {
        auto b = frameOf(f);
        frames.insert(frames.end(), b.begin(), b.end());
    }
    static thread_local packetContext ctx;
    static thread_local bool ready = false;
    if (!ready) {
        nullhost::initThreadContext(ctx);
        ready = true;
    }
    unsigned char *frame = ctx.data + QAREL_HEADROOM;
    ifaceStat_entry *stat = ifaceStat[inPort];
    uint64_t before = nullhost::sentByThisThread(kOutPort);
    int flow = 0;
    for (auto _ : state) {
        // NAT rewrites the frame: every pass starts from the flow's original
        memcpy(frame, &frames[size_t(flow) * kFrame], kFrame);
        if (++flow == kFlows) flow = 0;
        ctx.stat = stat;
        processDataPacket(&ctx, kFrame, inPort);
    }
    uint64_t sent = nullhost::sentByThisThread(kOutPort) - before;
    if (sent != uint64_t(state.iterations())) {
        char msg[160];
        snprintf(msg, sizeof(msg), "only %llu of %llu frames left on port %d (punts to cpu %llu)",
                 (unsigned long long)sent, (unsigned long long)state.iterations(), kOutPort,
                 (unsigned long long)nullhost::sentByThisThread(kCpuPort));
        state.SkipWithError(msg);
        return;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

}  // namespace

int main(int argc, char **argv) {
    const struct {
        const char *name;
        int port;
    } cases[] = {
        {"filter/plain", kPlainPort},
        {"filter/acl:100", kAclPort},
        {"filter/inspect:1000", kInspectPort},
        {"filter/nat:1000", kNatPort},
    };
    for (const auto &c : cases) benchmark::RegisterBenchmark(c.name, route, c.port)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
