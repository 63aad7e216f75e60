#!/usr/bin/python3
"""A stand-in data plane for qarel-linuxcp: connects, announces two ports
(port 0 and the CPU port 1), then writes a long table counter export without
reading anything, the way a data plane's export thread writes whatever the
control plane does, and only afterwards reads the commands.  It reports how
many route lines it received, and fails when its export cannot be written
(the control plane stopped reading) or the routes do not all arrive.

usage: fake_dataplane.py ADDRESS PORT EXPORT_BYTES ROUTES TIMEOUT READY_FILE
"""
import os
import select
import socket
import sys
import time

addr, port, export_bytes, routes, timeout, ready = sys.argv[1:7]
export_bytes, routes, timeout = int(export_bytes), int(routes), float(timeout)

s = socket.create_connection((addr, int(port)))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8192)
s.sendall(b"platform qarel/fake\r\ncapabilities route\r\nportname 0 p0\r\nportname 1 cpu\r\n"
          b"cpuport 1\r\ndynrange 128 1073741823\r\nvrfrange 1 1073741823\r\n"
          b"neirange 4096 1073741823\r\nnomore\r\n")
# Wait until the test has given the kernel its routes, so that the control
# plane has more to send than the sockets hold while the export is written.
deadline = time.monotonic() + timeout
while not os.path.exists(ready):
    if time.monotonic() > deadline:
        sys.exit("fake data plane: the routes never came")
    time.sleep(0.02)

line = b"route4_cnt 1 10.0.0.0 24 0 0 0 0\r\n"
export = line * (export_bytes // len(line))
done = 0
s.setblocking(False)
while done < len(export):
    left = deadline - time.monotonic()
    if left <= 0:
        sys.exit("fake data plane: export stalled after %d of %d bytes: the control plane stopped reading"
                 % (done, len(export)))
    _, w, _ = select.select([], [s], [], min(left, 0.5))
    if w:
        try:
            done += s.send(export[done:done + 65536])
        except BlockingIOError:
            pass
print("export written", done, flush=True)

buf = b""
seen = set()
while len(seen) < routes:
    left = deadline - time.monotonic()
    if left <= 0:
        sys.exit("fake data plane: %d of %d routes received" % (len(seen), routes))
    r, _, _ = select.select([s], [], [], min(left, 0.5))
    if not r:
        continue
    chunk = s.recv(1 << 20)
    if not chunk:
        sys.exit("fake data plane: the control plane closed the connection")
    buf += chunk
    *lines, buf = buf.split(b"\n")
    for l in lines:
        if l.startswith(b"route4_add_"):
            seen.add(l.split(b"_")[2])
print("routes received", len(seen), flush=True)
