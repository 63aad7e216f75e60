#!/usr/bin/python3
"""The control plane's half of a WireGuard tunnel for the system test: the
Noise IKpsk2 handshake (initiator side, no preshared key) with a real
WireGuard peer, done through qarel's CPU port, and the wireguard4 line that
programs qarel with the resulting transport keys and indexes.

The initiation is injected through the CPU port (4-byte output port, then
the frame); the peer's response reaches qarel's tunnel entry and is punted
to the CPU port as a message that is not transport data.

usage: wg_handshake.py CPU_IFACE PORT PEER_MAC ROUTER_MAC LOCAL REMOTE LPORT RPORT
                       OWN_PRIVATE_HEX PEER_PUBLIC_HEX LINE_PREFIX
Prints LINE_PREFIX_LPORT_RPORT_INDEX_TXKEY_RXKEY on success.
"""
import hashlib
import hmac
import os
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
from scapy.all import IP, UDP, Ether, raw

CONSTRUCTION = b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"
IDENTIFIER = b"WireGuard v1 zx2c4 Jason@zx2c4.com"
LABEL_MAC1 = b"mac1----"


def blake(*parts):
    h = hashlib.blake2s()
    for p in parts:
        h.update(p)
    return h.digest()


def hm(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def kdf(key, data, n):
    t0 = hm(key, data)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = hm(t0, prev + bytes([i]))
        out.append(prev)
    return out


def aead(key, counter, plain, ad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + struct.pack("<Q", counter), plain, ad)


def open_aead(key, counter, sealed, ad):
    return ChaCha20Poly1305(key).decrypt(b"\0" * 4 + struct.pack("<Q", counter), sealed, ad)


def pub(priv):
    return priv.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def tai64n():
    now = time.time()
    return struct.pack(">QI", 0x400000000000000A + int(now), int((now % 1) * 1e9))


def main():
    (cpu, port, peer_mac, router_mac, local, remote, lport, rport, own_hex, peer_hex, prefix) = sys.argv[1:12]
    port, lport, rport = int(port), int(lport), int(rport)
    s_priv = X25519PrivateKey.from_private_bytes(bytes.fromhex(own_hex))
    s_pub = pub(s_priv)
    r_pub_bytes = bytes.fromhex(peer_hex)
    r_pub = X25519PublicKey.from_public_bytes(r_pub_bytes)

    c = blake(CONSTRUCTION)
    h = blake(c, IDENTIFIER)
    h = blake(h, r_pub_bytes)
    e_priv = X25519PrivateKey.generate()
    e_pub = pub(e_priv)
    (c,) = kdf(c, e_pub, 1)
    h = blake(h, e_pub)
    c, k = kdf(c, e_priv.exchange(r_pub), 2)
    enc_static = aead(k, 0, s_pub, h)
    h = blake(h, enc_static)
    c, k = kdf(c, s_priv.exchange(r_pub), 2)
    enc_time = aead(k, 0, tai64n(), h)
    h = blake(h, enc_time)
    sender = os.urandom(4)
    msg = b"\x01\0\0\0" + sender + e_pub + enc_static + enc_time
    mac1 = hashlib.blake2s(msg, digest_size=16, key=blake(LABEL_MAC1, r_pub_bytes)).digest()
    msg += mac1 + b"\0" * 16

    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    sock.bind((cpu, 0))
    sock.settimeout(0.5)
    frame = Ether(src=router_mac, dst=peer_mac) / IP(src=local, dst=remote, ttl=64) / UDP(sport=lport, dport=rport) / msg
    deadline = time.time() + 15
    response = None
    while response is None and time.time() < deadline:
        sock.send(struct.pack("!i", port) + raw(frame))
        end = time.time() + 1
        while time.time() < end:
            try:
                data, addr = sock.recvfrom(65536)
            except socket.timeout:
                continue
            if addr[2] == 4 or len(data) < 4 + 12 + 2:
                continue
            # punt: interface number, MAC pair, frame from the ethertype on
            p = Ether(data[4:])
            if UDP not in p or p[UDP].sport != rport or p[UDP].dport != lport:
                continue
            m = bytes(p[UDP].payload)
            if len(m) == 92 and m[0] == 2 and m[8:12] == sender:
                response = m
                break
    if response is None:
        sys.exit("no handshake response")
    peer_index = response[4:8]
    e_r = response[12:44]
    c, = kdf(c, e_r, 1)
    h = blake(h, e_r)
    (c,) = kdf(c, e_priv.exchange(X25519PublicKey.from_public_bytes(e_r)), 1)
    (c,) = kdf(c, s_priv.exchange(X25519PublicKey.from_public_bytes(e_r)), 1)
    c, tau, k = kdf(c, b"\0" * 32, 3)
    h = blake(h, tau)
    open_aead(k, 0, response[44:60], h)  # raises when the peer disagrees
    send_key, recv_key = kdf(c, b"", 2)
    # the command's index is written most significant byte first
    index = struct.unpack(">I", peer_index)[0]
    print("%s_%d_%d_%d_%s_%s" % (prefix, lport, rport, index, send_key.hex(), recv_key.hex()), flush=True)


if __name__ == "__main__":
    main()
