#!/usr/bin/python3
"""Writes the input captures of the examples.

Each example is a directory below examples/ with a commands.txt and one input
capture per receiving port.  The frames are listed here so that an example is
extended by adding frames (and lines to its commands.txt), then running

    /usr/bin/python3 examples/make-example.py

which rewrites every capture.  Time stamps are fixed, so the output is the
same on every run.  `--out DIR` writes the captures below DIR instead.
"""
import argparse
import os

from scapy.all import ARP, ICMP, IP, IPv6, TCP, UDP, Dot1Q, Ether, Raw, wrpcap
from scapy.layers.inet6 import ICMPv6EchoRequest

# Addresses shared by the example's commands.txt.
ROUTER0 = "02:00:00:00:01:fe"   # router MAC on eth0
ROUTER1 = "02:00:00:00:02:fe"   # router MAC on eth1
HOST0 = "02:00:00:00:01:01"     # host behind eth0, 10.0.1.1
HOST1 = "02:00:00:00:02:01"     # host behind eth1, 10.0.2.1

T0 = 1700000000.0


def basic():
    """A few frames on two ports: routed IPv4, ARP, IPv6, a VLAN tag, TCP."""
    eth0 = [
        (T0 + 0.000, Ether(src=HOST0, dst=ROUTER0) / IP(src="10.0.1.1", dst="10.0.2.1", ttl=64)
         / UDP(sport=1024, dport=7) / Raw(b"qarel example 1")),
        (T0 + 0.002, Ether(src=HOST0, dst="ff:ff:ff:ff:ff:ff")
         / ARP(op=1, hwsrc=HOST0, psrc="10.0.1.1", pdst="10.0.1.254")),
        (T0 + 0.004, Ether(src=HOST0, dst=ROUTER0) / IPv6(src="2001:db8:1::1", dst="2001:db8:2::1")
         / ICMPv6EchoRequest(id=1, seq=1)),
        (T0 + 0.006, Ether(src=HOST0, dst=ROUTER0) / Dot1Q(vlan=10) / IP(src="10.0.10.1", dst="10.0.2.1")
         / ICMP(id=1, seq=1)),
    ]
    eth1 = [
        (T0 + 0.001, Ether(src=HOST1, dst=ROUTER1) / IP(src="10.0.2.1", dst="10.0.1.1", ttl=64)
         / UDP(sport=7, dport=1024) / Raw(b"qarel example 2")),
        (T0 + 0.005, Ether(src=HOST1, dst=ROUTER1) / IP(src="10.0.2.1", dst="10.0.1.1")
         / TCP(sport=40000, dport=80, flags="S", seq=1000)),
    ]
    return {"eth0.pcap": eth0, "eth1.pcap": eth1}


# Addresses of the vlan example.
SITE_A = "02:00:00:00:0a:01"    # host on VLAN 10 behind eth0
SITE_B = "02:00:00:00:0b:01"    # host behind eth1
SITE_C = "02:00:00:00:0c:01"    # host on QinQ 20/30 behind eth0
SITE_D = "02:00:00:00:0d:01"    # host behind eth2


def vlan():
    """VLAN and QinQ sub-interfaces of eth0 locally connected to eth1 and eth2."""
    eth0 = [
        (T0 + 0.000, Ether(src=SITE_A, dst=SITE_B) / Dot1Q(vlan=10) / IP(src="10.1.0.1", dst="10.1.0.2")
         / UDP(sport=5000, dport=6000) / Raw(b"vlan 10 to eth1")),
        (T0 + 0.002, Ether(src=SITE_C, dst=SITE_D) / Dot1Q(vlan=20) / Dot1Q(vlan=30)
         / IP(src="10.2.0.1", dst="10.2.0.2") / UDP(sport=5001, dport=6001) / Raw(b"qinq 20/30 to eth2")),
        (T0 + 0.004, Ether(src=SITE_A, dst="ff:ff:ff:ff:ff:ff") / Dot1Q(vlan=40)
         / ARP(op=1, hwsrc=SITE_A, psrc="10.4.0.1", pdst="10.4.0.2")),
        (T0 + 0.006, Ether(src=SITE_A, dst=SITE_B) / Dot1Q(vlan=11) / IP(src="10.1.0.1", dst="10.1.0.2")
         / UDP(sport=5000, dport=6000) / Raw(b"no such vlan")),
    ]
    eth1 = [
        (T0 + 0.001, Ether(src=SITE_B, dst=SITE_A) / IP(src="10.1.0.2", dst="10.1.0.1")
         / UDP(sport=6000, dport=5000) / Raw(b"eth1 to vlan 10")),
    ]
    eth2 = [
        (T0 + 0.003, Ether(src=SITE_D, dst=SITE_C) / IP(src="10.2.0.2", dst="10.2.0.1")
         / UDP(sport=6001, dport=5001) / Raw(b"eth2 to qinq 20/30")),
    ]
    return {"eth0.pcap": eth0, "eth1.pcap": eth1, "eth2.pcap": eth2}


def router():
    """A two-port IPv4 and IPv6 router: routed packets, TTL and hop-limit
    expiry, local delivery, a missing route and an MSS clamp."""
    eth0 = [
        (T0 + 0.000, Ether(src=HOST0, dst=ROUTER0) / IP(src="10.0.1.1", dst="10.0.2.1", ttl=64)
         / UDP(sport=1024, dport=7) / Raw(b"router: v4 to eth1")),
        (T0 + 0.002, Ether(src=HOST0, dst=ROUTER0) / IPv6(src="2001:db8:1::1", dst="2001:db8:99::5", hlim=64)
         / UDP(sport=1025, dport=7) / Raw(b"router: v6 to eth1")),
        (T0 + 0.004, Ether(src=HOST0, dst=ROUTER0) / IP(src="10.0.1.1", dst="198.51.100.7", ttl=2)
         / ICMP(id=7, seq=1)),
        (T0 + 0.006, Ether(src=HOST0, dst=ROUTER0) / IPv6(src="2001:db8:1::1", dst="2001:db8:1::fe")
         / ICMPv6EchoRequest(id=8, seq=1)),
        (T0 + 0.008, Ether(src=HOST0, dst=ROUTER0) / IP(src="10.0.1.1", dst="198.51.100.7", ttl=64)
         / TCP(sport=40001, dport=80, flags="S", seq=1, options=[("MSS", 1460)])),
        (T0 + 0.010, Ether(src=HOST0, dst=ROUTER0) / IP(src="10.0.1.1", dst="203.0.113.1", ttl=64)
         / UDP(sport=1026, dport=7) / Raw(b"router: no route")),
    ]
    eth1 = [
        (T0 + 0.001, Ether(src=HOST1, dst=ROUTER1) / IP(src="10.0.2.1", dst="10.0.1.1", ttl=64)
         / UDP(sport=7, dport=1024) / Raw(b"router: v4 to eth0")),
        (T0 + 0.003, Ether(src=HOST1, dst=ROUTER1) / IPv6(src="2001:db8:2::1", dst="2001:db8:1::1", hlim=1)
         / UDP(sport=7, dport=1025) / Raw(b"router: hop limit 1")),
        (T0 + 0.005, Ether(src=HOST1, dst=ROUTER1) / IPv6(src="2001:db8:2::1", dst="2001:db8:1::1", hlim=255)
         / TCP(sport=80, dport=40001, flags="SA", seq=9, ack=2, options=[("MSS", 1460)])),
    ]
    return {"eth0.pcap": eth0, "eth1.pcap": eth1}


EXAMPLES = {"basic": basic, "vlan": vlan, "router": router}


def write(directory, frames):
    os.makedirs(directory, exist_ok=True)
    for name, entries in frames.items():
        packets = []
        for stamp, pkt in entries:
            raw = bytes(pkt)  # fills in lengths and checksums
            raw += bytes(max(0, 60 - len(raw)))  # pad to the Ethernet minimum, as on a wire
            pkt = Ether(raw)
            pkt.time = stamp
            packets.append(pkt)
        wrpcap(os.path.join(directory, name), packets, linktype=1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)),
                        help="directory that holds one directory per example")
    parser.add_argument("names", nargs="*", help="examples to write (default: all)")
    args = parser.parse_args()
    for name in args.names or EXAMPLES:
        write(os.path.join(args.out, name), EXAMPLES[name]())


if __name__ == "__main__":
    main()
