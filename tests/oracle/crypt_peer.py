#!/usr/bin/python3
"""The far end of the encrypted formats, built from independent
implementations: scapy's ESP SecurityAssociation and MACsec layer, and
python3-cryptography's ChaCha20-Poly1305, AES-CBC and HMAC for WireGuard
transport data and the OpenVPN data channel.

  crypt_peer.py check CASES.json   decrypts every case's "frame" (what qarel
                                   sent) and compares it with "inner"
  crypt_peer.py make CASES.json    encrypts every case's "inner" and prints
                                   one hex frame per line for qarel to receive

Prints one line per problem and "N frames checked, M problems"; the exit
status is 1 when there was a problem.
"""
import hashlib
import hmac
import json
import struct
import sys

from cryptography.hazmat.primitives import padding as sympadding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from scapy.all import IP, UDP, Ether, IPv6, raw
from scapy.contrib.macsec import MACsec, MACsecSA
from scapy.layers.ipsec import ESP, SecurityAssociation

ROUTER_MAC = "02:00:00:00:00:11"
PEER_MAC = "02:00:00:00:0b:01"


def outer_header(c, to_router):
    src, dst = (c["remote"], c["local"]) if to_router else (c["local"], c["remote"])
    return IP(src=src, dst=dst, ttl=64) if c["fam"] == 4 else IPv6(src=src, dst=dst, hlim=64)


def esp_sa(c, to_router):
    key = bytes.fromhex(c["key"])
    if c["alg"].endswith("gcm"):
        crypt, ckey, auth, akey = "AES-GCM", key + bytes.fromhex(c["salt"]), None, None
    else:
        crypt, ckey = "AES-CBC", key
        auth = {"sha1": "HMAC-SHA1-96", "sha256": "SHA2-256-128"}[c["digest"]]
        akey = bytes.fromhex(c["hkey"])
    return SecurityAssociation(ESP, spi=c["spi"], crypt_algo=crypt, crypt_key=ckey, auth_algo=auth,
                               auth_key=akey, tunnel_header=outer_header(c, to_router))


def ip_layer(frame):
    pkt = Ether(frame)
    return pkt[IP] if IP in pkt else pkt[IPv6]


def check_esp(c, frame):
    outer = ip_layer(frame)
    esp = outer[ESP]
    if esp.spi != c["spi"]:
        return "spi %d, want %d" % (esp.spi, c["spi"])
    if "seq" in c and esp.seq != c["seq"]:
        return "sequence %d, want %d" % (esp.seq, c["seq"])
    if "enclen" in c and len(esp.data) != c["enclen"]:
        return "ESP payload after the header %d bytes, want %d" % (len(esp.data), c["enclen"])
    inner = esp_sa(c, False).decrypt(outer)
    if raw(inner) != bytes.fromhex(c["inner"]):
        return "inner packet differs: %s" % raw(inner).hex()
    return None


def make_espraw(c):
    """AES-GCM ESP built by hand from python3-cryptography, with the trailer
    given by the case: "pad" (hex) then "padlen" and "nh" if present, so that
    a frame with a valid tag can carry bad padding."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    inner = bytes.fromhex(c["inner"])
    pad = bytes.fromhex(c["pad"])
    nh = c.get("nh", 4 if inner[0] >> 4 == 4 else 41)
    plain = inner + pad + bytes([c.get("padlen", len(pad)), nh])
    iv = bytes(range(8))
    header = struct.pack(">II", c["spi"], c.get("seq", 0))
    sealed = AESGCM(bytes.fromhex(c["key"])).encrypt(bytes.fromhex(c["salt"]) + iv, plain, header)
    outer = outer_header(c, True)
    if c["fam"] == 4:
        outer.proto = 50
    else:
        outer.nh = 50
    return raw(Ether(src=PEER_MAC, dst=ROUTER_MAC) / outer / (header + iv + sealed))


def make_esp(c):
    inner = IP(bytes.fromhex(c["inner"])) if c["inner"][0] == "4" else IPv6(bytes.fromhex(c["inner"]))
    e = esp_sa(c, True).encrypt(inner, seq_num=c.get("seq", 0))
    return raw(Ether(src=PEER_MAC, dst=ROUTER_MAC) / e)


def udp_payload(frame):
    outer = ip_layer(frame)
    return outer, bytes(outer[UDP].payload)


def wg_nonce(counter):
    return b"\0" * 4 + struct.pack("<Q", counter)


def check_wireguard(c, frame):
    outer, p = udp_payload(frame)
    if (outer[UDP].sport, outer[UDP].dport) != (c["lport"], c["rport"]):
        return "ports %d > %d" % (outer[UDP].sport, outer[UDP].dport)
    if len(p) < 32 or p[:4] != b"\x04\0\0\0":
        return "not transport data: %s" % p[:4].hex()
    if p[4:8] != bytes.fromhex(c["index"]):
        return "receiver index %s, want %s" % (p[4:8].hex(), c["index"])
    counter = struct.unpack("<Q", p[8:16])[0]
    if "seq" in c and counter != c["seq"]:
        return "counter %d, want %d" % (counter, c["seq"])
    plain = ChaCha20Poly1305(bytes.fromhex(c["key"])).decrypt(wg_nonce(counter), p[16:], None)
    inner = bytes.fromhex(c["inner"])
    if len(plain) % 16 != 0 or plain[:len(inner)] != inner or any(plain[len(inner):]):
        return "plaintext differs: %s" % plain.hex()
    if "padded" in c and len(plain) != c["padded"]:
        return "padded length %d, want %d" % (len(plain), c["padded"])
    return None


def make_wireguard(c):
    inner = bytes.fromhex(c["inner"])
    inner += b"\0" * (-len(inner) % 16)
    counter = c.get("seq", 0)
    ct = ChaCha20Poly1305(bytes.fromhex(c["key"])).encrypt(wg_nonce(counter), inner, None)
    msg = b"\x04\0\0\0" + bytes.fromhex(c["index"]) + struct.pack("<Q", counter) + ct
    udp = UDP(sport=c["rport"], dport=c["lport"]) / msg
    return raw(Ether(src=PEER_MAC, dst=ROUTER_MAC) / outer_header(c, True) / udp)


def ovpn_parts(c):
    return bytes.fromhex(c["key"])[:32], bytes.fromhex(c["hkey"])


def check_openvpn(c, frame):
    _, p = udp_payload(frame)
    key, hkey = ovpn_parts(c)
    mac, iv, ct = p[:32], p[32:48], p[48:]
    if not hmac.compare_digest(mac, hmac.new(hkey, iv + ct, hashlib.sha256).digest()):
        return "HMAC does not verify"
    d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    padded = d.update(ct) + d.finalize()
    u = sympadding.PKCS7(128).unpadder()
    plain = u.update(padded) + u.finalize()
    pid, when = struct.unpack(">II", plain[:8])
    if "seq" in c and pid != c["seq"]:
        return "packet id %d, want %d" % (pid, c["seq"])
    if when != c["time"]:
        return "time %d, want %d" % (when, c["time"])
    if plain[8:] != bytes.fromhex(c["inner"]):
        return "inner packet differs: %s" % plain[8:].hex()
    return None


def make_openvpn(c):
    key, hkey = ovpn_parts(c)
    iv = bytes(range(16))
    plain = struct.pack(">II", c.get("seq", 1), c["time"]) + bytes.fromhex(c["inner"])
    if "pad" in c:  # the case's own padding, right or wrong
        plain += bytes.fromhex(c["pad"])
    else:
        p = sympadding.PKCS7(128).padder()
        plain = p.update(plain) + p.finalize()
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    ct = e.update(plain) + e.finalize()
    msg = hmac.new(hkey, iv + ct, hashlib.sha256).digest() + iv + ct
    udp = UDP(sport=c["rport"], dport=c["lport"]) / msg
    return raw(Ether(src=PEER_MAC, dst=ROUTER_MAC) / outer_header(c, True) / udp)


def macsec_sa(c):
    return MACsecSA(sci=bytes.fromhex(c["sci"]), an=0, pn=c.get("seq", 0), key=bytes.fromhex(c["key"]),
                    icvlen=16, encrypt=1, send_sci=0)


def check_macsec(c, frame):
    pkt = Ether(frame)
    if MACsec not in pkt:
        return "no MACsec layer"
    m = pkt[MACsec]
    if "seq" in c and m.pn != c["seq"]:
        return "packet number %d, want %d" % (m.pn, c["seq"])
    if "shortlen" in c and m.shortlen != c["shortlen"]:
        return "short length %d, want %d" % (m.shortlen, c["shortlen"])
    sa = macsec_sa(c)
    plain = sa.decap(sa.decrypt(pkt))
    if raw(plain) != bytes.fromhex(c["inner"]):
        return "inner frame differs: %s" % raw(plain).hex()
    return None


def make_macsec(c):
    sa = macsec_sa(c)
    return raw(sa.encrypt(sa.encap(Ether(bytes.fromhex(c["inner"])))))


CHECKS = {"esp": check_esp, "wireguard": check_wireguard, "openvpn": check_openvpn, "macsec": check_macsec}
MAKERS = {"esp": make_esp, "espraw": make_espraw, "wireguard": make_wireguard, "openvpn": make_openvpn, "macsec": make_macsec}


def main():
    mode, path = sys.argv[1], sys.argv[2]
    with open(path) as f:
        cases = json.load(f)
    problems = 0
    for c in cases:
        try:
            if mode == "make":
                print(MAKERS[c["kind"]](c).hex())
                continue
            why = CHECKS[c["kind"]](c, bytes.fromhex(c["frame"]))
        except Exception as e:  # a frame the peer cannot take apart is a problem too
            why = "%s: %s" % (type(e).__name__, e)
        if why is not None:
            problems += 1
            print("%s: %s" % (c["name"], why), file=sys.stderr if mode == "make" else sys.stdout)
    if mode == "check":
        print("%d frames checked, %d problems" % (len(cases), problems))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
