#!/bin/bash
# A routing daemon programs qarel through qarel-linuxcp: FRR in the router
# namespace forms an OSPF adjacency over the tap of port 1 with BIRD on h2
# (its hellos cross qarel's punt and injection path), learns h2's stub
# prefix and installs it in the kernel; the route reaches qarel, traffic to
# the prefix crosses qarel, and withdrawing the prefix removes the route.
# The configurations are the examples of the guide (examples/linux-router):
# FRR's frr.conf for zebra and ospfd in the router, BIRD's peer on h2.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/linuxcp.sh"
command -v bird >/dev/null || fail "bird (Debian bird2) is not installed"
[ -x /usr/lib/frr/ospfd ] || fail "ospfd (Debian frr) is not installed"

ospf_network
cp "$EXAMPLES/frr.conf" "$WORK/ospfd.conf"
printf 'hostname r\n' >"$WORK/zebra.conf"
start_frr zebra ospfd
start_bird h2 bird-peer.conf
# FRR's own route: protocol ospf (BIRD's says bird)
ospf_check proto ospf
exit 0
