// The one entry of ingress that egress calls: a frame that leaves through a
// hairpin is received again on the hairpin's peer.  Egress includes this
// header and nothing else of ingress (the layer roots of CMakeLists.txt).
#pragma once

#include "qarel.h"

// Receives a frame of length on port as a host-delivered frame is received
// (counters, trace, classification) inside the caller's reader section: the
// re-entry of frames that leave through a hairpin (ingress/receive.cpp).
void receiveFrame(packetContext *ctx, int length, int port);
