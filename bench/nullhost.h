// In-process null host for benchmarks.
//
// Provides the seven host functions: allocPack hands out plain heap buffers,
// sendPack consumes nothing (it only counts the call on the calling thread)
// and returns 0, so the buffer stays with the library.  The helpers start the
// library on a socketpair as a host would and program it with command lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qarel.h"

namespace nullhost {

// Creates `ports` data ports, runs initTables and doNegotiate("bench") on a
// socketpair (the rights switch is off) and reads the announcement.
void start(int ports, int cpu);

// The host's end of the control channel.
int controlFd();

// Runs one command line on the calling thread as the command thread would
// (for setting up a benchmark; the programming benchmarks use the channel).
void command(const std::string &line);

// Starts doSockLoop on a thread of its own.
void startCommandThread();

// Sends text on the control channel (all of it, blocking) from a writer
// thread, then waits until a "stats" reply for port 0 arrives, which the
// library produces only after every earlier line was applied.  The reply is
// forwarded as the export loop's tick would.  Returns the seconds from the
// first byte written to the reply.
double sendAndWait(const std::string &text);

// Frames given to sendPack by the calling thread so far, in all and for
// one port.
uint64_t sentByThisThread();
uint64_t sentByThisThread(int port);

// Resident set size of the process in bytes (from /proc/self/statm).
int64_t residentBytes();

// A packet context for the calling thread, initialised.
void initThreadContext(packetContext &ctx);

}  // namespace nullhost
