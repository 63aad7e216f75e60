// Commands of the VRFs and IP routes family: VRF creation, the sampler and
// every route command of both families.
#include <atomic>
#include <cstddef>
#include <cstring>

#include "core/live.h"
#include "runtime/convert.h"
#include "runtime/dispatch.h"
#include "state/crypto.h"
#include "state/tables.h"

namespace {

// The lookup structure's slot for a route of record type Route: with its
// next hop's class where the route sends to a next hop that has one and its
// hit pair is the one its handle places, so that forwarding needs neither
// the record nor its counter id.
template <class Route>
uint32_t routeEntry(uint32_t handle) {
    const auto *r = static_cast<const Route *>(tree_recordAt(handle));
    if (r->hop == 0 || handle > kFibHopHandles || r->command != kRouteNexthop) return handle;
    CounterId placed = tree_placedCounters(handle);
    if (placed == kNoCounter || r->counters != placed) return handle;
    return kFibHop | uint32_t(r->hop) << 24 | handle;
}
uint32_t route4Entry(uint32_t handle) { return routeEntry<route4_entry>(handle); }
uint32_t route6Entry(uint32_t handle) { return routeEntry<route6_entry>(handle); }

}  // namespace

extern "C" vrf2rib_entry *vrf2rib_init(table_head *tab, vrf2rib_entry *rec, int routeSize, int natSize,
                                       int natKeyWords, int tunSize, int tunKeyWords, int mcastSize,
                                       int mcastKeyWords) {
    vrf2rib_entry *found = table_lookup_t<vrf2rib_entry>(tab, &rec->vrf);
    if (found != nullptr) return found;
    tree_init(&rec->routes, routeSize);
    if (routeSize == int(sizeof(route4_entry)))
        rec->fib4 = fib4_create(&route4Entry);
    else
        rec->fib6 = fib6_create(&route6Entry);
    table_init(&rec->nat, natSize, natKeyWords);
    table_init(&rec->tunnels, tunSize, tunKeyWords);
    table_init(&rec->mcast, mcastSize, mcastKeyWords);
    table_init(&rec->polkaIdx, sizeof(polkaIdx_entry), kPolkaIdxKeyWords);
    return static_cast<vrf2rib_entry *>(table_add(tab, rec));
}

namespace {

// The counter blocks of the records in a new VRF's trees and tables (still
// empty).  Translations, multicast routes and PolKA indexes manage their ids
// themselves.
template <class Route, class Tun>
vrf2rib_entry *counted(vrf2rib_entry *v) {
    tree_counters(&v->routes, offsetof(Route, counters), kRoutePairs);
    table_counters(&v->tunnels, offsetof(Tun, counters), 1);
    table_onLeave(&v->tunnels, tunKeysLeaving<Tun>);
    return v;
}

}  // namespace

vrf2rib_entry *vrf2rib4_get(int vrf) {
    if (vrf2rib_entry *found = vrf2rib4_find(vrf)) return found;
    vrf2rib_entry rec;
    memset(&rec, 0, sizeof(rec));
    rec.vrf = vrf;
    return counted<route4_entry, tun4_entry>(
        vrf2rib_init(&vrf2rib4_table, &rec, sizeof(route4_entry), sizeof(nat4_entry), 5, sizeof(tun4_entry),
                     kTun4KeyWords, sizeof(mroute4_entry), 2));
}

vrf2rib_entry *vrf2rib6_get(int vrf) {
    if (vrf2rib_entry *found = vrf2rib6_find(vrf)) return found;
    vrf2rib_entry rec;
    memset(&rec, 0, sizeof(rec));
    rec.vrf = vrf;
    return counted<route6_entry, tun6_entry>(
        vrf2rib_init(&vrf2rib6_table, &rec, sizeof(route6_entry), sizeof(nat6_entry), 11, sizeof(tun6_entry),
                     kTun6KeyWords, sizeof(mroute6_entry), 8));
}

namespace {

void releaseHop4(uint32_t handle) {
    if (handle != 0) fib4_hopRelease(static_cast<const route4_entry *>(tree_recordAt(handle))->hop);
}

void releaseHop6(uint32_t handle) {
    if (handle != 0) fib4_hopRelease(static_cast<const route6_entry *>(tree_recordAt(handle))->hop);
}

}  // namespace

// The tree would take a longer prefix than the address holds (it counts the
// record's other fields as address bits) and then walk a removal key past
// its address words: prefix lengths beyond 32 or 128 bits are ignored, as
// are negative ones.  The VRF is created either way.
// Each change goes to the tree first, then to the lookup structure; a
// record the change replaced or removed is retired only after the lookup
// structure stopped naming it.
// A record takes a class of its next hop with it (route4Entry,
// route6Entry) and gives it back once the lookup structure no longer names
// the record.
void route4_set(int vrf, const route4_entry &route) {
    vrf2rib_entry *v = vrf2rib4_get(vrf);
    if (route.maskLen < 0 || route.maskLen > 32) return;
    route4_entry r = route;
    r.hop = route.command == kRouteNexthop ? fib4_hopClaim(route.nexthop) : 0;
    uint32_t old = 0;
    tree_pos at = kTreeOff;
    tree_put(&v->routes, &r, &old, &at);
    fib4_update(v->fib4, &v->routes, route.maskLen, route.addr, old == 0 ? 1 : 0, &at);
    releaseHop4(old);
    tree_retireRecord(&v->routes, old);
}

void route4_clear(int vrf, int32_t maskLen, uint32_t addr) {
    vrf2rib_entry *v = vrf2rib4_get(vrf);
    if (maskLen < 0 || maskLen > 32) return;
    int32_t key[2] = {maskLen, int32_t(addr)};
    uint32_t old = tree_take(&v->routes, key);
    if (old == 0) return;
    fib4_update(v->fib4, &v->routes, maskLen, addr, -1);
    releaseHop4(old);
    tree_retireRecord(&v->routes, old);
}

namespace {

void countRoutes6(fib6_head *fib, int64_t change) {
    std::atomic_ref<int64_t> routes(fib->routes);
    routes.store(routes.load(std::memory_order_relaxed) + change, std::memory_order_relaxed);
}

}  // namespace

void route6_set(int vrf, const route6_entry &route) {
    vrf2rib_entry *v = vrf2rib6_get(vrf);
    if (route.maskLen < 0 || route.maskLen > 128) return;
    route6_entry r = route;
    r.hop = route.command == kRouteNexthop ? fib4_hopClaim(route.nexthop) : 0;
    uint32_t old = 0;
    tree_put(&v->routes, &r, &old);
    if (old == 0) countRoutes6(v->fib6, 1);
    fib6_update(v->fib6, &v->routes, route.maskLen, route.addr);
    releaseHop6(old);
    tree_retireRecord(&v->routes, old);
}

void route6_clear(int vrf, int32_t maskLen, const uint32_t addr[4]) {
    vrf2rib_entry *v = vrf2rib6_get(vrf);
    if (maskLen < 0 || maskLen > 128) return;
    int32_t key[5] = {maskLen, int32_t(addr[0]), int32_t(addr[1]), int32_t(addr[2]), int32_t(addr[3])};
    uint32_t old = tree_take(&v->routes, key);
    if (old == 0) return;
    countRoutes6(v->fib6, -1);
    fib6_update(v->fib6, &v->routes, maskLen, addr);
    releaseHop6(old);
    tree_retireRecord(&v->routes, old);
}

namespace {

// Where the tokens of a route line are: address, prefix length, next hop and
// VRF positions (0 when the line has none), and the route code.
struct RouteLine {
    int code;
    int nexthopTok;
    int vrfTok;
};

// The 16-byte PolKA route id from hex text, as four big-endian words;
// missing bytes are zero.
void routeId(const char *text, uint32_t target[4]) {
    unsigned char id[16] = {};
    str2key(text, id, sizeof(id));
    for (int i = 0; i < 4; i++)
        target[i] = uint32_t(id[4 * i]) << 24 | uint32_t(id[4 * i + 1]) << 16 | uint32_t(id[4 * i + 2]) << 8 |
                    id[4 * i + 3];
}

// Fills the code-specific fields from the tokens after the VRF.
template <class R>
void routeExtras(cmdLine &c, const RouteLine &l, R &r) {
    int t = l.vrfTok + 1;
    switch (l.code) {
        case kRouteLabel:
            r.label1 = toInt(c.arg[t]);
            break;
        case kRouteVpn:
            r.label1 = toInt(c.arg[t]);
            r.label2 = toInt(c.arg[t + 1]);
            break;
        case kRouteSrv:
            toIp6(c.arg[t], r.target);
            break;
        case kRoutePolka:
        case kRouteMpolka:
            routeId(c.arg[t], r.target);
            break;
        default:
            break;
    }
}

int route4Line(cmdLine &c, const RouteLine &l) {
    route4_entry r;
    memset(&r, 0, sizeof(r));
    r.maskLen = toInt(c.arg[3]);
    r.addr = toIp4(c.arg[2]);
    int vrf = toInt(c.arg[l.vrfTok]);
    if (c.del) {
        route4_clear(vrf, r.maskLen, r.addr);
        return 0;
    }
    r.command = l.code;
    if (l.nexthopTok > 0) r.nexthop = toInt(c.arg[l.nexthopTok]);
    routeExtras(c, l, r);
    route4_set(vrf, r);
    return 0;
}

int route6Line(cmdLine &c, const RouteLine &l) {
    route6_entry r;
    memset(&r, 0, sizeof(r));
    r.maskLen = toInt(c.arg[3]);
    toIp6(c.arg[2], r.addr);
    int vrf = toInt(c.arg[l.vrfTok]);
    if (c.del) {
        route6_clear(vrf, r.maskLen, r.addr);
        return 0;
    }
    r.command = l.code;
    if (l.nexthopTok > 0) r.nexthop = toInt(c.arg[l.nexthopTok]);
    routeExtras(c, l, r);
    route6_set(vrf, r);
    return 0;
}

// Lines whose next hop is token 4 and VRF token 6 (token 5 is not used).
constexpr RouteLine viaNexthop(int code) { return RouteLine{code, 4, 6}; }

// A /128 route of the IPv6 table of vrf whose target word 0 is value.
int localSid(cmdLine &c, int code, int vrf, const char *addr, int value) {
    route6_entry r;
    memset(&r, 0, sizeof(r));
    r.maskLen = 128;
    toIp6(addr, r.addr);
    if (c.del) {
        route6_clear(vrf, r.maskLen, r.addr);
        return 0;
    }
    r.command = code;
    r.target[0] = uint32_t(value);
    route6_set(vrf, r);
    return 0;
}

void setSampler(vrf2rib_entry *v, cmdLine &c) {
    int32_t interval = c.del ? 0 : toInt(c.arg[3]);
    liveStore(v->sampler, interval);
}

}  // namespace

namespace {

constexpr int kTokenText = 48;

// The first max tokens of a line (up to its newline, CR or NUL), split as
// the tokenizer does, copied into tok as texts; missing ones are empty.
// False when one does not fit.
bool copyTokens(const char *line, char (*tok)[kTokenText], int max) {
    int n = 0, len = 0;
    for (const char *p = line;; p++) {
        char c = *p;
        bool end = c == 0 || c == '\r' || c == '\n';
        if (end || c == '_' || c == ' ' || c == '/') {
            tok[n++][len] = 0;
            len = 0;
            if (n == max) return true;
            if (end) break;
            continue;
        }
        if (len == kTokenText - 1) return false;
        tok[n][len++] = c;
    }
    for (; n < max; n++) tok[n][0] = 0;
    return true;
}

// The direct-table slot where a change of the IPv4 prefix starts.
uint32_t *fib4TopSlot(const fib4_head *fib, int32_t len, uint32_t addr) {
    const fib4_table *t = fib->table;
    uint32_t start = len == 0 ? 0 : addr & ~0u << (32 - len);
    return &t->top[start >> (32 - t->topBits)];
}

}  // namespace

void route_warmLines(const char *const *lines, int count) {
    // Tokens 0 to 6 of a route line: name, operation, address, length,
    // next hop, unused, VRF.
    constexpr int kWant = 7;
    const tree_head *trees[kTreeWarmKeys];
    const void *keys[kTreeWarmKeys];
    int32_t key[kTreeWarmKeys][5];  // length, then one or four address words
    const vrf2rib_entry *vrfs[kTreeWarmKeys];
    int n = 0;
    for (int i = 0; i < count && n < kTreeWarmKeys; i++) {
        const char *l = lines[i];
        // Cheap test first: most lines of a bulk load are of one kind.
        if (l[0] != 'r' || l[1] != 'o' || l[2] != 'u' || l[3] != 't' || l[4] != 'e' || (l[5] != '4' && l[5] != '6'))
            continue;
        char tok[kWant][kTokenText];
        if (!copyTokens(l, tok, kWant) || tok[0][6] != 0) continue;
        bool v4 = l[5] == '4';
        int32_t len = toInt(tok[3]);
        if (len < 0 || len > (v4 ? 32 : 128)) continue;
        const vrf2rib_entry *v = v4 ? vrf2rib4_find(toInt(tok[6])) : vrf2rib6_find(toInt(tok[6]));
        if (v == nullptr) continue;
        int32_t *k = key[n];
        k[0] = len;
        uint32_t *addr = reinterpret_cast<uint32_t *>(k + 1);
        if (v4) {
            addr[0] = toIp4(tok[2]);
            __builtin_prefetch(fib4TopSlot(v->fib4, len, addr[0]), 1);
        } else {
            toIp6(tok[2], addr);
            fib6_prefetch(v->fib6, addr);
        }
        trees[n] = &v->routes;
        keys[n] = k;
        vrfs[n] = v;
        n++;
    }
    if (n == 0) return;
    tree_warm(trees, keys, n);
    // IPv4 prefixes longer than the direct table change a group below it.
    for (int i = 0; i < n; i++) {
        if (vrfs[i]->fib4 == nullptr) continue;
        const fib4_table *t = vrfs[i]->fib4->table;
        int32_t len = key[i][0];
        if (len <= t->topBits) continue;
        uint32_t addr = uint32_t(key[i][1]) & ~0u << (32 - len);
        uint32_t e = *fib4TopSlot(vrfs[i]->fib4, len, addr);
        if (e & kFibGroup)
            __builtin_prefetch(&fib4_groupBase[size_t(e & ~kFibGroup) * 256 + ((addr >> (24 - t->topBits)) & 0xff)], 1);
    }
}

int cmd_sampler4(cmdLine &c) {
    setSampler(vrf2rib4_get(toInt(c.arg[2])), c);
    return 0;
}
int cmd_sampler6(cmdLine &c) {
    setSampler(vrf2rib6_get(toInt(c.arg[2])), c);
    return 0;
}

int cmd_myaddr4(cmdLine &c) { return route4Line(c, RouteLine{kRouteLocal, 0, 5}); }
int cmd_route4(cmdLine &c) { return route4Line(c, viaNexthop(kRouteNexthop)); }
int cmd_labroute4(cmdLine &c) { return route4Line(c, viaNexthop(kRouteLabel)); }
int cmd_vpnroute4(cmdLine &c) { return route4Line(c, viaNexthop(kRouteVpn)); }
int cmd_srvroute4(cmdLine &c) { return route4Line(c, viaNexthop(kRouteSrv)); }
int cmd_polroute4(cmdLine &c) { return route4Line(c, viaNexthop(kRoutePolka)); }
int cmd_mpolroute4(cmdLine &c) { return route4Line(c, viaNexthop(kRouteMpolka)); }
int cmd_droproute4(cmdLine &c) { return route4Line(c, RouteLine{kRouteDrop, 0, 4}); }
// The group variants: token 4 names a next-hop group instead of a neighbour.
int cmd_grouproute4(cmdLine &c) { return route4Line(c, viaNexthop(kRouteGroup)); }

int cmd_myaddr6(cmdLine &c) { return route6Line(c, RouteLine{kRouteLocal, 0, 5}); }
int cmd_route6(cmdLine &c) { return route6Line(c, viaNexthop(kRouteNexthop)); }
int cmd_labroute6(cmdLine &c) { return route6Line(c, viaNexthop(kRouteLabel)); }
int cmd_vpnroute6(cmdLine &c) { return route6Line(c, viaNexthop(kRouteVpn)); }
int cmd_srvroute6(cmdLine &c) { return route6Line(c, viaNexthop(kRouteSrv)); }
int cmd_polroute6(cmdLine &c) { return route6Line(c, viaNexthop(kRoutePolka)); }
int cmd_mpolroute6(cmdLine &c) { return route6Line(c, viaNexthop(kRouteMpolka)); }
int cmd_droproute6(cmdLine &c) { return route6Line(c, RouteLine{kRouteDrop, 0, 4}); }
int cmd_grouproute6(cmdLine &c) { return route6Line(c, viaNexthop(kRouteGroup)); }

int cmd_mysrv4(cmdLine &c) { return localSid(c, kRouteMySrv4, toInt(c.arg[2]), c.arg[3], toInt(c.arg[4])); }
int cmd_mysrv6(cmdLine &c) { return localSid(c, kRouteMySrv6, toInt(c.arg[2]), c.arg[3], toInt(c.arg[4])); }

// Route code 8 for a bridge's segment routing identifier (called by
// cmd_bridgesrv of the bridging family): bridge, vrf, IPv6 address.
int route6_bridgeSid(cmdLine &c) {
    return localSid(c, kRouteBridgeSrv, toInt(c.arg[3]), c.arg[4], toInt(c.arg[2]));
}
