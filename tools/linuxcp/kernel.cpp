#include "tools/linuxcp/kernel.h"

#include <linux/neighbour.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/cache.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/link/vlan.h>
#include <netlink/route/link/vrf.h>
#include <netlink/route/neighbour.h>
#include <netlink/route/route.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace lcp {

namespace {

bool toIp(nl_addr *a, Ip *ip) {
    if (a == nullptr) return false;
    int f = nl_addr_get_family(a);
    unsigned len = nl_addr_get_len(a);
    if (!((f == AF_INET && len == 4) || (f == AF_INET6 && len == 16))) return false;
    *ip = Ip{};
    ip->family = f;
    memcpy(ip->a, nl_addr_get_binary_addr(a), len);
    return true;
}

bool toMac(nl_addr *a, Mac *mac) {
    if (a == nullptr || nl_addr_get_len(a) != 6) return false;
    memcpy(mac->b, nl_addr_get_binary_addr(a), 6);
    return true;
}

void feedLink(Mirror &m, rtnl_link *l, bool del) {
    Link k;
    k.ifindex = rtnl_link_get_ifindex(l);
    if (const char *n = rtnl_link_get_name(l)) k.name = n;
    if (const char *t = rtnl_link_get_type(l)) k.kind = t;
    k.master = rtnl_link_get_master(l);
    k.parent = rtnl_link_get_link(l);
    if (rtnl_link_is_vlan(l)) {
        k.kind = "vlan";
        k.vlan = rtnl_link_vlan_get_id(l);
    }
    if (rtnl_link_is_vrf(l)) {
        k.kind = "vrf";
        uint32_t table = 0;
        if (rtnl_link_vrf_get_tableid(l, &table) == 0) k.vrfTable = table;
    }
    k.up = (rtnl_link_get_flags(l) & IFF_UP) != 0;
    constexpr unsigned kLowerUp = 1u << 16;  // IFF_LOWER_UP (linux/if.h, which net/if.h excludes)
    k.carrier = (rtnl_link_get_flags(l) & kLowerUp) != 0;
    k.mtu = int(rtnl_link_get_mtu(l));
    k.hasMac = toMac(rtnl_link_get_addr(l), &k.mac);
    m.link(k, del);
}

void feedAddr(Mirror &m, rtnl_addr *a, bool del) {
    Addr k;
    k.ifindex = rtnl_addr_get_ifindex(a);
    if (!toIp(rtnl_addr_get_local(a), &k.ip)) return;
    k.prefixLen = rtnl_addr_get_prefixlen(a);
    m.addr(k, del);
}

void feedNeigh(Mirror &m, rtnl_neigh *n, bool del) {
    if (rtnl_neigh_get_flags(n) & NTF_PROXY) return;
    Neigh k;
    k.ifindex = rtnl_neigh_get_ifindex(n);
    if (!toIp(rtnl_neigh_get_dst(n), &k.ip)) return;
    int state = rtnl_neigh_get_state(n);
    bool hasMac = toMac(rtnl_neigh_get_lladdr(n), &k.mac);
    k.usable = hasMac && (state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP)) != 0;
    m.neigh(k, del);
}

struct FeedArg {
    Mirror *m;
    int count;
};

void feedParsed(nl_object *obj, void *arg) {
    auto *f = static_cast<FeedArg *>(arg);
    const char *type = nl_object_get_type(obj);
    bool del = nl_object_get_msgtype(obj) == RTM_DELLINK || nl_object_get_msgtype(obj) == RTM_DELADDR ||
               nl_object_get_msgtype(obj) == RTM_DELNEIGH || nl_object_get_msgtype(obj) == RTM_DELROUTE;
    (void)type;
    feedObject(*f->m, obj, del);
    f->count++;
}

void onChange(nl_cache *, nl_object *obj, int action, void *arg) {
    feedObject(*static_cast<Mirror *>(arg), obj, action == NL_ACT_DEL);
}

// Routes are not kept in a libnl cache (its hash table is sized for
// thousands, not millions): they come from a socket of their own and live
// in the mirror only.
const char *kCacheNames[3] = {"route/link", "route/addr", "route/neigh"};

bool routeAddress(const rtattr *a, int family, Ip *ip) {
    size_t len = RTA_PAYLOAD(a);
    if (!((family == AF_INET && len == 4) || (family == AF_INET6 && len == 16))) return false;
    *ip = Ip{};
    ip->family = family;
    memcpy(ip->a, RTA_DATA(a), len);
    return true;
}

// The next hops of a multipath attribute (the first also as the route's
// own), with their weights and whether the kernel marks them dead or their
// link down; and how many there are.
void multipath(const rtattr *a, int family, Route *r) {
    const auto *nh = static_cast<const rtnexthop *>(RTA_DATA(a));
    int left = int(RTA_PAYLOAD(a));
    int n = 0;
    r->multipath.clear();
    while (left >= int(sizeof(rtnexthop)) && nh->rtnh_len >= sizeof(rtnexthop) && nh->rtnh_len <= left) {
        Route::Path p;
        p.oif = nh->rtnh_ifindex;
        p.weight = int(nh->rtnh_hops) + 1;
        p.down = (nh->rtnh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) != 0;
        int alen = int(nh->rtnh_len) - int(RTNH_LENGTH(0));
        for (auto *x = reinterpret_cast<const rtattr *>(reinterpret_cast<const char *>(nh) + RTNH_LENGTH(0));
             RTA_OK(x, alen); x = RTA_NEXT(x, alen))
            if (x->rta_type == RTA_GATEWAY) p.hasGw = routeAddress(x, family, &p.gw);
        if (n == 0) {
            r->oif = p.oif;
            r->hasGw = p.hasGw;
            r->gw = p.gw;
        }
        r->multipath.push_back(p);
        n++;
        left -= int(RTNH_ALIGN(nh->rtnh_len));
        nh = RTNH_NEXT(nh);
    }
    r->paths = n;
}

}  // namespace

bool parseRoute(const void *msg, size_t len, Route *r) {
    const auto *h = static_cast<const nlmsghdr *>(msg);
    if (len < NLMSG_LENGTH(sizeof(rtmsg)) || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)) || h->nlmsg_len > len)
        return false;
    const auto *rt = static_cast<const rtmsg *>(NLMSG_DATA(h));
    if (rt->rtm_flags & RTM_F_CLONED) return false;
    int family = rt->rtm_family;
    if (family != AF_INET && family != AF_INET6) return false;
    *r = Route{};
    r->table = rt->rtm_table;
    r->type = rt->rtm_type;
    r->dst.family = family;
    r->dstLen = rt->rtm_dst_len;
    if (r->dstLen > r->dst.bits()) return false;
    bool hasDst = false, single = false, multi = false;
    int alen = int(h->nlmsg_len) - int(NLMSG_LENGTH(sizeof(rtmsg)));
    for (auto *a = RTM_RTA(rt); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        // (libnl marks the multipath list nested; the kernel does not)
        switch (a->rta_type & NLA_TYPE_MASK) {
            case RTA_TABLE:
                if (RTA_PAYLOAD(a) >= 4) memcpy(&r->table, RTA_DATA(a), 4);
                break;
            case RTA_DST:
                if (!routeAddress(a, family, &r->dst)) return false;
                hasDst = true;
                break;
            case RTA_OIF:
                if (RTA_PAYLOAD(a) >= 4) memcpy(&r->oif, RTA_DATA(a), 4);
                single = true;
                break;
            case RTA_GATEWAY:
                r->hasGw = routeAddress(a, family, &r->gw);
                single = true;
                break;
            case RTA_MULTIPATH:
                multipath(a, family, r);
                multi = true;
                break;
            case RTA_NH_ID:
                if (RTA_PAYLOAD(a) >= 4) memcpy(&r->nhid, RTA_DATA(a), 4);
                break;
            default:
                break;
        }
    }
    // The default route comes without a destination.
    if (!hasDst && r->dstLen != 0) return false;
    if (!multi) r->paths = single ? 1 : 0;  // 0: neither a next hop nor a multipath list
    return true;
}

bool parseNexthop(const void *msg, size_t len, Nexthop *n) {
    const auto *h = static_cast<const nlmsghdr *>(msg);
    if (len < NLMSG_LENGTH(sizeof(nhmsg)) || h->nlmsg_len < NLMSG_LENGTH(sizeof(nhmsg)) || h->nlmsg_len > len)
        return false;
    const auto *nh = static_cast<const nhmsg *>(NLMSG_DATA(h));
    *n = Nexthop{};
    n->down = (nh->nh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) != 0;
    int alen = int(h->nlmsg_len) - int(NLMSG_LENGTH(sizeof(nhmsg)));
    for (auto *a = reinterpret_cast<const rtattr *>(reinterpret_cast<const char *>(nh) + NLMSG_ALIGN(sizeof(nhmsg)));
         RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        size_t size = RTA_PAYLOAD(a);
        switch (a->rta_type & NLA_TYPE_MASK) {
            case NHA_ID:
                if (size >= 4) memcpy(&n->id, RTA_DATA(a), 4);
                break;
            case NHA_OIF:
                if (size >= 4) memcpy(&n->oif, RTA_DATA(a), 4);
                break;
            case NHA_GATEWAY:
                n->hasGw = routeAddress(a, nh->nh_family, &n->gw);
                break;
            case NHA_BLACKHOLE:
                n->blackhole = true;
                break;
            case NHA_FDB:
                return false;  // a bridge's, not a route's
            case NHA_GROUP: {
                const auto *g = static_cast<const nexthop_grp *>(RTA_DATA(a));
                for (size_t i = 0; i < size / sizeof(nexthop_grp); i++) n->group.emplace_back(g[i].id, int(g[i].weight) + 1);
                break;
            }
            default:
                break;
        }
    }
    return n->id != 0;
}

void feedObject(Mirror &m, nl_object *obj, bool del) {
    std::string type = nl_object_get_type(obj);
    if (type == "route/link")
        feedLink(m, reinterpret_cast<rtnl_link *>(obj), del);
    else if (type == "route/addr")
        feedAddr(m, reinterpret_cast<rtnl_addr *>(obj), del);
    else if (type == "route/neigh")
        feedNeigh(m, reinterpret_cast<rtnl_neigh *>(obj), del);
}

int feedMessages(Mirror &m, const void *data, size_t len) {
    FeedArg arg{&m, 0};
    auto *hdr = static_cast<const nlmsghdr *>(data);
    int left = int(len);
    // nlmsg_ok/nlmsg_next want a mutable header; the walk only reads.
    auto *h = const_cast<nlmsghdr *>(hdr);
    for (; nlmsg_ok(h, left); h = nlmsg_next(h, &left)) {
        if (h->nlmsg_type == RTM_NEWNEXTHOP || h->nlmsg_type == RTM_DELNEXTHOP) {
            Nexthop n;
            if (!parseNexthop(h, size_t(h->nlmsg_len), &n)) return -1;
            m.nexthop(n, h->nlmsg_type == RTM_DELNEXTHOP);
            arg.count++;
            continue;
        }
        if (h->nlmsg_type == RTM_NEWROUTE || h->nlmsg_type == RTM_DELROUTE) {
            Route r;
            if (parseRoute(h, size_t(h->nlmsg_len), &r)) {
                m.route(r, h->nlmsg_type == RTM_DELROUTE);
                arg.count++;
            } else if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
                return -1;
            }
            continue;
        }
        nl_msg *msg = nlmsg_convert(h);
        if (msg == nullptr) return -1;
        nlmsg_set_proto(msg, NETLINK_ROUTE);
        int rc = nl_msg_parse(msg, &feedParsed, &arg);
        nlmsg_free(msg);
        if (rc < 0) return -1;
    }
    return arg.count;
}

Kernel::~Kernel() {
    if (mngr != nullptr) nl_cache_mngr_free(mngr);
    if (requests != nullptr) nl_socket_free(requests);
    if (routeSock >= 0) close(routeSock);
    if (dumpSock >= 0) close(dumpSock);
}

namespace {

int routeSocket(unsigned groups, int receiveBuffer) {
    int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (s < 0) return -1;
    // A full table arrives as a burst of notifications faster than any
    // reader: the buffer holds what comes meanwhile (as root the limit of
    // rmem_max does not apply).  An overrun is still caught and resynced.
    if (receiveBuffer > 0 && setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof(receiveBuffer)) != 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = groups;
    if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

}  // namespace

bool Kernel::open(int receiveBuffer) {
    events = nl_socket_alloc();
    requests = nl_socket_alloc();
    if (events == nullptr || requests == nullptr || nl_connect(requests, NETLINK_ROUTE) < 0) {
        fprintf(stderr, "qarel-linuxcp: netlink: cannot open a socket\n");
        return false;
    }
    int rc = nl_cache_mngr_alloc(events, NETLINK_ROUTE, NL_AUTO_PROVIDE, &mngr);
    if (rc < 0) {
        fprintf(stderr, "qarel-linuxcp: netlink: %s\n", nl_geterror(rc));
        return false;
    }
    int fdv = nl_socket_get_fd(events);
    int small = 8 << 20;
    if (setsockopt(fdv, SOL_SOCKET, SO_RCVBUFFORCE, &small, sizeof(small)) != 0)
        setsockopt(fdv, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    routeSock = routeSocket(RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE, receiveBuffer);
    dumpSock = routeSocket(0, 0);
    if (routeSock < 0 || dumpSock < 0) {
        fprintf(stderr, "qarel-linuxcp: netlink route socket: %s\n", strerror(errno));
        return false;
    }
    // Nexthop objects come on the route socket too (a kernel without them
    // refuses the group, and routes carry their next hops themselves).
    int group = RTNLGRP_NEXTHOP;
    setsockopt(routeSock, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group));
    mirror.beginResync();
    for (int i = 0; i < 3; i++) {
        rc = nl_cache_mngr_add(mngr, kCacheNames[i], &onChange, &mirror, &caches[i]);
        if (rc < 0) {
            fprintf(stderr, "qarel-linuxcp: netlink %s: %s\n", kCacheNames[i], nl_geterror(rc));
            return false;
        }
    }
    for (int i = 0; i < 3; i++)
        for (nl_object *o = nl_cache_get_first(caches[i]); o != nullptr; o = nl_cache_get_next(o))
            feedObject(mirror, o, false);
    loadNexthops();
    bool ok = dumpRoutes([this](const Route &r) { mirror.route(r, false); });
    mirror.endResync();
    return ok;
}

int Kernel::fd() const { return mngr == nullptr ? -1 : nl_cache_mngr_get_fd(mngr); }

bool Kernel::ready() {
    int rc = nl_cache_mngr_data_ready(mngr);
    if (rc >= 0) return true;
    // An overrun (ENOBUFS) or any other loss: what the caches hold may be
    // behind the kernel, so dump everything again.
    fprintf(stderr, "qarel-linuxcp: netlink: %s, resyncing\n", nl_geterror(rc));
    overrunCount++;
    if (!resync()) return false;
    return audit().equal();
}

template <class Fn>
bool Kernel::dumpRoutes(Fn fn) {
    return dumpMessages(RTM_GETROUTE, [&](const nlmsghdr *h) {
        Route r;
        if (h->nlmsg_type == RTM_NEWROUTE && parseRoute(h, h->nlmsg_len, &r)) fn(r);
    });
}

void Kernel::loadNexthops() {
    std::set<uint32_t> ids;
    bool ok = dumpMessages(RTM_GETNEXTHOP, [&](const nlmsghdr *h) {
        Nexthop n;
        if (h->nlmsg_type == RTM_NEWNEXTHOP && parseNexthop(h, h->nlmsg_len, &n)) {
            ids.insert(n.id);
            mirror.nexthop(n, false);
        }
    });
    // A kernel without nexthop objects refuses the dump: there are none.
    if (ok || ids.empty()) mirror.nexthopsKeepOnly(ids);
}

template <class Fn>
bool Kernel::dumpMessages(uint16_t type, Fn fn) {
    // rtmsg is the longer of the two headers (rtmsg, nhmsg); both start
    // with the family, which stays AF_UNSPEC.
    struct {
        nlmsghdr h;
        rtmsg r;
    } req{};
    req.h.nlmsg_len = type == RTM_GETNEXTHOP ? NLMSG_LENGTH(sizeof(nhmsg)) : sizeof(req);
    req.h.nlmsg_type = type;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = ++dumpSeq;
    req.r.rtm_family = AF_UNSPEC;
    // Whatever an earlier dump left behind is stale.
    static char buf[1 << 16];
    while (recv(dumpSock, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
    if (send(dumpSock, &req, sizeof(req), 0) < 0) return false;
    for (;;) {
        pollfd p{dumpSock, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return false;
        ssize_t n = recv(dumpSock, buf, sizeof(buf), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        int left = int(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != req.h.nlmsg_seq) continue;
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            if (h->nlmsg_flags & NLM_F_DUMP_INTR) return false;
            fn(h);
        }
    }
}

bool Kernel::drainRoutes(size_t budget, bool *overrun) {
    static char buf[1 << 18];
    *overrun = false;
    for (size_t done = 0; done < budget;) {
        ssize_t n = recv(routeSock, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOBUFS) {
            *overrun = true;
            overrunCount++;
            return false;
        }
        if (n <= 0) return true;
        int left = int(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            Nexthop nh;
            if ((h->nlmsg_type == RTM_NEWNEXTHOP || h->nlmsg_type == RTM_DELNEXTHOP) &&
                parseNexthop(h, h->nlmsg_len, &nh))
                mirror.nexthop(nh, h->nlmsg_type == RTM_DELNEXTHOP);
            Route r;
            if ((h->nlmsg_type == RTM_NEWROUTE || h->nlmsg_type == RTM_DELROUTE) && parseRoute(h, h->nlmsg_len, &r))
                mirror.route(r, h->nlmsg_type == RTM_DELROUTE);
            done++;
        }
    }
    return true;
}

// After an overrun the news on the socket is incomplete: the routes are
// dumped anew.  News that comes during the dump waits on the socket and is
// applied afterwards (it is newer than the dump or equal to it); a new
// overrun meanwhile means another dump.  The audit that follows compares a
// second dump with the result.
bool Kernel::resyncRoutes() {
    for (int attempt = 0; attempt < 8; attempt++) {
        resyncCount++;
        // Old news is superseded by the dump.
        bool overrun;
        static char buf[1 << 16];
        while (recv(routeSock, buf, sizeof(buf), MSG_DONTWAIT) > 0 || errno == ENOBUFS) {
        }
        mirror.beginRouteResync();
        loadNexthops();
        bool ok = dumpRoutes([this](const Route &r) { mirror.route(r, false); });
        mirror.endRouteResync();
        if (!ok) {
            fprintf(stderr, "qarel-linuxcp: netlink route dump failed, again\n");
            continue;
        }
        if (drainRoutes(SIZE_MAX, &overrun) || !overrun) return true;
        fprintf(stderr, "qarel-linuxcp: netlink: routes overran again during the resync\n");
    }
    return false;
}

bool Kernel::routesReady(size_t budget) {
    bool overrun;
    if (drainRoutes(budget, &overrun)) return true;
    if (!overrun) return true;
    fprintf(stderr, "qarel-linuxcp: netlink: route news overran (%u so far), resyncing the routes\n", overrunCount);
    if (!resyncRoutes()) return false;
    // The resync is checked: a second dump must equal what the mirror holds.
    return audit().equal();
}

Audit Kernel::audit() {
    Audit a;
    for (int round = 0; round < 6; round++) {
        bool overrun;
        if (!drainRoutes(SIZE_MAX, &overrun) && overrun) {
            resyncRoutes();
            continue;
        }
        a = Audit{};
        mirror.auditBegin();
        bool ok = dumpRoutes([&](const Route &r) {
            a.kernelRoutes++;
            mirror.auditRoute(r);
        });
        mirror.auditEnd(&a.missing, &a.extra);
        if (!ok) continue;
        if (a.equal()) break;
        // Differences that news still in flight explains go away once it is
        // applied; whatever is left after that takes a resync.
        if (round >= 2) {
            fprintf(stderr, "qarel-linuxcp: audit: %zu routes missing, %zu extra: resyncing the routes\n", a.missing,
                    a.extra);
            resyncRoutes();
        }
    }
    a.when = (long long)time(nullptr);
    a.unsent = mirror.unsentLines();
    audited = a;
    return a;
}

bool Kernel::resync() {
    resyncCount++;
    mirror.beginResync();
    for (int i = 0; i < 3; i++) {
        int rc = nl_cache_refill(requests, caches[i]);
        if (rc < 0) {
            fprintf(stderr, "qarel-linuxcp: netlink dump of %s: %s\n", kCacheNames[i], nl_geterror(rc));
            mirror.endResync();
            return false;
        }
    }
    for (int i = 0; i < 3; i++)
        for (nl_object *o = nl_cache_get_first(caches[i]); o != nullptr; o = nl_cache_get_next(o))
            feedObject(mirror, o, false);
    // The routes are dumped afresh too; news that came meanwhile follows.
    static char buf[1 << 16];
    while (recv(routeSock, buf, sizeof(buf), MSG_DONTWAIT) > 0 || errno == ENOBUFS) {
    }
    loadNexthops();
    bool ok = dumpRoutes([this](const Route &r) { mirror.route(r, false); });
    mirror.endResync();
    return ok;
}

void Kernel::resolve(const Resolve &r) {
    nl_msg *msg = nlmsg_alloc_simple(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_REPLACE);
    if (msg == nullptr) return;
    ndmsg nd{};
    nd.ndm_family = uint8_t(r.ip.family);
    nd.ndm_ifindex = r.ifindex;
    nd.ndm_state = NUD_NONE;
    if (nlmsg_append(msg, &nd, sizeof(nd), NLMSG_ALIGNTO) == 0 &&
        nla_put(msg, NDA_DST, r.ip.family == AF_INET6 ? 16 : 4, r.ip.a) == 0 &&
        nla_put_u32(msg, NDA_FLAGS_EXT, NTF_EXT_MANAGED) == 0) {
        nl_send_sync(requests, msg);  // frees msg; waits for the kernel's answer
        return;
    }
    nlmsg_free(msg);
}

}  // namespace lcp
