// Ingress entry.  Until the classification stages exist every frame is
// counted as received and dropped.
#include "core/table.h"
#include "qarel.h"

extern "C" {

void processDataPacket(packetContext *ctx, int length, int port) {
    ifaceStat_entry *stat = ctx->stat;
    if (stat == nullptr) return;
    countPacket(stat->rxPackets, stat->rxBytes, length);
    countPacket(stat->dropPackets, stat->dropBytes, length);
}
}
