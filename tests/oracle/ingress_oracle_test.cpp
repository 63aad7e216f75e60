// Frames that the dispatch and sub-interface output send and punt, written
// to pcap and read back by scapy and tshark: VLAN and QinQ tags, the SGT
// metadata header, the PPPoE header and the punt header.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include "hosts/test/testhost.h"
#include "state/tables.h"
#include "support/frames.h"
#include "support/pcap.h"

namespace {

using namespace frames;
using testhost::commands;
using testhost::inject;
using testhost::takeSent;

constexpr int kCpu = 7;
const uint32_t kHostA = 0x0a000001;  // 10.0.0.1
const uint32_t kHostB = 0x0a000002;  // 10.0.0.2

std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class Oracle : public ::testing::Test {
protected:
    void SetUp() override {
        testhost::start(8, kCpu);
        testhost::tick();
        dir_ = std::string(QAREL_BINARY_DIR) + "/oracle-ingress";
        mkdir(dir_.c_str(), 0755);
    }
    // Writes frames to <test name>-<what>.pcap and returns the path.
    std::string save(const std::string &what, const std::vector<Bytes> &frames) {
        std::string path =
            dir_ + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + what + ".pcap";
        EXPECT_TRUE(pcapfile::write(path, frames));
        return path;
    }
    static std::vector<std::string> scapy(const std::string &path, const char *mode) {
        int status = 0;
        std::string out = pcapfile::run(
            "/usr/bin/python3 " QAREL_SOURCE_DIR "/tests/oracle/decode_frames.py " + path + " " + mode, &status);
        EXPECT_EQ(status, 0) << out;
        return splitLines(out);
    }
    static std::vector<std::string> tshark(const std::string &path, const std::vector<std::string> &fields) {
        std::string cmd = "tshark -n -r " + path +
                          " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -o tcp.check_checksum:TRUE"
                          " -T fields -E separator=/s -E occurrence=a -E aggregator=,";
        for (auto &f : fields) cmd += " -e " + f;
        int status = 0;
        std::string out = pcapfile::run(cmd + " 2>/dev/null", &status);
        EXPECT_EQ(status, 0) << cmd;
        return splitLines(out);
    }
    // Frames sent to each port in order, punts and the rest apart.
    static void collect(std::vector<Bytes> &sent, std::vector<int> &ports, std::vector<Bytes> &punted) {
        for (auto &s : takeSent()) {
            if (s.port == kCpu) {
                punted.push_back(s.frame);
            } else {
                sent.push_back(s.frame);
                ports.push_back(s.port);
            }
        }
    }
    std::string dir_;
};

const char *kEther = "Ether(dst=02:00:00:00:00:02,src=02:00:00:00:00:01,type=";
std::string ipUdp() {
    return "IP(src=10.0.0.1,dst=10.0.0.2,proto=17,len=46,chksum=ok) UDP(sport=1000,dport=2000,len=26) Raw(len=18)";
}

TEST_F(Oracle, VlanQinqBundleAndHairpinOutput) {
    commands({"portvlan add 100 1 7", "portvlan add 101 1 8", "portqinq add 200 1 101 8 30",
              "portvlan add 102 1 9", "loconnifc add 2 100", "loconnifc add 3 200", "loconnifc add 100 4",
              "loconnifc add 200 4", "portbundle add 50 0 5", "portbundle add 50 9 6", "loconnifc add 102 50",
              "loconnifc add 4 50", "hairpin add 60 61", "hairpin add 61 60", "loconnifc add 5 60",
              "loconnifc add 61 100"});
    Bytes ip = ipv4Udp(kHostA, kHostB, 1000, 2000, payload(18));
    struct Step {
        int port;
        Bytes frame;
        int outPort;
        std::string decoded;  // scapy's reading of the output
        std::string vlans;    // tshark's VLAN ids
    };
    std::string plain = std::string(kEther) + "0x800) " + ipUdp();
    std::string tag7 = std::string(kEther) + "0x8100) Dot1Q(prio=0,vlan=7,type=0x800) " + ipUdp();
    const Step steps[] = {
        {2, eth(0x0800, ip), 1, tag7, "7"},
        {3, eth(0x0800, ip), 1,
         std::string(kEther) + "0x8100) Dot1Q(prio=0,vlan=8,type=0x8100) Dot1Q(prio=0,vlan=30,type=0x800) " + ipUdp(),
         "8,30"},
        {1, tagged({7}, 0x0800, ip), 4, plain, ""},
        {1, tagged({8, 30}, 0x0800, ip), 4, plain, ""},
        {1, tagged({0xa007}, 0x0800, ip), 4, plain, ""},  // priority bits ignored
        {1, tagged({9}, 0x0800, ip), 6, plain, ""},       // bundle slot 9
        {4, eth(0x0800, ip), 5, plain, ""},               // bundle slot 0
        {5, eth(0x0800, ip), 1, tag7, "7"},               // through the hairpin
    };
    std::vector<Bytes> sent, punted;
    std::vector<int> ports;
    for (const Step &s : steps) inject(s.port, s.frame);
    collect(sent, ports, punted);
    ASSERT_EQ(sent.size(), std::size(steps));
    EXPECT_TRUE(punted.empty());
    std::string path = save("sent", sent);
    auto decoded = scapy(path, "eth");
    auto shark = tshark(path, {"vlan.id", "ip.src", "ip.dst", "ip.checksum.status"});
    ASSERT_EQ(decoded.size(), std::size(steps));
    ASSERT_EQ(shark.size(), std::size(steps));
    for (size_t i = 0; i < std::size(steps); i++) {
        EXPECT_EQ(ports[i], steps[i].outPort) << i;
        EXPECT_EQ(decoded[i], steps[i].decoded) << i;
        EXPECT_EQ(shark[i], steps[i].vlans + " 10.0.0.1 10.0.0.2 1") << i;  // 1: checksum good
    }
}

TEST_F(Oracle, SgtHeaderInsertedAndParsed) {
    commands({"sgtset add 1 300", "loconnifc add 1 2", "sgttag add 2",  // set on receive, inserted on send
              "sgttag add 3", "portvlan add 100 5 7", "sgttag add 100", "loconnifc add 3 100",
              "loconnifc add 4 2"});
    Bytes ip = ipv4Udp(kHostA, kHostB, 1000, 2000, payload(18));
    inject(1, eth(0x0800, ip));              // tag 300 from sgtset
    inject(3, sgtTagged(555, 0x0800, ip));   // tag parsed, re-inserted inside the VLAN tag
    inject(4, eth(0x0800, ip));              // received without a tag: 0
    std::vector<Bytes> sent, punted;
    std::vector<int> ports;
    collect(sent, ports, punted);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(ports, (std::vector<int>{2, 5, 2}));
    std::string path = save("sent", sent);
    auto shark = tshark(path, {"eth.type", "vlan.id", "cmd.version", "cmd.length", "cmd.sgt", "cmd.type",
                               "ip.src", "ip.checksum.status", "udp.dstport"});
    const std::vector<std::string> want = {
        "0x8909  1 1 300 0x0800 10.0.0.1 1 2000",
        "0x8100 7 1 1 555 0x0800 10.0.0.1 1 2000",
        "0x8909  1 1 0 0x0800 10.0.0.1 1 2000",
    };
    EXPECT_EQ(shark, want);
}

TEST_F(Oracle, PuntsAndPppoeSessions) {
    commands({"portvlan add 100 1 7", "pppoe add 150 3 4100 1 119 0:0:0:0:0:1 0:0:0:0:0:2",
              "loconnifc add 150 2", "portvrf add 4 1"});
    Bytes ip = ipv4Udp(kHostA, kHostB, 1000, 2000, payload(18));
    Bytes lcp = testhost::hex("01 01 000e 0104 05d4 0506 01020304");  // configure request
    punts = -1;  // none of these needs the budget
    inject(1, tagged({7}, 0x0806, arpRequest(kHostA, kHostB)));  // ARP on a sub-interface
    inject(3, pppoe(119, 0xc021, lcp));                           // LCP of a session
    inject(0, eth(0x0030, payload(48)));                          // 802.3 length frame
    inject(4, eth(0x8863, testhost::hex("1109 0000 0000")));      // PPPoE discovery on a routed port
    testhost::tick();
    inject(0, eth(0x88b5, payload(46)));                          // unknown ethertype, budgeted
    inject(3, pppoe(119, 0x0021, ip));                            // session data: leaves port 2 as IPv4
    inject(kCpu, injected(2, pppoe(119, 0x0021, ip)));            // injected session frame, unmodified
    std::vector<Bytes> sent, punted;
    std::vector<int> ports;
    collect(sent, ports, punted);
    ASSERT_EQ(punted.size(), 5u);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(ports, (std::vector<int>{2, 2}));

    auto p = scapy(save("punted", punted), "punt");
    const std::vector<std::string> wantPunts = {
        "hdr=100 " + std::string(kEther) + "0x806) ARP(op=1,psrc=10.0.0.1,pdst=10.0.0.2)",
        "hdr=3 " + std::string(kEther) +
            "0x8864) PPPoE(version=1,type=1,code=0,session=119,len=16) PPP(proto=0xc021) PPP_LCP_Configure",
        "hdr=0 Dot3(dst=02:00:00:00:00:02,src=02:00:00:00:00:01,len=48) LLC Raw(len=45)",
        "hdr=4 " + std::string(kEther) + "0x8863) PPPoED(version=1,type=1,code=9,session=0,len=0)",
        "hdr=0 " + std::string(kEther) + "0x88b5) Raw(len=46)",
    };
    EXPECT_EQ(p, wantPunts);

    std::string sentPath = save("sent", sent);
    auto s = scapy(sentPath, "eth");
    const std::vector<std::string> wantSent = {
        std::string(kEther) + "0x800) " + ipUdp(),
        std::string(kEther) + "0x8864) PPPoE(version=1,type=1,code=0,session=119,len=48) PPP(proto=0x21) " + ipUdp(),
    };
    EXPECT_EQ(s, wantSent);
    auto shark = tshark(sentPath, {"pppoe.session_id", "pppoe.code", "ppp.protocol", "ip.checksum.status"});
    EXPECT_EQ(shark, (std::vector<std::string>{"   1", "0x0077 0x00 0x0021 1"}));
}

// Frames that leave through a neighbour: into a PPPoE session and as a
// cross-connect pseudowire.
TEST_F(Oracle, SessionAndPseudowireOutput) {
    commands({"neigh4 add 4100 10.0.0.9 02:00:00:00:09:09 1 02:00:00:00:09:fe 2",
              "pppoe add 150 3 4200 1 119 02:00:00:00:03:03 02:00:00:00:03:fe", "loconnnei add 1 4200",
              "xconnect add 4 0 4100 16 17 18"});
    Bytes ip = ipv4Udp(kHostA, kHostB, 1000, 2000, payload(18));
    inject(1, eth(0x0800, ip));
    inject(4, eth(0x0800, ip));
    std::vector<Bytes> sent, punted;
    std::vector<int> ports;
    collect(sent, ports, punted);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(ports, (std::vector<int>{3, 2}));
    std::string path = save("sent", sent);
    const std::vector<std::string> want = {
        "Ether(dst=02:00:00:00:03:03,src=02:00:00:00:03:fe,type=0x8864) "
        "PPPoE(version=1,type=1,code=0,session=119,len=48) PPP(proto=0x21) " + ipUdp(),
        "Ether(dst=02:00:00:00:09:09,src=02:00:00:00:09:fe,type=0x8847) MPLS(label=16,cos=0,s=0,ttl=255) "
        "MPLS(label=18,cos=0,s=1,ttl=255) " + std::string(kEther) + "0x800) " + ipUdp(),
    };
    EXPECT_EQ(scapy(path, "eth"), want);
    auto shark = tshark(path, {"pppoe.session_id", "pppoe.payload_length", "mpls.label", "ip.checksum.status"});
    EXPECT_EQ(shark, (std::vector<std::string>{"0x0077 48  1", "  16,18 "}));
}

// Monitor copies cut to their length, a punt from deep inside stacked tags,
// and an injected tagged frame that leaves as it came.
TEST_F(Oracle, MonitorCopiesDeepPuntAndInjection) {
    commands({"monitor add 1 3 0 0 2 34", "loconnifc add 1 2"});
    int iface = 4;
    for (int i = 0; i < 124; i++) {
        testhost::command("bundlevlan add " + std::to_string(iface) + " 1 " + std::to_string(1000 + i));
        iface = 1000 + i;
    }
    Bytes ip = ipv4Udp(kHostA, kHostB, 1000, 2000, payload(18));
    for (int i = 0; i < 3; i++) inject(1, eth(0x0800, ip));  // copies of the 1st and 3rd
    inject(4, tagged(std::vector<int>(124, 1), 0x0806, arpRequest(kHostA, kHostB)));
    inject(kCpu, injected(5, tagged({7, 8}, 0x0800, ip)));
    std::vector<Bytes> sent, punted;
    std::vector<int> ports;
    collect(sent, ports, punted);
    ASSERT_EQ(punted.size(), 1u);
    EXPECT_EQ(ports, (std::vector<int>{3, 2, 2, 3, 2, 5}));
    auto shark = tshark(save("sent", sent), {"frame.len", "vlan.id", "ip.src", "ip.dst", "ip.checksum.status"});
    const std::vector<std::string> want = {
        "46  10.0.0.1 10.0.0.2 1", "60  10.0.0.1 10.0.0.2 1", "60  10.0.0.1 10.0.0.2 1",
        "46  10.0.0.1 10.0.0.2 1", "60  10.0.0.1 10.0.0.2 1", "68 7,8 10.0.0.1 10.0.0.2 1",
    };
    EXPECT_EQ(shark, want);
    EXPECT_EQ(scapy(save("punted", punted), "punt"),
              (std::vector<std::string>{"hdr=1123 " + std::string(kEther) +
                                        "0x806) ARP(op=1,psrc=10.0.0.1,pdst=10.0.0.2)"}));
}

}  // namespace
