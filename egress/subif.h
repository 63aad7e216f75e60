// Sub-interface output: the port output features, VLAN tags, bundle member
// choice and the hand-over to the host (egress/subif.cpp).
#pragma once

#include "core/trace.h"
#include "qarel.h"
#include "runtime/ifacestat.h"

// Counts a drop of the frame from pos on the receiving port (1 packet,
// bytesFrom(pos, len) bytes) and under reason; the buffer is not touched.
// Ingress and egress end frames with it (egress/subif.cpp).
void doDrop(packetContext *ctx, int pos, int len, DropReason reason);

// The SGT header written in front of a frame's ethertype on a tagging port
// and expected there on a port that reads tags: ethertype 0x8909, version 1,
// length 1, option type 1, then the 16-bit tag (kSgtHeaderSize bytes in all).
inline constexpr unsigned char kSgtHeader[6] = {0x89, 0x09, 0x01, 0x01, 0x00, 0x01};
constexpr int kSgtHeaderSize = 8;

// Packet path: hands the length bytes at frame (inside buffer, whose host
// handle is handle) to the host for data port port and counts them on the
// port's transmit pair.  When the host keeps the buffer, buffer and handle
// become empty so that the context is given a new one.  The caller has
// checked that port is a data port.
inline void transmitFrame(unsigned char *&buffer, void *&handle, unsigned char *frame, int length, int port) {
    ifaceCount(ifaceBlock(port), kIfaceTx, length);
    if (sendPack(handle, frame, length, port) != 0) {
        buffer = nullptr;
        handle = nullptr;
    }
}

// Packet path: the port output features of interface port (output policer,
// SGT header, MACsec, in that order) on the frame from the ethertype at *pos.
// A negative SGT word (an injected frame) and a port without a record skip
// them.  May move *pos down, raise *len and change *ethertype; 0 continues,
// non-zero means the frame is dropped (silently).
int runOutputFeatures(packetContext *ctx, int port, int *pos, int *len, int *ethertype);

extern "C" {
#pragma GCC visibility push(default)
// Packet path: sends the frame from the ethertype at pos to the end out of
// port or sub-interface port with the context's header buffer as MAC header:
// output features, VLAN tags, bundle member or hairpin, sendPack.  Counts
// the sub-interface, bundle and transmit pairs; a frame that cannot be sent
// ends silently.
void send2subif(packetContext *ctx, int port, int pos, int len, int ethertype);
// The exported name of runOutputFeatures, kept for hosts and tools that
// link against it.
int macsec_apply(packetContext *ctx, int port, int *pos, int *len, int *ethertype);
#pragma GCC visibility pop
}
