// Data ports of qarel-raw: one Linux interface each.  Packet sockets are
// opened at start-up, before the library gives up the process's rights;
// link state, MTU, counters and transceiver data come from the kernel.
#include "hosts/raw/ports.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hosts/common/channel.h"
#include "qarel.h"

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif
#ifndef PACKET_FANOUT_FLAG_UNIQUEID
#define PACKET_FANOUT_FLAG_UNIQUEID 0x2000
#endif
#ifndef PACKET_FANOUT_FLAG_IGNORE_OUTGOING
#define PACKET_FANOUT_FLAG_IGNORE_OUTGOING 0x4000
#endif

using hostcommon::appendLine;

namespace raw {

Port ports[kMaxPorts];
int portCount = 0;
int packetThreads = 1;
bool useRings = true;

namespace {

int ioctlSock = -1;   // any socket serves for interface ioctls
int procNetDev = -1;  // /proc/net/dev of our network namespace, kept open

constexpr int kSocketBuffer = 4 << 20;

int fail(const char *what, const char *name) {
    if (name != nullptr)
        fprintf(stderr, "qarel-raw: %s %s: %s\n", what, name, strerror(errno));
    else
        fprintf(stderr, "qarel-raw: %s: %s\n", what, strerror(errno));
    return 1;
}

void setBuffer(int sock, int force, int plain) {
    int size = kSocketBuffer;
    if (setsockopt(sock, SOL_SOCKET, force, &size, sizeof(size)) != 0)
        setsockopt(sock, SOL_SOCKET, plain, &size, sizeof(size));
}

int bindTo(int sock, int ifindex, int protocol) {
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(uint16_t(protocol));
    sll.sll_ifindex = ifindex;
    return bind(sock, reinterpret_cast<sockaddr *>(&sll), sizeof(sll));
}

// A receive socket: created without a protocol so that nothing arrives
// before it is bound to its interface, then bound for every ethertype.
// Switches the socket to a receive ring; on failure it stays a plain
// socket read with recvmmsg.
void setupRing(int s, Ring &r) {
    int version = TPACKET_V3;
    if (setsockopt(s, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0) return;
    tpacket_req3 req{};
    req.tp_block_size = ringBlockSize;
    req.tp_block_nr = ringBlocks;
    req.tp_frame_size = 2048;
    req.tp_frame_nr = unsigned(ringBlockSize / 2048 * ringBlocks);
    req.tp_retire_blk_tov = 1;  // ms: a partly filled block waits no longer
    if (setsockopt(s, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) != 0) {
        version = TPACKET_V1;
        setsockopt(s, SOL_PACKET, PACKET_VERSION, &version, sizeof(version));
        return;
    }
    void *map = mmap(nullptr, ringBlockSize * ringBlocks, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0);
    if (map == MAP_FAILED) {
        tpacket_req3 none{};
        setsockopt(s, SOL_PACKET, PACKET_RX_RING, &none, sizeof(none));
        version = TPACKET_V1;
        setsockopt(s, SOL_PACKET, PACKET_VERSION, &version, sizeof(version));
        return;
    }
    r.map = static_cast<unsigned char *>(map);
    r.next = 0;
}

int openReceiver(Port &p, Ring &ring) {
    int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int one = 1;
    // Frames we send ourselves must never come back into the pipeline; the
    // receive loop also checks the packet type in case this is unsupported.
    setsockopt(s, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
    // VLAN tags removed by the kernel come back through the auxiliary data.
    if (setsockopt(s, SOL_PACKET, PACKET_AUXDATA, &one, sizeof(one)) != 0) goto bad;
    // The virtio header tells which frames still need their checksum.
    if (setsockopt(s, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof(one)) != 0) goto bad;
    setBuffer(s, SO_RCVBUFFORCE, SO_RCVBUF);
    setBuffer(s, SO_SNDBUFFORCE, SO_SNDBUF);
    if (useRings) setupRing(s, ring);
    {
        packet_mreq mr{};
        mr.mr_ifindex = p.ifindex;
        mr.mr_type = PACKET_MR_PROMISC;
        if (setsockopt(s, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)) != 0) goto bad;
    }
    if (bindTo(s, p.ifindex, ETH_P_ALL) != 0) goto bad;
    return s;
bad:
    int saved = errno;
    close(s);
    errno = saved;
    return -1;
}

// Several packet threads share an interface through a fanout group that
// hashes on the flow, so that the frames of one flow stay in order.
// The group has its own hook, so it needs its own flag to skip outgoing
// frames; older kernels lack it and the receive loop filters them instead.
int joinFanout(Port &p) {
    int mode = PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_IGNORE_OUTGOING;
    int first = (mode | PACKET_FANOUT_FLAG_UNIQUEID) << 16;
    if (setsockopt(p.rxSock[0], SOL_PACKET, PACKET_FANOUT, &first, sizeof(first)) != 0) {
        mode = PACKET_FANOUT_HASH;
        first = (mode | PACKET_FANOUT_FLAG_UNIQUEID) << 16;
        if (setsockopt(p.rxSock[0], SOL_PACKET, PACKET_FANOUT, &first, sizeof(first)) != 0) return -1;
    }
    int arg = 0;
    socklen_t len = sizeof(arg);
    if (getsockopt(p.rxSock[0], SOL_PACKET, PACKET_FANOUT, &arg, &len) != 0) return -1;
    int join = (mode << 16) | (arg & 0xffff);
    for (int t = 1; t < packetThreads; t++)
        if (setsockopt(p.rxSock[t], SOL_PACKET, PACKET_FANOUT, &join, sizeof(join)) != 0) return -1;
    return 0;
}

bool ifreqFor(int port, ifreq &ifr) {
    if (port < 0 || port >= portCount) return false;
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", ports[port].name.c_str());
    return true;
}

// Reads the interface's line of /proc/net/dev: 8 receive and 8 transmit
// counters.  Returns the number of values found.
int readDevCounters(const std::string &name, unsigned long long v[16]) {
    static char text[65536];  // only the command thread asks for counters
    if (procNetDev < 0) return 0;
    size_t used = 0;
    for (;;) {
        ssize_t n = pread(procNetDev, text + used, sizeof(text) - 1 - used, off_t(used));
        if (n <= 0) break;
        used += size_t(n);
        if (used >= sizeof(text) - 1) break;
    }
    text[used] = 0;
    for (char *line = text; line != nullptr && *line != 0;) {
        char *next = strchr(line, '\n');
        if (next != nullptr) *next++ = 0;
        char *colon = strchr(line, ':');
        if (colon != nullptr) {
            char *start = line;
            while (*start == ' ') start++;
            if (size_t(colon - start) == name.size() && memcmp(start, name.data(), name.size()) == 0) {
                return sscanf(colon + 1, "%llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu",
                              &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10],
                              &v[11], &v[12], &v[13], &v[14], &v[15]);
            }
        }
        line = next;
    }
    return 0;
}

}  // namespace

int openPorts(int threads) {
    packetThreads = threads;
    ioctlSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (ioctlSock < 0) return fail("control socket", nullptr);
    procNetDev = open("/proc/net/dev", O_RDONLY | O_CLOEXEC);
    for (int i = 0; i < portCount; i++) {
        Port &p = ports[i];
        if (p.name.empty() || p.name.size() >= IFNAMSIZ) {
            errno = ENODEV;
            return fail("interface", p.name.c_str());
        }
        p.ifindex = int(if_nametoindex(p.name.c_str()));
        if (p.ifindex == 0) return fail("interface", p.name.c_str());
        for (int t = 0; t < threads; t++) {
            p.rxSock[t] = openReceiver(p, p.ring[t]);
            if (p.rxSock[t] < 0) return fail("packet socket on", p.name.c_str());
        }
        if (threads > 1 && joinFanout(p) != 0) return fail("fanout on", p.name.c_str());
        // Bound with protocol 0, this socket receives nothing.
        p.txSock = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        if (p.txSock < 0) return fail("packet socket on", p.name.c_str());
        setBuffer(p.txSock, SO_SNDBUFFORCE, SO_SNDBUF);
        if (bindTo(p.txSock, p.ifindex, 0) != 0) return fail("packet socket on", p.name.c_str());
    }
    return 0;
}

void collectSocketDrops(int port) {
    Port &p = ports[port];
    for (int t = 0; t < packetThreads; t++) {
        tpacket_stats st{};
        socklen_t len = sizeof(st);
        // Reading the statistics resets them in the kernel, so they add up.
        if (getsockopt(p.rxSock[t], SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0)
            p.counters.rxSocketDrops.fetch_add(st.tp_drops, std::memory_order_relaxed);
    }
}

void checkCpuMtu() {
    int mtus[kMaxPorts] = {};
    const char *names[kMaxPorts] = {};
    for (int p = 0; p < portCount; p++) {
        names[p] = ports[p].name.c_str();
        ifreq ifr;
        if (ifreqFor(p, ifr) && ioctl(ioctlSock, SIOCGIFMTU, &ifr) == 0) mtus[p] = ifr.ifr_mtu;
    }
    hostcommon::checkCpuMtu("qarel-raw", cpuPort, mtus, names, portCount);
}

}  // namespace raw

using namespace raw;

extern "C" {

// 1 when the interface is administratively up and has its carrier.
int getState(int port) {
    ifreq ifr;
    if (!ifreqFor(port, ifr) || ioctl(ioctlSock, SIOCGIFFLAGS, &ifr) != 0) return 0;
    return (ifr.ifr_flags & IFF_UP) != 0 && (ifr.ifr_flags & IFF_RUNNING) != 0 ? 1 : 0;
}

// Non-zero brings the interface up, zero takes it down.  Needs the rights
// kept (--keep-rights); a refusal is reported on standard error.
void setState(int port, int state) {
    ifreq ifr;
    if (!ifreqFor(port, ifr)) return;
    if (ioctl(ioctlSock, SIOCGIFFLAGS, &ifr) != 0) {
        fail("state of", ports[port].name.c_str());
        return;
    }
    if (state != 0)
        ifr.ifr_flags |= IFF_UP;
    else
        ifr.ifr_flags &= ~IFF_UP;
    if (ioctl(ioctlSock, SIOCSIFFLAGS, &ifr) != 0) fail("state of", ports[port].name.c_str());
}

void setMtu(int port, int mtu) {
    ifreq ifr;
    if (!ifreqFor(port, ifr)) return;
    ifr.ifr_mtu = mtu;
    if (ioctl(ioctlSock, SIOCSIFMTU, &ifr) != 0) fail("mtu of", ports[port].name.c_str());
    checkCpuMtu();
}

void getStats(int port, char *buf, const char *prefix, int *len) {
    if (port < 0 || port >= portCount || buf == nullptr || len == nullptr) return;
    static const char *const names[16] = {
        "rx_bytes", "rx_packets", "rx_errors", "rx_dropped", "rx_fifo", "rx_frame",
        "rx_compressed", "rx_multicast", "tx_bytes", "tx_packets", "tx_errors", "tx_dropped",
        "tx_fifo", "tx_collisions", "tx_carrier", "tx_compressed"};
    unsigned long long v[16];
    int n = readDevCounters(ports[port].name, v);
    for (int i = 0; i < n; i++) appendLine(buf, len, prefix, "%s %llu", names[i], v[i]);
    collectSocketDrops(port);
    HostCounters &c = ports[port].counters;
    appendLine(buf, len, prefix, "host_rx_truncated %lld", (long long)c.rxTruncated.load());
    appendLine(buf, len, prefix, "host_rx_runt %lld", (long long)c.rxRunt.load());
    appendLine(buf, len, prefix, "host_rx_offload %lld", (long long)c.rxSegmented.load());
    appendLine(buf, len, prefix, "host_rx_socket_drops %lld", (long long)c.rxSocketDrops.load());
    appendLine(buf, len, prefix, "host_tx_failed %lld", (long long)c.txFailed.load());
    int rings = 0;
    for (int t = 0; t < packetThreads; t++) rings += ports[port].ring[t].map != nullptr;
    appendLine(buf, len, prefix, "host_rx_rings %i", rings);
}

void getXcvrs(int port, char *buf, const char *prefix, int *len) {
    if (port < 0 || port >= portCount || buf == nullptr || len == nullptr) return;
    ifreq ifr;
    const char *name = ports[port].name.c_str();
    appendLine(buf, len, prefix, "name %s", name);
    appendLine(buf, len, prefix, "ifindex %i", ports[port].ifindex);
    ethtool_drvinfo drv{};
    drv.cmd = ETHTOOL_GDRVINFO;
    ifreqFor(port, ifr);
    ifr.ifr_data = reinterpret_cast<char *>(&drv);
    if (ioctl(ioctlSock, SIOCETHTOOL, &ifr) == 0) appendLine(buf, len, prefix, "driver %.32s", drv.driver);
    ethtool_cmd cmd{};
    cmd.cmd = ETHTOOL_GSET;
    ifreqFor(port, ifr);
    ifr.ifr_data = reinterpret_cast<char *>(&cmd);
    if (ioctl(ioctlSock, SIOCETHTOOL, &ifr) == 0) {
        uint32_t speed = ethtool_cmd_speed(&cmd);
        if (speed != uint32_t(SPEED_UNKNOWN)) appendLine(buf, len, prefix, "speed %u", speed);
        if (cmd.duplex == DUPLEX_FULL || cmd.duplex == DUPLEX_HALF)
            appendLine(buf, len, prefix, "duplex %s", cmd.duplex == DUPLEX_FULL ? "full" : "half");
    }
    ethtool_value link{};
    link.cmd = ETHTOOL_GLINK;
    ifreqFor(port, ifr);
    ifr.ifr_data = reinterpret_cast<char *>(&link);
    if (ioctl(ioctlSock, SIOCETHTOOL, &ifr) == 0) appendLine(buf, len, prefix, "carrier %s", link.data ? "up" : "down");
    ifreqFor(port, ifr);
    if (ioctl(ioctlSock, SIOCGIFMTU, &ifr) == 0) appendLine(buf, len, prefix, "mtu %i", ifr.ifr_mtu);
    ifreqFor(port, ifr);
    if (ioctl(ioctlSock, SIOCGIFHWADDR, &ifr) == 0) {
        const unsigned char *m = reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data);
        appendLine(buf, len, prefix, "mac %02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    }
}
}
