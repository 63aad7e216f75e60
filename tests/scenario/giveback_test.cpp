// Memory is given back: rounds of adding 100k routes, bridge addresses or
// neighbours through the live control channel and deleting them all leave
// the process with at most a tenth of what the adds took, without any line
// after the deletes (the command thread frees and trims while it waits for
// input).  bench/giveback.cpp runs the same at 500k x 10.  And what a plain
// neighbour costs at rest, its host route included.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/table.h"
#include "core/tree.h"
#include "hosts/test/testhost.h"
#include "runtime/dispatch.h"
#include "runtime/startup.h"
#include "state/tables.h"
#include "support/resident.h"

namespace {

// The resident set once it has held still for 100 ms (at most 3 s).
long settled() {
    long last = residentBytes();
    for (int still = 0, tries = 0; still < 10 && tries < 300; tries++) {
        usleep(10000);
        long now = residentBytes();
        still = now == last ? still + 1 : 0;
        last = now;
    }
    return last;
}

std::string ip4(uint32_t a) {
    char buf[INET_ADDRSTRLEN];
    uint32_t n = htonl(a);
    inet_ntop(AF_INET, &n, buf, sizeof(buf));
    return buf;
}

std::string mac(uint64_t m) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", unsigned(m >> 40) & 0xfe, unsigned(m >> 32) & 0xff,
             unsigned(m >> 24) & 0xff, unsigned(m >> 16) & 0xff, unsigned(m >> 8) & 0xff, unsigned(m) & 0xff);
    return buf;
}

struct Lines {
    std::string add, del;
};

size_t replies() {
    size_t n = 0;
    for (const auto &l : testhost::controlLines()) n += l.rfind("stats_end 0", 0) == 0;
    return n;
}

// Writes text and a stats line on the channel and waits for the reply,
// which comes once every earlier line has run.  The reply is handed over
// here instead of by the export loop's tick.
void run(const std::string &text) {
    size_t before = replies();
    std::string all = text + "stats_0\n";
    for (size_t off = 0; off < all.size();) {
        ssize_t n = write(testhost::controlFd(), all.data() + off, all.size() - off);
        ASSERT_GT(n, 0);
        off += size_t(n);
    }
    for (int tries = 0; tries < 60000; tries++) {
        sendPortReply(commandTx);
        if (replies() > before) return;
        usleep(1000);
    }
    FAIL() << "no reply to the stats line";
}

size_t routes(vrf2rib_entry *v) {
    if (v == nullptr) return 0;
    static size_t n;
    n = 0;
    tree_walk(&v->routes, [](void *, int) { n++; }, 0);
    return n;
}
size_t routes4(int vrf) { return routes(vrf2rib4_find(vrf)); }
size_t routes6(int vrf) { return routes(vrf2rib6_find(vrf)); }

#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WHERE_NOT_COMPARABLE() GTEST_SKIP() << "freed memory stays in the sanitizer's quarantine"
#else
#define SKIP_WHERE_NOT_COMPARABLE() (void)0
#endif

// Rounds of the lines through the channel; every round's deletes give
// back at least 90 % of what its adds took; left() counts what the
// deletes left (none).
void rounds(const Lines &lines, int count, long atLeast, const std::function<size_t()> &left) {
    testhost::start(8, 7);
    setenv("qarelNOCMDS", "1", 1);
    printCmds = 0;
    std::thread([] { doSockLoop(); }).detach();
    run("portvrf_add_0_1\n");
    long start = settled();
    for (int r = 0; r < count; r++) {
        run(lines.add);
        long added = settled();
        run(lines.del);
        long deleted = settled();
        EXPECT_EQ(left(), 0u);
        long took = added - start, kept = deleted - start;
        printf("round %d: the adds took %ld KB, %ld KB stay after the deletes\n", r + 1, took / 1024, kept / 1024);
        EXPECT_GT(took, atLeast) << "round " << r + 1;
        EXPECT_LE(kept * 10, took) << "round " << r + 1 << ": the adds took " << took / 1024 << " KB, "
                                   << kept / 1024 << " KB stay after the deletes";
    }
}

TEST(GiveBack, Routes) {
    SKIP_WHERE_NOT_COMPARABLE();
    Lines l;
    std::mt19937_64 rng(3);
    std::unordered_set<uint64_t> seen;
    while (seen.size() < 100000) {
        int len = 8 + int(rng() % 25);
        uint32_t a = uint32_t(rng()) & (~0u << (32 - len));
        if (!seen.insert(uint64_t(a) << 8 | uint64_t(len)).second) continue;
        std::string tail = ip4(a) + "_" + std::to_string(len) + "_" + std::to_string(4096 + int(seen.size() % 16)) + "_0_10\n";
        l.add += "route4_add_" + tail;
        l.del += "route4_del_" + tail;
    }
    rounds(l, 3, 20l << 20, [] { return routes4(10); });
    fflush(stdout);
    _exit(HasFailure() ? 1 : 0);  // the library's threads never return
}

TEST(GiveBack, BridgeAddresses) {
    SKIP_WHERE_NOT_COMPARABLE();
    Lines l;
    std::mt19937_64 rng(4);
    std::unordered_set<uint64_t> seen;
    while (seen.size() < 100000) {
        uint64_t m = rng() & 0xffffffffffffull;
        if (!seen.insert(m).second) continue;
        std::string tail = "7_" + mac(m) + "_" + std::to_string(1 + int(seen.size() % 4)) + "\n";
        l.add += "bridgemac_add_" + tail;
        l.del += "bridgemac_del_" + tail;
    }
    rounds(l, 3, 10l << 20, [] { return size_t(table_count(&bridge_table)); });
    fflush(stdout);
    _exit(HasFailure() ? 1 : 0);
}

// 2001:db8:b::/104 with low as its last 24 bits.
std::string ip6(uint32_t low) {
    unsigned char a[16] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x0b};
    a[13] = uint8_t(low >> 16);
    a[14] = uint8_t(low >> 8);
    a[15] = uint8_t(low);
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a, buf, sizeof(buf));
    return buf;
}

// Lines of count plain neighbours with random ids from 4096 on and random
// addresses in 11.0.0.0/8 (or 2001:db8:b::/104 for v6: the low 24 bits
// differ), each with its host route.
Lines neighbours(size_t count, uint64_t seed, bool v6 = false) {
    Lines l;
    std::mt19937_64 rng(seed);
    std::vector<int> ids(count);
    for (size_t i = 0; i < ids.size(); i++) ids[i] = 4096 + int(i);
    std::shuffle(ids.begin(), ids.end(), rng);
    std::unordered_set<uint32_t> seen;
    for (int id : ids) {
        uint32_t a;
        do {
            a = 0x0b000000u | (uint32_t(rng()) & 0x00ffffffu);
        } while (!seen.insert(a).second);
        std::string tail = std::to_string(id) + "_" + (v6 ? ip6(a) : ip4(a)) + "_" +
                           mac(0x100000000ull | uint64_t(id)) + "_12_" + mac(1) + "_5\n";
        l.add += std::string(v6 ? "neigh6" : "neigh4") + "_add_" + tail;
        l.del += std::string(v6 ? "neigh6" : "neigh4") + "_del_" + tail;
    }
    return l;
}

TEST(GiveBack, Neighbours) {
    SKIP_WHERE_NOT_COMPARABLE();
    Lines l = neighbours(100000, 5);
    rounds(l, 3, 20l << 20, [] { return size_t(table_count(&neigh_table)) + routes4(12); });
    fflush(stdout);
    _exit(HasFailure() ? 1 : 0);
}

TEST(GiveBack, Ipv6Neighbours) {
    SKIP_WHERE_NOT_COMPARABLE();
    Lines l = neighbours(100000, 5, true);
    // about 24 MB in the first round
    rounds(l, 3, 12l << 20, [] { return size_t(table_count(&neigh_table)) + routes6(12); });
    fflush(stdout);
    _exit(HasFailure() ? 1 : 0);
}

// 500k plain neighbours take at most 300 bytes each at rest: the record,
// its place in the neighbour table, and the host route's record, tree node
// and share of the lookup structure (a group per /24 they fall in, for IPv6
// the levels above the last 24 bits).  The lines' text is built before the
// start figure, and what building it freed is given back first.
void plainNeighbourCost(bool v6) {
    constexpr size_t kCount = 500000;
    Lines l = neighbours(kCount, 6, v6);
    testhost::start(8, 7);
    setenv("qarelNOCMDS", "1", 1);
    printCmds = 0;
    std::thread([] { doSockLoop(); }).detach();
    run("portvrf_add_0_1\n");
    malloc_trim(0);
    long start = settled();
    run(l.add);
    long added = settled();
    ASSERT_EQ(size_t(table_count(&neigh_table)), kCount);
    ASSERT_EQ(v6 ? routes6(12) : routes4(12), kCount);
    double each = double(added - start) / double(kCount);
    printf("a plain IPv%d neighbour with its host route: %.0f bytes\n", v6 ? 6 : 4, each);
    EXPECT_LE(each, 300.0);
}

TEST(NeighbourMemory, PlainNeighbourWithItsHostRoute) {
    SKIP_WHERE_NOT_COMPARABLE();
    plainNeighbourCost(false);
    fflush(stdout);
    _exit(HasFailure() ? 1 : 0);
}

TEST(NeighbourMemory, PlainIpv6NeighbourWithItsHostRoute) {
    SKIP_WHERE_NOT_COMPARABLE();
    plainNeighbourCost(true);
    fflush(stdout);
    _exit(HasFailure() ? 1 : 0);
}

}  // namespace
