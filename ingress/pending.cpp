// Stages that later work provides.  Each entry is the one place its stage
// plugs in; it is removed here when the stage itself lands.
#include "egress/neigh.h"
#include "ingress/ip.h"
#include "ingress/stages.h"
#include "ingress/tunnel.h"

// Replication is not built yet: multicast and flood lists send nothing.
extern "C" void doFlood(packetContext *, table_head *, int, int, int, int) {}

// The encrypted tunnel kinds come with the encrypted tunnels: until then a
// packet that matches an ESP, OpenVPN or WireGuard entry is dropped.
int receiveEsp(packetContext *ctx, const tunnelKeys &, int, int pos, int, int *len) {
    doDrop(ctx, pos, *len);
    return -1;
}
int receiveOpenvpn(packetContext *ctx, const tunnelKeys &, int, int pos, int, int *len) {
    doDrop(ctx, pos, *len);
    return -1;
}
int receiveWireguard(packetContext *ctx, const tunnelKeys &, int, int pos, int, int *len) {
    doDrop(ctx, pos, *len);
    return -1;
}

// The encrypted encapsulations come with the encrypted tunnels: until then
// an ESP, OpenVPN or WireGuard neighbour sends nothing rather than plaintext.
int encapEsp(packetContext *, neigh_entry *, int *, int *, int) { return 1; }
int encapOpenvpn(packetContext *, neigh_entry *, int *, int *, int) { return 1; }
int encapWireguard(packetContext *, neigh_entry *, int *, int *, int) { return 1; }

// MACsec protection comes with the encrypted tunnels: until then a MACsec
// port sends nothing rather than plaintext.
int macsecProtect(packetContext *, port2vrf_entry *, int *, int *, int *) { return 1; }

// MACsec receive comes with the encrypted tunnels: until then frames of a
// MACsec interface are dropped.
int macsecReceive(packetContext *ctx, port2vrf_entry *, int, int *pos, int *len, int *) {
    doDrop(ctx, *pos, *len);
    return 1;
}
