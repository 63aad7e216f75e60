// The encrypted formats against independent implementations: what qarel
// sends is decrypted by the peer script (scapy's ESP SecurityAssociation and
// MACsec layer, python3-cryptography for WireGuard and OpenVPN), and what
// the peer encrypts is received, decrypted and forwarded by qarel.  Frames
// made by the peer are also tampered with and cut at every length: each one
// is dropped and counted, and nothing is read past its end.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/cryptpeer.h"
#include "support/pcapout.h"
#include "support/router.h"

namespace {

using namespace ipframes;
using cryptpeer::Case;
using router::kHostA;
using router::kHostB;
using router::kMac0;
using router::kMac1;

constexpr int kTunnelIf = 130;
constexpr int kTunnelId = 300;

std::string hexText(const Bytes &b) { return cryptpeer::hexOf(b); }

// The frame a check case carries (its last member).
Bytes frameOf(const Case &c) {
    const std::string &quoted = c.fields.back().second;
    return cryptpeer::fromHex(quoted.substr(1, quoted.size() - 2));
}

// A key of n bytes that differs per use.
Bytes keyBytes(int n, uint8_t seed) {
    Bytes b(static_cast<size_t>(n), 0);
    for (int i = 0; i < n; i++) b[size_t(i)] = uint8_t(seed * 31 + i * 7 + 1);
    return b;
}

// Inner packets between host A's side and the far side of the tunnel, as
// sent (TTL 64) and as forwarded (TTL 63).
Bytes innerOut(int fam, size_t fill, int ttl) {
    if (fam == 4) {
        V4 v;
        v.dst = "10.9.0.5";
        v.ttl = ttl;
        return udp4(v, 5000, 5001, filler(fill));
    }
    V6 v;
    v.dst = "2001:db8:9::5";
    v.hlim = ttl;
    return udp6(v, 5000, 5001, filler(fill));
}
Bytes innerIn(int fam, size_t fill, int ttl) {
    if (fam == 4) {
        V4 v;
        v.src = "10.9.0.5";
        v.dst = "10.1.0.2";
        v.ttl = ttl;
        return udp4(v, 5001, 5000, filler(fill, 9));
    }
    V6 v;
    v.src = "2001:db8:9::5";
    v.dst = "2001:db8:1::2";
    v.hlim = ttl;
    return udp6(v, 5001, 5000, filler(fill, 9));
}

// Outer tunnel addresses: the router's end is on port 1.
struct Ends {
    const char *local, *remote;
};
Ends endsOf(int fam) {
    return fam == 4 ? Ends{"192.0.2.1", "198.51.100.2"} : Ends{"2001:db8:0:200::1", "2001:db8:0:200::2"};
}

struct CryptFixture : router::Fixture {
    // The tunnel interface routes in VRF 1; traffic to 10.9/16 and
    // 2001:db8:9::/48 goes through the tunnel neighbour.
    void tunnelRoutes(int fam) {
        Ends e = endsOf(fam);
        testhost::commands({
            "portvrf add " + std::to_string(kTunnelIf) + " 1",
            "route4 add 10.9.0.0 16 " + std::to_string(kTunnelId) + " x 1",
            "route6 add 2001:db8:9:: 48 " + std::to_string(kTunnelId) + " x 1",
            fam == 4 ? std::string("myaddr4 add ") + e.local + " 32 x 1"
                     : std::string("myaddr6 add ") + e.local + " 128 x 1",
        });
    }
    // Tokens 2 to 9 of a tunnel line.
    static std::string common(int fam) {
        Ends e = endsOf(fam);
        return std::to_string(kTunnelId) + " " + std::to_string(kTunnelIf) + " 1 " + e.local + " " + e.remote + " " +
               kHostB + " 1 " + kMac1;
    }
    static Case base(const char *kind, const std::string &name, int fam) {
        Ends e = endsOf(fam);
        Case c;
        c.str("kind", kind).str("name", name).num("fam", fam).str("local", e.local).str("remote", e.remote);
        return c;
    }

    // Sends inner packets from host A into the tunnel; each must leave on
    // port 1 as one frame.  fill(case, index, inner forwarded) completes the
    // check case.
    std::vector<Case> sendAll(const std::vector<Bytes> &inners, const std::function<Case(size_t)> &make) {
        std::vector<Case> cases;
        for (size_t i = 0; i < inners.size(); i++) {
            auto sent = send(inners[i]);
            EXPECT_EQ(sent.size(), 1u) << "packet " << i;
            if (sent.size() != 1) continue;
            EXPECT_EQ(sent[0].port, 1);
            cases.push_back(make(i).bytes("frame", sent[0].frame));
        }
        return cases;
    }

    static void peerCheck(const std::vector<Case> &cases, const std::string &file) {
        std::vector<std::string> out;
        int status = cryptpeer::run("check", std::string(QAREL_BINARY_DIR) + "/" + file, cases, out);
        std::string log;
        for (auto &l : out) log += l + "\n";
        EXPECT_EQ(status, 0) << log;
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), std::to_string(cases.size()) + " frames checked, 0 problems") << log;
    }
    static std::vector<Bytes> peerMake(const std::vector<Case> &cases, const std::string &file) {
        std::vector<std::string> out;
        int status = cryptpeer::run("make", std::string(QAREL_BINARY_DIR) + "/" + file, cases, out);
        std::string log;
        for (auto &l : out) log += l + "\n";
        EXPECT_EQ(status, 0) << log;
        std::vector<Bytes> frames;
        for (auto &l : out) frames.push_back(cryptpeer::fromHex(l));
        EXPECT_EQ(frames.size(), cases.size()) << log;
        return frames;
    }

    // Each peer frame, received on port 1, leaves on port 0 towards host A
    // as the inner packet with its TTL decremented.
    static void receiveAll(const std::vector<Bytes> &frames, const std::vector<Bytes> &forwarded) {
        ASSERT_EQ(frames.size(), forwarded.size());
        for (size_t i = 0; i < frames.size(); i++) {
            router::deliver(1, frames[i]);
            auto sent = testhost::takeSent();
            ASSERT_EQ(sent.size(), 1u) << "frame " << i << " " << hexText(frames[i]);
            EXPECT_EQ(sent[0].port, 0);
            int type = (forwarded[i][0] >> 4) == 4 ? 0x0800 : 0x86dd;
            EXPECT_EQ(hexText(sent[0].frame), hexText(eth(kHostA, kMac0, uint16_t(type), forwarded[i])))
                << "frame " << i;
        }
    }
};

// ---- ESP ----

struct EspAlg {
    const char *name;
    int fam;
    const char *cipher, *digest;
    int block, tag, hash, keyLen, hkeyLen;
};

struct EspOracle : CryptFixture, ::testing::WithParamInterface<EspAlg> {};

std::string espLine(const EspAlg &a, int fam, const Bytes &rxKey, const Bytes &rxH, uint32_t spi, const Bytes &txKey,
                    const Bytes &txH) {
    return std::string(fam == 4 ? "ipsec4" : "ipsec6") + " add " + CryptFixture::common(fam) + " " +
           std::to_string(a.block) + " " + std::to_string(a.tag) + " " + std::to_string(a.hash) + " " + a.cipher +
           " " + a.digest + " 0 " + hexText(rxKey) + " " + hexText(rxH) + " " + std::to_string(spi) + " " +
           hexText(txKey) + " " + hexText(txH);
}

TEST_P(EspOracle, PeerDecryptsWhatIsSentAndQarelDecryptsWhatThePeerSends) {
    const EspAlg &a = GetParam();
    bool aead = a.tag > 0;
    Bytes txKey = keyBytes(a.keyLen, 1), rxKey = keyBytes(a.keyLen, 2);
    Bytes txH = keyBytes(aead ? 4 : a.hkeyLen, 3), rxH = keyBytes(aead ? 4 : a.hkeyLen, 4);
    const uint32_t spi = 0x10203040;
    tunnelRoutes(a.fam);
    testhost::command(espLine(a, a.fam, rxKey, rxH, spi, txKey, txH));

    // Inner sizes cover every padding length of both paths.
    std::vector<Bytes> out, outFwd;
    for (int fam : {4, 6})
        for (size_t fill : {0, 1, 2, 3, 13, 33, 100, 1300}) {
            out.push_back(innerOut(fam, fill, 64));
            outFwd.push_back(innerOut(fam, fill, 63));
        }
    // The 61-byte inner packet of the padding example.
    out.push_back(innerOut(4, 33, 64));
    outFwd.push_back(innerOut(4, 33, 63));
    auto keys = [&](Case c, const Bytes &key, const Bytes &h) {
        c.bytes("key", key).str("alg", a.cipher).str("digest", a.digest).num("spi", spi);
        if (aead)
            c.bytes("salt", h);
        else
            c.bytes("hkey", h);
        return c;
    };
    auto cases = sendAll(out, [&](size_t i) {
        int n = int(outFwd[i].size());
        int enc = aead ? 8 + n + (4 - (n + 2) % 4 == 0 ? 4 : 4 - (n + 2) % 4) + 2 + a.tag
                       : a.block + n + (a.block - (n + 2) % a.block) + 2 + a.hash;
        Case c = keys(base("esp", std::string(a.name) + "/tx" + std::to_string(i), a.fam), txKey, txH);
        return c.num("seq", long(i) + 1).num("enclen", enc).bytes("inner", outFwd[i]);
    });
    if (aead) {
        // n = 61: padding 1, then pad length and next header: 64 bytes.
        EXPECT_EQ(outFwd.back().size(), 61u);
    }
    peerCheck(cases, std::string("esp-") + a.name + "-tx.json");

    std::vector<Case> make;
    std::vector<Bytes> fwd;
    int k = 0;
    for (int fam : {4, 6})
        for (size_t fill : {0, 1, 2, 3, 17, 600}) {
            Case c = keys(base("esp", std::string(a.name) + "/rx" + std::to_string(k), a.fam), rxKey, rxH);
            make.push_back(c.num("seq", 1000 + k++).bytes("inner", innerIn(fam, fill, 64)));
            fwd.push_back(innerIn(fam, fill, 63));
        }
    receiveAll(peerMake(make, std::string("esp-") + a.name + "-rx.json"), fwd);
}

INSTANTIATE_TEST_SUITE_P(
    Algorithms, EspOracle,
    ::testing::Values(EspAlg{"gcm128v4", 4, "aes128gcm", "none", 8, 16, 0, 16, 0},
                      EspAlg{"gcm256v6", 6, "aes256gcm", "none", 8, 16, 0, 32, 0},
                      EspAlg{"gcm128v6", 6, "aes128gcm", "none", 8, 16, 0, 16, 0},
                      EspAlg{"cbcsha1v4", 4, "aes128cbc", "sha1", 16, 0, 12, 16, 20},
                      EspAlg{"cbcsha1v6", 6, "aes128cbc", "sha1", 16, 0, 12, 16, 20},
                      EspAlg{"cbcsha256v4", 4, "aes256cbc", "sha256", 16, 0, 16, 32, 32},
                      EspAlg{"cbcsha256v6", 6, "aes128cbc", "sha256", 16, 0, 16, 16, 32}),
    [](const auto &info) { return std::string(info.param.name); });

// Runs tshark (checksum validation on) and scapy over the frames with the
// expected fields.
void tsharkCheck(const std::vector<pcapout::Frame> &frames, const std::string &base) {
    std::string log;
    int status = pcapout::check(std::string(QAREL_BINARY_DIR) + "/" + base, frames, log);
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find(std::to_string(frames.size()) + " frames checked, 0 problems"), std::string::npos) << log;
}

// ---- WireGuard ----

struct UdpTunnel {
    const char *name;
    int fam;
};
struct WireguardOracle : CryptFixture, ::testing::WithParamInterface<UdpTunnel> {};

TEST_P(WireguardOracle, PeerDecryptsWhatIsSentAndQarelDecryptsWhatThePeerSends) {
    int fam = GetParam().fam;
    Bytes txKey = keyBytes(32, 5), rxKey = keyBytes(32, 6);
    // The peer's sender index as it arrives on the wire; the command takes
    // the number those bytes spell most significant first.
    Bytes index = {0xa1, 0xb2, 0xc3, 0xd4};
    tunnelRoutes(fam);
    testhost::command(std::string(fam == 4 ? "wireguard4" : "wireguard6") + " add " + common(fam) +
                      " 51820 51821 2712847316 " + hexText(txKey) + " " + hexText(rxKey));
    std::vector<Bytes> out, fwd;
    // 32 bytes (the padding example: 16 more), 33, 48 and larger
    for (size_t fill : {4, 5, 20, 100, 1372}) {
        out.push_back(innerOut(4, fill, 64));
        fwd.push_back(innerOut(4, fill, 63));
        out.push_back(innerOut(6, fill, 64));
        fwd.push_back(innerOut(6, fill, 63));
    }
    std::vector<pcapout::Frame> frames;
    auto cases = sendAll(out, [&](size_t i) {
        size_t n = fwd[i].size();
        Case c = base("wireguard", std::string(GetParam().name) + "/tx" + std::to_string(i), fam);
        return c.bytes("key", txKey).bytes("index", index).num("lport", 51820).num("rport", 51821)
            .num("seq", long(i)).num("padded", long(n + 16 - n % 16)).bytes("inner", fwd[i]);
    });
    EXPECT_EQ(fwd[0].size(), 32u);
    peerCheck(cases, std::string("wg-") + GetParam().name + "-tx.json");
    for (size_t i = 0; i < cases.size(); i++) {
        pcapout::Frame f{"wg" + std::to_string(i), frameOf(cases[i]), {}};
        f.expect = {{"wg.type", "4"}, {"wg.receiver", "0xd4c3b2a1"}, {"wg.counter", std::to_string(i)}};
        frames.push_back(f);
    }
    tsharkCheck(frames, std::string("wg-") + GetParam().name);

    std::vector<Case> make;
    std::vector<Bytes> rxFwd;
    int k = 0;
    for (int inner : {4, 6})
        for (size_t fill : {0, 4, 5, 300}) {
            Case c = base("wireguard", std::string(GetParam().name) + "/rx" + std::to_string(k), fam);
            make.push_back(c.bytes("key", rxKey).bytes("index", {1, 2, 3, 4}).num("lport", 51820)
                               .num("rport", 51821).num("seq", 77 + k++).bytes("inner", innerIn(inner, fill, 64)));
            rxFwd.push_back(innerIn(inner, fill, 63));
        }
    receiveAll(peerMake(make, std::string("wg-") + GetParam().name + "-rx.json"), rxFwd);
}

INSTANTIATE_TEST_SUITE_P(Families, WireguardOracle, ::testing::Values(UdpTunnel{"v4", 4}, UdpTunnel{"v6", 6}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- OpenVPN (static key: AES-256-CBC, HMAC-SHA256 over IV and ciphertext) ----

struct OpenvpnOracle : CryptFixture, ::testing::WithParamInterface<UdpTunnel> {};

TEST_P(OpenvpnOracle, PeerDecryptsWhatIsSentAndQarelDecryptsWhatThePeerSends) {
    int fam = GetParam().fam;
    Bytes key = keyBytes(32, 7), hkey = keyBytes(32, 8);
    const long when = 1766500000;
    tunnelRoutes(fam);
    testhost::command(std::string(fam == 4 ? "openvpn4" : "openvpn6") + " add " + common(fam) + " 1194 1195 " +
                      std::to_string(when) + " 16 32 aes256cbc sha256 " + hexText(key) + " " + hexText(hkey));
    std::vector<Bytes> out, fwd;
    // with the 8-byte header: 36 .. 1400 bytes, every remainder class mod 16
    for (size_t fill : {0, 1, 7, 8, 15, 100, 1300}) {
        out.push_back(innerOut(4, fill, 64));
        fwd.push_back(innerOut(4, fill, 63));
        out.push_back(innerOut(6, fill, 64));
        fwd.push_back(innerOut(6, fill, 63));
    }
    auto cases = sendAll(out, [&](size_t i) {
        Case c = base("openvpn", std::string(GetParam().name) + "/tx" + std::to_string(i), fam);
        // packet ids start at 1
        return c.bytes("key", key).bytes("hkey", hkey).num("seq", long(i) + 1).num("time", when)
            .bytes("inner", fwd[i]);
    });
    peerCheck(cases, std::string("ovpn-") + GetParam().name + "-tx.json");

    std::vector<Case> make;
    std::vector<Bytes> rxFwd;
    int k = 0;
    for (int inner : {4, 6})
        for (size_t fill : {0, 8, 9, 500}) {
            Case c = base("openvpn", std::string(GetParam().name) + "/rx" + std::to_string(k), fam);
            make.push_back(c.bytes("key", key).bytes("hkey", hkey).num("lport", 1194).num("rport", 1195)
                               .num("seq", 5 + k++).num("time", when).bytes("inner", innerIn(inner, fill, 64)));
            rxFwd.push_back(innerIn(inner, fill, 63));
        }
    receiveAll(peerMake(make, std::string("ovpn-") + GetParam().name + "-rx.json"), rxFwd);
}

INSTANTIATE_TEST_SUITE_P(Families, OpenvpnOracle, ::testing::Values(UdpTunnel{"v4", 4}, UdpTunnel{"v6", 6}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- MACsec (GCM-AES-128, MAC addresses authenticated, no SCI) ----

struct MacsecOracle : CryptFixture {};

TEST_F(MacsecOracle, PeerDecryptsWhatIsSentAndQarelDecryptsWhatThePeerSends) {
    Bytes txKey = keyBytes(16, 9), rxKey = keyBytes(16, 10);
    Bytes txSci = {0x02, 0, 0, 0, 0, 0x11, 0, 1}, rxSci = {0x02, 0, 0, 0, 0x0b, 0x01, 0, 1};
    testhost::command("macsec add 1 35045 1 0 16 3 aes128gcm none " + hexText(rxKey) + " " + hexText(txKey) + " " +
                      hexText(rxSci) + " " + hexText(txSci) + " 00 00");
    std::vector<Bytes> out, fwd;
    auto toB = [](size_t fill, int ttl, int fam) {
        if (fam == 4) {
            V4 v;
            v.ttl = ttl;
            return udp4(v, 6000, 6001, filler(fill));
        }
        V6 v;
        v.hlim = ttl;
        return udp6(v, 6000, 6001, filler(fill));
    };
    // from the ethertype on: 48 bytes is the first without a short length
    for (size_t fill : {0, 17, 18, 100, 1400}) {
        out.push_back(toB(fill, 64, 4));
        fwd.push_back(eth(kHostB, kMac1, 0x0800, toB(fill, 63, 4)));
    }
    out.push_back(toB(10, 64, 6));
    fwd.push_back(eth(kHostB, kMac1, 0x86dd, toB(10, 63, 6)));
    std::vector<pcapout::Frame> frames;
    auto cases = sendAll(out, [&](size_t i) {
        size_t h = fwd[i].size() - 12;
        Case c = base("macsec", "macsec/tx" + std::to_string(i), 4);
        return c.bytes("key", txKey).bytes("sci", txSci).num("seq", long(i) + 1).num("shortlen", h < 48 ? long(h) : 0)
            .bytes("inner", fwd[i]);
    });
    peerCheck(cases, "macsec-tx.json");
    for (size_t i = 0; i < cases.size(); i++) {
        size_t h = fwd[i].size() - 12;
        frames.push_back({"macsec" + std::to_string(i), frameOf(cases[i]), {}});
        frames.back().expect = {{"macsec.AN", "0x00"},
                                {"macsec.PN", std::to_string(i + 1)},
                                {"macsec.SL", std::to_string(h < 48 ? h : 0)}};
    }
    tsharkCheck(frames, "macsec-tx");
    std::vector<Case> make;
    std::vector<Bytes> rxFwd;
    int k = 0;
    for (size_t fill : {0, 17, 18, 700}) {
        V4 v;
        v.src = "10.2.0.2";
        v.dst = "10.1.0.2";
        Case c = base("macsec", "macsec/rx" + std::to_string(k), 4);
        make.push_back(c.bytes("key", rxKey).bytes("sci", rxSci).num("seq", 40 + k++)
                           .bytes("inner", eth(kMac1, kHostB, 0x0800, udp4(v, 6001, 6000, filler(fill)))));
        v.ttl = 63;
        rxFwd.push_back(udp4(v, 6001, 6000, filler(fill)));
    }
    receiveAll(peerMake(make, "macsec-rx.json"), rxFwd);
}

// ---- Tampered and truncated frames from the peer ----

enum class Fate { drop, punt, forward };

struct TamperCase {
    const char *name;
    std::function<void()> program;
    std::function<Case()> peerCase;
    int port;       // where frames arrive
    int protStart;  // first byte of the tunnel or MACsec header
    bool udp;       // outer UDP (lengths fixed up when cutting)
    // the fate of a frame with one bit of byte i flipped (i >= protStart)
    std::function<Fate(int)> flipped;
};

Fate alwaysDrop(int) { return Fate::drop; }

// Frames that reached the receiver under test: the tunnel entry's packets
// (every IPv4 tunnel entry of VRF 1) or the port's MACsec frames.
int64_t reached(bool ip, int port) {
    if (!ip) {
        int32_t key = port;
        return counterReadAt(table_lookup_t<port2vrf_entry>(&port2vrf_table, &key)->counters, kMacsecRx).packets;
    }
    int64_t sum = 0;
    table_each<tun4_entry>(&vrf2rib4_get(1)->tunnels, [&](tun4_entry &t) { sum += counterReadAt(t.counters).packets; });
    return sum;
}

// The outer IPv4 and UDP lengths of a cut frame made consistent again, so
// that the cut reaches the decryption.
Bytes cutTo(const Bytes &frame, size_t n, bool ip, bool udp) {
    Bytes b(frame.begin(), frame.begin() + long(n));
    if (!ip) return b;
    put16(b, 16, uint32_t(n - 14));
    put16(b, 24, 0);
    put16(b, 24, ipv4Sum(b, 14));
    if (udp && n >= 42) {
        put16(b, 38, uint32_t(n - 34));
        put16(b, 40, 0);
    }
    return b;
}

struct TamperOracle : CryptFixture, ::testing::WithParamInterface<int> {};

std::vector<TamperCase> tamperCases() {
    Bytes espKey = keyBytes(16, 2), espSalt = keyBytes(4, 4), cbcKey = keyBytes(16, 2), sha1Key = keyBytes(20, 4);
    Bytes wgKey = keyBytes(32, 6), ovKey = keyBytes(32, 7), ovH = keyBytes(32, 8), msKey = keyBytes(16, 10);
    Bytes msSci = {0x02, 0, 0, 0, 0x0b, 0x01, 0, 1};
    Bytes inner = innerIn(4, 30, 64);
    auto common = [] { return CryptFixture::common(4); };
    auto esp = [=](const char *alg, const char *digest, const Bytes &key, const Bytes &h, bool aead) {
        Case c = CryptFixture::base("esp", alg, 4);
        c.bytes("key", key).str("alg", alg).str("digest", digest).num("spi", 99).num("seq", 3);
        if (aead)
            c.bytes("salt", h);
        else
            c.bytes("hkey", h);
        return c.bytes("inner", inner);
    };
    return {
        {"espgcm",
         [=] {
             testhost::command("ipsec4 add " + common() + " 8 16 0 aes128gcm none 0 " + hexText(espKey) + " " +
                               hexText(espSalt) + " 1 " + hexText(keyBytes(16, 1)) + " 00000000");
         },
         [=] { return esp("aes128gcm", "none", espKey, espSalt, true); }, 1, 34, false, alwaysDrop},
        {"espcbcsha1",
         [=] {
             testhost::command("ipsec4 add " + common() + " 16 0 12 aes128cbc sha1 0 " + hexText(cbcKey) + " " +
                               hexText(sha1Key) + " 1 " + hexText(keyBytes(16, 1)) + " " + hexText(keyBytes(20, 3)));
         },
         [=] { return esp("aes128cbc", "sha1", cbcKey, sha1Key, false); }, 1, 34, false, alwaysDrop},
        {"openvpn",
         [=] {
             testhost::command("openvpn4 add " + common() + " 1194 1195 7 16 32 aes256cbc sha256 " + hexText(ovKey) +
                               " " + hexText(ovH));
         },
         [=] {
             Case c = CryptFixture::base("openvpn", "openvpn", 4);
             return c.bytes("key", ovKey).bytes("hkey", ovH).num("lport", 1194).num("rport", 1195).num("seq", 1)
                 .num("time", 7).bytes("inner", inner);
         },
         1, 42, true, alwaysDrop},
        {"wireguard",
         [=] {
             testhost::command("wireguard4 add " + common() + " 51820 51821 1 " + hexText(keyBytes(32, 5)) + " " +
                               hexText(wgKey));
         },
         [=] {
             Case c = CryptFixture::base("wireguard", "wireguard", 4);
             return c.bytes("key", wgKey).bytes("index", {9, 8, 7, 6}).num("lport", 51820).num("rport", 51821)
                 .num("seq", 12).bytes("inner", inner);
         },
         1, 42, true,
         // another message type is the control plane's; the receiver index
         // is not authenticated and not compared
         [](int i) { return i < 46 ? Fate::punt : i < 50 ? Fate::forward : Fate::drop; }},
        {"macsec",
         [=] {
             testhost::command("macsec add 1 35045 1 0 16 3 aes128gcm none " + hexText(msKey) + " " +
                               hexText(keyBytes(16, 9)) + " " + hexText(msSci) + " 0200000000110001 00 00");
         },
         [=] {
             V4 v;
             v.src = "10.2.0.2";
             v.dst = "10.1.0.2";
             Case c = CryptFixture::base("macsec", "macsec", 4);
             return c.bytes("key", msKey).bytes("sci", msSci).num("seq", 5)
                 .bytes("inner", eth(kMac1, kHostB, 0x0800, udp4(v, 6001, 6000, filler(30))));
         },
         1, 12, false,
         // the TCI/AN byte: another value is the control plane's
         [](int i) { return i == 14 ? Fate::punt : Fate::drop; }},
    };
}

TEST_P(TamperOracle, EveryFlippedBitAndEveryCutIsDroppedAndCounted) {
    TamperCase t = tamperCases()[size_t(GetParam())];
    tunnelRoutes(4);
    t.program();
    router::setPunts(1 << 20);
    Bytes frame = peerMake({t.peerCase()}, std::string("tamper-") + t.name + ".json").at(0);
    bool ip = std::string(t.name) != "macsec";

    router::deliver(t.port, frame);
    auto sent = testhost::takeSent();
    ASSERT_EQ(sent.size(), 1u) << "the untouched frame is forwarded";
    EXPECT_EQ(sent[0].port, 0);

    for (int i = t.protStart; i < int(frame.size()); i++) {
        Bytes b = frame;
        b[size_t(i)] ^= 0x01;
        int64_t before = drops(t.port);
        router::deliver(t.port, b);
        sent = testhost::takeSent();
        Fate want = t.flipped(i);
        if (want == Fate::drop) {
            EXPECT_TRUE(sent.empty()) << t.name << " byte " << i;
            EXPECT_EQ(drops(t.port), before + 1) << t.name << " byte " << i;
        } else {
            ASSERT_EQ(sent.size(), 1u) << t.name << " byte " << i;
            EXPECT_EQ(sent[0].port, want == Fate::punt ? router::kCpu : 0) << t.name << " byte " << i;
        }
    }

    testhost::guardFrameEnd(true);
    for (size_t n = size_t(t.protStart) + (ip ? 0 : 2); n < frame.size(); n++) {
        int64_t before = drops(t.port), seen = reached(ip, t.port);
        router::deliver(t.port, cutTo(frame, n, ip, t.udp));
        sent = testhost::takeSent();
        EXPECT_TRUE(sent.empty()) << t.name << " cut to " << n;
        EXPECT_EQ(drops(t.port), before + 1) << t.name << " cut to " << n;
        // UDP kinds: a datagram too short for its UDP header ends before
        EXPECT_EQ(reached(ip, t.port), seen + (t.udp && n < 42 ? 0 : 1)) << t.name << " cut to " << n;
    }
    testhost::guardFrameEnd(false);
}

INSTANTIATE_TEST_SUITE_P(Formats, TamperOracle, ::testing::Range(0, 5), [](const auto &info) {
    return std::string(tamperCases()[size_t(info.param)].name);
});

// Padding behind a valid tag or HMAC: the peer builds frames whose trailer
// is right or wrong in one way each; only the right ones are forwarded.
TEST_F(CryptFixture, BadPaddingBehindAValidTagIsDroppedAndCounted) {
    Bytes espKey = keyBytes(16, 2), espSalt = keyBytes(4, 4), ovKey = keyBytes(32, 7), ovH = keyBytes(32, 8);
    tunnelRoutes(4);
    testhost::commands({"portvrf add 131 1",
                        "ipsec4 add " + common(4) + " 8 16 0 aes128gcm none 0 " + hexText(espKey) + " " +
                            hexText(espSalt) + " 1 " + hexText(keyBytes(16, 1)) + " 00000000",
                        "openvpn4 add 301 131 1 192.0.2.1 198.51.100.3 " + std::string(kHostB) + " 1 " + kMac1 +
                            " 1194 1195 7 16 32 aes256cbc sha256 " + hexText(ovKey) + " " + hexText(ovH)});
    Bytes inner = innerIn(4, 30, 64);  // 58 bytes
    struct PadCase {
        const char *kind, *name, *pad;
        int padlen, nh;  // -1: what the padding implies
        bool forwarded;
    };
    const PadCase cases[] = {
        {"espraw", "esp-right", "01020304", -1, -1, true},
        {"espraw", "esp-none", "", -1, -1, true},
        {"espraw", "esp-wrong-byte", "01020404", -1, -1, false},
        {"espraw", "esp-length-past-start", "0102", 250, -1, false},
        {"espraw", "esp-length-one-short", "010203", 4, -1, false},
        {"espraw", "esp-next-header-tcp", "01020304", -1, 6, false},
        // 8-byte header + 58 bytes: 14 bytes of padding make 80
        {"openvpn", "ovpn-right", "0e0e0e0e0e0e0e0e0e0e0e0e0e0e", -1, -1, true},
        {"openvpn", "ovpn-zero", "0000000000000000000000000000", -1, -1, false},
        {"openvpn", "ovpn-above-block", "0e0e0e0e0e0e0e0e0e0e0e0e0e0e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e", -1, -1, false},
        {"openvpn", "ovpn-mixed", "0e0e0e0e0e0e0d0e0e0e0e0e0e0e", -1, -1, false},
    };
    std::vector<Case> make;
    for (const PadCase &pc : cases) {
        Case c = base(pc.kind, pc.name, 4);
        if (std::string(pc.kind) == "espraw") {
            c.bytes("key", espKey).bytes("salt", espSalt).num("spi", 7).num("seq", 1).str("pad", pc.pad);
            if (pc.padlen >= 0) c.num("padlen", pc.padlen);
            if (pc.nh >= 0) c.num("nh", pc.nh);
        } else {
            c.fields[4].second = "\"198.51.100.3\"";  // the OpenVPN tunnel's remote end
            c.bytes("key", ovKey).bytes("hkey", ovH).num("lport", 1194).num("rport", 1195).num("time", 7)
                .str("pad", pc.pad);
        }
        make.push_back(c.bytes("inner", inner));
    }
    std::vector<Bytes> frames = peerMake(make, "badpad.json");
    ASSERT_EQ(frames.size(), std::size(cases));
    Bytes forwarded = eth(kHostA, kMac0, 0x0800, innerIn(4, 30, 63));
    for (size_t i = 0; i < frames.size(); i++) {
        int64_t before = drops(1);
        router::deliver(1, frames[i]);
        auto sent = testhost::takeSent();
        if (cases[i].forwarded) {
            ASSERT_EQ(sent.size(), 1u) << cases[i].name;
            EXPECT_EQ(hexText(sent[0].frame), hexText(forwarded)) << cases[i].name;
        } else {
            EXPECT_TRUE(sent.empty()) << cases[i].name;
            EXPECT_EQ(drops(1), before + 1) << cases[i].name;
        }
    }
}

}  // namespace
