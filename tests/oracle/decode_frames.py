#!/usr/bin/python3
"""Decodes the frames of a pcap with scapy, one line per frame.

Usage: decode_frames.py FILE eth|punt

In punt mode every frame starts with the 4-byte big-endian interface number
the data plane puts in front of a punted frame; it is printed as hdr=N and the
rest is decoded as Ethernet.  Each known layer is printed with the fields the
tests compare; IPv4 headers also say whether their checksum verifies.
"""
import sys

from scapy.all import ARP, IP, PPP, UDP, Dot1Q, Dot3, Ether, IPv6, PPPoE, Raw, rdpcap
from scapy.all import load_contrib
from scapy.packet import Padding

load_contrib("mpls")
from scapy.contrib.mpls import MPLS  # noqa: E402


def fields(layer):
    if isinstance(layer, Ether):
        return "dst=%s,src=%s,type=%#x" % (layer.dst, layer.src, layer.type)
    if isinstance(layer, Dot3):
        return "dst=%s,src=%s,len=%d" % (layer.dst, layer.src, layer.len)
    if isinstance(layer, Dot1Q):
        return "prio=%d,vlan=%d,type=%#x" % (layer.prio, layer.vlan, layer.type)
    if isinstance(layer, MPLS):
        return "label=%d,cos=%d,s=%d,ttl=%d" % (layer.label, layer.cos, layer.s, layer.ttl)
    if isinstance(layer, PPPoE):
        return "version=%d,type=%d,code=%d,session=%d,len=%d" % (
            layer.version, layer.type, layer.code, layer.sessionid, layer.len)
    if isinstance(layer, PPP):
        return "proto=%#x" % layer.proto
    if isinstance(layer, IP):
        check = layer.copy()
        del check.chksum
        ok = IP(bytes(check)).chksum == layer.chksum
        return "src=%s,dst=%s,proto=%d,len=%d,chksum=%s" % (
            layer.src, layer.dst, layer.proto, layer.len, "ok" if ok else "bad")
    if isinstance(layer, IPv6):
        return "src=%s,dst=%s,nh=%d" % (layer.src, layer.dst, layer.nh)
    if isinstance(layer, ARP):
        return "op=%d,psrc=%s,pdst=%s" % (layer.op, layer.psrc, layer.pdst)
    if isinstance(layer, UDP):
        return "sport=%d,dport=%d,len=%d" % (layer.sport, layer.dport, layer.len)
    if isinstance(layer, Raw):
        return "len=%d" % len(layer.load)
    return None


def describe(raw, punt):
    out = []
    if punt:
        out.append("hdr=%d" % int.from_bytes(raw[:4], "big"))
        raw = raw[4:]
    layer = Ether(raw)
    while layer is not None and not isinstance(layer, Padding) and layer.__class__.__name__ != "NoPayload":
        f = fields(layer)
        name = layer.__class__.__name__
        out.append("%s(%s)" % (name, f) if f is not None else name)
        if isinstance(layer, Raw):
            break
        layer = layer.payload if layer.payload else None
    return " ".join(out)


def main():
    punt = sys.argv[2] == "punt"
    for pkt in rdpcap(sys.argv[1]):
        print(describe(bytes(pkt), punt))


if __name__ == "__main__":
    main()
