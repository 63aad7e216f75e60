// VRF records and the route records of their prefix trees.
#pragma once

#include <cstdint>

#include "core/counters.h"
#include "core/fib.h"
#include "core/counters.h"
#include "core/table.h"
#include "core/tree.h"
#include "state/direct.h"

extern "C" {

struct vrf2rib_entry {
    int32_t vrf;      // key
    int32_t sampler;  // every Nth routed frame is copied to the CPU; below 1 off
    CounterId counters;  // one pair: packets, bytes
    tree_head routes;     // route4_entry or route6_entry
    // The lookup structure of routes for the family (the other is null);
    // set before the record is stored, never changed.
    fib4_head *fib4;
    fib6_head *fib6;
    table_head nat;       // nat4_entry or nat6_entry
    table_head tunnels;   // tun4_entry or tun6_entry
    table_head mcast;     // mroute4_entry or mroute6_entry
    table_head polkaIdx;  // polkaIdx_entry
    // VRF-wide access lists (ace4_entry or ace6_entry)
    table_head copp;
    table_head flowspec;
    table_head pbr;
    table_head natCfg;
};

// The first two fields (maskLen, addr) are the prefix-tree key.
struct route4_entry {
    int32_t maskLen;
    uint32_t addr;
    int32_t command;  // route code 1..12
    CounterId counters;  // pairs kRouteHits, kRouteSourceHits
    int32_t nexthop;
    int32_t label1;
    int32_t label2;
    uint32_t target[4];  // SRv6 target, PolKA route id, or VRF/bridge in word 0
    // The next hop's class in the lookup structure (fib4_hopClaim), 0 for
    // none: route4_set sets it.
    int32_t hop;
};

struct route6_entry {
    int32_t maskLen;
    uint32_t addr[4];
    int32_t command;
    CounterId counters;  // pairs kRouteHits, kRouteSourceHits
    int32_t nexthop;
    int32_t label1;
    int32_t label2;
    uint32_t target[4];
    // The next hop's class in the lookup structure (fib4_hopClaim), 0 for
    // none: route6_set sets it.
    int32_t hop;
};

// PolKA output index of a VRF.
struct polkaIdx_entry {
    int32_t index;      // key
    int32_t nexthop;    // neighbour id
    CounterId counter;  // frames sent through this index
};

}  // extern "C"

constexpr int kVrf2ribKeyWords = 1;
// Counter pairs of a route: forwarded frames, source-verification hits.
enum : uint32_t { kRouteHits = 0, kRouteSourceHits = 1, kRoutePairs = 2 };
constexpr int kPolkaIdxKeyWords = 1;

// Route codes of route4_entry / route6_entry.
enum : int32_t {
    kRouteNexthop = 1,   // route: send to nexthop
    kRouteLocal = 2,     // myaddr: for this router
    kRouteLabel = 3,     // labroute: push label1
    kRouteVpn = 4,       // vpnroute: push label2 then label1
    kRouteSrv = 5,       // srvroute: IPv6 encapsulation towards target
    kRouteMySrv4 = 6,    // mysrv4: decapsulate IPv4, route in VRF target[0]
    kRouteMySrv6 = 7,    // mysrv6: decapsulate IPv6, route in VRF target[0]
    kRouteBridgeSrv = 8, // bridgesrv: decapsulate Ethernet, bridge target[0]
    kRoutePolka = 9,     // polroute: PolKA header with route id target
    kRouteMpolka = 10,   // mpolroute: multipath PolKA header
    kRouteDrop = 11,     // droproute: discard
    kRouteGroup = 12,    // grouproute: send to a member of next-hop group nexthop (state/nhgroup.h)
};

extern "C" {
#pragma GCC visibility push(default)
extern table_head vrf2rib4_table;  // also declared in state/tables.h
extern table_head vrf2rib6_table;

// Finds the VRF record of rec->vrf in tab or, when absent, sets up the nested
// tables of rec (a zero-filled record whose vrf is set) and stores it.
// Returns the stored record.
vrf2rib_entry *vrf2rib_init(table_head *tab, vrf2rib_entry *rec, int routeSize, int natSize,
                            int natKeyWords, int tunSize, int tunKeyWords, int mcastSize,
                            int mcastKeyWords);
#pragma GCC visibility pop
}

// Finds or creates an IPv4 / IPv6 VRF with the sizes every command uses.
// Command thread only.
vrf2rib_entry *vrf2rib4_get(int vrf);
vrf2rib_entry *vrf2rib6_get(int vrf);

// Adds (replaces) or removes one route of a VRF, creating the VRF.  Command
// thread only.  The record's prefix length and address are the key; a prefix
// length outside 0..32 (IPv4) or 0..128 (IPv6) changes nothing.
void route4_set(int vrf, const route4_entry &route);
void route4_clear(int vrf, int32_t maskLen, uint32_t addr);
void route6_set(int vrf, const route6_entry &route);
void route6_clear(int vrf, int32_t maskLen, const uint32_t addr[4]);

struct cmdLine;
// The bridgesrv line (bridge, vrf, IPv6 address): a /128 route of code 8 in
// the IPv6 table of the vrf whose target word 0 is the bridge.
int route6_bridgeSid(cmdLine &c);

// ---- Forwarding-side lookups (any thread, no locks). ----

// The VRF record, or null when the VRF was never named.
inline vrf2rib_entry *vrf2rib4_find(int vrf) {
    return static_cast<vrf2rib_entry *>(direct_find(vrf4Index, &vrf2rib4_table, vrf));
}
inline vrf2rib_entry *vrf2rib6_find(int vrf) {
    return static_cast<vrf2rib_entry *>(direct_find(vrf6Index, &vrf2rib6_table, vrf));
}

// Longest-prefix match of a full address in a VRF's routes, or null: the
// tree's record, found through the VRF's lookup structure.  The record is
// never written after publication; it stays valid while the caller is
// inside its reader section.
inline route4_entry *route4_lpm(const vrf2rib_entry *v, uint32_t addr) {
    uint32_t h = fib4_find(v->fib4, addr);
    return h != 0 ? static_cast<route4_entry *>(tree_recordAt(h)) : nullptr;
}
inline route6_entry *route6_lpm(const vrf2rib_entry *v, const uint32_t addr[4]) {
    uint32_t h = fib6_find(v->fib6, addr);
    return h != 0 ? static_cast<route6_entry *>(tree_recordAt(h)) : nullptr;
}
// The lookups of n addresses (at most kFibBurst) interleaved, for burst
// paths: out[i] is route4_lpm / route6_lpm of addrs[i].
inline void route4_lpmBurst(const vrf2rib_entry *v, const uint32_t *addrs, int n, route4_entry **out) {
    uint32_t h[kFibBurst];
    fib4_findBurst(v->fib4, addrs, n, h);
    for (int i = 0; i < n; i++) out[i] = h[i] != 0 ? static_cast<route4_entry *>(tree_recordAt(h[i])) : nullptr;
}
inline void route6_lpmBurst(const vrf2rib_entry *v, const uint32_t (*addrs)[4], int n, route6_entry **out) {
    uint32_t h[kFibBurst];
    fib6_findBurst(v->fib6, addrs, n, h);
    for (int i = 0; i < n; i++) out[i] = h[i] != 0 ? static_cast<route6_entry *>(tree_recordAt(fib4_handle(h[i]))) : nullptr;
}
// Brings the first lookup step of addr towards the cache (burst paths).
inline void route4_prefetch(const vrf2rib_entry *v, uint32_t addr) { fib4_prefetch(v->fib4, addr); }
inline void route6_prefetch(const vrf2rib_entry *v, const uint32_t addr[4]) { fib6_prefetch(v->fib6, addr); }
