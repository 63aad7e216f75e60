// Replication of a payload to the members of a flood list (egress/flood.cpp).
#pragma once

#include "core/table.h"
#include "qarel.h"

extern "C" {
#pragma GCC visibility push(default)
// Packet path: replicates the payload at pos (ethertype ethertype) to every
// member of flood (a table of flood_entry), each copy built in a shifted
// context; label is the low 12 bits of the label words of labelled members.
// The caller's frame is only read.  Members left out for want of a spare
// buffer are counted as skipped copies on the receiving port.
void doFlood(packetContext *ctx, table_head *flood, int pos, int len, int ethertype, int label);
#pragma GCC visibility pop
}
