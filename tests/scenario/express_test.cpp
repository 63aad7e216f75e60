// The express lane against the full path: every frame of a varied set is
// received once as a host delivers it (the express lane takes it where it
// may) and once handed straight to classification; the frames sent, every
// counter and the flow hash must come out the same, under each of a range
// of port, VRF and neighbour settings.  Where a setting switches on a
// feature, the express lane must decline.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/retire.h"
#include "ingress/express.h"
#include "runtime/ifacestat.h"
#include "support/router.h"

using namespace router;
using namespace ipframes;

namespace {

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
    deliver(0, frame);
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
    ctx.stat = ifaceStat[0];
    ctx.hash = 0;
    ctx.sgt = 0;
    {
        ReaderSection reading;
        processFrom(&ctx, 0, kRxEthertypePos, int(frame.size()));
    }
    Outcome o{testhost::takeSent(), {}, ctx.hash};
    o.delta = minus(countsNow(), before);
    return o;
}

// Whether the express lane takes the frame (it is then sent for real).
bool expressTakes(const Bytes &frame) {
    packetContext &ctx = withBuffer();
    memcpy(ctx.data + QAREL_HEADROOM, frame.data(), frame.size());
    ctx.stat = ifaceStat[0];
    bool took;
    {
        ReaderSection reading;
        // the lane itself, without the trace test in front of it
        CounterId rx = ifaceBlockOf(ctx.stat);
        int len = int(frame.size());
        took = get16(frame, 12) == 0x0800 ? express::express4(&ctx, rx, 0, len, nullptr)
                                          : express::express6(&ctx, rx, 0, len);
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
    const char *name;
    std::vector<std::string> lines;
    bool declines;  // the express lane must leave the plain UDP frames to the full path
};

class ExpressLane : public Fixture, public ::testing::WithParamInterface<Setting> {};

TEST_P(ExpressLane, MatchesTheFullPath) {
    testhost::commands({
        "route4 add 10.3.0.0 16 300 x 1",  // neighbour 300 does not exist
        "myaddr4 add 10.9.0.1 32 x 1",
    });
    setPunts(1000000);
    testhost::commands(GetParam().lines);
    bool plainTaken4 = expressTakes(frame4(udp4(V4{}, 1000, 2000, filler(40))));
    bool plainTaken6 = expressTakes(frame6(udp6(V6{}, 1000, 2000, filler(30))));
    EXPECT_EQ(plainTaken4, !GetParam().declines);
    EXPECT_EQ(plainTaken6, !GetParam().declines);
    for (const auto &[name, frame] : frames()) {
        SCOPED_TRACE(name);
        Outcome a = received(frame);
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
        // bridged and routed again: the lane is back
        Setting{"routedAgain", {"portbridge add 0 5", "portvrf add 0 1"}, false}),
    [](const ::testing::TestParamInfo<Setting> &info) { return std::string(info.param.name); });

}  // namespace
