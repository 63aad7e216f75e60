// Stages that later work provides.  Each entry is the one place its stage
// plugs in; it is removed here when the stage itself lands.
#include "ingress/stages.h"

// IPv4 forwarding is not built yet: routed IPv4 frames are dropped.
void processIpv4(packetContext *ctx, port2vrf_entry *, int, int pos, int len) { doDrop(ctx, pos, len); }

// IPv6 forwarding is not built yet: routed IPv6 frames are dropped.
void processIpv6(packetContext *ctx, port2vrf_entry *, int, int pos, int len) { doDrop(ctx, pos, len); }

// MPLS forwarding is not built yet: labelled frames are dropped.
void processMpls(packetContext *ctx, port2vrf_entry *, int, int pos, int len) { doDrop(ctx, pos, len); }

// Bridging is not built yet: bridged frames go to the control plane (no
// budget, as for an unknown address).
void processBridge(packetContext *ctx, int, int iface, int payload, int len, int) {
    doPunt(ctx, iface, payload - 2, len, false);
}

// The IP checks of bridged ports come with bridging: until then the frame
// goes to the control plane like every bridged frame.
void processBridgedIp(packetContext *ctx, port2vrf_entry *, int iface, int pos, int len, int) {
    doPunt(ctx, iface, pos, len, false);
}

// Neighbour output is not built yet: frames sent to a neighbour end here
// silently, as egress drops do.
extern "C" void send2neigh(packetContext *, neigh_entry *, int, int, int) {}

// MACsec protection comes with the encrypted tunnels: until then a MACsec
// port sends nothing rather than plaintext.
int macsecProtect(packetContext *, port2vrf_entry *, int *, int *, int *) { return 1; }

// MACsec receive comes with tunnel termination: until then frames of a
// MACsec interface are dropped.
int macsecReceive(packetContext *ctx, port2vrf_entry *, int, int *pos, int *len, int *) {
    doDrop(ctx, *pos, *len);
    return 1;
}
