#!/usr/bin/python3
"""Runs qarel-pcap --trace on examples/router and checks the trace against
the captures, decoded by scapy: one block per input frame, numbered in
replay order (time order, lower port first), naming the frame's input port,
length and addresses; every routed frame's block ends sent on the port whose
output capture holds it, and every punted one on the CPU port, with as many
blocks per end as frames in each output capture.

usage: check_trace_example.py --bin QAREL_PCAP --src SOURCE_DIR --work DIR
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

from scapy.all import IP, IPv6, rdpcap

FAILURES = []


def check(condition, message):
    if not condition:
        FAILURES.append(message)
        print("FAIL: " + message)


def blocks(text):
    """frame number -> (header fields, stage lines)"""
    out = {}
    current = None
    for line in text.splitlines():
        m = re.match(r"^frame (\d+) port (\d+) (\S*) length (\d+)$", line)
        if m:
            current = int(m.group(1))
            out[current] = {"port": int(m.group(2)), "name": m.group(3), "length": int(m.group(4)), "lines": []}
        elif current is not None:
            out[current]["lines"].append(line.strip())
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--src", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    out = os.path.join(a.work, "out")
    shutil.rmtree(out, ignore_errors=True)
    ex = os.path.join(a.src, "examples", "router")
    with open(os.path.join(ex, "args")) as f:
        args = f.read().split()
    proc = subprocess.run([a.bin] + args + ["--out", out, "--keep-rights", "--no-echo", "--trace", "1000"],
                          cwd=a.src, capture_output=True, text=True, timeout=60)
    check(proc.returncode == 0, "exit status 0 (got %d: %s)" % (proc.returncode, proc.stderr))
    if proc.returncode != 0:
        return 1
    with open(os.path.join(out, "trace.txt")) as f:
        trace = blocks(f.read())

    # The replay order: every input capture merged by time, lower port first.
    ports = {"eth0": 0, "eth1": 1}
    frames = []
    for name, port in ports.items():
        for pkt in rdpcap(os.path.join(ex, name + ".pcap")):
            frames.append((pkt.time, port, name, pkt))
    frames.sort(key=lambda f: (f[0], f[1]))
    check(sorted(trace) == list(range(1, len(frames) + 1)),
          "one block per input frame, numbered 1..%d (got %s)" % (len(frames), sorted(trace)))
    ends = {}
    for number, (_, port, name, pkt) in enumerate(frames, 1):
        b = trace.get(number)
        if b is None:
            continue
        check(b["port"] == port and b["name"] == name, "frame %d: input port %s" % (number, name))
        check(b["length"] == len(pkt), "frame %d: length %d" % (number, len(pkt)))
        ip = pkt[IP] if IP in pkt else pkt[IPv6] if IPv6 in pkt else None
        if ip is not None:
            want = "%s > %s" % (ip.src, ip.dst)
            check(want in b["lines"][0], "frame %d: summary names %s: %r" % (number, want, b["lines"][0]))
        check(b["lines"][1] == "receive   port %d length %d" % (port, len(pkt)), "frame %d: receive stage" % number)
        last = b["lines"][-1]
        m = re.match(r"^sent +port (\d+) length (\d+)$", last)
        if m:
            ends.setdefault(int(m.group(1)), []).append(int(m.group(2)))
        elif last.startswith("punted"):
            ends.setdefault(2, []).append(int(last.split()[-1]))
        else:
            check(last.startswith("dropped"), "frame %d: ends sent, punted or dropped: %r" % (number, last))
    # What the trace says left each port is what each output capture holds.
    for name, port in list(ports.items()) + [("cpu", 2)]:
        sent = sorted(len(p) for p in rdpcap(os.path.join(out, name + ".pcap")))
        check(sorted(ends.get(port, [])) == sent, "port %s: trace ends %s, capture %s" % (name, sorted(ends.get(port, [])), sent))
    print("%d frames traced, %d failures" % (len(trace), len(FAILURES)))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
