#!/usr/bin/python3
"""Answers ARP and neighbour solicitations punted by qarel, in the router's name.

Reads punted frames (4-byte interface number, then the frame) from the far
end of qarel's CPU port; a request for one of the router's addresses on that
interface is answered by injecting the reply through the CPU port (4-byte
output port, then the frame).  Every punt is logged as one line:
"punt IFACE arp|ns|other SUMMARY".

usage: responder.py CPU_IFACE LOG IFACE=MAC,ADDR[,ADDR...] ...
"""
import socket
import struct
import sys

from scapy.layers.inet6 import ICMPv6ND_NA, ICMPv6ND_NS, ICMPv6NDOptDstLLAddr, IPv6
from scapy.layers.l2 import ARP, Ether

PACKET_OUTGOING = 4


def main():
    cpu, log_path = sys.argv[1], sys.argv[2]
    ports = {}
    for binding in sys.argv[3:]:
        iface, rest = binding.split("=", 1)
        mac, *addrs = rest.split(",")
        ports[int(iface)] = (mac, set(addrs))
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    sock.bind((cpu, 0))
    log = open(log_path, "a", buffering=1)
    log.write("ready\n")
    while True:
        data, addr = sock.recvfrom(65536)
        if addr[2] == PACKET_OUTGOING or len(data) < 18:
            continue
        iface = struct.unpack("!i", data[:4])[0]
        frame = Ether(data[4:])
        mac, addrs = ports.get(iface, (None, set()))
        reply = None
        kind = "other"
        if ARP in frame:
            kind = "arp"
            a = frame[ARP]
            if a.op == 1 and a.pdst in addrs:
                reply = Ether(dst=a.hwsrc, src=mac) / ARP(
                    op=2, hwsrc=mac, psrc=a.pdst, hwdst=a.hwsrc, pdst=a.psrc)
        elif ICMPv6ND_NS in frame:
            kind = "ns"
            ns = frame[ICMPv6ND_NS]
            if ns.tgt in addrs:
                src = frame[IPv6].src
                dst = src if src != "::" else "ff02::1"
                reply = (Ether(dst=frame.src, src=mac) / IPv6(src=ns.tgt, dst=dst, hlim=255)
                         / ICMPv6ND_NA(tgt=ns.tgt, R=1, S=int(src != "::"), O=1)
                         / ICMPv6NDOptDstLLAddr(lladdr=mac))
        log.write("punt %d %s %s\n" % (iface, kind, frame.summary()))
        if reply is not None:
            sock.send(struct.pack("!i", iface) + bytes(reply))
            log.write("answered %d %s\n" % (iface, reply.summary()))


if __name__ == "__main__":
    main()
