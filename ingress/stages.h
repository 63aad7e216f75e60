// The stages a frame passes through, and the three ways it ends.
//
// Positions are byte offsets into the context's data buffer: a received frame
// starts at QAREL_HEADROOM, `pos` is the ethertype position being handled
// (kRxEthertypePos for a received frame) and `len` is the length value L: the
// frame's data ends at frameEnd(L), so whatever starts at p is bytesFrom(p, L)
// bytes long.  Headers are
// removed by moving pos forward and pushed by writing into the headroom below
// it; the payload never moves.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define QAREL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QAREL_ASAN 1
#endif
#endif
#if QAREL_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "core/table.h"
#include "core/trace.h"
#include "qarel.h"

struct port2vrf_entry;
struct neigh_entry;

// Ethertype position of a received frame: behind the destination and source
// MAC addresses at the start of the headroom.
constexpr int kRxEthertypePos = QAREL_HEADROOM + 12;
// Offset where the data of a frame of length value len ends.
inline int frameEnd(int len) { return QAREL_HEADROOM + len; }
// Bytes from pos to the end of a frame of length value len.
inline int bytesFrom(int pos, int len) { return frameEnd(len) - pos; }
// True when the n bytes at pos lie inside the frame and the buffer.
inline bool frameHas(int pos, int n, int len) {
    return pos >= 0 && n >= 0 && len >= 0 && pos + n <= frameEnd(len) && pos + n <= QAREL_BUFFER_SIZE;
}
// True when n bytes can be pushed in front of pos.
inline bool headroomFor(int pos, int n) { return pos - n >= 0; }
// Marks the n bytes behind the end of a frame of length value len as part
// of the frame before a trailer is written there.  Only AddressSanitizer
// builds do anything: test hosts poison the buffer behind a frame's end to
// catch reads past it, and a trailer the frame grows into is no such read.
inline void frameGrow(unsigned char *data, int len, int n) {
#if QAREL_ASAN
    ASAN_UNPOISON_MEMORY_REGION(data + frameEnd(len), size_t(n));
#else
    (void)data, (void)len, (void)n;
#endif
}

// ---- Ends of a frame (ingress/dispatch.cpp). ----

// Counts a drop: 1 packet and bytesFrom(pos, len) bytes on the receiving port.
void doDrop(packetContext *ctx, int pos, int len, DropReason reason = DropReason::Other);
// Punts to the CPU port with the 4-byte interface header in front of the MAC
// header area and the packet from the ethertype at pos.  A budgeted punt is
// dropped while the punt budget is negative.
void doPunt(packetContext *ctx, int iface, int pos, int len, bool budgeted,
            PuntReason reason = PuntReason::Other);
// Writes ethertype at payload - 2 and sends through neighbour id; a missing
// neighbour drops.
void sendToNeighbour(packetContext *ctx, int id, int payload, int len, int ethertype);
// The ethertype a PPP protocol (PPPoE session, L2TP) continues as; 0 when
// unmapped (ingress/dispatch.cpp).
int pppEthertype(int protocol);
// Restarts classification on interface iface with the ethertype at pos (after
// a layer was removed: pseudowire, tunnel, decryption).
void processFrom(packetContext *ctx, int iface, int pos, int len);

// ---- Forwarding stages (ingress/). Each ends the frame. ----

// IPv4 / IPv6 forwarding in the VRF of port record prt; iface is the current
// interface, pos the ethertype position (ingress/ip.cpp).
void processIpv4(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len);
void processIpv6(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len);
// MPLS forwarding of the label stack after the ethertype at pos
// (ingress/mpls.cpp).
void processMpls(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len);
// NSH service chaining of the header after the 0x894f ethertype at pos, and
// PolKA source routing of the header after the 0x8842 ethertype at pos
// (ingress/srcroute.cpp).
void forwardNsh(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len);
void forwardPolka(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len);
// The ethertype at pos dispatched on configured interface prt as in a pass
// of classification, without the per-interface stage (PolKA local
// delivery); a removed layer goes on with a full pass (ingress/dispatch.cpp).
void dispatchFrom(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len);
// Bridge stage: the frame's MAC pair is in ctx->hdr, payload starts at
// payload with the given ethertype (ingress/bridge.cpp).
void processBridge(packetContext *ctx, int bridge, int iface, int payload, int len, int ethertype);
// IP checks of a bridged port before the bridge stage (ingress/bridge.cpp).
void processBridgedIp(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len, int ethertype);

// ---- Egress (egress/). ----

extern "C" {
// Sends data from pos to the end out of port or sub-interface prt with the
// context's header buffer as MAC header (egress/subif.cpp).
void send2subif(packetContext *ctx, int prt, int pos, int len, int ethertype);
// Sends through a neighbour: MAC rewrite and encapsulation; the ethertype at
// pos is already written (egress/neigh.cpp).
void send2neigh(packetContext *ctx, neigh_entry *neigh, int pos, int len, int ethertype);
// Port output features of one interface (policer, SGT header, MACsec); may
// move *pos down, raise *len and change *ethertype.  0 continues, non-zero
// drops (egress/subif.cpp).
int macsec_apply(packetContext *ctx, int port, int *pos, int *len, int *ethertype);
// Replicates the payload at pos to every member of flood (a table of
// flood_entry); label is the label word for labelled members
// (egress/flood.cpp).
void doFlood(packetContext *ctx, table_head *flood, int pos, int len, int ethertype, int label);
}

// ---- MACsec (egress/crypt.cpp and ingress/decrypt.cpp). ----

// Protects the frame from *pos on for port record prt; 0 continues with the
// new position, length and ethertype, non-zero drops silently.
int macsecProtect(packetContext *ctx, port2vrf_entry *prt, int *pos, int *len, int *ethertype);
// Verifies and decrypts a frame received on a MACsec interface; 0 continues
// the pass with the new position, length and ethertype, non-zero means the
// frame has ended (dropped or punted).
int macsecReceive(packetContext *ctx, port2vrf_entry *prt, int iface, int *pos, int *len, int *ethertype);
