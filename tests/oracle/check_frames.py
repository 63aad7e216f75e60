#!/usr/bin/python3
"""Decodes a pcap with tshark (checksum validation on) and scapy and checks
every frame: no malformed packet, no expert error, no bad checksum, lengths
that match the bytes, and the expected field values.

Usage: check_frames.py FILE.pcap FILE.expect
The expectation file has lines "index<TAB>field<TAB>value" (index from 1);
field "#name" names the frame, a field "scapy:EXPR" evaluates EXPR over the
scapy packet p, any other field is a tshark field whose occurrences, joined
by ',', must equal the value.
"""
import json
import subprocess
import sys

from scapy.all import rdpcap, load_contrib, Ether, IP, IPv6, UDP, TCP, ICMP, Raw  # noqa: F401
from scapy.layers.inet6 import in6_chksum  # noqa: F401
from scapy.layers.inet import in4_chksum  # noqa: F401
from scapy.layers.l2 import GRE  # noqa: F401
from scapy.layers.ppp import PPPoE, PPP  # noqa: F401
from scapy.layers.l2tp import L2TP  # noqa: F401
from scapy.utils import checksum

load_contrib("mpls")
load_contrib("gtp")
load_contrib("bier")
load_contrib("nsh")
from scapy.contrib.mpls import MPLS  # noqa: E402,F401
from scapy.contrib.gtp import GTP_U_Header  # noqa: E402,F401
from scapy.contrib.bier import BIER  # noqa: E402,F401
from scapy.contrib.nsh import NSH  # noqa: E402,F401
from scapy.packet import Packet, bind_layers  # noqa: E402
from scapy.fields import ByteField, XShortField, XStrFixedLenField  # noqa: E402


class PolKA(Packet):
    """PolKA header (ethertype 0x8842): version, TTL, next protocol (an
    ethertype), 128-bit route id.  scapy has no layer of its own for it."""
    name = "PolKA"
    fields_desc = [ByteField("version", 0), ByteField("ttl", 0), XShortField("proto", 0),
                   XStrFixedLenField("routeid", b"", 16)]


bind_layers(Ether, PolKA, type=0x8842)
bind_layers(PolKA, IP, proto=0x0800)
bind_layers(PolKA, IPv6, proto=0x86dd)

ERROR_SEVERITY = 0x00800000


def collect(pairs):
    """Keeps every value of repeated keys: key -> list of values."""
    out = {}
    for k, v in pairs:
        out.setdefault(k, []).append(v)
    return out


def flatten(node, acc):
    if isinstance(node, dict):
        for k, vals in node.items():
            for v in vals:
                if isinstance(v, (dict, list)):
                    if isinstance(v, dict) and not v:
                        acc.setdefault(k, []).append("")
                    flatten(v, acc)
                else:
                    acc.setdefault(k, []).append(v)
    elif isinstance(node, list):
        for v in node:
            flatten(v, acc)


def tshark_frames(pcap):
    cmd = ["tshark", "-r", pcap, "-T", "json",
           "-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE",
           # AMT on its port; label 4000 is the tests' Ethernet pseudowire
           "-d", "udp.port==2268,amt", "-d", "mpls.label==4000,pwethnocw"]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    frames = json.loads(out, object_pairs_hook=collect)
    result = []
    for f in frames:
        acc = {}
        flatten(f, acc)
        result.append(acc)
    return result


def bier_inner(b):
    """What follows a BIER header.  scapy's BIER layer numbers the bit string
    length codes from 0 for 64 bits and binds IPv6 to protocol 5; RFC 8296
    numbers them from 1 (code 3 is 256 bits) and gives IPv6 protocol 6, so
    the payload is cut off here by the RFC's rules and dissected by scapy."""
    raw = bytes(b)
    size = 8 + (4 << b.length)
    nxt = {1: MPLS, 2: MPLS, 4: IP, 6: IPv6}.get(b.Proto, Raw)
    return nxt(raw[size:])


def scapy_problems(p):
    """Lengths and checksums of every IP, UDP and TCP layer against the bytes."""
    problems = []
    layer = p
    while layer is not None and not isinstance(layer, Raw) and layer.name != "NoPayload":
        if isinstance(layer, BIER):
            layer = bier_inner(layer)
            continue
        raw = bytes(layer)
        if isinstance(layer, IP):
            ihl = layer.ihl * 4
            if layer.len != len(raw):
                problems.append("IP len %d for %d bytes" % (layer.len, len(raw)))
            if checksum(raw[:ihl]) != 0:
                problems.append("IP checksum 0x%04x bad" % layer.chksum)
        elif isinstance(layer, IPv6):
            if layer.plen != len(raw) - 40:
                problems.append("IPv6 plen %d for %d bytes" % (layer.plen, len(raw) - 40))
        elif isinstance(layer, (UDP, TCP)):
            under = layer.underlayer
            proto = 17 if isinstance(layer, UDP) else 6
            if isinstance(layer, UDP) and layer.len != len(raw):
                problems.append("UDP len %d for %d bytes" % (layer.len, len(raw)))
            if layer.chksum != 0 or isinstance(layer, TCP) or isinstance(under, IPv6):
                if isinstance(under, IPv6):
                    bad = in6_chksum(proto, under, raw) != 0
                else:
                    bad = in4_chksum(proto, under, raw) != 0
                if bad:
                    problems.append("%s checksum 0x%04x bad" % (layer.name, layer.chksum))
        layer = layer.payload
    return problems


def main():
    pcap, expect_path = sys.argv[1], sys.argv[2]
    expect = {}
    names = {}
    with open(expect_path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            idx, field, value = line.split("\t", 2)
            if field == "#name":
                names[int(idx)] = value
            else:
                expect.setdefault(int(idx), []).append((field, value))
    packets = rdpcap(pcap)
    decoded = tshark_frames(pcap)
    failures = []
    if len(decoded) != len(packets):
        failures.append("tshark read %d frames, scapy %d" % (len(decoded), len(packets)))
    for i, (p, t) in enumerate(zip(packets, decoded), start=1):
        tag = "frame %d (%s)" % (i, names.get(i, "?"))
        if "_ws.malformed" in t or any(k.startswith("_ws.malformed") for k in t):
            failures.append("%s: tshark reports a malformed packet" % tag)
        for sev in t.get("_ws.expert.severity", []):
            if int(sev) >= ERROR_SEVERITY:
                failures.append("%s: tshark expert error: %s" % (tag, t.get("_ws.expert.message", ["?"])))
        for k, vals in t.items():
            if k.endswith("checksum.status") and "0" in vals:
                failures.append("%s: tshark: bad %s" % (tag, k))
        for problem in scapy_problems(p):
            failures.append("%s: scapy: %s" % (tag, problem))
        for field, value in expect.get(i, []):
            if field.startswith("scapy:"):
                try:
                    got = str(eval(field[6:], globals(), {"p": p}))
                except Exception as e:  # a missing layer is a failure, not a crash
                    got = "<%s>" % e
            else:
                got = ",".join(str(v) for v in t.get(field, []))
            if got != value:
                failures.append("%s: %s is %r, expected %r" % (tag, field, got, value))
    for f in failures:
        print(f)
    print("%d frames checked, %d problems" % (len(packets), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
