#include "state/features.h"

#include <atomic>

namespace {

// Bit s of word f: step s runs feature f.  Written before main by the
// marks' initialisers, read by tests.
std::atomic<uint32_t> runners[size_t(Feature::count)];

}  // namespace

void featureRunBy(Feature f, FeatureStep s) {
    runners[size_t(f)].fetch_or(1u << unsigned(s), std::memory_order_relaxed);
}

uint32_t featureRunners(Feature f) { return runners[size_t(f)].load(std::memory_order_relaxed); }
