// Forwarding rate: frames per second through processDataPacket on the null
// host, one packet context per thread, for IPv4 and IPv6 routing at two FIB
// sizes, MPLS label swap, bridging and IPv4 multicast replication to 64
// members, with 64-byte and 1500-byte frames of many flows; and what one
// reader section costs on its own.
//
// Every benchmark checks afterwards that each frame left on the expected
// port; a pipeline that drops, punts or misroutes reports an error instead of
// a rate.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>
#include <sched.h>

#include "bench/nullhost.h"
#include "bench/routegen.h"
#include "core/counters.h"
#include "core/retire.h"
#include "qarel.h"

#ifdef QAREL_BENCH_DPDK
#include <rte_eal.h>
#include <rte_fib.h>
#include <rte_fib6.h>
#endif

namespace {

// Ports of the set-up.
constexpr int kPorts = 11;
constexpr int kSmallPort = 0;   // routed in VRF 1 (1k IPv4 and 1k IPv6 routes)
constexpr int kLargePort = 1;   // routed in VRF 2 (1M IPv4 and 250k IPv6 routes)
constexpr int kMplsPort = 2;    // routed in VRF 1, MPLS accepted
constexpr int kBridgeIn = 3;    // bridged in bridge 1
constexpr int kBridgeOut = 4;   // where bridged frames leave
constexpr int kRouteOut = 5;    // port of every neighbour
constexpr int kGroupPort = 10;  // routed in VRF 3 (1k IPv4 routes through one next-hop group)
constexpr int kCpuPort = 7;
constexpr int kMid4Port = 8;    // routed in VRF 5 (10k IPv4 routes)
constexpr int kWide4Port = 9;   // routed in VRF 6 (100k IPv4 routes)
constexpr int kNeighbours = 16;
constexpr int kFirstNeighbour = 4096;
constexpr int kFlows = 65536;   // distinct flows per traffic kind, a power of 2
constexpr int kLabels = 1000;
constexpr int kMacs = 1000;
constexpr int kMembers = 64;            // members of the multicast group
constexpr int kFirstMember = 8192;      // their neighbour ids
constexpr uint32_t kGroup = 0xe8010101;  // 232.1.1.1

constexpr size_t kSmall4 = 1000, kLarge4 = 1000000, kSmall6 = 1000, kLarge6 = 250000;
constexpr size_t kMid4 = 10000, kWide4 = 100000;

// What changes from flow to flow: byte runs written over a frame template.
struct Segment {
    int offset;  // from the frame start
    int length;
};

struct Traffic {
    int inPort = 0;
    int outPort = 0;
    std::vector<uint8_t> frame;  // 1500-byte template
    std::vector<Segment> segments;
    int blobSize = 0;
    std::vector<uint8_t> blobs;  // kFlows blobs, the segments' bytes in order
    int copies = 1;              // frames that leave outPort per frame received
};

uint16_t checksum(const uint8_t *p, int n) {
    uint32_t sum = 0;
    for (int i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t *p, uint32_t v) {
    put16(p, uint16_t(v >> 16));
    put16(p + 2, uint16_t(v));
}

const uint8_t kRouterMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t kHostMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

// Ethernet + IPv4 + UDP template; the IP and UDP lengths are fixed up per
// frame length when the benchmark starts.
std::vector<uint8_t> ipv4Frame(uint32_t dst, uint16_t sport) {
    std::vector<uint8_t> f(1500, 0);
    memcpy(&f[0], kRouterMac, 6);
    memcpy(&f[6], kHostMac, 6);
    put16(&f[12], 0x0800);
    uint8_t *ip = &f[14];
    ip[0] = 0x45;
    ip[8] = 64;
    ip[9] = 17;
    put32(ip + 12, 0xc6120001);  // 198.18.0.1
    put32(ip + 16, dst);
    put16(ip + 20, sport);
    put16(ip + 22, 9);
    return f;
}

std::vector<uint8_t> ipv6Frame(const uint32_t dst[4], uint16_t sport) {
    std::vector<uint8_t> f(1500, 0);
    memcpy(&f[0], kRouterMac, 6);
    memcpy(&f[6], kHostMac, 6);
    put16(&f[12], 0x86dd);
    uint8_t *ip = &f[14];
    ip[0] = 0x60;
    ip[6] = 17;
    ip[7] = 64;
    put32(ip + 8, 0x20010db8);  // 2001:db8::1
    put32(ip + 20, 1);
    for (int w = 0; w < 4; w++) put32(ip + 24 + 4 * w, dst[w]);
    put16(ip + 40, sport);
    put16(ip + 42, 9);
    return f;
}

// Writes the length fields (and the IPv4 checksum) for a frame of len bytes.
void fixLengths(uint8_t *frame, int len) {
    uint16_t type = uint16_t(frame[12] << 8 | frame[13]);
    int ipAt = 14;
    if (type == 0x8847) ipAt = 18;
    uint8_t *ip = frame + ipAt;
    if ((ip[0] >> 4) == 4) {
        put16(ip + 2, uint16_t(len - ipAt));
        put16(ip + 24, uint16_t(len - ipAt - 20));
        put16(ip + 10, 0);
        put16(ip + 10, checksum(ip, 20));
    } else {
        put16(ip + 4, uint16_t(len - ipAt - 40));
        put16(ip + 44, uint16_t(len - ipAt - 40));
    }
}

std::string ip4(uint32_t a) {
    char buf[INET_ADDRSTRLEN];
    uint32_t n = htonl(a);
    inet_ntop(AF_INET, &n, buf, sizeof(buf));
    return buf;
}

std::string mac(uint32_t prefix, uint32_t i) {
    char buf[32];
    snprintf(buf, sizeof(buf), "02:%02x:%02x:%02x:%02x:%02x", prefix & 0xff, (i >> 24) & 0xff, (i >> 16) & 0xff,
             (i >> 8) & 0xff, i & 0xff);
    return buf;
}

void macBytes(uint8_t *out, uint32_t prefix, uint32_t i) {
    out[0] = 0x02;
    out[1] = uint8_t(prefix);
    out[2] = uint8_t(i >> 24);
    out[3] = uint8_t(i >> 16);
    out[4] = uint8_t(i >> 8);
    out[5] = uint8_t(i);
}

// Ports, neighbours: once.
void setupBase() {
    static bool done = [] {
        setenv("qarelNOCMDS", "1", 1);
        nullhost::start(kPorts, kCpuPort);
        nullhost::command("portvrf_add_" + std::to_string(kSmallPort) + "_1");
        nullhost::command("portvrf_add_" + std::to_string(kLargePort) + "_2");
        nullhost::command("portvrf_add_" + std::to_string(kMplsPort) + "_1");
        nullhost::command("mplspack_add_" + std::to_string(kMplsPort) + "_1");
        nullhost::command("portbridge_add_" + std::to_string(kBridgeIn) + "_1");
        nullhost::command("portbridge_add_" + std::to_string(kBridgeOut) + "_1");
        nullhost::command("portvrf_add_" + std::to_string(kRouteOut) + "_1");
        nullhost::command("portvrf_add_" + std::to_string(kMid4Port) + "_5");
        nullhost::command("portvrf_add_" + std::to_string(kWide4Port) + "_6");
        for (int i = 0; i < kNeighbours; i++) {
            int id = kFirstNeighbour + i;
            nullhost::command("neigh4_add_" + std::to_string(id) + "_" + ip4(0xc6130000u + uint32_t(i) + 1) + "_" +
                              mac(0x10, uint32_t(i)) + "_1_" + mac(0, 1) + "_" + std::to_string(kRouteOut));
        }
        return true;
    }();
    (void)done;
}

int nexthop(size_t i) { return kFirstNeighbour + int(i % kNeighbours); }

// Routes of one family into a VRF; with group, every IPv4 route goes
// through next-hop group 1 (two neighbours).
void program4(const std::vector<routegen::Prefix4> &table, int vrf, bool group = false) {
    for (size_t i = 0; i < table.size(); i++)
        nullhost::command((group ? "grouproute4_add_" : "route4_add_") + routegen::text(table[i]) + "_" +
                          std::to_string(table[i].len) + "_" + (group ? "1" : std::to_string(nexthop(i))) + "_0_" +
                          std::to_string(vrf));
}
void program6(const std::vector<routegen::Prefix6> &table, int vrf) {
    for (size_t i = 0; i < table.size(); i++)
        nullhost::command("route6_add_" + routegen::text(table[i]) + "_" + std::to_string(table[i].len) + "_" +
                          std::to_string(nexthop(i)) + "_0_" + std::to_string(vrf));
}

void addBlob(Traffic &t, const std::vector<uint8_t> &frame) {
    for (const auto &s : t.segments) t.blobs.insert(t.blobs.end(), frame.begin() + s.offset, frame.begin() + s.offset + s.length);
}

// IPv4 traffic to addresses inside the routes of a table.
Traffic traffic4(size_t routes, int port, int vrf, bool group = false) {
    setupBase();
    auto table = routegen::ipv4(routes, 100 + routes);
    if (group) {
        nullhost::command("portvrf_add_" + std::to_string(port) + "_" + std::to_string(vrf));
        nullhost::command("nhgroup_add_1_" + std::to_string(kFirstNeighbour) + "_1_" + std::to_string(kFirstNeighbour + 1) +
                          "_1");
    }
    program4(table, vrf, group);
    auto dsts = routegen::addrs4(table, kFlows, 7);
    Traffic t;
    t.inPort = port;
    t.outPort = kRouteOut;
    // MACs, TTL, checksum, destination, source port
    t.segments = {{0, 12}, {22, 1}, {24, 2}, {30, 4}, {34, 2}};
    t.blobSize = 21;
    t.frame = ipv4Frame(dsts[0], 1024);
    for (int f = 0; f < kFlows; f++) {
        auto frame = ipv4Frame(dsts[size_t(f)], uint16_t(1024 + f));
        fixLengths(frame.data(), 64);  // the checksum is fixed up per length below
        addBlob(t, frame);
    }
    return t;
}

Traffic traffic6(size_t routes, int port, int vrf) {
    setupBase();
    auto table = routegen::ipv6(routes, 200 + routes);
    program6(table, vrf);
    auto dsts = routegen::addrs6(table, kFlows, 7);
    Traffic t;
    t.inPort = port;
    t.outPort = kRouteOut;
    // MACs, hop limit, destination, source port
    t.segments = {{0, 12}, {21, 1}, {38, 16}, {54, 2}};
    t.blobSize = 31;
    t.frame = ipv6Frame(dsts[0].data(), 1024);
    for (int f = 0; f < kFlows; f++) addBlob(t, ipv6Frame(dsts[size_t(f)].data(), uint16_t(1024 + f)));
    return t;
}

// Label swap of one of kLabels labels; the payload is IPv4.
Traffic trafficMpls() {
    setupBase();
    for (int i = 0; i < kLabels; i++)
        nullhost::command("label4_add_" + std::to_string(16 + i) + "_" + std::to_string(nexthop(size_t(i))) + "_x_" +
                          std::to_string(100000 + i));
    Traffic t;
    t.inPort = kMplsPort;
    t.outPort = kRouteOut;
    t.segments = {{0, 12}, {14, 4}};
    t.blobSize = 16;
    auto base = ipv4Frame(0xc6120002, 1024);
    std::vector<uint8_t> f(1500, 0);
    memcpy(&f[0], &base[0], 12);
    put16(&f[12], 0x8847);
    memcpy(&f[18], &base[14], 1500 - 18);
    t.frame = f;
    for (int i = 0; i < kFlows; i++) {
        put32(&f[14], uint32_t(16 + i % kLabels) << 12 | 1u << 8 | 64u);
        addBlob(t, f);
    }
    return t;
}

// Bridging between kMacs known source and kMacs known destination addresses.
Traffic trafficBridge() {
    setupBase();
    for (int i = 0; i < kMacs; i++) {
        nullhost::command("bridgemac_add_1_" + mac(0x20, uint32_t(i)) + "_" + std::to_string(kBridgeIn));
        nullhost::command("bridgemac_add_1_" + mac(0x30, uint32_t(i)) + "_" + std::to_string(kBridgeOut));
    }
    Traffic t;
    t.inPort = kBridgeIn;
    t.outPort = kBridgeOut;
    t.segments = {{0, 12}};
    t.blobSize = 12;
    t.frame = ipv4Frame(0xc6120002, 1024);
    std::vector<uint8_t> f = t.frame;
    for (int i = 0; i < kFlows; i++) {
        macBytes(&f[0], 0x30, uint32_t(i % kMacs));
        macBytes(&f[6], 0x20, uint32_t((i * 7) % kMacs));
        addBlob(t, f);
    }
    return t;
}

// IPv4 multicast from one source to a group of kMembers neighbour members
// (plain copies, each through its own neighbour); flows differ by source
// port.
Traffic trafficMcast() {
    setupBase();
    nullhost::command("myaddr4_add_232.0.0.0_8_0_1");
    const std::string route = "1_x_" + ip4(kGroup) + "_" + ip4(0xc6120001) + "_" + std::to_string(kSmallPort);
    for (int i = 0; i < kMembers; i++) {
        int id = kFirstMember + i;
        nullhost::command("neigh4_add_" + std::to_string(id) + "_" + ip4(0xc6140000u + uint32_t(i) + 1) + "_" +
                          mac(0x40, uint32_t(i)) + "_1_" + mac(0, 1) + "_" + std::to_string(kRouteOut));
        nullhost::command("mneiroute4_add_" + route + "_x_" + std::to_string(id));
    }
    Traffic t;
    t.inPort = kSmallPort;
    t.outPort = kRouteOut;
    t.copies = kMembers;
    // as for unicast IPv4: MACs, TTL, checksum, destination, source port
    t.segments = {{0, 12}, {22, 1}, {24, 2}, {30, 4}, {34, 2}};
    t.blobSize = 21;
    t.frame = ipv4Frame(kGroup, 1024);
    for (int f = 0; f < kFlows; f++) {
        auto frame = ipv4Frame(kGroup, uint16_t(1024 + f));
        fixLengths(frame.data(), 64);
        addBlob(t, frame);
    }
    return t;
}

const Traffic &small4() { static Traffic t = traffic4(kSmall4, kSmallPort, 1); return t; }
const Traffic &large4() { static Traffic t = traffic4(kLarge4, kLargePort, 2); return t; }
const Traffic &group4() { static Traffic t = traffic4(kSmall4, kGroupPort, 3, true); return t; }
const Traffic &mid4() { static Traffic t = traffic4(kMid4, kMid4Port, 5); return t; }
const Traffic &wide4() { static Traffic t = traffic4(kWide4, kWide4Port, 6); return t; }
const Traffic &small6() { static Traffic t = traffic6(kSmall6, kSmallPort, 1); return t; }
const Traffic &large6() { static Traffic t = traffic6(kLarge6, kLargePort, 2); return t; }
// IPv6 at further table sizes, each in a VRF of its own received on
// kSizePort (the port is moved to the size's VRF when its benchmark starts).
constexpr int kSizePort = 6;
template <size_t Routes, int Vrf>
const Traffic &sized6() {
    static Traffic t = traffic6(Routes, kSizePort, Vrf);
    nullhost::command("portvrf_add_" + std::to_string(kSizePort) + "_" + std::to_string(Vrf));
    return t;
}
const Traffic &mplsSwap() { static Traffic t = trafficMpls(); return t; }
const Traffic &bridging() { static Traffic t = trafficBridge(); return t; }
const Traffic &mcast64() { static Traffic t = trafficMcast(); return t; }

struct ThreadState {
    packetContext ctx;
    bool ready = false;
};
thread_local ThreadState threadState;

// The per-flow IPv4 checksum in the blobs was computed for a 64-byte frame;
// for another length the total length differs by (len - 64) and so does the
// checksum, which is fixed up once per run here.
std::vector<uint8_t> blobsForLength(const Traffic &t, int len) {
    std::vector<uint8_t> blobs = t.blobs;
    if (t.frame[12] != 0x08 || t.frame[13] != 0x00 || t.segments.size() != 5) return blobs;
    for (size_t f = 0; f < blobs.size(); f += size_t(t.blobSize)) {
        uint8_t *c = &blobs[f + 13];
        uint32_t sum = uint32_t(~(c[0] << 8 | c[1]) & 0xffff);
        sum += 0xffff - uint32_t(64 - 14);  // remove the old total length ...
        sum += uint32_t(len - 14);          // ... add the new one
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        put16(c, uint16_t(~sum));
    }
    return blobs;
}

int64_t portDrops(int port) {
    ifaceStat_entry s{};
    ifaceStatRead(port, &s);
    return s.dropPackets;
}

// The share of a core the counter folder thread took while the row ran
// (core/counters.h), as "folder_cpu" (seconds of its CPU time per second).
void folderShare(benchmark::State &state, int64_t before) {
    if (state.thread_index() != 0) return;
    state.counters["folder_cpu"] =
        benchmark::Counter(double(counterFolderCpuNs() - before) * 1e-9, benchmark::Counter::kIsRate);
}

void forward(benchmark::State &state, const Traffic &(*traffic)(), int len) {
    const Traffic &t = traffic();
    static thread_local std::vector<uint8_t> blobs;
    blobs = blobsForLength(t, len);
    ThreadState &ts = threadState;
    if (!ts.ready) {
        nullhost::initThreadContext(ts.ctx);
        ts.ready = true;
    }
    packetContext &ctx = ts.ctx;
    unsigned char *frame = ctx.data + QAREL_HEADROOM;
    memcpy(frame, t.frame.data(), t.frame.size());
    fixLengths(frame, len);
    ifaceStat_entry *stat = ifaceStat[t.inPort];
    const uint8_t *blob = blobs.data();
    const Segment *segs = t.segments.data();
    const size_t nsegs = t.segments.size();
    const size_t blobSize = size_t(t.blobSize);
    uint64_t sentBefore = nullhost::sentByThisThread(t.outPort);
    size_t flow = size_t(state.thread_index()) * 7919;
    int64_t folderBefore = counterFolderCpuNs();
    for (auto _ : state) {
        const uint8_t *b = blob + (flow++ & (kFlows - 1)) * blobSize;
        for (size_t s = 0; s < nsegs; s++) {
            memcpy(frame + segs[s].offset, b, size_t(segs[s].length));
            b += segs[s].length;
        }
        ctx.stat = stat;
        processDataPacket(&ctx, len, t.inPort);
    }
    uint64_t sent = nullhost::sentByThisThread(t.outPort) - sentBefore;
    uint64_t expected = uint64_t(state.iterations()) * uint64_t(t.copies);
    if (sent != expected) {
        char msg[200];
        snprintf(msg, sizeof(msg), "only %llu of %llu frames left on port %d (port %d drops %lld, punts to cpu %lld)",
                 (unsigned long long)sent, (unsigned long long)expected, t.outPort, t.inPort,
                 (long long)portDrops(t.inPort), (long long)nullhost::sentByThisThread(kCpuPort));
        state.SkipWithError(msg);
        return;
    }
    // items are frames sent: copies for a replicated group
    state.SetItemsProcessed(int64_t(expected));
    folderShare(state, folderBefore);
    state.SetBytesProcessed(int64_t(expected) * len);
}

#ifdef QAREL_BENCH_DPDK
// The reference for routed IPv4: a bare forwarder on DPDK's rte_fib
// DIR-24-8 with the same routes, next hops and frames.  Per burst of 32
// frames it writes each flow's header bytes as the qarel benchmark does,
// checks the Ethernet type, IPv4 version, header length and TTL, looks the
// destinations up in one bulk call, then decrements the TTL (checksum
// adjusted), writes the next hop's MACs and counts the frame as sent.
// Nothing else: no ports, VRFs, lists, counters or host calls.
struct BareNexthop {
    uint8_t macs[12];
    int port;
};

struct Bare {
    rte_fib *fib = nullptr;
    std::vector<BareNexthop> nexthops;
    std::string error;
};

// The next hops of the bare forwarders: the MACs of qarel's neighbours.
std::vector<BareNexthop> bareNexthops() {
    std::vector<BareNexthop> all;
    for (int i = 0; i < kNeighbours; i++) {
        BareNexthop n{};
        macBytes(n.macs, 0x10, uint32_t(i));
        macBytes(n.macs + 6, 0, 1);
        n.port = kRouteOut;
        all.push_back(n);
    }
    return all;
}

bool dpdkReady = false;

// The forwarder for the routes of one of the IPv4 tables (routes of them),
// built on first use.
Bare makeBare(size_t routes) {
        Bare r;
        if (!dpdkReady) {
            r.error = "DPDK EAL did not start";
            return r;
        }
        auto table = routegen::ipv4(routes, 100 + routes);  // that VRF's routes
        rte_fib_conf fc{};
        fc.type = RTE_FIB_DIR24_8;
        fc.default_nh = uint64_t(1) << 30;
        fc.max_routes = int(table.size() + 16);
        fc.dir24_8.nh_sz = RTE_FIB_DIR24_8_4B;
        fc.dir24_8.num_tbl8 = 1 << 12;
        r.fib = rte_fib_create(("bare" + std::to_string(routes)).c_str(), -1, &fc);
        if (r.fib == nullptr) {
            r.error = "rte_fib could not be created";
            return r;
        }
        for (size_t i = 0; i < table.size(); i++)
            if (rte_fib_add(r.fib, table[i].addr, uint8_t(table[i].len), uint64_t(nexthop(i) - kFirstNeighbour)) != 0) {
                r.error = "rte_fib_add failed";
                return r;
            }
        r.nexthops = bareNexthops();
        return r;
}

Bare &bare(size_t routes) {
    static std::map<size_t, Bare> made;
    static std::mutex making;  // the threads of a row start together
    std::lock_guard<std::mutex> hold(making);
    auto at = made.find(routes);
    if (at == made.end()) at = made.emplace(routes, makeBare(routes)).first;
    return at->second;
}

const Traffic &traffic4Of(size_t routes) {
    return routes == kSmall4 ? small4() : routes == kMid4 ? mid4() : routes == kWide4 ? wide4() : large4();
}

void forwardBare(benchmark::State &state, size_t routes, int len) {
    const Traffic &t = traffic4Of(routes);  // the same frames
    Bare &b = bare(routes);
    if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
    std::vector<uint8_t> blobs = blobsForLength(t, len);
    constexpr int kBurst = 32;
    std::vector<std::vector<uint8_t>> frames(kBurst, t.frame);
    for (auto &f : frames) fixLengths(f.data(), len);
    const Segment *segs = t.segments.data();
    const size_t nsegs = t.segments.size(), blobSize = size_t(t.blobSize);
    uint64_t sent[kPorts] = {}, dropped = 0;
    size_t flow = size_t(state.thread_index()) * 7919;  // as the qarel rows' threads
    for (auto _ : state) {
        uint32_t dst[kBurst];
        uint64_t nh[kBurst];
        bool ok[kBurst];
        for (int k = 0; k < kBurst; k++) {
            uint8_t *f = frames[size_t(k)].data();
            const uint8_t *bl = blobs.data() + (flow++ & (kFlows - 1)) * blobSize;
            for (size_t s = 0; s < nsegs; s++) {
                memcpy(f + segs[s].offset, bl, size_t(segs[s].length));
                bl += segs[s].length;
            }
            const uint8_t *ip = f + 14;
            ok[k] = f[12] == 0x08 && f[13] == 0x00 && ip[0] == 0x45 && ip[8] > 1;
            dst[k] = uint32_t(ip[16]) << 24 | uint32_t(ip[17]) << 16 | uint32_t(ip[18]) << 8 | ip[19];
        }
        rte_fib_lookup_bulk(b.fib, dst, nh, kBurst);
        for (int k = 0; k < kBurst; k++) {
            if (!ok[k] || nh[k] >= b.nexthops.size()) {
                dropped++;
                continue;
            }
            uint8_t *f = frames[size_t(k)].data();
            uint8_t *ip = f + 14;
            ip[8]--;
            uint32_t c = uint32_t(ip[10] << 8 | ip[11]) + 0x0100;  // TTL is the high byte of its word
            c = (c & 0xffff) + (c >> 16);
            put16(ip + 10, uint16_t(c));
            const BareNexthop &n = b.nexthops[nh[k]];
            memcpy(f, n.macs, 12);
            sent[n.port]++;
        }
        benchmark::DoNotOptimize(frames[0].data());
    }
    if (sent[kRouteOut] != uint64_t(state.iterations()) * kBurst) {
        char msg[120];
        snprintf(msg, sizeof(msg), "only %llu of %llu frames forwarded (%llu dropped)",
                 (unsigned long long)sent[kRouteOut], (unsigned long long)(state.iterations() * kBurst),
                 (unsigned long long)dropped);
        return state.SkipWithError(msg);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBurst);
    state.SetBytesProcessed(int64_t(state.iterations()) * kBurst * len);
}

// The reference for routed IPv6: the same bare forwarder on DPDK's rte_fib6
// trie (a 24-bit table, then 8-bit groups) with the large IPv6 VRF's routes
// and frames: Ethernet type, version and hop limit checked, the
// destinations looked up, hop limit decremented, the next hop's MACs
// written, the frame counted.  burst is 32 (one bulk call per 32 frames)
// or 1 (one call per frame, as a host handing frames over one by one).
struct Bare6 {
    rte_fib6 *fib = nullptr;
    std::vector<BareNexthop> nexthops;
    std::string error;
};

Bare6 &bare6() {
    static Bare6 b = [] {
        Bare6 r;
        if (!dpdkReady) {
            r.error = "DPDK EAL did not start";
            return r;
        }
        auto table = routegen::ipv6(kLarge6, 200 + kLarge6);  // the large VRF's routes
        rte_fib6_conf fc{};
        fc.type = RTE_FIB6_TRIE;
        fc.default_nh = uint64_t(1) << 30;
        fc.max_routes = int(table.size() + 16);
        fc.trie.nh_sz = RTE_FIB6_TRIE_4B;
        fc.trie.num_tbl8 = uint32_t(table.size() * 4 + 4096);
        r.fib = rte_fib6_create("bare6", -1, &fc);
        if (r.fib == nullptr) {
            r.error = "rte_fib6 could not be created";
            return r;
        }
        for (size_t i = 0; i < table.size(); i++) {
            uint8_t ip[16];
            for (int w = 0; w < 4; w++)
                for (int k = 0; k < 4; k++) ip[4 * w + k] = uint8_t(table[i].addr[w] >> (24 - 8 * k));
            if (rte_fib6_add(r.fib, ip, uint8_t(table[i].len), uint64_t(nexthop(i) - kFirstNeighbour)) != 0) {
                r.error = "rte_fib6_add failed";
                return r;
            }
        }
        r.nexthops = bareNexthops();
        return r;
    }();
    return b;
}

void forwardBare6(benchmark::State &state, int burst) {
    const Traffic &t = large6();  // the same frames
    Bare6 &b = bare6();
    if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
    constexpr int kBurst = 32;
    std::vector<std::vector<uint8_t>> frames(kBurst, t.frame);
    for (auto &f : frames) fixLengths(f.data(), 64);
    const uint8_t *blobs = t.blobs.data();
    const Segment *segs = t.segments.data();
    const size_t nsegs = t.segments.size(), blobSize = size_t(t.blobSize);
    uint64_t sent[kPorts] = {}, dropped = 0;
    size_t flow = 0;
    while (state.KeepRunningBatch(burst)) {
        uint8_t dst[kBurst][16];
        uint64_t nh[kBurst];
        bool ok[kBurst];
        for (int k = 0; k < burst; k++) {
            uint8_t *f = frames[size_t(k)].data();
            const uint8_t *bl = blobs + (flow++ & (kFlows - 1)) * blobSize;
            for (size_t s = 0; s < nsegs; s++) {
                memcpy(f + segs[s].offset, bl, size_t(segs[s].length));
                bl += segs[s].length;
            }
            const uint8_t *ip = f + 14;
            ok[k] = f[12] == 0x86 && f[13] == 0xdd && (ip[0] >> 4) == 6 && ip[7] > 1;
            memcpy(dst[k], ip + 24, 16);
        }
        rte_fib6_lookup_bulk(b.fib, dst, nh, unsigned(burst));
        for (int k = 0; k < burst; k++) {
            if (!ok[k] || nh[k] >= b.nexthops.size()) {
                dropped++;
                continue;
            }
            uint8_t *f = frames[size_t(k)].data();
            f[14 + 7]--;
            const BareNexthop &n = b.nexthops[nh[k]];
            memcpy(f, n.macs, 12);
            sent[n.port]++;
        }
        benchmark::DoNotOptimize(frames[0].data());
    }
    if (sent[kRouteOut] != uint64_t(state.iterations())) {
        char msg[120];
        snprintf(msg, sizeof(msg), "only %llu of %llu frames forwarded (%llu dropped)",
                 (unsigned long long)sent[kRouteOut], (unsigned long long)state.iterations(),
                 (unsigned long long)dropped);
        return state.SkipWithError(msg);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * 64);
}

// The same forwarder one frame at a time: one rte_fib_lookup_bulk call of
// one address per frame (rte_fib has no call for a single address), as
// processDataPacket takes one frame per call.
void forwardBareSingle(benchmark::State &state, size_t routes, int len) {
    const Traffic &t = traffic4Of(routes);
    Bare &b = bare(routes);
    if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
    std::vector<uint8_t> blobs = blobsForLength(t, len);
    std::vector<uint8_t> frame = t.frame;
    fixLengths(frame.data(), len);
    const Segment *segs = t.segments.data();
    const size_t nsegs = t.segments.size(), blobSize = size_t(t.blobSize);
    uint64_t sent[kPorts] = {}, dropped = 0;
    size_t flow = 0;
    uint8_t *f = frame.data();
    for (auto _ : state) {
        const uint8_t *bl = blobs.data() + (flow++ & (kFlows - 1)) * blobSize;
        for (size_t s = 0; s < nsegs; s++) {
            memcpy(f + segs[s].offset, bl, size_t(segs[s].length));
            bl += segs[s].length;
        }
        uint8_t *ip = f + 14;
        uint32_t dst = uint32_t(ip[16]) << 24 | uint32_t(ip[17]) << 16 | uint32_t(ip[18]) << 8 | ip[19];
        uint64_t nh;
        rte_fib_lookup_bulk(b.fib, &dst, &nh, 1);
        if (!(f[12] == 0x08 && f[13] == 0x00 && ip[0] == 0x45 && ip[8] > 1) || nh >= b.nexthops.size()) {
            dropped++;
            continue;
        }
        ip[8]--;
        uint32_t c = uint32_t(ip[10] << 8 | ip[11]) + 0x0100;
        c = (c & 0xffff) + (c >> 16);
        put16(ip + 10, uint16_t(c));
        const BareNexthop &n = b.nexthops[nh];
        memcpy(f, n.macs, 12);
        sent[n.port]++;
        benchmark::DoNotOptimize(f);
    }
    if (sent[kRouteOut] != uint64_t(state.iterations())) {
        char msg[120];
        snprintf(msg, sizeof(msg), "only %llu of %llu frames forwarded (%llu dropped)",
                 (unsigned long long)sent[kRouteOut], (unsigned long long)state.iterations(),
                 (unsigned long long)dropped);
        return state.SkipWithError(msg);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * len);
}

void initDpdk() {
    // A prefix of its own, so that two runs at the same time (a shared
    // machine) do not refuse each other.
    std::string prefix = "qarel_forward_" + std::to_string(getpid());
    const char *args[] = {"qarel_bench_forward", "--no-huge", "--no-pci", "--file-prefix", prefix.c_str(), "-m", "4096", "--no-telemetry",
                          "-l", "0", "--log-level", "lib.*:error"};
    int argc = int(sizeof(args) / sizeof(args[0]));
    // The EAL pins the calling thread to lcore 0, and every benchmark thread
    // started later would inherit that one CPU: the threads' rates would
    // then share a core.  The process keeps the CPUs it had.
    cpu_set_t cpus;
    bool saved = sched_getaffinity(0, sizeof(cpus), &cpus) == 0;
    dpdkReady = rte_eal_init(argc, const_cast<char **>(args)) >= 0;
    if (saved) sched_setaffinity(0, sizeof(cpus), &cpus);
}
#endif


// The same traffic through processDataBurst, kBurst frames per call, each in
// its own buffer (as a host that receives in batches hands them over).
void forwardBurst(benchmark::State &state, const Traffic &(*traffic)(), int len) {
    constexpr int kBurst = 32;
    const Traffic &t = traffic();
    static thread_local std::vector<uint8_t> blobs;
    blobs = blobsForLength(t, len);
    ThreadState &ts = threadState;
    if (!ts.ready) {
        nullhost::initThreadContext(ts.ctx);
        ts.ready = true;
    }
    packetContext &ctx = ts.ctx;
    static thread_local unsigned char *buffers[kBurst];
    static thread_local void *handles[kBurst];
    int lengths[kBurst], ports[kBurst];
    for (int i = 0; i < kBurst; i++) {
        if (buffers[i] == nullptr && allocPack(&handles[i], &buffers[i], QAREL_BUFFER_SIZE, ctx.scar) != 0) {
            state.SkipWithError("no buffer");
            return;
        }
        memcpy(buffers[i] + QAREL_HEADROOM, t.frame.data(), t.frame.size());
        fixLengths(buffers[i] + QAREL_HEADROOM, len);
        lengths[i] = len;
        ports[i] = t.inPort;
    }
    const uint8_t *blob = blobs.data();
    const Segment *segs = t.segments.data();
    const size_t nsegs = t.segments.size();
    const size_t blobSize = size_t(t.blobSize);
    uint64_t sentBefore = nullhost::sentByThisThread(t.outPort);
    size_t flow = size_t(state.thread_index()) * 7919;
    int64_t folderBefore = counterFolderCpuNs();
    while (state.KeepRunningBatch(kBurst)) {
        for (int i = 0; i < kBurst; i++) {
            const uint8_t *b = blob + (flow++ & (kFlows - 1)) * blobSize;
            unsigned char *frame = buffers[i] + QAREL_HEADROOM;
            for (size_t s = 0; s < nsegs; s++) {
                memcpy(frame + segs[s].offset, b, size_t(segs[s].length));
                b += segs[s].length;
            }
        }
        processDataBurst(&ctx, buffers, handles, lengths, ports, kBurst);
        // The null host keeps no buffer; a slot it did keep gets a new one.
        for (int i = 0; i < kBurst; i++) {
            if (buffers[i] != nullptr) continue;
            if (allocPack(&handles[i], &buffers[i], QAREL_BUFFER_SIZE, ctx.scar) != 0) {
                state.SkipWithError("no buffer");
                return;
            }
            memcpy(buffers[i] + QAREL_HEADROOM, t.frame.data(), t.frame.size());
            fixLengths(buffers[i] + QAREL_HEADROOM, len);
        }
    }
    uint64_t sent = nullhost::sentByThisThread(t.outPort) - sentBefore;
    uint64_t expected = uint64_t(state.iterations()) * uint64_t(t.copies);
    if (sent != expected) {
        char msg[200];
        snprintf(msg, sizeof(msg), "only %llu of %llu frames left on port %d (port %d drops %lld)",
                 (unsigned long long)sent, (unsigned long long)expected, t.outPort, t.inPort,
                 (long long)portDrops(t.inPort));
        state.SkipWithError(msg);
        return;
    }
    state.SetItemsProcessed(int64_t(expected));
    state.SetBytesProcessed(int64_t(expected) * len);
    folderShare(state, folderBefore);
}

// The rows below with the route hit logs switched off (hits counted in the
// threads' rows) or on whatever the table size, against the rows above
// that take them by the routes' counter pairs in use (core/counters.h).
template <CounterLogMode Mode>
void forwardLogs(benchmark::State &state, const Traffic &(*traffic)(), int len) {
    traffic();  // its routes first: they may switch the logs when they are added
    counterLogSet(Mode);
    forward(state, traffic, len);
    counterLogSet(CounterLogMode::Auto);
}
template <CounterLogMode Mode>
void forwardBurstLogs(benchmark::State &state, const Traffic &(*traffic)(), int len) {
    traffic();
    counterLogSet(Mode);
    forwardBurst(state, traffic, len);
    counterLogSet(CounterLogMode::Auto);
}

// What the reader section of one frame costs a packet thread on its own
// (processDataPacket enters one per frame, processDataBurst one per burst);
// the label says whether readers rely on membarrier or fence.
void readerSection(benchmark::State &state) {
    for (auto _ : state) {
        ReaderSection reading;
        benchmark::ClobberMemory();
    }
    state.SetLabel(retireReadersUseBarrier() ? "membarrier" : "fence");
}

struct Case {
    const char *name;
    const Traffic &(*traffic)();
};

}  // namespace

int main(int argc, char **argv) {
#ifdef QAREL_BENCH_DPDK
    initDpdk();
    for (int len : {64, 1500})
        benchmark::RegisterBenchmark(("fwd/ipv4/routes:1000000/bare_rte_fib/frame:" + std::to_string(len)).c_str(),
                                     forwardBare, kLarge4, len)
            ->UseRealTime();
    for (size_t routes : {kSmall4, kMid4, kWide4})
        benchmark::RegisterBenchmark(("fwd/ipv4/routes:" + std::to_string(routes) + "/bare_rte_fib/frame:64").c_str(),
                                     forwardBare, routes, 64)
            ->UseRealTime();
    // Eight forwarders at once, each with its own frames, for the 8-thread
    // rows of the 1M table.
    benchmark::RegisterBenchmark("fwd/ipv4/routes:1000000/bare_rte_fib/frame:64", forwardBare, kLarge4, 64)
        ->UseRealTime()
        ->Threads(8);
    for (size_t routes : {kSmall4, kLarge4})
        benchmark::RegisterBenchmark(
            ("fwd/ipv4/routes:" + std::to_string(routes) + "/bare_rte_fib_single/frame:64").c_str(), forwardBareSingle,
            routes, 64)
            ->UseRealTime();
    benchmark::RegisterBenchmark("burst/ipv6/routes:250000/bare_rte_fib6/frame:64", forwardBare6, 32)->UseRealTime();
    benchmark::RegisterBenchmark("fwd/ipv6/routes:250000/bare_rte_fib6/frame:64", forwardBare6, 1)->UseRealTime();
#endif
    const Case cases[] = {
        {"ipv4/routes:1000", small4}, {"ipv4/routes:1000000", large4}, {"ipv4/groups:1000", group4}, {"ipv6/routes:1000", small6},
        {"ipv6/routes:250000", large6}, {"ipv6/routes:10000", sized6<10000, 10>},
        {"ipv6/routes:50000", sized6<50000, 11>}, {"ipv6/routes:100000", sized6<100000, 12>},
        {"mpls/swap", mplsSwap},        {"bridge/macs:2000", bridging},
        {"mcast/members:64", mcast64},
    };
    for (const auto &c : cases) {
        for (int len : {64, 1500}) {
            std::string name = std::string("fwd/") + c.name + "/frame:" + std::to_string(len);
            auto *b = benchmark::RegisterBenchmark(name.c_str(), forward, c.traffic, len);
            b->UseRealTime();
            if (len == 64 && c.traffic != mcast64) b->ThreadRange(1, 8);
            else b->Threads(1);
        }
        if (c.traffic == mcast64) continue;
        std::string name = std::string("burst/") + c.name + "/frame:64";
        benchmark::RegisterBenchmark(name.c_str(), forwardBurst, c.traffic, 64)->UseRealTime()->ThreadRange(1, 8);
    }
    // The IPv4 tables between the two sizes above, one thread.
    for (auto traffic : {mid4, wide4}) {
        const char *name = traffic == mid4 ? "ipv4/routes:10000" : "ipv4/routes:100000";
        benchmark::RegisterBenchmark((std::string("fwd/") + name + "/frame:64").c_str(), forward, traffic, 64)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("burst/") + name + "/frame:64").c_str(), forwardBurst, traffic, 64)
            ->UseRealTime();
    }
    // Route hits in the rows or logged, against the size's own choice.
    for (auto traffic : {small4, mid4, wide4, large4}) {
        const char *name = traffic == small4 ? "ipv4/routes:1000"
                           : traffic == mid4 ? "ipv4/routes:10000"
                           : traffic == wide4 ? "ipv4/routes:100000"
                                              : "ipv4/routes:1000000";
        benchmark::RegisterBenchmark((std::string("burst/") + name + "/hits_in_rows/frame:64").c_str(),
                                     forwardBurstLogs<CounterLogMode::Off>, traffic, 64)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("burst/") + name + "/hits_logged/frame:64").c_str(),
                                     forwardBurstLogs<CounterLogMode::On>, traffic, 64)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("fwd/") + name + "/hits_in_rows/frame:64").c_str(),
                                     forwardLogs<CounterLogMode::Off>, traffic, 64)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("fwd/") + name + "/hits_logged/frame:64").c_str(),
                                     forwardLogs<CounterLogMode::On>, traffic, 64)
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark("section/reader", readerSection);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
