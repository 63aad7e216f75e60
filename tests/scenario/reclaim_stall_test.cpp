// Readers that stall on a write (the export loop on a control channel that
// is not read, the console on a stalled terminal) must not hold back the
// freeing of retired storage while the command thread keeps replacing
// records.  The export loop does not even wait: its tick goes on while the
// channel is full.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <string>
#include <thread>
#include <unistd.h>

#include "core/retire.h"
#include "hosts/test/testhost.h"
#include "runtime/startup.h"
#include "telemetry/console.h"
#include "telemetry/export.h"
#include "support/resident.h"

namespace {

using testhost::command;

// AddressSanitizer keeps freed memory in quarantine, so resident memory
// says nothing about what was freed there; the count of storage waiting to
// be freed still does.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentComparable = false;
#else
constexpr bool kResidentComparable = true;
#endif


// Fills the socket buffers behind fd until a write would block.
void fillChannel(int fd) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    static const char junk[4096] = {};
    while (write(fd, junk, sizeof(junk)) > 0) {
    }
    fcntl(fd, F_SETFL, flags);
}

// Reads whatever the peer end holds, for up to ms milliseconds.
void drainChannel(int fd, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[65536];
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) > 0 && read(fd, buf, sizeof(buf)) <= 0) return;
    }
}

// Replaces routes n times: every line removes the route of one of 1000
// prefixes and adds it back with a new next hop, so the removed record is
// retired.  Every 100th replacement also replaces the first of 100
// neighbours, which retires the whole neighbour array.
void replaceRoutes(int n) {
    for (int i = 0; i < n; i++) {
        int prefix = i % 1000;
        std::string net = "10." + std::to_string(prefix / 250) + "." + std::to_string(prefix % 250) + ".0 24 ";
        command("route4 del " + net + "4100 0 1");
        command("route4 add " + net + std::to_string(4100 + i / 1000) + " 0 1");
        if (i % 100 == 0) {
            command("neigh4 del 4096 10.0.0.2 00:00:00:00:02:02 1 00:00:00:00:01:01 0");
            command("neigh4 add 4096 10.0.0.2 00:00:00:00:02:02 1 00:00:00:00:01:01 0");
        }
    }
}

// The neighbour table the replacements churn: 100 records.
void addNeighbours() {
    for (int id = 4097; id < 4197; id++)
        command("neigh4 add " + std::to_string(id) + " 10.0.0.2 00:00:00:00:02:02 1 00:00:00:00:01:01 0");
}

// Whether the export thread keeps ticking (it never waits in its write).
bool exportTicks() {
    uint32_t before = statTickCount();
    for (int tries = 0; tries < 500; tries++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (statTickCount() > before + 20) return true;
    }
    return false;
}

TEST(ReclaimStall, ControlPlaneThatStopsReadingHoldsNothingBack) {
    testhost::start(2, 1);
    addNeighbours();
    replaceRoutes(10000);  // the tree's storage at its working size
    retireDrain();
    long base = residentBytes();
    ASSERT_GT(base, 0);

    fillChannel(commandSock);
    // The export thread ticks ten times as fast as its clock; its lines
    // wait for the reader while the ticks (budgets, policers) go on.
    std::atomic<bool> stop{false};
    std::thread exporter([&] {
        while (!stop.load()) {
            doStatTick(commandTx);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    ASSERT_TRUE(exportTicks()) << "the export waits for a reader that does not read";

    // Two seconds without a reader on the channel while 100k routes are
    // replaced: what is retired is freed meanwhile.
    auto start = std::chrono::steady_clock::now();
    replaceRoutes(100000);
    int pending = retireCollect();
    std::this_thread::sleep_until(start + std::chrono::seconds(2));
    EXPECT_LT(pending, 20000) << "retired storage waits for the blocked exporter";
    uint32_t blockedAt = statTickCount();
    long during = residentBytes();
    // Left to free at any moment: what was retired within the grace periods.
    if (kResidentComparable) {
        EXPECT_LT(during - base, 32l << 20) << "resident memory grew while the channel was not read";
    }

    // The channel is read again: the exporter goes on and memory stays.
    drainChannel(testhost::controlFd(), 300);
    EXPECT_GT(statTickCount(), blockedAt);
    retireDrain();
    EXPECT_EQ(retireCollect(), 0);
    if (kResidentComparable) {
        EXPECT_LT(residentBytes() - base, 8l << 20);
    }

    // Closing the channel ends the exporter's writes.
    signal(SIGPIPE, SIG_IGN);
    stop = true;
    close(testhost::controlFd());
    exporter.join();
}

TEST(ReclaimStall, StalledConsoleHoldsNothingBack) {
    testhost::start(2, 1);
    addNeighbours();
    replaceRoutes(10000);
    retireDrain();
    // The console writes its dump into a pipe nobody reads.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fillChannel(fds[1]);
    FILE *out = fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    std::atomic<bool> done{false};
    std::thread console([&] {
        consoleCommand(out, "4");
        fflush(out);
        done = true;
    });
    // The dump cannot be written; meanwhile retired storage is freed.
    auto start = std::chrono::steady_clock::now();
    replaceRoutes(100000);
    EXPECT_LT(retireCollect(), 20000) << "retired storage waits for the blocked console";
    EXPECT_FALSE(done.load());
    std::this_thread::sleep_until(start + std::chrono::milliseconds(500));
    for (int i = 0; i < 200 && !done.load(); i++) drainChannel(fds[0], 10);
    EXPECT_TRUE(done.load());
    console.join();
    fclose(out);
    close(fds[0]);
}

}  // namespace
