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

// Hands the n frames at offset 512 of buffers[0..n), received on ports[i],
// to the library through ctx in one burst, in order.  On return every slot
// holds a buffer for the next frame: its own, or a fresh one where the
// library kept it (out of memory ends the process with a line naming
// program).
void deliverBurst(packetContext &ctx, unsigned char **buffers, const int *lengths, const int *ports, int n,
                  const char *program);

// Starts the library's command, export and console threads, detached;
// false when one cannot be started.
bool startLibraryThreads();

}  // namespace hostcommon
