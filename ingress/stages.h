// The stages a frame passes through, and the three ways it ends.
//
// Positions and lengths are those of core/frame.h.  The egress entry points
// every stage ends in are declared in the egress headers included here.
#pragma once

#include <cstdint>

#include "core/frame.h"
#include "core/table.h"
#include "core/trace.h"
#include "egress/flood.h"
#include "egress/neigh.h"
#include "egress/subif.h"
#include "qarel.h"

struct port2vrf_entry;
struct neigh_entry;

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
// Receives a frame of length on port as a host-delivered frame is received
// (counters, trace, classification) inside the caller's reader section: the
// re-entry of frames that leave through a hairpin (ingress/dispatch.cpp).
void receiveFrame(packetContext *ctx, int length, int port);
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

// ---- MACsec receive (ingress/decrypt.cpp). ----

// Verifies and decrypts a frame received on a MACsec interface; 0 continues
// the pass with the new position, length and ethertype, non-zero means the
// frame has ended (dropped or punted).
int macsecReceive(packetContext *ctx, port2vrf_entry *prt, int iface, int *pos, int *len, int *ethertype);
