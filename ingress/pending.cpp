// Stages that later work provides.  Each entry is the one place its stage
// plugs in; it is removed here when the stage itself lands.
#include "egress/neigh.h"
#include "ingress/ip.h"
#include "ingress/stages.h"

// Replication is not built yet: multicast and flood lists send nothing.
extern "C" void doFlood(packetContext *, table_head *, int, int, int, int) {}

// Tunnel termination is not built yet (the tunnel table stays empty until
// the tunnel commands exist): a packet that matches an entry is dropped.
void terminateTunnel4(packetContext *ctx, tun4_entry *, port2vrf_entry *, int, int pos, int, int, int len) {
    doDrop(ctx, pos, len);
}
void terminateTunnel6(packetContext *ctx, tun6_entry *, port2vrf_entry *, int, int pos, int, int, int len) {
    doDrop(ctx, pos, len);
}

// The encrypted encapsulations come with the encrypted tunnels: until then
// an ESP, OpenVPN or WireGuard neighbour sends nothing rather than plaintext.
int encapEsp(packetContext *, neigh_entry *, int *, int *, int) { return 1; }
int encapOpenvpn(packetContext *, neigh_entry *, int *, int *, int) { return 1; }
int encapWireguard(packetContext *, neigh_entry *, int *, int *, int) { return 1; }

// MACsec protection comes with the encrypted tunnels: until then a MACsec
// port sends nothing rather than plaintext.
int macsecProtect(packetContext *, port2vrf_entry *, int *, int *, int *) { return 1; }

// MACsec receive comes with tunnel termination: until then frames of a
// MACsec interface are dropped.
int macsecReceive(packetContext *ctx, port2vrf_entry *, int, int *pos, int *len, int *) {
    doDrop(ctx, *pos, *len);
    return 1;
}
