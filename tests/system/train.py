#!/usr/bin/python3
"""A train of numbered UDP datagrams, and its receiver.

usage: train.py send DST PORT COUNT GROUP OUT
                                            COUNT datagrams numbered 0..COUNT-1,
                                            GROUP at a time back to back; the
                                            next group follows once the
                                            receiver's OUT names the last one
                                            (or after 10 s)
       train.py probe DST PORT              one datagram numbered -1
       train.py recv ADDR PORT OUT COUNT    writes "ready", then one line per
                                            datagram received (its number);
                                            ends after COUNT train datagrams or
                                            2 s without one
"""
import socket
import sys
import time

SO_RCVBUFFORCE = 33


def main():
    mode = sys.argv[1]
    if mode in ("send", "probe"):
        dst, port = sys.argv[2], int(sys.argv[3])
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if mode == "probe":
            s.sendto(b"-1:probe", (dst, port))
            return
        count, group, out = int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
        for start in range(0, count, group):
            last = min(start + group, count) - 1
            for n in range(start, last + 1):
                s.sendto(b"%d:" % n + bytes(18), (dst, port))
            # At most one group in flight: no socket on the way overflows,
            # however slowly the router is scheduled.
            until = time.monotonic() + 10
            while time.monotonic() < until:
                with open(out) as f:
                    if "\n%d\n" % last in "\n" + f.read():
                        break
                time.sleep(0.001)
        return
    addr, port, out, count = sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 16 << 20)
    s.bind((addr, port))
    with open(out, "w", buffering=1) as f:
        f.write("ready\n")
        got = 0
        s.settimeout(30)  # until the probes start
        while got < count:
            try:
                data = s.recv(2048)
            except socket.timeout:
                break
            n = int(data.split(b":", 1)[0])
            f.write("%d\n" % n)
            if n >= 0:
                got += 1
                s.settimeout(2)


if __name__ == "__main__":
    main()
