// qarel-linuxcp: Linux as qarel's control plane.
//
// Waits for one qarel data plane on a Unix-domain socket or a loopback TCP
// address, checks that it runs as the expected user, reads its announcement,
// and gives every data port a tap interface in this namespace.  The kernel
// and the routing daemons work on the taps as on real ports: frames punted
// to the CPU port go into the tap of the port they came from, frames the
// kernel sends out of a tap are injected through the CPU port to that port,
// and the kernel's addresses, neighbours and routes on the taps are mirrored
// into the data plane as command lines (mirror.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <net/if_arp.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

#include "hosts/common/ctlsock.h"
#include "tools/linuxcp/kernel.h"
#include "tools/linuxcp/mirror.h"

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

namespace {

const char kUsage[] =
    "usage: qarel-linuxcp [options] -i CPU_IFACE\n"
    "  -a, --address ADDR   address to listen on for the data plane (default 127.0.0.1); an\n"
    "                       address with a '/' is the path of a Unix-domain socket, created\n"
    "                       with mode 0600 (recommended, e.g. /run/qarel/control.sock)\n"
    "  -p, --port PORT      TCP port to listen on (default 9080)\n"
    "      --allow-remote   listen on an address that is not a loopback address (command\n"
    "                       lines and keys then cross the network in clear)\n"
    "      --peer-user USER the user the data plane must run as (default: this user)\n"
    "      --announce-timeout S  seconds a data plane has for its announcement (default 5)\n"
    "  -i, --cpu IFACE      the far end of the data plane's CPU port\n"
    "      --prefix TEXT    prefix of the tap names (default qa-)\n"
    "      --mac PORT=MAC   MAC address of the tap of data port PORT (default: the kernel's)\n"
    "      --mtu MTU        MTU of the taps (default 1500)\n"
    "      --vrf N          data plane VRF of the kernel's main table (default 1)\n"
    "      --status FILE    rewrite FILE each second with ports, counters and sync state\n"
    "      --log FILE       append every command line sent to the data plane to FILE\n"
    "      --once           exit when the data plane disconnects\n"
    "      --netlink-buffer BYTES  receive buffer of the route news (default 128M;\n"
    "                       an overrun is resynced and checked)\n"
    "      --no-persist     taps end with the process (default: they persist, and the kernel\n"
    "                       keeps their routes while qarel-linuxcp restarts)\n"
    "      --audit SECONDS  compare the kernel's routes with the mirror this often\n"
    "                       (default 60, 0: only on SIGUSR1 and after a resync)\n"
    "  -h, --help           this text\n";

struct Options {
    std::string address = "127.0.0.1";
    std::string port = "9080";
    std::string cpu;
    std::string prefix = "qa-";
    std::map<int, lcp::Mac> macs;
    int mtu = 1500;
    int vrf = 1;
    std::string status;
    std::string log;
    bool once = false;
    bool allowRemote = false;
    uid_t peerUser = 0;
    int announceTimeout = 5;
    int netlinkBuffer = 128 << 20;
    bool persist = true;
    int audit = 60;
};

struct PortState {
    std::string name;  // announced
    std::string tap;
    int fd = -1;
    int ifindex = 0;
    int state = -1;  // link state the data plane reports
    int64_t counters[6] = {};
    long long txFailed = -1;  // frames the host could not send (its stats reply), -1: not known
};

Options opt;
volatile sig_atomic_t stopping = 0;
volatile sig_atomic_t auditAsked = 0;
int conn = -1;
int cpuSock = -1;
int cpuPort = -1;
std::map<int, PortState> ports;
// Command lines not yet taken by the connection, from pendingAt on.
std::string pendingOut;
size_t pendingAt = 0;
// Route lines are rendered only while less than this waits to be written,
// so that a full table queues as compact records, not as text.
constexpr size_t kPendingHigh = 2 << 20;
uint64_t confirmedLines = 0;
// Drop and punt reasons the data plane exports, by kind, port and reason.
std::map<std::tuple<std::string, int, std::string>, std::pair<long long, long long>> reasons;
uint64_t barrierLines = 0;
bool barrierOut = false;

void onSignal(int) { stopping = 1; }
void onAudit(int) { auditAsked = 1; }

[[noreturn]] void die(const std::string &what) {
    fprintf(stderr, "qarel-linuxcp: %s: %s\n", what.c_str(), strerror(errno));
    exit(1);
}

bool parseMac(const char *s, lcp::Mac *m) {
    unsigned v[6];
    char tail;
    if (sscanf(s, "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6) return false;
    for (int i = 0; i < 6; i++) {
        if (v[i] > 255) return false;
        m->b[i] = uint8_t(v[i]);
    }
    return true;
}

bool parseInt(const char *s, int lo, int hi, int *out) {
    char *end;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno != 0 || *s == '\0' || *end != '\0' || v < lo || v > hi) return false;
    *out = int(v);
    return true;
}

[[noreturn]] void usageError(const char *msg) {
    fprintf(stderr, "qarel-linuxcp: %s\n%s", msg, kUsage);
    exit(2);
}

void parseOptions(int argc, char **argv) {
    enum { kPrefix = 256, kMac, kMtu, kVrf, kStatus, kLog, kOnce, kAllowRemote, kPeerUser, kAnnounceTimeout, kNetlinkBuffer, kAudit, kNoPersist };
    static const option longs[] = {
        {"address", required_argument, nullptr, 'a'}, {"port", required_argument, nullptr, 'p'},
        {"cpu", required_argument, nullptr, 'i'},     {"prefix", required_argument, nullptr, kPrefix},
        {"mac", required_argument, nullptr, kMac},    {"mtu", required_argument, nullptr, kMtu},
        {"vrf", required_argument, nullptr, kVrf},    {"status", required_argument, nullptr, kStatus},
        {"log", required_argument, nullptr, kLog},
        {"once", no_argument, nullptr, kOnce},        {"help", no_argument, nullptr, 'h'},
        {"allow-remote", no_argument, nullptr, kAllowRemote},
        {"peer-user", required_argument, nullptr, kPeerUser},
        {"announce-timeout", required_argument, nullptr, kAnnounceTimeout},
        {"netlink-buffer", required_argument, nullptr, kNetlinkBuffer},
        {"audit", required_argument, nullptr, kAudit},
        {"no-persist", no_argument, nullptr, kNoPersist},
        {nullptr, 0, nullptr, 0}};
    opt.peerUser = geteuid();
    int c;
    while ((c = getopt_long(argc, argv, "a:p:i:h", longs, nullptr)) != -1) {
        switch (c) {
            case 'a': opt.address = optarg; break;
            case 'p': opt.port = optarg; break;
            case 'i': opt.cpu = optarg; break;
            case kPrefix:
                if (strlen(optarg) > 8) usageError("--prefix takes at most 8 characters");
                opt.prefix = optarg;
                break;
            case kMac: {
                const char *eq = strchr(optarg, '=');
                int port;
                lcp::Mac m;
                if (eq == nullptr || !parseInt(std::string(optarg, size_t(eq - optarg)).c_str(), 0, 127, &port) || !parseMac(eq + 1, &m))
                    usageError("--mac takes PORT=MAC with PORT 0 to 127");
                opt.macs[port] = m;
                break;
            }
            case kMtu:
                if (!parseInt(optarg, 68, 65535, &opt.mtu)) usageError("--mtu takes 68 to 65535");
                break;
            case kVrf:
                if (!parseInt(optarg, 1, 1073741823, &opt.vrf)) usageError("--vrf takes 1 to 1073741823");
                break;
            case kStatus: opt.status = optarg; break;
            case kLog: opt.log = optarg; break;
            case kOnce: opt.once = true; break;
            case kAllowRemote: opt.allowRemote = true; break;
            case kPeerUser:
                if (!ctlsock::parseUser(optarg, &opt.peerUser)) usageError("--peer-user takes a user name or uid");
                break;
            case kAnnounceTimeout:
                if (!parseInt(optarg, 1, 3600, &opt.announceTimeout)) usageError("--announce-timeout takes 1 to 3600 seconds");
                break;
            case kNetlinkBuffer:
                if (!parseInt(optarg, 4096, 1 << 30, &opt.netlinkBuffer)) usageError("--netlink-buffer takes 4096 to 1073741824");
                break;
            case kNoPersist: opt.persist = false; break;
            case kAudit:
                if (!parseInt(optarg, 0, 86400, &opt.audit)) usageError("--audit takes 0 to 86400 seconds");
                break;
            case 'h': fputs(kUsage, stdout); exit(0);
            default: fputs(kUsage, stderr); exit(2);
        }
    }
    if (optind != argc) usageError("unexpected arguments");
    if (opt.cpu.empty()) usageError("the CPU port's interface (-i) is missing");
}

int listenOn() {
    int s = ctlsock::listenOn("qarel-linuxcp", opt.address.c_str(), opt.port.c_str(), opt.allowRemote, 16);
    if (s < 0) exit(1);
    return s;
}

int openCpu() {
    int ifindex = int(if_nametoindex(opt.cpu.c_str()));
    if (ifindex == 0) die("interface " + opt.cpu);
    int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) die("packet socket on " + opt.cpu);
    int one = 1;
    setsockopt(s, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
    setsockopt(s, SOL_PACKET, PACKET_AUXDATA, &one, sizeof(one));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = ifindex;
    if (bind(s, reinterpret_cast<sockaddr *>(&sll), sizeof(sll)) != 0) die("packet socket on " + opt.cpu);
    // Punted and injected frames carry the 4-byte port header, and frames
    // of VLAN devices on the taps a tag: a full-size frame needs that much
    // more than the taps' MTU on the CPU port's link, or it is lost.
    int need = opt.mtu + 8;
    ifreq m{};
    strncpy(m.ifr_name, opt.cpu.c_str(), IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFMTU, &m) == 0 && m.ifr_mtu < need) {
        int was = m.ifr_mtu;
        m.ifr_mtu = need;
        if (ioctl(s, SIOCSIFMTU, &m) == 0)
            fprintf(stderr, "qarel-linuxcp: MTU of %s raised from %d to %d (full-size frames plus the port header)\n",
                    opt.cpu.c_str(), was, need);
        else
            fprintf(stderr, "qarel-linuxcp: %s has MTU %d, less than %d: longer punted and injected frames are lost: %s\n",
                    opt.cpu.c_str(), was, need, strerror(errno));
    }
    return s;
}

// Taps whose descriptors the service manager kept for this process
// (systemd's file descriptor store: LISTEN_FDS), by tap name.  A tap loses
// its carrier when the last descriptor attached to it closes, and the
// routing daemons then take their routes through it away (FRR resets an
// eBGP session on its interface going down); a descriptor kept by the
// service manager across a restart keeps the carrier, so the kernel keeps
// the routes and the sessions while qarel-linuxcp starts again.
std::map<std::string, int> storedTaps;

void takeStoredTaps() {
    const char *pid = getenv("LISTEN_PID"), *fds = getenv("LISTEN_FDS");
    int n = 0;
    if (pid == nullptr || fds == nullptr || strtol(pid, nullptr, 10) != long(getpid()) ||
        !parseInt(fds, 0, 4096, &n))
        return;
    for (int fd = 3; fd < 3 + n; fd++) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        ifreq ifr{};
        if (ioctl(fd, TUNGETIFF, &ifr) == 0 && (ifr.ifr_flags & IFF_TAP) != 0)
            storedTaps[ifr.ifr_name] = fd;
        else
            close(fd);
    }
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (!storedTaps.empty()) fprintf(stderr, "qarel-linuxcp: %zu taps kept by the service manager\n", storedTaps.size());
}

// Hands a tap's descriptor to the service manager to keep (FDSTORE=1 on
// $NOTIFY_SOCKET; the unit needs FileDescriptorStoreMax).  Without a
// service manager the tap only persists (without its carrier).
void storeTap(int fd, const std::string &name) {
    const char *where = getenv("NOTIFY_SOCKET");
    if (where == nullptr || (where[0] != '/' && where[0] != '@')) return;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    size_t len = strlen(where);
    if (len >= sizeof(sa.sun_path)) return;
    memcpy(sa.sun_path, where, len);
    if (sa.sun_path[0] == '@') sa.sun_path[0] = 0;
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    std::string text = "FDSTORE=1\nFDNAME=" + name;
    iovec iov{const_cast<char *>(text.data()), text.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_name = &sa;
    m.msg_namelen = socklen_t(offsetof(sockaddr_un, sun_path) + len);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof(int));
    if (sendmsg(s, &m, MSG_NOSIGNAL) < 0)
        fprintf(stderr, "qarel-linuxcp: tap %s not kept by the service manager: %s\n", name.c_str(), strerror(errno));
    close(s);
}

// A tap for data port p; its MAC, MTU and up state are set here, the
// kernel tells the mirror about them through netlink.
void openTap(int p, PortState &ps) {
    ps.tap = (opt.prefix + ps.name).substr(0, IFNAMSIZ - 1);
    int fd;
    auto kept = storedTaps.find(ps.tap);
    ifreq ifr{};
    if (kept != storedTaps.end()) {
        fd = kept->second;
        storedTaps.erase(kept);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        strncpy(ifr.ifr_name, ps.tap.c_str(), IFNAMSIZ - 1);
    } else {
        fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) die("/dev/net/tun");
        ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
        strncpy(ifr.ifr_name, ps.tap.c_str(), IFNAMSIZ - 1);
        if (ioctl(fd, TUNSETIFF, &ifr) != 0) die("tap " + ps.tap);
        if (opt.persist) storeTap(fd, ifr.ifr_name);
    }
    // A persistent tap outlives this process: the kernel keeps its
    // addresses and routes while qarel-linuxcp restarts, and the next one
    // takes the same tap over and rebuilds the data plane from the kernel.
    if (opt.persist && ioctl(fd, TUNSETPERSIST, 1) != 0) die("persistent tap " + ps.tap);
    ps.tap = ifr.ifr_name;
    ps.fd = fd;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) die("socket");
    auto mac = opt.macs.find(p);
    if (mac != opt.macs.end()) {
        ifreq hw{};
        strncpy(hw.ifr_name, ps.tap.c_str(), IFNAMSIZ - 1);
        hw.ifr_hwaddr.sa_family = ARPHRD_ETHER;
        memcpy(hw.ifr_hwaddr.sa_data, mac->second.b, 6);
        if (ioctl(s, SIOCSIFHWADDR, &hw) != 0) die("MAC of " + ps.tap);
    }
    ifreq m{};
    strncpy(m.ifr_name, ps.tap.c_str(), IFNAMSIZ - 1);
    m.ifr_mtu = opt.mtu;
    if (ioctl(s, SIOCSIFMTU, &m) != 0) die("MTU of " + ps.tap);
    ifreq f{};
    strncpy(f.ifr_name, ps.tap.c_str(), IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFFLAGS, &f) != 0) die("flags of " + ps.tap);
    f.ifr_flags = short(f.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &f) != 0) die("flags of " + ps.tap);
    close(s);
    ps.ifindex = int(if_nametoindex(ps.tap.c_str()));
    fprintf(stderr, "qarel-linuxcp: port %d %s is tap %s\n", p, ps.name.c_str(), ps.tap.c_str());
}

FILE *logFile = nullptr;

void sendLine(const std::string &line) {
    if (logFile != nullptr) fprintf(logFile, "%s\n", line.c_str());
    pendingOut += line;
    pendingOut += '\n';
}

// Writes what the connection takes now of what is pending; false when the
// connection broke.  Never waits: the data plane's lines are read between
// the writes whatever their pace, so neither side can wait for the other.
bool drainOut() {
    if (logFile != nullptr) fflush(logFile);
    bool ok = true;
    while (pendingAt < pendingOut.size()) {
        ssize_t n = send(conn, pendingOut.data() + pendingAt, pendingOut.size() - pendingAt, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
            ok = false;
            break;
        }
        pendingAt += size_t(n);
    }
    if (pendingAt == pendingOut.size()) {
        pendingOut.clear();
        pendingAt = 0;
    } else if (pendingAt >= (1 << 20)) {
        pendingOut.erase(0, pendingAt);
        pendingAt = 0;
    }
    return ok;
}

size_t pendingBytes() { return pendingOut.size() - pendingAt; }

// How many route lines a flush may render now.
size_t routeRoom() { return pendingBytes() >= kPendingHigh ? 0 : (kPendingHigh - pendingBytes()) / 40 + 1; }

// Reads what the data plane has sent (at most limit bytes) and handles its
// whole lines; false at the connection's end.
bool readIn(std::string &inbuf, size_t limit);

void setCarrier(PortState &ps, int up) {
    if (ps.fd < 0 || ps.state == up) return;
    ps.state = up;
#ifdef TUNSETCARRIER
    int v = up;
    ioctl(ps.fd, TUNSETCARRIER, &v);
#endif
}

// A line the data plane streams back: counters, link states, replies.
void handleLine(const std::string &line) {
    char word[32];
    int p;
    long long v[6];
    if (sscanf(line.c_str(), "counter %d %lld %lld %lld %lld %lld %lld", &p, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 7) {
        auto it = ports.find(p);
        if (it != ports.end())
            for (int i = 0; i < 6; i++) it->second.counters[i] = v[i];
        return;
    }
    int s;
    if (sscanf(line.c_str(), "state %d %d", &p, &s) == 2) {
        auto it = ports.find(p);
        if (it != ports.end()) setCarrier(it->second, s != 0);
        return;
    }
    char reason[64];
    long long pk, by;
    if (sscanf(line.c_str(), "%31s %d %63s %lld %lld", word, &p, reason, &pk, &by) == 5 &&
        (strcmp(word, "dropreason") == 0 || strcmp(word, "puntreason") == 0)) {
        reasons[{word[0] == 'd' ? "drop" : "punt", p, reason}] = {pk, by};
        return;
    }
    if (sscanf(line.c_str(), "stats_txt %d host_tx_failed %lld", &p, &pk) == 2) {
        auto it = ports.find(p);
        if (it != ports.end()) it->second.txFailed = pk;
        return;
    }
    // Only the barrier asks the CPU port's statistics; the others are the
    // periodic look at the host's transmit failures.
    if (sscanf(line.c_str(), "%31s %d", word, &p) == 2 && strcmp(word, "stats_end") == 0 && p == cpuPort && barrierOut) {
        // Everything sent before the barrier has been read and applied.
        confirmedLines = barrierLines;
        barrierOut = false;
    }
}

uint32_t be32(const unsigned char *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The data plane punts packets for the router (and packets it has no route
// for) after it has taken one off the TTL or hop limit.  Packets that must
// arrive with 255 (neighbour discovery, TTL security) arrive with 254, which
// nothing sends; they get their 255 back, so that the kernel accepts them.
// e points at the ethertype, rest bytes follow it.
void restoreHopLimit(unsigned char *e, size_t rest) {
    unsigned char *ip = e + 2;
    if (e[0] == 0x08 && e[1] == 0x00 && rest >= 20 && (ip[0] >> 4) == 4 && ip[8] == 254) {
        size_t hl = size_t(ip[0] & 15) * 4;
        if (hl < 20 || hl > rest) return;
        ip[8] = 255;
        ip[10] = ip[11] = 0;
        uint32_t sum = 0;
        for (size_t i = 0; i < hl; i += 2) sum += uint32_t(ip[i]) << 8 | ip[i + 1];
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        sum = ~sum & 0xffff;
        ip[10] = uint8_t(sum >> 8);
        ip[11] = uint8_t(sum);
    } else if (e[0] == 0x86 && e[1] == 0xdd && rest >= 40 && (ip[0] >> 4) == 6 && ip[7] == 254) {
        ip[7] = 255;
    }
}

// The punt and injection path runs on a thread of its own, so that frames
// between the taps and the CPU port never wait behind table work (dumps,
// resyncs, long flushes).  It sees the taps and sub-interfaces through a
// view that the main thread publishes, and hands the destinations of
// punted packets back through a bounded queue.
struct PuntView {
    struct Tap {
        int fd;
        std::string name;
    };
    std::map<int, Tap> taps;                       // data port -> tap
    std::map<int, std::pair<int, int>> subifs;     // sub-interface -> parent port, VLAN id
    bool operator==(const PuntView &o) const {
        if (subifs != o.subifs || taps.size() != o.taps.size()) return false;
        for (auto a = taps.begin(), b = o.taps.begin(); a != taps.end(); ++a, ++b)
            if (a->first != b->first || a->second.fd != b->second.fd) return false;
        return true;
    }
};

struct PuntedDst {
    int iface;
    lcp::Ip dst;
};

std::mutex puntLock;  // guards puntView and puntedDsts, held only to copy or swap
std::shared_ptr<const PuntView> puntView = std::make_shared<PuntView>();
std::vector<PuntedDst> puntedDsts;
constexpr size_t kMaxPuntedDsts = 4096;
std::atomic<bool> injecting{false};  // a data plane is connected
int puntWake = -1;                   // eventfd: the view changed or the process stops
std::atomic<bool> puntStop{false};

std::shared_ptr<const PuntView> currentView() {
    std::lock_guard<std::mutex> g(puntLock);
    return puntView;
}

// Punted frame: 4-byte interface, then the frame from its MAC pair.
void handlePunt(const PuntView &view, std::vector<PuntedDst> &dsts) {
    static unsigned char buf[65536 + 16];
    for (int burst = 0; burst < 64; burst++) {
        sockaddr_ll from{};
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
        iovec iov = {buf, sizeof(buf) - 8};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof(from);
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof(control);
        ssize_t n = recvmsg(cpuSock, &m, MSG_DONTWAIT);
        if (n < 0) return;
        if (from.sll_pkttype == PACKET_OUTGOING || (m.msg_flags & MSG_TRUNC)) continue;
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
            tpacket_auxdata aux;
            memcpy(&aux, CMSG_DATA(c), sizeof(aux));
            if ((aux.tp_status & TP_STATUS_VLAN_VALID) == 0 || n < 12) continue;
            uint16_t tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux.tp_vlan_tpid : 0x8100;
            memmove(buf + 16, buf + 12, size_t(n - 12));
            buf[12] = uint8_t(tpid >> 8);
            buf[13] = uint8_t(tpid);
            buf[14] = uint8_t(aux.tp_vlan_tci >> 8);
            buf[15] = uint8_t(aux.tp_vlan_tci);
            n += 4;
        }
        if (n < 4 + 14) continue;
        int iface = int(int32_t(be32(buf)));
        unsigned char *frame = buf + 4;
        size_t len = size_t(n - 4);
        int port = iface;
        auto sub = view.subifs.find(iface);
        if (sub != view.subifs.end()) {
            // A sub-interface's frame goes into its parent tap with its tag,
            // where the kernel's VLAN device takes it.
            int vlan = sub->second.second;
            memmove(frame + 16, frame + 12, len - 12);
            frame[12] = 0x81;
            frame[13] = 0x00;
            frame[14] = uint8_t(vlan >> 8);
            frame[15] = uint8_t(vlan);
            len += 4;
            port = sub->second.first;
        }
        auto it = view.taps.find(port);
        if (it == view.taps.end()) continue;
        // Destination of a punted IP packet: a host behind a connected
        // prefix gets resolved by the kernel (the main thread asks).
        unsigned char *e = buf + 4 + 12;
        size_t rest = size_t(n - 4 - 14);
        PuntedDst d{iface, {}};
        if (e[0] == 0x08 && e[1] == 0x00 && rest >= 20) {
            d.dst.family = AF_INET;
            memcpy(d.dst.a, e + 2 + 16, 4);
        } else if (e[0] == 0x86 && e[1] == 0xdd && rest >= 40) {
            d.dst.family = AF_INET6;
            memcpy(d.dst.a, e + 2 + 24, 16);
        }
        if (d.dst.family != 0 && dsts.size() < kMaxPuntedDsts) dsts.push_back(d);
        restoreHopLimit(e, rest);
        if (write(it->second.fd, frame, len) < 0 && errno != EAGAIN)
            fprintf(stderr, "qarel-linuxcp: tap %s: %s\n", it->second.name.c_str(), strerror(errno));
    }
}

// Frames the kernel sends out of a tap leave its data port.
void handleTap(int port, const PuntView::Tap &tap) {
    static unsigned char buf[65536 + 8];
    for (int burst = 0; burst < 64; burst++) {
        ssize_t n = read(tap.fd, buf + 4, sizeof(buf) - 4);
        if (n <= 0) return;
        if (n < 14 || !injecting.load(std::memory_order_relaxed)) continue;
        buf[0] = uint8_t(port >> 24);
        buf[1] = uint8_t(port >> 16);
        buf[2] = uint8_t(port >> 8);
        buf[3] = uint8_t(port);
        if (send(cpuSock, buf, size_t(n) + 4, MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != ENOBUFS)
            fprintf(stderr, "qarel-linuxcp: CPU port: %s\n", strerror(errno));
    }
}

void puntLoop() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::vector<PuntedDst> dsts;
    while (!puntStop.load()) {
        std::shared_ptr<const PuntView> view = currentView();
        std::vector<pollfd> fds;
        fds.push_back({puntWake, POLLIN, 0});
        fds.push_back({cpuSock, POLLIN, 0});
        for (const auto &[p, t] : view->taps) fds.push_back({t.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 500) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            if (read(puntWake, &v, sizeof(v)) < 0) {
            }
        }
        if (fds[1].revents & POLLIN) handlePunt(*view, dsts);
        size_t i = 2;
        for (const auto &[p, t] : view->taps)
            if (fds[i++].revents & POLLIN) handleTap(p, t);
        if (!dsts.empty()) {
            std::lock_guard<std::mutex> g(puntLock);
            for (const auto &d : dsts)
                if (puntedDsts.size() < kMaxPuntedDsts) puntedDsts.push_back(d);
            dsts.clear();
        }
    }
}

// Publishes the taps and sub-interfaces for the punt thread when they
// changed.
void publishView(const lcp::Mirror &mirror) {
    auto v = std::make_shared<PuntView>();
    for (const auto &[p, ps] : ports)
        if (ps.fd >= 0) v->taps[p] = {ps.fd, ps.tap};
    mirror.eachSubif([&](int subif, int parent, int vlan) { v->subifs[subif] = {parent, vlan}; });
    {
        std::lock_guard<std::mutex> g(puntLock);
        if (*puntView == *v) return;
        puntView = v;
    }
    uint64_t one = 1;
    if (write(puntWake, &one, sizeof(one)) < 0) {
    }
}

// The destinations the punt thread saw, for the mirror's resolving.
void takePunted(lcp::Mirror &mirror) {
    std::vector<PuntedDst> got;
    {
        std::lock_guard<std::mutex> g(puntLock);
        got.swap(puntedDsts);
    }
    for (const auto &d : got) mirror.punted(d.iface, d.dst);
}

bool readIn(std::string &inbuf, size_t limit) {
    char tmp[65536];
    for (size_t got = 0; got < limit;) {
        ssize_t n = recv(conn, tmp, sizeof(tmp), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) return false;
        got += size_t(n);
        inbuf.append(tmp, size_t(n));
        size_t start = 0, nl;
        while ((nl = inbuf.find('\n', start)) != std::string::npos) {
            std::string line = inbuf.substr(start, nl - start);
            start = nl + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            handleLine(line);
        }
        inbuf.erase(0, start);
    }
    return true;
}

void writeStatus(const lcp::Mirror &mirror, const lcp::Kernel &kernel) {
    if (opt.status.empty()) return;
    std::string tmp = opt.status + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (f == nullptr) return;
    fprintf(f, "connected %s\n", conn >= 0 ? "yes" : "no");
    fprintf(f, "cpuport %d\n", cpuPort);
    for (const auto &[p, ps] : ports) {
        const int64_t *c = ps.counters;
        fprintf(f, "port %d %s tap %s state %d rx %lld %lld tx %lld %lld drop %lld %lld\n", p, ps.name.c_str(),
                ps.tap.c_str(), ps.state, (long long)c[0], (long long)c[1], (long long)c[2], (long long)c[3],
                (long long)c[4], (long long)c[5]);
    }
    for (const auto &[p, ps] : ports)
        if (ps.txFailed >= 0) fprintf(f, "txfailed %d %lld\n", p, ps.txFailed);
    for (const auto &[k, v] : reasons)
        fprintf(f, "reason %s %d %s %lld %lld\n", std::get<0>(k).c_str(), std::get<1>(k), std::get<2>(k).c_str(), v.first,
                v.second);
    fprintf(f, "lines wanted %zu programmed %zu sent %llu confirmed %llu\n", mirror.wantedLines(), mirror.programmed(),
            (unsigned long long)mirror.linesSent(), (unsigned long long)confirmedLines);
    fprintf(f, "programmed ports %zu addresses %zu neighbours %zu routes %zu groups %zu\n", mirror.count('p'), mirror.count('a'),
            mirror.count('n'), mirror.count('r'), mirror.count('g'));
    fprintf(f, "resyncs %u overruns %u\n", kernel.resyncs(), kernel.overruns());
    fprintf(f, "routes kernel %zu records bytes %zu\n", mirror.routeCount(), mirror.routeBytes());
    const lcp::Audit &a = kernel.lastAudit();
    fprintf(f, "audit at %lld kernel %zu missing %zu extra %zu unsent %zu %s\n", a.when, a.kernelRoutes, a.missing,
            a.extra, a.unsent, a.when == 0 ? "never" : a.equal() ? "equal" : "different");
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    fprintf(f, "updated %lld.%03ld\n", (long long)now.tv_sec, now.tv_nsec / 1000000);
    fclose(f);
    rename(tmp.c_str(), opt.status.c_str());
}

// ---- Data planes that connected and have not finished their announcement. ----
//
// Each is read without blocking and has a deadline, so that a peer that
// sends nothing, or too little, cannot keep the next one from being served;
// a broken announcement closes that connection only.

constexpr size_t kMaxPending = 8;
constexpr size_t kMaxAnnouncement = 65536;

struct Pending {
    int fd = -1;
    std::string where;
    std::string buf;
    int64_t deadline = 0;  // ms, monotonic
    bool platform = false;
    std::map<int, std::string> names;
    int cpuPort = -1;
};

std::vector<Pending> pending;

int64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void dropPending(size_t i, const std::string &why) {
    fprintf(stderr, "qarel-linuxcp: data plane at %s: %s: connection closed\n", pending[i].where.c_str(), why.c_str());
    close(pending[i].fd);
    pending.erase(pending.begin() + long(i));
}

// The tap of a port with this announced name; empty when the kernel would
// not take it as an interface name.
std::string tapNameOf(const std::string &name) {
    std::string tap = (opt.prefix + name).substr(0, IFNAMSIZ - 1);
    if (tap.empty() || tap == "." || tap == "..") return "";
    for (char c : tap)
        if (c == '/' || c == ':' || c <= ' ' || c == 0x7f) return "";
    return tap;
}

// One line of an announcement; returns what is wrong with it, or "".
std::string announcementLine(Pending &pc, const std::string &line, bool *done) {
    if (!pc.platform) {
        if (line.compare(0, 9, "platform ") != 0) return "announcement does not start with a platform line";
        pc.platform = true;
        return "";
    }
    if (line.compare(0, 9, "portname ") == 0) {
        int p, used = 0;
        char name[256];
        if (sscanf(line.c_str(), "portname %d %255s%n", &p, name, &used) != 2 || size_t(used) != line.size())
            return "malformed line \"" + line + "\"";
        if (p < 0 || p >= 128) return "port number " + std::to_string(p) + " out of range";
        if (pc.names.count(p) != 0) return "port " + std::to_string(p) + " announced twice";
        std::string tap = tapNameOf(name);
        if (tap.empty()) return std::string("port name ") + name + " cannot name a tap";
        for (const auto &[q, other] : pc.names) {
            if (other == name)
                return std::string("duplicate port name ") + name + " (ports " + std::to_string(q) + " and " +
                       std::to_string(p) + ")";
            if (tapNameOf(other) == tap)
                return "ports " + std::to_string(q) + " and " + std::to_string(p) + " would share tap " + tap;
        }
        for (const auto &[q, ps] : ports)
            if (q != p && ps.fd >= 0 && ps.tap == tap)
                return "port " + std::to_string(p) + " would take tap " + tap + " of port " + std::to_string(q);
        pc.names[p] = name;
        return "";
    }
    if (line.compare(0, 8, "cpuport ") == 0) {
        int p, used = 0;
        if (sscanf(line.c_str(), "cpuport %d%n", &p, &used) != 1 || size_t(used) != line.size() || p < 0 || p >= 128)
            return "malformed line \"" + line + "\"";
        pc.cpuPort = p;
        return "";
    }
    if (line == "nomore") {
        if (pc.cpuPort < 0) return "announcement without a cpuport line";
        *done = true;
    }
    return "";
}

// Reads what pending connection i has sent; true when its announcement is
// complete (it stays at index i), false when it goes on or was closed.
bool readPending(size_t i) {
    Pending &pc = pending[i];
    char tmp[4096];
    ssize_t n = recv(pc.fd, tmp, sizeof(tmp), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (n <= 0) {
        dropPending(i, n == 0 ? "closed before the end of its announcement" : strerror(errno));
        return false;
    }
    pc.buf.append(tmp, size_t(n));
    size_t nl;
    while ((nl = pc.buf.find('\n')) != std::string::npos) {
        std::string line = pc.buf.substr(0, nl);
        pc.buf.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        fprintf(stderr, "qarel-linuxcp: < %s\n", line.c_str());
        bool done = false;
        std::string wrong = announcementLine(pc, line, &done);
        if (!wrong.empty()) {
            dropPending(i, wrong);
            return false;
        }
        if (done) return true;
    }
    if (pc.buf.size() > 4096) {
        dropPending(i, "announcement line longer than 4096 bytes");
        return false;
    }
    return false;
}

// Accepts a connection: it waits for its announcement once its owner is
// the expected user.
void acceptPending(int lsock) {
    int fd = accept4(lsock, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    std::string where;
    if (!ctlsock::checkPeer("qarel-linuxcp", "data plane", fd, opt.peerUser, opt.allowRemote, &where)) {
        fprintf(stderr, "qarel-linuxcp: connection closed\n");
        close(fd);
        return;
    }
    if (pending.size() >= kMaxPending) dropPending(0, "too many connections wait for their announcement");
    Pending pc;
    pc.fd = fd;
    pc.where = where;
    pc.deadline = nowMs() + int64_t(opt.announceTimeout) * 1000;
    pending.push_back(std::move(pc));
}

// Waits for the listener, the kernel and the pending connections for up to
// a second; returns the index of a connection whose announcement is
// complete, or -1.
int servePending(int lsock, lcp::Kernel &kernel) {
    std::vector<pollfd> fds;
    fds.push_back({lsock, POLLIN, 0});
    fds.push_back({kernel.fd(), POLLIN, 0});
    int64_t now = nowMs();
    int64_t wait = 1000;
    for (const Pending &pc : pending) {
        fds.push_back({pc.fd, POLLIN, 0});
        wait = std::min(wait, std::max<int64_t>(0, pc.deadline - now));
    }
    fds.push_back({kernel.routeFd(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), int(wait)) < 0 && errno != EINTR) die("poll");
    if (fds[1].revents & POLLIN) kernel.ready();
    if (fds.back().revents & POLLIN) kernel.routesReady();
    // From the last one, so that closing one keeps the others' indexes.
    for (size_t i = pending.size(); i-- > 0;) {
        if (fds[2 + i].revents == 0) continue;
        if (readPending(i)) return int(i);
    }
    now = nowMs();
    for (size_t i = pending.size(); i-- > 0;)
        if (now >= pending[i].deadline)
            dropPending(i, "no complete announcement within " + std::to_string(opt.announceTimeout) + " s");
    if (fds[0].revents & POLLIN) acceptPending(lsock);
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    parseOptions(argc, argv);
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    signal(SIGPIPE, SIG_IGN);
    if (!opt.log.empty()) {
        logFile = fopen(opt.log.c_str(), "a");
        if (logFile == nullptr) die("log file " + opt.log);
    }
    takeStoredTaps();
    int lsock = listenOn();
    cpuSock = openCpu();
    puntWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (puntWake < 0) die("eventfd");

    lcp::Mirror mirror(sendLine, opt.vrf, opt.mtu);
    lcp::Kernel kernel(mirror);
    signal(SIGUSR1, onAudit);
    if (!kernel.open(opt.netlinkBuffer)) return 1;
    time_t lastAudit = time(nullptr);
    // A check of the kernel against the mirror, when due or asked for.
    auto auditIfDue = [&] {
        time_t now = time(nullptr);
        if (!auditAsked && (opt.audit == 0 || now - lastAudit < opt.audit)) return;
        auditAsked = 0;
        lastAudit = now;
        kernel.audit();
    };

    std::thread punter(puntLoop);
    std::string inbuf;
    time_t lastStatus = 0;
    while (!stopping) {
        if (conn < 0) {
            writeStatus(mirror, kernel);
            auditIfDue();
            int ready = servePending(lsock, kernel);
            if (ready < 0) continue;
            // This data plane is served; the others that wait are closed.
            Pending pc = std::move(pending[size_t(ready)]);
            pending.erase(pending.begin() + ready);
            while (!pending.empty()) dropPending(0, "another data plane is connected");
            conn = pc.fd;
            fcntl(conn, F_SETFL, fcntl(conn, F_GETFL) & ~O_NONBLOCK);
            inbuf = pc.buf;
            cpuPort = pc.cpuPort;
            for (const auto &[p, name] : pc.names) ports[p].name = name;
            for (auto &[p, ps] : ports) {
                if (p == cpuPort || ps.fd >= 0) continue;
                openTap(p, ps);
                mirror.addPort(ps.ifindex, p);
            }
            // A data plane that connects has no state: everything again, from
            // a fresh dump so that nothing stale survives the gap.
            kernel.resync();
            if (logFile != nullptr) fprintf(logFile, "# connected\n");
            mirror.connected();
            publishView(mirror);
            injecting = true;
            for (const auto &[p, ps] : ports)
                if (p != cpuPort) sendLine("stats_" + std::to_string(p));
        }
        mirror.flush(routeRoom());
        for (const auto &r : mirror.takeResolves()) kernel.resolve(r);
        mirror.flush(routeRoom());
        if (!barrierOut && confirmedLines != mirror.linesSent() && cpuPort >= 0) {
            barrierLines = mirror.linesSent();
            barrierOut = true;
            sendLine("stats_" + std::to_string(cpuPort));
        }
        bool alive = drainOut();

        publishView(mirror);
        std::vector<pollfd> fds;
        fds.push_back({conn, short(POLLIN | (pendingBytes() == 0 ? 0 : POLLOUT)), 0});
        fds.push_back({kernel.fd(), POLLIN, 0});
        fds.push_back({kernel.routeFd(), POLLIN, 0});
        if (alive && poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) die("poll");
        // The data plane's lines are read whenever they come, also while
        // commands wait to be written: a data plane blocked in writing its
        // export would otherwise stop reading commands too.
        if (alive && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) alive = readIn(inbuf, 1 << 20);
        if (alive && (fds[0].revents & POLLOUT)) alive = drainOut();
        if (!alive) {
            fprintf(stderr, "qarel-linuxcp: the data plane disconnected\n");
            close(conn);
            conn = -1;
            pendingOut.clear();
            pendingAt = 0;
            barrierOut = false;
            confirmedLines = 0;
            mirror.disconnected();
            injecting = false;
            if (opt.once) break;
            continue;
        }
        if (fds[1].revents & POLLIN) kernel.ready();
        if (fds[2].revents & POLLIN) kernel.routesReady();
        takePunted(mirror);
        auditIfDue();
        time_t now = time(nullptr);
        if (now != lastStatus) {
            lastStatus = now;
            writeStatus(mirror, kernel);
            // The host's transmit failures come in its stats replies.
            if (now % 15 == 0)
                for (const auto &[p, ps] : ports)
                    if (p != cpuPort) sendLine("stats_" + std::to_string(p));
        }
    }
    writeStatus(mirror, kernel);
    puntStop = true;
    uint64_t one = 1;
    if (write(puntWake, &one, sizeof(one)) < 0) {
    }
    punter.join();
    return 0;
}
