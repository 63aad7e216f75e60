// Per-thread packet counters.
//
// A counted record holds a counter id, not the counts.  Every thread that
// counts owns one shard: a row of (packets, bytes) pairs indexed by counter
// id, in memory no other thread writes.  A packet thread adds with a relaxed
// load and a relaxed store to its own row (no read-modify-write, no shared
// cache line); readers (export loop, table lines, console, stats) sum the
// rows.  Counts are exact: an id stays valid for as long as any reader can
// hold the record naming it, so an increment never lands in storage that is
// being copied or freed.
//
// Ids come from the command thread.  A fresh id reads 0 in every shard; a
// released id is recycled only after the record grace period and after every
// reader that was inside has left, so a record that is replaced by one with a
// new id restarts at 0.  Ids below kCounterSink are a sink: they may be
// counted into and always read 0, so a record without counters (id 0) needs
// no test on the path, also for the later pairs of its block (id 0 + k).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

using CounterId = uint32_t;
constexpr CounterId kNoCounter = 0;
// Ids 0 .. kCounterSink-1 never name a record's pairs; a record's block of
// pairs is at most kCounterSink long.
constexpr CounterId kCounterSink = 16;

struct CounterPair {
    int64_t packets;
    int64_t bytes;
};

// Largest number of pairs one shard holds; an allocation beyond it returns
// the sink.
constexpr uint32_t kCounterCapacity = 1u << 24;
// counterAlloc hands out ids below this one.  The ids above it are blocks a
// store derives from the place of a record (core/tree.h), so that a burst
// can prefetch a record's pairs together with the record instead of after
// it.
constexpr CounterId kCounterPlaced = 1u << 23;
// Largest number of shards (threads that ever counted at the same time).
constexpr int kCounterShards = 128;

// The calling thread's row, or null before its first count.  Initial-exec
// TLS: one load off the thread pointer, no __tls_get_addr call.
extern constinit thread_local CounterPair *tlsCounterRow __attribute__((tls_model("initial-exec")));

// Gives the calling thread a shard (a free one left by a thread that ended,
// or a new one).  Any thread; takes a lock, so call it outside the packet
// path (initContext does) — a thread that counts without it joins on its
// first count.
CounterPair *counterJoin();

// Any thread, no locks after the first call.
__attribute__((always_inline)) inline CounterPair *counterRow() {
    CounterPair *row = tlsCounterRow;
    if (__builtin_expect(row == nullptr, 0)) row = counterJoin();
    return row;
}

// Adds packets and bytes to pair id of the calling thread.  Packet path:
// plain relaxed stores to the thread's own row.
__attribute__((always_inline)) inline void counterAddIn(CounterPair *row, CounterId id, int64_t packets, int64_t bytes) {
    // Relaxed atomic loads and stores (the builtins std::atomic_ref wraps,
    // used directly so that they inline even where the compiler stops
    // inlining ordinary functions).
    CounterPair &c = row[id];
    __atomic_store_n(&c.packets, __atomic_load_n(&c.packets, __ATOMIC_RELAXED) + packets, __ATOMIC_RELAXED);
    __atomic_store_n(&c.bytes, __atomic_load_n(&c.bytes, __ATOMIC_RELAXED) + bytes, __ATOMIC_RELAXED);
}
__attribute__((always_inline)) inline void counterAdd(CounterId id, int64_t packets, int64_t bytes) { counterAddIn(counterRow(), id, packets, bytes); }
// Counts one packet of length bytes.
__attribute__((always_inline)) inline void counterCount(CounterId id, int64_t bytes) { counterAdd(id, 1, bytes); }
// The same into a row the caller took from counterRow() once for several
// counts (the thread pointer is not reloaded after every store).
__attribute__((always_inline)) inline void counterCountIn(CounterPair *row, CounterId id, int64_t bytes) { counterAddIn(row, id, 1, bytes); }

// The calling thread's own share of pair id: what it counted there.  For
// decisions a packet thread takes on a count (sampling every Nth frame)
// without summing the shards.
inline int64_t counterOwnPackets(CounterId id) {
    return std::atomic_ref<int64_t>(counterRow()[id].packets).load(std::memory_order_relaxed);
}

// The id held in a record that the command thread may change under readers
// (a record replaced in place gets a new id): one relaxed load.
__attribute__((always_inline)) inline CounterId counterIdOf(const CounterId &field) {
    return std::atomic_ref<CounterId>(const_cast<CounterId &>(field)).load(std::memory_order_relaxed);
}
// Counts one packet into pair k of the block a record's id field names.
__attribute__((always_inline)) inline void counterCountAt(const CounterId &field, uint32_t k, int64_t bytes) {
    counterCount(counterIdOf(field) + k, bytes);
}
// The sum of pair k of the block a record's id field names.
CounterPair counterReadAt(const CounterId &field, uint32_t k = 0);

// Whether a record of recordSize bytes can hold a CounterId at byte offset
// naming a block of pairs pairs (the layout tables and trees are given).
inline bool counterLayoutValid(int offset, int pairs, int recordSize) {
    return pairs >= 0 && pairs <= int(kCounterSink) && offset >= 0 &&
           size_t(offset) + sizeof(CounterId) <= size_t(recordSize) && offset % int(alignof(CounterId)) == 0;
}

// Command thread only: n consecutive fresh pairs (reading 0 everywhere).
// Returns kNoCounter when the capacity is spent.
CounterId counterAlloc(uint32_t n = 1);
// Command thread only: takes the n pairs from id on, an id from
// kCounterPlaced on that the caller derived from a record's place, and
// zeroes them in every shard (a place is taken again only after the record
// that had it is gone for good).  Returns id.
CounterId counterClaim(CounterId id, uint32_t n);
// Command thread only: hands the n pairs from id back; they are reused after
// the record grace period, once no reader that could hold them is inside.
// kNoCounter is ignored.
void counterRelease(CounterId id, uint32_t n = 1);

// Any thread: the sum of pair id over every shard.  A pair being counted
// concurrently reads some value it had or will have had; counts never go
// down.
CounterPair counterRead(CounterId id);
// Adds the sums of n consecutive pairs from id to out[0..n).
void counterReadRange(CounterId id, uint32_t n, CounterPair *out);

// How many ids are in use (allocated and not yet recycled); for tests.
uint32_t counterInUse();
