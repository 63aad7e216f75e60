#!/usr/bin/python3
"""Builds tunnel packets with scapy, from tunnel end A (10.9.0.1, fd00:9::1)
to tunnel end B (10.9.0.2, fd00:9::2), and prints one line per frame:

    name <TAB> kind <TAB> outcome <TAB> frame hex <TAB> expected hex

kind names the tunnel B must have (gre4, vxlan6, ...), outcome is "sent"
(expected hex is what host B must receive), "punt" or "drop".
"""
import struct

from scapy.all import Ether, IP, IPv6, UDP, GRE, Raw
from scapy.contrib.etherip import EtherIP
from scapy.contrib.gtp import GTP_U_Header, GTPPDUSessionContainer
from scapy.layers.l2tp import L2TP
from scapy.layers.vxlan import VXLAN

ROUTER_B2 = "02:00:00:00:b2:00"
ROUTER_A1 = "02:00:00:00:a1:00"
ROUTER_B3 = "02:00:00:00:b3:00"
HOST_A = "02:00:00:00:0a:01"
HOST_B = "02:00:00:00:0b:01"
ENDS = {4: ("10.9.0.1", "10.9.0.2", "224.1.1.1"), 6: ("fd00:9::1", "fd00:9::2", "ff0e::1:1")}
PAYLOAD = Raw(b"built by scapy, not by the router")


def inner(v6, ttl):
    if v6:
        return IPv6(src="2001:db8:1::2", dst="2001:db8:3::2", hlim=ttl) / UDP(sport=4000, dport=5000) / PAYLOAD
    return IP(src="10.1.0.2", dst="10.3.0.2", ttl=ttl, id=7) / UDP(sport=4000, dport=5000) / PAYLOAD


def routed(v6):
    """What host B receives for a routed inner packet: one hop less."""
    return bytes(Ether(dst=HOST_B, src=ROUTER_B3) / inner(v6, 63))


def frame():
    return Ether(dst=HOST_B, src=HOST_A) / inner(False, 64)


def outer(fam, proto=None, dst=None):
    src, b, _ = ENDS[fam]
    dst = dst or b
    if fam == 4:
        ip = IP(src=src, dst=dst, ttl=255, id=0)
        if proto is not None:
            ip.proto = proto
    else:
        ip = IPv6(src=src, dst=dst, hlim=255)
        if proto is not None:
            ip.nh = proto
    return Ether(dst=ROUTER_B2, src=ROUTER_A1) / ip


def emit(name, kind, outcome, pkt, expected=b""):
    print("\t".join([name, kind, outcome, bytes(pkt).hex(), expected.hex()]))


def ppp_proto(v6):
    return 0x0057 if v6 else 0x0021


for fam in (4, 6):
    f = str(fam)
    group = ENDS[fam][2]
    for v6 in (False, True):
        t = "inner6" if v6 else "inner4"
        ip = inner(v6, 64)
        emit("gre/" + t, "gre" + f, "sent", outer(fam) / GRE() / ip, routed(v6))
        emit("mgre/" + t, "mgre" + f, "sent", outer(fam, dst=group) / GRE() / ip, routed(v6))
        emit("ipip/" + t, "ipip" + f, "sent", outer(fam) / ip, routed(v6))
        n = 4 + len(ip)
        tmux = struct.pack("!HB", n, 41 if v6 else 4)
        tmux += bytes([tmux[0] ^ tmux[1] ^ tmux[2]])
        emit("tmux/" + t, "tmux" + f, "sent", outer(fam, 18) / Raw(tmux) / ip, routed(v6))
        emit("l3tp/" + t, "l3tp" + f, "sent", outer(fam, 115) / Raw(struct.pack("!IH", 4661, ppp_proto(v6))) / ip,
             routed(v6))
        # the 6-byte L2TP data header scapy writes (no offset field)
        emit("l2tp/" + t, "l2tp" + f, "sent",
             outer(fam) / UDP(sport=1701, dport=1702) / L2TP(tunnel_id=4660, session_id=22137) /
             Raw(struct.pack("!BBH", 0xFF, 0x03, ppp_proto(v6))) / ip, routed(v6))
        # length and sequence numbers present
        body = struct.pack("!BBH", 0xFF, 0x03, ppp_proto(v6)) + bytes(ip)
        l2tp = struct.pack("!HHHHHH", 0x4802, 12 + len(body), 4660, 22137, 5, 6) + body
        emit("l2tp-seq/" + t, "l2tp" + f, "sent", outer(fam) / UDP(sport=1701, dport=1702) / Raw(l2tp), routed(v6))
        emit("amt/" + t, "amt" + f, "sent", outer(fam) / UDP(sport=2268, dport=40000) / Raw(b"\x06\x00") / ip,
             routed(v6))
        emit("gtp/" + t, "gtp" + f, "sent", outer(fam) / UDP(sport=2152, dport=2153) / GTP_U_Header(teid=5678) / ip,
             routed(v6))
        emit("gtp-ext/" + t, "gtp" + f, "sent",
             outer(fam) / UDP(sport=2152, dport=2153) /
             GTP_U_Header(teid=5678, E=1, next_ex=0x85) / GTPPDUSessionContainer(QFI=9) / ip, routed(v6))
    eth = frame()
    emit("vxlan", "vxlan" + f, "sent", outer(fam) / UDP(sport=4789, dport=4789) / VXLAN(vni=1000) / eth, bytes(eth))
    emit("pckoudp", "pckoudp" + f, "sent", outer(fam) / UDP(sport=7001, dport=7002) / eth, bytes(eth))
    emit("etherip", "etherip" + f, "sent", outer(fam, 97) / EtherIP() / eth, bytes(eth))
    emit("sreth", "sreth" + f, "sent", outer(fam, 143) / eth, bytes(eth))
    eoip = struct.pack("!BBHH", 0x20, 0x01, 0x6400, len(eth)) + struct.pack("<H", 77)
    emit("eoip", "eoip" + f, "sent", outer(fam, 47) / Raw(eoip) / eth, bytes(eth))
    # control messages and headers the tunnels do not carry
    emit("l2tp-control", "l2tp" + f, "punt",
         outer(fam) / UDP(sport=1701, dport=1702) / L2TP(hdr="control+length", tunnel_id=4660) / Raw(b"\x80\x08"))
    emit("l2tp-lcp", "l2tp" + f, "punt",
         outer(fam) / UDP(sport=1701, dport=1702) / L2TP(tunnel_id=4660, session_id=1) / Raw(b"\xff\x03\xc0\x21" +
                                                                                              b"\x01\x01\x00\x04"))
    emit("amt-advertisement", "amt" + f, "punt",
         outer(fam) / UDP(sport=2268, dport=40000) / Raw(b"\x02\x00\x00\x00" + b"\x00" * 8))
    emit("gtp-echo", "gtp" + f, "punt",
         outer(fam) / UDP(sport=2152, dport=2153) / GTP_U_Header(gtp_type=1, teid=0, S=1) / Raw(b"\x00" * 4))
    emit("gre-key", "gre" + f, "drop", outer(fam) / GRE(key_present=1, key=5) / inner(False, 64))
    emit("vxlan-no-vni", "vxlan" + f, "drop",
         outer(fam) / UDP(sport=4789, dport=4789) / VXLAN(flags=0, vni=1000) / eth)
