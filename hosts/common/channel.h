// Pieces shared by the live hosts: the connection to the control plane,
// the copy between it and the library's end of a socket pair, and the lines
// of the stats and xcvrs replies.
#pragma once

#include <sys/types.h>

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

// Appends "prefix text\r\n" to a reply buffer of 16384 bytes, leaving room
// for the line the library appends after ours; lines that do not fit are
// left out.
void appendLine(char *buf, int *len, const char *prefix, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace hostcommon
