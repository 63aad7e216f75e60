// In-process test host.
//
// Provides allocPack, sendPack, getState, setState, setMtu, getStats and
// getXcvrs; records every transmitted frame and every line the library writes
// on the control channel; runs command lines on the calling thread exactly as
// the command thread would, and injects frames through processDataPacket.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/counters.h"
#include "qarel.h"

namespace testhost {

struct Sent {
    int port;
    std::vector<uint8_t> frame;
};

using Bytes = std::vector<uint8_t>;

// Creates `ports` data ports named port0, port1, ... (or the given names),
// runs initTables and doNegotiate("test") on a socketpair, and prepares the
// packet context used by inject() and command().  The rights switch is off.
void start(int ports, int cpu, const std::vector<std::string> &names = {});

// The test's end of the control channel.
int controlFd();
// Lines the library wrote on the control channel so far (without CR LF).
// Reads whatever is available without waiting.
std::vector<std::string> controlLines();
// Waits up to timeoutMs for a control line starting with prefix; returns it
// or an empty string.  Lines read meanwhile stay in controlLines().
std::string waitControl(const std::string &prefix, int timeoutMs);

// Runs one command line on this thread; returns doOneCommand's result.
int command(const std::string &line);
// Runs several lines.
void commands(const std::vector<std::string> &lines);

// Hands a frame to processDataPacket as received on port.
void inject(int port, const Bytes &frame);
// Hands bytes to processDataPacket with an arbitrary length value, which may
// disagree with the bytes given (negative, longer than the buffer ...).
void injectLength(int port, const Bytes &frame, int length);
// Hands the frames to processDataBurst as one burst, frame i received on
// ports[i], each in a buffer of its own (poisoned behind its end like
// inject's while guardFrameEnd is on); the buffers are freed afterwards.
// Without handles, each buffer is its own handle.
void injectBurst(const std::vector<int> &ports, const std::vector<Bytes> &frames, bool handles = true);
// Under AddressSanitizer: poison the data buffer behind the frame's end while
// processDataPacket runs, so that any read past the end is reported.
// Without the sanitizer this does nothing.
void guardFrameEnd(bool on);
// The context inject() uses.
packetContext &context();

// Frames given to sendPack since the last call.
std::vector<Sent> takeSent();

// Link state reported by getState, and what setState/setMtu last stored.
void setLinkState(int port, int state);
int lastSetState(int port);
int lastSetMtu(int port);

// allocPack fails once this many more allocations have succeeded (-1: never).
void failAllocAfter(int successes);
// Whether sendPack keeps the buffer (returns non-zero).
void keepSentBuffers(bool keep);
// Frees the buffers the host kept since the last call.
void releaseKeptBuffers();
// Calls fn(port) from every sendPack, before the frame is recorded (an
// empty fn: none).
void onSend(std::function<void(int port)> fn);
// On: sendPack only counts frames per port (no copy, no lock), for tests
// that send millions of frames from several threads.
void countSentOnly(bool on);
// Frames counted per port while countSentOnly was on.
int64_t sentCount(int port);

// The exact counters of a port now (ifaceStatRead), in one of a few
// rotating snapshots, so that an expression may read several ports.
const ifaceStat_entry *portStat(int port);
// The summed pair k of the counter block a record's id field names.
inline CounterPair hits(const CounterId &block, uint32_t k = 0) { return counterReadAt(block, k); }

// One export tick on the control channel, without the sleep.
void tick(int count = 1);

// Builds frames: hex text (blanks ignored) into bytes.
Bytes hex(const std::string &text);

}  // namespace testhost
