// Programming rate and memory: command lines through the real control
// channel (a socketpair read by doSockLoop on its own thread, as a host runs
// it), timed from the first byte written until the reply to a "stats" line
// sent after them arrives, which the command thread produces only once every
// earlier line was applied.  The command echo is off (qarelNOCMDS).
//
// Each benchmark runs once (one iteration); the figures are lines per second
// and, for the route tables, resident bytes gained per route.  The reference
// is the same number of lines of a port command for a port that does not
// exist, which the reader reads, tokenizes and dispatches and which then
// changes nothing: the channel's own ceiling.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/nullhost.h"
#include "bench/routegen.h"
#include "core/fib.h"
#include "core/table.h"
#include "core/tree.h"
#include "qarel.h"
#include "state/tables.h"

namespace {

constexpr size_t kRoutes4 = 1000000, kRoutes6 = 250000, kNeighbours = 100000, kMacs = 100000;
constexpr int kFirstNeighbour = 4096;

void setup() {
    static bool done = [] {
        setenv("qarelNOCMDS", "1", 1);
        nullhost::start(8, 7);
        nullhost::startCommandThread();
        // One round trip so the reader is running before anything is timed.
        nullhost::sendAndWait("portvrf_add_0_1\n");
        return true;
    }();
    (void)done;
}

std::string routeLines(int family, size_t count, int vrf, bool del) {
    std::string out;
    out.reserve(count * 48);
    const char *op = del ? "_del_" : "_add_";
    size_t i = 0;
    auto hop = [&i] { return std::to_string(kFirstNeighbour + int(i++ % 16)); };
    if (family == 4) {
        for (const auto &p : routegen::ipv4(count, 300))
            out += "route4" + std::string(op) + routegen::text(p) + "_" + std::to_string(p.len) + "_" + hop() + "_0_" +
                   std::to_string(vrf) + "\n";
    } else {
        for (const auto &p : routegen::ipv6(count, 400))
            out += "route6" + std::string(op) + routegen::text(p) + "_" + std::to_string(p.len) + "_" + hop() + "_0_" +
                   std::to_string(vrf) + "\n";
    }
    return out;
}

std::string mac(uint32_t prefix, uint32_t i) {
    char buf[32];
    snprintf(buf, sizeof(buf), "02:%02x:%02x:%02x:%02x:%02x", prefix & 0xff, (i >> 24) & 0xff, (i >> 16) & 0xff,
             (i >> 8) & 0xff, i & 0xff);
    return buf;
}

std::string ip4(uint32_t a) {
    char buf[INET_ADDRSTRLEN];
    uint32_t n = htonl(a);
    inet_ntop(AF_INET, &n, buf, sizeof(buf));
    return buf;
}

// What the tables hold after a benchmark's lines, read on this thread while
// the command thread waits for the next line.
size_t routesIn(table_head *vrfs, int vrf) {
    auto *v = table_lookup_t<vrf2rib_entry>(vrfs, &vrf);
    if (v == nullptr) return 0;
    static size_t n;
    n = 0;
    tree_walk(&v->routes, [](void *, int) { n++; }, 0);
    return n;
}

// Fails the benchmark unless the tables hold what the lines asked for.
bool expect(benchmark::State &state, const char *what, size_t have, size_t want) {
    if (have == want) return true;
    char msg[160];
    snprintf(msg, sizeof(msg), "%s: %zu in the table after the lines, %zu expected", what, have, want);
    state.SkipWithError(msg);
    return false;
}

// Bytes the prefix trees and the lookup structures hold, by structure.
struct RouteBytes {
    double nodes, records, lookup, committed;
};
RouteBytes routeBytes() {
    return RouteBytes{double(tree_nodesInUse() * sizeof(tree_node)), double(tree_recordUnits() * 8),
                      double(fib_bytesInUse()), double(fib_bytesCommitted())};
}

// Runs the lines once, reports lines per second, and with memory the
// resident bytes gained per line and, of them, what the tree nodes, the
// record copies and the lookup structures gained.
void timeLines(benchmark::State &state, const std::string &text, size_t lines, bool memory) {
    setup();
    int64_t before = nullhost::residentBytes();
    RouteBytes was = routeBytes();
    double seconds = 0;
    for (auto _ : state) {
        seconds = nullhost::sendAndWait(text);
        state.SetIterationTime(seconds);
    }
    // Memory at rest: storage the lines retired is freed by the command
    // thread once its grace period has passed, on the next line it reads.
    usleep(50000);
    nullhost::sendAndWait("mtu_99_1500\n");
    int64_t after = nullhost::residentBytes();
    state.counters["lines_per_second"] = double(lines) / seconds;
    state.SetItemsProcessed(int64_t(lines));
    if (!memory) return;
    state.counters["resident_bytes_per_line"] = double(after - before) / double(lines);
    RouteBytes now = routeBytes();
    state.counters["tree_node_bytes_per_line"] = (now.nodes - was.nodes) / double(lines);
    state.counters["record_bytes_per_line"] = (now.records - was.records) / double(lines);
    state.counters["lookup_bytes_per_line"] = (now.lookup - was.lookup) / double(lines);
    state.counters["lookup_committed_per_line"] = (now.committed - was.committed) / double(lines);
}

void channelCeiling(benchmark::State &state) {
    std::string text;
    for (size_t i = 0; i < kRoutes4; i++) text += "mtu_99_1500_198.51.100.0_24_4096_0_1\n";
    timeLines(state, text, kRoutes4, false);
}

void route4Add(benchmark::State &state) {
    std::string text = routeLines(4, kRoutes4, 10, false);
    timeLines(state, text, kRoutes4, true);
    expect(state, "IPv4 routes", routesIn(&vrf2rib4_table, 10), kRoutes4);
}

void route4Del(benchmark::State &state) {
    std::string text = routeLines(4, kRoutes4, 10, true);
    timeLines(state, text, kRoutes4, false);
    expect(state, "IPv4 routes", routesIn(&vrf2rib4_table, 10), 0);
}

void route6Add(benchmark::State &state) {
    std::string text = routeLines(6, kRoutes6, 11, false);
    timeLines(state, text, kRoutes6, true);
    expect(state, "IPv6 routes", routesIn(&vrf2rib6_table, 11), kRoutes6);
}

void route6Del(benchmark::State &state) {
    std::string text = routeLines(6, kRoutes6, 11, true);
    timeLines(state, text, kRoutes6, false);
    expect(state, "IPv6 routes", routesIn(&vrf2rib6_table, 11), 0);
}

// Neighbours in random id order (ids freed and reused by a control plane
// arrive in any order).
void neighAdd(benchmark::State &state) {
    std::vector<uint32_t> order(kNeighbours);
    for (size_t i = 0; i < kNeighbours; i++) order[i] = uint32_t(i);
    routegen::Rng rng(9);
    for (size_t i = kNeighbours - 1; i > 0; i--) std::swap(order[i], order[size_t(rng.next() % (i + 1))]);
    std::string text;
    for (uint32_t i : order)
        text += "neigh4_add_" + std::to_string(kFirstNeighbour + int(i)) + "_" + ip4(0x64000000u + i) + "_" +
                mac(0x10, i) + "_12_" + mac(0, 1) + "_5\n";
    size_t before = size_t(table_count(&neigh_table));
    timeLines(state, text, kNeighbours, true);
    if (expect(state, "neighbours", size_t(table_count(&neigh_table)) - before, kNeighbours))
        expect(state, "neighbour host routes", routesIn(&vrf2rib4_table, 12), kNeighbours);
}

// Bridge addresses in the order the control plane learns them: random.
void bridgeMacAdd(benchmark::State &state) {
    std::string text;
    routegen::Rng rng(5);
    std::unordered_set<uint32_t> seen;
    while (seen.size() < kMacs) {
        uint32_t m = uint32_t(rng.next());
        if (!seen.insert(m).second) continue;
        text += "bridgemac_add_7_" + mac(0x20, m) + "_" + std::to_string(1 + int(seen.size() % 4)) + "\n";
    }
    timeLines(state, text, kMacs, true);
    expect(state, "bridge addresses", size_t(table_count(&bridge_table)), kMacs);
}

}  // namespace

int main(int argc, char **argv) {
    auto reg = [](const char *name, void (*fn)(benchmark::State &)) {
        benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
    reg("prog/channel/lines:1000000", channelCeiling);
    reg("prog/route4/add/lines:1000000", route4Add);
    reg("prog/route4/del/lines:1000000", route4Del);
    reg("prog/route6/add/lines:250000", route6Add);
    reg("prog/route6/del/lines:250000", route6Del);
    reg("prog/neigh4/add/lines:100000", neighAdd);
    reg("prog/bridgemac/add/lines:100000", bridgeMacAdd);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
