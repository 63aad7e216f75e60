// Pieces shared by the live hosts: the connection to the control plane,
// the copy between it and the library's end of a socket pair, and the lines
// of the stats and xcvrs replies.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace hostcommon {

// Connects to the control plane at a Unix-domain socket path (address with a
// '/', port unused) or a TCP address and port, and checks, before anything
// is sent, that the socket it reached belongs to user expected (a control
// plane outside this host's network namespace cannot be checked and is
// taken as it is).  On failure writes one line starting with program to
// standard error and returns -1; nothing was sent then.
int connectControl(const char *program, const char *address, const char *port, uid_t expected);

// Copies what one read of from returns to to; false when either side is
// closed or failed.
bool copyAll(int from, int to);

// Moves bytes both ways between two stream sockets (the control connection
// and the library's end of its socket pair) without ever waiting on one
// direction for the other: both descriptors are non-blocking, each
// direction has a buffer of at most limit bytes, and a side that stops
// reading only stops the direction towards it.  A full buffer stops the
// reads from its source, so the writer there waits, not the relay.
class Relay {
public:
    Relay(int a, int b, size_t limit = 1 << 20);
    // The poll entries of both sides for the next round.
    void arm(pollfd *fa, pollfd *fb) const;
    // Moves what the descriptors allow after a poll; false when either side
    // closed or failed.
    bool step(const pollfd &fa, const pollfd &fb);
    // Bytes waiting in the direction a to b, b to a.
    size_t pendingToB() const { return ab.buf.size() - ab.off; }
    size_t pendingToA() const { return ba.buf.size() - ba.off; }

private:
    struct Direction {
        int from, to;
        std::string buf;
        size_t off = 0;
    };
    static bool pull(Direction &d, size_t limit);
    static bool push(Direction &d);
    size_t limit;
    Direction ab, ba;
};

// Says on standard error when the CPU port's MTU cannot carry a full-size
// frame of the largest data port plus the 4-byte port header in front of
// punted and injected frames; mtus[i] is data port i's MTU (0: unknown).
// Returns whether it fits.
bool checkCpuMtu(const char *program, int cpu, const int *mtus, const char *const *names, int count);

// Appends "prefix text\r\n" to a reply buffer of 16384 bytes, leaving room
// for the line the library appends after ours; lines that do not fit are
// left out.
void appendLine(char *buf, int *len, const char *prefix, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace hostcommon
