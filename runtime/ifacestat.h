// Per-port counters of the receiving and sending data ports.  Each port
// owns one block of counter pairs (core/counters.h, portState::counters);
// the packet path counts into it per thread and readers sum the shards.
// ifaceStat[port] (qarel.h) is a copy of those sums that the export loop
// refreshes every tick; ifaceStatRead gives the exact sums at the time of
// the call.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/counters.h"
#include "qarel.h"
#include "runtime/portstate.h"

// The pairs of a port's block, in the order of ifaceStat_entry.
enum IfaceCounter : uint32_t {
    kIfaceRx,
    kIfaceTx,
    kIfaceDrop,
    kIfaceMpls,
    kIfaceVlan,
    kIfaceIpv4,
    kIfaceIpv6,
    kIfacePppoe,
    kIfaceBridge,
    kIfacePolka,
    kIfaceNsh,
    kIfacePairs,
};
static_assert(kIfacePairs <= kCounterSink);

constexpr int kMaxPorts = 128;

// The block of a port number; out of range counts into the sink.
inline CounterId ifaceBlock(int port) {
    if (unsigned(port) >= unsigned(kMaxPorts)) return kNoCounter;
    return std::atomic_ref<CounterId>(portStates[port].counters).load(std::memory_order_relaxed);
}
// The block of the port whose ifaceStat entry a context names.
inline CounterId ifaceBlockOf(const ifaceStat_entry *stat) {
    portState *ps = portStateOf(stat);
    if (ps == nullptr) return kNoCounter;
    return std::atomic_ref<CounterId>(ps->counters).load(std::memory_order_relaxed);
}
// The port number of the ifaceStat entry a context names, or -1.
inline int ifacePortOf(const ifaceStat_entry *stat) {
    portState *ps = portStateOf(stat);
    return ps == nullptr ? -1 : int(ps - &portStates[0]);
}
inline void ifaceCount(CounterId block, IfaceCounter k, int64_t bytes) { counterCount(block + k, bytes); }

// Writes the summed counters of every named port into ifaceStat (export loop).
void ifaceStatRefresh();
