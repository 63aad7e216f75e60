#include "tools/linuxcp/kernel.h"

#include <linux/neighbour.h>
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

#include <cstdio>
#include <cstring>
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

void feedRoute(Mirror &m, rtnl_route *r, bool del) {
    if (rtnl_route_get_flags(r) & RTM_F_CLONED) return;
    Route k;
    k.table = rtnl_route_get_table(r);
    k.type = rtnl_route_get_type(r);
    nl_addr *dst = rtnl_route_get_dst(r);
    if (dst == nullptr) return;
    k.dstLen = int(nl_addr_get_prefixlen(dst));
    if (!toIp(dst, &k.dst)) {
        // The default route comes as an empty address of its family.
        int f = rtnl_route_get_family(r);
        if (nl_addr_get_len(dst) != 0 || (f != AF_INET && f != AF_INET6)) return;
        k.dst = Ip{};
        k.dst.family = f;
        k.dstLen = 0;
    }
    k.paths = rtnl_route_get_nnexthops(r);
    if (k.paths > 0) {
        rtnl_nexthop *nh = rtnl_route_nexthop_n(r, 0);
        k.oif = rtnl_route_nh_get_ifindex(nh);
        k.hasGw = toIp(rtnl_route_nh_get_gateway(nh), &k.gw);
    }
    m.route(k, del);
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

const char *kCacheNames[4] = {"route/link", "route/addr", "route/neigh", "route/route"};

}  // namespace

void feedObject(Mirror &m, nl_object *obj, bool del) {
    std::string type = nl_object_get_type(obj);
    if (type == "route/link")
        feedLink(m, reinterpret_cast<rtnl_link *>(obj), del);
    else if (type == "route/addr")
        feedAddr(m, reinterpret_cast<rtnl_addr *>(obj), del);
    else if (type == "route/neigh")
        feedNeigh(m, reinterpret_cast<rtnl_neigh *>(obj), del);
    else if (type == "route/route")
        feedRoute(m, reinterpret_cast<rtnl_route *>(obj), del);
}

int feedMessages(Mirror &m, const void *data, size_t len) {
    FeedArg arg{&m, 0};
    auto *hdr = static_cast<const nlmsghdr *>(data);
    int left = int(len);
    // nlmsg_ok/nlmsg_next want a mutable header; the walk only reads.
    auto *h = const_cast<nlmsghdr *>(hdr);
    for (; nlmsg_ok(h, left); h = nlmsg_next(h, &left)) {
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
}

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
    // Bursts of route changes overrun the default buffer; a larger one
    // makes resyncs rare (as root the limit of rmem_max does not apply).
    int fdv = nl_socket_get_fd(events);
    if (setsockopt(fdv, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof(receiveBuffer)) != 0)
        setsockopt(fdv, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    mirror.beginResync();
    for (int i = 0; i < 4; i++) {
        rc = nl_cache_mngr_add(mngr, kCacheNames[i], &onChange, &mirror, &caches[i]);
        if (rc < 0) {
            fprintf(stderr, "qarel-linuxcp: netlink %s: %s\n", kCacheNames[i], nl_geterror(rc));
            return false;
        }
    }
    for (int i = 0; i < 4; i++)
        for (nl_object *o = nl_cache_get_first(caches[i]); o != nullptr; o = nl_cache_get_next(o))
            feedObject(mirror, o, false);
    mirror.endResync();
    return true;
}

int Kernel::fd() const { return mngr == nullptr ? -1 : nl_cache_mngr_get_fd(mngr); }

bool Kernel::ready() {
    int rc = nl_cache_mngr_data_ready(mngr);
    if (rc >= 0) return true;
    // An overrun (ENOBUFS) or any other loss: what the caches hold may be
    // behind the kernel, so dump everything again.
    fprintf(stderr, "qarel-linuxcp: netlink: %s, resyncing\n", nl_geterror(rc));
    return resync();
}

bool Kernel::resync() {
    resyncCount++;
    mirror.beginResync();
    for (int i = 0; i < 4; i++) {
        int rc = nl_cache_refill(requests, caches[i]);
        if (rc < 0) {
            fprintf(stderr, "qarel-linuxcp: netlink dump of %s: %s\n", kCacheNames[i], nl_geterror(rc));
            mirror.endResync();
            return false;
        }
    }
    for (int i = 0; i < 4; i++)
        for (nl_object *o = nl_cache_get_first(caches[i]); o != nullptr; o = nl_cache_get_next(o))
            feedObject(mirror, o, false);
    mirror.endResync();
    return true;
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
