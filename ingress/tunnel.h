// Receive side of the encrypted tunnel kinds, called by tunnel termination
// (ingress/tunnel.cpp); the decapsulation kinds are in state/tunnel.h.
#pragma once

#include "qarel.h"

// Receivers of the encrypted kinds.  The outer packet is in ctx->data: pos is
// the ethertype position it was received at (what a drop or punt reports),
// tp its transport position (after the outer IP header; for the UDP kinds the
// UDP header is there and its length has been checked against the frame).
// On success the inner packet is decrypted in place, its ethertype is written
// in the two bytes in front of it, *len is set to its end and the return
// value is the position of that ethertype; the packet then continues on the
// tunnel interface.  A negative return means the frame has ended: dropped
// (counted with doDrop) or punted (doPunt, on iface).  The receive keys are
// those of tunnel entry t (tun4_entry or tun6_entry: ingress/decrypt.cpp
// has both).  Packet path, no locks.
template <class Tun>
int receiveEsp(packetContext *ctx, const Tun &t, int iface, int pos, int tp, int *len);
template <class Tun>
int receiveOpenvpn(packetContext *ctx, const Tun &t, int iface, int pos, int tp, int *len);
template <class Tun>
int receiveWireguard(packetContext *ctx, const Tun &t, int iface, int pos, int tp, int *len);
