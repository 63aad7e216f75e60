// Deferred reclamation.  Storage that readers may still hold (an old table
// array, a removed route record) is retired with the time it stops being
// reachable and freed once its grace period has passed.  Only the command
// thread retires and collects, so the list itself needs no synchronisation,
// and the command thread never sleeps for a grace period.
#pragma once

#include <cstdint>

// Grace periods in microseconds.
constexpr int64_t kArrayGraceUs = 10000;  // keyed table arrays
constexpr int64_t kRecordGraceUs = 1000;  // prefix tree records

// Hands p (from malloc) over to be freed graceUs from now.  Null is ignored.
void retireLater(void *p, int64_t graceUs);
// Frees everything whose grace period has passed; returns how many remain.
int retireCollect();
// Frees everything after waiting out the longest pending grace period.
// For tests and shutdown only.
void retireDrain();
// Monotonic clock in microseconds.
int64_t monotonicUs();
