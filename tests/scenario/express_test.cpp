// The express lane against the full path: every frame of a varied set is
// received once as a host delivers it (the express lane takes it where it
// may) and once handed straight to classification; the frames sent, every
// counter and the flow hash must come out the same, under each of a range
// of port, VRF and neighbour settings.  Where a setting switches on a
// feature, the express lane must decline.  Besides the settings written
// here, every entry of the feature table (state/features.h) is tried on its
// own, on the side it belongs to and on the other side.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/retire.h"
#include "ingress/express.h"
#include "runtime/dispatch.h"
#include "state/features.h"
#include "runtime/ifacestat.h"
#include "support/router.h"

using namespace router;
using namespace ipframes;

namespace {

// The port the frames are received on.
int inPort = 0;

// Everything a frame may count, summed over the shards.
struct Counts {
    std::vector<int64_t> values;
    bool operator==(const Counts &) const = default;
};

Counts countsNow() {
    Counts c;
    for (int port = 0; port < kPorts; port++) {
        ifaceStat_entry e{};
        ifaceStatRead(port, &e);
        // the receive pair is counted before the lane is chosen
        e.rxBytes = e.rxPackets = 0;
        const int64_t *w = &e.txBytes;
        for (size_t i = 0; i < sizeof(e) / sizeof(int64_t) - 2; i++) c.values.push_back(w[i]);
    }
    for (vrf2rib_entry *v : {vrf2rib4_find(1), vrf2rib6_find(1)}) {
        if (v == nullptr) continue;
        auto p = testhost::hits(v->counters);
        c.values.insert(c.values.end(), {p.packets, p.bytes});
    }
    for (int id : {100, 101, 200, 201, 300}) {
        if (neigh_entry *n = neigh_find(id)) {
            auto p = testhost::hits(n->counters);
            c.values.insert(c.values.end(), {p.packets, p.bytes});
        }
    }
    uint32_t addrs4[] = {0x0a020002, 0x0a010002, 0x0a030002, 0x0a090001};
    for (uint32_t a : addrs4)
        if (auto *r = route4_lpm(vrf2rib4_find(1), a))
            for (uint32_t k : {uint32_t(kRouteHits), uint32_t(kRouteSourceHits)}) {
                auto p = testhost::hits(r->counters, k);
                c.values.insert(c.values.end(), {p.packets, p.bytes});
            }
    const uint32_t addr6[4] = {0x20010db8, 0x00020000, 0, 2};
    if (auto *r = route6_lpm(vrf2rib6_find(1), addr6)) {
        auto p = testhost::hits(r->counters, kRouteHits);
        c.values.insert(c.values.end(), {p.packets, p.bytes});
    }
    return c;
}

struct Outcome {
    std::vector<testhost::Sent> sent;
    Counts delta;
    uint32_t hash;
};

Counts minus(const Counts &a, const Counts &b) {
    Counts d = a;
    for (size_t i = 0; i < d.values.size() && i < b.values.size(); i++) d.values[i] -= b.values[i];
    return d;
}

// The test host's context with a data buffer (a frame sent may have taken
// it along): an empty frame delivered gives it a new one.
packetContext &withBuffer() {
    packetContext &ctx = testhost::context();
    if (ctx.data == nullptr) {
        testhost::inject(0, Bytes{});
        testhost::takeSent();
    }
    return ctx;
}

// The frame as a host delivers it.
Outcome received(const Bytes &frame) {
    Counts before = countsNow();
    deliver(inPort, frame);
    Outcome o{testhost::takeSent(), {}, testhost::context().hash};
    o.delta = minus(countsNow(), before);
    return o;
}

// The same frame straight into classification, as receive does after its
// receive counters when the express lane declines.
Outcome classified(const Bytes &frame) {
    packetContext &ctx = withBuffer();
    Counts before = countsNow();
    memcpy(ctx.data + QAREL_HEADROOM, frame.data(), frame.size());
    ctx.stat = ifaceStat[inPort];
    ctx.hash = 0;
    ctx.sgt = 0;
    {
        ReaderSection reading;
        processFrom(&ctx, inPort, kRxEthertypePos, int(frame.size()));
    }
    Outcome o{testhost::takeSent(), {}, ctx.hash};
    o.delta = minus(countsNow(), before);
    return o;
}

// Whether the express lane takes the frame (it is then sent for real).
bool expressTakes(const Bytes &frame) {
    packetContext &ctx = withBuffer();
    memcpy(ctx.data + QAREL_HEADROOM, frame.data(), frame.size());
    ctx.stat = ifaceStat[inPort];
    bool took;
    {
        ReaderSection reading;
        // the lane itself, without the trace test in front of it
        CounterId rx = ifaceBlockOf(ctx.stat);
        int len = int(frame.size());
        took = get16(frame, 12) == 0x0800 ? express::express4(&ctx, rx, inPort, len, nullptr)
                                          : express::express6(&ctx, rx, inPort, len);
    }
    testhost::takeSent();
    return took;
}

V4 v4With(void (*set)(V4 &)) {
    V4 v;
    set(v);
    return v;
}

Bytes frame4(const Bytes &ip) { return eth(kMac0, kHostA, 0x0800, ip); }
Bytes frame6(const Bytes &ip) { return eth(kMac0, kHostA, 0x86dd, ip); }

// The frames every setting is tried with: the lane's own cases and every
// reason it has to decline.
std::vector<std::pair<std::string, Bytes>> frames() {
    std::vector<std::pair<std::string, Bytes>> f;
    f.push_back({"udp4", frame4(udp4(V4{}, 1000, 2000, filler(40)))});
    Bytes tcp = ipv4(v4With([](V4 &v) { v.proto = 6; }), ipframes::tcp(1234, 80, 0x02, {2, 4, 5, 0xb4}));
    fixL4(tcp);
    f.push_back({"tcpSyn4", frame4(tcp)});
    V4 icmp = v4With([](V4 &v) { v.proto = 1; });
    Bytes echo = ipv4(icmp, icmpEcho(8, 77, filler(16)));
    fixL4(echo);
    f.push_back({"icmp4", frame4(echo)});
    Bytes padded = frame4(udp4(V4{}, 1, 2, filler(4)));
    padded.resize(padded.size() + 20, 0xee);
    f.push_back({"padded4", padded});
    Bytes cut = frame4(udp4(V4{}, 1, 2, filler(60)));
    cut.resize(cut.size() - 10);
    f.push_back({"truncated4", cut});
    f.push_back({"options4", frame4(udp4(v4With([](V4 &v) { v.options = {1, 1, 1, 0}; }), 1, 2, filler(40)))});
    for (int ttl : {0, 1, 2, 3, 255}) {
        V4 v;
        v.ttl = ttl;
        f.push_back({"ttl" + std::to_string(ttl), frame4(udp4(v, 1, 2, filler(40)))});
    }
    f.push_back({"rsvp", frame4(ipv4(v4With([](V4 &v) { v.proto = 46; }), filler(40)))});
    f.push_back({"fragment4", frame4(udp4(v4With([](V4 &v) { v.frag = 0x2000; }), 1, 2, filler(40)))});
    f.push_back({"laterFragment4", frame4(udp4(v4With([](V4 &v) { v.frag = 0x0010; }), 1, 2, filler(40)))});
    f.push_back({"noRoute4", frame4(udp4(v4With([](V4 &v) { v.dst = "192.0.2.1"; }), 1, 2, filler(40)))});
    f.push_back({"backOut4", frame4(udp4(v4With([](V4 &v) { v.dst = "10.1.0.2"; }), 1, 2, filler(40)))});
    f.push_back({"routeWithoutNeighbour4", frame4(udp4(v4With([](V4 &v) { v.dst = "10.3.0.2"; }), 1, 2, filler(40)))});
    f.push_back({"local4", frame4(udp4(v4With([](V4 &v) { v.dst = "10.9.0.1"; }), 1, 2, filler(40)))});
    Bytes badVersion = frame4(udp4(V4{}, 1, 2, filler(40)));
    badVersion[14] = 0x65;
    f.push_back({"badVersion4", badVersion});
    Bytes whole = frame4(udp4(V4{}, 1, 2, {}));
    f.push_back({"short4", Bytes(whole.begin(), whole.begin() + 40)});
    f.push_back({"udp6", frame6(udp6(V6{}, 1000, 2000, filler(30)))});
    f.push_back({"hopByHop6", frame6(ipv6(V6{.next = 0}, filler(40)))});
    f.push_back({"fragment6", frame6(ipv6(V6{.next = 44}, filler(40)))});
    for (int h : {1, 2, 3}) f.push_back({"hops" + std::to_string(h), frame6(udp6(V6{.hlim = h}, 1, 2, filler(30)))});
    Bytes cut6 = frame6(udp6(V6{}, 1, 2, filler(30)));
    cut6.resize(cut6.size() - 5);
    f.push_back({"truncated6", cut6});
    f.push_back({"noRoute6", frame6(udp6(V6{.dst = "2001:db8:99::1"}, 1, 2, filler(30)))});
    return f;
}

struct Setting {
    std::string name;
    std::vector<std::string> lines;
    bool declines;  // the express lane must leave the plain UDP frames to the full path
    // A setting of one feature entry: the lane declines per family, and the
    // entry's predicate must be on for the record the setting touched.
    bool byFamily = false;
    bool declines4 = false, declines6 = false;
    const FeatureEntry *feature = nullptr;
    int port = 0;  // the port the entry's line names
    // Frames are received on this port; the feature settings take port 2
    // (routed in VRF 1 too), since a rate policer cannot be named for port 0
    // (its rateIn would be 0, the value for none).
    int in = 0;
    // The lines run again before each run of a frame: the state a feature
    // keeps per frame (MACsec packet numbers) starts the same for both.
    bool again = false;
    // A change of port 0's record stored after the lines (states the
    // commands do not make).
    void (*edit)(port2vrf_entry &) = nullptr;
};

// Steps whose features act on frames received on a port (and its VRF).
bool inputSide(FeatureStep s) { return s != FeatureStep::Output4 && s != FeatureStep::Output6 && s != FeatureStep::OutputPort; }
bool vrfStep(FeatureStep s) { return s == FeatureStep::Vrf4 || s == FeatureStep::Vrf6; }

std::string withIds(std::string line, int port) {
    for (auto [word, id] : {std::pair<std::string, int>{"PORT", port}, {"VRF", 1}})
        for (size_t at; (at = line.find(word)) != std::string::npos;) line.replace(at, word.size(), std::to_string(id));
    return line;
}

// The permission bits the entry's line takes away from the port it names:
// those of every entry switched on by the same line.
uint32_t blockedBy(const FeatureEntry &f) {
    uint32_t bits = 0;
    for (const FeatureEntry &g : kFeatures)
        if (std::string(g.sample) == f.sample) bits |= featureBlocks(g.step);
    return bits;
}

// One setting per feature entry on the side it belongs to (input features
// on the receiving port 0, output features on the sending port 1, VRF
// features in VRF 1), and one with the entry's line on the other port,
// where only the entries of that side may stop the lane.
std::vector<Setting> featureSettings() {
    std::vector<Setting> out;
    for (const FeatureEntry &f : kFeatures) {
        std::string name;
        for (char c : std::string(f.name)) name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
        for (bool own : {true, false}) {
            if (!own && vrfStep(f.step)) continue;  // both ports are in VRF 1
            int port = inputSide(f.step) == own ? 2 : 1;
            Setting s{"feature_" + name + (own ? "" : "_otherSide"), {withIds(f.sample, port)}, false};
            s.byFamily = true;
            s.in = 2;
            s.again = true;
            s.feature = own ? &f : nullptr;
            s.port = port;
            for (const FeatureEntry &g : kFeatures) {
                if (std::string(g.sample) != f.sample) continue;
                if (!vrfStep(g.step) && inputSide(g.step) != (port == s.in)) continue;
                uint32_t b = featureBlocks(g.step);
                s.declines4 |= (b & (kExpressIn4 | kExpressOut4)) != 0;
                s.declines6 |= (b & (kExpressIn6 | kExpressOut6)) != 0;
            }
            out.push_back(s);
        }
    }
    return out;
}

void PrintTo(const Setting &s, std::ostream *os) { *os << s.name; }

class ExpressLane : public Fixture, public ::testing::WithParamInterface<Setting> {};

TEST_P(ExpressLane, MatchesTheFullPath) {
    testhost::commands({
        "route4 add 10.3.0.0 16 300 x 1",  // neighbour 300 does not exist
        "myaddr4 add 10.9.0.1 32 x 1",
    });
    setPunts(1000000);
    const Setting &setting = GetParam();
    inPort = setting.in;
    if (inPort != 0) routedPort(inPort, 1);
    uint64_t before = portExpressOf(setting.port);
    testhost::commands(setting.lines);
    if (setting.edit != nullptr) routedPort(0, 1, setting.edit);
    bool plainTaken4 = expressTakes(frame4(udp4(V4{}, 1000, 2000, filler(40))));
    bool plainTaken6 = expressTakes(frame6(udp6(V6{}, 1000, 2000, filler(30))));
    EXPECT_EQ(plainTaken4, !(setting.byFamily ? setting.declines4 : setting.declines));
    EXPECT_EQ(plainTaken6, !(setting.byFamily ? setting.declines6 : setting.declines));
    if (const FeatureEntry *f = setting.feature) {
        // the entry's predicate sees the feature on, and the port's word
        // lost exactly the bits of the entries its line switched on
        port2vrf_entry *p = port2vrf_find(setting.port);
        ASSERT_NE(p, nullptr);
        const vrf2rib_entry *v = f->step == FeatureStep::Vrf4   ? vrf2rib4_find(1)
                                 : f->step == FeatureStep::Vrf6 ? vrf2rib6_find(1)
                                                                : nullptr;
        EXPECT_TRUE(f->on(*p, v));
        if (!vrfStep(f->step)) {
            EXPECT_EQ(portExpressOf(setting.port), before & ~uint64_t(blockedBy(*f)));
        }
    }
    for (const auto &[name, frame] : frames()) {
        SCOPED_TRACE(name);
        if (setting.again) testhost::commands(setting.lines);
        Outcome a = received(frame);
        if (setting.again) testhost::commands(setting.lines);
        Outcome b = classified(frame);
        ASSERT_EQ(a.sent.size(), b.sent.size());
        for (size_t i = 0; i < a.sent.size(); i++) {
            EXPECT_EQ(a.sent[i].port, b.sent[i].port);
            EXPECT_EQ(a.sent[i].frame, b.sent[i].frame);
        }
        EXPECT_EQ(a.delta, b.delta);
        EXPECT_EQ(a.hash, b.hash);
    }
}

const std::string kPermitAll = " 10 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0";
const std::string kPermitAll6 = " 10 permit 0 0 :: :: :: :: 0 0 0 0 0 0 0 0 0 0";

INSTANTIATE_TEST_SUITE_P(Features, ExpressLane, ::testing::ValuesIn(featureSettings()),
                         [](const ::testing::TestParamInfo<Setting> &info) { return info.param.name; });

// Every entry of the feature table is run by the step it names, and only
// by it, and its line is a command after which the permissions are
// recomputed.
TEST(FeatureTable, EveryEntryRunByItsStep) {
    for (const FeatureEntry &f : kFeatures) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(featureRunners(f.id), 1u << unsigned(f.step));
        std::string command(f.sample, strcspn(f.sample, " "));
        EXPECT_TRUE(commandSwitchesFeatures(command.c_str())) << command;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ExpressLane,
    ::testing::Values(
        Setting{"plain", {}, false},
        Setting{"inacl", {"inacl4 add 0" + kPermitAll, "inacl6 add 0" + kPermitAll6}, true},
        Setting{"outacl", {"outacl4 add 1" + kPermitAll, "outacl6 add 1" + kPermitAll6}, true},
        Setting{"mssIn", {"tcpmss4in add 0 1000", "tcpmss6in add 0 1000"}, true},
        Setting{"ttlOut", {"ttlset4out add 1 9", "ttlset6out add 1 9"}, true},
        Setting{"pmtudOut", {"pmtud4out add 1 60", "pmtud6out add 1 60"}, true},
        Setting{"verify", {"verify4 add 0 1", "verify6 add 0 1"}, true},
        Setting{"sgtset", {"sgtset add 0 5"}, true},
        Setting{"monitor", {"monitor add 0 3 0 0 1 64"}, true},
        Setting{"nat", {"natcfg4 add 1" + kPermitAll, "natcfg6 add 1" + kPermitAll6}, true},
        Setting{"vlanOut",
                {"portvlan add 100 1 7", std::string("neigh4 add 200 10.2.0.2 ") + kHostB + " 1 " + kMac1 + " 100",
                 std::string("neigh6 add 201 2001:db8:2::2 ") + kHostB + " 1 " + kMac1 + " 100"},
                true},
        Setting{"bridged", {"portbridge add 0 5"}, true},
        // a port that is not routed keeps VRF 0: where VRF 0 has routes, its
        // frames still are not routed
        Setting{"bridgedBesideVrf0", {"portbridge add 0 5", "route4 add 10.2.0.0 16 200 x 0", "route6 add 2001:db8:2:: 48 201 x 0"}, true},
        // a record in bridge mode that still names VRF 1: only the mode
        // keeps the lane away
        [] {
            Setting s{"bridgedRecordWithVrf", {}, true};
            s.edit = [](port2vrf_entry &e) {
                e.command = kPortBridge;
                e.bridge = 5;
            };
            return s;
        }(),
        // bridged and routed again: the lane is back
        Setting{"routedAgain", {"portbridge add 0 5", "portvrf add 0 1"}, false}),
    [](const ::testing::TestParamInfo<Setting> &info) { return info.param.name; });

}  // namespace

namespace {

// A change to the next hop of the route of frame (lines, then the outcome).
struct HopStep {
    const char *name;
    std::vector<std::string> lines;
    std::string to;      // empty: nothing sent on port 1
    bool lane;           // the lane takes the frame
    size_t drainAfter;   // retired storage freed after this many lines (a released class is free again)
};

// Runs the steps in order; after each, the frame goes frame by frame twice
// (the second from the thread's checks), then in a burst.
void hopSteps(const Bytes &frame, const std::vector<HopStep> &steps) {
    // the destination MAC of the one frame sent on port 1, or empty
    auto sentTo = [](const std::vector<testhost::Sent> &sent) {
        if (sent.size() != 1 || sent[0].port != 1) return Bytes{};
        return Bytes(sent[0].frame.begin(), sent[0].frame.begin() + 6);
    };
    auto burst = [&](const Bytes &f) {
        packetContext &ctx = withBuffer();
        void *handle = nullptr;
        unsigned char *buffer = nullptr;
        EXPECT_EQ(allocPack(&handle, &buffer, QAREL_BUFFER_SIZE, ctx.scar), 0);
        memcpy(buffer + QAREL_HEADROOM, f.data(), f.size());
        int length = int(f.size()), port = 0;
        processDataBurst(&ctx, &buffer, &handle, &length, &port, 1);
        return testhost::takeSent();
    };
    for (const HopStep &s : steps) {
        SCOPED_TRACE(s.name);
        for (size_t i = 0; i < s.lines.size(); i++) {
            if (s.drainAfter != 0 && i == s.drainAfter) retireDrain();
            testhost::command(s.lines[i]);
        }
        const Bytes to = s.to.empty() ? Bytes{} : ipframes::mac(s.to.c_str());
        for (int i = 0; i < 2; i++) {
            deliver(0, frame);
            EXPECT_EQ(sentTo(testhost::takeSent()), to);
        }
        EXPECT_EQ(sentTo(burst(frame)), to);
        EXPECT_EQ(expressTakes(frame), s.lane);
    }
}

const std::string b2 = "02:00:00:00:0b:02", d1 = "02:00:00:00:0d:01", d2 = "02:00:00:00:0d:02";

// Whether a frame the lane declines is handed to send2neigh (it is then
// sent for real).
bool handedOver(const Bytes &frame) {
    packetContext &ctx = withBuffer();
    memcpy(ctx.data + QAREL_HEADROOM, frame.data(), frame.size());
    ctx.stat = ifaceStat[inPort];
    bool handed;
    {
        ReaderSection reading;
        handed = express::handOver<4>(&ctx, ifaceBlockOf(ctx.stat), inPort, int(frame.size()), nullptr, nullptr, true);
    }
    testhost::takeSent();
    return handed;
}

// Frames handed in alone and routed to a tunnel neighbour go from the
// express lane's checks to send2neigh when the tunnel's interface has a
// record and no output feature of the family (its port's features are
// send2neigh's to run): the frames sent, every counter and the flow hash
// come out as on the full path; an interface without a record, or an output
// feature on it, leaves them to the full path.  A burst leaves them to the
// full path as well, with the same result.  (Plain neighbours on ports with
// MACsec, VLAN tags or bundles are handed over too: the ExpressLane settings
// compare those with the full path.)
TEST_F(Fixture, TunnelNeighboursAreHandedOnAsTheFullPathWould) {
    const std::string gre = "gre4 add 300 130 1 10.9.0.1 10.2.0.9 " + std::string(kHostB) + " 1 " + kMac1;
    struct Step {
        const char *name;
        std::vector<std::string> lines;
        bool taken;  // by the lane
        bool sent;   // the full path drops frames for an interface without a record
    };
    const Step steps[] = {
        {"interface without a record", {gre, "route4 add 10.3.0.0 16 300 x 1"}, false, false},
        {"interface with its record", {"portvrf add 130 1"}, true, true},
        {"output feature on the port only", {"outacl4 add 1" + kPermitAll}, true, true},
        {"output feature on the interface", {"outacl4 add 130" + kPermitAll}, false, true},
    };
    Bytes first = frame4(udp4(v4With([](V4 &v) { v.dst = "10.3.0.2"; }), 1000, 2000, filler(40)));
    Bytes second = frame4(udp4(v4With([](V4 &v) { v.dst = "10.3.0.7"; }), 1001, 2002, filler(300)));
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        testhost::commands(step.lines);
        EXPECT_FALSE(expressTakes(first));
        EXPECT_EQ(handedOver(first), step.taken);
        for (const Bytes &frame : {first, second}) {
            Outcome a = received(frame), b = classified(frame);
            ASSERT_EQ(a.sent.size(), step.sent ? 1u : 0u);
            ASSERT_EQ(b.sent.size(), a.sent.size());
            if (step.sent) {
                EXPECT_EQ(a.sent[0].port, b.sent[0].port);
                EXPECT_EQ(a.sent[0].frame, b.sent[0].frame);
            }
            EXPECT_EQ(a.delta, b.delta);
            EXPECT_EQ(a.hash, b.hash);
        }
        // Both frames in one burst against both through classification.
        Counts before = countsNow();
        packetContext &ctx = withBuffer();
        unsigned char *buffers[2];
        void *handles[2];
        int lengths[2], ports[2] = {0, 0};
        for (int i = 0; i < 2; i++) {
            const Bytes &f = i == 0 ? first : second;
            ASSERT_EQ(allocPack(&handles[i], &buffers[i], QAREL_BUFFER_SIZE, ctx.scar), 0);
            memcpy(buffers[i] + QAREL_HEADROOM, f.data(), f.size());
            lengths[i] = int(f.size());
        }
        processDataBurst(&ctx, buffers, handles, lengths, ports, 2);
        auto burstSent = testhost::takeSent();
        Counts burstDelta = minus(countsNow(), before);
        uint32_t burstHash = ctx.hash;
        before = countsNow();
        Outcome b1 = classified(first), b2 = classified(second);
        Counts classifiedDelta = minus(countsNow(), before);
        ASSERT_EQ(burstSent.size(), step.sent ? 2u : 0u);
        ASSERT_EQ(b1.sent.size() + b2.sent.size(), burstSent.size());
        if (step.sent) {
            EXPECT_EQ(burstSent[0].frame, b1.sent[0].frame);
            EXPECT_EQ(burstSent[1].frame, b2.sent[0].frame);
        }
        EXPECT_EQ(burstDelta, classifiedDelta);
        EXPECT_EQ(burstHash, b2.hash);
    }
}

}  // namespace

// A packet thread keeps its checks of next hops from frame to frame and
// burst to burst: a neighbour changed or removed, its port given an output
// feature, and a next hop class handed over to another next hop must each
// reach the next frame.
TEST_F(Fixture, NextHopChangesReachTheNextFrame) {
    hopSteps(frame4(udp4(V4{}, 1000, 2000, filler(40))),
             {
                 {"as set up", {}, kHostB, true, 0},
                 {"neighbour's MAC changed", {"neigh4 add 200 10.2.0.2 " + b2 + " 1 " + kMac1 + " 1"}, b2, true, 0},
                 {"route's class handed to another next hop",
                  {"route4 del 10.2.0.0 16 200 x 1", "neigh4 del 200 10.2.0.2 " + b2 + " 1 " + kMac1 + " 1",
                   "neigh4 add 400 10.2.0.4 " + d1 + " 1 " + kMac1 + " 1", "route4 add 10.2.0.0 16 400 x 1"},
                  d1, true, 2},
                 {"neighbour removed", {"neigh4 del 400 10.2.0.4 " + d1 + " 1 " + kMac1 + " 1"}, "", false, 0},
                 {"neighbour back", {"neigh4 add 400 10.2.0.4 " + d2 + " 1 " + kMac1 + " 1"}, d2, true, 0},
                 {"output feature on its port", {"outacl4 add 1" + kPermitAll}, d2, false, 0},
             });
}

// The same for IPv6, whose next hops a thread checks in the same pass as
// IPv4's: an output feature of the other family leaves the lane open.
TEST_F(Fixture, Ipv6NextHopChangesReachTheNextFrame) {
    hopSteps(frame6(udp6(V6{}, 1000, 2000, filler(30))),
             {
                 {"as set up", {}, kHostB, true, 0},
                 {"neighbour's MAC changed", {"neigh6 add 201 2001:db8:2::2 " + b2 + " 1 " + kMac1 + " 1"}, b2, true,
                  0},
                 {"route's class handed to another next hop",
                  {"route6 del 2001:db8:2:: 48 201 x 1", "neigh6 del 201 2001:db8:2::2 " + b2 + " 1 " + kMac1 + " 1",
                   "neigh6 add 401 2001:db8:2::4 " + d1 + " 1 " + kMac1 + " 1", "route6 add 2001:db8:2:: 48 401 x 1"},
                  d1, true, 2},
                 {"neighbour removed", {"neigh6 del 401 2001:db8:2::4 " + d1 + " 1 " + kMac1 + " 1"}, "", false, 0},
                 {"neighbour back", {"neigh6 add 401 2001:db8:2::4 " + d2 + " 1 " + kMac1 + " 1"}, d2, true, 0},
                 {"IPv4 output feature on its port", {"outacl4 add 1" + kPermitAll}, d2, true, 0},
                 {"IPv6 output feature on its port", {"outacl6 add 1" + kPermitAll6}, d2, false, 0},
             });
}

// A packet thread keeps the receiving port of its frames handed in alone
// (its VRFs and counter block) from frame to frame: the port named again
// (new counters), moved to another VRF, and a context that names another
// port's counters must each reach the next frame.
TEST_F(Fixture, ReceivingPortChangesReachTheNextFrame) {
    const Bytes frame = frame4(udp4(V4{}, 1000, 2000, filler(40)));
    const std::string other = "02:00:00:00:0e:01";
    struct Step {
        const char *name;
        std::function<void()> change;
        int statPort;    // the port whose counters the context names
        std::string to;  // the destination MAC the frame leaves port 1 with
    };
    const Step steps[] = {
        {"as set up", [] {}, 0, kHostB},
        {"port named again", [] { ASSERT_NE(initIface(0, ifaceName[0]), nullptr); }, 0, kHostB},
        {"port in another VRF",
         [&] {
             testhost::commands({"neigh4 add 300 10.2.0.3 " + other + " 2 " + kMac1 + " 1",
                                 "route4 add 10.2.0.0 16 300 x 2", "portvrf add 0 2"});
         },
         0, other},
        {"context naming another port's counters", [] {}, 2, other},
    };
    auto counts = [](int port) {
        ifaceStat_entry e{};
        EXPECT_EQ(ifaceStatRead(port, &e), 0);
        return std::pair<int64_t, int64_t>{e.rxPackets, e.ipv4Packets};
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        for (int i = 0; i < 2; i++) deliver(0, frame);  // the thread's checks hold the port
        testhost::takeSent();
        s.change();
        auto before0 = counts(0), beforeStat = counts(s.statPort);
        packetContext &ctx = withBuffer();
        memcpy(ctx.data + QAREL_HEADROOM, frame.data(), frame.size());
        ctx.stat = ifaceStat[s.statPort];
        processDataPacket(&ctx, int(frame.size()), 0);
        auto sent = testhost::takeSent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].port, 1);
        EXPECT_EQ(Bytes(sent[0].frame.begin(), sent[0].frame.begin() + 6), ipframes::mac(s.to.c_str()));
        auto after0 = counts(0), afterStat = counts(s.statPort);
        EXPECT_EQ(afterStat.first - beforeStat.first, 1);
        EXPECT_EQ(afterStat.second - beforeStat.second, 1);
        if (s.statPort != 0) {
            EXPECT_EQ(after0, before0);
        }
        if (std::string(s.name) == "port named again") {
            EXPECT_EQ(after0, (std::pair<int64_t, int64_t>{1, 1}));
        }
    }
}

// A port named again (initIface) starts its counters from zero in a new
// block: the thread's next hop checks, which keep the sending port's transmit
// pair, must count the next frame of either family there, frame by frame and
// in a burst.
TEST_F(Fixture, SendingPortNamedAgainCountsTheNextFrame) {
    auto txPackets = [] {
        ifaceStat_entry e{};
        EXPECT_EQ(ifaceStatRead(1, &e), 0);
        return e.txPackets;
    };
    for (const Bytes &frame : {frame4(udp4(V4{}, 1000, 2000, filler(40))), frame6(udp6(V6{}, 1000, 2000, filler(30)))}) {
        for (bool inBurst : {false, true}) {
            SCOPED_TRACE(std::string(frame[12] == 0x08 ? "IPv4, " : "IPv6, ") + (inBurst ? "burst" : "frame by frame"));
            for (int i = 0; i < 2; i++) deliver(0, frame);  // the thread's checks hold port 1
            ASSERT_EQ(testhost::takeSent().size(), 2u);
            ASSERT_NE(initIface(1, ifaceName[1]), nullptr);
            EXPECT_EQ(txPackets(), 0);
            if (inBurst) {
                packetContext &ctx = withBuffer();
                void *handle = nullptr;
                unsigned char *buffer = nullptr;
                ASSERT_EQ(allocPack(&handle, &buffer, QAREL_BUFFER_SIZE, ctx.scar), 0);
                memcpy(buffer + QAREL_HEADROOM, frame.data(), frame.size());
                int length = int(frame.size()), port = 0;
                processDataBurst(&ctx, &buffer, &handle, &length, &port, 1);
            } else {
                deliver(0, frame);
            }
            ASSERT_EQ(testhost::takeSent().size(), 1u);
            EXPECT_EQ(txPackets(), 1);
            EXPECT_TRUE(expressTakes(frame));
        }
    }
}
