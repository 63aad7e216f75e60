#!/usr/bin/python3
"""A VLAN sub-interface in user space, for kernels without 802.1Q support.

Creates the tap interface TAP and joins it to VLAN VID on TRUNK: frames the
kernel sends on TAP leave TRUNK with the tag; frames received on TRUNK with
that tag (the kernel hands them over with the tag in the auxiliary data, or
inline) reach TAP without it.  Writes "ready" to LOG once running.

usage: vlanshim.py TAP TRUNK VID LOG
"""
import fcntl
import os
import select
import socket
import struct
import sys

TUNSETIFF = 0x400454CA
IFF_TAP, IFF_NO_PI = 0x0002, 0x1000
PACKET_AUXDATA, SOL_PACKET = 8, 263
TP_STATUS_VLAN_VALID = 0x10
PACKET_OUTGOING = 4


def main():
    tap_name, trunk, vid, log_path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    tap = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(tap, TUNSETIFF, struct.pack("16sH", tap_name.encode(), IFF_TAP | IFF_NO_PI))
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    sock.setsockopt(SOL_PACKET, PACKET_AUXDATA, 1)
    sock.bind((trunk, 0))
    tag = struct.pack("!HH", 0x8100, vid)
    with open(log_path, "a") as log:
        log.write("ready\n")
    while True:
        ready, _, _ = select.select([tap, sock], [], [])
        if tap in ready:
            frame = os.read(tap, 65536)
            if len(frame) >= 14:
                sock.send(frame[:12] + tag + frame[12:])
        if sock in ready:
            data, anc, _, addr = sock.recvmsg(65536, socket.CMSG_SPACE(20))
            if addr[2] == PACKET_OUTGOING or len(data) < 14:
                continue
            tci = None
            for level, kind, value in anc:
                if level == SOL_PACKET and kind == PACKET_AUXDATA and len(value) >= 20:
                    status, _, _, _, _, vtci, _ = struct.unpack("IIIHHHH", value[:20])
                    if status & TP_STATUS_VLAN_VALID:
                        tci = vtci
            if tci is None and data[12:14] == b"\x81\x00" and len(data) >= 18:
                tci = struct.unpack("!H", data[14:16])[0]
                data = data[:12] + data[16:]
            if tci is not None and tci & 0xFFF == vid:
                os.write(tap, data)


if __name__ == "__main__":
    main()
