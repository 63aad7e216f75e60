#!/usr/bin/python3
"""Sends one UDP datagram in VLAN VID whose checksum is left to offloading.

The frame goes out of IFACE through a packet socket with a virtio header
that asks for the checksum to be completed (as a local stack with checksum
offload would leave it): the UDP checksum field holds only the pseudo-header
sum, and whoever forwards the frame must finish it.

usage: offload_send.py IFACE DSTMAC SRCMAC VID SRCIP DSTIP DPORT PAYLOAD
"""
import socket
import struct
import sys

from scapy.layers.inet import IP, UDP
from scapy.layers.l2 import Dot1Q, Ether

PACKET_VNET_HDR, SOL_PACKET = 15, 263
NEEDS_CSUM = 1


def fold(s):
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


def main():
    iface, dst, src, vid, sip, dip, dport, payload = sys.argv[1:9]
    data = payload.encode()
    udp_len = 8 + len(data)
    words = socket.inet_aton(sip) + socket.inet_aton(dip)
    pseudo = fold(sum(struct.unpack("!4H", words)) + 17 + udp_len)
    frame = bytes(Ether(dst=dst, src=src) / Dot1Q(vlan=int(vid))
                  / IP(src=sip, dst=dip) / UDP(sport=40000, dport=int(dport), chksum=pseudo) / data)
    start = 14 + 4 + 20  # the UDP header in the tagged frame
    vnet = struct.pack("=BBHHHH", NEEDS_CSUM, 0, 0, 0, start, 6)
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)
    sock.setsockopt(SOL_PACKET, PACKET_VNET_HDR, 1)
    sock.bind((iface, 0))
    sock.send(vnet + frame)


if __name__ == "__main__":
    main()
