// Header layouts of the protocols the data plane reads and writes: for each
// header its fixed size, the offsets of its fields from the header's first
// byte, the flag and version values it is checked against, and accessors.
// The numbers that name a protocol (ethertypes, IP protocol numbers) are in
// core/protocols.h; what builds a header is in egress/neigh.h.
//
// An accessor reads a field of a header whose fixed part the caller has
// checked to lie inside the frame: fits(at, len) is that check, bounded by
// the frame's length value like every read (core/frame.h).
#pragma once

#include <cstdint>

#include "core/checksum.h"
#include "core/frame.h"

// A layout's bounds check: the fixed part of a header H at at lies inside a
// frame of length value len.
template <class H>
struct HeaderFits {
    static bool fits(int at, int len) { return frameHas(at, H::kSize, len); }
};

// Ethernet MAC header: destination, source, ethertype.
struct EthHeader : HeaderFits<EthHeader> {
    static constexpr int kDst = 0, kSrc = 6;
    static constexpr int kMacs = 12;  // both addresses
    static constexpr int kType = 12, kSize = 14;
    static constexpr int kTypeBytes = 2;
};

// What frames to and from the CPU port carry in front of their MAC header:
// the data plane's interface (punts) or the output port (injected frames),
// 4 bytes; bit 31 of a punt's word marks a sampler copy.
struct CpuPortHeader {
    static constexpr int kPort = 0, kSize = 4;
    static constexpr uint32_t kSampled = 0x80000000u;
};

// 802.1Q tag, from its ethertype: ethertype, then priority, drop eligible
// bit and the 12-bit VLAN id.
struct VlanTag : HeaderFits<VlanTag> {
    static constexpr int kTci = 2, kSize = 4;
    static constexpr uint32_t kIdMask = 0x0fff;
    static int id(const unsigned char *t) { return get16(t + kTci) & int(kIdMask); }
};

// PPPoE session header (behind its ethertype): version and type, code,
// session id, payload length; the PPP protocol follows.
struct PppoeHeader : HeaderFits<PppoeHeader> {
    static constexpr int kVersionType = 0, kCode = 1, kSession = 2, kLength = 4, kSize = 6;
    static constexpr unsigned char kVersionType1 = 0x11;
};

// PPP: the protocol field; protocols from kControl on are link and network
// control protocols.  A bridged Ethernet frame has a 2-byte bridging header
// (flags kBridgingFlags) between the protocol and the frame.
struct PppHeader {
    static constexpr int kProtocolSize = 2, kControl = 0x8000, kBridgingSize = 2;
    static constexpr uint32_t kBridgingFlags = 0x0001;
};

// IPv4 header without options (kSize); the header length is in words.
struct Ipv4Header : HeaderFits<Ipv4Header> {
    static constexpr int kVersionIhl = 0, kTos = 1, kTotalLength = 2, kId = 4;
    static constexpr int kFragment = 6;  // flags and fragment offset
    static constexpr int kTtl = 8, kProtocol = 9, kChecksum = 10, kSrc = 12, kDst = 16, kSize = 20;
    static constexpr int kVersion = 4, kMinIhl = 5;
    static constexpr uint32_t kMoreOrOffset = 0x3fff;  // more-fragments bit and offset: any fragment
    static constexpr uint32_t kOffsetMask = 0x1fff;    // offset: a fragment other than the first
    static constexpr int kVersionNoOptions = 0x45;

    static int version(const unsigned char *h) { return h[kVersionIhl] >> 4; }
    static int ihl(const unsigned char *h) { return h[kVersionIhl] & 0x0f; }
    static int headerBytes(const unsigned char *h) { return ihl(h) * 4; }
    static int totalLength(const unsigned char *h) { return get16(h + kTotalLength); }
    static int fragment(const unsigned char *h) { return get16(h + kFragment); }
    static int protocol(const unsigned char *h) { return h[kProtocol]; }
    static uint32_t src(const unsigned char *h) { return get32(h + kSrc); }
    static uint32_t dst(const unsigned char *h) { return get32(h + kDst); }
};

// IPv6 fixed header.
struct Ipv6Header : HeaderFits<Ipv6Header> {
    static constexpr int kVersionClass = 0;  // version, traffic class, flow label
    static constexpr int kPayloadLength = 4, kNext = 6, kHopLimit = 7, kSrc = 8, kDst = 24;
    static constexpr int kAddrBytes = 16, kSize = 40, kVersion = 6;
    static constexpr uint32_t kFirstWord = 0x60000000;  // version 6, class and flow label 0

    static int version(const unsigned char *h) { return h[kVersionClass] >> 4; }
    static int payloadLength(const unsigned char *h) { return get16(h + kPayloadLength); }
    static int next(const unsigned char *h) { return h[kNext]; }
};

// IPv6 fragment header.
struct Ipv6Fragment : HeaderFits<Ipv6Fragment> {
    static constexpr int kNext = 0;
    static constexpr int kOffset = 2;  // offset, reserved bits, more-fragments bit
    static constexpr int kSize = 8;
    static constexpr uint32_t kOffsetMask = 0xfff8;
    static bool later(const unsigned char *f) { return (get16(f + kOffset) & kOffsetMask) != 0; }
};

struct UdpHeader : HeaderFits<UdpHeader> {
    static constexpr int kSrcPort = 0, kDstPort = 2, kLength = 4, kChecksum = 6, kSize = 8;
    static int length(const unsigned char *u) { return get16(u + kLength); }
};

// TCP header without options (kSize).
struct TcpHeader : HeaderFits<TcpHeader> {
    static constexpr int kSrcPort = 0, kDstPort = 2, kDataOffset = 12, kFlags = 13, kChecksum = 16;
    static constexpr int kSize = 20, kSyn = 0x02;
    // option kinds
    static constexpr int kOptionEnd = 0, kOptionNop = 1, kOptionMss = 2;
    static bool syn(const unsigned char *t) { return (t[kFlags] & kSyn) != 0; }
};

// ICMP and ICMPv6: type, code, checksum, then the echo identifier.
struct IcmpHeader : HeaderFits<IcmpHeader> {
    static constexpr int kChecksum = 2, kId = 4, kSize = 8;
};

// MPLS label stack entry: label (20 bits), traffic class (3), bottom of
// stack (1), TTL (8), big-endian.
struct MplsLabel : HeaderFits<MplsLabel> {
    static constexpr int kSize = 4;
    static constexpr uint32_t kBottom = 0x100;    // bottom-of-stack bit
    static constexpr uint32_t kTcBottom = 0xf00;  // traffic class and bottom-of-stack
    static constexpr uint32_t kTc = 0xe00;        // traffic class alone
    static constexpr uint32_t kTtlMask = 0xff;
    static constexpr int kTtl = 3;  // byte of the TTL
    static int32_t label(uint32_t word) { return int32_t(word >> 12); }
    static uint32_t ttl(uint32_t word) { return word & kTtlMask; }
};

// BIER header (behind the bottom label): nibble 5 and the BIFT fields, the
// next protocol in the low 6 bits of byte 5, the bit string from kBits on.
struct BierHeader : HeaderFits<BierHeader> {
    static constexpr int kProtocol = 5, kBits = 8;
    static constexpr int kWords = 8;  // of the 256-bit string
    static constexpr int kSize = 40;
    static constexpr unsigned char kFirstByte = 0x50;
    static constexpr int kProtocolMask = 0x3f;
    static constexpr int kMplsDown = 1;  // MPLS, downstream-assigned label
    static constexpr int kMplsUp = 2;    // MPLS, upstream-assigned label
    static constexpr int kIpv4 = 4, kIpv6 = 6;
};

// GRE base header (RFC 2784): flags and version, protocol (an ethertype).
struct GreHeader : HeaderFits<GreHeader> {
    static constexpr int kFlags = 0, kProtocol = 2, kSize = 4;
};

// EoIP: GRE version 1 with the key bit, protocol kProtocolEoip, the frame's
// length and a 16-bit tunnel id (little-endian).
struct EoipHeader : HeaderFits<EoipHeader> {
    static constexpr int kFlags = 0, kProtocol = 2, kFrameLength = 4, kTunnelId = 6, kSize = 8;
    static constexpr uint32_t kFlagsVersion = 0x2001;  // key bit, version 1
    static constexpr int kVersionMask = 0x07;          // of byte 1
    static constexpr int kVersion = 1;
    static constexpr uint32_t kProtocolEoip = 0x6400;
};

// EtherIP: version 3 in the high nibble, reserved bits zero.
struct EtheripHeader : HeaderFits<EtheripHeader> {
    static constexpr int kSize = 2;
    static constexpr uint32_t kVersion3 = 0x3000;
};

// VXLAN: flags with the I bit (network identifier valid), the 24-bit network
// identifier in the high bytes of the second word.
struct VxlanHeader : HeaderFits<VxlanHeader> {
    static constexpr int kFlags = 0, kVni = 4, kSize = 8;
    static constexpr uint32_t kFlagI = 0x08000000;  // of the first word
    static constexpr int kFlagIByte = 0x08;         // of byte 0
};

// L2TPv2 (over UDP): flags and version, then optional fields by the flags.
struct L2tp2Header : HeaderFits<L2tp2Header> {
    static constexpr int kFlags = 0, kSize = 2;
    static constexpr int kControl = 0x8000;  // T: control message
    static constexpr int kHasLength = 0x4000;
    static constexpr int kHasSequence = 0x0800;  // Ns and Nr
    static constexpr int kHasOffset = 0x0200, kVersionMask = 0x000f, kVersion = 2, kMinLength = 6;
    // PPP address and control bytes in front of the protocol.
    static constexpr unsigned char kPppAddress = 0xff, kPppControl = 0x03;
};

// L2TPv3 over IP: the session id (0 for control messages), then the PPP
// protocol.
struct L2tp3Header : HeaderFits<L2tp3Header> {
    static constexpr int kSession = 0, kSize = 4;
};

// AMT: version and type in the first byte; type 6 is multicast data.
struct AmtHeader : HeaderFits<AmtHeader> {
    static constexpr int kSize = 2, kTypeData = 6;
};

// GTP-U version 1: flags, message type, length of what follows the 8-byte
// header, tunnel id; an optional 4-byte block and extension headers.
struct GtpHeader : HeaderFits<GtpHeader> {
    static constexpr int kFlags = 0, kType = 1, kLength = 2, kTeid = 4, kSize = 8;
    static constexpr int kVersion = 1;           // flags >> 5
    static constexpr int kProtocolType = 0x10;  // PT bit: GTP, not GTP'
    static constexpr int kOptional = 0x07;      // E, S, PN: the 4-byte block is there
    static constexpr int kExtension = 0x04;     // E: extension headers follow
    static constexpr int kFlagsPlain = 0x30;    // version 1, PT, no optional block
    static constexpr int kTypeGpdu = 0xff;
};

// TMux segment header: length, protocol, XOR of the three bytes before.
struct TmuxHeader : HeaderFits<TmuxHeader> {
    static constexpr int kLength = 0, kProtocol = 2, kCheck = 3, kSize = 4;
};

// NSH base header and service path header: version (2 bits), O and U bits,
// a 6-bit TTL in bits 6..11 of the first 16-bit word, the length in 4-byte
// words (low 6 bits of byte 1), MD type, next protocol; then the 24-bit path
// id and the 8-bit service index.
struct NshHeader : HeaderFits<NshHeader> {
    static constexpr int kLengthByte = 1, kMdType = 2, kNext = 3, kPath = 4, kSize = 8;
    static constexpr uint32_t kTtlMask = 0x0fc0;  // of the first 16-bit word
    static constexpr int kTtlShift = 6, kLengthMask = 0x3f;
    static constexpr int kMaxFirstByte = 0x1f;  // version 0
    static constexpr int kMinWords = 2;
    // next protocols
    static constexpr int kNextIpv4 = 1, kNextIpv6 = 2, kNextEthernet = 3, kNextMpls = 5;
};

// PolKA: version (0 unicast, otherwise multipath), TTL, next protocol (an
// ethertype), 16-byte route id.
struct PolkaHeader : HeaderFits<PolkaHeader> {
    static constexpr int kVersion = 0, kTtl = 1, kNext = 2, kRouteId = 4, kSize = 20;
};

// ESP (RFC 4303): SPI and sequence number, then the IV and the ciphertext,
// which ends with the trailer (pad length, next header); the ICV or HMAC
// follows.  The AEAD form carries an 8-byte IV and pads to 4 bytes; its
// 12-byte nonce is the key's 4-byte salt and that IV.
struct EspHeader : HeaderFits<EspHeader> {
    static constexpr int kSpi = 0, kSeq = 4, kSize = 8;
    static constexpr int kAeadIvBytes = 8, kAeadAlign = 4, kMaxTag = 16;
    static constexpr int kSaltBytes = 4, kNonceBytes = 12;
    // the trailer, from its first byte
    static constexpr int kPadLength = 0, kNextHeader = 1, kTrailerSize = 2;
};

// OpenVPN data channel with a static key (over UDP): the HMAC, the IV, then
// the encrypted part: packet id and time in front of the inner packet, which
// is padded PKCS#7 to the cipher's block.
struct OpenvpnHeader : HeaderFits<OpenvpnHeader> {
    static constexpr int kPacketId = 0, kTime = 4, kSize = 8;  // of the encrypted part
};

// WireGuard transport data message: type (little-endian word), receiver
// index, 64-bit little-endian counter, then the ciphertext and its 16-byte
// tag.  The 12-byte nonce is 4 zero bytes and the counter, so it ends where
// the header does.
struct WireguardHeader : HeaderFits<WireguardHeader> {
    static constexpr int kType = 0, kReceiver = 4, kCounter = 8, kSize = 16;
    static constexpr uint32_t kTypeData = 4;
    static constexpr int kTagBytes = 16, kAlign = 16, kNonceBytes = 12;
    static constexpr int kNonce = kSize - kNonceBytes;  // where the nonce is formed in place
    static uint32_t type(const unsigned char *w) {
        return uint32_t(w[0]) | uint32_t(w[1]) << 8 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 24;
    }
};

// MACsec SecTAG, from its ethertype: TCI and association number, short
// length (the secure data's length when below kShortLimit, else 0), packet
// number.  The secure channel id is not sent.
struct MacsecTag : HeaderFits<MacsecTag> {
    static constexpr int kType = 0, kTciAn = 2, kShortLength = 3, kPn = 4, kSize = 8;
    static constexpr unsigned char kTciProtected = 0x0c;  // E and C: encrypted, changed
    static constexpr int kShortLimit = 48;
    static constexpr int kPnBytes = 4;  // appended to the key's IV
};
