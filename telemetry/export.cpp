#include "telemetry/export.h"

#include <atomic>
#include <unistd.h>

#include "core/retire.h"
#include "core/table.h"
#include "qarel.h"
#include "runtime/dispatch.h"
#include "runtime/startup.h"
#include "state/policer.h"
#include "state/tables.h"
#include "telemetry/tablestats.h"

namespace {

uint32_t ticks = 0;

struct ethertypePair {
    int ethertype;
    int64_t ifaceStat_entry::*packets;
    int64_t ifaceStat_entry::*bytes;
};

const ethertypePair kEthertypes[] = {
    {34887, &ifaceStat_entry::mplsPackets, &ifaceStat_entry::mplsBytes},
    {33024, &ifaceStat_entry::vlanPackets, &ifaceStat_entry::vlanBytes},
    {2048, &ifaceStat_entry::ipv4Packets, &ifaceStat_entry::ipv4Bytes},
    {34525, &ifaceStat_entry::ipv6Packets, &ifaceStat_entry::ipv6Bytes},
    {34916, &ifaceStat_entry::pppoePackets, &ifaceStat_entry::pppoeBytes},
    {25944, &ifaceStat_entry::bridgePackets, &ifaceStat_entry::bridgeBytes},
    {34882, &ifaceStat_entry::polkaPackets, &ifaceStat_entry::polkaBytes},
    {35151, &ifaceStat_entry::nshPackets, &ifaceStat_entry::nshBytes},
};

void portLines(FILE *tx) {
    for (int p = 0; p < dataPorts; p++) {
        const ifaceStat_entry &s = *ifaceStat[p];
        fprintf(tx, "counter %i %li %li %li %li %li %li\r\n", p, counterGet(s.rxPackets), counterGet(s.rxBytes),
                counterGet(s.txPackets), counterGet(s.txBytes), counterGet(s.dropPackets),
                counterGet(s.dropBytes));
        fprintf(tx, "state %i %i\r\n", p, getState(p));
    }
}

void ethertypeLines(FILE *tx) {
    for (int p = 0; p < dataPorts; p++) {
        const ifaceStat_entry &s = *ifaceStat[p];
        for (const auto &e : kEthertypes)
            fprintf(tx, "ethertype %i %i %li %li\r\n", p, e.ethertype, counterGet(s.*e.packets),
                    counterGet(s.*e.bytes));
    }
}

}  // namespace

void doStatTick(FILE *tx) {
    ReaderSection reading;  // the table walks hold pointers into tables and trees
    std::atomic_ref<int>(punts).store(10, std::memory_order_relaxed);
    policer_refillAll();
    sendPortReply(tx);
    ticks++;
    if (ticks % 10 != 0) return;
    portLines(tx);
    doStatRound_tablesSecond(tx);
    if (ticks % 150 == 0) {
        doStatRound_tablesFullBefore(tx);
        ethertypeLines(tx);
        doStatRound_tablesFullAfter(tx);
    }
    fflush(tx);
}

uint32_t statTickCount() { return ticks; }

extern "C" void doStatLoop(void) {
    for (;;) {
        usleep(kStatTickUs);
        doStatTick(commandTx);
    }
}
