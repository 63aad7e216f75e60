// qarel-dpdk: runs the qarel data plane on DPDK ports.
//
//   qarel-dpdk [EAL arguments] -- [options] ADDRESS PORT
//
// The DPDK ports, in port-id order, are the data ports.  Each packet thread
// runs on its own worker lcore and owns one RX/TX queue pair on every port,
// one packet context, its receive buffers and a TX buffer per port that is
// flushed at the end of every receive round.  Received frames are copied
// from their mbufs into the context's packet buffers (the library works on
// 69632-byte buffers with 512 bytes of headroom, far larger than an mbuf),
// and frames the library sends are copied into the mbuf their frame came in
// (the first one of each received frame) or into fresh mbufs.
//
// The control channel is a Unix-domain socket or a TCP connection, whose
// other end must belong to the expected user.  The library reads and writes it
// through one end of a socket pair; the main lcore copies between the pair
// and the control socket, so that the end of the connection, like SIGINT and
// SIGTERM, stops the process cleanly with status 0 after the ports are
// stopped and closed.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <grp.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <rte_cycles.h>
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_ethdev.h>
#include <rte_lcore.h>
#include <rte_malloc.h>
#include <rte_mbuf.h>
#include <rte_prefetch.h>
#include <rte_ring.h>

#include "hosts/common/channel.h"
#include "hosts/common/ctlsock.h"
#include "hosts/common/packets.h"
#include "hosts/dpdk/dpdkhost.h"
#include "qarel.h"

using namespace dpdkhost;

namespace {

constexpr int kBufferSize = QAREL_BUFFER_SIZE;
constexpr int kHeadroom = QAREL_HEADROOM;
// Room for a VLAN tag that the port took off and that goes back in front.
constexpr int kMaxFrame = kBufferSize - kHeadroom - 4;

// Data room of the mbufs for frames longer than one pool mbuf, on ports
// that send no mbuf chains: a jumbo frame.
constexpr uint32_t kLargeRoom = 9216;
constexpr unsigned kLargeMbufs = 2048;
rte_mempool *largePool = nullptr;

int burstSize = 32;
unsigned pollSleep = 0;  // microseconds after an empty round; 0 polls on
std::atomic<bool> stopping{false};

// ---- Packet threads. ----

struct alignas(64) Worker {
    int index = 0;
    unsigned lcore = 0;
    packetContext ctx{};
    unsigned char *rx[kMaxBurst];
    // While a burst is in the library: the mbuf each frame came in (null
    // once it carries a frame out), the frames in the burst, and the slot of
    // the frame the library last sent for.
    rte_mbuf *rxm[kMaxBurst];
    int inBurst = 0;
    int cursor = 0;
    rte_eth_dev_tx_buffer *tx[kMaxPorts];
    HostCounters counters[kMaxPorts];
};

Worker *workers[kMaxWorkers];
thread_local Worker *self = nullptr;
std::atomic<int> workersReady{0};
std::atomic<bool> workerFailed{false};

// Frames the port did not take when a TX buffer was flushed.
void countUnsent(rte_mbuf **pkts, uint16_t unsent, void *userdata) {
    auto *c = static_cast<HostCounters *>(userdata);
    c->txFailed.store(c->txFailed.load(std::memory_order_relaxed) + unsent, std::memory_order_relaxed);
    rte_pktmbuf_free_bulk(pkts, unsent);
}

// Copies a frame into a fresh mbuf, or a chain of them where the port sends
// chains; null when no mbuf is left or the frame is too long for the port.
rte_mbuf *frameToMbuf(const unsigned char *frame, int length, const Port &p, HostCounters *c) {
    rte_mbuf *head = rte_pktmbuf_alloc(pool);
    if (head == nullptr) {
        if (c != nullptr) bump(c->txNoBuffer);
        return nullptr;
    }
    if (uint32_t(length) <= p.segmentRoom) {
        memcpy(rte_pktmbuf_append(head, uint16_t(length)), frame, size_t(length));
        return head;
    }
    if (!p.multiSegment) {
        // A port that sends no chains gets one large mbuf.
        rte_pktmbuf_free(head);
        if (uint32_t(length) > kLargeRoom) {
            if (c != nullptr) bump(c->txTooLong);
            return nullptr;
        }
        head = rte_pktmbuf_alloc(largePool);
        if (head == nullptr) {
            if (c != nullptr) bump(c->txNoBuffer);
            return nullptr;
        }
        memcpy(rte_pktmbuf_append(head, uint16_t(length)), frame, size_t(length));
        return head;
    }
    uint32_t done = 0;
    for (rte_mbuf *seg = head;;) {
        uint32_t n = uint32_t(length) - done < p.segmentRoom ? uint32_t(length) - done : p.segmentRoom;
        memcpy(rte_pktmbuf_mtod(seg, unsigned char *), frame + done, n);
        seg->data_len = uint16_t(n);
        done += n;
        if (seg != head) {
            head->pkt_len += n;
        } else {
            head->pkt_len = n;
        }
        if (done == uint32_t(length)) return head;
        rte_mbuf *next = rte_pktmbuf_alloc(pool);
        if (next == nullptr || rte_pktmbuf_chain(head, next) != 0) {
            if (next != nullptr) rte_pktmbuf_free(next);
            rte_pktmbuf_free(head);
            if (c != nullptr) bump(c->txNoBuffer);
            return nullptr;
        }
        // rte_pktmbuf_chain added the empty segment's length (0).
        seg = next;
    }
}

// The mbuf that brought in the burst frame whose buffer is handle, emptied
// and holding frame instead, when it can carry it: the first frame a
// received frame sends leaves in the mbuf it arrived in, which spares an
// allocation and a free and reuses a cache line already warm.  Null where
// the frame is not one of the burst's (a copy in another buffer) or its mbuf
// is gone or cannot take the frame.
rte_mbuf *reuseMbuf(Worker *w, void *handle, const unsigned char *frame, int length) {
    for (int j = w->cursor; j < w->inBurst; j++) {
        if (w->rx[j] != handle) continue;
        w->cursor = j;
        rte_mbuf *m = w->rxm[j];
        if (m == nullptr || m->pool != pool || m->nb_segs != 1 || !RTE_MBUF_DIRECT(m) ||
            rte_mbuf_refcnt_read(m) != 1 || uint32_t(length) > uint32_t(m->buf_len - RTE_PKTMBUF_HEADROOM))
            return nullptr;
        w->rxm[j] = nullptr;
        rte_pktmbuf_reset(m);
        memcpy(rte_pktmbuf_append(m, uint16_t(length)), frame, size_t(length));
        return m;
    }
    return nullptr;
}

// Copies the frame of an mbuf (chain) to dst, never more than its packet
// length even if the segments claim more.
void mbufToFrame(const rte_mbuf *m, unsigned char *dst, uint32_t length) {
    for (; m != nullptr && length > 0; m = m->next) {
        uint32_t n = m->data_len < length ? m->data_len : length;
        memcpy(dst, rte_pktmbuf_mtod(m, const unsigned char *), n);
        dst += n;
        length -= n;
    }
}

// The frames of one receive burst, in buffer slots 0 to count-1, go to the
// library in one call; a slot whose buffer the library kept gets a new one.
void processFrames(Worker *w, int count, const int *lengths, int port) {
    int on[kMaxBurst];
    for (int i = 0; i < count; i++) on[i] = port;
    w->inBurst = count;
    w->cursor = 0;
    hostcommon::deliverBurst(w->ctx, w->rx, lengths, on, count, "qarel-dpdk");
    w->inBurst = 0;
}

// One receive burst of port p: the frames as they were on the wire (a VLAN
// tag the port took off goes back in place) into the packet buffers.
// Returns the number of mbufs received.
int receive(Worker *w, int p) {
    rte_mbuf *m[kMaxBurst];
    uint16_t n = rte_eth_rx_burst(ports[p].id, uint16_t(w->index), m, uint16_t(burstSize));
    if (n == 0) return 0;
    HostCounters &c = w->counters[p];
    if (ports[p].heldDown.load(std::memory_order_relaxed)) {
        c.rxHeldDown.store(c.rxHeldDown.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
        rte_pktmbuf_free_bulk(m, n);
        return n;
    }
    int lengths[kMaxBurst];
    rte_mbuf *spent[kMaxBurst];
    int count = 0, spentCount = 0;
    for (uint16_t i = 0; i < n; i++) {
        if (i + 1 < n) rte_prefetch0(rte_pktmbuf_mtod(m[i + 1], void *));
        int length = int(rte_pktmbuf_pkt_len(m[i]));
        bool stripped = (m[i]->ol_flags & RTE_MBUF_F_RX_VLAN_STRIPPED) != 0;
        if (length + (stripped ? 4 : 0) > kMaxFrame) {
            bump(c.rxTruncated);
            spent[spentCount++] = m[i];
            continue;
        }
        if (length < 14) {
            bump(c.rxRunt);
            spent[spentCount++] = m[i];
            continue;
        }
        unsigned char *frame = w->rx[count] + kHeadroom;
        mbufToFrame(m[i], frame, uint32_t(length));
        if (stripped) {
            memmove(frame + 16, frame + 12, size_t(length - 12));
            frame[12] = 0x81;
            frame[13] = 0x00;
            frame[14] = uint8_t(m[i]->vlan_tci >> 8);
            frame[15] = uint8_t(m[i]->vlan_tci);
            length += 4;
        }
        w->rxm[count] = m[i];
        lengths[count++] = length;
    }
    if (count > 0) processFrames(w, count, lengths, p);
    // The mbufs that carry no frame out go back.
    for (int i = 0; i < count; i++)
        if (w->rxm[i] != nullptr) spent[spentCount++] = w->rxm[i];
    if (spentCount > 0) rte_pktmbuf_free_bulk(spent, unsigned(spentCount));
    return n;
}

// Frames that threads outside the packet threads sent: packet thread 0
// puts them into its own TX buffers.
void drainSlow(Worker *w) {
    for (int p = 0; p < portCount; p++) {
        rte_mbuf *m[64];
        unsigned n = rte_ring_dequeue_burst(ports[p].slowTx, reinterpret_cast<void **>(m), 64, nullptr);
        for (unsigned i = 0; i < n; i++) rte_eth_tx_buffer(ports[p].id, uint16_t(w->index), w->tx[p], m[i]);
    }
}

bool setUp(Worker *w) {
    w->ctx.scar = w;
    if (initContext(&w->ctx) != 0) return false;
    for (int i = 0; i < burstSize; i++) {
        w->rx[i] = hostcommon::newBuffer(kBufferSize);
        if (w->rx[i] == nullptr) return false;
    }
    for (int p = 0; p < portCount; p++) {
        w->tx[p] = static_cast<rte_eth_dev_tx_buffer *>(
            rte_zmalloc_socket("qarel_tx", RTE_ETH_TX_BUFFER_SIZE(burstSize), 64, int(rte_socket_id())));
        if (w->tx[p] == nullptr) return false;
        rte_eth_tx_buffer_init(w->tx[p], uint16_t(burstSize));
        rte_eth_tx_buffer_set_err_callback(w->tx[p], countUnsent, &w->counters[p]);
    }
    return true;
}

int packetLoop(void *arg) {
    auto *w = static_cast<Worker *>(arg);
    self = w;
    if (!setUp(w)) {
        workerFailed.store(true);
        return 1;
    }
    workersReady.fetch_add(1);
    while (!stopping.load(std::memory_order_relaxed)) {
        if (w->index == 0) drainSlow(w);
        int received = 0;
        for (int p = 0; p < portCount; p++) received += receive(w, p);
        for (int p = 0; p < portCount; p++) rte_eth_tx_buffer_flush(ports[p].id, uint16_t(w->index), w->tx[p]);
        if (received == 0 && pollSleep != 0) rte_delay_us_sleep(pollSleep);
    }
    for (int p = 0; p < portCount; p++) rte_eth_tx_buffer_flush(ports[p].id, uint16_t(w->index), w->tx[p]);
    return 0;
}

// ---- Stop. ----

[[noreturn]] void stopAll(int status) {
    stopping.store(true);
    rte_eal_mp_wait_lcore();
    closePorts();
    // Not fflush(nullptr): the export thread may hold the control stream's
    // lock while it waits for us to read.  The library's own threads never
    // return; leave without running the destructors of what they still use.
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

void usage(FILE *f) {
    fprintf(f,
            "usage: qarel-dpdk [EAL arguments] -- [options] ADDRESS PORT\n"
            "       qarel-dpdk [EAL arguments] -- [options] SOCKET-PATH\n"
            "Runs the qarel data plane on the DPDK ports (data ports 0, 1, ... in port-id order)\n"
            "and connects to the control plane at TCP ADDRESS PORT, or at the Unix-domain socket\n"
            "SOCKET-PATH (an address with a '/'; recommended: only its owner may connect).  Before\n"
            "sending anything it checks that the control plane's socket belongs to the user\n"
            "qarel-dpdk started as, and refuses to talk otherwise.\n"
            "  -c, --cpu PORT       the data port used as CPU port: DPDK device name or port id\n"
            "                       (default: the last port)\n"
            "  -t, --threads N      packet threads, one per worker lcore (default: every worker lcore)\n"
            "  -b, --burst N        frames per receive and send burst, 1 to %i (default 32)\n"
            "  -d, --descriptors N  receive and transmit descriptors per queue (default 1024)\n"
            "  -s, --poll-sleep US  sleep US microseconds after a round without frames (default 0)\n"
            "  -k, --keep-rights    keep the user and group ids (default: switch to 1 after start-up)\n"
            "  -n, --name TEXT      host name in the announcement (default dpdk)\n"
            "      --peer-user USER the user the control plane must run as (default: the user\n"
            "                       qarel-dpdk started as)\n"
            "  -h, --help           this text\n",
            kMaxBurst);
}

struct Options {
    const char *cpuName = nullptr;
    const char *hostName = "dpdk";
    int threads = 0;  // 0: every worker lcore
    int descriptors = 1024;
    bool keepRights = false;
    const char *address = nullptr;
    const char *service = nullptr;
    uid_t peerUser = geteuid();
};

bool number(const char *text, long lo, long hi, long *out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != 0 || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Parses the options after "--"; returns -1 to go on, else the exit status.
int parseOptions(int argc, char **argv, Options &o) {
    static const option longOptions[] = {
        {"cpu", required_argument, nullptr, 'c'},         {"threads", required_argument, nullptr, 't'},
        {"burst", required_argument, nullptr, 'b'},       {"batch", required_argument, nullptr, 'b'},
        {"descriptors", required_argument, nullptr, 'd'}, {"poll-sleep", required_argument, nullptr, 's'},
        {"keep-rights", no_argument, nullptr, 'k'},       {"name", required_argument, nullptr, 'n'},
        {"help", no_argument, nullptr, 'h'},              {"peer-user", required_argument, nullptr, 'U'},
        {nullptr, 0, nullptr, 0}};
    optind = 0;
    long v = 0;
    for (int c; (c = getopt_long(argc, argv, "+c:t:b:d:s:kn:h", longOptions, nullptr)) != -1;) {
        switch (c) {
        case 'c': o.cpuName = optarg; break;
        case 't':
            if (!number(optarg, 1, kMaxWorkers, &v)) {
                fprintf(stderr, "qarel-dpdk: threads must be 1 to %i\n", kMaxWorkers);
                return 2;
            }
            o.threads = int(v);
            break;
        case 'b':
            if (!number(optarg, 1, kMaxBurst, &v)) {
                fprintf(stderr, "qarel-dpdk: burst must be 1 to %i\n", kMaxBurst);
                return 2;
            }
            burstSize = int(v);
            break;
        case 'd':
            if (!number(optarg, 64, 16384, &v)) {
                fprintf(stderr, "qarel-dpdk: descriptors must be 64 to 16384\n");
                return 2;
            }
            o.descriptors = int(v);
            break;
        case 's':
            if (!number(optarg, 0, 100000, &v)) {
                fprintf(stderr, "qarel-dpdk: poll sleep must be 0 to 100000 microseconds\n");
                return 2;
            }
            pollSleep = unsigned(v);
            break;
        case 'k': o.keepRights = true; break;
        case 'n': o.hostName = optarg; break;
        case 'U':
            if (!ctlsock::parseUser(optarg, &o.peerUser)) {
                fprintf(stderr, "qarel-dpdk: --peer-user takes a user name or uid\n");
                return 2;
            }
            break;
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return 2;
        }
    }
    // A path has no port after it.
    bool path = optind < argc && ctlsock::isPath(argv[optind]);
    if (argc - optind != (path ? 1 : 2)) {
        usage(stderr);
        return 2;
    }
    o.address = argv[optind];
    o.service = path ? nullptr : argv[optind + 1];
    if (o.service != nullptr && !ctlsock::portFits("qarel-dpdk", o.service)) return 2;
    return -1;
}

// The data port named by --cpu: a device name, else a DPDK port id.
int findCpuPort(const char *name) {
    if (name == nullptr) return portCount - 1;
    for (int i = 0; i < portCount; i++)
        if (ports[i].name == name) return i;
    long id = 0;
    if (number(name, 0, RTE_MAX_ETHPORTS - 1, &id))
        for (int i = 0; i < portCount; i++)
            if (ports[i].id == id) return i;
    fprintf(stderr, "qarel-dpdk: cpu port %s is not among the DPDK ports\n", name);
    return -1;
}

[[noreturn]] void failStartUp() {
    closePorts();
    rte_eal_cleanup();
    _exit(1);
}

// A vdev on a kernel interface (iface=NAME) that does not exist fails its
// probe quietly and leaves no port: say which interface is missing.
int checkVdevInterfaces(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (strcmp(arg, "--vdev") == 0 && i + 1 < argc)
            arg = argv[++i];
        else if (strncmp(arg, "--vdev=", 7) == 0)
            arg += 7;
        else
            continue;
        std::string vdev(arg);
        for (size_t at = vdev.find("iface="); at != std::string::npos; at = vdev.find("iface=", at + 1)) {
            if (at != 0 && vdev[at - 1] != ',') continue;
            std::string name = vdev.substr(at + 6, vdev.find(',', at) == std::string::npos ? std::string::npos
                                                                                          : vdev.find(',', at) - at - 6);
            if (if_nametoindex(name.c_str()) == 0) {
                fprintf(stderr, "qarel-dpdk: --vdev %s: no interface %s\n", arg, name.c_str());
                return 1;
            }
        }
    }
    return 0;
}

}  // namespace

namespace dpdkhost {
HostCounters &countersOf(int w, int p) { return workers[w]->counters[p]; }
}  // namespace dpdkhost

extern "C" {

int allocPack(void **handle, unsigned char **buffer, int size, void *scar) {
    return hostcommon::allocBuffer(handle, buffer, size);
}

// Copies the frame into an mbuf: into the calling packet thread's TX buffer
// of the port, or, from other threads (commands that send frames), into the
// port's ring that packet thread 0 empties.  The buffer always stays with
// the library.
int sendPack(void *handle, unsigned char *frame, int length, int port) {
    if (port < 0 || port >= portCount || frame == nullptr || length <= 0 || length > kMaxFrame + 4) return 0;
    Port &p = ports[port];
    Worker *w = self;
    if (p.heldDown.load(std::memory_order_relaxed)) {
        if (w != nullptr) bump(w->counters[port].txHeldDown);
        return 0;
    }
    if (w != nullptr) {
        rte_mbuf *m = w->inBurst > 0 ? reuseMbuf(w, handle, frame, length) : nullptr;
        if (m == nullptr) m = frameToMbuf(frame, length, p, &w->counters[port]);
        if (m != nullptr) rte_eth_tx_buffer(p.id, uint16_t(w->index), w->tx[port], m);
        return 0;
    }
    if (stopping.load(std::memory_order_relaxed)) return 0;
    rte_mbuf *m = frameToMbuf(frame, length, p, nullptr);
    if (m == nullptr || rte_ring_enqueue(p.slowTx, m) != 0) {
        if (m != nullptr) rte_pktmbuf_free(m);
        p.slowFailed.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
}
}

int main(int argc, char **argv) {
    // The application's options follow "--"; they are checked before the
    // EAL starts.
    int split = -1;
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--") == 0) {
            split = i;
            break;
        }
    Options o;
    std::vector<char *> appArgs{argv[0]};
    if (split < 0) {
        for (int i = 1; i < argc; i++)
            if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
                usage(stdout);
                return 0;
            }
        fprintf(stderr, "qarel-dpdk: give the options and ADDRESS PORT after \"--\" (see --help)\n");
        return 2;
    }
    for (int i = split + 1; i < argc; i++) appArgs.push_back(argv[i]);
    appArgs.push_back(nullptr);
    int rc = parseOptions(int(appArgs.size()) - 1, appArgs.data(), o);
    if (rc >= 0) return rc;

    // Signals go to the main lcore only, through a signal descriptor: block
    // them before the EAL starts its threads, which inherit the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (checkVdevInterfaces(split, argv) != 0) return 1;
    if (rte_eal_init(split, argv) < 0) {
        fprintf(stderr, "qarel-dpdk: EAL: %s\n", rte_strerror(rte_errno));
        return 1;
    }
    if (!rte_eal_has_hugepages())
        fprintf(stderr, "qarel-dpdk: running without huge pages (--no-huge): for tests and small set-ups\n");

    std::vector<unsigned> lcores;
    unsigned lc;
    RTE_LCORE_FOREACH_WORKER(lc) lcores.push_back(lc);
    if (lcores.empty()) {
        fprintf(stderr, "qarel-dpdk: no worker lcores: give the EAL at least two (for example -l 0-1)\n");
        rte_eal_cleanup();
        return 1;
    }
    if (o.threads == 0) o.threads = int(lcores.size() < size_t(kMaxWorkers) ? lcores.size() : size_t(kMaxWorkers));
    if (size_t(o.threads) > lcores.size()) {
        fprintf(stderr, "qarel-dpdk: %i packet threads need %i worker lcores, the EAL has %zu\n", o.threads,
                o.threads, lcores.size());
        rte_eal_cleanup();
        return 1;
    }
    workerCount = o.threads;
    if (findPorts() != 0) failStartUp();
    int cpu = findCpuPort(o.cpuName);
    if (cpu < 0) failStartUp();

    // Every queue's descriptors and TX buffer, the per-lcore caches and the
    // command ring can hold mbufs at the same time.
    unsigned cache = 256;
    unsigned mbufs = unsigned(portCount) * unsigned(workerCount) * unsigned(2 * o.descriptors + 2 * burstSize) +
                     unsigned(portCount) * 1024 + unsigned(workerCount + 1) * cache * 2 + 4096;
    pool = rte_pktmbuf_pool_create("qarel_mbufs", mbufs, cache, 0, RTE_MBUF_DEFAULT_BUF_SIZE, int(rte_socket_id()));
    if (pool == nullptr) {
        fprintf(stderr, "qarel-dpdk: pool of %u mbufs: %s (give the EAL more memory, -m)\n", mbufs,
                rte_strerror(rte_errno));
        failStartUp();
    }
    largePool = rte_pktmbuf_pool_create("qarel_large", kLargeMbufs, 32, 0, uint16_t(kLargeRoom + RTE_PKTMBUF_HEADROOM),
                                        int(rte_socket_id()));
    if (largePool == nullptr) {
        fprintf(stderr, "qarel-dpdk: pool of %u large mbufs: %s (give the EAL more memory, -m)\n", kLargeMbufs,
                rte_strerror(rte_errno));
        failStartUp();
    }
    for (int i = 0; i < workerCount; i++) {
        workers[i] = new Worker();
        workers[i]->index = i;
        workers[i]->lcore = lcores[size_t(i)];
    }

    // Everything that needs rights happens before the library drops them.
    if (startPorts(o.descriptors, o.descriptors) != 0) failStartUp();
    int tcp = hostcommon::connectControl("qarel-dpdk", o.address, o.service, o.peerUser);
    if (tcp < 0) failStartUp();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        perror("qarel-dpdk: socketpair");
        failStartUp();
    }
    int sigFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (sigFd < 0) {
        perror("qarel-dpdk: signalfd");
        failStartUp();
    }

    dataPorts = portCount;
    cpuPort = cpu;
    checkCpuMtu();
    for (int i = 0; i < portCount; i++) initIface(i, ports[i].name.c_str());
    if (initTables() != 0) {
        fprintf(stderr, "qarel-dpdk: the cryptographic providers could not be loaded\n");
        failStartUp();
    }
    commandSock = pair[1];
    commandScar = nullptr;
    if (o.keepRights) {
        qarelSwitchGid = -1;
        qarelSwitchUid = -1;
    } else if (geteuid() == 0 && setgroups(0, nullptr) != 0) {
        // Switching user and group keeps the supplementary groups; drop them.
        perror("qarel-dpdk: setgroups");
        failStartUp();
    }
    doNegotiate(o.hostName);

    if (!hostcommon::startLibraryThreads()) {
        perror("qarel-dpdk: thread");
        stopAll(1);
    }
    for (int i = 0; i < workerCount; i++)
        if (rte_eal_remote_launch(packetLoop, workers[i], workers[i]->lcore) != 0) {
            fprintf(stderr, "qarel-dpdk: lcore %u is busy\n", workers[i]->lcore);
            stopAll(1);
        }
    while (workersReady.load() < workerCount) {
        if (workerFailed.load()) {
            fprintf(stderr, "qarel-dpdk: error initializing context\n");
            stopAll(1);
        }
        usleep(1000);
    }

    // Commands and exported lines move independently: a control plane that
    // is slow to read costs the export, never the commands.
    hostcommon::Relay relay(tcp, pair[0]);
    pollfd pfds[3] = {{tcp, POLLIN, 0}, {pair[0], POLLIN, 0}, {sigFd, POLLIN, 0}};
    for (;;) {
        relay.arm(&pfds[0], &pfds[1]);
        if (poll(pfds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            stopAll(1);
        }
        if (pfds[2].revents != 0) stopAll(0);
        if (!relay.step(pfds[0], pfds[1])) stopAll(0);
    }
}
