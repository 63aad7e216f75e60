// Longest-prefix lookups per second: the prefix tree against the reference
// (binary search per prefix length) and, when built with DPDK, against
// rte_lpm / rte_fib (IPv4) and rte_lpm6 (IPv6), on the same prefixes and the
// same destination addresses.  Before measuring, every implementation is
// checked to give the same answer as the reference for every address.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>
#include <sched.h>

#include "bench/reflpm.h"
#include "bench/routegen.h"
#include "core/tree.h"
#include "core/retire.h"
#include "state/route.h"
#include "state/tables.h"

#ifdef QAREL_BENCH_DPDK
#include <rte_eal.h>
#include <rte_fib.h>
#include <rte_fib6.h>
#include <rte_lpm.h>
#include <rte_lpm6.h>
#endif

namespace {

constexpr size_t kAddrs = 1 << 20;  // destination addresses per table, a power of 2

struct Table4 {
    std::vector<routegen::Prefix4> prefixes;
    std::vector<uint32_t> addrs;
    std::vector<int64_t> expect;  // reference answer per address
    tree_head tree;
    RefLpm4 ref;
    std::string error;
#ifdef QAREL_BENCH_DPDK
    rte_lpm *lpm = nullptr;
    rte_fib *fib = nullptr;
#endif
};

struct Table6 {
    std::vector<routegen::Prefix6> prefixes;
    std::vector<std::array<uint32_t, 4>> addrs;
    std::vector<int64_t> expect;
    tree_head tree;
    RefLpm6 ref;
    std::string error;
#ifdef QAREL_BENCH_DPDK
    rte_lpm6 *lpm6 = nullptr;
    rte_fib6 *fib6 = nullptr;
#endif
};

bool dpdkReady = false;
std::string dpdkError = "not built with DPDK";

int64_t treeAnswer4(const tree_head *tree, uint32_t addr) {
    route4_entry key{};
    key.maskLen = 32;
    key.addr = addr;
    auto *r = static_cast<const route4_entry *>(tree_lpm(tree, &key));
    return r == nullptr ? -1 : r->nexthop;
}

int64_t treeAnswer6(const tree_head *tree, const std::array<uint32_t, 4> &addr) {
    route6_entry key{};
    key.maskLen = 128;
    memcpy(key.addr, addr.data(), sizeof(key.addr));
    auto *r = static_cast<const route6_entry *>(tree_lpm(tree, &key));
    return r == nullptr ? -1 : r->nexthop;
}

Table4 &table4(size_t routes) {
    static std::map<size_t, std::unique_ptr<Table4>> tables;
    auto &slot = tables[routes];
    if (slot) return *slot;
    slot = std::make_unique<Table4>();
    Table4 &t = *slot;
    t.prefixes = routegen::ipv4(routes, 100 + routes);
    t.addrs = routegen::addrs4(t.prefixes, kAddrs, 7);
    tree_init(&t.tree, sizeof(route4_entry));
    for (size_t i = 0; i < t.prefixes.size(); i++) {
        route4_entry r{};
        r.maskLen = t.prefixes[i].len;
        r.addr = t.prefixes[i].addr;
        r.command = 1;
        r.nexthop = int32_t(i);
        tree_add(&t.tree, &r);
        route4_set(int(routes), r);
        t.ref.add(t.prefixes[i].addr, t.prefixes[i].len, uint32_t(i));
    }
    // The same routes in VRF `routes`, through the route commands'
    // functions.  Its record is found again wherever it is used: the VRF
    // table is an array that moves when other VRFs are added.
    const vrf2rib_entry *vrf = vrf2rib4_find(int(routes));
    t.ref.build();
    t.expect.resize(kAddrs);
    size_t wrong = 0, wrongFib = 0;
    for (size_t i = 0; i < kAddrs; i++) {
        t.expect[i] = t.ref.lookup(t.addrs[i]);
        if (treeAnswer4(&t.tree, t.addrs[i]) != t.expect[i]) wrong++;
        const route4_entry *r = route4_lpm(vrf, t.addrs[i]);
        if ((r ? r->nexthop : -1) != t.expect[i]) wrongFib++;
    }
    if (wrong) t.error = "prefix tree disagrees with the reference on " + std::to_string(wrong) + " addresses";
    for (size_t i = 0; i < kAddrs; i += 32) {
        route4_entry *out[32];
        route4_lpmBurst(vrf, &t.addrs[i], 32, out);
        for (size_t k = 0; k < 32; k++)
            if ((out[k] ? out[k]->nexthop : -1) != t.expect[i + k]) wrongFib++;
    }
    if (wrongFib) t.error = "lookup structure disagrees with the reference on " + std::to_string(wrongFib) + " addresses";
#ifdef QAREL_BENCH_DPDK
    if (dpdkReady) {
        std::string name = "lpm" + std::to_string(routes);
        if (routes <= 100000) {
            // rte_lpm scans its rule list on every add, which makes a large
            // table take many minutes to load; rte_fib (the same 24+8 bit
            // lookup tables, rules kept in a tree) serves the large sizes.
            rte_lpm_config cfg{};
            cfg.max_rules = uint32_t(routes + 16);
            cfg.number_tbl8s = 256;
            t.lpm = rte_lpm_create(name.c_str(), -1, &cfg);
            for (size_t i = 0; t.lpm && i < t.prefixes.size(); i++)
                if (rte_lpm_add(t.lpm, t.prefixes[i].addr, uint8_t(t.prefixes[i].len), uint32_t(i)) != 0) {
                    rte_lpm_free(t.lpm);
                    t.lpm = nullptr;
                }
        }
        rte_fib_conf fc{};
        fc.type = RTE_FIB_DIR24_8;
        fc.default_nh = uint64_t(1) << 30;
        fc.max_routes = int(routes + 16);
        fc.dir24_8.nh_sz = RTE_FIB_DIR24_8_4B;
        fc.dir24_8.num_tbl8 = 1 << 12;
        t.fib = rte_fib_create(("fib" + std::to_string(routes)).c_str(), -1, &fc);
        for (size_t i = 0; t.fib && i < t.prefixes.size(); i++)
            if (rte_fib_add(t.fib, t.prefixes[i].addr, uint8_t(t.prefixes[i].len), i) != 0) {
                rte_fib_free(t.fib);
                t.fib = nullptr;
            }
        size_t bad = 0;
        for (size_t i = 0; i < kAddrs; i++) {
            int64_t want = t.expect[i];
            if (t.lpm) {
                uint32_t nh = 0;
                int64_t got = rte_lpm_lookup(t.lpm, t.addrs[i], &nh) == 0 ? int64_t(nh) : -1;
                if (got != want) bad++;
            }
            if (t.fib) {
                uint64_t nh = 0;
                rte_fib_lookup_bulk(t.fib, &t.addrs[i], &nh, 1);
                int64_t got = nh == (uint64_t(1) << 30) ? -1 : int64_t(nh);
                if (got != want) bad++;
            }
        }
        if (bad) fprintf(stderr, "DPDK disagrees with the reference on %zu lookups\n", bad);
    }
#endif
    return t;
}

Table6 &table6(size_t routes) {
    static std::map<size_t, std::unique_ptr<Table6>> tables;
    auto &slot = tables[routes];
    if (slot) return *slot;
    slot = std::make_unique<Table6>();
    Table6 &t = *slot;
    t.prefixes = routegen::ipv6(routes, 200 + routes);
    t.addrs = routegen::addrs6(t.prefixes, kAddrs, 7);
    tree_init(&t.tree, sizeof(route6_entry));
    for (size_t i = 0; i < t.prefixes.size(); i++) {
        route6_entry r{};
        r.maskLen = t.prefixes[i].len;
        memcpy(r.addr, t.prefixes[i].addr, sizeof(r.addr));
        r.command = 1;
        r.nexthop = int32_t(i);
        tree_add(&t.tree, &r);
        route6_set(int(routes), r);
        t.ref.add(key6(t.prefixes[i].addr), t.prefixes[i].len, uint32_t(i));
    }
    const vrf2rib_entry *vrf = vrf2rib6_find(int(routes));
    t.ref.build();
    t.expect.resize(kAddrs);
    size_t wrong = 0, wrongFib = 0;
    for (size_t i = 0; i < kAddrs; i++) {
        t.expect[i] = t.ref.lookup(key6(t.addrs[i].data()));
        if (treeAnswer6(&t.tree, t.addrs[i]) != t.expect[i]) wrong++;
        const route6_entry *r = route6_lpm(vrf, t.addrs[i].data());
        if ((r ? r->nexthop : -1) != t.expect[i]) wrongFib++;
    }
    if (wrong) t.error = "prefix tree disagrees with the reference on " + std::to_string(wrong) + " addresses";
    for (size_t i = 0; i < kAddrs; i += 32) {
        route6_entry *out[32];
        route6_lpmBurst(vrf, reinterpret_cast<const uint32_t(*)[4]>(t.addrs[i].data()), 32, out);
        for (size_t k = 0; k < 32; k++)
            if ((out[k] ? out[k]->nexthop : -1) != t.expect[i + k]) wrongFib++;
    }
    if (wrongFib) t.error = "lookup structure disagrees with the reference on " + std::to_string(wrongFib) + " addresses";
#ifdef QAREL_BENCH_DPDK
    if (dpdkReady) {
        rte_lpm6_config cfg{};
        cfg.max_rules = uint32_t(routes + 16);
        cfg.number_tbl8s = uint32_t(routes * 4 + 1024);
        t.lpm6 = rte_lpm6_create(("lpm6_" + std::to_string(routes)).c_str(), -1, &cfg);
        for (size_t i = 0; t.lpm6 && i < t.prefixes.size(); i++) {
            uint8_t ip[16];
            for (int w = 0; w < 4; w++)
                for (int b = 0; b < 4; b++) ip[4 * w + b] = uint8_t(t.prefixes[i].addr[w] >> (24 - 8 * b));
            if (rte_lpm6_add(t.lpm6, ip, uint8_t(t.prefixes[i].len), uint32_t(i)) != 0) {
                rte_lpm6_free(t.lpm6);
                t.lpm6 = nullptr;
            }
        }
        size_t bad = 0;
        for (size_t i = 0; t.lpm6 && i < kAddrs; i++) {
            uint8_t ip[16];
            for (int w = 0; w < 4; w++)
                for (int b = 0; b < 4; b++) ip[4 * w + b] = uint8_t(t.addrs[i][size_t(w)] >> (24 - 8 * b));
            uint32_t nh = 0;
            int64_t got = rte_lpm6_lookup(t.lpm6, ip, &nh) == 0 ? int64_t(nh) : -1;
            if (got != t.expect[i]) bad++;
        }
        if (bad) fprintf(stderr, "rte_lpm6 disagrees with the reference on %zu lookups\n", bad);
        rte_fib6_conf fc{};
        fc.type = RTE_FIB6_TRIE;
        fc.default_nh = uint64_t(1) << 30;
        fc.max_routes = int(routes + 16);
        fc.trie.nh_sz = RTE_FIB6_TRIE_4B;
        fc.trie.num_tbl8 = uint32_t(routes * 4 + 4096);
        t.fib6 = rte_fib6_create(("fib6_" + std::to_string(routes)).c_str(), -1, &fc);
        for (size_t i = 0; t.fib6 && i < t.prefixes.size(); i++) {
            uint8_t ip[16];
            for (int w = 0; w < 4; w++)
                for (int b = 0; b < 4; b++) ip[4 * w + b] = uint8_t(t.prefixes[i].addr[w] >> (24 - 8 * b));
            if (rte_fib6_add(t.fib6, ip, uint8_t(t.prefixes[i].len), i) != 0) {
                rte_fib6_free(t.fib6);
                t.fib6 = nullptr;
            }
        }
        bad = 0;
        for (size_t i = 0; t.fib6 && i < kAddrs; i++) {
            uint8_t ip[1][16];
            for (int w = 0; w < 4; w++)
                for (int b = 0; b < 4; b++) ip[0][4 * w + b] = uint8_t(t.addrs[i][size_t(w)] >> (24 - 8 * b));
            uint64_t nh = 0;
            rte_fib6_lookup_bulk(t.fib6, ip, &nh, 1);
            int64_t got = nh == (uint64_t(1) << 30) ? -1 : int64_t(nh);
            if (got != t.expect[i]) bad++;
        }
        if (bad) fprintf(stderr, "rte_fib6 disagrees with the reference on %zu lookups\n", bad);
    }
#endif
    return t;
}

// The VRF's lookup structure (what the packet path uses): one lookup per
// iteration, or bursts of 32 interleaved level by level.  The answer is the
// route record's address (as DPDK's is its next-hop value); the record is
// not read.
void lookup4Fib(benchmark::State &state, size_t routes, int burst) {
    Table4 &t = table4(routes);
    if (!t.error.empty()) return state.SkipWithError(t.error.c_str());
    ReaderSection section;
    const vrf2rib_entry *vrf = vrf2rib4_find(int(routes));
    size_t i = 0;
    uintptr_t sum = 0;
    if (burst == 1) {
        for (auto _ : state) sum += reinterpret_cast<uintptr_t>(route4_lpm(vrf, t.addrs[i++ & (kAddrs - 1)]));
    } else {
        route4_entry *out[32];
        for (auto _ : state) {
            route4_lpmBurst(vrf, &t.addrs[i & (kAddrs - 1)], 32, out);
            i += 32;
            sum += reinterpret_cast<uintptr_t>(out[0]);
            benchmark::DoNotOptimize(out);
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(int64_t(state.iterations()) * burst);
}

void lookup6Fib(benchmark::State &state, size_t routes, int burst) {
    Table6 &t = table6(routes);
    if (!t.error.empty()) return state.SkipWithError(t.error.c_str());
    ReaderSection section;
    const vrf2rib_entry *vrf = vrf2rib6_find(int(routes));
    size_t i = 0;
    uintptr_t sum = 0;
    if (burst == 1) {
        for (auto _ : state) sum += reinterpret_cast<uintptr_t>(route6_lpm(vrf, t.addrs[i++ & (kAddrs - 1)].data()));
    } else {
        route6_entry *out[32];
        for (auto _ : state) {
            route6_lpmBurst(vrf, reinterpret_cast<const uint32_t(*)[4]>(t.addrs[i & (kAddrs - 1)].data()), 32, out);
            i += 32;
            sum += reinterpret_cast<uintptr_t>(out[0]);
            benchmark::DoNotOptimize(out);
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(int64_t(state.iterations()) * burst);
}

// One lookup per iteration over the address list; the answers are summed so
// none can be optimised away.
void lookup4Tree(benchmark::State &state, size_t routes) {
    Table4 &t = table4(routes);
    if (!t.error.empty()) return state.SkipWithError(t.error.c_str());
    route4_entry key{};
    key.maskLen = 32;
    size_t i = 0;
    int64_t sum = 0;
    for (auto _ : state) {
        key.addr = t.addrs[i++ & (kAddrs - 1)];
        auto *r = static_cast<const route4_entry *>(tree_lpm(&t.tree, &key));
        sum += r ? r->nexthop : -1;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void lookup4Ref(benchmark::State &state, size_t routes) {
    Table4 &t = table4(routes);
    size_t i = 0;
    int64_t sum = 0;
    for (auto _ : state) sum += t.ref.lookup(t.addrs[i++ & (kAddrs - 1)]);
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void lookup6Tree(benchmark::State &state, size_t routes) {
    Table6 &t = table6(routes);
    if (!t.error.empty()) return state.SkipWithError(t.error.c_str());
    route6_entry key{};
    key.maskLen = 128;
    size_t i = 0;
    int64_t sum = 0;
    for (auto _ : state) {
        memcpy(key.addr, t.addrs[i++ & (kAddrs - 1)].data(), sizeof(key.addr));
        auto *r = static_cast<const route6_entry *>(tree_lpm(&t.tree, &key));
        sum += r ? r->nexthop : -1;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void lookup6Ref(benchmark::State &state, size_t routes) {
    Table6 &t = table6(routes);
    size_t i = 0;
    int64_t sum = 0;
    for (auto _ : state) sum += t.ref.lookup(key6(t.addrs[i++ & (kAddrs - 1)].data()));
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

#ifdef QAREL_BENCH_DPDK
void lookup4Dpdk(benchmark::State &state, size_t routes) {
    if (!dpdkReady) return state.SkipWithError(dpdkError.c_str());
    Table4 &t = table4(routes);
    size_t i = 0;
    int64_t sum = 0;
    if (t.lpm) {
        for (auto _ : state) {
            uint32_t nh = 0;
            sum += rte_lpm_lookup(t.lpm, t.addrs[i++ & (kAddrs - 1)], &nh) == 0 ? int64_t(nh) : -1;
        }
    } else if (t.fib) {
        // rte_fib looks up in bursts; one iteration is one burst of 32.
        uint64_t nh[32];
        for (auto _ : state) {
            rte_fib_lookup_bulk(t.fib, &t.addrs[i & (kAddrs - 1)], nh, 32);
            i += 32;
            sum += int64_t(nh[0]);
        }
        state.SetItemsProcessed(int64_t(state.iterations()) * 32);
        benchmark::DoNotOptimize(sum);
        return;
    } else {
        return state.SkipWithError("DPDK table could not be built");
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// The table's addresses in network byte order, as rte_lpm6 and rte_fib6
// take them.
std::vector<std::array<uint8_t, 16>> &wire6(const Table6 &t, size_t routes) {
    static std::map<size_t, std::vector<std::array<uint8_t, 16>>> wire;
    auto &w = wire[routes];
    if (w.empty()) {
        w.resize(kAddrs);
        for (size_t i = 0; i < kAddrs; i++)
            for (int k = 0; k < 4; k++)
                for (int b = 0; b < 4; b++) w[i][size_t(4 * k + b)] = uint8_t(t.addrs[i][size_t(k)] >> (24 - 8 * b));
    }
    return w;
}

void lookup6Dpdk(benchmark::State &state, size_t routes) {
    if (!dpdkReady) return state.SkipWithError(dpdkError.c_str());
    Table6 &t = table6(routes);
    if (!t.lpm6) return state.SkipWithError("rte_lpm6 table could not be built");
    auto &w = wire6(t, routes);
    size_t i = 0;
    int64_t sum = 0;
    for (auto _ : state) {
        uint32_t nh = 0;
        sum += rte_lpm6_lookup(t.lpm6, w[i++ & (kAddrs - 1)].data(), &nh) == 0 ? int64_t(nh) : -1;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void lookup6DpdkFib(benchmark::State &state, size_t routes) {
    if (!dpdkReady) return state.SkipWithError(dpdkError.c_str());
    Table6 &t = table6(routes);
    if (!t.fib6) return state.SkipWithError("rte_fib6 table could not be built");
    auto &w = wire6(t, routes);
    size_t i = 0;
    int64_t sum = 0;
    uint64_t nh[32];
    for (auto _ : state) {
        rte_fib6_lookup_bulk(t.fib6, reinterpret_cast<uint8_t(*)[16]>(w[i & (kAddrs - 1)].data()), nh, 32);
        i += 32;
        sum += int64_t(nh[0]);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(int64_t(state.iterations()) * 32);
}

// Programming: the same 1M prefixes into a fresh rte_fib DIR-24-8 by
// rte_fib_add, one iteration per full load.
void programDpdkFib(benchmark::State &state, size_t routes) {
    if (!dpdkReady) return state.SkipWithError(dpdkError.c_str());
    Table4 &t = table4(routes);
    int round = 0;
    for (auto _ : state) {
        rte_fib_conf fc{};
        fc.type = RTE_FIB_DIR24_8;
        fc.default_nh = uint64_t(1) << 30;
        fc.max_routes = int(routes + 16);
        fc.dir24_8.nh_sz = RTE_FIB_DIR24_8_4B;
        fc.dir24_8.num_tbl8 = 1 << 12;
        rte_fib *fib = rte_fib_create(("load" + std::to_string(round++)).c_str(), -1, &fc);
        if (fib == nullptr) return state.SkipWithError("rte_fib could not be created");
        for (size_t i = 0; i < t.prefixes.size(); i++) rte_fib_add(fib, t.prefixes[i].addr, uint8_t(t.prefixes[i].len), i);
        state.PauseTiming();
        rte_fib_free(fib);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(t.prefixes.size()));
}

void initDpdk() {
    // No huge pages, no devices: the LPM tables live in ordinary memory.
    // A prefix of its own, so that two runs at the same time (a shared
    // machine) do not refuse each other.
    std::string prefix = "qarel_lookup_" + std::to_string(getpid());
    const char *args[] = {"qarel_bench_lookup", "--no-huge", "--no-pci", "--file-prefix", prefix.c_str(), "-m", "8192",
                          "--no-telemetry",     "-l",        "0",               "--log-level", "lib.*:error"};
    int argc = int(sizeof(args) / sizeof(args[0]));
    // The EAL pins the calling thread to lcore 0; the process keeps the CPUs
    // it had, so that threaded benchmarks started later are not confined to
    // one core.
    cpu_set_t cpus;
    bool saved = sched_getaffinity(0, sizeof(cpus), &cpus) == 0;
    int started = rte_eal_init(argc, const_cast<char **>(args));
    if (saved) sched_setaffinity(0, sizeof(cpus), &cpus);
    if (started < 0) {
        dpdkError = "DPDK EAL did not start";
        return;
    }
    dpdkReady = true;
}
#endif

}  // namespace

// Programming: the same prefixes into a fresh VRF through route4_set (tree
// and lookup structure), one iteration per full load.
void programFib(benchmark::State &state, size_t routes) {
    Table4 &t = table4(routes);
    int vrf = 5000000;
    for (auto _ : state) {
        vrf++;
        for (size_t i = 0; i < t.prefixes.size(); i++) {
            route4_entry r{};
            r.maskLen = t.prefixes[i].len;
            r.addr = t.prefixes[i].addr;
            r.command = 1;
            r.nexthop = int32_t(i);
            route4_set(vrf, r);
        }
        state.PauseTiming();
        for (size_t i = 0; i < t.prefixes.size(); i++) route4_clear(vrf, t.prefixes[i].len, t.prefixes[i].addr);
        retireDrain();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(t.prefixes.size()));
}

int main(int argc, char **argv) {
    initGlobalTables();
#ifdef QAREL_BENCH_DPDK
    initDpdk();
#endif
    for (size_t n : {size_t(1000), size_t(1000000)}) {
        std::string s = "/routes:" + std::to_string(n);
        benchmark::RegisterBenchmark(("lpm/ipv4/tree" + s).c_str(), lookup4Tree, n);
        benchmark::RegisterBenchmark(("lpm/ipv4/fib" + s).c_str(), lookup4Fib, n, 1);
        benchmark::RegisterBenchmark(("lpm/ipv4/fib32" + s).c_str(), lookup4Fib, n, 32);
        benchmark::RegisterBenchmark(("lpm/ipv4/ref" + s).c_str(), lookup4Ref, n);
#ifdef QAREL_BENCH_DPDK
        benchmark::RegisterBenchmark(("lpm/ipv4/dpdk" + s).c_str(), lookup4Dpdk, n);
#endif
    }
    for (size_t n : {size_t(1000), size_t(250000)}) {
        std::string s = "/routes:" + std::to_string(n);
        benchmark::RegisterBenchmark(("lpm/ipv6/tree" + s).c_str(), lookup6Tree, n);
        benchmark::RegisterBenchmark(("lpm/ipv6/fib" + s).c_str(), lookup6Fib, n, 1);
        benchmark::RegisterBenchmark(("lpm/ipv6/fib32" + s).c_str(), lookup6Fib, n, 32);
        benchmark::RegisterBenchmark(("lpm/ipv6/ref" + s).c_str(), lookup6Ref, n);
#ifdef QAREL_BENCH_DPDK
        benchmark::RegisterBenchmark(("lpm/ipv6/dpdk" + s).c_str(), lookup6Dpdk, n);
        benchmark::RegisterBenchmark(("lpm/ipv6/dpdkfib6" + s).c_str(), lookup6DpdkFib, n);
#endif
    }
    benchmark::RegisterBenchmark("build/ipv4/route4_set/routes:1000000", programFib, size_t(1000000))
        ->Iterations(2)->Unit(benchmark::kMillisecond);
#ifdef QAREL_BENCH_DPDK
    benchmark::RegisterBenchmark("build/ipv4/rte_fib_add/routes:1000000", programDpdkFib, size_t(1000000))
        ->Iterations(2)->Unit(benchmark::kMillisecond);
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
