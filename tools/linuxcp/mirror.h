// The kernel's view of the router (links, addresses, neighbours, routes on
// the taps) and the data plane command lines that mirror it.
//
// Kernel objects come in as plain records (kernel.cpp reads them from
// netlink); every object renders to at most one command line under a key
// (the identity of what it programs in the data plane: a port, a prefix in
// a VRF, a neighbour id).  The mirror keeps what it wants programmed and
// what it has sent on the current connection, and sends only differences:
// an add line for a new or changed key, a del line for a key that is gone.
// A data plane that connects anew starts empty, so everything wanted is sent
// again; a full resync rebuilds the wanted state from a fresh kernel dump and
// sends the differences, so nothing is sent twice or left behind.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tools/linuxcp/routes.h"

namespace lcp {

struct Mac {
    uint8_t b[6] = {};
    bool operator==(const Mac &o) const;
    std::string text() const;
};

struct Ip {
    int family = 0;  // AF_INET or AF_INET6
    uint8_t a[16] = {};
    bool operator<(const Ip &o) const;
    bool operator==(const Ip &o) const;
    std::string text() const;
    int bits() const { return family == AF_INET6 ? 128 : 32; }
    // Whether the first len bits equal those of prefix.
    bool inside(const Ip &prefix, int len) const;
};

struct Link {
    int ifindex = 0;
    std::string name;
    std::string kind;      // "vlan", "vrf", "tun", ...
    int master = 0;        // ifindex of the VRF device it is enslaved to
    int parent = 0;        // vlan: ifindex of the lower device
    int vlan = -1;         // vlan: VLAN id
    uint32_t vrfTable = 0; // vrf: kernel routing table
    bool up = false;       // administratively up
    bool carrier = true;   // lower layer up (a tap: the data plane's port state)
    int mtu = 0;
    bool hasMac = false;
    Mac mac;
};

struct Addr {
    int ifindex = 0;
    Ip ip;
    int prefixLen = 0;
};

struct Neigh {
    int ifindex = 0;
    Ip ip;
    bool usable = false;  // a MAC in a state that forwarding may use
    Mac mac;
};

constexpr uint32_t kTableMain = 254;
constexpr uint32_t kTableLocal = 255;

struct Route {
    uint32_t table = kTableMain;
    int type = 1;  // RTN_UNICAST; RTN_BLACKHOLE, RTN_UNREACHABLE and RTN_PROHIBIT drop
    Ip dst;
    int dstLen = 0;
    int oif = 0;
    bool hasGw = false;
    Ip gw;
    int paths = 1;  // next hops the kernel has
    // A multipath route's next hops (empty for one): each with its weight
    // and whether the kernel marks it dead or its link down.  They are
    // mirrored as a next-hop group (nhgroup) that leaves out the ones that
    // are down.
    struct Path {
        int oif = 0;
        bool hasGw = false;
        Ip gw;
        int weight = 1;
        bool down = false;
    };
    std::vector<Path> multipath;
    // The kernel's nexthop object the route uses (RTA_NH_ID), 0 for none.
    // When the mirror knows the object, its next hops are the object's.
    uint32_t nhid = 0;
    // Kernel fields alike (what an audit compares; multipath members only
    // by their count).
    bool same(const Route &o) const {
        if (!(table == o.table && type == o.type && dst == o.dst && dstLen == o.dstLen && nhid == o.nhid)) return false;
        return nhid != 0 || (oif == o.oif && hasGw == o.hasGw && (!hasGw || gw == o.gw) && paths == o.paths);
    }
};

// A kernel nexthop object (RTM_NEWNEXTHOP): one next hop, a blackhole, or
// a group of other objects with a weight each (1 .. 256).
struct Nexthop {
    uint32_t id = 0;
    int oif = 0;
    bool hasGw = false;
    Ip gw;
    bool blackhole = false;
    bool down = false;  // the kernel marks it dead or its link down
    std::vector<std::pair<uint32_t, int>> group;
};

// A kernel neighbour the data plane needs resolved (the gateway of a route,
// a host behind a connected prefix that traffic was punted for).
struct Resolve {
    int ifindex;
    Ip ip;
};

// Most kernel neighbours the mirror asks to be resolved at once.
constexpr size_t kMaxResolving = 4096;

class Mirror {
public:
    using Sink = std::function<void(const std::string &line)>;
    // Taps start up with MTU defaultMtu, as the data ports are assumed to
    // be; a tap taken down or given another MTU is mirrored with `state`
    // and `mtu` lines, and put back with the opposite line.
    explicit Mirror(Sink sink, int defaultVrf = 1, int defaultMtu = 1500);

    // The tap that stands for data port port.
    void addPort(int ifindex, int port);
    // Port (data port or sub-interface number) of a kernel interface, or -1.
    int portOf(int ifindex) const;
    int ifindexOfPort(int port) const;
    // The VLAN id and parent port of sub-interface port, or false.
    bool subifOf(int port, int *parentPort, int *vlan) const;
    // fn(sub-interface, parent port, VLAN id) for every sub-interface.
    template <class Fn>
    void eachSubif(Fn fn) const {
        for (const auto &[ifindex, port] : subifs) {
            int parent, vlan;
            if (subifOf(port, &parent, &vlan)) fn(port, parent, vlan);
        }
    }

    // Kernel events: an add or a replacement, or a deletion.
    void link(const Link &l, bool del);
    void addr(const Addr &a, bool del);
    void neigh(const Neigh &n, bool del);
    void route(const Route &r, bool del);
    // Nexthop objects.  The kernel removes the ones on a link that goes
    // down or loses its carrier (and the routes through them) without a
    // word; the mirror does the same when it sees the link change.
    void nexthop(const Nexthop &n, bool del);
    // After a dump of the nexthop objects: the ones the dump did not have
    // are gone.
    void nexthopsKeepOnly(const std::set<uint32_t> &ids);

    // The data plane connected (or connected again): it has no state, so
    // everything wanted is sent on the next flush.
    void connected();
    void disconnected();
    // A full resync: forget the kernel objects, feed a complete dump, then
    // endResync(); the next flush sends the differences.
    void beginResync();
    void endResync();
    // Sends what changed (only while connected): every other line, and at
    // most routeBudget route lines; true when nothing is left to send.
    bool flush(size_t routeBudget = SIZE_MAX);
    // Route lines wait for a flush.
    bool routesPending() const { return dirtyHead < routeDirty.size(); }

    // A resync of the routes alone: forget them, feed a complete route
    // dump, then endRouteResync().
    void beginRouteResync();
    void endRouteResync();
    // An audit against a route dump: auditBegin(), auditRoute() for every
    // route of the dump, auditEnd() gives the routes the dump had that the
    // mirror lacks or holds otherwise, and the mirror's routes the dump did
    // not have.
    void auditBegin();
    void auditRoute(const Route &r);
    void auditEnd(size_t *missing, size_t *extra);
    size_t routeCount() const { return routesInKernel; }
    // Keys whose wanted line the data plane does not have yet.
    size_t unsentLines() const;

    // A frame was punted to the control plane on port with this destination
    // address: a host behind a connected prefix of the port gets resolved.
    void punted(int port, const Ip &dst);
    std::vector<Resolve> takeResolves();

    // Figures for the status dump.
    size_t programmed() const { return sent.size() + sentRoutes; }
    size_t wantedLines() const { return wanted.size() + wantedRoutes; }
    size_t count(char kind) const;  // lines programmed of one kind ('a', 'n', 'r', 'p', 'g')
    uint64_t linesSent() const { return sentLines; }
    int neighbourIdOf(int ifindex, const Ip &ip) const;
    // Bytes the route records and their index take.
    size_t routeBytes() const { return store.bytes() + routeDirty.capacity() * sizeof(uint32_t); }

private:
    struct Line {
        std::string add, del;
        bool operator==(const Line &o) const { return add == o.add && del == o.del; }
    };
    struct Wanted {
        Line line;
        int refs = 0;
    };
    struct NeighId {
        int id = 0;
        int routeRefs = 0;
        bool present = false;
    };
    using NeighKey = std::pair<int, Ip>;
    using AddrKey = std::tuple<int, Ip, int>;
    // A next hop that routes share (interned: one for all the routes that
    // have it).  It holds one reference on its gateway's neighbour id while
    // a route renders to it.
    // A multipath next hop is one group (nhgroup GROUP) of its members:
    // the routes that have it send to the group, and the group's line
    // names the members that are up.
    using Member = Route::Path;
    using MemberKey = std::vector<std::tuple<int, Ip, int>>;  // oif, gateway, weight
    struct Hop {
        int oif = 0;
        bool hasGw = false;
        Ip gw;
        int paths = 1;
        uint32_t refs = 0;
        bool neighRef = false;  // (every member's when members is not empty)
        bool live = false;  // in hopIndex (not on freeHops)
        std::vector<Member> members;
        int group = 0;             // group id, 0 until rendered
        bool groupWanted = false;  // its line is in wanted
        uint32_t nhid = 0;         // the nexthop object it stands for (keyed by it alone)
        bool blackhole = false;
    };
    using HopKey = std::tuple<int, bool, Ip, int, MemberKey, uint32_t>;
    // A hop's next hops from nexthop object nhid.
    void fillFromNexthop(Hop &h);
    // Gives back the neighbour ids and the group line a hop holds.
    void dropHopRefs(Hop &h);
    // Nexthop object id changed or went: the hops that stand for it (or for
    // a group holding it) take the news; routes through a vanished one go.
    void nexthopChanged(uint32_t id);
    std::map<uint32_t, Nexthop> nexthops;
    static MemberKey memberKey(const std::vector<Member> &m);
    // The group line of multipath hop h (members that are up; all of them
    // when none is), wanted under "g ID"; takes the members' neighbour ids.
    void wantGroup(Hop &h);
    // Whether a member's link is up (administratively and its carrier) and
    // the kernel does not mark it dead or down.
    bool memberUp(const Member &m) const;
    struct Rendered {
        uint8_t kind = kLineNone;
        uint32_t vrf = 0, id = 0;
    };

    int vrfOf(int ifindex) const;
    int vrfOfTable(uint32_t table) const;
    bool render(const Addr &a, std::string *key, Line *line) const;
    bool render(const Neigh &n, std::string *key, Line *line);
    // The line route record i should have; takes the neighbour id of its
    // gateway.
    Rendered renderRoute(uint32_t i);
    void setWant(uint32_t i, const Rendered &w);
    void markDirty(uint32_t i);
    // Frees record i when the kernel no longer has it and the data plane
    // was not sent it.
    void maybeFree(uint32_t i);
    uint32_t internHop(const Route &r);
    void releaseHop(uint32_t h);
    void freeHop(uint32_t h);
    void routeText(const RouteRecord &r, uint8_t kind, uint32_t vrf, uint32_t id, bool add);
    size_t flushRoutes(size_t budget);
    // Forgets the kernel's routes (a resync feeds them again).
    void forgetRoutes();
    // An id nothing names any more: free at once, or once the route lines
    // still queued (which may name it in the data plane) are sent.
    void freeId(int id);
    void want(const std::string &key, const Line &line);
    void unwant(const std::string &key);
    void renderAll();
    void clearWanted();
    int allocNeighId(const NeighKey &k);
    void dropNeighRef(const NeighKey &k, bool route);
    // Frees the id of k when nothing names it any more.
    void settle(const NeighKey &k);

    Sink sink;
    int defaultVrf;
    int defaultMtu;
    bool online = false;
    uint64_t sentLines = 0;
    std::map<int, int> tapPorts;  // tap ifindex -> data port
    std::map<int, Link> links;
    std::map<int, int> subifs;    // vlan ifindex -> sub-interface number
    std::set<int> freeSubifs;
    int nextSubif = 128;
    std::map<uint32_t, int> vrfs;  // kernel table -> VRF
    int nextVrf = 2;
    std::map<AddrKey, Addr> addrs;
    std::map<NeighKey, Neigh> neighs;
    RouteStore store;
    size_t routesInKernel = 0, wantedRoutes = 0, sentRoutes = 0;
    std::vector<uint32_t> routeDirty;  // record indexes queued for a flush, from dirtyHead on
    size_t dirtyHead = 0;
    std::vector<Hop> hops;
    std::vector<uint32_t> freeHops;
    std::map<HopKey, uint32_t> hopIndex;
    std::vector<int> heldIds;
    std::set<int> freeGroupIds;
    int nextGroupId = 1;
    std::vector<int> heldGroupIds;
    std::string text;  // the route line being sent
    // What each kernel object contributes, so a replacement withdraws it.
    std::map<AddrKey, std::string> addrLine;
    std::map<NeighKey, std::string> neighLine;
    std::map<NeighKey, NeighId> neighIds;
    std::set<int> freeNeighIds;
    int nextNeighId = 4096;
    std::map<std::string, Wanted> wanted;
    std::map<std::string, Line> sent;
    std::set<std::string> dirty;
    std::vector<Resolve> resolves;
    std::set<NeighKey> resolving;
    bool resyncing = false;
    size_t auditAbsent = 0;
};

}  // namespace lcp
