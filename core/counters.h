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

// ---- The hit log ----
//
// A count whose pair is a random line in a row that does not fit the caches
// (a route's hit pair in a wide table: one DRAM line read and written per
// frame) can go into the shard's log instead: 8 bytes (id, bytes) appended
// in a ring that stays in cache.  The logs are folded into a shard that no
// thread counts into (the folded shard) off the packet path: by a thread the
// library starts for it (the folder, which sleeps while there is nothing to
// fold), and by every reader, which first folds every log up to its
// published head, so that sums stay exact at every read.  Folds are taken
// one at a time under a lock the packet path never takes.  A full log
// counts in the row as before, so nothing is lost or waits.
//
// Each append publishes the log's head with a release store, before the
// thread leaves its reader section: a released id is recycled (and zeroed)
// only after the readers that could count into it have left, so the fold
// that precedes the zeroing meets every entry of its old record.
constexpr uint32_t kCounterLogEntries = 8192;  // 64 KB a shard

struct CounterLog {
    // Written by the shard's thread only: entries appended so far.
    uint64_t head;
    uint64_t producerLine[7];
    // Written under the fold lock: entries folded, and the head the
    // producer may not reach (tail + kCounterLogEntries), in a line of their
    // own that the producer reads.
    uint64_t tail;
    uint64_t limit;
    uint64_t consumerLine[6];
    // id in the low 32 bits, bytes in the high 32.
    uint64_t entries[kCounterLogEntries];
};
// The log lies right below its shard's row, so that the packet path finds
// it from the row pointer it holds anyway.
constexpr size_t kCounterLogBytes = (sizeof(CounterLog) + 4095) & ~size_t(4095);
__attribute__((always_inline)) inline CounterLog *counterLogOf(CounterPair *row) {
    return reinterpret_cast<CounterLog *>(reinterpret_cast<unsigned char *>(row) - kCounterLogBytes);
}

// Whether counts of pairs that miss the caches go into the logs: set by
// the command thread from the placed pairs in use (counterClaim), a hint
// the packet path reads once a frame (a count logged after it turned off
// is still folded).
extern std::atomic<bool> counterLogOn __attribute__((visibility("hidden")));
__attribute__((always_inline)) inline bool counterLogged() { return counterLogOn.load(std::memory_order_relaxed); }

// Brings the line at p into the cache for writing: owned, so that the store
// after it asks no other core for it.  The folder reads every log line
// between two rounds of the ring; with a plain prefetch (shared) the
// producer's next store into the line waits for the other copy to be
// invalidated, about a third of the frame rate in a benchmark.  PREFETCHW
// is a hint: x86-64 processors without it take it as a no-op.
__attribute__((always_inline)) inline void counterPrefetchWrite(const void *p) {
#if defined(__x86_64__)
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char *>(p)));
#else
    __builtin_prefetch(p, 1);
#endif
}
// How far ahead of the head a producer takes its log's lines (8 lines).
constexpr uint32_t kCounterLogAhead = 64;

// Counts one packet of length bytes into pair id through the calling
// thread's log (row is its row), or straight into the row when the log is
// full.
__attribute__((always_inline)) inline void counterLogIn(CounterPair *row, CounterId id, int64_t bytes) {
    CounterLog *log = counterLogOf(row);
    uint64_t h = __atomic_load_n(&log->head, __ATOMIC_RELAXED);
    // Acquire: the fold that moved the limit has read the slot h reuses.
    if (__builtin_expect(h >= __atomic_load_n(&log->limit, __ATOMIC_ACQUIRE), 0)) {
        counterAddIn(row, id, 1, bytes);
        return;
    }
    log->entries[h % kCounterLogEntries] = uint64_t(id) | uint64_t(uint32_t(bytes)) << 32;
    counterPrefetchWrite(&log->entries[(h + kCounterLogAhead) % kCounterLogEntries]);
    __atomic_store_n(&log->head, h + 1, __ATOMIC_RELEASE);
}
// counterLogIn while the logs are on (logged: counterLogged() of the frame),
// else counterCountIn.
__attribute__((always_inline)) inline void counterCountHit(CounterPair *row, bool logged, CounterId id,
                                                           int64_t bytes) {
    // Small tables keep their counts in the rows: that path falls through.
    if (__builtin_expect(logged, 0))
        counterLogIn(row, id, bytes);
    else
        counterCountIn(row, id, bytes);
}

// How the logs are used: by the placed pairs in use (Auto: on from
// kCounterLogFromPairs, off again below half of it), always, never, or
// always without the folder thread (tests: only readers and recycling fold).
enum class CounterLogMode { Auto, On, Off, OnWithoutFolder };
constexpr uint32_t kCounterLogFromPairs = 65536;  // 1 MB of a row: a core's L2
// Command thread.
void counterLogSet(CounterLogMode mode);
// Entries appended and not yet folded, over all logs (tests).
uint64_t counterLogPending();
// CPU time the folder thread has used, in nanoseconds (0 before it started).
int64_t counterFolderCpuNs();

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

// Command thread only, once nothing names the record that held from (it
// is unpublished and retired): from's n pairs were carried into to with the
// sums carried (counterReadRange when the copy was made), but readers still
// holding the old record keep counting into from.  Once they have left (the
// record grace period, as for the record), what from gained since is added
// to to.  Carries are due in the order they are made, so a difference that
// reaches a block which was carried on in the meantime is carried on with
// it; one that reaches a released block is zeroed with it.
void counterCarryLater(CounterId from, CounterId to, uint32_t n, const CounterPair *carried);

// Any thread: the sum of pair id over every shard, after every log was
// folded up to its head.  A pair being counted concurrently reads some value
// it had or will have had; counts never go down.
CounterPair counterRead(CounterId id);
// Adds the sums of n consecutive pairs from id to out[0..n).
void counterReadRange(CounterId id, uint32_t n, CounterPair *out);

// How many ids are in use (allocated and not yet recycled); for tests.
uint32_t counterInUse();
