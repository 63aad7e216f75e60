// Prints the sizes of the records whose memory the benchmarks report, as
// JSON, for the results table.
#include <cstdio>

#include "state/bridge.h"
#include "state/neigh.h"
#include "state/route.h"

int main() {
    printf("{\"route4_entry\": %zu, \"route6_entry\": %zu, \"neigh_entry\": %zu, \"bridge_entry\": %zu}\n",
           sizeof(route4_entry), sizeof(route6_entry), sizeof(neigh_entry), sizeof(bridge_entry));
    return 0;
}
