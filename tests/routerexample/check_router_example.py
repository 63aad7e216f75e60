#!/usr/bin/python3
"""Runs qarel-pcap on examples/router and checks every output frame against
the input it came from, decoded by scapy and by tshark with checksum
validation: routed packets carry the neighbour's MACs, a TTL or hop limit one
lower and valid checksums; TCP SYNs leaving eth1 are clamped to MSS 1400; the
rest reaches the CPU port with the receiving interface in front.

usage: check_router_example.py --bin QAREL_PCAP --src SOURCE_DIR --work DIR
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from example_check import FAILURES, check, check_committed_captures, run_example, tshark  # noqa: E402

from scapy.all import IP, TCP, UDP, Ether, IPv6, rdpcap

ROUTER = {"eth0": "02:00:00:00:01:fe", "eth1": "02:00:00:00:02:fe"}
HOST = {"eth0": "02:00:00:00:01:01", "eth1": "02:00:00:00:02:01"}


def ip_layer(pkt):
    return pkt[IP] if IP in pkt else pkt[IPv6]


def mss(pkt):
    for name, value in pkt[TCP].options:
        if name == "MSS":
            return value
    return None


def same_except_ttl(inp, out):
    """The IP packet is unchanged but for TTL / hop limit, the IPv4 header
    checksum and (for a clamped SYN) the TCP options and checksum.  The input
    may carry Ethernet padding after the packet; the output ends with it."""
    def masked(pkt):
        raw = bytearray(bytes(ip_layer(pkt)))
        if IP in pkt:
            size, tp = pkt[IP].len, pkt[IP].ihl * 4
            raw[8] = raw[10] = raw[11] = 0
        else:
            size, tp = pkt[IPv6].plen + 40, 40
            raw[7] = 0
        raw = raw[:size]
        if TCP in pkt:
            raw[tp + 16] = raw[tp + 17] = 0
            for i in range(tp + 20, tp + pkt[TCP].dataofs * 4):
                raw[i] = 0
        return bytes(raw)
    return masked(inp) == masked(out) and len(bytes(ip_layer(out))) == len(masked(out))


def key(pkt):
    """What tells the frames of the example apart: addresses and ports."""
    ip = ip_layer(pkt)
    l4 = pkt[UDP] if UDP in pkt else pkt[TCP] if TCP in pkt else None
    return (ip.src, ip.dst, l4.sport if l4 else None, l4.dport if l4 else None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--src", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    example = os.path.join(args.src, "examples", "router")
    os.makedirs(args.work, exist_ok=True)

    check_committed_captures(args.src, args.work, "router", ("eth0.pcap", "eth1.pcap"))

    out, rows = run_example(args.bin, args.src, args.work, "router")
    if rows is None:
        return
    # input rx tx sent drop hostdrop
    check(rows.get("eth0") == [6, 6, 2, 2, 0, 0], "eth0: 6 in, 2 routed out: %r" % rows.get("eth0"))
    check(rows.get("eth1") == [3, 3, 3, 3, 0, 0], "eth1: 3 in, 3 routed out: %r" % rows.get("eth1"))
    check(rows.get("cpu") == [0, 0, 4, 4, 0, 0], "cpu: 4 punts: %r" % rows.get("cpu"))

    inputs = {p: [Ether(bytes(x)) for x in rdpcap(os.path.join(example, p + ".pcap"))] for p in ("eth0", "eth1")}
    got = {p: [Ether(bytes(x)) for x in rdpcap(os.path.join(out, p + ".pcap"))] for p in ("eth0", "eth1", "cpu")}

    # Routed frames: which input leaves which port, and its MSS on the wire.
    want = {
        "eth1": [("eth0", ("10.0.1.1", "10.0.2.1", 1024, 7), None),
                 ("eth0", ("2001:db8:1::1", "2001:db8:99::5", 1025, 7), None),
                 ("eth0", ("10.0.1.1", "198.51.100.7", 40001, 80), 1400)],
        "eth0": [("eth1", ("10.0.2.1", "10.0.1.1", 7, 1024), None),
                 ("eth1", ("2001:db8:2::1", "2001:db8:1::1", 80, 40001), 1460)],
    }
    for port, frames in want.items():
        check(len(got[port]) == len(frames), "%s: %d frames (got %d)" % (port, len(frames), len(got[port])))
        for out_pkt, (from_port, k, want_mss) in zip(got[port], frames):
            matches = [p for p in inputs[from_port] if key(p) == k]
            check(len(matches) == 1 and key(out_pkt) == k, "%s: frame %r" % (port, k))
            if not matches:
                continue
            inp = matches[0]
            check(out_pkt.dst == HOST[port] and out_pkt.src == ROUTER[port],
                  "%s %r: MACs %s -> %s" % (port, k, out_pkt.src, out_pkt.dst))
            old = inp[IP].ttl if IP in inp else inp[IPv6].hlim
            new = out_pkt[IP].ttl if IP in out_pkt else out_pkt[IPv6].hlim
            check(new == old - 1, "%s %r: TTL %d -> %d" % (port, k, old, new))
            check(same_except_ttl(inp, out_pkt), "%s %r: packet otherwise unchanged" % (port, k))
            if want_mss is not None:
                check(mss(out_pkt) == want_mss, "%s %r: MSS %r (want %d)" % (port, k, mss(out_pkt), want_mss))
        # tshark reads valid checksums on every routed frame (1 = good, 2 =
        # none) and reports nothing above a note (a SYN is a "chat" item)
        lines = tshark(os.path.join(out, port + ".pcap"),
                       ["ip.checksum.status", "udp.checksum.status", "tcp.checksum.status", "_ws.malformed",
                        "_ws.expert.severity"])
        for i, line in enumerate(lines, start=1):
            words = line.split(" ")
            severities = [int(v) for v in words[4].split(",") if v]
            check("0" not in words[:3] and words[3] == "" and all(v < 0x00600000 for v in severities),
                  "%s frame %d: tshark reads %r" % (port, i, line))
        check(len(lines) == len(frames), "%s: tshark reads %d frames" % (port, len(lines)))

    # Punts, in arrival order: hop limit 1 on eth1, TTL 2 on eth0, the
    # router's own IPv6 address, no route.
    punts = got["cpu"]
    check(len(punts) == 4, "cpu: 4 punted frames (got %d)" % len(punts))
    expect = [(1, 0x86dd, "2001:db8:1::1"), (0, 0x0800, "198.51.100.7"), (0, 0x86dd, "2001:db8:1::fe"),
              (0, 0x0800, "203.0.113.1")]
    for raw, (iface, ethertype, dst) in zip((bytes(p) for p in punts), expect):
        check(int.from_bytes(raw[:4], "big") == iface, "punt from interface %d" % iface)
        inner = Ether(raw[4:])
        check(inner.type == ethertype, "punt ethertype 0x%04x (got 0x%04x)" % (ethertype, inner.type))
        check(ip_layer(inner).dst == dst, "punted packet to %s (got %s)" % (dst, ip_layer(inner).dst))


if __name__ == "__main__":
    main()
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        sys.exit(1)
    print("ok")
