// Commands of the next-hop group family (nhgroup) and the group records.
#include "state/nhgroup.h"

#include <cstdio>
#include <cstring>

#include "core/retire.h"
#include "qarel.h"
#include "runtime/convert.h"
#include "runtime/dispatch.h"

table_head nhgroup_table;
uint64_t nhgroup_linkDown[2];

void nhgroup_init() { table_initIndexed(&nhgroup_table, sizeof(nhgroup_entry), kNhgroupKeyWords); }

namespace {

// How many buckets each member should serve: its share of the weights,
// rounded down, and the buckets left over to the largest remainders (the
// earlier member on a tie).
void bucketShares(const nhgroup_entry &g, int *share) {
    int64_t total = 0;
    for (int i = 0; i < g.members; i++) total += g.weight[i];
    int64_t rest[kNhgroupMembers];
    int given = 0;
    for (int i = 0; i < g.members; i++) {
        share[i] = int(int64_t(kNhgroupBuckets) * g.weight[i] / total);
        rest[i] = int64_t(kNhgroupBuckets) * g.weight[i] % total;
        given += share[i];
    }
    for (; given < kNhgroupBuckets; given++) {
        int best = 0;
        for (int i = 1; i < g.members; i++)
            if (rest[i] > rest[best]) best = i;
        share[best]++;
        rest[best] = -1;
    }
}

// Gives out the buckets of g against old (null: none): a bucket keeps the
// member old gave it while that member is still in g and below its share;
// every other bucket goes to the member furthest below its share.
void giveBuckets(nhgroup_entry &g, const nhgroup_entry *old) {
    if (g.members == 0) return;
    int share[kNhgroupMembers], have[kNhgroupMembers] = {};
    bucketShares(g, share);
    bool open[kNhgroupBuckets];
    for (int b = 0; b < kNhgroupBuckets; b++) {
        open[b] = true;
        if (old == nullptr || old->members <= 0) continue;
        int32_t was = old->member[old->bucket[b]];
        for (int i = 0; i < g.members; i++) {
            if (g.member[i] != was) continue;
            if (have[i] < share[i]) {
                g.bucket[b] = uint8_t(i);
                have[i]++;
                open[b] = false;
            }
            break;
        }
    }
    for (int b = 0; b < kNhgroupBuckets; b++) {
        if (!open[b]) continue;
        int best = 0;
        for (int i = 1; i < g.members; i++)
            if (share[i] - have[i] > share[best] - have[best]) best = i;
        g.bucket[b] = uint8_t(best);
        have[best]++;
    }
}

}  // namespace

void nhgroup_set(int32_t id, int count, const int32_t *members, const int32_t *weights) {
    if (count < 0 || count > kNhgroupMembers) return;
    nhgroup_entry g;
    memset(&g, 0, sizeof(g));
    g.id = id;
    g.members = count;
    for (int i = 0; i < count; i++) {
        g.member[i] = members[i];
        g.weight[i] = weights[i];
    }
    // The table stores a new copy and retires the old one after the grace
    // period, so the old record stays readable while the buckets are given.
    giveBuckets(g, nhgroup_find(id));
    table_add(&nhgroup_table, &g);
}

void nhgroup_clear(int32_t id) { table_del(&nhgroup_table, &id); }

neigh_entry *nhgroup_pickUp(const nhgroup_entry *g, uint32_t mixed) {
    neigh_entry *up[kNhgroupMembers];
    int32_t weight[kNhgroupMembers];
    int n = 0;
    int64_t total = 0;
    neigh_entry *any = nullptr;
    int members = g->members < kNhgroupMembers ? g->members : kNhgroupMembers;
    for (int i = 0; i < members; i++) {
        neigh_entry *e = neigh_find(g->member[i]);
        if (e == nullptr) continue;
        if (any == nullptr) any = e;
        if (nhgroup_portDown(e->port)) continue;
        up[n] = e;
        weight[n++] = g->weight[i];
        total += g->weight[i];
    }
    // Every link down: the frames go where the group sends them anyway
    // (the host counts what a down link does not take).
    if (n == 0) {
        neigh_entry *own = neigh_find(g->member[g->bucket[mixed >> (32 - kNhgroupBucketBits)]]);
        return own != nullptr ? own : any;
    }
    // Mixed again, so that the flows of one bucket (which share the top
    // bits) spread over the members that are up instead of all moving to
    // one of them.
    uint32_t again = (mixed ^ (mixed >> 16)) * 0x85ebca6bu;
    uint64_t at = uint64_t(again) * uint64_t(total) >> 32;
    for (int i = 0; i < n; i++) {
        if (at < uint64_t(weight[i])) return up[i];
        at -= uint64_t(weight[i]);
    }
    return up[n - 1];
}

bool nhgroup_reaches(int32_t id, int32_t aclport) {
    const nhgroup_entry *g = nhgroup_find(id);
    if (g == nullptr) return false;
    for (int i = 0; i < g->members && i < kNhgroupMembers; i++) {
        const neigh_entry *n = neigh_find(g->member[i]);
        if (n != nullptr && n->aclport == aclport) return true;
    }
    return false;
}

void nhgroup_watchLinks() {
    uint64_t down[2] = {0, 0};
    bool any;
    {
        ReaderSection reading;  // the count lives in the table's published root
        any = table_count(&nhgroup_table) > 0;
    }
    // The host is asked outside the reader section.
    if (any) {
        int ports = dataPorts < 128 ? dataPorts : 128;
        for (int p = 0; p < ports; p++)
            if (getState(p) == 0) down[p >> 6] |= uint64_t(1) << (p & 63);
    }
    for (int w = 0; w < 2; w++) std::atomic_ref<uint64_t>(nhgroup_linkDown[w]).store(down[w], std::memory_order_relaxed);
}

// nhgroup_OP_GROUP_NEIGH_WEIGHT_NEIGH_WEIGHT...: up to kNhgroupMembers
// (neighbour, weight) pairs; del needs only the group.
int cmd_nhgroup(cmdLine &c) {
    char why[96];
    int64_t id;
    if (!parseNumber(c.arg[2], 1, 1073741823, id)) {
        snprintf(why, sizeof(why), "group %.40s outside 1..1073741823", c.arg[2]);
        commandRefused(c, why);
        return 0;
    }
    if (c.del) {
        nhgroup_clear(int32_t(id));
        return 0;
    }
    int last = c.tokens;
    while (last > 2 && c.arg[last][0] == 0) last--;  // a trailing separator
    int pairs = (last - 2) / 2;
    if ((last - 2) % 2 != 0) {
        commandRefused(c, "neighbour without its weight");
        return 0;
    }
    if (pairs > kNhgroupMembers) {
        snprintf(why, sizeof(why), "%d members, at most %d", pairs, kNhgroupMembers);
        commandRefused(c, why);
        return 0;
    }
    int32_t members[kNhgroupMembers], weights[kNhgroupMembers];
    for (int i = 0; i < pairs; i++) {
        const char *nei = c.arg[3 + 2 * i], *w = c.arg[4 + 2 * i];
        int64_t n, weight;
        if (!parseNumber(nei, 0, 1073741823, n)) {
            snprintf(why, sizeof(why), "neighbour %.40s outside 0..1073741823", nei);
            commandRefused(c, why);
            return 0;
        }
        if (!parseNumber(w, 1, kNhgroupWeightMax, weight)) {
            snprintf(why, sizeof(why), "weight %.40s outside 1..%d", w, kNhgroupWeightMax);
            commandRefused(c, why);
            return 0;
        }
        for (int j = 0; j < i; j++)
            if (members[j] == int32_t(n)) {
                snprintf(why, sizeof(why), "neighbour %lld named twice", (long long)n);
                commandRefused(c, why);
                return 0;
            }
        members[i] = int32_t(n);
        weights[i] = int32_t(weight);
    }
    nhgroup_set(int32_t(id), pairs, members, weights);
    return 0;
}
