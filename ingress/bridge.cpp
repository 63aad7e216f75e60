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
#include "ingress/stages.h"
#include "state/tables.h"

namespace {

constexpr int kEthMacs = 12;

// An option of a live port record: the command thread stores it while
// packets read it.
inline int32_t option(const int32_t &field) {
    return std::atomic_ref<int32_t>(const_cast<int32_t &>(field)).load(std::memory_order_relaxed);
}  // destination and source MAC

// Label stack entry with traffic class 0 and TTL 255.
inline uint32_t labelWord(int32_t label, bool bottom) {
    return (uint32_t(label) & 0xFFFFFu) << 12 | (bottom ? 0x100u : 0u) | 0xFFu;
}

// The outer IPv4 header of a bridge tunnel head at ip.
void putIpv4(unsigned char *d, int ip, int len, int protocol, const bridge_entry &e) {
    unsigned char *h = d + ip;
    h[0] = 0x45;
    h[1] = 0;
    put16(h + 2, uint32_t(frameEnd(len) - ip));
    put32(h + 4, 0);
    h[8] = 255;
    h[9] = uint8_t(protocol);
    put32(h + 12, e.srcAddr[0]);
    put32(h + 16, e.dstAddr[0]);
    ipv4HeaderChecksum(h, 20);
}

// The outer IPv6 header of a bridge tunnel head at ip.
void putIpv6(unsigned char *d, int ip, int len, int protocol, const bridge_entry &e) {
    unsigned char *h = d + ip;
    put32(h, 0x60000000u);
    put16(h + 4, uint32_t(frameEnd(len) - ip - 40));
    h[6] = uint8_t(protocol);
    h[7] = 255;
    for (int i = 0; i < 4; i++) {
        put32(h + 8 + 4 * i, e.srcAddr[i]);
        put32(h + 24 + 4 * i, e.dstAddr[i]);
    }
}

// The UDP header of the VXLAN and Ethernet-over-UDP heads.  Over IPv4 the
// checksum is 0 (none); IPv6 has no header checksum of its own, and its
// receivers drop UDP without one, so there it is computed over the pseudo
// header, the UDP header and the whole frame.
void putUdp(unsigned char *d, int udp, int ip, bool v4, int len, const bridge_entry &e) {
    unsigned char *u = d + udp;
    int length = frameEnd(len) - udp;
    put16(u, uint32_t(e.srcPort));
    put16(u + 2, uint32_t(e.dstPort));
    put16(u + 4, uint32_t(length));
    put16(u + 6, 0);
    if (v4) return;
    unsigned char pseudo[8];
    put32(pseudo, uint32_t(length));
    put32(pseudo + 4, 17);
    int sum = calcIPsum(d, ip + 8, 32, calcIPsum(pseudo, 0, 8, 0));
    sum = calcIPsum(d, udp, length, sum);
    uint16_t check = uint16_t(~sum);
    storeHost16(u + 6, check == 0 ? 0xFFFF : check);
}

// Sends the Ethernet frame at eth (MAC pair already written) through one of
// the IP bridge tunnel heads of e (codes 4 to 8).
void sendTunnelHead(packetContext *ctx, const bridge_entry &e, int eth, int len) {
    // bytes between the outer IP header and the frame, and the IP protocol
    static constexpr int kShim[] = {0, 0, 0, 0, 16, 8, 0, 2, 8};
    static constexpr int kProtocol[] = {0, 0, 0, 0, 17, 17, 143, 97, 47};
    unsigned char *d = ctx->data;
    bool v4 = e.ipVersion == 1;
    int start = eth - kShim[e.command];
    int ip = start - (v4 ? 20 : 40);
    // room for the outer header and the ethertype written in front of it
    if (!headroomFor(ip, 2)) {
        doDrop(ctx, eth + kEthMacs, len);
        return;
    }
    if (v4)
        putIpv4(d, ip, len, kProtocol[e.command], e);
    else
        putIpv6(d, ip, len, kProtocol[e.command], e);
    switch (e.command) {
        case 4:  // VXLAN: flags with the I bit, 24-bit network identifier
            put32(d + eth - 8, 0x08000000u);
            put32(d + eth - 4, (uint32_t(e.instance) & 0xFFFFFFu) << 8);
            putUdp(d, start, ip, v4, len, e);
            break;
        case 5:  // Ethernet directly over UDP
            putUdp(d, start, ip, v4, len, e);
            break;
        case 7:  // EtherIP: version 3, reserved bits zero
            d[start] = 0x30;
            d[start + 1] = 0x00;
            break;
        case 8:  // EoIP: GRE with key bit and version 1, frame length, tunnel id
            d[start] = 0x20;
            d[start + 1] = 0x01;
            d[start + 2] = 0x64;
            d[start + 3] = 0x00;
            put16(d + start + 4, uint32_t(frameEnd(len) - eth));
            d[start + 6] = uint8_t(e.instance);
            d[start + 7] = uint8_t(e.instance >> 8);
            break;
        default:  // 6: Ethernet directly over IP
            break;
    }
    sendToNeighbour(ctx, e.nexthop, ip, len, v4 ? 0x0800 : 0x86dd);
}

// An unknown address: the control plane learns from the punt, so it must
// carry the bridged frame's own MAC pair (for a pseudowire or a tunnel the
// MAC header area still holds the outer addresses).
void puntUnknown(packetContext *ctx, int iface, int payload, int len) {
    memcpy(ctx->data + QAREL_HEADROOM, ctx->hdr, kEthMacs);
    doPunt(ctx, iface, payload - 2, len, false);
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

// MSS clamp of a TCP SYN whose header starts at tcp and whose segment ends at
// end: the MSS option is lowered to clamp and the checksum adjusted.
void clampMss(unsigned char *d, int tcp, int end, int clamp) {
    if (tcp + 20 > end) return;
    int hlen = 4 * (d[tcp + 12] >> 4);
    if (hlen <= 20 || tcp + hlen > end) return;
    int mss = -1;
    for (int p = tcp + 20; p < tcp + hlen;) {
        int kind = d[p];
        if (kind == 0) break;
        if (kind == 1) {
            p++;
            continue;
        }
        if (p + 1 >= tcp + hlen) break;
        int olen = d[p + 1];
        if (olen < 3) olen = 2;
        if (kind == 2 && olen >= 4 && p + 4 <= tcp + hlen) mss = p + 2;
        p += olen;
    }
    if (mss < 0 || get16(d + mss) <= clamp) return;
    int before = calcIPsum(d, tcp, hlen, 0);
    put16(d + mss, uint32_t(clamp));
    int after = calcIPsum(d, tcp, hlen, 0);
    checksumAdjust(d + tcp + 16, before, after);
}

// Matching against the entries of a bridged port's inbound list comes with
// the access lists; until then no entry matches, and a frame that matches no
// entry is handed to the control plane.
bool bridgedAclPermits(table_head *acl, int total) { return false; }

}  // namespace

void processBridge(packetContext *ctx, int bridge, int iface, int payload, int len, int ethertype) {
    if (payload < kEthMacs + 2 || payload > frameEnd(len)) {
        doDrop(ctx, payload - 2, len);
        return;
    }
    const unsigned char *mac = ctx->hdr;
    bridge_entry *src = lookupMac(ctx, bridge, mac + 6);
    if (src == nullptr) {
        puntUnknown(ctx, iface, payload, len);
        return;
    }
    countPacket(src->srcPackets, src->srcBytes, len);
    bridge_entry *dst = lookupMac(ctx, bridge, mac);
    if (dst == nullptr) {
        puntUnknown(ctx, iface, payload, len);
        return;
    }
    countPacket(dst->dstPackets, dst->dstBytes, len);

    unsigned char *d = ctx->data;
    int eth = payload - 2 - kEthMacs;  // where the frame's MAC pair goes
    switch (dst->command) {
        case 1:
            send2subif(ctx, dst->port, payload - 2, len, ethertype);
            return;
        case 2:  // VPLS pseudowire: inner label at the bottom, transport on top
            if (!headroomFor(eth, 8 + 2)) break;
            memcpy(d + eth, mac, kEthMacs);
            put32(d + eth - 4, labelWord(dst->label2, true));
            put32(d + eth - 8, labelWord(dst->label1, false));
            sendToNeighbour(ctx, dst->nexthop, eth - 8, len, 0x8847);
            return;
        case 3:  // routed MAC: the frame as a transparent-bridging payload
            if (!headroomFor(eth, 2)) break;
            memcpy(d + eth, mac, kEthMacs);
            sendToNeighbour(ctx, dst->nexthop, eth, len, 0x6558);
            return;
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
            if (!headroomFor(eth, 0)) break;
            memcpy(d + eth, mac, kEthMacs);
            sendTunnelHead(ctx, *dst, eth, len);
            return;
        default:
            break;
    }
    doDrop(ctx, payload - 2, len);
}

void processBridgedIp(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len, int ethertype) {
    unsigned char *d = ctx->data;
    int ip = pos + 2;
    int end = frameEnd(len);
    int total, transport, protocol, mss, pmtud;
    bool fragment, tailFragment;
    table_head *acl;
    if (ethertype == 0x0800) {
        if (!frameHas(ip, 20, len)) goto drop;
        int ihl = d[ip] & 0x0F;
        if (ihl < 5) goto drop;
        total = get16(d + ip + 2);
        if (ip + total > end) goto drop;
        transport = ip + 4 * ihl;
        protocol = d[ip + 9];
        int frag = get16(d + ip + 6);
        fragment = (frag & 0x3FFF) != 0;
        tailFragment = (frag & 0x1FFF) != 0;
        ctx->hash ^= get32(d + ip + 12) ^ get32(d + ip + 16);
        mss = option(prt->tcpmss4in);
        pmtud = option(prt->pmtud4in);
        acl = &prt->inacl4;
    } else {
        if (!frameHas(ip, 40, len)) goto drop;
        total = get16(d + ip + 4) + 40;
        if (ip + total > end) goto drop;
        protocol = d[ip + 6];
        transport = ip + 40;
        fragment = protocol == 44;
        tailFragment = false;
        if (fragment) {
            if (transport + 8 > ip + total) goto drop;
            protocol = d[transport];
            tailFragment = (get16(d + transport + 2) & 0xFFF8) != 0;
            transport += 8;
        }
        for (int i = 0; i < 8; i++) ctx->hash ^= get32(d + ip + 8 + 4 * i);
        mss = option(prt->tcpmss6in);
        pmtud = option(prt->pmtud6in);
        acl = &prt->inacl6;
    }
    {
        int packetEnd = ip + total;
        // ports of the first (or only) fragment; ICMP identifiers cancel out
        uint32_t ports = 0;
        if (!tailFragment && (protocol == 6 || protocol == 17) && transport + 4 <= packetEnd)
            ports = get16(d + transport) ^ get16(d + transport + 2);
        ctx->hash ^= uint32_t(protocol) ^ ports;
        if (pmtud > 0 && total > pmtud) {
            doPunt(ctx, iface, pos, len, true);
            return;
        }
        if (mss > 0 && protocol == 6 && !tailFragment && transport + 14 <= packetEnd &&
            (d[transport + 13] & 0x02) != 0)
            clampMss(d, transport, packetEnd, mss);
        // The inbound list: one that was never created lets the frame pass.
        // A fragment carries no reliable ports and an empty list admits
        // nothing; both go to the control plane within the budget.
        if (table_records(acl) != nullptr) {
            if (fragment || table_count(acl) == 0 || !bridgedAclPermits(acl, total)) {
                doPunt(ctx, iface, pos, len, true);
                return;
            }
        }
    }
    processBridge(ctx, option(prt->bridge), iface, pos + 2, len, ethertype);
    return;
drop:
    doDrop(ctx, pos, len);
}
