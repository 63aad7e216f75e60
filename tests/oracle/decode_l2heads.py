"""Decodes the frames of a pcap with scapy and prints their fields as
key=value lines, one block per frame, each block ending in "--".

usage: decode_l2heads.py FILE KIND
KIND tells what the frame carries after its outer headers: mpls (a label
stack over IP), vpls (labels over Ethernet), routedmac, vxlan, pckoudp, sreth,
etherip or eoip."""
import sys

from scapy.all import Ether, IP, IPv6, UDP, GRE, Raw, rdpcap
from scapy.contrib.etherip import EtherIP
from scapy.contrib.mpls import MPLS
from scapy.layers.vxlan import VXLAN
from scapy.layers.inet6 import in6_chksum
from scapy.utils import checksum


def out(key, value):
    print(f"{key}={value}")


def inner_frame(data):
    e = Ether(data)
    out("inner.dst", e.dst)
    out("inner.src", e.src)
    out("inner.type", hex(e.type))
    out("inner.len", len(data))


def labels(data):
    """Prints the label stack; returns what follows its bottom entry."""
    n = 0
    while len(data) >= 4:
        m = MPLS(data[:4])
        out(f"mpls{n}", f"{m.label}/{m.cos}/{m.s}/{m.ttl}")
        n += 1
        data = data[4:]
        if m.s:
            break
    return data


def ip_layer(pkt):
    """Prints the outer IP header; returns its payload bytes."""
    if IP in pkt:
        ip = pkt[IP]
        raw = bytes(ip)
        hl = ip.ihl * 4
        out("ipv4.len", ip.len)
        out("ipv4.ttl", ip.ttl)
        out("ipv4.proto", ip.proto)
        out("ipv4.id", ip.id)
        out("ipv4.frag", int(ip.flags) << 13 | ip.frag)
        out("ipv4.src", ip.src)
        out("ipv4.dst", ip.dst)
        out("ipv4.checksum_ok", int(checksum(raw[:hl]) == 0))
        out("ipv4.wire", len(raw))
        return raw[hl:ip.len]
    ip = pkt[IPv6]
    raw = bytes(ip)
    out("ipv6.plen", ip.plen)
    out("ipv6.nh", ip.nh)
    out("ipv6.hlim", ip.hlim)
    out("ipv6.src", ip.src)
    out("ipv6.dst", ip.dst)
    out("ipv6.tc", ip.tc)
    out("ipv6.fl", ip.fl)
    out("ipv6.wire", len(raw) - 40)
    return raw[40:40 + ip.plen]


def udp(data, pkt):
    u = UDP(data)
    if IPv6 in pkt and u.chksum != 0:
        # the sum over pseudo header and segment, checksum included, is 0
        out("udp.checksum_ok", int(in6_chksum(17, pkt[IPv6], data) == 0))
    out("udp.sport", u.sport)
    out("udp.dport", u.dport)
    out("udp.len", u.len)
    out("udp.chksum", u.chksum)
    out("udp.wire", len(data))
    return data[8:]


def decode(pkt, kind):
    out("outer.dst", pkt.dst)
    out("outer.src", pkt.src)
    out("outer.type", hex(pkt.type))
    data = bytes(pkt.payload)
    if kind == "mpls":
        rest = labels(data)
        out("payload.len", len(rest))
        if rest and rest[0] >> 4 == 4:
            out("payload.ipv4_checksum_ok", int(checksum(rest[:(rest[0] & 15) * 4]) == 0))
        return
    if kind == "vpls":
        inner_frame(labels(data))
        return
    if kind == "routedmac":
        inner_frame(data)
        return
    payload = ip_layer(pkt)
    if kind == "vxlan":
        rest = udp(payload, pkt)
        v = VXLAN(rest[:8])
        out("vxlan.flags", hex(int(v.flags)))
        out("vxlan.vni", v.vni)
        out("vxlan.reserved", f"{v.reserved1}/{v.reserved2}")
        inner_frame(rest[8:])
    elif kind == "pckoudp":
        inner_frame(udp(payload, pkt))
    elif kind == "sreth":
        inner_frame(payload)
    elif kind == "etherip":
        e = EtherIP(payload[:2])
        out("etherip.version", e.version)
        out("etherip.reserved", e.reserved)
        inner_frame(payload[2:])
    elif kind == "eoip":
        g = GRE(payload)
        out("gre.key_present", g.key_present)
        out("gre.version", g.version)
        out("gre.proto", hex(g.proto))
        out("gre.frame_len", g.key >> 16)
        out("gre.tunnel_id", (g.key & 0xFF) << 8 | (g.key >> 8 & 0xFF))
        inner_frame(payload[8:])
    else:
        raise SystemExit(f"unknown kind {kind}")


def main():
    for pkt in rdpcap(sys.argv[1]):
        decode(pkt, sys.argv[2])
        print("--")


if __name__ == "__main__":
    main()
