#!/usr/bin/python3
"""UDP flows for the ECMP test: a logging receiver and a paced sender.

  ecmp_flows.py receive PORT FILE SECONDS
      writes "TIME SOURCEPORT" (wall-clock seconds) for every datagram that
      arrives on PORT, one line each, flushed at once, until SECONDS passed.
  ecmp_flows.py send ADDRESS PORT FLOWS FIRST_PORT SECONDS
      every 10 ms one datagram of each of FLOWS flows (one socket bound to
      FIRST_PORT, FIRST_PORT + 1, ... each) until SECONDS passed.
  ecmp_flows.py check BEFORE_FILE_A BEFORE_FILE_B T0 FLOWS LIMIT
      A is the side that stays, B the side whose link went down at T0: every
      flow reached exactly one side before T0, both sides had some, and every
      flow reached A within LIMIT seconds after T0.  Prints the slowest
      flow's time to A; exit status 0 when all of it holds.
"""
import socket
import sys
import time


def receive(port, path, seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    s.settimeout(0.2)
    end = time.time() + seconds
    with open(path, "w", buffering=1) as out:
        print("ready", flush=True)
        while time.time() < end:
            try:
                _, peer = s.recvfrom(2048)
            except socket.timeout:
                continue
            out.write("%.6f %d\n" % (time.time(), peer[1]))


def send(address, port, flows, first, seconds):
    socks = []
    for i in range(flows):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("0.0.0.0", first + i))
        socks.append(s)
    end = time.time() + seconds
    while time.time() < end:
        for s in socks:
            try:
                s.sendto(b"flow", (address, port))
            except OSError:
                pass
        time.sleep(0.01)


def arrivals(path):
    out = []
    with open(path) as f:
        for line in f:
            t, p = line.split()
            out.append((float(t), int(p)))
    return out


def check(path_a, path_b, t0, flows, limit):
    a, b = arrivals(path_a), arrivals(path_b)
    before_a = {p for t, p in a if t < t0}
    before_b = {p for t, p in b if t < t0}
    ok = True
    if not before_a or not before_b:
        print("before the link went down: %d flows on A, %d on B" % (len(before_a), len(before_b)))
        ok = False
    if before_a & before_b:
        print("flows on both sides before the link went down: %s" % sorted(before_a & before_b))
        ok = False
    if len(before_a | before_b) != flows:
        print("only %d of %d flows arrived before the link went down" % (len(before_a | before_b), flows))
        ok = False
    slowest = 0.0
    for p in before_a | before_b:
        later = [t for t, q in a if q == p and t >= t0]
        if not later or later[0] - t0 > limit:
            print("flow %d did not reach A within %.1f s" % (p, limit))
            ok = False
        else:
            slowest = max(slowest, later[0] - t0)
    print("flows on A %d, on B %d; every flow on A %.3f s after the link went down" %
          (len(before_a), len(before_b), slowest))
    return 0 if ok else 1


def main():
    mode = sys.argv[1]
    if mode == "receive":
        receive(int(sys.argv[2]), sys.argv[3], float(sys.argv[4]))
        return 0
    if mode == "send":
        send(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]))
        return 0
    return check(sys.argv[2], sys.argv[3], float(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]))


if __name__ == "__main__":
    sys.exit(main())
