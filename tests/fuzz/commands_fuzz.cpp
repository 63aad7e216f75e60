// Command-line fuzzer: every input is a block of lines run through
// doOneCommand (the tokenizer and every command handler) on a small
// programmed dataplane; then the counter lines and the console dumps walk
// what the lines stored, and a few ordinary frames cross the result.
//
// Each input starts from the same tables: the keyed tables are emptied,
// the VRFs emptied or removed (clearVrfs) and the base lines run again, so
// a long run keeps its speed and bounded memory, and a crashing input
// reproduces on its own.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/fib.h"
#include "core/retire.h"
#include "runtime/convert.h"
#include "fuzzhost.h"
#include "support/ipframes.h"
#include "telemetry/console.h"
#include "telemetry/tablestats.h"

namespace {

using fuzzhost::sink;

const char *const kBase[] = {
    "portvrf_add_0_1",
    "portvrf_add_1_1",
    "portvrf_add_2_2",
    "mplspack_add_0_1",
    "portvlan_add_100_3_10",
    "portvrf_add_100_2",
    "neigh4_add_4096_10.0.1.1_02:00:00:00:01:01_1_02:00:00:00:01:fe_0",
    "neigh4_add_4097_10.0.2.1_02:00:00:00:02:01_1_02:00:00:00:02:fe_1",
    "neigh6_add_4098_2001:db8:1::1_02:00:00:00:01:01_1_02:00:00:00:01:fe_0",
    "neigh4_add_4099_10.0.3.1_02:00:00:00:03:01_2_02:00:00:00:03:fe_100",
    "route4_add_10.0.0.0/8_4097_0_1",
    "route6_add_2001:db8::/32_4098_0_1",
    "route4_add_0.0.0.0/0_4099_0_2",
    "mylabel4_add_100_1",
    "label4_add_101_4097_x_200",
    "portbridge_add_4_5",
    "bridgemac_add_5_02:00:00:00:00:05_4",
};

// ---- Reset between inputs. ----

// Copies of the stored route records, used as their own removal keys.
std::vector<std::vector<unsigned char>> routeKeys;
int routeSize = 0;

void collectRoute(void *rec, int) {
    auto *r = static_cast<unsigned char *>(rec);
    routeKeys.emplace_back(r, r + routeSize);
}

void reinit(table_head &t) {
    int size = t.recordSize, words = t.keyWords;
    table_deinit(&t);
    if (size > 0) table_init(&t, size, words);
}

// Empties every VRF: its routes are removed, and with them the prefix tree
// nodes they needed, so no later input walks what an earlier one grew.  The
// VRFs of the base lines stay, emptied, for kFreshVrfsEvery inputs and are
// then removed too, whole with their lookup structures (fib4_destroy,
// fib6_destroy); every other VRF is removed after each input.
constexpr int kFreshVrfsEvery = 1000;
int resets = 0;

void clearVrfs(table_head &vrfs, bool fresh) {
    std::vector<int32_t> removed;
    for (int i = 0; i < table_count(&vrfs); i++) {
        auto *v = table_at<vrf2rib_entry>(&vrfs, i);
        routeKeys.clear();
        routeSize = v->routes.recordSize;
        tree_walk(&v->routes, collectRoute, 0);
        for (auto &k : routeKeys) tree_del(&v->routes, k.data());
        bool keep = !fresh && (v->vrf == 1 || v->vrf == 2);
        // Multicast routes own a flood list and a counter; PolKA indexes a
        // counter.
        auto dropRoute = [](auto &m) {
            if (m.flood.records != nullptr) table_retireArray(m.flood.records);
            counterRelease(m.counter);
        };
        if (&vrfs == &vrf2rib4_table)
            table_each<mroute4_entry>(&v->mcast, dropRoute);
        else
            table_each<mroute6_entry>(&v->mcast, dropRoute);
        table_each<polkaIdx_entry>(&v->polkaIdx, [](polkaIdx_entry &e) { counterRelease(e.counter); });
        // Only what the input changed: most VRFs carry nothing but routes.
        for (table_head *t : {&v->nat, &v->tunnels, &v->mcast, &v->polkaIdx})
            if (!keep)
                table_deinit(t);
            else if (table_count(t) > 0)
                reinit(*t);
        // These lists exist only once created; a reset leaves them absent.
        for (table_head *t : {&v->copp, &v->flowspec, &v->pbr, &v->natCfg})
            if (t->records != nullptr) table_deinit(t);
        if (keep) continue;
        tree_deinit(&v->routes);
        fib4_destroy(v->fib4);
        fib6_destroy(v->fib6);
        removed.push_back(v->vrf);
    }
    for (int32_t vrf : removed) table_del(&vrfs, &vrf);
}

void resetTables() {
    std::vector<int32_t> ports;
    table_each<port2vrf_entry>(&port2vrf_table, [&](port2vrf_entry &p) { ports.push_back(p.port); });
    for (int32_t port : ports) {
        port2vrf_entry key{};
        key.port = port;
        port2vrf_deinit(&key);
    }
    table_each<mpls_entry>(&mpls_table, [](mpls_entry &m) {
        if (m.flood.records != nullptr) table_retireArray(m.flood.records);
    });
    table_each<nsh_entry>(&nsh_table, [](nsh_entry &e) { counterRelease(e.counter); });
    for (table_head *t : {&polkaPoly_table, &mpolkaPoly_table})
        table_each<polkaPoly_entry>(t, [](polkaPoly_entry &e) { counterRelease(e.counter); });
    bool fresh = ++resets % kFreshVrfsEvery == 0;
    clearVrfs(vrf2rib4_table, fresh);
    clearVrfs(vrf2rib6_table, fresh);
    for (table_head *t : {&polkaPoly_table, &mpolkaPoly_table, &nsh_table, &mpls_table, &port2vrf_table,
                          &neigh_table, &vlanin_table, &vlanout_table, &bridge_table, &bundle_table, &pppoe_table,
                          &policer_table})
        reinit(*t);
    retireCollect();
}

// ---- Running the lines. ----

// Lines that would send a frame this many times or more are cut to one
// frame: the count is the control plane's to choose, and a test host that
// records every frame cannot hold millions.
constexpr int kMaxInjections = 4;

void runLine(std::string line) {
    char copy[16384];
    snprintf(copy, sizeof(copy), "%s", line.c_str());
    char *arg[129];
    tokenizeLine(copy, arg);
    if ((strcmp(arg[0], "packout") == 0 || strcmp(arg[0], "neighout") == 0) && toInt(arg[2]) >= kMaxInjections) {
        size_t at = size_t(arg[2] - copy);
        size_t end = at + strlen(arg[2]);
        line.replace(at, end - at, "1");
    }
    testhost::command(line);
    fuzzhost::drainOutputs();
}

}  // namespace

namespace {

// Ordinary frames that cross whatever the lines programmed.
std::vector<std::pair<int, ipframes::Bytes>> probeFrames() {
    using namespace ipframes;
    ipframes::V4 v4;
    v4.dst = "10.0.2.9";
    ipframes::V6 v6;
    v6.dst = "2001:db8:1::9";
    Bytes ip4 = udp4(v4, 1000, 2000, filler(32));
    Bytes ip6 = udp6(v6, 1000, 2000, filler(32));
    const char *me = "02:00:00:00:01:fe", *peer = "02:00:00:00:01:01";
    Bytes label = {0x00, 0x06, 0x41, 0x40};  // label 100, bottom, TTL 64
    Bytes tag = {0x00, 0x0a, 0x08, 0x00};    // VLAN 10, then IPv4
    std::vector<std::pair<int, Bytes>> out;
    for (int port = 0; port < fuzzhost::kPorts; port++) {
        out.push_back({port, eth(me, peer, 0x0800, ip4)});
        out.push_back({port, eth(me, peer, 0x86dd, ip6)});
        out.push_back({port, eth(me, peer, 0x8847, cat({label, ip4}))});
        out.push_back({port, eth(me, peer, 0x8100, cat({tag, ip4}))});
        out.push_back({port, eth("02:00:00:00:00:05", peer, 0x0806, filler(28))});
    }
    return out;
}

}  // namespace

// Start-up (OpenSSL's providers, the tables) happens before the first
// input, so that its one-time allocations are not taken for leaks.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzhost::startOnce();
    // Lines are echoed (with their keys masked) as the command reader does;
    // the echo goes nowhere, libFuzzer reports on standard error.
    if (freopen("/dev/null", "w", stdout) == nullptr) return 1;
    printCmds = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzhost::startOnce();
    static const auto probes = probeFrames();
    resetTables();
    fuzzhost::setPunts(10);
    // The base lines are checked on the first input: each must be taken.
    static bool baseChecked = false;
    for (const char *line : kBase) {
        if (baseChecked) {
            runLine(line);
            continue;
        }
        fuzzhost::setupCommand(line);
        fuzzhost::drainOutputs();
    }
    baseChecked = true;

    // One line per '\n', as the command reader would get them.
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        runLine(text.substr(start, end - start));
        start = end + 1;
    }

    doStatRound_tablesSecond(sink());
    doStatRound_tablesFullBefore(sink());
    doStatRound_tablesFullAfter(sink());
    for (const char *word : {"i", "p", "b", "m", "4", "6", "n", "q", "o", "v", "h"}) consoleCommand(sink(), word);
    fflush(sink());

    for (const auto &[port, frame] : probes) testhost::inject(port, frame);
    fuzzhost::drainOutputs();
    return 0;
}
