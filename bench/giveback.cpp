// Memory given back: rounds of adding COUNT entries of one kind through the
// control channel (a socketpair read by doSockLoop on its own thread, as a
// host runs it) and deleting them all, with the resident set after the adds
// and after the deletes of every round.
//
//   qarel_bench_giveback KIND COUNT ROUNDS
//
// KIND: route4 (random IPv4 addresses, lengths 8 to 32 spread evenly),
// route4table (the benchmarks' Internet-like table, bench/routegen.h),
// bridgemac (random MACs in one bridge), neigh4 (neighbours with random
// ids and addresses in 11.0.0.0/8, each with its /32 host route) or neigh6
// (the same with addresses in 2001:db8:b::/104, each with its /128 host
// route).  After the last line of a
// step the tool waits until the resident set has not changed for 100 ms
// (at most 2 s): storage the lines retired is freed once its grace period
// is over, by the command thread itself.  The figures of a round are
// relative to the resident set with its lines' text built (shown as if it
// were the start's); the last line gives the share of what the last round's
// adds took that its deletes gave back, and what the adds took an entry.
#include <arpa/inet.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "bench/nullhost.h"
#include "bench/routegen.h"

namespace {

constexpr int kFirstNeighbour = 4096;

std::string ip4(uint32_t a) {
    char buf[INET_ADDRSTRLEN];
    uint32_t n = htonl(a);
    inet_ntop(AF_INET, &n, buf, sizeof(buf));
    return buf;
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

std::string mac(uint32_t prefix, uint64_t i) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", unsigned(prefix & 0xfe), unsigned(i >> 32) & 0xff,
             unsigned(i >> 24) & 0xff, unsigned(i >> 16) & 0xff, unsigned(i >> 8) & 0xff, unsigned(i) & 0xff);
    return buf;
}

// The add and the delete lines of one round.
struct Lines {
    std::string add, del;
};

Lines route4(size_t count, uint64_t seed, bool table) {
    Lines out;
    std::vector<routegen::Prefix4> prefixes;
    if (table) {
        prefixes = routegen::ipv4(count, seed);
    } else {
        routegen::Rng rng(seed);
        std::unordered_set<uint64_t> seen;
        while (prefixes.size() < count) {
            int len = 8 + int(rng.below(25));
            uint32_t a = uint32_t(rng.next()) & (~0u << (32 - len));
            if (seen.insert(uint64_t(a) << 8 | uint64_t(len)).second) prefixes.push_back({a, len});
        }
    }
    size_t i = 0;
    for (const auto &p : prefixes) {
        std::string tail = routegen::text(p) + "_" + std::to_string(p.len) + "_" +
                           std::to_string(kFirstNeighbour + int(i++ % 16)) + "_0_10\n";
        out.add += "route4_add_" + tail;
        out.del += "route4_del_" + tail;
    }
    return out;
}

Lines bridgemac(size_t count, uint64_t seed) {
    Lines out;
    routegen::Rng rng(seed);
    std::unordered_set<uint64_t> seen;
    while (seen.size() < count) {
        uint64_t m = rng.next() & 0xffffffffffull;
        if (!seen.insert(m).second) continue;
        std::string tail = "7_" + mac(0x20, m) + "_" + std::to_string(1 + int(seen.size() % 4)) + "\n";
        out.add += "bridgemac_add_" + tail;
        out.del += "bridgemac_del_" + tail;
    }
    return out;
}

// Neighbours with random ids from kFirstNeighbour on; random addresses in
// 11.0.0.0/8 (IPv4) or 2001:db8:b::/104 (IPv6): the low 24 bits differ.
Lines neighbours(size_t count, uint64_t seed, bool v6) {
    Lines out;
    routegen::Rng rng(seed);
    std::vector<uint32_t> ids(count);
    for (size_t i = 0; i < count; i++) ids[i] = uint32_t(kFirstNeighbour + i);
    for (size_t i = count - 1; i > 0; i--) std::swap(ids[i], ids[size_t(rng.next() % (i + 1))]);
    std::unordered_set<uint32_t> seen;
    for (uint32_t id : ids) {
        uint32_t a;
        do {
            a = 0x0b000000u | (uint32_t(rng.next()) & 0x00ffffffu);  // 11.0.0.0/8
        } while (!seen.insert(a).second);
        std::string addr = v6 ? ip6(a) : ip4(a);
        std::string tail = std::to_string(id) + "_" + addr + "_" + mac(0x10, id) + "_12_" + mac(0, 1) + "_5\n";
        out.add += std::string(v6 ? "neigh6" : "neigh4") + "_add_" + tail;
        out.del += std::string(v6 ? "neigh6" : "neigh4") + "_del_" + tail;
    }
    return out;
}

// The resident set once it has held still for 100 ms (at most 2 s).
int64_t settled() {
    int64_t last = nullhost::residentBytes();
    for (int still = 0, tries = 0; still < 10 && tries < 200; tries++) {
        usleep(10000);
        int64_t now = nullhost::residentBytes();
        still = now == last ? still + 1 : 0;
        last = now;
    }
    return last;
}

double mb(int64_t bytes) { return double(bytes) / double(1 << 20); }

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s route4|route4table|bridgemac|neigh4|neigh6 COUNT ROUNDS\n", argv[0]);
        return 2;
    }
    std::string kind = argv[1];
    size_t count = strtoul(argv[2], nullptr, 10);
    int rounds = atoi(argv[3]);
    if (count == 0 || rounds <= 0) {
        fprintf(stderr, "COUNT and ROUNDS must be positive\n");
        return 2;
    }
    setenv("qarelNOCMDS", "1", 1);
    nullhost::start(8, 7);
    nullhost::startCommandThread();
    nullhost::sendAndWait("portvrf_add_0_1\n");
    int64_t start = settled();
    printf("%s, %zu per round, %d rounds: resident at start %.1f MB\n", kind.c_str(), count, rounds, mb(start));
    int64_t added = 0, deleted = 0, base = start;
    for (int r = 0; r < rounds; r++) {
        Lines lines;
        if (kind == "route4") {
            lines = route4(count, uint64_t(r) + 1, false);
        } else if (kind == "route4table") {
            lines = route4(count, uint64_t(r) + 1, true);
        } else if (kind == "bridgemac") {
            lines = bridgemac(count, uint64_t(r) + 1);
        } else if (kind == "neigh4" || kind == "neigh6") {
            lines = neighbours(count, uint64_t(r) + 1, kind == "neigh6");
        } else {
            fprintf(stderr, "unknown kind %s\n", kind.c_str());
            return 2;
        }
        // The lines' own text stays until the round's figures are taken and
        // is in the round's base figure, so that it is counted neither as
        // what the adds took nor as what stays; what building it freed goes
        // back to the system first.
        malloc_trim(0);
        base = settled();
        double addSeconds = nullhost::sendAndWait(lines.add);
        added = settled();
        double delSeconds = nullhost::sendAndWait(lines.del);
        deleted = settled();
        lines = Lines{};
        printf("round %2d: after the adds %7.1f MB (+%.1f), after the deletes %7.1f MB (+%.1f)  [%.2f s, %.2f s]\n",
               r + 1, mb(added - base + start), mb(added - base), mb(deleted - base + start), mb(deleted - base),
               addSeconds, delSeconds);
        fflush(stdout);
    }
    double took = double(added - base), kept = double(deleted - base);
    printf("given back: %.1f %% of the %.1f MB the last adds took (%.1f MB stay); %.0f bytes an entry\n",
           took > 0 ? 100.0 * (took - kept) / took : 0.0, mb(added - base), mb(deleted - base), took / double(count));
    return 0;
}
