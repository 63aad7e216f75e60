// Neighbour rewrite and encapsulation: the header builders send2neigh uses,
// shared with the encrypted encapsulations.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/checksum.h"
#include "core/headers.h"
#include "core/protocols.h"
#include "qarel.h"

struct neigh_entry;
struct bridge_entry;

// The lowest position a header may start at: the first 12 bytes of the
// buffer are scratch, and the output stage still needs room for two VLAN
// tags, an SGT header, a MACsec tag and the MAC header.
constexpr int kEgressReserve = 12 + 48;
// The largest value the 16-bit length fields of the outer headers can hold.
constexpr int kMaxOuterLength = 65535;

// Each builder pushes its header in front of *pos (moving *pos down) and
// returns 0, or returns non-zero without a change when the header would not
// fit in the headroom or the payload cannot be carried.

// PPP protocol written over the ethertype at *pos (for Ethernet the bridging
// header takes the ethertype's place and the protocol goes in front of it);
// *pos ends at the protocol field.
int pushPppProtocol(unsigned char *data, int *pos, int ethertype);
// UDP header with the neighbour's ports; length covers the header and what
// follows.  The checksum is left 0 (filled by pushOuterIp over IPv6).
int pushUdp(unsigned char *data, int *pos, int len, const neigh_entry *neigh);
// The outer IPv4 (tunFamily 1) or IPv6 header and its ethertype; *ethertype
// becomes 0x0800 or 0x86dd.  With udp set the UDP header directly behind it
// gets its checksum over IPv6.
int pushOuterIp(unsigned char *data, int *pos, int len, const neigh_entry *neigh, int protocol, bool udp,
                int *ethertype);
// One label stack entry: the low 20 bits of label, then low (traffic class,
// bottom-of-stack bit and TTL, 12 bits).
inline uint32_t labelStackEntry(int32_t label, uint32_t low) { return (uint32_t(label) & 0xFFFFFu) << 12 | low; }
// One label stack entry at p: traffic class 0, the bottom-of-stack bit and
// TTL 255.
inline void putLabel(unsigned char *p, int32_t label, bool bottom) {
    put32(p, labelStackEntry(label, (bottom ? 0x100u : 0u) | 0xffu));
}

// Outer headers written at a given offset of data, in front of a frame of
// length value len; the caller has checked the headroom and the length.
// IPv4 without options: ID 0, TTL 255, the header checksum.
void writeIpv4Header(unsigned char *data, int ip, int len, int protocol, uint32_t src, uint32_t dst);
// IPv6: traffic class and flow label 0, hop limit 255.  Addresses host order.
void writeIpv6Header(unsigned char *data, int ip, int len, int protocol, const uint32_t src[4], const uint32_t dst[4]);
// The head of a bridge tunnel entry (kBridgeVxlan to kBridgeEoip): the
// outer IPv4 or IPv6 header of the entry's addresses and what goes between
// it and the Ethernet frame at eth (VXLAN or plain UDP, nothing, EtherIP,
// EoIP).  Returns the outer IP header's position, or -1 without a change
// when it and the ethertype in front of it would not fit.
int pushBridgeHead(unsigned char *data, int eth, int len, const bridge_entry &e);
// The two labels of an Ethernet pseudowire at at: transport on top (at),
// the pseudowire label at the bottom behind it, both TTL 255.
void writePseudowireLabels(unsigned char *data, int at, int32_t transport, int32_t pseudowire);
// NSH base and service path header at at (8 bytes): version 0, TTL 63,
// length 2 words, MD type 2, next protocol next; path id (24 bits) and
// service index.
void writeNshHeader(unsigned char *data, int at, uint32_t path, uint32_t index, int next);
// PolKA header at at (20 bytes): version (0 unicast, 1 multipath), TTL, the
// next protocol as an ethertype and the 16-byte route id (four host-order
// words).
void writePolkaHeader(unsigned char *data, int at, bool multipath, int ttl, int ethertype, const uint32_t routeId[4]);
// The CPU port's header at at: the 4-byte word (the interface; bit 31 marks
// a sampler copy), then the MAC pair copied from macs, which may overlap it.
inline void writeCpuPortHeader(unsigned char *at, uint32_t word, const unsigned char *macs) {
    memmove(at + CpuPortHeader::kSize, macs, EthHeader::kMacs);
    put32(at + CpuPortHeader::kPort, word);
}
// UDP header with checksum 0 (none over IPv4).
void writeUdpHeader(unsigned char *data, int udp, int len, int srcPort, int dstPort);
// The checksum of the UDP header directly behind the IPv6 header at ip, over
// the pseudo header and the whole datagram; IPv6 receivers drop UDP without
// one.  A computed 0 is sent as 0xffff.
void writeUdp6Checksum(unsigned char *data, int ip, int len);

extern "C" {
#pragma GCC visibility push(default)
// Packet path: sends the frame from the ethertype at pos (already written)
// through neighbour neigh: counts the neighbour, writes its MAC pair into the
// header buffer, runs the output features of its logical interface when
// that is not the port, builds its encapsulation and ends in send2subif on
// its port.  A frame that cannot be carried ends silently.
void send2neigh(packetContext *ctx, neigh_entry *neigh, int pos, int len, int ethertype);
#pragma GCC visibility pop
}

// Encrypted encapsulations: build the protected payload in front of and
// after *pos (ESP without the outer IP header, OpenVPN and WireGuard without
// UDP and IP) and return 0, or non-zero to drop (egress/crypt.cpp).
int encapEsp(packetContext *ctx, neigh_entry *neigh, int *pos, int *len, int ethertype);
int encapOpenvpn(packetContext *ctx, neigh_entry *neigh, int *pos, int *len, int ethertype);
int encapWireguard(packetContext *ctx, neigh_entry *neigh, int *pos, int *len, int ethertype);
