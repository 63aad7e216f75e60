// Shared pieces of the fuzz targets: the in-process test host started once,
// a sink for everything the library writes, and the per-input clean-up that
// keeps a long fuzzing run within bounded memory.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Runs one of a target's own setup lines and aborts, naming the line, when
// the command reader does not know its name or refuses it ("command
// refused" on standard error): a setup line that stricter input checks
// turn away would otherwise silently stop setting up what it covers.
inline void setupCommand(const std::string &line) {
    size_t nameEnd = line.find_first_of("_ /");
    std::string name = line.substr(0, nameEnd);
    bool known = false;
    for (int i = 0; i < commandCount() && !known; i++) known = name == commandName(i);
    static FILE *capture = tmpfile();
    if (capture == nullptr) abort();
    fflush(stderr);
    int saved = dup(2);
    if (saved < 0 || ftruncate(fileno(capture), 0) != 0 || dup2(fileno(capture), 2) < 0) abort();
    testhost::command(line);
    fflush(stderr);
    if (dup2(saved, 2) < 0) abort();
    close(saved);
    std::string said;
    char buf[512];
    size_t n;
    rewind(capture);
    while ((n = fread(buf, 1, sizeof(buf), capture)) > 0) said.append(buf, n);
    rewind(capture);
    if (known && said.find("command refused") == std::string::npos) {
        fputs(said.c_str(), stderr);
        return;
    }
    fprintf(stderr, "setup line not taken: %s\n%s%s", line.c_str(), known ? "" : "unknown command name\n",
            said.c_str());
    abort();
}

}  // namespace fuzzhost
