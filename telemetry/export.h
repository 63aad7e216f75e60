// The counter export loop: the system's 100 ms clock.
#pragma once

#include <cstdint>
#include <cstdio>

// Period of one tick of doStatLoop, in microseconds.
inline constexpr int kStatTickUs = 100000;

// One tick's work, without the sleep: budgets, the pending port reply, and on
// every 10th and 150th tick the counter lines.  doStatLoop calls it after
// each sleep; tests call it directly to drive the schedule faster.
void doStatTick(FILE *tx);
// Ticks done so far.
uint32_t statTickCount();
