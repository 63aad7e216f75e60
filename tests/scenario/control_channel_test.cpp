// The control channel as a control plane sees it: the announcement, the port
// commands and their replies, and the end of the process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "hosts/test/testhost.h"
#include "runtime/dispatch.h"
#include "runtime/startup.h"
#include "telemetry/export.h"

namespace {

std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

TEST(ControlChannel, AnnouncementByteForByte) {
    testhost::start(3, 2, {"eth0", "eth1", "cpu"});
    std::string expected =
        "platform qarel/test\r\n"
        "capabilities packout punting copp acl nat vlan bundle bridge pppoe hairpin gre l2tp l3tp tmux "
        "route mpls vpls evpn eompls gretap pppoetap l2tptap l3tptap tmuxtap ipiptap ipsectap vxlan "
        "etherip eoip sreth ipip pckoudp srv6 pbr qos flwspc mroute duplab bier amt nsh racl inspect sgt "
        "vrfysrc gtp loconn tcpmss ttlset pmtud mpolka polka pwhe mgre pppwhe macsec ipsec openvpn "
        "wireguard\r\n"
        "portname 0 eth0\r\n"
        "portname 1 eth1\r\n"
        "portname 2 cpu\r\n"
        "cpuport 2\r\n"
        "dynrange 128 1073741823\r\n"
        "vrfrange 1 1073741823\r\n"
        "neirange 4096 1073741823\r\n"
        "nomore\r\n";
    EXPECT_EQ(readAll(testhost::controlFd()), expected);
    std::string caps = expected.substr(expected.find("capabilities ") + 13);
    caps = caps.substr(0, caps.find("\r\n"));
    int words = 1;
    for (char c : caps) words += c == ' ';
    EXPECT_EQ(words, 59);
}

TEST(ControlChannel, NoPortsStillAnnouncesCpuPort) {
    testhost::start(0, 0);
    auto lines = testhost::controlLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], "cpuport 0");
    for (auto &l : lines) EXPECT_NE(l.rfind("portname", 0), 0u) << l;
}

TEST(ControlChannel, PortNameIsCopied) {
    char name[] = "eth0";
    dataPorts = 1;
    initIface(0, name);
    strcpy(name, "zzzz");
    EXPECT_STREQ(ifaceName[0], "eth0");
}

TEST(ControlChannel, StatsReplyWithinOneTickEmptyForMissingPorts) {
    testhost::start(2, 1);
    size_t before = testhost::controlLines().size();
    // A port the host does not have is answered with an empty reply, without
    // asking the host; one reply per tick, so each gets its own.
    const char *bad[][3] = {{"stats_99", "stats_beg 99", "stats_end 99"},
                            {"stats_-1", "stats_beg -1", "stats_end -1"},
                            {"stats_2", "stats_beg 2", "stats_end 2"},
                            {"xcvrs_-5", "xcvrs_beg -5", "xcvrs_end -5"}};
    for (auto &b : bad) {
        testhost::command(b[0]);
        testhost::tick();
        auto got = testhost::controlLines();
        ASSERT_EQ(got.size(), before + 2) << b[0];
        EXPECT_EQ(got[before], b[1]);
        EXPECT_EQ(got[before + 1], b[2]);
        before += 2;
    }

    testhost::command("stats_1");
    testhost::tick();
    auto lines = testhost::controlLines();
    ASSERT_EQ(lines.size(), before + 3);
    EXPECT_EQ(lines[before], "stats_beg 1");
    EXPECT_EQ(lines[before + 1], "stats_txt 1 frames 0");
    EXPECT_EQ(lines[before + 2], "stats_end 1");

    // Two replies queued before one tick both arrive, whole and in order.
    testhost::command("xcvrs_0");
    testhost::command("stats_0");
    testhost::tick();
    lines = testhost::controlLines();
    ASSERT_EQ(lines.size(), before + 9);
    EXPECT_EQ(lines[before + 3], "xcvrs_beg 0");
    EXPECT_EQ(lines[before + 4], "xcvrs_txt 0 test transceiver");
    EXPECT_EQ(lines[before + 5], "xcvrs_end 0");
    EXPECT_EQ(lines[before + 6], "stats_beg 0");
    EXPECT_EQ(lines[before + 8], "stats_end 0");
}

TEST(ControlChannel, ReplyComesBeforeTheCounterLinesOfItsTick) {
    testhost::start(1, 0);
    size_t before = testhost::controlLines().size();
    testhost::tick(9);
    testhost::command("stats_0");
    testhost::tick();
    auto lines = testhost::controlLines();
    ASSERT_EQ(lines.size(), before + 5);
    EXPECT_EQ(lines[before], "stats_beg 0");
    EXPECT_EQ(lines[before + 3].rfind("counter 0 ", 0), 0u);
}

TEST(ControlChannel, StateAndMtuReachTheHostForValidPortsOnly) {
    testhost::start(2, 1);
    testhost::commands({"state_1_0", "mtu_0_9000", "state_2_1", "mtu_-1_1500"});
    EXPECT_EQ(testhost::lastSetState(1), 0);
    EXPECT_EQ(testhost::lastSetMtu(0), 9000);
    EXPECT_EQ(testhost::lastSetState(0), -1);
    EXPECT_EQ(testhost::lastSetMtu(1), -1);
}

TEST(ControlChannel, UnknownCommandIsIgnoredAndQuitStops) {
    testhost::start(1, 0);
    EXPECT_EQ(testhost::command("nosuchcommand_add_1"), 0);
    EXPECT_EQ(testhost::command("state"), 0);
    EXPECT_EQ(testhost::command("quit"), 1);
}

TEST(ControlChannel, EchoMasksKeyMaterial) {
    testhost::start(1, 0);
    printCmds = 1;
    testing::internal::CaptureStdout();
    testhost::command("macsec_add_0_35045_16_0_16_2_aes-128-gcm_none_00112233_44556677_8899_aabb_ccdd_eeff");
    testhost::command("route4 add 10.0.0.0/8 5 0 1");
    std::string out = testing::internal::GetCapturedStdout();
    for (const char *secret : {"00112233", "44556677", "8899", "aabb", "ccdd", "eeff"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    EXPECT_NE(out.find("'macsec' 'add' '0' '35045' '16' '0' '16' '2' 'aes-128-gcm' 'none' "), std::string::npos);
    EXPECT_NE(out.find("rx: 'route4' 'add' '10.0.0.0' '8' '5' '0' '1' \n"), std::string::npos);
}

// The reader thread as a host runs it: lines in, replies out, and the
// process ends with "command thread exited" on quit or end of stream.
void runReader(const char *input, bool closeAfter) {
    testhost::start(2, 1);
    setenv("qarelNOCMDS", "1", 1);
    int fd = testhost::controlFd();
    std::thread reader([] { doSockLoop(); });
    reader.detach();
    if (write(fd, input, strlen(input)) < 0) _exit(3);
    if (closeAfter) shutdown(fd, SHUT_WR);
    for (;;) pause();
}

TEST(ControlChannelDeathTest, QuitEndsTheProcess) {
    EXPECT_EXIT(runReader("state_0_1\nquit\n", false), testing::ExitedWithCode(1), "command thread exited");
}

TEST(ControlChannelDeathTest, EndOfStreamEndsTheProcess) {
    EXPECT_EXIT(runReader("state_0_1\n", true), testing::ExitedWithCode(1), "command thread exited");
}

TEST(ControlChannel, LiveReaderAnswersStatsWithinATick) {
    testhost::start(2, 1);
    setenv("qarelNOCMDS", "1", 1);
    std::thread stat([] { doStatLoop(); });
    stat.detach();
    std::thread reader([] { doSockLoop(); });
    reader.detach();
    const char *line = "stats 1\n";
    ASSERT_EQ(write(testhost::controlFd(), line, strlen(line)), ssize_t(strlen(line)));
    EXPECT_EQ(testhost::waitControl("stats_end 1", 2000), "stats_end 1");
    // A line that names a port the host does not have gets an empty reply.
    const char *bad = "stats 7\nxcvrs 0\n";
    ASSERT_EQ(write(testhost::controlFd(), bad, strlen(bad)), ssize_t(strlen(bad)));
    EXPECT_EQ(testhost::waitControl("xcvrs_end 0", 2000), "xcvrs_end 0");
    std::vector<std::string> seven;
    for (auto &l : testhost::controlLines())
        if (l.find(" 7") != std::string::npos) seven.push_back(l);
    EXPECT_EQ(seven, (std::vector<std::string>{"stats_beg 7", "stats_end 7"}));
    fflush(stdout);
    _exit(HasFailure() ? 1 : 0);  // the library's threads never return
}

TEST(ControlChannel, RepliesUnderLoadArriveWhole) {
    testhost::start(2, 1);
    setenv("qarelNOCMDS", "1", 1);
    std::thread stat([] { doStatLoop(); });
    stat.detach();
    std::thread reader([] { doSockLoop(); });
    reader.detach();
    std::string burst;
    for (int i = 0; i < 300; i++) burst += i % 2 ? "stats_1\n" : "xcvrs_0\n";
    burst += "stats_0\n";
    ASSERT_EQ(write(testhost::controlFd(), burst.data(), burst.size()), ssize_t(burst.size()));
    ASSERT_EQ(testhost::waitControl("stats_end 0", 10000), "stats_end 0");
    auto lines = testhost::controlLines();
    size_t i = 0;
    while (i < lines.size() && lines[i] != "nomore") i++;
    int replies = 0;
    for (i++; i < lines.size(); i++) {
        if (lines[i].rfind("counter", 0) == 0 || lines[i].rfind("state", 0) == 0) continue;
        ASSERT_LE(i + 2, lines.size());
        std::string what = lines[i].substr(0, 5);
        std::string port = lines[i].substr(10);
        ASSERT_EQ(lines[i], what + "_beg " + port);
        ASSERT_EQ(lines[i + 1].rfind(what + "_txt " + port + " ", 0), 0u) << lines[i + 1];
        ASSERT_EQ(lines[i + 2], what + "_end " + port);
        i += 2;
        replies++;
    }
    EXPECT_EQ(replies, 301);
    fflush(stdout);
    _exit(HasFailure() ? 1 : 0);
}

void switchAndReport() {
    qarelSwitchGid = 1;
    qarelSwitchUid = 1;
    switchRights();
    _exit(getuid() == 1 && getgid() == 1 && getgroups(0, nullptr) == 0 ? 0 : 1);
}

TEST(ControlChannelDeathTest, RootSwitchesToTheConfiguredIds) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    EXPECT_EXIT(switchAndReport(), testing::ExitedWithCode(0), "");
}

void keepRights() {
    qarelSwitchGid = -1;
    qarelSwitchUid = -1;
    uid_t before = geteuid();
    switchRights();
    _exit(geteuid() == before ? 0 : 1);
}

TEST(ControlChannelDeathTest, SwitchCanBeTurnedOff) {
    EXPECT_EXIT(keepRights(), testing::ExitedWithCode(0), "");
}

}  // namespace
