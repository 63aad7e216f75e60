// Shared pieces of the fuzz targets: the in-process test host started once,
// a sink for everything the library writes, and the per-input clean-up that
// keeps a long fuzzing run within bounded memory.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "hosts/test/testhost.h"
#include "runtime/dispatch.h"
#include "state/tables.h"

// OpenSSL keeps its providers, loaded once at start-up, until after the
// leak check at exit: not a leak of ours.
extern "C" __attribute__((used)) const char *__lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

namespace fuzzhost {

constexpr int kPorts = 9;  // port 8: the routed port with wide tables
constexpr int kCpu = 7;

// Where counter lines and console dumps go.
inline FILE *sink() {
    static FILE *f = fopen("/dev/null", "w");
    return f;
}

// Starts the test host once per process.
inline void startOnce() {
    static bool started = false;
    if (started) return;
    started = true;
    testhost::start(kPorts, kCpu);
    testhost::guardFrameEnd(true);
}

// What a run leaves behind that nobody collects: frames handed to sendPack
// and a pending stats or xcvrs reply (the export loop would send it).
inline void drainOutputs() {
    (void)testhost::takeSent();
    std::atomic_ref<int>(portStatsLen).store(0);
}

inline void setPunts(int n) { std::atomic_ref<int>(punts).store(n); }

}  // namespace fuzzhost
