// The burst entry: a burst ends every frame as the same frames one by one
// through processDataPacket do (outputs, order, counters), hands back the
// buffers the library did not keep, leaves the context's own buffer, and
// processes each frame in the context's data buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/router.h"

namespace {

using namespace router;
using namespace ipframes;

struct Outcome {
    std::vector<testhost::Sent> sent;
    ifaceStat_entry port0, port1, cpu;
};

Outcome outcome() {
    Outcome o;
    o.sent = testhost::takeSent();
    ifaceStatRead(0, &o.port0);
    ifaceStatRead(1, &o.port1);
    ifaceStatRead(kCpu, &o.cpu);
    return o;
}

int64_t diff(const ifaceStat_entry &a, const ifaceStat_entry &b, int64_t ifaceStat_entry::*f) { return b.*f - a.*f; }

TEST_F(Fixture, BurstEndsEveryFrameAsSinglePacketsDo) {
    V4 routed, unrouted;
    routed.dst = "10.2.3.4";
    unrouted.dst = "10.7.0.1";
    unrouted.ttl = 1;  // expires: punted
    V6 routed6;
    routed6.dst = "2001:db8:2::9";
    const std::vector<Bytes> frames = {
        eth(kMac0, kHostA, 0x0800, udp4(routed, 1, 2, filler(30))),
        eth(kMac0, kHostA, 0x88b5, filler(46)),  // unknown ethertype: punted
        eth(kMac0, kHostA, 0x86dd, udp6(routed6, 3, 4, filler(30))),
        eth(kMac0, kHostA, 0x0800, udp4(unrouted, 1, 2, filler(30))),
        Bytes(10, 0),  // runt: dropped
        eth(kMac0, kHostA, 0x0800, udp4(routed, 5, 6, filler(400))),
    };
    const std::vector<int> ports = {0, 0, 0, 0, 0, 1};
    setPunts(100);

    Outcome start = outcome();
    for (size_t i = 0; i < frames.size(); i++) deliver(ports[i], frames[i]);
    Outcome single = outcome();

    packetContext &ctx = testhost::context();
    unsigned char *ownData = ctx.data;
    std::vector<unsigned char *> buffers(frames.size());
    std::vector<void *> handles(frames.size());
    std::vector<int> lengths(frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
        ASSERT_EQ(allocPack(&handles[i], &buffers[i], QAREL_BUFFER_SIZE, ctx.scar), 0);
        memcpy(buffers[i] + QAREL_HEADROOM, frames[i].data(), frames[i].size());
        lengths[i] = int(frames[i].size());
    }
    testhost::keepSentBuffers(true);
    processDataBurst(&ctx, buffers.data(), handles.data(), lengths.data(), ports.data(), int(frames.size()));
    testhost::keepSentBuffers(false);
    Outcome burst = outcome();
    EXPECT_EQ(ctx.data, ownData);

    ASSERT_EQ(burst.sent.size(), single.sent.size());
    for (size_t i = 0; i < single.sent.size(); i++) {
        EXPECT_EQ(burst.sent[i].port, single.sent[i].port) << i;
        EXPECT_EQ(burst.sent[i].frame, single.sent[i].frame) << i;
    }
    for (auto f : {&ifaceStat_entry::rxPackets, &ifaceStat_entry::rxBytes, &ifaceStat_entry::txPackets,
                   &ifaceStat_entry::dropPackets, &ifaceStat_entry::dropBytes, &ifaceStat_entry::ipv4Packets,
                   &ifaceStat_entry::ipv6Packets}) {
        EXPECT_EQ(diff(single.port0, burst.port0, f), diff(start.port0, single.port0, f));
        EXPECT_EQ(diff(single.port1, burst.port1, f), diff(start.port1, single.port1, f));
        EXPECT_EQ(diff(single.cpu, burst.cpu, f), diff(start.cpu, single.cpu, f));
    }
    EXPECT_EQ(diff(single.port0, burst.port0, &ifaceStat_entry::rxPackets), 5);
    // Sent and punted frames were kept by the host; the runt's buffer is
    // handed back.
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(buffers[i], nullptr) << i;
    EXPECT_NE(buffers[4], nullptr);
    EXPECT_NE(handles[4], nullptr);
}

// Delivers frames on port 0 one by one, then the same frames as one burst:
// the frames sent, every counter of the ports and the counters counted()
// gives must come out the same, and the context's flow hash word must be
// the last frame's.  Returns how many frames left on port 1.
int64_t expectBurstAsSingles(const std::vector<Bytes> &frames, const std::function<std::vector<int64_t>()> &counted) {
    std::vector<int64_t> hits0 = counted();
    Outcome start = outcome();
    for (const Bytes &f : frames) deliver(0, f);
    Outcome single = outcome();
    std::vector<int64_t> hits1 = counted();

    packetContext &ctx = testhost::context();
    uint32_t singleHash = ctx.hash;
    ctx.hash = ~singleHash;
    std::vector<unsigned char *> buffers(frames.size());
    std::vector<void *> handles(frames.size());
    std::vector<int> lengths(frames.size()), ports(frames.size(), 0);
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(allocPack(&handles[i], &buffers[i], QAREL_BUFFER_SIZE, ctx.scar), 0);
        memcpy(buffers[i] + QAREL_HEADROOM, frames[i].data(), frames[i].size());
        lengths[i] = int(frames[i].size());
    }
    processDataBurst(&ctx, buffers.data(), handles.data(), lengths.data(), ports.data(), int(frames.size()));
    Outcome burst = outcome();
    std::vector<int64_t> hits2 = counted();
    EXPECT_EQ(ctx.hash, singleHash);

    EXPECT_EQ(burst.sent.size(), single.sent.size());
    for (size_t i = 0; i < single.sent.size() && i < burst.sent.size(); i++) {
        EXPECT_EQ(burst.sent[i].port, single.sent[i].port) << i;
        EXPECT_EQ(burst.sent[i].frame, single.sent[i].frame) << i;
    }
    for (auto f : {&ifaceStat_entry::rxPackets, &ifaceStat_entry::rxBytes, &ifaceStat_entry::txPackets,
                   &ifaceStat_entry::txBytes, &ifaceStat_entry::dropPackets, &ifaceStat_entry::dropBytes,
                   &ifaceStat_entry::ipv4Packets, &ifaceStat_entry::ipv4Bytes, &ifaceStat_entry::ipv6Packets,
                   &ifaceStat_entry::ipv6Bytes}) {
        EXPECT_EQ(diff(single.port0, burst.port0, f), diff(start.port0, single.port0, f));
        EXPECT_EQ(diff(single.port1, burst.port1, f), diff(start.port1, single.port1, f));
        EXPECT_EQ(diff(single.cpu, burst.cpu, f), diff(start.cpu, single.cpu, f));
    }
    EXPECT_EQ(hits1.size(), hits0.size());
    EXPECT_EQ(hits2.size(), hits0.size());
    for (size_t i = 0; i < hits0.size() && i < hits1.size() && i < hits2.size(); i++)
        EXPECT_EQ(hits2[i] - hits1[i], hits1[i] - hits0[i]) << i;
    return diff(start.port1, single.port1, &ifaceStat_entry::txPackets);
}

std::string ip4Text(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
           "." + std::to_string(a & 255);
}

// A burst whose first frame comes from a port with a wide IPv4 table takes
// the staged path (every frame's lookups loaded ahead, the route's counter
// pair from the record's handle): its frames, mixed with frames that leave
// the lane, end as they do one by one, VRF and route counters included.
TEST_F(Fixture, BurstThroughAWideTableEndsEveryFrameAsSinglePacketsDo) {
    vrf2rib_entry *v = vrf2rib4_find(1);
    ASSERT_NE(v, nullptr);
    // A /25 in each of 20k /24s below 20.0.0.0 widens the direct table.
    route4_entry r{};
    r.maskLen = 25;
    r.command = kRouteNexthop;
    r.nexthop = 200;
    for (uint32_t i = 0; i < 20000; i++) {
        r.addr = 0x14000000u + (i << 8);
        route4_set(1, r);
    }
    // One route sends to a next hop without neighbour: the lane declines
    // its frames after their lookup.
    r.addr = 0x14006300;
    r.nexthop = 999;
    route4_set(1, r);
    ASSERT_EQ(v->fib4->table->topBits, 24);
    setPunts(100);

    // Unrouted (30.0.0.1), expiring (20.0.1.6) and unresolved (20.0.99.5)
    // frames leave the lane; the one to 20.0.78.5 carries Ethernet padding.
    const std::vector<uint32_t> dsts = {0x14000105, 0x0a020304, 0x14004e05, 0x1e000001, 0x14000175,
                                        0x14000105, 0x14000106, 0x14002a10, 0x14006305};
    std::vector<std::string> texts;
    for (uint32_t a : dsts) texts.push_back(ip4Text(a));
    std::vector<Bytes> frames;
    for (size_t i = 0; i < dsts.size(); i++) {
        V4 h;
        h.dst = texts[i].c_str();
        if (i == 6) h.ttl = 1;
        frames.push_back(eth(kMac0, kHostA, 0x0800, udp4(h, int(i), 2, filler(30 + int(i)))));
        if (i == 2) frames.back().resize(frames.back().size() + 12, 0);
    }
    V6 small;
    small.dst = "2001:db8:2::9";  // a small IPv6 table: the lane as usual
    frames.insert(frames.begin() + 3, eth(kMac0, kHostA, 0x86dd, udp6(small, 3, 4, filler(30))));
    frames.insert(frames.begin() + 4, eth(kMac0, kHostA, 0x86dd, filler(60)));  // not IPv6 inside
    frames.insert(frames.begin() + 6, Bytes(10, 0));                          // runt
    int64_t sent = expectBurstAsSingles(frames, [&] {
        auto p = testhost::hits(v->counters);
        std::vector<int64_t> h = {p.packets, p.bytes};
        for (uint32_t a : dsts)
            if (route4_entry *e = route4_lpm(v, a)) {
                auto q = testhost::hits(e->counters, kRouteHits);
                h.insert(h.end(), {q.packets, q.bytes});
            }
        return h;
    });
    // 20.0.1.5 twice, 10.2.3.4, 20.0.78.5, 20.0.1.117, 20.0.42.16 and the
    // IPv6 frame went out on port 1.
    EXPECT_EQ(sent, 7);
}

// Small tables take the stages too; the lane computes the flow hash word
// only for a burst's last frame, which the context keeps as one by one.
TEST_F(Fixture, BurstThroughASmallTableKeepsTheLastFramesFlowHash) {
    V4 routed;
    routed.dst = "10.2.3.4";
    V6 routed6;
    routed6.dst = "2001:db8:2::9";
    for (const auto &last : {eth(kMac0, kHostA, 0x0800, udp4(routed, 7, 8, filler(30))),
                             eth(kMac0, kHostA, 0x86dd, udp6(routed6, 9, 10, filler(30)))}) {
        const std::vector<Bytes> frames = {eth(kMac0, kHostA, 0x0800, udp4(routed, 1, 2, filler(30))),
                                           eth(kMac0, kHostA, 0x86dd, udp6(routed6, 3, 4, filler(30))), last};
        EXPECT_EQ(expectBurstAsSingles(frames, [] { return std::vector<int64_t>{}; }), 3);
        EXPECT_NE(testhost::context().hash, 0u);
    }
}

// The same for a wide IPv6 table: the staged path looks the frames up level
// by level over the burst.
TEST_F(Fixture, BurstThroughAWideIpv6TableEndsEveryFrameAsSinglePacketsDo) {
    vrf2rib_entry *v = vrf2rib6_find(1);
    ASSERT_NE(v, nullptr);
    // 5000 /64s below 2001:db8:3::/48.
    route6_entry r{};
    r.maskLen = 64;
    r.command = kRouteNexthop;
    r.nexthop = 201;
    for (uint32_t i = 0; i < 5000; i++) {
        uint32_t a[4] = {0x20010db8, 0x00030000u + i, 0, 0};
        memcpy(r.addr, a, sizeof(a));
        route6_set(1, r);
    }
    // And one to a next hop without neighbour: declined after its lookup.
    uint32_t unresolved[4] = {0x20010db8, 0x00031388, 0, 0};
    memcpy(r.addr, unresolved, sizeof(unresolved));
    r.nexthop = 999;
    route6_set(1, r);
    ASSERT_GE(v->fib6->routes, kFib6WideRoutes);
    setPunts(100);

    struct Dst {
        const char *text;
        uint32_t words[4];
    };
    const std::vector<Dst> dsts = {
        {"2001:db8:3:5::1", {0x20010db8, 0x00030005, 0, 1}},
        {"2001:db8:2::9", {0x20010db8, 0x00020000, 0, 9}},
        {"2001:db8:3:1387::7", {0x20010db8, 0x00031387, 0, 7}},
        {"2001:db8:9::1", {0x20010db8, 0x00090000, 0, 1}},  // unrouted
        {"2001:db8:3:5::2", {0x20010db8, 0x00030005, 0, 2}},
        {"2001:db8:3:6::1", {0x20010db8, 0x00030006, 0, 1}},  // hop limit 1
        {"2001:db8:3:1388::5", {0x20010db8, 0x00031388, 0, 5}},  // no neighbour
    };
    std::vector<Bytes> frames;
    for (size_t i = 0; i < dsts.size(); i++) {
        V6 h;
        h.dst = dsts[i].text;
        if (i == 5) h.hlim = 1;
        frames.push_back(eth(kMac0, kHostA, 0x86dd, udp6(h, int(i), 4, filler(30 + int(i)))));
        if (i == 2) frames.back().resize(frames.back().size() + 12, 0);  // Ethernet padding
    }
    V4 small;
    small.dst = "10.2.3.4";
    frames.insert(frames.begin() + 2, eth(kMac0, kHostA, 0x0800, udp4(small, 1, 2, filler(30))));
    frames.insert(frames.begin() + 4, Bytes(10, 0));
    int64_t sent = expectBurstAsSingles(frames, [&] {
        auto p = testhost::hits(v->counters);
        std::vector<int64_t> h = {p.packets, p.bytes};
        for (const Dst &d : dsts)
            if (route6_entry *e = route6_lpm(v, d.words)) {
                auto q = testhost::hits(e->counters, kRouteHits);
                h.insert(h.end(), {q.packets, q.bytes});
            }
        return h;
    });
    EXPECT_EQ(sent, 5);  // the four routed IPv6 frames and the IPv4 one
}

// Hosts tell which frame of a burst a send belongs to by the context's data
// buffer (qarel-pcap stamps output with the time of that frame): every send,
// also of a copy built in a spare buffer, happens while the context holds
// the buffer its frame was handed in.
TEST_F(Fixture, EverySendOfABurstFrameHappensWhileTheContextHoldsItsBuffer) {
    testhost::command("sampler4 add 1 1");  // every routed IPv4 frame also sends a copy from a spare
    setPunts(100);
    V4 a, b;
    a.dst = "10.2.3.4";
    b.dst = "10.2.9.9";
    V6 c;
    c.dst = "2001:db8:2::9";
    const std::vector<Bytes> frames = {
        eth(kMac0, kHostA, 0x0800, udp4(a, 1, 2, filler(30))),
        eth(kMac0, kHostA, 0x88b5, filler(46)),
        Bytes(10, 0),
        eth(kMac0, kHostA, 0x86dd, udp6(c, 3, 4, filler(30))),
        eth(kMac0, kHostA, 0x0800, udp4(b, 5, 6, filler(300))),
        eth(kMac0, kHostA, 0x0800, udp4(a, 7, 8, filler(40))),
    };
    // How many frames each one sends, one by one.
    std::vector<size_t> owner;
    for (size_t i = 0; i < frames.size(); i++) {
        deliver(0, frames[i]);
        owner.insert(owner.end(), testhost::takeSent().size(), i);
    }
    ASSERT_EQ(owner, (std::vector<size_t>{0, 0, 1, 3, 4, 4, 5, 5}));

    packetContext &ctx = testhost::context();
    std::vector<unsigned char *> buffers(frames.size());
    std::vector<int> lengths(frames.size()), ports(frames.size(), 0);
    for (size_t i = 0; i < frames.size(); i++) {
        void *handle = nullptr;
        ASSERT_EQ(allocPack(&handle, &buffers[i], QAREL_BUFFER_SIZE, ctx.scar), 0);
        memcpy(buffers[i] + QAREL_HEADROOM, frames[i].data(), frames[i].size());
        lengths[i] = int(frames[i].size());
    }
    const std::vector<unsigned char *> handedIn = buffers;
    std::vector<unsigned char *> held;
    testhost::onSend([&](int) { held.push_back(ctx.data); });
    processDataBurst(&ctx, buffers.data(), nullptr, lengths.data(), ports.data(), int(frames.size()));
    testhost::onSend({});
    ASSERT_EQ(held.size(), owner.size());
    for (size_t k = 0; k < held.size(); k++) EXPECT_EQ(held[k], handedIn[owner[k]]) << "send " << k;
    EXPECT_EQ(testhost::takeSent().size(), owner.size());
}

TEST_F(Fixture, BurstOfNothingOrOfUnknownPortsCountsNothing) {
    packetContext &ctx = testhost::context();
    Bytes f = eth(kMac0, kHostA, 0x0800, filler(46));
    unsigned char *buffer = nullptr;
    void *handle = nullptr;
    ASSERT_EQ(allocPack(&handle, &buffer, QAREL_BUFFER_SIZE, ctx.scar), 0);
    memcpy(buffer + QAREL_HEADROOM, f.data(), f.size());
    int length = int(f.size());
    Outcome before = outcome();
    processDataBurst(&ctx, &buffer, &handle, &length, nullptr, 1);
    processDataBurst(&ctx, &buffer, &handle, &length, std::vector<int>{0}.data(), 0);
    for (int port : {-1, 128, 1000}) processDataBurst(&ctx, &buffer, &handle, &length, &port, 1);
    Outcome after = outcome();
    EXPECT_TRUE(after.sent.empty());
    EXPECT_EQ(after.port0.rxPackets, before.port0.rxPackets);
    EXPECT_EQ(after.cpu.rxPackets, before.cpu.rxPackets);
    EXPECT_NE(buffer, nullptr);
}

}  // namespace
