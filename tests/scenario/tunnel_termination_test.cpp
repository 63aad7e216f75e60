// IP tunnels end to end inside one library (support/tunnelpair.h): what A's
// tunnel neighbour sends is fed to B as received, and B's answer back to A,
// so every kind's encapsulation is checked against its own termination, in
// both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "egress/neigh.h"
#include "support/tunnelpair.h"

namespace {

using namespace tunnelpair;

// Host A to host B through A's tunnel and B's termination, and B's answer
// back, for every kind over both outer families with both inner families.
TEST_F(Tunnels, EveryKindCarriesBothFamiliesBothWays) {
    for (const Kind &k : kinds()) {
        for (const Family &f : {kOuter4, kOuter6}) {
            SCOPED_TRACE(std::string(k.name) + std::to_string(f.digit));
            commands({tunnelLine(k, f, true), tunnelLine(k, f, false)});
            for (bool v6 : {false, true}) {
                SCOPED_TRACE(v6 ? "inner6" : "inner4");
                uint16_t et = v6 ? 0x86dd : 0x0800;
                Bytes wire = hop(0, eth(kRouterA0, kHostA, et, innerPacket(v6, true, 64)), 1);
                ASSERT_FALSE(wire.empty());
                EXPECT_EQ(get16(wire, 12), f.digit == 4 ? 0x0800 : 0x86dd);
                int proto = k.protocol != 0 ? k.protocol : (v6 ? 41 : 4);
                EXPECT_EQ(wire[14 + (f.digit == 4 ? 9 : 6)], proto);
                Bytes out = hop(2, wire, 3);
                EXPECT_EQ(out, eth(kHostB, kRouterB3, et, innerPacket(v6, true, 62)));

                Bytes back = hop(3, eth(kRouterB3, kHostB, et, innerPacket(v6, false, 64)), 2);
                ASSERT_FALSE(back.empty());
                EXPECT_EQ(hop(1, back, 0), eth(kHostA, kRouterA0, et, innerPacket(v6, false, 62)));
            }
            EXPECT_EQ(drops(1) + drops(2), 0);
            commands({tunnelLine(k, f, true, "del"), tunnelLine(k, f, false, "del")});
        }
    }
}

// The tunnel kinds that carry Ethernet (the *tap interfaces) with a routed
// MAC on A's side, and the bridge tunnel heads whose receive side is a
// tunnel entry: host A's frame leaves B's bridge unchanged, and so does host
// B's answer.
TEST_F(Tunnels, BridgedFramesCrossTapTunnelsAndBridgeHeads) {
    commands({"portbridge add 0 5", "portbridge add 3 6", "portbridge add 300 5", "portbridge add 400 6",
              std::string("bridgemac add 5 ") + kHostA + " 0", std::string("bridgemac add 6 ") + kHostB + " 3",
              std::string("neigh4 add 900 10.9.0.2 ") + kRouterB2 + " 9 " + kRouterA1 + " 1",
              std::string("neigh4 add 901 10.9.0.1 ") + kRouterA1 + " 19 " + kRouterB2 + " 2",
              std::string("neigh6 add 902 fd00:9::2 ") + kRouterB2 + " 9 " + kRouterA1 + " 1",
              std::string("neigh6 add 903 fd00:9::1 ") + kRouterA1 + " 19 " + kRouterB2 + " 2"});
    struct Case {
        std::string name;
        std::vector<std::string> add;  // what makes host B reachable from A and A from B
        std::vector<std::string> del;
    };
    std::vector<Case> cases;
    for (const Kind &k : kinds()) {
        if (k.protocol == 17 && std::string(k.name) != "l2tp") continue;  // AMT and GTP carry IP only
        for (const Family &f : {kOuter4, kOuter6}) {
            std::string a = tunnelLine(k, f, true), b = tunnelLine(k, f, false);
            cases.push_back({k.name + std::to_string(f.digit),
                             {a, b, std::string("routedmac add 5 ") + kHostB + " 500",
                              std::string("routedmac add 6 ") + kHostA + " 600"},
                             {tunnelLine(k, f, true, "del"), tunnelLine(k, f, false, "del")}});
        }
    }
    for (const Family &f : {kOuter4, kOuter6}) {
        std::string d = std::to_string(f.digit), la = f.localA, lb = f.localB;
        std::string na = f.digit == 4 ? "900" : "902", nb = f.digit == 4 ? "901" : "903";
        std::string ma = std::string(" ") + kHostB + " ", mb = std::string(" ") + kHostA + " ";
        cases.push_back({"vxlan" + d,
                         {"bridgevxlan" + d + " add 5" + ma + la + " " + lb + " " + na + " 1000 9 300 4789 4789",
                          "bridgevxlan" + d + " add 6" + mb + lb + " " + la + " " + nb + " 1000 19 400 4789 4789"},
                         {}});
        cases.push_back({"pckoudp" + d,
                         {"bridgepckoudp" + d + " add 5" + ma + la + " " + lb + " 7001 7002 " + na + " 9 300",
                          "bridgepckoudp" + d + " add 6" + mb + lb + " " + la + " 7002 7001 " + nb + " 19 400"},
                         {}});
        for (const char *plain : {"etherip", "sreth"})
            cases.push_back({plain + d,
                             {std::string("bridge") + plain + d + " add 5" + ma + la + " " + lb + " " + na + " 9 300",
                              std::string("bridge") + plain + d + " add 6" + mb + lb + " " + la + " " + nb + " 19 400"},
                             {}});
        cases.push_back({"eoip" + d,
                         {"bridgeeoip" + d + " add 5" + ma + la + " " + lb + " " + na + " 77 9 300",
                          "bridgeeoip" + d + " add 6" + mb + lb + " " + la + " " + nb + " 77 19 400"},
                         {}});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        commands(c.add);
        for (bool v6 : {false, true}) {
            uint16_t et = v6 ? 0x86dd : 0x0800;
            Bytes there = eth(kHostB, kHostA, et, innerPacket(v6, true, 64));
            Bytes wire = hop(0, there, 1);
            ASSERT_FALSE(wire.empty());
            EXPECT_EQ(hop(2, wire, 3), there);
            Bytes back = eth(kHostA, kHostB, et, innerPacket(v6, false, 64));
            Bytes wire2 = hop(3, back, 2);
            ASSERT_FALSE(wire2.empty());
            EXPECT_EQ(hop(1, wire2, 0), back);
        }
        EXPECT_EQ(drops(1) + drops(2), 0);
        commands(c.del);
    }
}

// VXLAN, Ethernet over UDP and GTP-U peers pick the UDP source port per
// flow: their receive entries take any source port, while the kinds whose
// peers speak from one negotiated port (L2TPv2, AMT) keep matching it
// exactly, and an exact entry wins over one that takes any port.
TEST_F(Tunnels, HashedSourcePortsReachTheKindsThatUseThem) {
    struct Case {
        std::string name;
        std::vector<std::string> add, del;
        bool anyPort;
    };
    std::vector<Case> cases;
    for (const Kind &k : kinds()) {
        if (k.protocol != 17) continue;
        bool any = std::string(k.name) == "gtp";
        for (const Family &f : {kOuter4, kOuter6})
            cases.push_back({k.name + std::to_string(f.digit),
                             {tunnelLine(k, f, true), tunnelLine(k, f, false)},
                             {tunnelLine(k, f, true, "del"), tunnelLine(k, f, false, "del")},
                             any});
    }
    for (const Family &f : {kOuter4, kOuter6}) {
        std::string d = std::to_string(f.digit), la = f.localA, lb = f.localB;
        std::string na = f.digit == 4 ? "900" : "902", nb = f.digit == 4 ? "901" : "903";
        std::string neigh = "neigh" + d + " add ";
        std::vector<std::string> neighs = {neigh + na + " " + lb + " " + kRouterB2 + " 9 " + kRouterA1 + " 1",
                                           neigh + nb + " " + la + " " + kRouterA1 + " 19 " + kRouterB2 + " 2",
                                           "portbridge add 0 5", "portbridge add 300 5",
                                           "portbridge add 3 6", "portbridge add 400 6",
                                           std::string("bridgemac add 5 ") + kHostA + " 0",
                                           std::string("bridgemac add 6 ") + kHostB + " 3"};
        auto with = [&](std::vector<std::string> v, const std::string &a, const std::string &b) {
            v.push_back(a);
            v.push_back(b);
            return v;
        };
        cases.push_back({"vxlan" + d,
                         with(neighs,
                              "bridgevxlan" + d + " add 5 " + kHostB + " " + la + " " + lb + " " + na + " 1000 9 300 4789 4789",
                              "bridgevxlan" + d + " add 6 " + kHostA + " " + lb + " " + la + " " + nb + " 1000 19 400 4789 4789"),
                         {}, true});
        cases.push_back({"pckoudp" + d,
                         with(neighs,
                              "bridgepckoudp" + d + " add 5 " + kHostB + " " + la + " " + lb + " 7001 7002 " + na + " 9 300",
                              "bridgepckoudp" + d + " add 6 " + kHostA + " " + lb + " " + la + " 7002 7001 " + nb + " 19 400"),
                         {}, true});
    }
    // the outer UDP source port of a frame A sent, checksum kept right
    auto fromPort = [](Bytes w, int port) {
        size_t u = 14 + (get16(w, 12) == 0x0800 ? 20 : 40);
        uint32_t sum = get16(w, u + 6);
        if (sum != 0) {
            uint32_t s = uint32_t(~sum & 0xffff) + uint32_t(~get16(w, u) & 0xffff) + uint32_t(port);
            uint16_t n = fold(s);  // fold complements
            put16(w, u + 6, n == 0 ? 0xffff : n);
        }
        put16(w, u, uint32_t(port));
        return w;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        commands(c.add);
        bool bridged = c.name.rfind("vxlan", 0) == 0 || c.name.rfind("pckoudp", 0) == 0;
        Bytes in = bridged ? eth(kHostB, kHostA, 0x0800, innerPacket(false, true, 64))
                           : eth(kRouterA0, kHostA, 0x0800, innerPacket(false, true, 64));
        Bytes out = bridged ? in : eth(kHostB, kRouterB3, 0x0800, innerPacket(false, true, 62));
        Bytes wire = hop(0, in, 1);
        ASSERT_FALSE(wire.empty());
        EXPECT_EQ(hop(2, wire, 3), out);
        for (int port : {50123, 1, 65535}) {
            Bytes moved = fromPort(wire, port);
            if (c.anyPort)
                EXPECT_EQ(hop(2, moved, 3), out) << port;
            else
                EXPECT_TRUE(hop(2, moved, 3).empty()) << port;
        }
        if (c.name == "vxlan4") {
            // the counter line names the remote port as programmed
            testhost::controlLines();
            testhost::tick(150);
            auto lines = testhost::controlLines();
            EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                                   [](const std::string &l) {
                                       return l.rfind("tunnel4_cnt 19 17 10.9.0.1 10.9.0.2 4789 4789 ", 0) == 0;
                                   }),
                      lines.end());
            // an L2TP entry for one exact source port on the same addresses
            // and local port wins over VXLAN's: the VXLAN header is no L2TP
            // header, so that frame is dropped; other ports stay VXLAN's
            std::string l2tp = std::string("l2tp4 add 601 401 2 10.9.0.2 10.9.0.1 ") + kRouterA1 + " 19 " +
                               kRouterB2 + " 4789 50123 1";
            commands({l2tp});
            int64_t before = drops(2);
            EXPECT_TRUE(hop(2, fromPort(wire, 50123), 3).empty());
            EXPECT_EQ(drops(2), before + 1);
            EXPECT_EQ(hop(2, fromPort(wire, 50124), 3), out);
            l2tp.replace(l2tp.find(" add "), 5, " del ");
            commands({l2tp});
            EXPECT_EQ(hop(2, fromPort(wire, 50123), 3), out);
        }
        commands(c.del);
    }
}

// A labelled packet swapped into A's tunnel arrives on B's tunnel
// interface as MPLS and is popped to host B there.
TEST_F(Tunnels, LabelledPacketsAreSwitchedOnTheTunnelInterface) {
    commands({"mplspack add 0 1", "mplspack add 400 1", "label4 add 77 500 x 88", "unlabel4 add 88 700"});
    Bytes ip = innerPacket(false, true, 64);
    Bytes labelled = cat({Bytes{0x00, 0x04, 0xd1, 0x40}, ip});  // label 77, bottom, TTL 64
    for (const Kind &k : kinds()) {
        if (k.protocol == 17 && std::string(k.name) != "l2tp") continue;
        for (const Family &f : {kOuter4, kOuter6}) {
            SCOPED_TRACE(std::string(k.name) + std::to_string(f.digit));
            commands({tunnelLine(k, f, true), tunnelLine(k, f, false)});
            Bytes wire = hop(0, eth(kRouterA0, kHostA, 0x8847, labelled), 1);
            ASSERT_FALSE(wire.empty());
            Bytes out = hop(2, wire, 3);
            ASSERT_EQ(out.size(), 14 + ip.size());
            EXPECT_EQ(get16(out, 12), 0x0800);
            // the IP packet is the one sent, whatever TTL the label gave it
            Bytes got(out.begin() + 14, out.end()), want = ip;
            for (Bytes *b : {&got, &want}) (*b)[8] = (*b)[10] = (*b)[11] = 0;
            EXPECT_EQ(got, want);
            commands({tunnelLine(k, f, true, "del"), tunnelLine(k, f, false, "del")});
        }
    }
}

// Rewrites the outer lengths of a frame A sent after its bytes were cut or
// changed: IPv4 total length and checksum or IPv6 payload length, and the
// UDP length when the whole UDP header is there.
void fixOuter(Bytes &w, bool udp) {
    bool v4 = get16(w, 12) == 0x0800;
    size_t ip = 14, t = v4 ? 34 : 54;
    if (v4) {
        put16(w, ip + 2, uint32_t(w.size() - ip));
        put16(w, ip + 10, 0);
        put16(w, ip + 10, ipv4Sum(w, ip));
    } else {
        put16(w, ip + 4, uint32_t(w.size() - t));
    }
    if (udp && w.size() >= t + 8) put16(w, t + 4, uint32_t(w.size() - t));
}

struct Expect {
    int drops;  // frames dropped on B's underlay port
    int punts;  // frames given to the CPU port
    int sent;   // frames host B received
};

void expectOutcome(int64_t dropsBefore, const Expect &e) {
    auto sent = takeSent();
    int punts = 0, toB = 0;
    for (auto &s : sent) {
        if (s.port == kCpu) punts++;
        if (s.port == 3) toB++;
    }
    EXPECT_EQ(testhost::portStat(2)->dropPackets - dropsBefore, e.drops);
    EXPECT_EQ(punts, e.punts);
    EXPECT_EQ(toB, e.sent);
}

// Headers a peer could send that the tunnel does not carry: other versions
// and flags, control messages, lengths that do not fit.  Each case changes
// the frame A sent at an offset from the tunnel header (after the outer IP
// header) and fixes the outer lengths.
TEST_F(Tunnels, MalformedTunnelHeadersAreDroppedControlMessagesPunted) {
    const Expect kDrop{1, 0, 0}, kPunt{0, 1, 0}, kSent{0, 0, 1};
    struct Case {
        const char *kind;
        const char *what;
        std::function<void(Bytes &, size_t t)> edit;
        Expect expect;
    };
    const std::vector<Case> cases = {
        {"gre", "checksum present", [](Bytes &w, size_t t) { w[t] = 0x80; }, kDrop},
        {"gre", "key present", [](Bytes &w, size_t t) { w[t] = 0x20; }, kDrop},
        {"gre", "version 1", [](Bytes &w, size_t t) { w[t + 1] = 0x01; }, kDrop},
        {"l2tp", "version 3", [](Bytes &w, size_t t) { w[t + 9] = 0x03; }, kDrop},
        {"l2tp", "control message", [](Bytes &w, size_t t) { w[t + 8] = 0xc8; }, kPunt},
        {"l2tp", "LCP", [](Bytes &w, size_t t) { put16(w, t + 18, 0xc021); }, kPunt},
        {"l2tp", "unmapped PPP protocol", [](Bytes &w, size_t t) { put16(w, t + 18, 0x0023); }, kDrop},
        {"l2tp", "UDP length past the end", [](Bytes &w, size_t t) { put16(w, t + 4, uint32_t(w.size())); }, kDrop},
        {"l2tp", "UDP length below 8", [](Bytes &w, size_t t) { put16(w, t + 4, 7); }, kDrop},
        {"l2tp", "offset past the end", [](Bytes &w, size_t t) { put16(w, t + 14, 0x4000); }, kDrop},
        {"l3tp", "control session 0", [](Bytes &w, size_t t) { put16(w, t, 0); put16(w, t + 2, 0); }, kPunt},
        {"l3tp", "IPCP", [](Bytes &w, size_t t) { put16(w, t + 4, 0x8021); }, kPunt},
        {"l3tp", "unmapped PPP protocol", [](Bytes &w, size_t t) { put16(w, t + 4, 0x0023); }, kDrop},
        {"tmux", "length past the end", [](Bytes &w, size_t t) { w[t] = 0x7f; w[t + 3] = w[t] ^ w[t + 1] ^ w[t + 2]; },
         kDrop},
        {"tmux", "length below 4", [](Bytes &w, size_t t) { put16(w, t, 3); w[t + 3] = w[t] ^ w[t + 1] ^ w[t + 2]; },
         kDrop},
        {"tmux", "checksum wrong", [](Bytes &w, size_t t) { w[t + 3] ^= 1; }, kDrop},
        {"tmux", "unknown protocol", [](Bytes &w, size_t t) { w[t + 2] = 6; w[t + 3] = w[t] ^ w[t + 1] ^ w[t + 2]; },
         kDrop},
        {"tmux", "shorter segment cuts the frame",
         [](Bytes &w, size_t) { w.insert(w.end(), {1, 2, 3, 4, 5, 6, 7}); }, kSent},
        {"amt", "relay discovery", [](Bytes &w, size_t t) { w[t + 8] = 0x01; }, kPunt},
        {"amt", "membership query", [](Bytes &w, size_t t) { w[t + 8] = 0x04; }, kPunt},
        {"amt", "version 1", [](Bytes &w, size_t t) { w[t + 8] = 0x16; }, kDrop},
        {"amt", "inner version 5", [](Bytes &w, size_t t) { w[t + 10] = 0x55; }, kDrop},
        {"gtp", "version 2", [](Bytes &w, size_t t) { w[t + 8] = 0x50; }, kDrop},
        {"gtp", "protocol type GTP'", [](Bytes &w, size_t t) { w[t + 8] = 0x20; }, kDrop},
        {"gtp", "echo request", [](Bytes &w, size_t t) { w[t + 9] = 0x01; }, kPunt},
        {"gtp", "length past the end", [](Bytes &w, size_t t) { put16(w, t + 10, uint32_t(w.size())); }, kDrop},
        {"gtp", "extension header of length 0",
         [](Bytes &w, size_t t) { w[t + 8] = 0x34; w.insert(w.begin() + long(t) + 16, {0, 0, 0, 0x85, 0, 0, 0, 0});
                                  put16(w, t + 10, get16(w, t + 10) + 8); }, kDrop},
        {"gtp", "sequence number and an extension header",
         [](Bytes &w, size_t t) { w[t + 8] = 0x36; w.insert(w.begin() + long(t) + 16, {0, 9, 0, 0x85, 1, 0x10, 0, 0});
                                  put16(w, t + 10, get16(w, t + 10) + 8); }, kSent},
        {"gtp", "shorter length cuts the frame", [](Bytes &w, size_t) { w.insert(w.end(), {9, 9, 9}); }, kSent},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + ": " + c.what);
        const Kind *k = nullptr;
        for (const Kind &x : kinds())
            if (std::string(x.name) == c.kind) k = &x;
        ASSERT_NE(k, nullptr);
        for (const Family &f : {kOuter4, kOuter6}) {
            SCOPED_TRACE(f.digit);
            commands({tunnelLine(*k, f, true), tunnelLine(*k, f, false)});
            Bytes wire = hop(0, eth(kRouterA0, kHostA, 0x0800, innerPacket(false, true, 64)), 1);
            ASSERT_FALSE(wire.empty());
            c.edit(wire, f.digit == 4 ? 34 : 54);
            // the UDP cases keep the length they set
            fixOuter(wire, k->protocol == 17 && std::string(c.what).rfind("UDP", 0) != 0);
            int64_t before = drops(2);
            testhost::inject(2, wire);
            expectOutcome(before, c.expect);
            commands({tunnelLine(*k, f, true, "del"), tunnelLine(*k, f, false, "del")});
        }
    }
}

// Every cut of A's frame from the start of the outer IP header to the start
// of the inner packet is dropped and counted on B's side, never read past
// (the sanitizer build poisons the buffer behind the frame).
TEST_F(Tunnels, FramesCutInsideTunnelHeadersAreDropped) {
    std::vector<std::pair<std::string, std::vector<std::string>>> heads;
    for (const Kind &k : kinds())
        for (const Family &f : {kOuter4, kOuter6})
            heads.push_back({k.name + std::to_string(f.digit), {tunnelLine(k, f, true), tunnelLine(k, f, false)}});
    for (const Family &f : {kOuter4, kOuter6}) {
        std::string d = std::to_string(f.digit), la = f.localA, lb = f.localB;
        // bridge heads on A towards host B's MAC, their receive side on B on a
        // bridged interface
        heads.push_back({"vxlan" + d, {"bridgevxlan" + d + " add 5 " + kHostB + " " + la + " " + lb + " 900 1 9 300 4789 4789",
                                       "bridgevxlan" + d + " add 6 " + kHostA + " " + lb + " " + la + " 901 1 19 401 4789 4789"}});
        heads.push_back({"pckoudp" + d, {"bridgepckoudp" + d + " add 5 " + kHostB + " " + la + " " + lb + " 7001 7002 900 9 300",
                                         "bridgepckoudp" + d + " add 6 " + kHostA + " " + lb + " " + la + " 7002 7001 901 19 401"}});
        heads.push_back({"eoip" + d, {"bridgeeoip" + d + " add 5 " + kHostB + " " + la + " " + lb + " 900 3 9 300",
                                      "bridgeeoip" + d + " add 6 " + kHostA + " " + lb + " " + la + " 901 3 19 401"}});
        for (const char *plain : {"etherip", "sreth"})
            heads.push_back({plain + d, {std::string("bridge") + plain + d + " add 5 " + kHostB + " " + la + " " + lb + " 900 9 300",
                                         std::string("bridge") + plain + d + " add 6 " + kHostA + " " + lb + " " + la + " 901 19 401"}});
    }
    commands({"portbridge add 0 5", "portbridge add 401 6", std::string("bridgemac add 5 ") + kHostA + " 0",
              std::string("bridgemac add 6 ") + kHostB + " 3",
              std::string("neigh4 add 900 10.9.0.2 ") + kRouterB2 + " 9 " + kRouterA1 + " 1"});
    for (auto &[name, lines] : heads) {
        SCOPED_TRACE(name);
        bool bridgeHead = name.rfind("vxlan", 0) == 0 || name.rfind("pckoudp", 0) == 0 ||
                          name.rfind("eoip", 0) == 0 || name.rfind("etherip", 0) == 0 || name.rfind("sreth", 0) == 0;
        bool v6outer = name.back() == '6';
        if (bridgeHead && v6outer)
            commands({std::string("neigh6 add 900 fd00:9::2 ") + kRouterB2 + " 9 " + kRouterA1 + " 1"});
        else if (bridgeHead)
            commands({std::string("neigh4 add 900 10.9.0.2 ") + kRouterB2 + " 9 " + kRouterA1 + " 1"});
        commands(lines);
        // host A's frame: bridged on port 0 into the bridge heads; the tunnel
        // neighbours are handed the IP packet directly (port 0 is bridged here)
        Bytes inner = innerPacket(false, true, 64);
        Bytes wire;
        if (bridgeHead) {
            wire = hop(0, eth(kHostB, kHostA, 0x0800, inner), 1);
        } else {
            packetContext &c = testhost::context();
            refillContext(&c);
            int pos = 600;
            c.data[pos] = 0x08;
            c.data[pos + 1] = 0x00;
            memcpy(c.data + pos + 2, inner.data(), inner.size());
            send2neigh(&c, neigh_find(500), pos, pos + 2 + int(inner.size()) - QAREL_HEADROOM, 0x0800);
            auto sent = takeSent();
            if (sent.size() == 1) wire = sent[0].frame;
        }
        ASSERT_FALSE(wire.empty());
        size_t t = v6outer ? 54 : 34;
        size_t innerStart = wire.size() - inner.size() - (bridgeHead ? 14 : 0);
        bool udp = wire[v6outer ? 20 : 23] == 17;
        // the full frame goes through
        {
            Bytes whole = wire;
            testhost::inject(2, whole);
            auto sent = takeSent();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].port, 3);
        }
        for (size_t cut = 14; cut <= innerStart; cut++) {
            SCOPED_TRACE(cut);
            Bytes w(wire.begin(), wire.begin() + long(cut));
            // a cut outer header keeps its lengths: the IP stage drops it
            if (cut >= t) fixOuter(w, udp);
            int64_t before = drops(2);
            testhost::inject(2, w);
            if (udp && cut >= t && cut < t + 4) {
                // without both ports the packet matches no tunnel entry: it
                // is local traffic for the control plane, not decapsulated
                auto sent = takeSent();
                ASSERT_EQ(sent.size(), 1u);
                EXPECT_EQ(sent[0].port, kCpu);
                EXPECT_EQ(drops(2), before);
            } else {
                expectOutcome(before, Expect{1, 0, 0});
            }
        }
    }
}

// Counter lines of tunnel entries after real frames: the entry counts what
// it decapsulated, its counter line adds the transmit neighbour's counts, and
// re-adding the tunnel starts both from zero.
TEST_F(Tunnels, CounterLinesCountDecapsulatedFrames) {
    const Kind &gre = kinds()[0];
    const Kind &l2tp = kinds()[5];
    commands({tunnelLine(gre, kOuter4, true), tunnelLine(gre, kOuter4, false)});
    Bytes toB = eth(kRouterA0, kHostA, 0x0800, innerPacket(false, true, 64));
    Bytes toA = eth(kRouterB3, kHostB, 0x0800, innerPacket(false, false, 64));
    // two through A's GRE neighbour to B, one answer back through B's
    Bytes w4 = hop(0, toB, 1);
    ASSERT_FALSE(hop(2, w4, 3).empty());
    ASSERT_FALSE(hop(2, hop(0, toB, 1), 3).empty());
    Bytes back = hop(3, toA, 2);
    ASSERT_FALSE(hop(1, back, 0).empty());
    testhost::controlLines();
    testhost::tick(150);
    auto lines = testhost::controlLines();
    // lines accumulate: each round is searched from where the last ended
    size_t from = 0;
    auto has = [&](const std::string &l) { return std::find(lines.begin() + long(from), lines.end(), l) != lines.end(); };
    auto num = [](size_t n) { return std::to_string(n); };
    EXPECT_TRUE(has("tunnel4_cnt 19 47 10.9.0.1 10.9.0.2 0 0 2 " + num(2 * w4.size())));
    EXPECT_TRUE(has("counter 400 2 " + num(2 * w4.size()) + " 1 " + num(toA.size()) + " 0 0"));
    EXPECT_TRUE(has("tunnel4_cnt 9 47 10.9.0.2 10.9.0.1 0 0 1 " + num(back.size())));
    EXPECT_TRUE(has("counter 300 1 " + num(back.size()) + " 2 " + num(2 * toB.size()) + " 0 0"));

    // re-adding B's end restarts its entry and its neighbour
    commands({tunnelLine(gre, kOuter4, false)});
    from = lines.size();
    testhost::tick(150);
    lines = testhost::controlLines();
    EXPECT_TRUE(has("tunnel4_cnt 19 47 10.9.0.1 10.9.0.2 0 0 0 0"));
    EXPECT_TRUE(has("counter 400 0 0 0 0 0 0"));

    // UDP tunnels over IPv6 name their ports
    commands({tunnelLine(gre, kOuter4, true, "del"), tunnelLine(gre, kOuter4, false, "del"),
              tunnelLine(l2tp, kOuter6, true), tunnelLine(l2tp, kOuter6, false)});
    Bytes w6 = hop(0, eth(kRouterA0, kHostA, 0x86dd, innerPacket(true, true, 64)), 1);
    ASSERT_FALSE(hop(2, w6, 3).empty());
    from = lines.size();
    testhost::tick(150);
    lines = testhost::controlLines();
    EXPECT_TRUE(has("tunnel6_cnt 19 17 fd00:9::1 fd00:9::2 1701 1702 1 " + num(w6.size())));
    EXPECT_TRUE(has("counter 400 1 " + num(w6.size()) + " 0 0 0 0"));
    EXPECT_FALSE(has("tunnel4_cnt 19 47 10.9.0.1 10.9.0.2 0 0 0 0"));
}

// The receive entries each command writes and a del removes.
TEST_F(Tunnels, CommandsWriteAndRemoveTheirReceiveEntries) {
    auto count = [](int vrf, bool v6) {
        vrf2rib_entry *v = v6 ? vrf2rib6_find(vrf) : vrf2rib4_find(vrf);
        return v == nullptr ? -1 : int(table_count(&v->tunnels));
    };
    commands({"ipip4 add 500 300 1 10.9.0.1 10.9.0.2 0:0:0:0:0:1 9 0:0:0:0:0:2"});
    EXPECT_EQ(count(9, false), 7);
    tun4_entry key{};
    key.srcAddr = 0x0a090002;
    key.dstAddr = 0x0a090001;
    vrf2rib_entry *v9 = vrf2rib4_find(9);
    for (int proto : {4, 41, 143, 137, 145, 57, 53}) {
        key.protocol = proto;
        tun4_entry *t = table_lookup_t<tun4_entry>(&v9->tunnels, &key);
        ASSERT_NE(t, nullptr) << proto;
        EXPECT_EQ(t->kind, 4);
        EXPECT_EQ(t->aclport, 300);
        EXPECT_EQ(t->neighbour, 500);
    }
    commands({"ipip4 del 500 300 1 10.9.0.1 10.9.0.2 0:0:0:0:0:1 9 0:0:0:0:0:2"});
    EXPECT_EQ(count(9, false), 0);
    EXPECT_EQ(neigh_find(500), nullptr);

    // L2TP: sent from the local port to the remote port, received the other way
    commands({"l2tp6 add 501 300 1 fd00:9::1 fd00:9::2 0:0:0:0:0:1 9 0:0:0:0:0:2 1701 1702 65538"});
    neigh_entry *n = neigh_find(501);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->command, 4);
    EXPECT_EQ(n->tunFamily, 2);
    EXPECT_EQ(n->srcPort, 1701);
    EXPECT_EQ(n->dstPort, 1702);
    EXPECT_EQ(n->tunParam, 65538);
    EXPECT_EQ(n->aclport, 300);
    EXPECT_EQ(n->port, 1);
    vrf2rib_entry *v6 = vrf2rib6_find(9);
    ASSERT_EQ(table_count(&v6->tunnels), 1u);
    auto *t6 = table_at<tun6_entry>(&v6->tunnels, 0);
    EXPECT_EQ(t6->srcPort, 1702);
    EXPECT_EQ(t6->dstPort, 1701);
    EXPECT_EQ(t6->srcAddr[3], 2u);
    EXPECT_EQ(t6->dstAddr[3], 1u);
    EXPECT_EQ(t6->protocol, 17);
    EXPECT_EQ(t6->kind, 2);

    // multipoint GRE: sent to the group, received from the expected source to it
    commands({"mgre4 add 502 300 1 10.9.0.1 224.1.1.1 10.0.0.2 0:0:0:0:0:1 9 0:0:0:0:0:2"});
    n = neigh_find(502);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->dstAddr[0], 0xe0010101u);
    EXPECT_EQ(n->srcAddr[0], 0x0a090001u);
    key = {};
    key.srcAddr = 0x0a000002;
    key.dstAddr = 0xe0010101;
    key.protocol = 47;
    tun4_entry *m = table_lookup_t<tun4_entry>(&v9->tunnels, &key);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->kind, 1);

    // a del with other addresses removes the neighbour and leaves the entry
    commands({"mgre4 del 502 300 1 10.9.0.1 224.1.1.2 10.0.0.2 0:0:0:0:0:1 9 0:0:0:0:0:2"});
    EXPECT_EQ(neigh_find(502), nullptr);
    EXPECT_NE(table_lookup_t<tun4_entry>(&v9->tunnels, &key), nullptr);
}

// A fragment that matches a tunnel entry goes to the control plane within
// the budget; it is not decapsulated.
TEST_F(Tunnels, FragmentsArePuntedAtTheTunnelLookup) {
    commands({tunnelLine(kinds()[0], kOuter4, true), tunnelLine(kinds()[0], kOuter4, false)});
    Bytes wire = hop(0, eth(kRouterA0, kHostA, 0x0800, innerPacket(false, true, 64)), 1);
    ASSERT_FALSE(wire.empty());
    put16(wire, 14 + 6, 0x2000);  // more fragments
    put16(wire, 14 + 10, 0);
    put16(wire, 14 + 10, ipv4Sum(wire, 14));
    std::atomic_ref<int>(punts).store(0);
    int64_t before = drops(2);
    testhost::inject(2, wire);
    expectOutcome(before, Expect{0, 1, 0});
    std::atomic_ref<int>(punts).store(-1);
    testhost::inject(2, wire);
    expectOutcome(before, Expect{1, 0, 0});
}

}  // namespace
