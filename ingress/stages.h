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
#include "ingress/reentry.h"
#include "qarel.h"

struct port2vrf_entry;
struct neigh_entry;

// Every function below runs on a packet thread without locks, inside the
// reader section of the frame, and ends the frame (sent, punted or dropped)
// unless its comment says it hands it back.  pos is an ethertype position
// and len the length value of core/frame.h; the buffer is ctx->data.

// ---- Ends of a frame (ingress/dispatch.cpp). ----

// doDrop: egress/subif.h.
// Sends the frame from the ethertype at pos to the CPU port, the MAC header
// area and the 4-byte interface word iface written in front of pos; counts
// the CPU port's transmit pair and the punt reason.  A budgeted punt is
// dropped while the punt budget is negative, any punt when the receiving
// port's ceiling for this second is spent, or without headroom for 16 bytes.
void doPunt(packetContext *ctx, int iface, int pos, int len, bool budgeted, PuntReason reason);
// Writes ethertype at payload - 2 and sends from there through neighbour id
// (send2neigh); a missing neighbour or no room for the ethertype drops.
void sendToNeighbour(packetContext *ctx, int id, int payload, int len, int ethertype);
// Sends a frame injected by the control plane: a 4-byte output port in
// front of the Ethernet frame; it leaves unmodified, without any interface
// feature (ingress/dispatch.cpp).
void sendInjected(packetContext *ctx, int len);
// Classifies the frame again from the ethertype at pos as received on
// interface iface (after a layer was removed: pseudowire, tunnel,
// decryption); a len the buffer cannot hold drops without bytes.  Each call
// is one more classification pass of the thread's frame: past
// kMaxClassifyPasses nested passes the frame is dropped as a loop.
void processFrom(packetContext *ctx, int iface, int pos, int len);

// Classification passes the calling thread's frame has entered and not yet
// left: the frame from the host, then one per re-entry (tunnel
// termination, an NSH chain ending in Ethernet, a pseudowire, PolKA local
// delivery, a hairpin).  A frame out of a hairpin nests inside the frame it
// came from on the same stack, so it adds to the same count.  A
// configuration can send a frame round without consuming a header (a
// service chain that ends on its own port): the bound ends it.
constexpr int kMaxClassifyPasses = 16;
extern constinit thread_local int classifyPasses __attribute__((tls_model("initial-exec")));

// ---- Forwarding stages (ingress/). ----

// IPv4 / IPv6 forwarding of the packet behind the ethertype at pos, in the
// VRF of port record prt (VRF 0 without one); iface is the current
// interface (ingress/ip.cpp).  Counts the VRF, the route and what the
// output counts.
void processIpv4(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len);
void processIpv6(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len);
// MPLS forwarding of the label stack behind the ethertype at pos; counts
// every label entry it looks up (ingress/mpls.cpp).
void processMpls(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len);
// NSH service chaining of the header behind the 0x894f ethertype at pos, and
// PolKA source routing of the header behind the 0x8842 ethertype at pos; each
// counts the entry it forwards by (ingress/srcroute.cpp).
void forwardNsh(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len);
void forwardPolka(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len);
// Dispatches the ethertype at pos on configured interface prt as a pass of
// classification does, without the per-interface features (PolKA local
// delivery); a removed layer goes on with a full pass (ingress/dispatch.cpp).
// Counts as a pass, as processFrom does.
void dispatchFrom(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len);
// Bridge stage: the frame's MAC pair is in ctx->hdr, its payload starts at
// payload with the given ethertype in front; counts the source and
// destination address entries (ingress/bridge.cpp).
void processBridge(packetContext *ctx, int bridge, int iface, int payload, int len, int ethertype);
// IP checks of a bridged port (MTU, MSS clamp, inbound list) on the IPv4 or
// IPv6 packet behind the ethertype at pos, then the bridge stage
// (ingress/bridge.cpp).
void processBridgedIp(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len, int ethertype);

// ---- MACsec receive (ingress/decrypt.cpp). ----

// Verifies and decrypts in place a frame received on MACsec interface prt,
// the MACsec ethertype at *pos; counts the port's MACsec receive pairs.
// Returns 0 when the frame goes on with the new *pos, *len and *ethertype
// (the frame is handed back), non-zero when it has ended (dropped or
// punted).
int macsecReceive(packetContext *ctx, port2vrf_entry *prt, int iface, int *pos, int *len, int *ethertype);
