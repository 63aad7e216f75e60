// The express lane's hand-over of frames to tunnel neighbours (handOver,
// ingress/express.h), apart from the lane's own code so that it weighs on
// none of the lane's frames.
#include "egress/neigh.h"
#include "ingress/express.h"

namespace express {

template <int F>
bool handOver(packetContext *ctx, CounterId rx, int port, int len, const Lane *pre, Tally *t, bool received,
              vrf2rib_entry *vrf) {
    unsigned char *d = ctx->data;
    Lane l;
    uint32_t e = laneFind<F>(d, port, len, pre, vrf, l);
    if (e == 0) return false;
    uint32_t handle = fib4_handle(e);
    int32_t nexthop;
    CounterId route;
    if (e & kFibHop) {
        nexthop = fib4_hopOf(e);
        route = CounterId(tree_placedGuess(handle));
    } else {
        auto *r = static_cast<RouteEntry<F> *>(tree_recordAt(handle));
        if (r->command != kRouteNexthop) return false;
        nexthop = r->nexthop;
        route = counterIdOf(r->counters);
    }
    neigh_entry *n = neigh_find(nexthop);
    if (n == nullptr || !(portExpressOf(n->aclport) & (F == 4 ? kExpressHand4 : kExpressHand6))) return false;
    // The hash word as the full path leaves it (bundles and VLAN tags on the
    // way out pick by it): the lane's checks of a frame handed in alone
    // compute it.
    ctx->hash = l.hash;
    ctx->sgt = 0;
    laneStepTtl<F>(d, l);
    int frame = EthHeader::kSize + l.total;
    CounterPair *row = t != nullptr ? t->row : counterRow();
    laneCounts(row, rx, F == 4 ? kIfaceIpv4 : kIfaceIpv6, l.v, route, len, frame, t, received);
    send2neigh(ctx, n, kIp - EthHeader::kTypeBytes, frame, F == 4 ? kEthIpv4 : kEthIpv6);
    return true;
}

template bool handOver<4>(packetContext *, CounterId, int, int, const Lane *, Tally *, bool, vrf2rib_entry *);
template bool handOver<6>(packetContext *, CounterId, int, int, const Lane *, Tally *, bool, vrf2rib_entry *);

}  // namespace express
