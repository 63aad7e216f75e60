#include "tools/linuxcp/mirror.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

namespace lcp {

namespace {
// A route line's id with this bit names a next-hop group (grouprouteN)
// instead of a neighbour: neighbour ids stay below 2^30.
constexpr uint32_t kGroupLine = 0x80000000u;
constexpr int kGroupMembers = 32;
}  // namespace

bool Mac::operator==(const Mac &o) const { return memcmp(b, o.b, 6) == 0; }

std::string Mac::text() const {
    char s[18];
    snprintf(s, sizeof(s), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return s;
}

bool Ip::operator<(const Ip &o) const {
    if (family != o.family) return family < o.family;
    return memcmp(a, o.a, 16) < 0;
}
bool Ip::operator==(const Ip &o) const { return family == o.family && memcmp(a, o.a, 16) == 0; }

std::string Ip::text() const {
    char s[INET6_ADDRSTRLEN];
    if (inet_ntop(family == AF_INET6 ? AF_INET6 : AF_INET, a, s, sizeof(s)) == nullptr) return "0.0.0.0";
    return s;
}

bool Ip::inside(const Ip &prefix, int len) const {
    if (family != prefix.family || len < 0 || len > bits()) return false;
    int whole = len / 8, rest = len % 8;
    if (memcmp(a, prefix.a, size_t(whole)) != 0) return false;
    if (rest == 0) return true;
    uint8_t mask = uint8_t(0xff << (8 - rest));
    return (a[whole] & mask) == (prefix.a[whole] & mask);
}

namespace {

// The network address of ip/len (host bits cleared).
Ip network(Ip ip, int len) {
    for (int i = 0; i < 16; i++) {
        int keep = len - i * 8;
        if (keep >= 8) continue;
        ip.a[i] = keep <= 0 ? 0 : uint8_t(ip.a[i] & (0xff << (8 - keep)));
    }
    return ip;
}

const char *fam(const Ip &ip) { return ip.family == AF_INET6 ? "6" : "4"; }

std::string join(std::initializer_list<std::string> parts) {
    std::string s;
    for (const auto &p : parts) {
        if (!s.empty()) s += '_';
        s += p;
    }
    return s;
}

}  // namespace

Mirror::Mirror(Sink s, int vrf, int mtu) : sink(std::move(s)), defaultVrf(vrf), defaultMtu(mtu) {}

void Mirror::addPort(int ifindex, int port) {
    tapPorts[ifindex] = port;
    renderAll();
}

int Mirror::portOf(int ifindex) const {
    auto t = tapPorts.find(ifindex);
    if (t != tapPorts.end()) return t->second;
    auto s = subifs.find(ifindex);
    if (s != subifs.end()) return s->second;
    return -1;
}

int Mirror::ifindexOfPort(int port) const {
    for (const auto &[ifindex, p] : tapPorts)
        if (p == port) return ifindex;
    for (const auto &[ifindex, p] : subifs)
        if (p == port) return ifindex;
    return 0;
}

bool Mirror::subifOf(int port, int *parentPort, int *vlan) const {
    for (const auto &[ifindex, p] : subifs) {
        if (p != port) continue;
        auto l = links.find(ifindex);
        if (l == links.end()) return false;
        *parentPort = portOf(l->second.parent);
        *vlan = l->second.vlan;
        return *parentPort >= 0;
    }
    return false;
}

int Mirror::vrfOfTable(uint32_t table) const {
    if (table == kTableMain) return defaultVrf;
    auto v = vrfs.find(table);
    return v == vrfs.end() ? -1 : v->second;
}

int Mirror::vrfOf(int ifindex) const {
    auto l = links.find(ifindex);
    if (l == links.end() || l->second.master == 0) return defaultVrf;
    auto m = links.find(l->second.master);
    if (m == links.end() || m->second.kind != "vrf") return defaultVrf;
    return vrfOfTable(m->second.vrfTable);
}

// ---- Kernel events ----

void Mirror::link(const Link &l, bool del) {
    // The kernel removes the nexthop objects of a link that goes down or
    // loses its carrier, and tells nobody.
    if (del || !l.up || !l.carrier) {
        std::vector<uint32_t> flushed;
        for (const auto &[id, o] : nexthops)
            if (o.group.empty() && !o.blackhole && o.oif == l.ifindex) flushed.push_back(id);
        for (uint32_t id : flushed) {
            nexthops.erase(id);
            nexthopChanged(id);
        }
    }
    if (del) {
        links.erase(l.ifindex);
        auto s = subifs.find(l.ifindex);
        if (s != subifs.end()) {
            freeSubifs.insert(s->second);
            subifs.erase(s);
        }
        if (l.kind == "vrf") vrfs.erase(l.vrfTable);
    } else {
        links[l.ifindex] = l;
        if (l.kind == "vrf" && l.vrfTable != 0 && !vrfs.count(l.vrfTable)) {
            // The main table's VRF is not given to another table.
            if (nextVrf == defaultVrf) nextVrf++;
            vrfs[l.vrfTable] = nextVrf++;
        }
        if (l.kind == "vlan" && l.vlan >= 0 && l.vlan <= 4095 && !subifs.count(l.ifindex) &&
            (tapPorts.count(l.parent) || subifs.count(l.parent))) {
            int n;
            if (!freeSubifs.empty()) {
                n = *freeSubifs.begin();
                freeSubifs.erase(freeSubifs.begin());
            } else {
                n = nextSubif++;
            }
            subifs[l.ifindex] = n;
        }
    }
    // A link changes ports, VRFs and MACs that every other line depends on.
    if (!resyncing) renderAll();
}

void Mirror::addr(const Addr &a, bool del) {
    AddrKey k{a.ifindex, a.ip, a.prefixLen};
    auto old = addrLine.find(k);
    if (old != addrLine.end()) {
        unwant(old->second);
        addrLine.erase(old);
    }
    if (del) {
        addrs.erase(k);
        return;
    }
    addrs[k] = a;
    if (resyncing) return;
    std::string key;
    Line line;
    if (render(a, &key, &line)) {
        want(key, line);
        addrLine[k] = key;
    }
}

void Mirror::neigh(const Neigh &n, bool del) {
    NeighKey k{n.ifindex, n.ip};
    auto old = neighLine.find(k);
    if (old != neighLine.end()) {
        unwant(old->second);
        neighLine.erase(old);
    }
    bool hold = resyncing;
    resyncing = true;  // the id stays while the entry is replaced
    auto id = neighIds.find(k);
    if (id != neighIds.end() && id->second.present) dropNeighRef(k, false);
    resyncing = hold;
    if (del) {
        neighs.erase(k);
    } else {
        neighs[k] = n;
        if (resyncing) return;
        std::string key;
        Line line;
        if (render(n, &key, &line)) {
            want(key, line);
            neighLine[k] = key;
        }
    }
    settle(k);
}

void Mirror::route(const Route &r, bool del) {
    Ip net = network(r.dst, r.dstLen);
    if (del) {
        uint32_t i = store.find(r.table, net.family, r.dstLen, net.a);
        if (i == kNoRecord || store[i].hop == kNoHop) return;
        uint32_t old = store[i].hop;
        store[i].hop = kNoHop;
        routesInKernel--;
        if (!resyncing) setWant(i, Rendered{});
        releaseHop(old);
        maybeFree(i);
        return;
    }
    uint32_t i = store.insert(r.table, net.family, r.dstLen, net.a);
    // The new next hop is taken before the old one is let go, so that a
    // replacement through the same gateway keeps its neighbour id.
    uint32_t h = internHop(r);
    RouteRecord &rec = store[i];
    uint32_t old = rec.hop;
    rec.hop = h;
    rec.type = uint8_t(r.type);
    if (old == kNoHop) routesInKernel++;
    // Rendered before the old hop goes: a gateway the old and the new hop
    // share (a multipath route that loses members) keeps its id.
    if (!resyncing) setWant(i, renderRoute(i));
    if (old != kNoHop) releaseHop(old);
}

Mirror::MemberKey Mirror::memberKey(const std::vector<Member> &m) {
    MemberKey k;
    for (const Member &p : m) k.emplace_back(p.oif, p.hasGw ? p.gw : Ip{}, p.weight);
    return k;
}

uint32_t Mirror::internHop(const Route &r) {
    const std::vector<Member> none;
    const std::vector<Member> &members = r.multipath.size() > 1 ? r.multipath : none;
    // A route through a nexthop object the mirror knows has the object's
    // next hops, whatever else the message repeats of them.
    bool byObject = r.nhid != 0 && nexthops.count(r.nhid) != 0;
    HopKey k = byObject ? HopKey{0, false, Ip{}, 0, MemberKey{}, r.nhid}
                        : HopKey{r.oif, r.hasGw, r.hasGw ? r.gw : Ip{}, r.paths, memberKey(members), 0};
    auto it = hopIndex.find(k);
    uint32_t h;
    if (it != hopIndex.end()) {
        h = it->second;
        if (byObject) {
            hops[h].refs++;
            return h;
        }
        // What the kernel says of the members' state is news: the group
        // line follows it when the route renders.
        Hop &n = hops[h];
        for (size_t m = 0; m < members.size(); m++)
            if (n.members[m].down != members[m].down) {
                n.members[m].down = members[m].down;
                if (n.groupWanted) unwant("g " + std::to_string(n.group));
                n.groupWanted = false;
            }
    } else {
        if (!freeHops.empty()) {
            h = freeHops.back();
            freeHops.pop_back();
        } else {
            h = uint32_t(hops.size());
            hops.emplace_back();
        }
        Hop &n = hops[h];
        n = Hop{};
        n.live = true;
        n.oif = r.oif;
        n.hasGw = r.hasGw;
        if (r.hasGw) n.gw = r.gw;
        n.paths = r.paths;
        n.members = members;
        if (byObject) {
            n.nhid = r.nhid;
            fillFromNexthop(n);
        }
        hopIndex[k] = h;
    }
    hops[h].refs++;
    return h;
}

void Mirror::releaseHop(uint32_t h) {
    if (h == kNoHop || hops[h].refs == 0) return;
    // While resyncing, hops (and their neighbour ids) stay for the routes
    // the dump brings back; endResync frees the ones left unused.
    if (--hops[h].refs == 0 && !resyncing) freeHop(h);
}

void Mirror::freeHop(uint32_t h) {
    Hop &n = hops[h];
    hopIndex.erase(n.nhid != 0 ? HopKey{0, false, Ip{}, 0, MemberKey{}, n.nhid}
                               : HopKey{n.oif, n.hasGw, n.gw, n.paths, memberKey(n.members), 0});
    dropHopRefs(n);
    if (n.group != 0) {
        // Queued route lines may still name the group.
        if (routesPending())
            heldGroupIds.push_back(n.group);
        else
            freeGroupIds.insert(n.group);
    }
    n = Hop{};
    freeHops.push_back(h);
}

void Mirror::dropHopRefs(Hop &n) {
    if (n.neighRef) {
        n.neighRef = false;
        std::vector<NeighKey> keys;
        if (n.members.empty()) keys.push_back({n.oif, n.gw});
        for (const Member &m : n.members)
            if (m.hasGw && portOf(m.oif) >= 0) keys.push_back({m.oif, m.gw});
        for (const NeighKey &k : keys) {
            dropNeighRef(k, true);
            settle(k);
        }
    }
    if (n.groupWanted) unwant("g " + std::to_string(n.group));
    n.groupWanted = false;
}

void Mirror::fillFromNexthop(Hop &h) {
    h.members.clear();
    h.oif = 0;
    h.hasGw = false;
    h.gw = Ip{};
    h.blackhole = false;
    h.paths = 0;
    auto it = nexthops.find(h.nhid);
    if (it == nexthops.end()) return;
    const Nexthop &o = it->second;
    if (o.group.empty()) {
        h.oif = o.oif;
        h.hasGw = o.hasGw;
        h.gw = o.gw;
        h.blackhole = o.blackhole;
        h.paths = 1;
        return;
    }
    for (const auto &[id, weight] : o.group) {
        auto m = nexthops.find(id);
        if (m == nexthops.end() || !m->second.group.empty() || m->second.blackhole) continue;
        Member p;
        p.oif = m->second.oif;
        p.hasGw = m->second.hasGw;
        p.gw = m->second.gw;
        p.weight = weight;
        p.down = m->second.down;
        h.members.push_back(p);
    }
    h.paths = int(h.members.size());
    if (!h.members.empty()) {
        h.oif = h.members[0].oif;
        h.hasGw = h.members[0].hasGw;
        h.gw = h.members[0].gw;
    }
}

void Mirror::nexthop(const Nexthop &n, bool del) {
    if (del)
        nexthops.erase(n.id);
    else
        nexthops[n.id] = n;
    nexthopChanged(n.id);
}

void Mirror::nexthopsKeepOnly(const std::set<uint32_t> &ids) {
    std::vector<uint32_t> gone;
    for (const auto &[id, o] : nexthops)
        if (!ids.count(id)) gone.push_back(id);
    for (uint32_t id : gone) {
        nexthops.erase(id);
        nexthopChanged(id);
    }
}

void Mirror::nexthopChanged(uint32_t id) {
    // A vanished object leaves the groups that held it, and a group left
    // empty goes too (as in the kernel).
    std::set<uint32_t> changed{id};
    std::vector<uint32_t> vanished;
    if (!nexthops.count(id)) vanished.push_back(id);
    for (size_t v = 0; v < vanished.size(); v++)
        for (auto it = nexthops.begin(); it != nexthops.end();) {
            auto &g = it->second.group;
            size_t before = g.size();
            g.erase(std::remove_if(g.begin(), g.end(), [&](const auto &m) { return m.first == vanished[v]; }), g.end());
            if (g.size() != before) {
                changed.insert(it->first);
                if (g.empty()) {
                    vanished.push_back(it->first);
                    it = nexthops.erase(it);
                    continue;
                }
            }
            ++it;
        }
    // The hops that stand for a changed object or for a group holding one.
    std::set<uint32_t> affected;
    for (uint32_t h = 0; h < hops.size(); h++) {
        const Hop &n = hops[h];
        if (!n.live || n.nhid == 0) continue;
        bool hit = changed.count(n.nhid) != 0;
        auto o = nexthops.find(n.nhid);
        if (!hit && o != nexthops.end())
            for (const auto &m : o->second.group) hit = hit || changed.count(m.first) != 0;
        if (hit) affected.insert(h);
    }
    if (affected.empty()) return;
    // New content first, old references given back after the routes took
    // theirs, so ids a hop keeps stay.
    std::vector<Hop> old;
    for (uint32_t h : affected) {
        Hop &n = hops[h];
        old.push_back(n);
        if (n.groupWanted) unwant("g " + std::to_string(n.group));
        n.neighRef = n.groupWanted = false;
        fillFromNexthop(n);
    }
    for (uint32_t i = 0; i < store.end(); i++) {
        RouteRecord &rec = store[i];
        if (rec.family == 0 || rec.hop == kNoHop || !affected.count(rec.hop)) continue;
        if (!nexthops.count(hops[rec.hop].nhid)) {
            // The kernel drops routes through an object that went.
            uint32_t h = rec.hop;
            rec.hop = kNoHop;
            routesInKernel--;
            if (!resyncing) setWant(i, Rendered{});
            releaseHop(h);
            maybeFree(i);
            continue;
        }
        if (!resyncing) setWant(i, renderRoute(i));
    }
    for (Hop &o : old) {
        o.groupWanted = false;  // already given back
        dropHopRefs(o);
    }
}

void Mirror::markDirty(uint32_t i) {
    RouteRecord &r = store[i];
    if (r.dirty) return;
    r.dirty = 1;
    routeDirty.push_back(i);
}

void Mirror::setWant(uint32_t i, const Rendered &w) {
    RouteRecord &r = store[i];
    if (r.want != kLineNone) wantedRoutes--;
    if (w.kind != kLineNone) wantedRoutes++;
    r.want = w.kind & 3;
    r.wantVrf = w.vrf;
    r.wantId = w.id;
    if (r.want != r.sent || r.wantVrf != r.sentVrf || r.wantId != r.sentId) markDirty(i);
}

void Mirror::maybeFree(uint32_t i) {
    const RouteRecord &r = store[i];
    if (r.family != 0 && r.hop == kNoHop && r.want == kLineNone && r.sent == kLineNone && !r.dirty) store.erase(i);
}

// ---- Rendering ----

bool Mirror::render(const Addr &a, std::string *key, Line *line) const {
    if (portOf(a.ifindex) < 0) return false;
    int vrf = vrfOf(a.ifindex);
    if (vrf < 0) return false;
    std::string len = std::to_string(a.ip.bits());
    std::string cmd = std::string("myaddr") + fam(a.ip);
    *key = "a " + std::to_string(vrf) + " " + a.ip.text();
    line->add = join({cmd, "add", a.ip.text(), len, "0", std::to_string(vrf)});
    line->del = join({cmd, "del", a.ip.text(), len, "0", std::to_string(vrf)});
    return true;
}

bool Mirror::render(const Neigh &n, std::string *key, Line *line) {
    int port = portOf(n.ifindex);
    if (port < 0 || !n.usable) return false;
    auto l = links.find(n.ifindex);
    if (l == links.end() || !l->second.hasMac) return false;
    int vrf = vrfOf(n.ifindex);
    if (vrf < 0) return false;
    NeighKey k{n.ifindex, n.ip};
    int id = allocNeighId(k);
    neighIds[k].present = true;
    // Keep it verified by the kernel: a host that goes away turns failed.
    if (resolving.insert(k).second) resolves.push_back({n.ifindex, n.ip});
    std::string cmd = std::string("neigh") + fam(n.ip);
    auto fields = [&](const char *op) {
        return join({cmd, op, std::to_string(id), n.ip.text(), n.mac.text(), std::to_string(vrf),
                     l->second.mac.text(), std::to_string(port)});
    };
    *key = "n " + std::to_string(id);
    line->add = fields("add");
    line->del = fields("del");
    return true;
}

Mirror::Rendered Mirror::renderRoute(uint32_t i) {
    const RouteRecord &r = store[i];
    if (r.hop == kNoHop || r.table == kTableLocal) return {};
    int vrf = vrfOfTable(r.table);
    if (vrf < 0) return {};
    if (r.type == RTN_BLACKHOLE || r.type == RTN_UNREACHABLE || r.type == RTN_PROHIBIT)
        return {kLineDrop, uint32_t(vrf), 0};
    Hop &h = hops[r.hop];
    if (h.blackhole) return {kLineDrop, uint32_t(vrf), 0};
    if (r.type == RTN_UNICAST && !h.members.empty()) {
        bool onTaps = false;
        for (const Member &m : h.members) onTaps = onTaps || (m.hasGw && portOf(m.oif) >= 0);
        if (!onTaps) return {};
        wantGroup(h);
        return {kLineVia, uint32_t(vrf), kGroupLine | uint32_t(h.group)};
    }
    if (r.type != RTN_UNICAST || portOf(h.oif) < 0) return {};
    // A connected prefix: hosts in it without a neighbour yet go to the
    // kernel, which resolves them (see punted).
    if (!h.hasGw) return {kLineConnected, uint32_t(vrf), 0};
    NeighKey k{h.oif, h.gw};
    int id = allocNeighId(k);
    if (!h.neighRef) {
        h.neighRef = true;
        NeighId &n = neighIds[k];
        n.routeRefs++;
        if (!n.present && resolving.insert(k).second) resolves.push_back({h.oif, h.gw});
    }
    return {kLineVia, uint32_t(vrf), uint32_t(id)};
}

bool Mirror::memberUp(const Member &m) const {
    if (m.down) return false;
    auto l = links.find(m.oif);
    return l != links.end() && l->second.up && l->second.carrier;
}

void Mirror::wantGroup(Hop &h) {
    if (h.group == 0) {
        if (!freeGroupIds.empty()) {
            h.group = *freeGroupIds.begin();
            freeGroupIds.erase(freeGroupIds.begin());
        } else {
            h.group = nextGroupId++;
        }
    }
    if (!h.neighRef) {
        h.neighRef = true;
        for (const Member &m : h.members) {
            if (!m.hasGw || portOf(m.oif) < 0) continue;
            NeighKey k{m.oif, m.gw};
            allocNeighId(k);
            NeighId &n = neighIds[k];
            n.routeRefs++;
            if (!n.present && resolving.insert(k).second) resolves.push_back({m.oif, m.gw});
        }
    }
    if (h.groupWanted) return;
    bool anyUp = false;
    for (const Member &m : h.members) anyUp = anyUp || (m.hasGw && portOf(m.oif) >= 0 && memberUp(m));
    std::string g = std::to_string(h.group);
    std::string add = "nhgroup_add_" + g;
    int named = 0;
    for (const Member &m : h.members) {
        if (!m.hasGw || portOf(m.oif) < 0 || (anyUp && !memberUp(m))) continue;
        // The data plane's groups hold 32 members: the rest share nothing.
        if (++named > kGroupMembers) break;
        add += "_" + std::to_string(neighIds[NeighKey{m.oif, m.gw}].id) + "_" + std::to_string(m.weight);
    }
    want("g " + g, {add, "nhgroup_del_" + g});
    h.groupWanted = true;
}

void Mirror::routeText(const RouteRecord &r, uint8_t kind, uint32_t vrf, uint32_t id, bool add) {
    char net[INET6_ADDRSTRLEN];
    if (inet_ntop(r.family, r.addr, net, sizeof(net)) == nullptr) strcpy(net, "0.0.0.0");
    char f = r.family == AF_INET6 ? '6' : '4';
    const char *op = add ? "add" : "del";
    char buf[160];
    int n;
    if (kind == kLineVia && (id & kGroupLine))
        n = snprintf(buf, sizeof(buf), "grouproute%c_%s_%s_%u_%u_0_%u", f, op, net, unsigned(r.len), id & ~kGroupLine,
                     vrf);
    else if (kind == kLineVia)
        n = snprintf(buf, sizeof(buf), "route%c_%s_%s_%u_%u_0_%u", f, op, net, unsigned(r.len), id, vrf);
    else if (kind == kLineDrop)
        n = snprintf(buf, sizeof(buf), "droproute%c_%s_%s_%u_%u", f, op, net, unsigned(r.len), vrf);
    else
        n = snprintf(buf, sizeof(buf), "myaddr%c_%s_%s_%u_0_%u", f, op, net, unsigned(r.len), vrf);
    text.assign(buf, size_t(n));
    sink(text);
    sentLines++;
}

int Mirror::allocNeighId(const NeighKey &k) {
    auto it = neighIds.find(k);
    if (it != neighIds.end()) return it->second.id;
    int id;
    if (!freeNeighIds.empty()) {
        id = *freeNeighIds.begin();
        freeNeighIds.erase(freeNeighIds.begin());
    } else {
        id = nextNeighId++;
    }
    neighIds[k].id = id;
    return id;
}

void Mirror::dropNeighRef(const NeighKey &k, bool fromRoute) {
    auto it = neighIds.find(k);
    if (it == neighIds.end()) return;
    if (fromRoute) {
        if (it->second.routeRefs > 0) it->second.routeRefs--;
    } else {
        it->second.present = false;
    }
    if (it->second.routeRefs == 0 && !it->second.present && !resyncing) {
        freeId(it->second.id);
        resolving.erase(k);
        neighIds.erase(it);
    }
}

void Mirror::settle(const NeighKey &k) {
    if (resyncing) return;
    auto it = neighIds.find(k);
    if (it == neighIds.end() || it->second.routeRefs > 0 || it->second.present) return;
    freeId(it->second.id);
    resolving.erase(k);
    neighIds.erase(it);
}

void Mirror::freeId(int id) {
    if (routesPending())
        heldIds.push_back(id);
    else
        freeNeighIds.insert(id);
}

int Mirror::neighbourIdOf(int ifindex, const Ip &ip) const {
    auto it = neighIds.find({ifindex, ip});
    return it == neighIds.end() ? 0 : it->second.id;
}

void Mirror::want(const std::string &key, const Line &line) {
    Wanted &w = wanted[key];
    w.line = line;
    w.refs++;
    dirty.insert(key);
}

void Mirror::unwant(const std::string &key) {
    auto it = wanted.find(key);
    if (it == wanted.end()) return;
    if (--it->second.refs <= 0) wanted.erase(it);
    dirty.insert(key);
}

void Mirror::clearWanted() {
    for (const auto &[key, w] : wanted) dirty.insert(key);
    for (const auto &[key, l] : sent) dirty.insert(key);
    wanted.clear();
    addrLine.clear();
    neighLine.clear();
    for (Hop &h : hops) h.neighRef = h.groupWanted = false;
    for (auto &[k, n] : neighIds) {
        n.routeRefs = 0;
        n.present = false;
    }
}

void Mirror::renderAll() {
    bool was = resyncing;
    resyncing = true;  // ids stay allocated while everything is rendered again
    clearWanted();
    resyncing = false;
    for (const auto &[ifindex, port] : tapPorts) {
        auto l = links.find(ifindex);
        int vrf = vrfOf(ifindex);
        if (vrf < 0) continue;
        want("p " + std::to_string(port), {join({"portvrf", "add", std::to_string(port), std::to_string(vrf)}),
                                           join({"portvrf", "del", std::to_string(port), std::to_string(vrf)})});
        if (l == links.end()) continue;
        std::string p = std::to_string(port);
        if (!l->second.up) want("s " + p, {join({"state", p, "0"}), join({"state", p, "1"})});
        if (l->second.mtu > 0 && l->second.mtu != defaultMtu)
            want("m " + p, {join({"mtu", p, std::to_string(l->second.mtu)}), join({"mtu", p, std::to_string(defaultMtu)})});
    }
    for (const auto &[ifindex, subif] : subifs) {
        auto l = links.find(ifindex);
        if (l == links.end()) continue;
        int parent = portOf(l->second.parent);
        int vrf = vrfOf(ifindex);
        if (parent < 0 || vrf < 0) continue;
        std::string s = std::to_string(subif);
        want("o " + s, {join({"portvlan", "add", s, std::to_string(parent), std::to_string(l->second.vlan)}),
                        join({"portvlan", "del", s, std::to_string(parent), std::to_string(l->second.vlan)})});
        want("p " + s, {join({"portvrf", "add", s, std::to_string(vrf)}), join({"portvrf", "del", s, std::to_string(vrf)})});
    }
    std::string key;
    Line line;
    for (const auto &[k, a] : addrs)
        if (render(a, &key, &line)) {
            want(key, line);
            addrLine[k] = key;
        }
    for (const auto &[k, n] : neighs)
        if (render(n, &key, &line)) {
            want(key, line);
            neighLine[k] = key;
        }
    for (uint32_t i = 0; i < store.end(); i++) {
        if (store[i].family == 0) continue;
        setWant(i, renderRoute(i));
        maybeFree(i);
    }
    // Next hops that no route came back to after a resync.
    for (uint32_t h = 0; h < hops.size(); h++)
        if (hops[h].live && hops[h].refs == 0) freeHop(h);
    // Ids that nothing names any more go back to the pool.
    for (auto it = neighIds.begin(); it != neighIds.end();) {
        if (it->second.routeRefs == 0 && !it->second.present) {
            freeId(it->second.id);
            resolving.erase(it->first);
            it = neighIds.erase(it);
        } else {
            ++it;
        }
    }
    resyncing = was;
}

// ---- Connection and resync ----

void Mirror::connected() {
    online = true;
    sent.clear();
    for (const auto &[key, w] : wanted) dirty.insert(key);
    sentRoutes = 0;
    for (uint32_t i = 0; i < store.end(); i++) {
        RouteRecord &r = store[i];
        if (r.family == 0) continue;
        r.sent = kLineNone;
        r.sentVrf = r.sentId = 0;
        if (r.want != kLineNone) markDirty(i);
    }
}

void Mirror::disconnected() {
    online = false;
    sent.clear();
    // The data plane has nothing: no queued line matters any more, and
    // routes that only it had are gone.
    routeDirty.clear();
    dirtyHead = 0;
    sentRoutes = 0;
    for (uint32_t i = 0; i < store.end(); i++) {
        RouteRecord &r = store[i];
        if (r.family == 0) continue;
        r.sent = kLineNone;
        r.sentVrf = r.sentId = 0;
        r.dirty = 0;
        maybeFree(i);
    }
    for (int id : heldIds) freeNeighIds.insert(id);
    heldIds.clear();
    for (int id : heldGroupIds) freeGroupIds.insert(id);
    heldGroupIds.clear();
}

void Mirror::forgetRoutes() {
    for (uint32_t i = 0; i < store.end(); i++) {
        RouteRecord &r = store[i];
        if (r.family == 0 || r.hop == kNoHop) continue;
        releaseHop(r.hop);
        r.hop = kNoHop;
    }
    routesInKernel = 0;
}

void Mirror::beginResync() {
    resyncing = true;
    links.clear();
    addrs.clear();
    neighs.clear();
    forgetRoutes();
}

void Mirror::endResync() {
    resyncing = false;
    // Sub-interfaces and VRFs of links that are gone are forgotten.
    for (auto it = subifs.begin(); it != subifs.end();) {
        if (!links.count(it->first)) {
            freeSubifs.insert(it->second);
            it = subifs.erase(it);
        } else {
            ++it;
        }
    }
    resolving.clear();
    renderAll();
}

void Mirror::beginRouteResync() {
    resyncing = true;
    forgetRoutes();
}

void Mirror::endRouteResync() {
    resyncing = false;
    renderAll();
}

void Mirror::auditBegin() {
    auditAbsent = 0;
    for (uint32_t i = 0; i < store.end(); i++) store[i].mark = 0;
}

void Mirror::auditRoute(const Route &r) {
    Ip net = network(r.dst, r.dstLen);
    uint32_t i = store.find(r.table, net.family, r.dstLen, net.a);
    if (i == kNoRecord || store[i].hop == kNoHop) {
        auditAbsent++;
        return;
    }
    RouteRecord &rec = store[i];
    const Hop &h = hops[rec.hop];
    Route mine;
    mine.table = rec.table;
    mine.type = rec.type;
    mine.dst = net;
    mine.dstLen = rec.len;
    mine.oif = h.oif;
    mine.hasGw = h.hasGw;
    mine.gw = h.gw;
    mine.paths = h.paths;
    mine.nhid = h.nhid;
    Route theirs = r;
    theirs.dst = net;
    // Routes of one prefix that differ only in what the key leaves out
    // (the metric) dump more than once: one that matches is enough.
    if (mine.same(theirs))
        rec.mark = 2;
    else if (rec.mark == 0)
        rec.mark = 1;
}

void Mirror::auditEnd(size_t *missing, size_t *extra) {
    *missing = auditAbsent;
    *extra = 0;
    for (uint32_t i = 0; i < store.end(); i++) {
        RouteRecord &r = store[i];
        if (r.family != 0 && r.hop != kNoHop) {
            if (r.mark == 1) ++*missing;
            if (r.mark == 0) ++*extra;
        }
        r.mark = 0;
    }
}

size_t Mirror::unsentLines() const {
    size_t n = 0;
    for (const auto &[key, w] : wanted) {
        auto s = sent.find(key);
        if (s == sent.end() || !(s->second == w.line)) n++;
    }
    for (const auto &[key, l] : sent)
        if (!wanted.count(key)) n++;
    for (uint32_t i = 0; i < store.end(); i++) {
        const RouteRecord &r = store[i];
        if (r.family != 0 && (r.want != r.sent || r.wantVrf != r.sentVrf || r.wantId != r.sentId)) n++;
    }
    return n;
}

size_t Mirror::count(char kind) const {
    size_t n = kind == 'r' ? sentRoutes : 0;
    for (const auto &[key, l] : sent)
        if (!key.empty() && key[0] == kind) n++;
    return n;
}

// Keys sort by their first letter; the flush order puts what lines depend
// on first: sub-interfaces ('o') and ports ('p', 's', 'm') before
// addresses ('a'), neighbours ('n') and routes ('r').
namespace {
// Token i of a command line.
std::string token(const std::string &line, int i) {
    size_t at = 0;
    for (; i > 0; i--) {
        at = line.find('_', at);
        if (at == std::string::npos) return "";
        at++;
    }
    return line.substr(at, line.find('_', at) - at);
}

int rank(const std::string &key) {
    switch (key.empty() ? ' ' : key[0]) {
        case 'o': return 0;
        case 'p': return 1;
        case 's': return 2;
        case 'm': return 3;
        case 'a': return 4;
        case 'n': return 5;
        default: return 6;
    }
}
}  // namespace

bool Mirror::flush(size_t routeBudget) {
    if (!online) return false;
    std::vector<std::string> keys(dirty.begin(), dirty.end());
    dirty.clear();
    std::stable_sort(keys.begin(), keys.end(), [](const std::string &a, const std::string &b) { return rank(a) < rank(b); });
    // Deletions first, in reverse dependency order, then additions.  A
    // group goes only after the route lines that may still name it.
    std::vector<std::string> groupsGone;
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        if (wanted.count(*it)) continue;
        auto s = sent.find(*it);
        if (s == sent.end()) continue;
        if ((*it)[0] == 'g') {
            groupsGone.push_back(*it);
            continue;
        }
        if (!s->second.del.empty()) {
            sink(s->second.del);
            sentLines++;
        }
        sent.erase(s);
    }
    for (const auto &key : keys) {
        auto w = wanted.find(key);
        if (w == wanted.end()) continue;
        auto s = sent.find(key);
        if (s != sent.end() && s->second == w->second.line) continue;
        // A neighbour whose id moved to another address is deleted first, so
        // that its old host route goes with it.
        if (s != sent.end() && key[0] == 'n' && token(s->second.add, 3) != token(w->second.line.add, 3)) {
            sink(s->second.del);
            sentLines++;
        }
        sink(w->second.line.add);
        sentLines++;
        sent[key] = w->second.line;
    }
    // Routes come last: what they name (ports, neighbours, groups) is there.
    flushRoutes(routeBudget);
    for (const std::string &key : groupsGone) {
        if (routesPending()) {
            dirty.insert(key);
            continue;
        }
        auto s = sent.find(key);
        if (s == sent.end() || wanted.count(key)) continue;
        sink(s->second.del);
        sentLines++;
        sent.erase(s);
    }
    return !routesPending();
}

size_t Mirror::flushRoutes(size_t budget) {
    size_t lines = 0;
    while (dirtyHead < routeDirty.size() && lines < budget) {
        uint32_t i = routeDirty[dirtyHead++];
        RouteRecord &r = store[i];
        if (r.family == 0 || !r.dirty) continue;
        r.dirty = 0;
        bool same = r.want == r.sent && r.wantVrf == r.sentVrf && r.wantId == r.sentId;
        if (!same) {
            // A line in another VRF is another data plane key: the old one
            // goes.  Otherwise an add line replaces what the key had.
            if (r.sent != kLineNone && (r.want == kLineNone || r.sentVrf != r.wantVrf)) {
                routeText(r, r.sent, r.sentVrf, r.sentId, false);
                lines++;
                r.sent = kLineNone;
                sentRoutes--;
            }
            if (r.want != kLineNone) {
                routeText(r, r.want, r.wantVrf, r.wantId, true);
                lines++;
                if (r.sent == kLineNone) sentRoutes++;
                r.sent = r.want;
                r.sentVrf = r.wantVrf;
                r.sentId = r.wantId;
            } else {
                r.sentVrf = r.sentId = 0;
            }
        }
        maybeFree(i);
    }
    if (dirtyHead >= routeDirty.size()) {
        // Everything queued is sent: the queue's memory goes back when it
        // held a burst, ids held for queued lines become free, and a table
        // that shrank gives its records back.
        if (routeDirty.capacity() > 65536)
            std::vector<uint32_t>().swap(routeDirty);
        else
            routeDirty.clear();
        dirtyHead = 0;
        for (int id : heldIds) freeNeighIds.insert(id);
        heldIds.clear();
        for (int id : heldGroupIds) freeGroupIds.insert(id);
        heldGroupIds.clear();
        // The allocator keeps freed memory in its heap unless asked.
        if (store.compact()) malloc_trim(0);
    }
    return lines;
}

void Mirror::punted(int port, const Ip &dst) {
    int from = ifindexOfPort(port);
    if (from == 0) return;
    int vrf = vrfOf(from);
    // The connected prefix holding dst, on any interface of the same VRF.
    for (const auto &[k, a] : addrs) {
        int ifindex = std::get<0>(k);
        if (a.ip.family != dst.family || portOf(ifindex) < 0 || vrfOf(ifindex) != vrf) continue;
        if (a.ip == dst) return;  // for the router itself
        if (!dst.inside(a.ip, a.prefixLen)) continue;
        NeighKey nk{ifindex, dst};
        auto n = neighIds.find(nk);
        if (n != neighIds.end() && n->second.present) return;
        // Bounded: a scan of a large prefix cannot make the kernel resolve
        // without end.
        if (resolving.size() >= kMaxResolving) return;
        if (resolving.insert(nk).second) resolves.push_back({ifindex, dst});
        return;
    }
}

std::vector<Resolve> Mirror::takeResolves() {
    std::vector<Resolve> out;
    out.swap(resolves);
    return out;
}

}  // namespace lcp
