// Tunnel termination: a packet to a local address that matched a tunnel
// entry loses its tunnel headers according to the entry's kind, and the inner
// packet continues as received on the tunnel interface.
//
// Each kind checks what it reads: every read is bounded by the frame, a
// header that is cut, has another version or lengths that do not fit is
// dropped and counted, and control messages (L2TP control, PPP control
// protocols, AMT and GTP messages that are not data) go to the control plane
// without budget.  The inner ethertype is written in the two bytes in front of
// the inner packet and classification restarts there.
#include "ingress/tunnel.h"

#include "core/checksum.h"
#include "core/headers.h"
#include "core/protocols.h"
#include "ingress/ip.h"
#include "ingress/stages.h"
#include "state/tables.h"

namespace {

// The packet being terminated; pos is where a drop or punt reports it from.
struct Rx {
    packetContext *ctx;
    unsigned char *d;
    int iface;
    int pos;
    int tp;
    int len;

    bool has(int at, int n) const { return frameHas(at, n, len); }
    // Ends the frame (a malformed or cut tunnel header); the result is what
    // the kind returns.
    int drop() const {
        doDrop(ctx, pos, len, DropReason::BadHeader);
        return -1;
    }
    int puntFree() const {
        doPunt(ctx, iface, pos, len, false, PuntReason::Control);
        return -1;
    }
    // The inner packet starts at at with ethertype et: written in front of it.
    int inner(int at, int et) const {
        put16(d + at - 2, uint32_t(et));
        return at - 2;
    }
};

// Ethertype of an IP packet at at from its version nibble; 0 for none.
int versionEthertype(const Rx &r, int at) {
    if (!r.has(at, 1)) return 0;
    return ipVersionEthertype(r.d[at]);
}

// A PPP frame from its protocol field at at (L2TPv2 after the address and
// control bytes, L2TPv3).  Bridged frames carry a 2-byte bridging header
// between the protocol and the inner Ethernet frame.
int pppPayload(const Rx &r, int at) {
    if (!r.has(at, PppHeader::kProtocolSize)) return r.drop();
    int protocol = get16(r.d + at);
    if (protocol >= PppHeader::kControl) return r.puntFree();  // link and network control protocols
    int et = pppEthertype(protocol);
    if (et == 0) return r.drop();
    if (et == kEthBridged) {
        if (!r.has(at, PppHeader::kProtocolSize + PppHeader::kBridgingSize)) return r.drop();
        return r.inner(at + PppHeader::kProtocolSize + PppHeader::kBridgingSize, et);
    }
    return r.inner(at + PppHeader::kProtocolSize, et);
}

// GRE: only the 4-byte base header (no checksum, key, sequence or routing,
// version 0) is carried; its protocol field is the inner ethertype.
int gre(const Rx &r) {
    if (!GreHeader::fits(r.tp, r.len)) return r.drop();
    if (get16(r.d + r.tp + GreHeader::kFlags) != 0) return r.drop();
    return r.tp + GreHeader::kProtocol;
}

// L2TPv2 data message: flags and version, optional length, tunnel and
// session ids, optional sequence numbers, optional offset, then the PPP
// frame (address and control bytes 0xff 0x03 when present).
int l2tp2(Rx &r) {
    const unsigned char *d = r.d;
    int h = r.tp + UdpHeader::kSize;
    if (!L2tp2Header::fits(h, r.len)) return r.drop();
    int flags = get16(d + h + L2tp2Header::kFlags);
    if (flags & L2tp2Header::kControl) return r.puntFree();  // control message
    if ((flags & L2tp2Header::kVersionMask) != L2tp2Header::kVersion) return r.drop();
    int at = h + L2tp2Header::kSize;
    if (flags & L2tp2Header::kHasLength) {
        if (!r.has(at, 2)) return r.drop();
        int length = get16(d + at);
        if (length < L2tp2Header::kMinLength || !r.has(h, length)) return r.drop();
        r.len = h + length - QAREL_HEADROOM;
        at += 2;
    }
    at += 4;  // tunnel and session id
    if (flags & L2tp2Header::kHasSequence) at += 4;  // Ns and Nr
    if (flags & L2tp2Header::kHasOffset) {
        if (!r.has(at, 2)) return r.drop();
        at += 2 + get16(d + at);
    }
    if (!r.has(h, at - h)) return r.drop();
    if (r.has(at, 2) && d[at] == L2tp2Header::kPppAddress && d[at + 1] == L2tp2Header::kPppControl) at += 2;
    return pppPayload(r, at);
}

// VXLAN: 8-byte header whose I flag says the network identifier is valid;
// the inner Ethernet frame follows.
int vxlan(const Rx &r) {
    const int x = r.tp + UdpHeader::kSize;
    if (!VxlanHeader::fits(x, r.len)) return r.drop();
    if ((r.d[x + VxlanHeader::kFlags] & VxlanHeader::kFlagIByte) == 0) return r.drop();
    return r.inner(x + VxlanHeader::kSize, kEthBridged);
}

// EtherIP: version 3, reserved bits zero.
int etherip(const Rx &r) {
    if (!EtheripHeader::fits(r.tp, r.len)) return r.drop();
    if (get16(r.d + r.tp) != EtheripHeader::kVersion3) return r.drop();
    return r.inner(r.tp + EtheripHeader::kSize, kEthBridged);
}

// AMT (version 0): only multicast data (type 6) carries a packet; the other
// messages belong to the control plane.
int amt(const Rx &r) {
    int h = r.tp + UdpHeader::kSize;
    if (!AmtHeader::fits(h, r.len)) return r.drop();
    if ((r.d[h] >> 4) != 0) return r.drop();
    if ((r.d[h] & 0x0f) != AmtHeader::kTypeData) return r.puntFree();
    int et = versionEthertype(r, h + AmtHeader::kSize);
    if (et == 0) return r.drop();
    return r.inner(h + AmtHeader::kSize, et);
}

// GTP-U version 1 with the protocol type bit: a G-PDU carries the packet
// after the 8-byte header, the optional 4-byte block (sequence number, N-PDU
// number, next extension type) and the extension headers; other messages
// (echo, error indication, end marker) go to the control plane.  The length
// field counts the bytes after the 8-byte header.
int gtp(Rx &r) {
    const unsigned char *d = r.d;
    int h = r.tp + UdpHeader::kSize;
    if (!GtpHeader::fits(h, r.len)) return r.drop();
    int flags = d[h + GtpHeader::kFlags];
    if ((flags >> 5) != GtpHeader::kVersion || (flags & GtpHeader::kProtocolType) == 0) return r.drop();
    if (d[h + GtpHeader::kType] != GtpHeader::kTypeGpdu) return r.puntFree();
    int end = h + GtpHeader::kSize + get16(d + h + GtpHeader::kLength);
    if (end > frameEnd(r.len)) return r.drop();
    r.len = end - QAREL_HEADROOM;
    int at = h + GtpHeader::kSize;
    if (flags & GtpHeader::kOptional) {
        at += 4;
        if (at > end) return r.drop();
        int next = (flags & GtpHeader::kExtension) ? d[at - 1] : 0;
        while (next != 0) {
            if (!r.has(at, 1)) return r.drop();
            int n = d[at] * 4;
            if (n == 0 || at + n > end) return r.drop();
            next = d[at + n - 1];
            at += n;
        }
    }
    int et = versionEthertype(r, at);
    if (et == 0) return r.drop();
    return r.inner(at, et);
}

// L2TPv3 over IP: a session id, then the PPP protocol; session id 0 marks a
// control message.
int l2tp3(const Rx &r) {
    if (!L2tp3Header::fits(r.tp, r.len)) return r.drop();
    if (get32(r.d + r.tp + L2tp3Header::kSession) == 0) return r.puntFree();
    return pppPayload(r, r.tp + L2tp3Header::kSize);
}

// TMux: the first segment (length, protocol, XOR checksum of the three
// bytes before it); the length cuts the frame.
int tmux(Rx &r) {
    const unsigned char *d = r.d;
    int h = r.tp;
    if (!TmuxHeader::fits(h, r.len)) return r.drop();
    int length = get16(d + h + TmuxHeader::kLength);
    if (length < TmuxHeader::kSize || !r.has(h, length)) return r.drop();
    if (d[h + TmuxHeader::kCheck] != (d[h] ^ d[h + 1] ^ d[h + 2])) return r.drop();
    int et = protocolEthertype(d[h + TmuxHeader::kProtocol]);
    if (et == 0) return r.drop();
    r.len = h + length - QAREL_HEADROOM;
    return r.inner(h + TmuxHeader::kSize, et);
}

// EoIP: GRE version 1 with protocol 0x6400, a frame length and the tunnel
// id; the length cuts the frame.
int eoip(Rx &r) {
    const unsigned char *d = r.d;
    int h = r.tp;
    if (!EoipHeader::fits(h, r.len)) return r.drop();
    if ((d[h + 1] & EoipHeader::kVersionMask) != EoipHeader::kVersion ||
        get16(d + h + EoipHeader::kProtocol) != EoipHeader::kProtocolEoip)
        return r.drop();
    int length = get16(d + h + EoipHeader::kFrameLength);
    if (!r.has(h + EoipHeader::kSize, length)) return r.drop();
    r.len = h + EoipHeader::kSize + length - QAREL_HEADROOM;
    return r.inner(h + EoipHeader::kSize, kEthBridged);
}

// The kinds over UDP: the datagram must lie inside the packet, and the
// frame ends where it does.
bool udpFits(Rx &r) {
    if (!UdpHeader::fits(r.tp, r.len)) return false;
    int length = UdpHeader::length(r.d + r.tp);
    if (length < UdpHeader::kSize || !r.has(r.tp, length)) return false;
    r.len = r.tp + length - QAREL_HEADROOM;
    return true;
}

// Removes the tunnel headers; the inner ethertype position, or negative when
// the frame has ended.
template <class Tun>
int decapsulate(Rx &r, const Tun &t) {
    if (t.protocol == kIpUdp && !udpFits(r)) return r.drop();
    switch (t.kind) {
        case kTunGre: return gre(r);
        case kTunL2tp2: return l2tp2(r);
        case kTunVxlan: return vxlan(r);
        case kTunIpip: {
            int et = protocolEthertype(t.protocol);
            if (et == 0) return r.drop();
            return r.inner(r.tp, et);
        }
        case kTunEtherip: return etherip(r);
        case kTunEthUdp: return r.inner(r.tp + UdpHeader::kSize, kEthBridged);
        case kTunEsp: return receiveEsp(r.ctx, t, r.iface, r.pos, r.tp, &r.len);
        case kTunOpenvpn: return receiveOpenvpn(r.ctx, t, r.iface, r.pos, r.tp, &r.len);
        case kTunWireguard: return receiveWireguard(r.ctx, t, r.iface, r.pos, r.tp, &r.len);
        case kTunAmt: return amt(r);
        case kTunGtp: return gtp(r);
        case kTunL2tp3: return l2tp3(r);
        case kTunTmux: return tmux(r);
        case kTunEoip: return eoip(r);
        case kTunEthIp: return r.inner(r.tp, kEthBridged);
        default:
            return r.drop();
    }
}

template <class Tun>
void terminate(packetContext *ctx, const Tun &t, int iface, int pos, int tp, int len) {
    Rx r{ctx, ctx->data, iface, pos, tp, len};
    if (traceOn()) traceAppend(TraceStage::Tunnel, t.kind, t.aclport, iface);
    int next = decapsulate(r, t);
    if (next < 0) return;
    processFrom(ctx, t.aclport, next, r.len);
}

}  // namespace

void terminateTunnel4(packetContext *ctx, tun4_entry *tun, port2vrf_entry *, int iface, int pos, int, int tp,
                      int len) {
    terminate(ctx, *tun, iface, pos, tp, len);
}

void terminateTunnel6(packetContext *ctx, tun6_entry *tun, port2vrf_entry *, int iface, int pos, int, int tp,
                      int len) {
    terminate(ctx, *tun, iface, pos, tp, len);
}
