#include "telemetry/export.h"
#include "telemetry/trace.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/retire.h"
#include "core/table.h"
#include "qarel.h"
#include "runtime/dispatch.h"
#include "runtime/ifacestat.h"
#include "runtime/portstate.h"
#include "runtime/startup.h"
#include "state/policer.h"
#include "state/tables.h"
#include "telemetry/tablestats.h"

namespace {

// Export ticks so far; read by other threads (tests) while the loop runs.
std::atomic<uint32_t> ticks{0};

struct ethertypePair {
    int ethertype;
    int64_t ifaceStat_entry::*packets;
    int64_t ifaceStat_entry::*bytes;
};

const ethertypePair kEthertypes[] = {
    {34887, &ifaceStat_entry::mplsPackets, &ifaceStat_entry::mplsBytes},
    {33024, &ifaceStat_entry::vlanPackets, &ifaceStat_entry::vlanBytes},
    {2048, &ifaceStat_entry::ipv4Packets, &ifaceStat_entry::ipv4Bytes},
    {34525, &ifaceStat_entry::ipv6Packets, &ifaceStat_entry::ipv6Bytes},
    {34916, &ifaceStat_entry::pppoePackets, &ifaceStat_entry::pppoeBytes},
    {25944, &ifaceStat_entry::bridgePackets, &ifaceStat_entry::bridgeBytes},
    {34882, &ifaceStat_entry::polkaPackets, &ifaceStat_entry::polkaBytes},
    {35151, &ifaceStat_entry::nshPackets, &ifaceStat_entry::nshBytes},
};

// The export loop is the one writer of the ifaceStat copies.
inline long stat(const int64_t &field) {
    return std::atomic_ref<int64_t>(const_cast<int64_t &>(field)).load(std::memory_order_relaxed);
}

void portLines(FILE *tx) {
    for (int p = 0; p < dataPorts; p++) {
        const ifaceStat_entry &s = *ifaceStat[p];
        fprintf(tx, "counter %i %li %li %li %li %li %li\r\n", p, stat(s.rxPackets), stat(s.rxBytes),
                stat(s.txPackets), stat(s.txBytes), stat(s.dropPackets), stat(s.dropBytes));
        fprintf(tx, "state %i %i\r\n", p, getState(p));
    }
}

void ethertypeLines(FILE *tx) {
    for (int p = 0; p < dataPorts; p++) {
        const ifaceStat_entry &s = *ifaceStat[p];
        for (const auto &e : kEthertypes)
            fprintf(tx, "ethertype %i %i %li %li\r\n", p, e.ethertype, stat(s.*e.packets), stat(s.*e.bytes));
    }
}

// On a socket the export never waits for the control plane: what it has not
// taken yet waits here and goes out, at most kPaceBytes a tick, whenever the
// socket has room, so the tick (the punt and policer clock) runs on whatever
// the reader's pace.  A reader that falls behind gets fewer full exports and
// then fewer per-second lines; replies are always kept.
constexpr size_t kPaceBytes = 4u << 20;
constexpr size_t kSkipFullAbove = 1u << 20;     // backlog that skips a full export
constexpr size_t kSkipSecondAbove = 16u << 20;  // backlog that skips the second's lines
std::string backlog;
size_t backlogSent = 0;

bool isSocket(FILE *tx) {
    int type;
    socklen_t len = sizeof(type);
    return getsockopt(fileno(tx), SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

size_t backlogLeft() { return backlog.size() - backlogSent; }

void writeBacklog(int fd) {
    size_t budget = kPaceBytes;
    while (backlogLeft() > 0 && budget > 0) {
        size_t n = backlogLeft() < budget ? backlogLeft() : budget;
        ssize_t w = send(fd, backlog.data() + backlogSent, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;  // full (or gone: the command thread sees the end)
        backlogSent += size_t(w);
        budget -= size_t(w);
    }
    if (backlogSent == backlog.size()) {
        backlog.clear();
        backlogSent = 0;
    } else if (backlogSent > (8u << 20) && backlogSent > backlog.size() / 2) {
        backlog.erase(0, backlogSent);
        backlogSent = 0;
    }
}

// The lines of one second's round, written into out while the walks hold
// pointers into tables and trees.
void secondLines(FILE *out, bool full) {
    ReaderSection reading;
    portLines(out);
    doStatRound_tablesSecond(out);
    if (full) {
        doStatRound_tablesFullBefore(out);
        ethertypeLines(out);
        doStatRound_tablesFullAfter(out);
        reasonLines([](const char *line, void *arg) { fputs(line, static_cast<FILE *>(arg)); }, out, "\r\n");
    }
}

void doStatTickPaced(FILE *tx);

}  // namespace

void doStatTick(FILE *tx) {
    {
        ReaderSection reading;  // the policer walk holds pointers into the table
        puntBudgetRefill();
        policer_refillAll();
    }
    // Host calls stay outside the reader section.
    nhgroup_watchLinks();
    if (isSocket(tx)) {
        doStatTickPaced(tx);
        return;
    }
    sendPortReply(tx);
    ifaceStatRefresh();
    uint32_t tick = ticks.fetch_add(1, std::memory_order_relaxed) + 1;
    if (tick % 10 != 0) return;
    puntCeilingRefill();
    // The text is built in memory and written after the reader section has
    // ended: a control plane that stops reading blocks this thread in the
    // write, and a reader section held across it would keep every retired
    // table array and record from being freed for as long.
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    if (out == nullptr) return;  // no memory for the text: the next second sends the counts
    secondLines(out, tick % 150 == 0);
    fclose(out);
    fwrite(text, 1, size, tx);
    free(text);
    fflush(tx);
}

namespace {

void doStatTickPaced(FILE *tx) {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    if (out != nullptr) sendPortReply(out);
    ifaceStatRefresh();
    uint32_t tick = ticks.fetch_add(1, std::memory_order_relaxed) + 1;
    if (tick % 10 == 0) {
        puntCeilingRefill();
        if (out != nullptr && backlogLeft() <= kSkipSecondAbove)
            secondLines(out, tick % 150 == 0 && backlogLeft() <= kSkipFullAbove);
    }
    if (out != nullptr) {
        fclose(out);
        backlog.append(text, size);
        free(text);
    }
    writeBacklog(fileno(tx));
}

}  // namespace

uint32_t statTickCount() { return ticks.load(std::memory_order_relaxed); }

extern "C" void doStatLoop(void) {
    for (;;) {
        usleep(kStatTickUs);
        doStatTick(commandTx);
    }
}
