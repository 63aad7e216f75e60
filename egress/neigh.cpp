// Neighbour rewrite and encapsulation: MAC rewrite, label stacks, PPPoE,
// pseudowires and the tunnel headers with their outer IPv4/IPv6 and UDP.
#include "egress/neigh.h"

#include <cstring>

#include "core/checksum.h"
#include "core/frame.h"
#include "egress/subif.h"
#include "state/tables.h"

namespace {

// Room for n more bytes in front of pos.
inline bool room(int pos, int n) { return pos - n >= kEgressReserve; }

// PPPoE session header (and its ethertype) in front of the PPP protocol at
// *pos.
int pushPppoe(unsigned char *data, int *pos, int len, const neigh_entry *n) {
    int p = *pos;
    if (!room(p, 8)) return 1;
    int length = bytesFrom(p, len);
    if (length > kMaxOuterLength) return 1;
    p -= PppoeHeader::kSize;
    data[p + PppoeHeader::kVersionType] = PppoeHeader::kVersionType1;
    data[p + PppoeHeader::kCode] = 0x00;  // session data
    put16(data + p + PppoeHeader::kSession, uint32_t(n->tunParam) & 0xffff);
    put16(data + p + PppoeHeader::kLength, uint32_t(length));
    p -= 2;
    put16(data + p, kEthPppoe);
    *pos = p;
    return 0;
}

// PPPoE: PPP protocol, session header, ethertype 0x8864.
int encapPppoe(unsigned char *data, int *pos, int len, const neigh_entry *n, int ethertype) {
    int p = *pos;
    // the bridging header may take two bytes in front of the ethertype
    if (!room(p, 10)) return 1;
    if (pushPppProtocol(data, &p, ethertype) != 0) return 1;
    if (pushPppoe(data, &p, len, n) != 0) return 1;
    *pos = p;
    return 0;
}

// Pseudowire head end: the header buffer becomes the inner Ethernet header,
// the pseudowire and transport labels go in front, and the outer MACs take
// the header buffer's place.
int encapPseudowire(packetContext *ctx, int *pos, const neigh_entry *n) {
    int p = *pos;
    if (!room(p, 22)) return 1;
    unsigned char *data = ctx->data;
    memcpy(data + p - 12, ctx->hdr, 12);
    p -= 12;
    p -= 2 * MplsLabel::kSize;
    writePseudowireLabels(data, p, n->srcPort, n->dstPort);
    p -= 2;
    put16(data + p, kEthMpls);
    memcpy(ctx->hdr, n->pwDmac, 6);
    memcpy(ctx->hdr + 6, n->pwSmac, 6);
    *pos = p;
    return 0;
}

// Label stack neighbour: up to 10 labels, label 1 innermost.
int encapLabels(unsigned char *data, int *pos, int *ethertype, const neigh_entry *n) {
    int count = n->tunParam;
    if (count < 1) return 0;
    if (count > 10) count = 10;
    int p = *pos;
    // the first label covers the ethertype and two bytes in front of it
    if (!room(p, 4 * count)) return 1;
    int32_t labels[10] = {n->dstPort,
                          n->srcPort,
                          int32_t(n->srcAddr[0]),
                          int32_t(n->srcAddr[1]),
                          int32_t(n->srcAddr[2]),
                          int32_t(n->srcAddr[3]),
                          int32_t(n->dstAddr[0]),
                          int32_t(n->dstAddr[1]),
                          int32_t(n->dstAddr[2]),
                          int32_t(n->dstAddr[3])};
    p += 2;
    for (int i = 0; i < count; i++) {
        p -= 4;
        putLabel(data + p, labels[i], i == 0 && *ethertype != kEthMpls);
    }
    p -= 2;
    put16(data + p, kEthMpls);
    *pos = p;
    *ethertype = kEthMpls;
    return 0;
}

// The tunnel payloads that go inside an outer IP header: builds the inner
// header for the neighbour's code and returns the outer IP protocol and
// whether a UDP header goes in between, or -1 to drop.
int encapTunnel(packetContext *ctx, neigh_entry *n, int *pos, int *len, int ethertype, bool *udp) {
    unsigned char *data = ctx->data;
    int p = *pos;
    *udp = false;
    switch (n->command) {
        case kNeighGre:  // the base header: no flags, version 0; the ethertype is its protocol
            if (!room(p, GreHeader::kProtocol)) return -1;
            p -= GreHeader::kProtocol;
            put16(data + p + GreHeader::kFlags, 0x0000);
            *pos = p;
            return kIpGre;
        case kNeighL2tp2: {
            if (!room(p, 12)) return -1;
            if (pushPppProtocol(data, &p, ethertype) != 0) return -1;
            // flags with the offset field, version 2; tunnel and session id;
            // offset size 0; the PPP address and control bytes
            p -= 10;
            put16(data + p + L2tp2Header::kFlags, L2tp2Header::kHasOffset | L2tp2Header::kVersion);
            put32(data + p + 2, uint32_t(n->tunParam));
            put16(data + p + 6, 0x0000);
            data[p + 8] = L2tp2Header::kPppAddress;
            data[p + 9] = L2tp2Header::kPppControl;
            *pos = p;
            *udp = true;
            return kIpUdp;
        }
        case kNeighIpip: {
            int proto = ipProtocolOf(ethertype);
            if (proto < 0) return -1;
            *pos = p + 2;
            return proto;
        }
        case kNeighEsp:
            if (encapEsp(ctx, n, pos, len, ethertype) != 0) return -1;
            return kIpEsp;
        case kNeighOpenvpn:
            if (encapOpenvpn(ctx, n, pos, len, ethertype) != 0) return -1;
            *udp = true;
            return kIpUdp;
        case kNeighWireguard:
            if (encapWireguard(ctx, n, pos, len, ethertype) != 0) return -1;
            *udp = true;
            return kIpUdp;
        case kNeighAmt:  // version 0, multicast data, over the ethertype's bytes
            data[p] = AmtHeader::kTypeData;
            data[p + 1] = 0x00;
            *udp = true;
            return kIpUdp;
        case kNeighGtp: {
            if (!room(p, GtpHeader::kSize - 2)) return -1;
            int length = bytesFrom(p + 2, *len);
            if (length > kMaxOuterLength) return -1;
            p -= GtpHeader::kSize - 2;
            data[p + GtpHeader::kFlags] = GtpHeader::kFlagsPlain;
            data[p + GtpHeader::kType] = GtpHeader::kTypeGpdu;
            put16(data + p + GtpHeader::kLength, uint32_t(length));
            put32(data + p + GtpHeader::kTeid, uint32_t(n->tunParam));
            *pos = p;
            *udp = true;
            return kIpUdp;
        }
        case kNeighL2tp3:
            if (!room(p, L2tp3Header::kSize + 2)) return -1;
            if (pushPppProtocol(data, &p, ethertype) != 0) return -1;
            p -= L2tp3Header::kSize;
            put32(data + p + L2tp3Header::kSession, uint32_t(n->tunParam));
            *pos = p;
            return kIpL2tp;
        case kNeighTmux: {
            int proto = ipProtocolOf(ethertype);
            if (proto < 0) return -1;
            if (!room(p, 2)) return -1;
            p -= 2;
            int length = bytesFrom(p, *len);
            if (length > kMaxOuterLength) return -1;
            put16(data + p + TmuxHeader::kLength, uint32_t(length));
            data[p + TmuxHeader::kProtocol] = uint8_t(proto);
            data[p + TmuxHeader::kCheck] = uint8_t(data[p] ^ data[p + 1] ^ data[p + 2]);
            *pos = p;
            return kIpTmux;
        }
        default:
            return -1;
    }
}

}  // namespace

int pushPppProtocol(unsigned char *data, int *pos, int ethertype) {
    int proto = pppProtocolOf(ethertype);
    if (proto < 0) return 1;
    int p = *pos;
    if (ethertype == kEthBridged) {
        if (!room(p, PppHeader::kBridgingSize)) return 1;
        put16(data + p, PppHeader::kBridgingFlags);
        p -= PppHeader::kBridgingSize;
    }
    put16(data + p, uint32_t(proto));
    *pos = p;
    return 0;
}

namespace {

// The checksum of the option-less IPv4 header at h (its field zero), stored:
// the ten words summed inline, which for 20 bytes costs a fifth of the
// general loop of calcIPsum.
inline void ipv4Checksum20(unsigned char *h) {
    uint64_t s = 0;
    for (int i = 0; i < Ipv4Header::kSize; i += 4) {
        uint32_t w;
        memcpy(&w, h + i, 4);
        s += w;
    }
    s = (s >> 32) + (s & 0xffffffffu);
    s = (s >> 16) + (s & 0xffff);
    s = (s >> 16) + (s & 0xffff);
    s = (s >> 16) + (s & 0xffff);
    storeHost16(h + Ipv4Header::kChecksum, uint16_t(~s));
}

}  // namespace

void writeIpv4Header(unsigned char *data, int ip, int len, int protocol, uint32_t src, uint32_t dst) {
    unsigned char *h = data + ip;
    h[Ipv4Header::kVersionIhl] = Ipv4Header::kVersionNoOptions;
    h[Ipv4Header::kTos] = 0x00;
    put16(h + Ipv4Header::kTotalLength, uint32_t(bytesFrom(ip, len)));
    put32(h + Ipv4Header::kId, 0);  // and the fragment field
    h[Ipv4Header::kTtl] = 255;
    h[Ipv4Header::kProtocol] = uint8_t(protocol);
    put32(h + Ipv4Header::kSrc, src);
    put32(h + Ipv4Header::kDst, dst);
    put16(h + Ipv4Header::kChecksum, 0);
    ipv4Checksum20(h);
}

void writeIpv6Header(unsigned char *data, int ip, int len, int protocol, const uint32_t src[4], const uint32_t dst[4]) {
    unsigned char *h = data + ip;
    put32(h + Ipv6Header::kVersionClass, Ipv6Header::kFirstWord);
    put16(h + Ipv6Header::kPayloadLength, uint32_t(bytesFrom(ip, len) - Ipv6Header::kSize));
    h[Ipv6Header::kNext] = uint8_t(protocol);
    h[Ipv6Header::kHopLimit] = 255;
    for (int i = 0; i < 4; i++) {
        put32(h + Ipv6Header::kSrc + 4 * i, src[i]);
        put32(h + Ipv6Header::kDst + 4 * i, dst[i]);
    }
}

namespace {

// What a bridge tunnel head puts between the outer IP header and the frame,
// and the outer header's protocol.
struct BridgeHead {
    int bytes;
    int protocol;
};

BridgeHead bridgeHeadOf(int command) {
    switch (command) {
        case kBridgeVxlan: return {UdpHeader::kSize + VxlanHeader::kSize, kIpUdp};
        case kBridgeUdp: return {UdpHeader::kSize, kIpUdp};
        case kBridgeEtherip: return {EtheripHeader::kSize, kIpEtherip};
        case kBridgeEoip: return {EoipHeader::kSize, kIpGre};
        default: return {0, kIpEthernet};  // kBridgeIp: the frame right behind the IP header
    }
}

// The UDP header of the VXLAN and Ethernet-over-UDP heads: checksum 0 over
// IPv4, computed over IPv6.
void writeBridgeUdp(unsigned char *data, int udp, int ip, bool v4, int len, const bridge_entry &e) {
    writeUdpHeader(data, udp, len, e.srcPort, e.dstPort);
    if (!v4) writeUdp6Checksum(data, ip, len);
}

}  // namespace

int pushBridgeHead(unsigned char *data, int eth, int len, const bridge_entry &e) {
    BridgeHead head = bridgeHeadOf(e.command);
    bool v4 = e.ipVersion == 1;
    int start = eth - head.bytes;
    int ip = start - (v4 ? Ipv4Header::kSize : Ipv6Header::kSize);
    // room for the outer header and the ethertype written in front of it
    if (!headroomFor(ip, 2)) return -1;
    if (v4)
        writeIpv4Header(data, ip, len, head.protocol, e.srcAddr[0], e.dstAddr[0]);
    else
        writeIpv6Header(data, ip, len, head.protocol, e.srcAddr, e.dstAddr);
    unsigned char *h = data + start;
    switch (e.command) {
        case kBridgeVxlan: {
            unsigned char *x = data + eth - VxlanHeader::kSize;
            put32(x + VxlanHeader::kFlags, VxlanHeader::kFlagI);
            put32(x + VxlanHeader::kVni, (uint32_t(e.instance) & 0xFFFFFFu) << 8);
            writeBridgeUdp(data, start, ip, v4, len, e);
            break;
        }
        case kBridgeUdp:
            writeBridgeUdp(data, start, ip, v4, len, e);
            break;
        case kBridgeEtherip:
            put16(h, EtheripHeader::kVersion3);
            break;
        case kBridgeEoip:
            put16(h + EoipHeader::kFlags, EoipHeader::kFlagsVersion);
            put16(h + EoipHeader::kProtocol, EoipHeader::kProtocolEoip);
            put16(h + EoipHeader::kFrameLength, uint32_t(frameEnd(len) - eth));
            h[EoipHeader::kTunnelId] = uint8_t(e.instance);
            h[EoipHeader::kTunnelId + 1] = uint8_t(e.instance >> 8);
            break;
        default:
            break;
    }
    return ip;
}

void writePseudowireLabels(unsigned char *data, int at, int32_t transport, int32_t pseudowire) {
    putLabel(data + at, transport, false);
    putLabel(data + at + MplsLabel::kSize, pseudowire, true);
}

void writeNshHeader(unsigned char *data, int at, uint32_t path, uint32_t index, int next) {
    unsigned char *h = data + at;
    // version 0, O and U clear, TTL 63, length 2 words
    put16(h, uint32_t(63) << NshHeader::kTtlShift | NshHeader::kMinWords);
    h[NshHeader::kMdType] = 0x02;
    h[NshHeader::kNext] = uint8_t(next);
    put32(h + NshHeader::kPath, path << 8 | (index & 0xff));
}

void writePolkaHeader(unsigned char *data, int at, bool multipath, int ttl, int ethertype, const uint32_t routeId[4]) {
    unsigned char *h = data + at;
    h[PolkaHeader::kVersion] = multipath ? 1 : 0;
    h[PolkaHeader::kTtl] = uint8_t(ttl);
    put16(h + PolkaHeader::kNext, uint32_t(ethertype));
    for (int i = 0; i < 4; i++) put32(h + PolkaHeader::kRouteId + 4 * i, routeId[i]);
}

void writeUdpHeader(unsigned char *data, int udp, int len, int srcPort, int dstPort) {
    put16(data + udp + UdpHeader::kSrcPort, uint32_t(srcPort));
    put16(data + udp + UdpHeader::kDstPort, uint32_t(dstPort));
    put16(data + udp + UdpHeader::kLength, uint32_t(bytesFrom(udp, len)));
    put16(data + udp + UdpHeader::kChecksum, 0);
}

void writeUdp6Checksum(unsigned char *data, int ip, int len) {
    // pseudo header: addresses, length, protocol; then the datagram
    unsigned char *h = data + ip;
    unsigned char *u = h + Ipv6Header::kSize;
    int payload = bytesFrom(ip + Ipv6Header::kSize, len);
    unsigned char pseudo[4];
    put16(pseudo, 0);
    put16(pseudo + 2, kIpUdp);
    int s = calcIPsum(h, Ipv6Header::kSrc, 2 * Ipv6Header::kAddrBytes, 0);
    s = calcIPsum(u, UdpHeader::kLength, 2, s);  // the UDP length equals the payload length
    s = calcIPsum(pseudo, 0, 4, s);
    s = calcIPsum(u, 0, payload, s);
    uint16_t sum = uint16_t(~s);
    if (sum == 0) sum = 0xffff;
    storeHost16(u + UdpHeader::kChecksum, sum);
}

int pushUdp(unsigned char *data, int *pos, int len, const neigh_entry *n) {
    int p = *pos;
    if (!room(p, UdpHeader::kSize)) return 1;
    p -= UdpHeader::kSize;
    if (bytesFrom(p, len) > kMaxOuterLength) return 1;
    writeUdpHeader(data, p, len, n->srcPort, n->dstPort);
    *pos = p;
    return 0;
}

int pushOuterIp(unsigned char *data, int *pos, int len, const neigh_entry *n, int protocol, bool udp,
                int *ethertype) {
    int p = *pos;
    if (n->tunFamily == 1) {
        if (!room(p, Ipv4Header::kSize + 2)) return 1;
        p -= Ipv4Header::kSize;
        if (bytesFrom(p, len) > kMaxOuterLength) return 1;
        writeIpv4Header(data, p, len, protocol, n->srcAddr[0], n->dstAddr[0]);
        p -= 2;
        put16(data + p, kEthIpv4);
        *ethertype = kEthIpv4;
    } else {
        if (!room(p, Ipv6Header::kSize + 2)) return 1;
        p -= Ipv6Header::kSize;
        if (bytesFrom(p, len) - Ipv6Header::kSize > kMaxOuterLength) return 1;
        writeIpv6Header(data, p, len, protocol, n->srcAddr, n->dstAddr);
        if (udp) writeUdp6Checksum(data, p, len);
        p -= 2;
        put16(data + p, kEthIpv6);
        *ethertype = kEthIpv6;
    }
    *pos = p;
    return 0;
}

extern "C" void send2neigh(packetContext *ctx, neigh_entry *n, int pos, int len, int ethertype) {
    counterCountAt(n->counters, 0, len);
    memcpy(ctx->hdr, n->dmac, 6);
    memcpy(ctx->hdr + 6, n->smac, 6);
    if (ctx->data == nullptr || !frameHas(pos, 2, len)) return;
    if (n->aclport != n->port && runOutputFeatures(ctx, n->aclport, &pos, &len, &ethertype) != 0) return;
    unsigned char *data = ctx->data;
    switch (n->command) {
        case kNeighPlain:
            break;
        case kNeighPppoe:
            if (encapPppoe(data, &pos, len, n, ethertype) != 0) return;
            ethertype = kEthPppoe;
            break;
        case kNeighPwhe:
            if (encapPseudowire(ctx, &pos, n) != 0) return;
            ethertype = kEthMpls;
            break;
        case kNeighLabels:
            if (encapLabels(data, &pos, &ethertype, n) != 0) return;
            break;
        case kNeighPppoePw:
            if (encapPppoe(data, &pos, len, n, ethertype) != 0) return;
            if (encapPseudowire(ctx, &pos, n) != 0) return;
            ethertype = kEthMpls;
            break;
        default: {
            bool udp = false;
            int proto = encapTunnel(ctx, n, &pos, &len, ethertype, &udp);
            if (proto < 0) return;
            if (udp && pushUdp(data, &pos, len, n) != 0) return;
            if (pushOuterIp(data, &pos, len, n, proto, udp, &ethertype) != 0) return;
            break;
        }
    }
    send2subif(ctx, n->port, pos, len, ethertype);
}
