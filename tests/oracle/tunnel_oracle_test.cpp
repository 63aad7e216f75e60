// Tunnel packets in both directions against independent tools: packets that
// scapy builds are terminated by tunnel end B, and the frames tunnel end A
// sends after the tunnel commands are decoded by tshark (checksum validation
// on) and scapy.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "support/pcap.h"
#include "support/pcapout.h"
#include "support/tunnelpair.h"

namespace {

using namespace tunnelpair;
using pcapout::Frame;

Bytes fromHex(const std::string &h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

// B's end of every tunnel the generator names.
std::map<std::string, std::string> endsOfB() {
    std::map<std::string, std::string> m;
    for (const Kind &k : kinds())
        for (const Family &f : {kOuter4, kOuter6}) m[k.name + std::to_string(f.digit)] = tunnelLine(k, f, false);
    for (const Family &f : {kOuter4, kOuter6}) {
        std::string d = std::to_string(f.digit), ends = std::string(f.localB) + " " + f.localA;
        std::string a = std::string(" ") + kHostA + " ";
        m["vxlan" + d] = "bridgevxlan" + d + " add 6" + a + ends + " 901 1000 19 401 4789 4789";
        m["pckoudp" + d] = "bridgepckoudp" + d + " add 6" + a + ends + " 7002 7001 901 19 401";
        m["etherip" + d] = "bridgeetherip" + d + " add 6" + a + ends + " 901 19 401";
        m["sreth" + d] = "bridgesreth" + d + " add 6" + a + ends + " 901 19 401";
        m["eoip" + d] = "bridgeeoip" + d + " add 6" + a + ends + " 901 77 19 401";
    }
    return m;
}

std::string del(std::string line) {
    size_t at = line.find(" add ");
    return line.replace(at, 5, " del ");
}

TEST_F(Tunnels, PacketsBuiltByScapyAreTerminated) {
    commands({"portbridge add 401 6", std::string("bridgemac add 6 ") + kHostB + " 3"});
    int status = 0;
    std::string out = pcapfile::run("/usr/bin/python3 " QAREL_SOURCE_DIR "/tests/oracle/tunnel_frames.py", &status);
    ASSERT_EQ(status, 0) << out;
    auto ends = endsOfB();
    std::istringstream in(out);
    int checked = 0;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream cols(line);
        for (std::string c; std::getline(cols, c, '\t');) f.push_back(c);
        ASSERT_GE(f.size(), 4u) << line;
        SCOPED_TRACE(f[0] + " over " + f[1]);
        ASSERT_TRUE(ends.count(f[1])) << f[1];
        commands({ends[f[1]]});
        int64_t before = drops(2);
        testhost::inject(2, fromHex(f[3]));
        auto sent = takeSent();
        if (f[2] == "sent") {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].port, 3);
            EXPECT_EQ(sent[0].frame, fromHex(f.size() > 4 ? f[4] : ""));
        } else if (f[2] == "punt") {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].port, kCpu);
            // the interface word, then the frame as received from the MACs on
            // (the outer TTL was already decremented by the routing step)
            EXPECT_EQ(get32(sent[0].frame, 0), 2u);
            Bytes got(sent[0].frame.begin() + 4, sent[0].frame.end()), want = fromHex(f[3]);
            size_t ttl = get16(want, 12) == 0x0800 ? 22 : 21;
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(got[ttl] + 1, want[ttl]);
            for (Bytes *b : {&got, &want}) (*b)[ttl] = (*b)[24] = (*b)[25] = 0;
            EXPECT_EQ(got, want);
        } else {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(drops(2), before + 1);
        }
        commands({del(ends[f[1]])});
        checked++;
    }
    EXPECT_EQ(checked, 62);  // every line the generator writes
}

// What A's tunnel neighbours put on the wire, written to pcap for the
// decoders: every command, both outer families, both inner families.
TEST_F(Tunnels, FramesOfTheTunnelCommandsDecode) {
    std::vector<Frame> frames;
    for (const Kind &k : kinds()) {
        for (const Family &f : {kOuter4, kOuter6}) {
            commands({tunnelLine(k, f, true)});
            for (bool v6 : {false, true}) {
                std::string name = std::string(k.name) + std::to_string(f.digit) + (v6 ? "/inner6" : "/inner4");
                Bytes ip = innerPacket(v6, true, 64);
                Bytes wire = hop(0, eth(kRouterA0, kHostA, v6 ? 0x86dd : 0x0800, ip), 1);
                ASSERT_FALSE(wire.empty()) << name;
                frames.push_back({name, wire, {}});
                auto &e = frames.back().expect;
                bool o4 = f.digit == 4;
                std::string outer = o4 ? "scapy:p[IP]." : "scapy:p[IPv6].";
                e.push_back({outer + (o4 ? "proto" : "nh"), std::to_string(k.protocol != 0 ? k.protocol : (v6 ? 41 : 4))});
                e.push_back({outer + "src", f.localA});
                e.push_back({outer + "dst", std::string(k.name) == "mgre" ? f.group : f.localB});
                e.push_back({outer + (o4 ? "ttl" : "hlim"), "255"});
                std::string k0 = k.name;
                if (k0 == "gre" || k0 == "mgre") e.push_back({"gre.proto", v6 ? "0x86dd" : "0x0800"});
                if (k0 == "l2tp") {
                    e.push_back({"l2tp.tunnel", "4660"});
                    e.push_back({"l2tp.session", "22136"});
                    e.push_back({"scapy:p[UDP].sport", "1701"});
                    e.push_back({"scapy:p[UDP].dport", "1702"});
                }
                if (k0 == "amt") {
                    e.push_back({"amt.type", "6"});
                    e.push_back({"scapy:p[UDP].sport", "2268"});
                }
                if (k0 == "gtp") {
                    e.push_back({"gtp.teid", "0x000004d2"});
                    e.push_back({"scapy:p[GTP_U_Header].teid", "1234"});
                    e.push_back({"scapy:p[UDP].dport", "2153"});
                }
                if (k0 == "l3tp") e.push_back({"scapy:bytes(p.payload.payload)[:4].hex()", "00001234"});
                // the inner packet follows unchanged apart from the TTL the
                // routing step took
                Bytes sentIp = innerPacket(v6, true, 63);
                EXPECT_TRUE(wire.size() >= sentIp.size() &&
                            std::equal(sentIp.begin(), sentIp.end(), wire.end() - long(sentIp.size())))
                    << name;
            }
            commands({tunnelLine(k, f, true, "del")});
        }
    }
    std::string log;
    int status = pcapout::check(std::string(QAREL_BINARY_DIR) + "/tunnel_commands", frames, log);
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find(std::to_string(frames.size()) + " frames checked, 0 problems"), std::string::npos) << log;
}

}  // namespace
