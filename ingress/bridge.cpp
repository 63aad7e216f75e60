// Bridge stage: forwards an Ethernet frame inside a bridge by its destination
// MAC address, and the IP checks of bridged ports that run before it.
//
// The data plane neither learns nor floods: both the source and the
// destination address of a frame must be programmed in the bridge, and a
// frame with an unknown address goes to the control plane (without budget),
// which learns and programs.
#include <atomic>
#include <cstring>

#include "core/checksum.h"
#include "core/headers.h"
#include "core/live.h"
#include "core/protocols.h"
#include "egress/neigh.h"
#include "ingress/filter.h"
#include "ingress/stages.h"
#include "state/tables.h"

namespace {

constexpr int kEthMacs = EthHeader::kMacs;

// Sends the Ethernet frame at eth (MAC pair already written) through one of
// the IP bridge tunnel heads of e (kBridgeVxlan to kBridgeEoip).
void sendTunnelHead(packetContext *ctx, const bridge_entry &e, int eth, int len) {
    int ip = pushBridgeHead(ctx->data, eth, len, e);
    if (ip < 0) {
        doDrop(ctx, eth + kEthMacs, len, DropReason::Headroom);
        return;
    }
    sendToNeighbour(ctx, e.nexthop, ip, len, e.ipVersion == 1 ? kEthIpv4 : kEthIpv6);
}

// An unknown address: the control plane learns from the punt, so it must
// carry the bridged frame's own MAC pair (for a pseudowire or a tunnel the
// MAC header area still holds the outer addresses).
void puntUnknown(packetContext *ctx, int iface, int payload, int len) {
    memcpy(ctx->data + QAREL_HEADROOM, ctx->hdr, kEthMacs);
    doPunt(ctx, iface, payload - 2, len, false, PuntReason::Unknown);
}

// Looks up one address of the frame in the bridge and mixes it into the flow
// hash.
bridge_entry *lookupMac(packetContext *ctx, int bridge, const unsigned char *mac) {
    bridge_entry key;
    key.bridge = bridge;
    bridgeMacKey(mac, &key.macLow, &key.macHigh);
    ctx->hash ^= key.macHigh ^ key.macLow;
    return table_lookup_t<bridge_entry>(&bridge_table, &key);
}

// What the IP checks of a bridged port read from an IPv4 or IPv6 packet.
template <class Ace>
struct bridgedIp {
    Ace key;            // packet key for the inbound list
    int total;          // IP packet length T
    int transport;      // transport header position
    bool fragment;      // any fragment
    bool laterFragment; // a fragment other than the first: no transport header
};

// Ports of the packet key; a later fragment carries no transport header.
template <class Ace>
void readPorts(const unsigned char *d, bridgedIp<Ace> &p, int packetEnd) {
    if (!p.laterFragment) packetKeyPorts(d, p.transport, packetEnd, p.key);
}

// Parses the IPv4 header at ip; false when it is truncated.
bool parseBridged(packetContext *ctx, int ip, int len, bridgedIp<ace4_entry> &p) {
    const unsigned char *d = ctx->data;
    if (!Ipv4Header::fits(ip, len)) return false;
    const unsigned char *h = d + ip;
    if (Ipv4Header::ihl(h) < Ipv4Header::kMinIhl) return false;
    p.total = Ipv4Header::totalLength(h);
    if (ip + p.total > frameEnd(len)) return false;
    p.transport = ip + Ipv4Header::headerBytes(h);
    int frag = Ipv4Header::fragment(h);
    p.fragment = (frag & Ipv4Header::kMoreOrOffset) != 0;
    p.laterFragment = (frag & Ipv4Header::kOffsetMask) != 0;
    packetKey4(d + ip, ctx->sgt, p.key);
    readPorts(d, p, ip + p.total);
    ctx->hash ^= packetKeyHash(p.key);
    return true;
}

// Parses the IPv6 header at ip (and a fragment header after it); false when
// either is truncated.
bool parseBridged(packetContext *ctx, int ip, int len, bridgedIp<ace6_entry> &p) {
    const unsigned char *d = ctx->data;
    if (!Ipv6Header::fits(ip, len)) return false;
    p.total = Ipv6Header::payloadLength(d + ip) + Ipv6Header::kSize;
    if (ip + p.total > frameEnd(len)) return false;
    memset(&p.key, 0, sizeof(p.key));
    int next = Ipv6Header::next(d + ip);
    p.transport = ip + Ipv6Header::kSize;
    p.fragment = next == kIpFragment;
    p.laterFragment = false;
    if (p.fragment) {
        if (p.transport + Ipv6Fragment::kSize > ip + p.total) return false;
        next = d[p.transport + Ipv6Fragment::kNext];
        p.laterFragment = Ipv6Fragment::later(d + p.transport);
        p.transport += Ipv6Fragment::kSize;
    }
    packetKey6(d + ip, next, ctx->sgt, p.key);
    readPorts(d, p, ip + p.total);
    ctx->hash ^= packetKeyHash(p.key);
    return true;
}

// The checks of one family; the frame is bridged when they pass.
template <class Ace>
void checkBridgedIp(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len, int ethertype,
                    int mss, int pmtud, const table_head &acl) {
    unsigned char *d = ctx->data;
    int ip = pos + 2;
    bridgedIp<Ace> p;
    if (!parseBridged(ctx, ip, len, p)) {
        doDrop(ctx, pos, len, DropReason::BadHeader);
        return;
    }
    if (pmtud > 0 && p.total > pmtud) {
        doPunt(ctx, iface, pos, len, true, PuntReason::Mtu);
        return;
    }
    int packetEnd = ip + p.total;
    if (mss > 0 && p.key.protocol == kIpTcp && !p.laterFragment && p.transport + TcpHeader::kFlags + 1 <= packetEnd &&
        TcpHeader::syn(d + p.transport))
        adjustMss(d, p.transport, packetEnd, mss);
    // The inbound list: one that was never created lets the frame pass.  A
    // fragment carries no reliable ports and an empty list admits nothing;
    // the first matching entry decides, and only a permit bridges: deny,
    // punt and no match all go to the control plane within the budget.
    if (listCreated(acl)) {
        Ace *e = p.fragment || table_count(&acl) == 0 ? nullptr : search_ace(acl, p.key, p.total);
        if (e == nullptr || e->action != kAclPermit) {
            doPunt(ctx, iface, pos, len, true, PuntReason::Acl);
            return;
        }
    }
    processBridge(ctx, liveLoad(prt->bridge), iface, ip, len, ethertype);
}

}  // namespace

void processBridge(packetContext *ctx, int bridge, int iface, int payload, int len, int ethertype) {
    if (payload < kEthMacs + 2) return doDrop(ctx, payload - 2, len, DropReason::Headroom);
    if (payload > frameEnd(len)) return doDrop(ctx, payload - 2, len, DropReason::Truncated);
    const unsigned char *mac = ctx->hdr;
    bridge_entry *src = lookupMac(ctx, bridge, mac + 6);
    if (src == nullptr) {
        puntUnknown(ctx, iface, payload, len);
        return;
    }
    counterCountAt(src->counters, kBridgeSrcHits, len);
    bridge_entry *dst = lookupMac(ctx, bridge, mac);
    if (dst == nullptr) {
        puntUnknown(ctx, iface, payload, len);
        return;
    }
    counterCountAt(dst->counters, kBridgeDstHits, len);
    if (traceOn()) traceAppend(TraceStage::Bridge, dst->command, bridge, dst->command == 1 ? dst->port : dst->nexthop);

    unsigned char *d = ctx->data;
    int eth = payload - 2 - kEthMacs;  // where the frame's MAC pair goes
    switch (dst->command) {
        case kBridgePort:
            send2subif(ctx, dst->port, payload - 2, len, ethertype);
            return;
        case kBridgeVpls:  // pseudowire: inner label at the bottom, transport on top
            if (!headroomFor(eth, 2 * MplsLabel::kSize + 2)) return doDrop(ctx, payload - 2, len, DropReason::Headroom);
            memcpy(d + eth, mac, kEthMacs);
            writePseudowireLabels(d, eth - 8, dst->label1, dst->label2);
            sendToNeighbour(ctx, dst->nexthop, eth - 8, len, kEthMpls);
            return;
        case kBridgeRouted:  // the frame as a transparent-bridging payload
            if (!headroomFor(eth, 2)) return doDrop(ctx, payload - 2, len, DropReason::Headroom);
            memcpy(d + eth, mac, kEthMacs);
            sendToNeighbour(ctx, dst->nexthop, eth, len, kEthBridged);
            return;
        case kBridgeVxlan:
        case kBridgeUdp:
        case kBridgeIp:
        case kBridgeEtherip:
        case kBridgeEoip:
            if (!headroomFor(eth, 0)) return doDrop(ctx, payload - 2, len, DropReason::Headroom);
            memcpy(d + eth, mac, kEthMacs);
            sendTunnelHead(ctx, *dst, eth, len);
            return;
        default:  // an entry of no kind this stage sends to
            doDrop(ctx, payload - 2, len, DropReason::NoRoute);
            return;
    }
}

void processBridgedIp(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len, int ethertype) {
    if (ethertype == kEthIpv4)
        checkBridgedIp<ace4_entry>(ctx, prt, iface, pos, len, ethertype, liveLoad(prt->tcpmss4in),
                                   liveLoad(prt->pmtud4in), prt->inacl4);
    else
        checkBridgedIp<ace6_entry>(ctx, prt, iface, pos, len, ethertype, liveLoad(prt->tcpmss6in),
                                   liveLoad(prt->pmtud6in), prt->inacl6);
}
