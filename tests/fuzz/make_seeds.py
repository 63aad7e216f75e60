#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets: corpus/frames (a port byte, a
context byte, then an Ethernet frame, matching the dataplane that
frames_fuzz.cpp programs) and corpus/commands (blocks of command lines).
Plain byte building, no dependencies: run it again after changing the
programmed dataplane."""
import hashlib
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ip4a(t):
    return bytes(int(x) for x in t.split("."))


def ip6a(t):
    import ipaddress
    return ipaddress.IPv6Address(t).packed


def mac(t):
    return bytes(int(x, 16) for x in t.split(":"))


def ipv4(src, dst, proto, payload, ttl=64, frag=0, options=b""):
    ihl = 5 + len(options) // 4
    h = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, ihl * 4 + len(payload), 0x1234, frag, ttl, proto, 0,
                    ip4a(src), ip4a(dst)) + options
    h = h[:10] + struct.pack("!H", csum(h)) + h[12:]
    return h + payload


def ipv6(src, dst, nxt, payload, hlim=64):
    return struct.pack("!IHBB16s16s", 0x60000000, len(payload), nxt, hlim, ip6a(src), ip6a(dst)) + payload


def udp(sp, dp, payload):
    return struct.pack("!HHHH", sp, dp, 8 + len(payload), 0) + payload


def tcp_syn(sp, dp, mss=1460):
    opts = struct.pack("!BBH", 2, 4, mss)
    return struct.pack("!HHIIBBHHH", sp, dp, 1, 0, (5 + len(opts) // 4) << 4, 0x02, 65535, 0, 0) + opts


def icmp_echo(payload=b"ping"):
    return struct.pack("!BBHHH", 8, 0, 0, 1, 1) + payload


def icmp6_echo(payload=b"ping"):
    return struct.pack("!BBHHH", 128, 0, 0, 1, 1) + payload


def eth(dst, src, etype, payload):
    return mac(dst) + mac(src) + struct.pack("!H", etype) + payload


def vlan(tag, etype, payload):
    return struct.pack("!HH", tag, etype) + payload


def label(value, bottom, ttl=64):
    return struct.pack("!I", value << 12 | (0x100 if bottom else 0) | ttl)


def pppoe(session, proto, payload):
    return struct.pack("!BBHHH", 0x11, 0, session, len(payload) + 2, proto) + payload


ME = "02:00:00:00:00:fe"
PEER = "02:00:00:00:00:01"
# Ports whose frames carry the SGT header (sgttag)
SGT_PORTS = (1, 2)


def sgt(etype, payload, tag=0x2A):
    return bytes([0x01, 0x01, 0x00, 0x01]) + struct.pack("!HH", tag, etype) + payload


def ip_payloads():
    """IPv4 and IPv6 packets towards every kind of route of VRF 1 and 2."""
    v4 = ["10.0.0.9", "10.1.0.9", "10.100.0.9", "10.40.0.9", "10.50.0.9", "10.60.0.9", "10.8.0.9",
          "10.15.0.9", "10.16.0.9", "10.9.0.9", "10.10.0.9", "10.11.0.9", "10.12.0.9", "10.13.0.9",
          "10.14.0.9", "10.0.0.1", "10.255.0.9", "192.0.2.1", "10.2.0.9", "10.200.0.9", "10.41.0.9",
          "10.51.0.9", "10.17.0.9", "10.2.0.1"]
    v4 += ["10.7.%d.%d" % (c, f) for c in range(3, 13) for f in (1, 2)]
    v6 = ["2001:db8::9", "2001:db8:1::9", "2001:db8:100::9", "2001:db8:40::9", "2001:db8:50::9",
          "2001:db8:60::9", "2001:db8:8::9", "2001:db8:15::9", "2001:db8:9::9", "2001:db8:10::9",
          "2001:db8:11::9", "2001:db8:12::9", "2001:db8:13::9", "2001:db8:14::9", "2001:db8::1",
          "fe80::1", "2001:db9::1", "fd00::4", "fd00::6", "fd00::10", "fd00::24", "2001:db8:2::9",
          "2001:db8:200::9"]
    v6 += ["2001:db8:7:%d%d::9" % (c, f) for c in range(3, 13) for f in (1, 2)]
    out = []
    # every route also gets plain UDP: TCP in VRF 1 goes to the translation
    # stage, ICMP with TTL 1 expires
    for d in v4:
        out.append((0x0800, ipv4("10.0.0.2", d, 17, udp(3000, 4000, b"u" * 20))))
    for d in v6[:14]:
        out.append((0x86DD, ipv6("2001:db8::2", d, 6, tcp_syn(3000, 80))))
    for i, d in enumerate(v4):
        kind = i % 4
        if kind == 0:
            p = ipv4("10.0.0.2", d, 17, udp(1000, 2000, b"x" * 20))
        elif kind == 1:
            p = ipv4("10.0.0.2", d, 6, tcp_syn(1000, 80))
        elif kind == 2:
            p = ipv4("10.0.0.2", d, 1, icmp_echo(), ttl=1)
        else:
            p = ipv4("10.0.0.2", d, 17, udp(1000, 2000, b"y" * 1400), frag=0x2000)
        out.append((0x0800, p))
    for i, d in enumerate(v6):
        kind = i % 3
        if kind == 0:
            p = ipv6("2001:db8::2", d, 17, udp(1000, 2000, b"x" * 20))
        elif kind == 1:
            p = ipv6("2001:db8::2", d, 6, tcp_syn(1000, 80))
        else:
            p = ipv6("2001:db8::2", d, 58, icmp6_echo(), hlim=1)
        out.append((0x86DD, p))
    return out


def frame_seeds():
    seeds = []
    ips = ip_payloads()
    inner4 = ipv4("10.0.0.2", "10.1.0.9", 17, udp(1, 2, b"z" * 16))
    inner6 = ipv6("2001:db8::2", "2001:db8:1::9", 17, udp(1, 2, b"z" * 16))
    for port in (0, 1, 2, 4, 5):
        for et, p in ips:
            body = p
            if port in SGT_PORTS:
                seeds.append(bytes([port]) + eth(ME, PEER, 0x8909, sgt(et, p)))
            else:
                seeds.append(bytes([port]) + eth(ME, PEER, et, body))
    # Labels of every command, IPv4 and IPv6 below, and two-label stacks.
    for lab in list(range(1000, 1016)) + [300, 301, 302, 1020, 1021]:
        for inner in (inner4, inner6):
            seeds.append(bytes([0]) + eth(ME, PEER, 0x8847, label(lab, True) + inner))
        seeds.append(bytes([0]) + eth(ME, PEER, 0x8847, label(lab, False) + label(1000, True) + inner4))
        seeds.append(bytes([0]) + eth(ME, PEER, 0x8847, label(lab, True) + eth("02:00:00:00:0a:03", PEER, 0x0800,
                                                                                   inner4)))
    # Sub-interfaces of port 4.
    for tag in (10, 40, 50, 60, 70, 80, 99):
        seeds.append(bytes([4]) + eth(ME, PEER, 0x8100, vlan(tag, 0x0800, inner4)))
        seeds.append(bytes([4]) + eth(ME, PEER, 0x8100, vlan(tag, 0x86DD, inner6)))
    seeds.append(bytes([4]) + eth(ME, PEER, 0x8100, vlan(20, 0x8100, vlan(30, 0x0800, inner4))))
    seeds.append(bytes([4]) + eth(ME, PEER, 0x88A8, vlan(20, 0x8100, vlan(30, 0x86DD, inner6))))
    seeds.append(bytes([4]) + eth(ME, PEER, 0x8100, vlan(10, 0x8847, label(1000, True) + inner4)))
    seeds.append(bytes([5]) + eth(ME, PEER, 0x8100, vlan(90, 0x0800, inner4)))
    seeds.append(bytes([6]) + eth(ME, PEER, 0x8100, vlan(90, 0x0800, inner4)))
    # PPPoE sessions: on port 4, inside VLAN 10, control and unknown protocols.
    for proto, inner in ((0x0021, inner4), (0x0057, inner6), (0x0281, label(1000, True) + inner4),
                         (0x0031, b"\x00\x01" + eth("02:00:00:00:0a:03", PEER, 0x0800, inner4)),
                         (0xC021, b"\x01\x01\x00\x04"), (0x00FD, b"\x00")):
        seeds.append(bytes([4]) + eth(ME, PEER, 0x8864, pppoe(7, proto, inner)))
        seeds.append(bytes([4]) + eth(ME, PEER, 0x8100, vlan(10, 0x8864, pppoe(8, proto, inner))))
    seeds.append(bytes([4]) + eth("ff:ff:ff:ff:ff:ff", PEER, 0x8863, b"\x11\x09\x00\x00\x00\x00"))
    # Bridged port 3's own checks: MSS clamp (with padding options before
    # the MSS), path MTU, towards the port-member address.
    syn_nops = struct.pack("!HHIIBBHHH", 1000, 80, 1, 0, 7 << 4, 0x02, 65535, 0, 0) + \
        b"\x01\x01" + struct.pack("!BBH", 2, 4, 1460) + b"\x01\x01\x04\x02"
    for port, dst_mac in ((3, "02:00:00:00:0a:66"), (0, ME)):
        seeds.append(bytes([port]) + eth(dst_mac, "02:00:00:00:0a:03", 0x0800,
                                         ipv4("10.0.0.2", "10.1.0.9", 6, syn_nops)))
    seeds.append(bytes([3]) + eth("02:00:00:00:0a:66", "02:00:00:00:0a:03", 0x0800,
                                  ipv4("10.0.0.2", "10.1.0.9", 17, udp(1, 2, b"p" * 1600))))
    seeds.append(bytes([3]) + eth("02:00:00:00:0a:66", "02:00:00:00:0a:03", 0x86DD,
                                  ipv6("2001:db8::2", "2001:db8:1::9", 17, udp(1, 2, b"p" * 1600))))
    # Bridged port 3 and VLAN 40: towards every kind of bridge member.
    for last in ["03", "66", "1d", "10", "fe"] + ["%02x" % i for i in range(0x11, 0x1d)] + ["77"]:
        dst = "02:00:00:00:0a:" + last
        seeds.append(bytes([3]) + eth(dst, "02:00:00:00:0a:03", 0x0800, inner4))
        seeds.append(bytes([3]) + eth(dst, "02:00:00:00:0a:03", 0x86DD, inner6))
        seeds.append(bytes([3]) + eth(dst, "02:00:00:00:0a:03", 0x0806, b"\x00\x01\x08\x00\x06\x04" + b"\0" * 22))
        seeds.append(bytes([4]) + eth(dst, "02:00:00:00:0a:66", 0x8100, vlan(40, 0x0800, inner4)))
    # The translated UDP flow of VRF 1, both ways, and VRF 2's source checks
    # passing (sources it has routes for).
    seeds.append(bytes([0]) + eth(ME, PEER, 0x0800, ipv4("10.0.0.2", "10.1.0.9", 17, udp(1000, 2000, b"n" * 20))))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x0800, ipv4("10.1.0.10", "10.99.0.1", 17, udp(4000, 3000, b"n" * 20))))
    for src, dst in (("10.2.0.9", "10.200.0.9"), ("10.200.0.9", "10.2.0.9"), ("10.2.0.9", "10.51.0.9")):
        for proto, body in ((17, udp(53, 53, b"q" * 20)), (6, tcp_syn(1000, 80)), (1, icmp_echo())):
            seeds.append(bytes([2]) + eth(ME, PEER, 0x8909, sgt(0x0800, ipv4(src, dst, proto, body))))
    seeds.append(bytes([2]) + eth(ME, PEER, 0x8909, sgt(0x86DD, ipv6("2001:db8:2::9", "2001:db8:200::9", 17,
                                                                     udp(1, 2, b"q" * 20)))))
    # Bridge tunnels arriving on a routed port (VXLAN, EtherIP, EoIP, ...).
    l2 = eth("02:00:00:00:0a:03", "02:00:00:00:0a:11", 0x0800, inner4)
    vx = struct.pack("!II", 0x08000000, 1000 << 8) + l2
    seeds.append(bytes([1]) + eth(ME, PEER, 0x8909, bytes([1, 1, 0, 1, 0, 5]) + b"\x08\x00" +
                                   ipv4("10.1.0.2", "10.1.0.1", 17, udp(4789, 4789, vx))))
    # each head's remote end: VXLAN .2, EtherIP .3, EoIP .4, SRv6-less
    # Ethernet over IP .5, Ethernet over UDP .6
    for port, v6 in ((0, False), (0, True), (4, False)):
        for far, proto, body in ((2, 17, udp(4789, 4789, vx)), (3, 97, b"\x30\x00" + l2), (5, 143, l2),
                                 (4, 47, struct.pack("!HHHH", 0x2001, 0x6400, len(l2), 77) + l2),
                                 (6, 17, udp(2001, 2000, l2))):
            if v6:
                p = ipv6("2001:db8:1::%d" % far, "2001:db8:1::1", proto, body)
                seeds.append(bytes([port]) + eth(ME, PEER, 0x86DD, p))
            else:
                p = ipv4("10.1.0.%d" % far, "10.1.0.1", proto, body)
                seeds.append(bytes([port]) + eth(ME, PEER, 0x0800, p))
    # SRv6 towards the local SIDs.
    for sid in ("fd00::4", "fd00::6", "fd00::10", "fd00::24"):
        for nxt, inner in ((4, inner4), (41, inner6), (143, l2)):
            seeds.append(bytes([0]) + eth(ME, PEER, 0x86DD, ipv6("2001:db8::2", sid, nxt, inner)))
    # Cross-connect, service chain, local connect, PolKA, NSH, control protocols.
    seeds.append(bytes([6]) + eth(ME, PEER, 0x0800, inner4))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x8842, b"\x00" * 20 + inner4))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x894F, b"\x0f\xc2\x02\x03\x00\x00\x05\x07" + eth(ME, PEER, 0x0800,
                                                                                             inner4)))
    # Replication: the multicast groups, the duplicate label, BIER, and the
    # PolKA and NSH entries of the setup.
    group4 = ipv4("10.0.0.2", "232.1.1.1", 17, udp(1, 2, b"m" * 16))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x0800, group4))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x86DD, ipv6("2001:db8:1::2", "ff3e::1", 17, udp(1, 2, b"m" * 16))))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x8847, label(1016, True) + inner4))
    bier = bytes([0x50, 0x30, 0, 0, 0, 4, 0, 9]) + struct.pack("!8I", 255, 0, 0, 0, 0, 0, 0, 0xFF)
    seeds.append(bytes([0]) + eth(ME, PEER, 0x8847, label(1017, True) + bier + inner4))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x8847, label(1017, True) + bier[:5] + b"\x01" + bier[6:] +
                                  label(1000, True) + inner4))
    for version in (0, 1):
        for rid in (b"\x00" * 15 + b"\x01", b"\x00" * 14 + b"\x10\x21", b"\x00" * 15 + b"\x07"):
            seeds.append(bytes([0]) + eth(ME, PEER, 0x8842, bytes([version, 9, 8, 0]) + rid + inner4))
    for path, index, nxt, inner in ((5, 7, 1, inner4), (6, 6, 1, inner4), (6, 5, 3, eth(ME, PEER, 0x0800, inner4)),
                                    (7, 255, 1, inner4), (7, 255, 5, label(1000, True) + inner4)):
        seeds.append(bytes([0]) + eth(ME, PEER, 0x894F, bytes([0x0f, 0xc2, 0x02, nxt]) +
                                      struct.pack("!I", path << 8 | index) + inner))
    for et in (0x0806, 0x8809, 0x88CC, 0x88E5, 0x9000, 0x05DC, 0x0040, 0x6558):
        seeds.append(bytes([0]) + eth("ff:ff:ff:ff:ff:ff", PEER, et, b"\x00" * 46))
    # CPU port injections: 4-byte output port, then the frame.
    for out in (0, 1, 3, 100, 200, 400, 401, 500, 9999):
        seeds.append(bytes([7]) + struct.pack("!I", out) + eth(PEER, ME, 0x0800, inner4))
    # Largest packets (on port 4, which has no MTU check): outer headers whose
    # length fields would overflow.
    big = b"j" * (65535 - 20 - 8)
    for dst in ("10.7.3.1", "10.7.10.2", "10.7.12.1", "10.15.0.9"):
        seeds.append(bytes([4]) + eth(ME, PEER, 0x0800, ipv4("10.0.0.2", dst, 17, udp(1, 2, big))))
    seeds.append(bytes([4]) + eth(ME, PEER, 0x86DD, ipv6("2001:db8::2", "2001:db8:7:41::9", 17,
                                                         udp(1, 2, b"j" * (65535 - 8)))))
    # Commanded tunnels: arriving from each remote end (10.7.100.2 + i) at
    # 10.7.100.1 with the tunnel's protocol and ports, and frames routed
    # into each of them (10.8.i.0/24).
    tunnels = [(47, b"\x00\x00\x08\x00" + inner4), (4, inner4), (17, udp(1701, 1701, b"\x00\x02" + b"\x00" * 8 + inner4)),
               (115, b"\x00\x00\x00\x00" + inner4), (18, b"\x00" * 4 + inner4), (17, udp(2268, 2268, b"\x06" + inner4)),
               (17, udp(2152, 2152, b"\x30\xff" + struct.pack("!H", len(inner4)) + struct.pack("!I", 77) + inner4)),
               (50, struct.pack("!II", 1, 1) + b"\x00" * 64), (50, struct.pack("!II", 2, 1) + b"\x00" * 64),
               (17, udp(1195, 1194, b"\x30" + struct.pack("!I", 3) + b"\x00" * 48)),
               (17, udp(51821, 51820, struct.pack("<II", 4, 3) + b"\x00" * 56))]
    for i, (proto, body) in enumerate(tunnels):
        seeds.append(bytes([0]) + eth(ME, PEER, 0x0800, ipv4("10.7.100.%d" % (i + 2), "10.7.100.1", proto, body)))
        seeds.append(bytes([0]) + eth(ME, PEER, 0x0800, ipv4("10.0.0.2", "10.8.%d.9" % i, 17, udp(1, 2, b"t" * 40))))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x86DD, ipv6("2001:db8::2", "2001:db8:8:20::9", 17, udp(1, 2, b"t" * 40))))
    seeds.append(bytes([4]) + eth(ME, PEER, 0x8100, vlan(10, 0x86DD, ipv6("2001:db8:7:100::2", "2001:db8:7:100::1", 47,
                                                                          b"\x00\x00\x08\x00" + inner4))))
    # MACsec on port 6, multicast groups, replicated and BIER labels.
    seeds.append(bytes([6]) + eth(ME, PEER, 0x88E5, b"\x2c\x00" + struct.pack("!I", 1) + b"\x00" * 8 + inner4 +
                                  b"\x00" * 16))
    for group in ("232.1.1.1", "232.1.1.2", "232.1.1.3"):
        seeds.append(bytes([0]) + eth("01:00:5e:01:01:01", PEER, 0x0800, ipv4("10.0.0.9", group, 17, udp(1, 2, b"m" * 20))))
    seeds.append(bytes([0]) + eth("33:33:00:00:00:05", PEER, 0x86DD, ipv6("2001:db8::9", "ff3e::5", 17, udp(1, 2, b"m" * 20))))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x8847, label(1100, True) + inner4))
    bier = bytes([0x50, 0, 0, 0, 0, 4, 0, 0]) + b"\x00" * 28 + b"\x00\x00\x00\x03" + inner4
    seeds.append(bytes([0]) + eth(ME, PEER, 0x8847, label(1101, True) + bier))
    # PolKA towards index 3 and 4, NSH towards path 300 index 1.
    seeds.append(bytes([0]) + eth(ME, PEER, 0x8842, b"\x00\x40\x08\x00" + b"\x00" * 12 + b"\x00\x03" + inner4))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x8842, b"\x01\x40\x08\x00" + b"\x00" * 12 + b"\x00\x04" + inner4))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x894F, b"\x0f\xc2\x02\x01" + struct.pack("!I", 300 << 8 | 1) + inner4))
    # Short and truncated frames.
    seeds.append(bytes([0]))
    seeds.append(bytes([0]) + mac(ME) + mac(PEER) + b"\x08")
    seeds.append(bytes([0]) + eth(ME, PEER, 0x0800, inner4[:10]))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x86DD, inner6[:30]))
    seeds.append(bytes([4]) + eth(ME, PEER, 0x8100, b"\x00"))
    seeds.append(bytes([4]) + eth(ME, PEER, 0x8864, b"\x11\x00\x00\x07"))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x8847, b"\x00\x3e\x81"))
    return seeds


def edge_seeds():
    """Frames towards the cases frames_fuzz.cpp programs for them (kEdgeCases)
    and the header variants of tunnels, NSH and PolKA: lengths, offsets,
    sequence numbers and extension headers present, every inner family,
    cut or malformed headers, control messages."""
    seeds = []
    inner4 = ipv4("10.0.0.2", "10.1.0.9", 17, udp(1, 2, b"z" * 16))
    inner6 = ipv6("2001:db8::2", "2001:db8:1::9", 17, udp(1, 2, b"z" * 16))
    l2 = eth("02:00:00:00:0a:03", "02:00:00:00:0a:11", 0x0800, inner4)

    def tunnel(i, proto, body):  # from the remote end of commanded tunnel i
        return bytes([0]) + eth(ME, PEER, 0x0800, ipv4("10.7.100.%d" % (i + 2), "10.7.100.1", proto, body))

    def ppp(proto, payload, addr=True):
        return (b"\xff\x03" if addr else b"") + struct.pack("!H", proto) + payload
    # L2TPv2 (tunnel 2): plain, with the length, sequence numbers and an
    # offset (one so deep the inner frame lies past where classification
    # goes), bridged frames, control messages and bad headers.
    pp4, pp6 = ppp(0x0021, inner4), ppp(0x0057, inner6, False)
    for body in (struct.pack("!HHH", 0x0002, 1, 2) + pp4,
                 struct.pack("!HHHH", 0x4002, 8 + len(pp6), 1, 2) + pp6,
                 struct.pack("!HHHH", 0x4002, 3, 1, 2) + pp6,
                 struct.pack("!HHHHH", 0x0802, 1, 2, 0, 0) + pp4,
                 struct.pack("!HHHH", 0x0202, 1, 2, 4) + b"\0" * 4 + pp4,
                 struct.pack("!HHHH", 0x0202, 1, 2, 600) + b"\0" * 600 + pp4,
                 struct.pack("!HHHH", 0x0202, 1, 2, 900),
                 struct.pack("!HHH", 0x0002, 1, 2) + ppp(0x0031, b"\x00\x01" + l2),
                 struct.pack("!HHH", 0x0002, 1, 2) + ppp(0x0031, b"\x00"),
                 struct.pack("!HHH", 0x0002, 1, 2) + ppp(0xC021, b"\x01\x01\x00\x04"),
                 struct.pack("!HHH", 0x0002, 1, 2) + ppp(0x00FD, b"\x00"),
                 struct.pack("!HHH", 0xC802, 1, 2), struct.pack("!HHH", 0x0003, 1, 2), b"\x00"):
        seeds.append(tunnel(2, 17, udp(1701, 1701, body)))
    # L2TPv3 (tunnel 3): data of both families, a cut header.
    for body in (struct.pack("!I", 5) + ppp(0x0021, inner4, False), struct.pack("!I", 5) + ppp(0x0057, inner6, False),
                 struct.pack("!I", 5) + b"\x00", b"\x00\x00"):
        seeds.append(tunnel(3, 115, body))
    # TMux (tunnel 4): a segment of each family, a bad checksum, an unknown
    # protocol, a length past the packet.
    def tmux(proto, payload, length=None, fix=0):
        h = struct.pack("!HB", 4 + len(payload) if length is None else length, proto)
        return h + bytes([h[0] ^ h[1] ^ h[2] ^ fix]) + payload
    for body in (tmux(4, inner4), tmux(41, inner6), tmux(4, inner4, fix=1), tmux(99, inner4),
                 tmux(4, inner4, length=900), b"\x00\x03"):
        seeds.append(tunnel(4, 18, body))
    # AMT (tunnel 5): multicast data of both families, a packet of another
    # version inside, a control message, another AMT version, a cut header.
    for body in (b"\x06\x00" + inner4, b"\x06\x00" + inner6, b"\x06\x00\x50\x00", b"\x01\x00\x00\x00",
                 b"\x16\x00" + inner4, b"\x06"):
        seeds.append(tunnel(5, 17, udp(2268, 2268, body)))
    # GTP-U (tunnel 6): with a sequence number, with one and two extension
    # headers, an empty or overlong extension, an echo request, IPv6 inside.
    def gtp(flags, kind, rest):
        return struct.pack("!BBHI", flags, kind, len(rest), 77) + rest
    ext1 = bytes([1, 0xAA, 0xBB, 0])
    ext2 = bytes([2, 1, 2, 3, 4, 5, 6, 0x85]) + ext1
    for body in (gtp(0x32, 0xFF, struct.pack("!HBB", 7, 0, 0) + inner4),
                 gtp(0x34, 0xFF, struct.pack("!HBB", 0, 0, 0x85) + ext1 + inner4),
                 gtp(0x36, 0xFF, struct.pack("!HBB", 7, 0, 0x85) + ext2 + inner6),
                 gtp(0x34, 0xFF, struct.pack("!HBB", 0, 0, 0x85) + bytes([0, 0, 0, 0]) + inner4),
                 gtp(0x34, 0xFF, struct.pack("!HBB", 0, 0, 0x85) + bytes([200, 0, 0, 0])),
                 gtp(0x34, 0xFF, struct.pack("!HBB", 0, 0, 0x85)),
                 gtp(0x34, 0xFF, struct.pack("!HB", 0, 0)),
                 gtp(0x30, 0x01, b""), gtp(0x30, 0xFF, inner6), gtp(0x50, 0xFF, inner4)):
        seeds.append(tunnel(6, 17, udp(2152, 2152, body)))
    # NSH on port 0: local ends of each next protocol (IPv6, an Ethernet
    # frame that is cut, one it does not know), cut and versioned headers,
    # TTL 1, an unknown path, a length below the base header or past the
    # frame; and the service chain of VLAN 120, which comes back to itself.
    def nsh(path, index, nxt, payload, first=b"\x0f\xc2", md=2):
        return bytes([0]) + eth(ME, PEER, 0x894F, first + bytes([md, nxt]) + struct.pack("!I", path << 8 | index) +
                                payload)
    seeds += [nsh(7, 255, 2, inner6), nsh(6, 5, 3, b"\x00" * 10), nsh(7, 255, 9, inner4),
              nsh(7, 255, 1, inner4, first=b"\x4f\xc2"), nsh(7, 255, 1, inner4, first=b"\x00\x42"),
              nsh(77, 1, 1, inner4), nsh(7, 255, 1, inner4, first=b"\x0f\xc1"),
              nsh(7, 255, 1, inner4, first=b"\x0f\xff"),
              bytes([0]) + eth(ME, PEER, 0x894F, b"\x0f\xc2\x02\x01\x00")]
    # PolKA on port 0: cut, TTL 1, multipath towards the local end and two
    # outputs; on port 4 a local end whose next protocol is a VLAN tag
    # (classification goes on).
    seeds.append(bytes([0]) + eth(ME, PEER, 0x8842, b"\x00\x40\x08\x00" + b"\x00" * 6))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x8842, b"\x00\x01\x08\x00" + b"\x00" * 16 + inner4))
    seeds.append(bytes([4]) + eth(ME, PEER, 0x8842, b"\x00\x09\x81\x00" + b"\x00" * 16 + vlan(10, 0x0800, inner4)))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x8842, b"\x01\x40\x08\x00" + b"\x00" * 14 + b"\x00\x07" + inner4))
    # VLAN 20 of port 4 has no port record: what it removes, punts and drops.
    for et, payload in ((0x0800, inner4), (0x86DD, inner6), (0x8847, label(1000, True) + inner4),
                        (0x894F, b"\x0f\xc2\x02\x01" + b"\x00" * 4), (0x8842, b"\x00" * 20), (0x6558, l2),
                        (0x0806, b"\x00" * 28), (0x9000, b"\x00" * 8), (0x0040, b"\x00" * 8),
                        (0x8864, pppoe(7, 0x0021, inner4))):
        seeds.append(bytes([4]) + eth(ME, PEER, 0x8100, vlan(20, et, payload)))
    # PPPoE: a header without its protocol, an unknown session, a bridged
    # frame without its bridging header.
    seeds.append(bytes([4]) + eth(ME, PEER, 0x8864, b"\x11\x00\x00\x07\x00\x02"))
    seeds.append(bytes([4]) + eth(ME, PEER, 0x8864, pppoe(99, 0x0021, inner4)))
    seeds.append(bytes([4]) + eth(ME, PEER, 0x8864, pppoe(7, 0x0031, b"\x00")))
    # A CPU port frame too short for its output port and MAC addresses.
    seeds.append(bytes([7]) + struct.pack("!I", 0) + b"\x00" * 6)
    # VLAN 100 (policed), 110 (missing neighbour), 120 (service chain loop),
    # 130 (VRF 5 without a default route).
    for tag in (100, 110, 120):
        seeds.append(bytes([4]) + eth(ME, PEER, 0x8100, vlan(tag, 0x0800, inner4)))
    for dst in ("10.20.0.9", "10.99.0.1"):
        seeds.append(bytes([4]) + eth(ME, PEER, 0x8100, vlan(130, 0x0800, ipv4("10.0.0.2", dst, 17, udp(1, 2, b"v" * 8)))))
    for dst in ("2001:db8:20::9", "2001:db8:99::1"):
        seeds.append(bytes([4]) + eth(ME, PEER, 0x8100, vlan(130, 0x86DD, ipv6("2001:db8::2", dst, 17, udp(1, 2, b"v")))))
    # IPv6 fragments (port 0's inbound list punts them) and a cut fragment
    # header; hop-by-hop options and RSVP for the control plane.
    for frag in (struct.pack("!BBHI", 17, 0, 1, 99), struct.pack("!BBHI", 17, 0, 0x50, 99), b"\x11\x00\x00"):
        seeds.append(bytes([0]) + eth(ME, PEER, 0x86DD, ipv6("2001:db8::2", "2001:db8:1::9", 44, frag + udp(1, 2, b"f"))))
        seeds.append(bytes([5]) + eth(ME, PEER, 0x86DD, ipv6("2001:db8::2", "2001:db8:1::9", 44, frag + udp(1, 2, b"f"))))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x86DD, ipv6("2001:db8::2", "2001:db8:1::9", 0, b"\x11\x00" + b"\x00" * 6)))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x0800, ipv4("10.0.0.2", "10.1.0.9", 46, b"\x10\x01" + b"\x00" * 6)))
    # Translated TCP, ICMP and IPv6 flows of VRF 1, and a translated flow
    # whose TCP header is cut.
    seeds.append(bytes([0]) + eth(ME, PEER, 0x0800, ipv4("10.0.0.2", "10.1.0.9", 6, tcp_syn(1000, 80))))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x0800, ipv4("10.0.0.2", "10.1.0.9", 6, tcp_syn(1000, 80)[:8])))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x0800, ipv4("10.0.0.2", "10.1.0.9", 1, icmp_echo())))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x86DD, ipv6("2001:db8::2", "2001:db8:1::9", 6, tcp_syn(1000, 80))))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x86DD, ipv6("2001:db8:99::7", "2001:db8:1::9", 6, tcp_syn(1000, 80))))
    # Routes to a missing neighbour and to a port without a record; a
    # segment routing identifier of a missing VRF; a bridge identifier with a
    # payload too short for a MAC header.
    for d4, d6 in (("10.18.0.9", "2001:db8:18::9"), ("10.19.0.9", "2001:db8:19::9")):
        seeds.append(bytes([0]) + eth(ME, PEER, 0x0800, ipv4("10.0.0.2", d4, 17, udp(1, 2, b"r" * 8))))
        seeds.append(bytes([0]) + eth(ME, PEER, 0x86DD, ipv6("2001:db8::2", d6, 6, tcp_syn(1, 2))))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x86DD, ipv6("2001:db8::2", "fd00::29", 4, inner4)))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x86DD, ipv6("2001:db8::2", "fd00::10", 143, b"\x00" * 6)))
    # VRF 2 (port 2, SGT header): source checks (a dropping source route, a
    # source behind another port), policy routing that routes normally and
    # into a missing VRF, and a fragment.
    def port2(et, p):
        return bytes([2]) + eth(ME, PEER, 0x8909, sgt(et, p))
    seeds.append(port2(0x0800, ipv4("10.21.0.9", "10.200.0.9", 17, udp(1, 2, b"s" * 8))))
    seeds.append(port2(0x86DD, ipv6("2001:db8:21::9", "2001:db8:200::9", 17, udp(1, 2, b"s"))))
    seeds.append(port2(0x86DD, ipv6("2001:db8:200::9", "2001:db8:2::9", 17, udp(1, 2, b"s"))))
    seeds.append(port2(0x0800, ipv4("10.2.0.9", "10.200.0.9", 132, b"\x00" * 12)))
    seeds.append(port2(0x0800, ipv4("10.2.0.9", "10.200.0.9", 136, b"\x00" * 12)))
    seeds.append(port2(0x0800, ipv4("10.2.0.9", "10.200.0.9", 17, udp(1, 53, b"s" * 8), frag=0x2000)))
    seeds.append(bytes([2]) + eth(ME, PEER, 0x8909, b"\x01\x01\x00\x02\x00\x00\x08\x00" + inner4))
    # Labels with TTL 1, a label to pop into a VRF that is not the bottom
    # one and has nothing behind it, a BIER header of an unknown protocol.
    seeds.append(bytes([0]) + eth(ME, PEER, 0x8847, label(1000, True, ttl=1) + inner4))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x8847, label(1000, False)))
    bier = bytes([0x50, 0, 0, 0, 0, 0x3F, 0, 0]) + b"\x00" * 28 + b"\x00\x00\x00\x03" + inner4
    seeds.append(bytes([0]) + eth(ME, PEER, 0x8847, label(1101, True) + bier))
    # Next-hop groups: flows over both members, an empty group, and VRF 2's
    # source checks against group routes.
    for sport in range(1, 9):
        seeds.append(bytes([0]) + eth(ME, PEER, 0x0800, ipv4("10.0.0.2", "10.23.0.9", 17, udp(sport, 2, b"g" * 8))))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x86DD, ipv6("2001:db8::2", "2001:db8:23::9", 6, tcp_syn(1, 2))))
    seeds.append(bytes([0]) + eth(ME, PEER, 0x0800, ipv4("10.0.0.2", "10.24.0.9", 17, udp(1, 2, b"g" * 8))))
    for src in ("2001:db8:25::9", "2001:db8:26::9"):
        seeds.append(bytes([2]) + eth(ME, PEER, 0x8909, sgt(0x86DD, ipv6(src, "2001:db8:2::9", 17, udp(1, 2, b"g")))))
    # Bridged IP on port 3, whose inbound lists send GRE to the control
    # plane: GRE, fragments of both families, a cut fragment header.
    def bridged(et, p):
        return bytes([3]) + eth("02:00:00:00:0a:66", "02:00:00:00:0a:03", et, p)
    seeds.append(bridged(0x0800, ipv4("10.0.0.2", "10.1.0.9", 47, b"\x00\x00\x08\x00" + inner4)))
    seeds.append(bridged(0x0800, ipv4("10.0.0.2", "10.1.0.9", 17, udp(1, 2, b"b" * 8), frag=0x2000)))
    seeds.append(bridged(0x86DD, ipv6("2001:db8::2", "2001:db8:1::9", 47, b"\x00\x00\x08\x00" + inner4)))
    for frag in (struct.pack("!BBHI", 17, 0, 1, 99), struct.pack("!BBHI", 17, 0, 0x50, 99), b"\x11\x00\x00"):
        seeds.append(bridged(0x86DD, ipv6("2001:db8::2", "2001:db8:1::9", 44, frag + (udp(1, 2, b"f") if len(frag) == 8 else b""))))
    return seeds


def edge_flagged():
    """Seeds with their context byte: multipath PolKA without spare buffers
    (no copies), and translated flows traced."""
    inner4 = ipv4("10.0.0.2", "10.1.0.9", 17, udp(1, 2, b"z" * 16))
    mpolka = eth(ME, PEER, 0x8842, b"\x01\x40\x08\x00" + b"\x00" * 14 + b"\x00\x07" + inner4)
    return [bytes([0, 2]) + mpolka, bytes([0, 3]) + mpolka,
            bytes([0, 64]) + eth(ME, PEER, 0x0800, ipv4("10.0.0.2", "10.1.0.9", 6, tcp_syn(1000, 80))),
            bytes([0, 64]) + eth(ME, PEER, 0x86DD, ipv6("2001:db8::2", "2001:db8:1::9", 6, tcp_syn(1000, 80)))]


INJECT_PORTS = 42       # kInjectPorts of frames_fuzz.cpp
INJECT_NEIGHBOURS = 66  # kInjectNeighbours
KEY_LINES = 10          # setup lines with keys (keyLines)


def inject_seeds():
    """Frames sent by command lines (context byte 32): a target index, a
    selector byte (bit 0 neighout, bits 1-3 the repeat count, bits 4-5 the
    length; bits 6 and 7 both: a setup line with keys again, then the frame
    from port 0), the frame;
    towards every port and neighbour of the target's tables, with every
    count and length variant, and every setup line with keys."""
    f4 = eth(PEER, ME, 0x0800, ipv4("10.0.0.1", "10.0.0.2", 17, udp(1, 2, b"i" * 20)))
    f6 = eth(PEER, ME, 0x86DD, ipv6("2001:db8::1", "2001:db8::2", 17, udp(1, 2, b"i" * 20)))
    fl = eth(PEER, ME, 0x8847, label(16, True) + ipv4("10.0.0.1", "10.0.0.2", 17, udp(1, 2, b"i")))
    seeds = []
    for t in range(INJECT_PORTS):
        seeds.append(bytes([t, 32, 0]) + (f4, f6, fl)[t % 3])
    for t in range(INJECT_NEIGHBOURS):
        seeds.append(bytes([t, 32, 1]) + (f4, f6)[t % 2])
        seeds.append(bytes([t, 32, 1]) + (f6, fl)[t % 2])
    for select in range(2, 64, 2):
        seeds.append(bytes([4, 32, select]) + f4)
        seeds.append(bytes([4, 32, select | 1]) + f4)
    # setup lines with keys run again (bits 6 and 7 of the selector), each
    # twice, followed by a frame from port 0 into what the line keys: the
    # second rekey finds the first one's retired keys freed
    into = ["10.8.7.9", "10.8.8.9", "10.8.9.9", "10.8.10.9", "10.6.0.9",
            "2001:db8:8:30::9", "2001:db8:8:31::9", "2001:db8:8:32::9", "2001:db8:8:33::9", "10.22.0.9"]
    for t in range(KEY_LINES):
        for fill in (b"k", b"kk"):
            if ":" in into[t]:
                f = eth(ME, PEER, 0x86DD, ipv6("2001:db8::2", into[t], 6, tcp_syn(1, 2) + fill))
            else:
                f = eth(ME, PEER, 0x0800, ipv4("10.0.0.2", into[t], 17, udp(1, 2, fill * 8)))
            seeds.append(bytes([t, 32, 0xC0]) + f)
    seeds.append(bytes([0, 32, 0]) + b"\x00" * 6)
    seeds.append(bytes([0, 32 | 2, 0]) + f4)
    seeds.append(bytes([1, 32 | 2, 1]) + f4)
    seeds.append(bytes([0, 32 | 16, 6]) + f4)
    return seeds


def command_seeds():
    """The programmed dataplane's own lines in small blocks, the examples'
    command files, and lines of every command name with sample tokens."""
    seeds = []
    src = open(os.path.join(HERE, "frames_fuzz.cpp")).read()
    lines = re.findall(r'^\s*"([a-z0-9]+ [^"]*)",', src, re.M)
    for i in range(0, len(lines), 8):
        seeds.append("\n".join(lines[i:i + 8]).encode())
    examples = os.path.join(HERE, "..", "..", "examples")
    for d in sorted(os.listdir(examples)):
        f = os.path.join(examples, d, "commands.txt")
        if os.path.exists(f):
            text = [l for l in open(f).read().splitlines() if l and not l.startswith("#")]
            seeds.append("\n".join(text).encode())
    names = re.findall(r"QAREL_COMMAND\((\w+),", open(os.path.join(HERE, "..", "..", "runtime",
                                                                  "commands.def")).read())
    sample = "1 2 10.0.0.1 02:00:00:00:00:01 2001:db8::1 00112233445566778899aabbccddeeff -1 65536 4096 8 16"
    for n in names:
        seeds.append(("%s_add_%s\n%s_del_%s" % (n, sample.replace(" ", "_"), n, sample.replace(" ", "_"))).encode())
    seeds.append(b"packout_add_1_60_0_x_5_7_" + b"00" * 60)
    seeds.append(b"neighout_add_2_64_4096_x_5_7_" + b"ab" * 64)
    seeds.append(b"stats_0\nxcvrs_1\nstate_2_1\nmtu_0_1500\nstats_-1\nstats_99")
    return seeds


def burst_seeds():
    """Bursts (context byte 4): frames of port 8, routed in VRF 3 with wide
    tables, towards its IPv4 /24s and IPv6 /64s and its defaults, mixed with
    frames of other ports, runts and punts; each frame is a port byte (the
    first frame's is the input's), a 2-byte length and the frame."""
    def burst(frames, flags=4):
        out = bytes([frames[0][0], flags])
        for i, (port, f) in enumerate(frames):
            if i:
                out += bytes([port])
            out += struct.pack("!H", len(f)) + f
        return out
    wide4 = [eth(ME, PEER, 0x0800, ipv4("10.3.0.2", "%d.%d.1.%d" % (20 + (i >> 8), i & 0xFF, i & 0x7F), 17,
                                         udp(1000 + i, 2000, b"w" * 18))) for i in range(0, 16384, 331)]
    wide6 = [eth(ME, PEER, 0x86DD, ipv6("2001:db8:3::9", "2001:db8:%x:%x::9" % (0x1000 + (i >> 8), i & 0xFF), 17,
                                         udp(1000 + i, 2000, b"w" * 18))) for i in range(0, 4096, 97)]
    seeds = [burst([(8, f) for f in wide4[:32]]),
             burst([(8, f) for f in wide6[:32]]),
             burst([(8, f) for f in (wide4[:12] + wide6[:12] + wide4[12:20])]),
             burst([(8, eth(ME, PEER, 0x0800, ipv4("10.3.0.2", "99.0.0.1", 17, udp(1, 2, b"d" * 20))))] * 8),
             burst([(8, wide4[0]), (0, eth(ME, PEER, 0x0800, ipv4("10.0.0.2", "10.1.0.9", 17, udp(1, 2, b"z" * 16)))),
                    (2, eth(ME, PEER, 0x8909, sgt(0x0800, ipv4("10.2.0.9", "10.200.0.9", 17, udp(1, 2, b"z" * 16))))),
                    (8, b"\x00" * 10), (8, eth(ME, PEER, 0x0806, b"\x00" * 28)),
                    (7, struct.pack("!I", 8) + eth(PEER, ME, 0x0800, ipv4("10.3.0.1", "10.3.0.2", 17, udp(1, 2, b"c")))),
                    (8, eth(ME, PEER, 0x0800, ipv4("10.3.0.2", "20.0.1.1", 17, udp(1, 2, b"t"), ttl=1))),
                    (8, wide6[1])]),
             burst([(8, f) for f in wide4] + [(8, f) for f in wide6])[:60000]]
    # bursts from ports with narrow tables, with and without handles
    routed = [eth(ME, PEER, 0x0800, ipv4("10.0.0.2", d, 17, udp(1, 2, b"b" * 18)))
              for d in ("10.1.0.9", "10.100.0.9", "10.40.0.9", "10.50.0.9", "10.0.0.9", "10.8.0.9")]
    routed += [eth(ME, PEER, 0x86DD, ipv6("2001:db8::2", d, 6, tcp_syn(1, 80)))
               for d in ("2001:db8:1::9", "2001:db8:100::9", "2001:db8:40::9")]
    seeds.append(burst([(0, f) for f in routed * 3]))
    seeds.append(burst([(0, f) for f in routed * 3], 12))
    seeds.append(burst([(4, f) for f in routed] + [(5, f) for f in routed] + [(8, wide4[2])], 12))
    seeds.append(burst([(2, eth(ME, PEER, 0x8909, sgt(0x0800, ipv4("10.2.0.9", "10.200.0.9", 17,
                                                                udp(53, 53, b"q" * 20)))))] * 20))
    for f in wide4[:4] + wide6[:4]:
        seeds.append(bytes([8, 0]) + f)
    return seeds


def with_flags(seeds):
    """Inserts the context byte after the port byte: 0 for every seed, and a
    few seeds again with the punt budget used up, without spare buffers, and
    with the host keeping what it sends."""
    out = [s[:1] + b"\0" + s[1:] for s in seeds]
    for i, s in enumerate(seeds[::40]):
        out.append(s[:1] + bytes([(1, 2, 3, 16, 20)[i % 5]]) + s[1:])
    return out


def traced(seeds):
    """Every fifth seed again with its frames traced (context bit 64)."""
    return [s[:1] + bytes([s[1] | 64]) + s[2:] for s in seeds[::5]]


def write(kind, seeds):
    d = os.path.join(HERE, "corpus", kind)
    os.makedirs(d, exist_ok=True)
    for f in os.listdir(d):
        # lib-* seeds are the frames the library encrypted itself
        # (QAREL_FUZZ_WRITE_SEEDS, tests/fuzz/README.md): they stay
        if not f.startswith("lib-"):
            os.unlink(os.path.join(d, f))
    for s in seeds:
        name = hashlib.sha1(s).hexdigest()[:16]
        with open(os.path.join(d, name), "wb") as f:
            f.write(s)
    print("%s: %d seeds" % (kind, len(seeds)))


def write_dict():
    """commands.dict: every command name and the tokens that change a line's
    meaning, for libFuzzer's -dict option."""
    names = re.findall(r"QAREL_COMMAND\((\w+),", open(os.path.join(HERE, "..", "..", "runtime",
                                                                  "commands.def")).read())
    words = names + ["add", "del", "_", " ", "/", "\\x0A", "02:00:00:00:00:01", "10.0.0.1", "2001:db8::1", "-1",
                     "4096", "2147483647", "4294967296", "00112233445566778899aabbccddeeff"]
    with open(os.path.join(HERE, "commands.dict"), "w") as f:
        for w in words:
            f.write('"%s"\n' % w)


if __name__ == "__main__":
    frames = with_flags(frame_seeds() + edge_seeds()) + burst_seeds()
    write("frames", frames + traced(frames) + edge_flagged() + inject_seeds())
    write("commands", command_seeds())
    write_dict()
    sys.exit(0)
