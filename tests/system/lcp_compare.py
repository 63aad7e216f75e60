#!/usr/bin/python3
"""Compares the IPv4 routes qarel-linuxcp sent to the data plane (its --log
of command lines, from the last connection on) with the kernel's main table
(`ip -j route show` on standard input): the same prefixes, and prefixes that
share a gateway in the kernel share a next hop id in the data plane.

usage: ip -j route show | lcp_compare.py LOG
Prints "equal N" or the differences, and exits 1 when they differ.
"""
import json
import sys

lines = open(sys.argv[1]).read().split("\n")
last = max((i for i, l in enumerate(lines) if l == "# connected"), default=-1)
sent = {}
for l in lines[last + 1:]:
    t = l.split("_")
    if len(t) >= 5 and t[0] == "route4":
        key = "%s/%s" % (t[2], t[3])
        if t[1] == "del":
            sent.pop(key, None)
        else:
            sent[key] = t[4]
kernel = {}
for r in json.load(sys.stdin):
    if "gateway" not in r or r.get("type", "unicast") != "unicast":
        continue
    dst = r["dst"] if "/" in r["dst"] else r["dst"] + "/32"
    kernel[dst] = r["gateway"]
missing = sorted(set(kernel) - set(sent))
extra = sorted(set(sent) - set(kernel))
groups = lambda m: sorted(sorted(k for k in m if m[k] == v) for v in set(m.values()))
if missing or extra:
    print("missing %d %s extra %d %s" % (len(missing), missing[:5], len(extra), extra[:5]))
    sys.exit(1)
if groups(kernel) != groups({k: sent[k] for k in kernel}):
    print("next hops differ")
    sys.exit(1)
print("equal", len(kernel))
