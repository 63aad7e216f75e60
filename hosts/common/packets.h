// Packet buffers and the hand-over of received frames, shared by the live
// hosts.
#pragma once

#include "qarel.h"

namespace hostcommon {

// A 64-byte aligned buffer of size bytes, or null.  The handle of a host
// buffer is the buffer itself.
unsigned char *newBuffer(int size);

// allocPack's work: stores a fresh buffer and its handle; 0 on success.
int allocBuffer(void **handle, unsigned char **buffer, int size);

// Hands the frame at offset 512 of buffer to the library through ctx and
// refills the context's spare buffers.  Returns the buffer the receive slot
// keeps: the same one, or a fresh one when the library kept it (out of
// memory ends the process with a line naming program).
unsigned char *deliverFrame(packetContext &ctx, unsigned char *buffer, int length, int port, const char *program);

// Starts the library's command, export and console threads, detached;
// false when one cannot be started.
bool startLibraryThreads();

}  // namespace hostcommon
