// Deferred reclamation.  Storage that readers may still hold (an old table
// array, a removed route record) is retired with the time it stops being
// reachable and freed once its grace period has passed and every reader that
// was inside a read-side section when it was retired has left that section.
// The grace periods bound the wait of a reader that holds a pointer briefly;
// the sections cover a reader that the scheduler stops for longer.  Only the
// command thread retires and collects, so the list needs no synchronisation,
// and the command thread never sleeps for a grace period.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Grace periods in microseconds.
constexpr int64_t kArrayGraceUs = 10000;  // keyed table arrays
constexpr int64_t kRecordGraceUs = 1000;  // prefix tree records

// Hands p (from malloc) over to be freed graceUs from now, once no reader
// that could have seen it is still inside its section.  Null is ignored.
void retireLater(void *p, int64_t graceUs);
// The same for storage that is not from malloc: calls fn(token) instead of
// free once the same conditions hold.
void retireLaterCall(void (*fn)(uint64_t token), uint64_t token, int64_t graceUs);
// Frees what may be freed now, in retirement order within each grace
// period; returns how many remain.  Retirements are batched: the readers are
// looked at once per batch (at most every few hundred microseconds, and as
// soon as an entry of the batch is due), never later than the grace periods
// need.
int retireCollect();
// For a command thread that has no input: frees what may be freed, gives
// freed storage back to the system once changes have settled (heap trim,
// pools), and returns how long it may wait for input before it calls again
// (microseconds), or -1 when nothing is waiting.
int64_t retireIdle();
// Storage freed outside the heap (pool blocks) counts towards the give-back
// below like freed heap storage.  Command thread only.
void retireNoteFreed(size_t bytes);
// Registers fn to run when changes have settled (nothing retired for a
// while after some megabyte was freed), right after the heap is trimmed:
// pools give back what they hold free then.  Command thread only.
void retireOnSettle(void (*fn)());
// Waits until everything retired can be freed and frees it.  For tests and
// shutdown only.
void retireDrain();
// Monotonic clock in microseconds.
int64_t monotonicUs();

// Read-side sections: a thread that reads tables or trees (packet threads,
// the export loop, the console) marks the span in which it holds pointers
// into them.  Sections nest; only the outermost one counts, and an inner one
// costs a thread-local counter only.  A burst of frames (processDataBurst)
// shares one section.
//
// The memory-model contract, between readerEnter/readerExit and the
// command thread's look at the readers (core/retire.cpp, closeBatch):
// - The outermost entry stores the thread's slot sequence + 1 (odd: inside)
//   before any load of the section.  Where the kernel offers membarrier the
//   store is relaxed and only a compiler barrier keeps the section's loads
//   behind it; the writer, before it loads the slots, issues a full fence
//   and membarrier(PRIVATE_EXPEDITED), which makes every running thread of
//   the process pass a full barrier.  So either the writer's acquire load
//   of the slot sees the odd sequence, or every load of the section comes
//   after the barrier and sees what the writer unpublished before it.
// - Without membarrier (old kernel, a seccomp filter, qarelNOMEMBARRIER in
//   the environment, a ThreadSanitizer build) the outermost entry issues a
//   full fence after its store instead.
// - The outermost exit stores sequence + 1 (even: outside) with release:
//   every load of the section happens before a writer's acquire load that
//   sees the new sequence, after which storage retired before the writer's
//   snapshot may be freed.
// The mode is chosen once, before the first section of the process, and
// never changes.  Inline: the entry and exit of the common case (a thread
// that has its slot, readers on membarrier) are a few instructions each,
// which every frame processDataPacket receives pays; everything else (the
// first section of a thread, the fence mode, threads beyond the slots)
// takes the out-of-line form.
// The sequence to step without a fence: the thread's slot once it has one
// and readers rely on membarrier, else null (the slow form).  Initial-exec
// TLS: one load off the thread pointer, no __tls_get_addr call.
extern constinit thread_local std::atomic<uint64_t> *readerFast __attribute__((tls_model("initial-exec")));
// Sections open on this thread.
extern constinit thread_local int readerDepth __attribute__((tls_model("initial-exec")));
void readerEnterSlow();
void readerExitSlow();

__attribute__((always_inline)) inline void readerEnter() {
    if (readerDepth++ != 0) return;
    std::atomic<uint64_t> *seq = readerFast;
    if (__builtin_expect(seq == nullptr, 0)) return readerEnterSlow();
    seq->store(seq->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // The writer's membarrier stands in for a full barrier here; the
    // compiler must still keep the section's loads behind the store.
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

__attribute__((always_inline)) inline void readerExit() {
    if (--readerDepth != 0) return;
    std::atomic<uint64_t> *seq = readerFast;
    if (__builtin_expect(seq == nullptr, 0)) return readerExitSlow();
    seq->store(seq->load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// For tests: make readers fence in every outermost entry even where
// membarrier works.  Takes effect only before the first section or
// retirement of the process; returns whether readers fence.
bool retireForceFenceReaders();
// Whether readers rely on membarrier (decides the mode if not yet decided).
bool retireReadersUseBarrier();
// For tests: how many reader slots threads have been given so far (a slot
// an ended thread gave back is given again before a new one).
int retireReaderSlotsTaken();

struct ReaderSection {
    ReaderSection() { readerEnter(); }
    ~ReaderSection() { readerExit(); }
    ReaderSection(const ReaderSection &) = delete;
    ReaderSection &operator=(const ReaderSection &) = delete;
};
