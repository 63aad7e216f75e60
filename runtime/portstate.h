// Library state of each data port beside its host-visible counters: the
// punt ceiling and the count of copies that could not be made.  ifaceStat[p]
// points into portStates[p], so a packet path that holds a context's stat
// finds its port without a search.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/counters.h"
#include "qarel.h"

struct portState {
    ifaceStat_entry stat;    // first: ifaceStat[port] points here
    int32_t port;
    CounterId counters;      // the port's block of pairs, in ifaceStat order (runtime/ifacestat.h)
    CounterId copySkipped;   // monitor and sampler copies left out for want of a buffer
    // Punts this port may still send in the current second; any thread.
    // Alone in its cache line: only the punt path writes it.
    alignas(64) std::atomic<int32_t> puntsLeft;
};

extern portState portStates[128];

// The state of the data port whose counters stat is, or null when stat is
// not one of them.  Any thread, no locks.
inline portState *portStateOf(const ifaceStat_entry *stat) {
    // One unsigned compare covers both ends (below the base wraps around).
    uintptr_t off = reinterpret_cast<uintptr_t>(stat) - reinterpret_cast<uintptr_t>(&portStates[0]);
    if (off >= sizeof(portStates) || off % sizeof(portState) != 0) return nullptr;
    return &portStates[off / sizeof(portState)];
}

// Takes one punt of this second from the ceiling of stat's port; false when
// the ceiling is spent (the punt is dropped).  A stat that is not a data
// port's, and qarelPuntLimit 0, have no ceiling.  Packet path: a load, and
// one atomic subtraction while punts are left.
inline bool puntCeilingTake(const ifaceStat_entry *stat) {
    if (qarelPuntLimit <= 0) return true;
    portState *ps = portStateOf(stat);
    if (ps == nullptr) return true;
    if (ps->puntsLeft.load(std::memory_order_relaxed) <= 0) return false;
    return ps->puntsLeft.fetch_sub(1, std::memory_order_relaxed) > 0;
}

// Export loop, once a second: every port may punt qarelPuntLimit again.
void puntCeilingRefill();

// Counts a monitor or sampler copy that was left out on stat's port.
inline void copySkippedCount(const ifaceStat_entry *stat, int bytes) {
    if (portState *ps = portStateOf(stat)) counterCount(ps->copySkipped, bytes);
}
// Copies left out on data port port so far (packets, bytes); any thread.
CounterPair copiesSkipped(int port);
