// Stages that later work provides.  Each entry is the one place its stage
// plugs in; it is removed here when the stage itself lands.
#include "egress/neigh.h"
#include "ingress/ip.h"
#include "ingress/stages.h"

// Replication is not built yet: multicast and flood lists send nothing.
extern "C" void doFlood(packetContext *, table_head *, int, int, int, int) {}
