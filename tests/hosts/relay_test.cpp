// The control connection's relay: both directions move on their own, so a
// side that writes without reading can never stall the other direction.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "hosts/common/channel.h"

namespace {

struct Pair {
    int near = -1, far = -1;
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
        near = sv[0];
        far = sv[1];
        // Small buffers: whatever does not fit must wait in the relay.
        int small = 16384;
        for (int fd : sv) {
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        }
    }
    ~Pair() {
        close(near);
        close(far);
    }
};

std::string pattern(size_t n, char seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = char(seed + i % 251);
    return s;
}

bool writeAll(int fd, const std::string &s) {
    for (size_t done = 0; done < s.size();) {
        ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

std::string readN(int fd, size_t n) {
    std::string s;
    char buf[65536];
    while (s.size() < n) {
        ssize_t r = read(fd, buf, std::min(sizeof(buf), n - s.size()));
        if (r <= 0) break;
        s.append(buf, size_t(r));
    }
    return s;
}

// Runs the relay between a.far and b.far until stopped or a side closes.
struct RelayThread {
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    std::thread t;
    RelayThread(int a, int b) {
        t = std::thread([this, a, b] {
            hostcommon::Relay relay(a, b);
            pollfd p[2];
            while (!stop.load()) {
                relay.arm(&p[0], &p[1]);
                if (poll(p, 2, 20) < 0) break;
                if (!relay.step(p[0], p[1])) break;
            }
            ended = true;
        });
    }
    ~RelayThread() {
        stop = true;
        t.join();
    }
};

TEST(Relay, BothDirectionsFullAtOnce) {
    // Each side writes more than the sockets hold before it reads anything:
    // a relay that waits in one direction never reads the other, and both
    // writers wait for ever.
    Pair a, b;
    RelayThread relay(a.far, b.far);
    const std::string toB = pattern(600000, 'a'), toA = pattern(600000, 'z');
    auto wa = std::async(std::launch::async, [&] { return writeAll(a.near, toB); });
    auto wb = std::async(std::launch::async, [&] { return writeAll(b.near, toA); });
    ASSERT_EQ(wa.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the relay stalled";
    ASSERT_EQ(wb.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the relay stalled";
    EXPECT_TRUE(wa.get());
    EXPECT_TRUE(wb.get());
    EXPECT_EQ(readN(b.near, toB.size()), toB);
    EXPECT_EQ(readN(a.near, toA.size()), toA);
}

TEST(Relay, SideThatStopsReadingStopsOnlyItsOwnDirection) {
    // The library side exports without end while the control plane reads
    // nothing; the control plane's commands still arrive, all of them.
    Pair cp, lib;
    RelayThread relay(cp.far, lib.far);
    std::atomic<bool> quit{false};
    std::thread exporter([&] {
        std::string chunk = pattern(65536, 'e');
        while (!quit.load()) {
            pollfd p{lib.near, POLLOUT, 0};
            if (poll(&p, 1, 20) > 0 && send(lib.near, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
                errno != EAGAIN)
                break;
        }
    });
    const std::string commands = pattern(4 << 20, 'c');
    auto writer = std::async(std::launch::async, [&] { return writeAll(cp.near, commands); });
    auto reader = std::async(std::launch::async, [&] { return readN(lib.near, commands.size()); });
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "commands stalled behind the export";
    EXPECT_EQ(reader.get(), commands);
    EXPECT_TRUE(writer.get());
    quit = true;
    exporter.join();
}

TEST(Relay, EndOfEitherSideEndsTheRelay) {
    for (int side = 0; side < 2; side++) {
        Pair a, b;
        RelayThread relay(a.far, b.far);
        ASSERT_TRUE(writeAll(a.near, "hello\n"));
        EXPECT_EQ(readN(b.near, 6), "hello\n");
        shutdown(side == 0 ? a.near : b.near, SHUT_RDWR);
        for (int i = 0; i < 500 && !relay.ended.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(relay.ended.load()) << "side " << side;
    }
}

}  // namespace
