// qarel-routegen: prints a generated route table as control-plane lines.
//
//   qarel-routegen 4|6 COUNT [SEED [VRF [NEXTHOPS [FIRSTHOP]]]]
//
// One "route4 add" (or "route6 add") line per prefix, next hops FIRSTHOP to
// FIRSTHOP + NEXTHOPS - 1 in turn.  The same arguments give the same lines.
#include <cstdio>
#include <cstdlib>

#include "bench/routegen.h"

int main(int argc, char **argv) {
    if (argc < 3 || (argv[1][0] != '4' && argv[1][0] != '6')) {
        fprintf(stderr, "usage: %s 4|6 COUNT [SEED [VRF [NEXTHOPS [FIRSTHOP]]]]\n", argv[0]);
        return 2;
    }
    size_t count = strtoull(argv[2], nullptr, 10);
    uint64_t seed = argc > 3 ? strtoull(argv[3], nullptr, 10) : 1;
    int vrf = argc > 4 ? atoi(argv[4]) : 1;
    int hops = argc > 5 ? atoi(argv[5]) : 16;
    int first = argc > 6 ? atoi(argv[6]) : 4096;
    if (hops < 1) hops = 1;
    size_t i = 0;
    if (argv[1][0] == '4') {
        for (const auto &p : routegen::ipv4(count, seed))
            printf("route4_add_%s_%d_%d_0_%d\n", routegen::text(p).c_str(), p.len, first + int(i++ % size_t(hops)), vrf);
    } else {
        for (const auto &p : routegen::ipv6(count, seed))
            printf("route6_add_%s_%d_%d_0_%d\n", routegen::text(p).c_str(), p.len, first + int(i++ % size_t(hops)), vrf);
    }
    return 0;
}
