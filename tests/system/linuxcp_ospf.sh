#!/bin/bash
# A routing daemon programs qarel through qarel-linuxcp: BIRD in the router
# namespace forms an OSPF adjacency over the tap of port 1 with BIRD on h2
# (its hellos cross qarel's punt and injection path), learns h2's stub
# prefix and installs it in the kernel; the route reaches qarel, traffic to
# the prefix crosses qarel, and withdrawing the prefix removes the route.
# The configurations are the examples of the guide (examples/linux-router).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/linuxcp.sh"
command -v bird >/dev/null || fail "bird (Debian bird2) is not installed"

ospf_network
start_bird r bird-router.conf
start_bird h2 bird-peer.conf
ospf_check proto bird
exit 0
