#!/usr/bin/python3
"""Runs qarel-pcap on examples/vlan and checks where each frame left and with
which tags, decoded by scapy and by tshark with checksum validation.

usage: check_vlan_example.py --bin QAREL_PCAP --src SOURCE_DIR --work DIR
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from example_check import FAILURES, check, check_committed_captures, run_example, tshark  # noqa: E402

from scapy.all import ARP, IP, UDP, Dot1Q, Ether, Raw, rdpcap


def tags(pkt):
    out, layer = [], pkt
    while layer:
        if isinstance(layer, Dot1Q):
            out.append(layer.vlan)
        layer = layer.payload
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--src", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    example = os.path.join(args.src, "examples", "vlan")
    os.makedirs(args.work, exist_ok=True)

    check_committed_captures(args.src, args.work, "vlan", ("eth0.pcap", "eth1.pcap", "eth2.pcap"))

    out, rows = run_example(args.bin, args.src, args.work, "vlan")
    if rows is None:
        return
    # input rx tx sent drop hostdrop
    check(rows.get("eth0") == [4, 4, 2, 2, 1, 0], "eth0: 4 in, 2 out, the unknown VLAN dropped: %r" % rows.get("eth0"))
    check(rows.get("eth1") == [1, 1, 1, 1, 0, 0], "eth1: one in, one out: %r" % rows.get("eth1"))
    check(rows.get("eth2") == [1, 1, 1, 1, 0, 0], "eth2: one in, one out: %r" % rows.get("eth2"))
    check(rows.get("cpu") == [0, 0, 1, 1, 0, 0], "cpu: one punt: %r" % rows.get("cpu"))

    got = {name: rdpcap(os.path.join(out, name + ".pcap")) for name in ("eth0", "eth1", "eth2", "cpu")}
    want = {
        # (source MAC, tags, IP source, UDP destination port, payload)
        "eth1": [("02:00:00:00:0a:01", [], "10.1.0.1", 6000, b"vlan 10 to eth1")],
        "eth2": [("02:00:00:00:0c:01", [], "10.2.0.1", 6001, b"qinq 20/30 to eth2")],
        "eth0": [("02:00:00:00:0b:01", [10], "10.1.0.2", 5000, b"eth1 to vlan 10"),
                 ("02:00:00:00:0d:01", [20, 30], "10.2.0.2", 5001, b"eth2 to qinq 20/30")],
    }
    for port, frames in want.items():
        check(len(got[port]) == len(frames), "%s: %d frames (got %d)" % (port, len(frames), len(got[port])))
        for pkt, (src, vlans, ipsrc, dport, load) in zip(got[port], frames):
            pkt = Ether(bytes(pkt))
            check(pkt.src == src, "%s: source MAC %s (got %s)" % (port, src, pkt.src))
            check(tags(pkt) == vlans, "%s: tags %r (got %r)" % (port, vlans, tags(pkt)))
            check(IP in pkt and pkt[IP].src == ipsrc, "%s: IP source %s" % (port, ipsrc))
            check(UDP in pkt and pkt[UDP].dport == dport, "%s: UDP port %d" % (port, dport))
            check(Raw in pkt and pkt[Raw].load.startswith(load), "%s: payload %r" % (port, load))
        # tshark agrees on the tags and finds valid checksums (1 = good)
        lines = tshark(os.path.join(out, port + ".pcap"), ["vlan.id", "ip.checksum.status", "udp.checksum.status"])
        expect = ["%s 1 1" % ",".join(str(v) for v in f[1]) for f in frames]
        check(lines == expect, "%s: tshark reads %r (want %r)" % (port, lines, expect))

    # The ARP of VLAN 40 is punted with sub-interface 102 in front, untagged.
    check(len(got["cpu"]) == 1, "cpu: one punted frame")
    if got["cpu"]:
        raw = bytes(got["cpu"][0])
        check(int.from_bytes(raw[:4], "big") == 102, "punt header names sub-interface 102")
        inner = Ether(raw[4:])
        check(tags(inner) == [] and ARP in inner and inner[ARP].psrc == "10.4.0.1",
              "punted frame is the ARP request without its tag: %r" % inner.summary())


if __name__ == "__main__":
    main()
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        sys.exit(1)
    print("ok")
