// IPv4 and IPv6 forwarding entry points for the other ingress stages (MPLS
// pop to IP, NSH end of chain, BIER, decapsulation).
#pragma once

#include "core/table.h"
#include "qarel.h"

struct port2vrf_entry;
struct tun4_entry;
struct tun6_entry;

// Packet path, no locks: routes the IPv4 / IPv6 packet whose header starts
// at hdr in VRF vrf; counts the VRF, the route and what its action counts.
//   prt     the ingress interface record (its verify, pmtud, ttlset, mplsttl,
//           tcpmss, flowdis options and lists); null behaves as a record
//           with every option off and no lists
//   iface   the current interface (punt header, source check, multicast)
//   pos     the ethertype position the frame was handled at: punts and drops
//           before a sampler copy report the frame from there (for a packet
//           popped out of MPLS, the whole labelled frame)
// The frame ends sent, punted or dropped.
void routeIpv4(packetContext *ctx, int vrf, port2vrf_entry *prt, int iface, int pos, int hdr, int len);
void routeIpv6(packetContext *ctx, int vrf, port2vrf_entry *prt, int iface, int pos, int hdr, int len);

// Packet path: tunnel termination of a packet of a local address whose
// flow is in the VRF's tunnel table (already counted on the entry): hdr is
// the outer IP header, tp its transport position; the inner packet is
// classified again on the tunnel interface.  Ends the frame
// (ingress/tunnel.cpp).
void terminateTunnel4(packetContext *ctx, tun4_entry *tun, port2vrf_entry *prt, int iface, int pos, int hdr,
                      int tp, int len);
void terminateTunnel6(packetContext *ctx, tun6_entry *tun, port2vrf_entry *prt, int iface, int pos, int hdr,
                      int tp, int len);
