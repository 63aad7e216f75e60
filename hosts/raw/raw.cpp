// qarel-raw: runs the qarel data plane on Linux interfaces.
//
// Every data port is an interface named on the command line; frames are
// received from memory-mapped rings (or with recvmmsg) and sent with
// sendmmsg on packet sockets.  Each
// packet thread owns one socket per interface (a fanout group spreads the
// flows over the threads), one packet context and its receive buffers,
// hands the frames that are ready to the library in bursts of up to the
// batch size (never waiting for a burst to fill), and batches its output
// per port until the end of a receive round.
//
// The control channel is a Unix-domain socket or a TCP connection, whose
// other end must belong to the expected user.  The library reads and writes it
// through one end of a socket pair; the main thread copies between the pair
// and the control socket, so that the end of the connection, like SIGINT and
// SIGTERM, stops the process cleanly with status 0.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <getopt.h>
#include <grp.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hosts/common/channel.h"
#include "hosts/common/ctlsock.h"
#include "hosts/common/packets.h"
#include "hosts/raw/ports.h"
#include "qarel.h"

using namespace raw;

namespace {

// The virtio header that PACKET_VNET_HDR puts in front of every frame (the
// kernel's own header cannot be included from C++), in host byte order.
struct virtio_net_hdr {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len;
    uint16_t gso_size;
    uint16_t csum_start;
    uint16_t csum_offset;
};
static_assert(sizeof(virtio_net_hdr) == 10);
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;

constexpr int kBufferSize = QAREL_BUFFER_SIZE;
constexpr int kHeadroom = QAREL_HEADROOM;
// Room for a VLAN tag that the kernel took off and that goes back in front.
constexpr int kMaxFrame = kBufferSize - kHeadroom - 4;
constexpr int kMaxBatch = 256;
constexpr size_t kArenaSize = 1 << 20;

int batchSize = 32;
std::atomic<bool> stopping{false};
int wakeFd = -1;  // eventfd that ends the packet threads' polls

// ---- Output queues of one packet thread. ----

struct TxQueue {
    int count = 0;
    mmsghdr msgs[kMaxBatch];
    iovec iov[kMaxBatch][2];
};

struct PacketThread {
    int index = 0;
    pthread_t thread{};
    packetContext ctx{};
    unsigned char *rx[kMaxBatch];
    TxQueue *queues[kMaxPorts];
    int dirty[kMaxPorts];
    int dirtyCount = 0;
    unsigned char *arena = nullptr;
    size_t arenaUsed = 0;
};

PacketThread *threads[kMaxThreads];
thread_local PacketThread *self = nullptr;
virtio_net_hdr zeroVnet{};  // outgoing frames need no offload work

void flushPort(PacketThread *t, int port) {
    TxQueue *q = t->queues[port];
    int sock = ports[port].rxSock[t->index];
    int done = 0;
    while (done < q->count) {
        int n = sendmmsg(sock, q->msgs + done, unsigned(q->count - done), MSG_DONTWAIT);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The kernel refused the next frame (buffer full, link down, frame
        // too long for the MTU): count it and go on with the rest.
        ports[port].counters.txFailed.fetch_add(1, std::memory_order_relaxed);
        done++;
    }
    q->count = 0;
}

void flushAll(PacketThread *t) {
    for (int i = 0; i < t->dirtyCount; i++) flushPort(t, t->dirty[i]);
    t->dirtyCount = 0;
    t->arenaUsed = 0;
}

void enqueue(PacketThread *t, const unsigned char *frame, int length, int port) {
    if (t->arenaUsed + size_t(length) > kArenaSize) flushAll(t);
    TxQueue *q = t->queues[port];
    if (q->count == batchSize) flushPort(t, port);
    if (q->count == 0) t->dirty[t->dirtyCount++] = port;
    unsigned char *copy = t->arena + t->arenaUsed;
    memcpy(copy, frame, size_t(length));
    t->arenaUsed += (size_t(length) + 63) & ~size_t(63);
    int i = q->count++;
    q->iov[i][0] = {&zeroVnet, sizeof(zeroVnet)};
    q->iov[i][1] = {copy, size_t(length)};
    q->msgs[i].msg_hdr = msghdr{};
    q->msgs[i].msg_hdr.msg_iov = q->iov[i];
    q->msgs[i].msg_hdr.msg_iovlen = 2;
}

// ---- Receive side. ----

// Finishes a checksum that the sending side left to offloading: the field
// holds the pseudo-header sum, the sum over the rest goes on top.
void completeChecksum(unsigned char *frame, int length, int start, int offset) {
    if (start < 0 || offset < 0 || start + offset + 2 > length) return;
    uint32_t sum = 0;
    int i = start;
    for (; i + 1 < length; i += 2) sum += uint32_t(frame[i]) << 8 | frame[i + 1];
    if (i < length) sum += uint32_t(frame[i]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    uint16_t result = uint16_t(~sum);
    if (result == 0) result = 0xffff;
    frame[start + offset] = uint8_t(result >> 8);
    frame[start + offset + 1] = uint8_t(result);
}

struct RxSlot {
    virtio_net_hdr vnet;
    sockaddr_ll from;
    iovec iov[2];
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
};

// What the kernel says about a received frame besides its bytes.
struct RxMeta {
    virtio_net_hdr vnet;
    bool truncated;
    bool tagged;  // the kernel took a VLAN tag off
    uint16_t tpid, tci;
};

// Makes the frame at offset QAREL_HEADROOM of the buffer what was on the wire: the
// VLAN tag back in place (the buffer leaves 4 bytes behind the frame for
// it) and a checksum left to offloading completed.  Returns the length, or
// -1 for a frame that goes nowhere.
int finishFrame(unsigned char *frame, int length, const RxMeta &m, Port &port) {
    if (m.truncated || length > kMaxFrame) {
        port.counters.rxTruncated.fetch_add(1, std::memory_order_relaxed);
        return -1;
    }
    if (length < 14) {
        port.counters.rxRunt.fetch_add(1, std::memory_order_relaxed);
        return -1;
    }
    if (m.vnet.gso_type != VIRTIO_NET_HDR_GSO_NONE) {
        // A segmentation-offload frame larger than the link's MTU: it cannot
        // be forwarded as one frame.
        port.counters.rxSegmented.fetch_add(1, std::memory_order_relaxed);
        return -1;
    }
    // Offsets of the virtio header count from the frame as delivered, that
    // is without the tag.
    int checksumStart = m.vnet.csum_start;
    if (m.tagged) {
        memmove(frame + 16, frame + 12, size_t(length - 12));
        frame[12] = uint8_t(m.tpid >> 8);
        frame[13] = uint8_t(m.tpid);
        frame[14] = uint8_t(m.tci >> 8);
        frame[15] = uint8_t(m.tci);
        length += 4;
        checksumStart += 4;
    }
    if (m.vnet.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM)
        completeChecksum(frame, length, checksumStart, m.vnet.csum_offset);
    return length;
}

// Hands the frames in buffer slots 0 to count-1, all received on port p,
// to the library in one burst.
void deliver(PacketThread *t, const int *lengths, int count, int p) {
    int on[kMaxBatch];
    for (int i = 0; i < count; i++) on[i] = p;
    hostcommon::deliverBurst(t->ctx, t->rx, lengths, on, count, "qarel-raw");
}

// Receives with recvmmsg, straight into the packet buffers.
void receiveBatches(PacketThread *t, int p) {
    static thread_local RxSlot slots[kMaxBatch];
    static thread_local mmsghdr msgs[kMaxBatch];
    // A few rounds per port before the others get their turn.
    for (int round = 0; round < 4; round++) {
        for (int i = 0; i < batchSize; i++) {
            RxSlot &s = slots[i];
            s.iov[0] = {&s.vnet, sizeof(s.vnet)};
            s.iov[1] = {t->rx[i] + kHeadroom, size_t(kMaxFrame)};
            msghdr &h = msgs[i].msg_hdr;
            h.msg_name = &s.from;
            h.msg_namelen = sizeof(s.from);
            h.msg_iov = s.iov;
            h.msg_iovlen = 2;
            h.msg_control = s.control;
            h.msg_controllen = sizeof(s.control);
            h.msg_flags = 0;
        }
        int n = recvmmsg(ports[p].rxSock[t->index], msgs, unsigned(batchSize), MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        // The frames that go on move to slots 0 to count-1, in order; the
        // buffers of those that do not take their places.
        int lengths[kMaxBatch];
        int count = 0;
        for (int i = 0; i < n; i++) {
            const msghdr &h = msgs[i].msg_hdr;
            if (slots[i].from.sll_pkttype == PACKET_OUTGOING) continue;
            RxMeta m{};
            m.vnet = slots[i].vnet;
            m.truncated = (h.msg_flags & MSG_TRUNC) != 0;
            for (cmsghdr *c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr *>(&h), c)) {
                if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
                tpacket_auxdata aux;
                memcpy(&aux, CMSG_DATA(c), sizeof(aux));
                if ((aux.tp_status & TP_STATUS_VLAN_VALID) == 0) continue;
                m.tagged = true;
                m.tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux.tp_vlan_tpid : 0x8100;
                m.tci = aux.tp_vlan_tci;
            }
            int length = int(msgs[i].msg_len) - int(sizeof(virtio_net_hdr));
            length = finishFrame(t->rx[i] + kHeadroom, length, m, ports[p]);
            if (length < 0) continue;
            if (count != i) std::swap(t->rx[count], t->rx[i]);
            lengths[count++] = length;
        }
        deliver(t, lengths, count, p);
        if (n < batchSize) break;
    }
}

// Takes the frames of the blocks the kernel has filled in the receive ring,
// copying each into a packet buffer, and gives the blocks back.  The copies
// go to the library whenever the buffers are full and at the end.
void receiveRing(PacketThread *t, int p) {
    Ring &r = ports[p].ring[t->index];
    int lengths[kMaxBatch];
    int ready = 0;  // frames copied into slots 0 to ready-1
    for (int blocks = 0; blocks < 8; blocks++) {
        auto *bd = reinterpret_cast<tpacket_block_desc *>(r.map + size_t(r.next) * ringBlockSize);
        if ((__atomic_load_n(&bd->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0) break;
        unsigned count = bd->hdr.bh1.num_pkts;
        size_t off = bd->hdr.bh1.offset_to_first_pkt;
        for (unsigned k = 0; k < count; k++) {
            if (off + sizeof(tpacket3_hdr) > ringBlockSize) break;
            auto *h = reinterpret_cast<tpacket3_hdr *>(reinterpret_cast<unsigned char *>(bd) + off);
            size_t next = h->tp_next_offset;
            const unsigned char *base = reinterpret_cast<const unsigned char *>(h);
            const auto *from = reinterpret_cast<const sockaddr_ll *>(base + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
            size_t mac = h->tp_mac;
            if (from->sll_pkttype != PACKET_OUTGOING && mac >= sizeof(virtio_net_hdr) &&
                off + mac + h->tp_snaplen <= ringBlockSize) {
                RxMeta m{};
                memcpy(&m.vnet, base + mac - sizeof(virtio_net_hdr), sizeof(m.vnet));
                m.truncated = h->tp_snaplen < h->tp_len;
                if (h->tp_status & TP_STATUS_VLAN_VALID) {
                    m.tagged = true;
                    m.tpid = (h->tp_status & TP_STATUS_VLAN_TPID_VALID) ? h->hv1.tp_vlan_tpid : 0x8100;
                    m.tci = uint16_t(h->hv1.tp_vlan_tci);
                }
                int length = int(h->tp_snaplen);
                if (length <= kMaxFrame) memcpy(t->rx[ready] + kHeadroom, base + mac, size_t(length));
                length = finishFrame(t->rx[ready] + kHeadroom, length, m, ports[p]);
                if (length >= 0) lengths[ready++] = length;
                if (ready == batchSize) {
                    deliver(t, lengths, ready, p);
                    ready = 0;
                }
            }
            if (next == 0) break;
            off += next;
        }
        __atomic_store_n(&bd->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
        r.next = (r.next + 1) % ringBlocks;
    }
    deliver(t, lengths, ready, p);
}

void *packetLoop(void *arg) {
    auto *t = static_cast<PacketThread *>(arg);
    self = t;
    // Only the main thread takes signals.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    pollfd pfds[kMaxPorts + 1];
    for (int p = 0; p < portCount; p++) pfds[p] = {ports[p].rxSock[t->index], POLLIN, 0};
    pfds[portCount] = {wakeFd, POLLIN, 0};

    while (!stopping.load(std::memory_order_relaxed)) {
        int ready = poll(pfds, nfds_t(portCount + 1), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (pfds[portCount].revents != 0) break;
        for (int p = 0; p < portCount; p++) {
            if ((pfds[p].revents & POLLIN) == 0) continue;
            if (ports[p].ring[t->index].map != nullptr)
                receiveRing(t, p);
            else
                receiveBatches(t, p);
        }
        flushAll(t);
    }
    flushAll(t);
    return nullptr;
}

PacketThread *newPacketThread(int index) {
    auto *t = new PacketThread();
    t->index = index;
    t->ctx.scar = t;
    if (initContext(&t->ctx) != 0) return nullptr;
    t->arena = hostcommon::newBuffer(int(kArenaSize));
    if (t->arena == nullptr) return nullptr;
    for (int i = 0; i < batchSize; i++) {
        t->rx[i] = hostcommon::newBuffer(kBufferSize);
        if (t->rx[i] == nullptr) return nullptr;
    }
    for (int p = 0; p < portCount; p++) t->queues[p] = new TxQueue();
    return t;
}

// ---- Stop. ----

[[noreturn]] void stopAll(int status) {
    stopping.store(true);
    uint64_t one = 1;
    if (write(wakeFd, &one, sizeof(one)) < 0) {
    }
    for (int i = 0; i < packetThreads; i++)
        if (threads[i] != nullptr) pthread_join(threads[i]->thread, nullptr);
    // Not fflush(nullptr): the export thread may hold the control stream's
    // lock while it waits for us to read.  The library's own threads never
    // return; leave without running the destructors of what they still use.
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

void usage(FILE *f) {
    fprintf(f,
            "usage: qarel-raw [options] ADDRESS PORT IFACE [IFACE ...]\n"
            "       qarel-raw [options] SOCKET-PATH IFACE [IFACE ...]\n"
            "Runs the qarel data plane on the interfaces IFACE (data ports 0, 1, ... in this order)\n"
            "and connects to the control plane at TCP ADDRESS PORT, or at the Unix-domain socket\n"
            "SOCKET-PATH (an address with a '/'; recommended: only its owner may connect).  Before\n"
            "sending anything it checks that the control plane's socket belongs to the user\n"
            "qarel-raw started as, and refuses to talk otherwise.\n"
            "  -c, --cpu IFACE      the data port used as CPU port (default: the last IFACE)\n"
            "  -t, --threads N      packet threads (default 1)\n"
            "  -b, --batch N        frames per receive and send batch, 1 to %i (default 32)\n"
            "  -k, --keep-rights    keep the user and group ids (default: switch to 1 after start-up)\n"
            "  -m, --no-ring        receive with recvmmsg instead of memory-mapped rings\n"
            "  -n, --name TEXT      host name in the announcement (default raw)\n"
            "      --peer-user USER the user the control plane must run as (default: the user\n"
            "                       qarel-raw started as)\n"
            "      --trace N        trace the first N frames received and print their stages on\n"
            "                       standard error (1 to 100000)\n"
            "  -h, --help           this text\n",
            kMaxBatch);
}

}  // namespace

extern "C" {

int allocPack(void **handle, unsigned char **buffer, int size, void *scar) {
    return hostcommon::allocBuffer(handle, buffer, size);
}

// Copies the frame into the calling packet thread's output queue, or sends
// it at once from other threads (commands that send frames).  The buffer
// always stays with the library.
int sendPack(void *handle, unsigned char *frame, int length, int port) {
    if (port < 0 || port >= portCount || frame == nullptr || length <= 0 || length > kMaxFrame + 4) return 0;
    if (self != nullptr) {
        enqueue(self, frame, length, port);
        return 0;
    }
    for (;;) {
        ssize_t n = send(ports[port].txSock, frame, size_t(length), MSG_DONTWAIT);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        ports[port].counters.txFailed.fetch_add(1, std::memory_order_relaxed);
        break;
    }
    return 0;
}
}

int main(int argc, char **argv) {
    const char *cpuName = nullptr;
    const char *hostName = "raw";
    int threadCount = 1;
    bool keepRights = false;
    static const option longOptions[] = {
        {"cpu", required_argument, nullptr, 'c'},     {"threads", required_argument, nullptr, 't'},
        {"batch", required_argument, nullptr, 'b'},   {"keep-rights", no_argument, nullptr, 'k'},
        {"name", required_argument, nullptr, 'n'},    {"help", no_argument, nullptr, 'h'},
        {"no-ring", no_argument, nullptr, 'm'},      {"trace", required_argument, nullptr, 'T'},
        {"peer-user", required_argument, nullptr, 'U'},
        {nullptr, 0, nullptr, 0}};
    uid_t peerUser = geteuid();
    int traceFrames = 0;
    for (int c; (c = getopt_long(argc, argv, "+c:t:b:kmn:h", longOptions, nullptr)) != -1;) {
        switch (c) {
        case 'c': cpuName = optarg; break;
        case 't': threadCount = atoi(optarg); break;
        case 'b': batchSize = atoi(optarg); break;
        case 'k': keepRights = true; break;
        case 'm': useRings = false; break;
        case 'n': hostName = optarg; break;
        case 'T':
            traceFrames = atoi(optarg);
            if (traceFrames < 1 || traceFrames > 100000) {
                fprintf(stderr, "qarel-raw: --trace takes 1 to 100000 frames\n");
                return 2;
            }
            break;
        case 'U':
            if (!ctlsock::parseUser(optarg, &peerUser)) {
                fprintf(stderr, "qarel-raw: --peer-user takes a user name or uid\n");
                return 2;
            }
            break;
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return 2;
        }
    }
    if (threadCount < 1 || threadCount > kMaxThreads) {
        fprintf(stderr, "qarel-raw: threads must be 1 to %i\n", kMaxThreads);
        return 2;
    }
    if (batchSize < 1 || batchSize > kMaxBatch) {
        fprintf(stderr, "qarel-raw: batch must be 1 to %i\n", kMaxBatch);
        return 2;
    }
    // A path has no port after it.
    int first = optind < argc && ctlsock::isPath(argv[optind]) ? optind + 1 : optind + 2;
    if (argc - first < 1) {
        usage(stderr);
        return 2;
    }
    const char *address = argv[optind];
    const char *service = first == optind + 2 ? argv[optind + 1] : nullptr;
    if (service != nullptr && !ctlsock::portFits("qarel-raw", service)) return 2;
    portCount = argc - first;
    if (portCount > kMaxPorts) {
        fprintf(stderr, "qarel-raw: at most %i interfaces\n", kMaxPorts);
        return 2;
    }
    int cpu = portCount - 1;
    for (int i = 0; i < portCount; i++) {
        ports[i].name = argv[first + i];
        for (int j = 0; j < i; j++)
            if (ports[j].name == ports[i].name) {
                fprintf(stderr, "qarel-raw: interface %s named twice\n", ports[i].name.c_str());
                return 2;
            }
        if (cpuName != nullptr && ports[i].name == cpuName) cpu = i;
    }
    if (cpuName != nullptr && ports[cpu].name != cpuName) {
        fprintf(stderr, "qarel-raw: cpu port %s is not among the interfaces\n", cpuName);
        return 2;
    }

    // Everything that needs rights happens before the library drops them.
    if (openPorts(threadCount) != 0) return 1;
    int tcp = hostcommon::connectControl("qarel-raw", address, service, peerUser);
    if (tcp < 0) return 1;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        perror("qarel-raw: socketpair");
        return 1;
    }
    wakeFd = eventfd(0, EFD_CLOEXEC);
    if (wakeFd < 0) {
        perror("qarel-raw: eventfd");
        return 1;
    }
    // Signals go to the main thread only, through a signal descriptor.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int sigFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (sigFd < 0) {
        perror("qarel-raw: signalfd");
        return 1;
    }

    dataPorts = portCount;
    cpuPort = cpu;
    checkCpuMtu();
    for (int i = 0; i < portCount; i++) initIface(i, ports[i].name.c_str());
    if (initTables() != 0) {
        fprintf(stderr, "qarel-raw: the cryptographic providers could not be loaded\n");
        return 1;
    }
    commandSock = pair[1];
    commandScar = nullptr;
    if (keepRights) {
        qarelSwitchGid = -1;
        qarelSwitchUid = -1;
    } else if (geteuid() == 0 && setgroups(0, nullptr) != 0) {
        // Switching user and group keeps the supplementary groups; drop them.
        perror("qarel-raw: setgroups");
        return 1;
    }
    doNegotiate(hostName);

    for (int i = 0; i < threadCount; i++) {
        threads[i] = newPacketThread(i);
        if (threads[i] == nullptr) {
            fprintf(stderr, "qarel-raw: error initializing context\n");
            return 1;
        }
    }
    if (!hostcommon::startLibraryThreads()) {
        perror("qarel-raw: thread");
        return 1;
    }
    for (int i = 0; i < threadCount; i++)
        if (pthread_create(&threads[i]->thread, nullptr, packetLoop, threads[i]) != 0) {
            perror("qarel-raw: thread");
            return 1;
        }

    // Commands and exported lines move independently: a control plane that
    // is slow to read costs the export, never the commands.
    hostcommon::Relay relay(tcp, pair[0]);
    pollfd pfds[3] = {{tcp, POLLIN, 0}, {pair[0], POLLIN, 0}, {sigFd, POLLIN, 0}};
    if (traceFrames > 0) qarelTraceArm(traceFrames, -1);
    static char traceText[1 << 16];
    for (;;) {
        // While a trace runs, its blocks are printed as their frames end.
        if (traceFrames > 0) {
            for (int n; (n = qarelTraceRead(traceText, sizeof(traceText))) > 0;) fwrite(traceText, 1, size_t(n), stderr);
            fflush(stderr);
        }
        relay.arm(&pfds[0], &pfds[1]);
        if (poll(pfds, 3, traceFrames > 0 ? 100 : -1) < 0) {
            if (errno == EINTR) continue;
            stopAll(1);
        }
        if (pfds[2].revents != 0) stopAll(0);
        if (!relay.step(pfds[0], pfds[1])) stopAll(0);
    }
}
