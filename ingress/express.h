// The express lane: routed IPv4 and IPv6 frames whose receiving and sending
// ports and VRF have no feature switched on (state/direct.h, portExpress)
// and whose route leads straight to a plain neighbour.  It does what the
// full path (classify, forward, output, send2neigh, send2subif) does for
// such a frame, with the same counters and the same bytes on the wire, in a
// fraction of the work.
#pragma once

#include "core/checksum.h"
#include "core/counters.h"
#include "ingress/stages.h"
#include "qarel.h"
#include "state/tables.h"

// Forwards the frame of length len received on port and returns true, or
// returns false with nothing changed or counted when the frame needs the
// full path.  rx is the counter block of the receiving port (ctx->stat's);
// its receive pair is the caller's to count.
bool expressForward(packetContext *ctx, CounterId rx, int port, int len);

// The VRF of a port the express lane may route family F from, or null.
template <int F>
inline vrf2rib_entry *expressVrf(int port) {
    uint64_t hot = portExpressOf(port);
    if (!(hot & (F == 4 ? kExpressIn4 : kExpressIn6))) return nullptr;
    return F == 4 ? vrf2rib4_find(portExpressVrf(hot)) : vrf2rib6_find(portExpressVrf(hot));
}

// Starts the loads the express lane will need for the frame in buffer (its
// VRF's first lookup step), for frames a burst reaches later.  Reads only
// what lies inside the frame.
inline void expressPrefetch(const unsigned char *buffer, int port, int len) {
    if (buffer == nullptr || len < 54) return;
    const unsigned char *h = buffer + QAREL_HEADROOM + 14;
    int ethertype = get16(buffer + kRxEthertypePos);
    if (ethertype == 0x0800) {
        if (vrf2rib_entry *v = expressVrf<4>(port)) route4_prefetch(v, get32(h + 16));
    } else if (ethertype == 0x86dd) {
        if (vrf2rib_entry *v = expressVrf<6>(port)) {
            uint32_t dst[4] = {get32(h + 24), get32(h + 28), get32(h + 32), get32(h + 36)};
            route6_prefetch(v, dst);
        }
    }
}
