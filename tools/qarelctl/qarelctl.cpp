// qarelctl: a control-plane stand-in for one qarel data plane.
//
// Listens on a Unix-domain socket or a loopback TCP address, accepts one data
// plane that runs as the expected user, prints its announcement,
// sends command lines from a file and then from standard input, and writes
// every line the data plane sends afterwards (counters, states, replies) to
// standard output or a file.  With the far end of the CPU port it also
// reads punted frames (written to a pcap file and as "punt" lines) and
// injects frames ("inject PORT HEX" on standard input or in the file).
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hosts/common/ctlsock.h"

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

namespace {

FILE *output = stdout;
FILE *pcap = nullptr;
int conn = -1;
int cpuSock = -1;

[[noreturn]] void die(const char *what, const char *detail) {
    if (detail != nullptr)
        fprintf(stderr, "qarelctl: %s %s: %s\n", what, detail, strerror(errno));
    else
        fprintf(stderr, "qarelctl: %s: %s\n", what, strerror(errno));
    exit(1);
}

int openCpu(const char *name) {
    int ifindex = int(if_nametoindex(name));
    if (ifindex == 0) die("interface", name);
    int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (s < 0) die("packet socket on", name);
    int one = 1;
    setsockopt(s, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
    setsockopt(s, SOL_PACKET, PACKET_AUXDATA, &one, sizeof(one));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = ifindex;
    if (bind(s, reinterpret_cast<sockaddr *>(&sll), sizeof(sll)) != 0) die("packet socket on", name);
    return s;
}

void writePcapHeader() {
    uint32_t h[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 262144, 1};
    fwrite(h, sizeof(h), 1, pcap);
    fflush(pcap);
}

void writeLine(const char *line) {
    fprintf(output, "%s\n", line);
    fflush(output);
}

// A frame from the CPU port: 4-byte interface number, then the frame.
void handlePunt() {
    static unsigned char buf[65536 + 8];
    sockaddr_ll from{};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
    iovec iov = {buf, sizeof(buf) - 4};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof(from);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(cpuSock, &m, MSG_DONTWAIT);
    if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING || (m.msg_flags & MSG_TRUNC)) return;
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
        tpacket_auxdata aux;
        memcpy(&aux, CMSG_DATA(c), sizeof(aux));
        if ((aux.tp_status & TP_STATUS_VLAN_VALID) == 0 || n < 12) continue;
        // The kernel took what looked like a VLAN tag out; put it back.
        uint16_t tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux.tp_vlan_tpid : 0x8100;
        memmove(buf + 16, buf + 12, size_t(n - 12));
        buf[12] = uint8_t(tpid >> 8);
        buf[13] = uint8_t(tpid);
        buf[14] = uint8_t(aux.tp_vlan_tci >> 8);
        buf[15] = uint8_t(aux.tp_vlan_tci);
        n += 4;
    }
    if (n < 4 + 14) return;
    uint32_t iface = uint32_t(buf[0]) << 24 | uint32_t(buf[1]) << 16 | uint32_t(buf[2]) << 8 | buf[3];
    std::string line = "punt " + std::to_string(int32_t(iface)) + " ";
    static const char hex[] = "0123456789abcdef";
    for (ssize_t i = 4; i < n; i++) {
        line += hex[buf[i] >> 4];
        line += hex[buf[i] & 15];
    }
    if (pcap != nullptr) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        uint32_t rec[4] = {uint32_t(ts.tv_sec), uint32_t(ts.tv_nsec / 1000), uint32_t(n - 4), uint32_t(n - 4)};
        fwrite(rec, sizeof(rec), 1, pcap);
        fwrite(buf + 4, size_t(n - 4), 1, pcap);
        fflush(pcap);
    }
    writeLine(line.c_str());
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "inject PORT HEX": the frame goes to the data plane through the CPU port,
// with the output port in front.
void inject(const char *args) {
    if (cpuSock < 0) {
        fprintf(stderr, "qarelctl: inject needs the CPU port interface (-i)\n");
        return;
    }
    char *end = nullptr;
    errno = 0;
    long port = strtol(args, &end, 10);
    if (end == args || errno != 0 || port < 0 || port > 1073741823 || (*end != ' ' && *end != 0)) {
        fprintf(stderr, "qarelctl: inject: port outside 0..1073741823\n");
        return;
    }
    while (*end == ' ') end++;
    static unsigned char frame[65536];
    size_t len = 4;
    frame[0] = uint8_t(port >> 24);
    frame[1] = uint8_t(port >> 16);
    frame[2] = uint8_t(port >> 8);
    frame[3] = uint8_t(port);
    for (const char *p = end; hexValue(p[0]) >= 0 && hexValue(p[1]) >= 0 && len < sizeof(frame); p += 2)
        frame[len++] = uint8_t(hexValue(p[0]) << 4 | hexValue(p[1]));
    if (len < 4 + 14) {
        fprintf(stderr, "qarelctl: inject: frame too short\n");
        return;
    }
    if (send(cpuSock, frame, len, 0) < 0) fprintf(stderr, "qarelctl: inject: %s\n", strerror(errno));
}

// The data plane's command names, in its dispatch order.
const char *const kCommandNames[] = {
#define QAREL_COMMAND(name, ...) #name,
#include "runtime/commands.def"
#undef QAREL_COMMAND
};

// A line whose command the data plane does not know is ignored there
// without a word: say so here.
void warnUnknown(const std::string &line) {
    std::string name = line.substr(0, line.find_first_of("_ /\n"));
    for (const char *known : kCommandNames)
        if (name == known) return;
    fprintf(stderr, "qarelctl: unknown command %.64s\n", name.c_str());
}

void sendAll(const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = send(conn, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fprintf(stderr, "qarelctl: dataplane closed\n");
            exit(0);
        }
        data += n;
        len -= size_t(n);
    }
}

// One line of commands: local ones are run here, the rest goes to the
// data plane.  Empty lines and lines starting with '#' are skipped.
void command(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty() || line[0] == '#') return;
    if (line.compare(0, 7, "inject ") == 0) {
        inject(line.c_str() + 7);
        return;
    }
    warnUnknown(line);
    line += "\n";
    sendAll(line.data(), line.size());
}

void usage(FILE *f) {
    fprintf(f,
            "usage: qarelctl [options]\n"
            "Waits for one qarel data plane, prints its announcement, then sends command lines\n"
            "(from FILE, then from standard input) and writes every line it receives.\n"
            "  -l, --listen ADDRESS   address to listen on (default 127.0.0.1); an address with a '/'\n"
            "                         is the path of a Unix-domain socket, created with mode 0600\n"
            "                         (recommended: only this user may connect)\n"
            "  -p, --port PORT        TCP port (default 9080; 0 picks one, shown on standard error)\n"
            "      --allow-remote     listen on an address that is not a loopback address (command\n"
            "                         lines and keys then cross the network in clear)\n"
            "      --peer-user USER   the user the data plane must run as (default: this user);\n"
            "                         connections of other users are closed\n"
            "  -c, --commands FILE    command lines sent right after the announcement\n"
            "  -o, --output FILE      write the received lines there instead of standard output\n"
            "  -i, --cpu IFACE        far end of the CPU port: punted frames are read there and\n"
            "                         written as \"punt IFNUM HEX\" lines; \"inject PORT HEX\" sends one\n"
            "  -w, --pcap FILE        also write the punted frames (Ethernet) to this pcap file\n"
            "  -e, --exit-on-eof      close the connection when standard input ends\n"
            "  -h, --help             this text\n");
}

}  // namespace

int main(int argc, char **argv) {
    const char *address = "127.0.0.1";
    const char *port = "9080";
    const char *commandFile = nullptr;
    const char *outputFile = nullptr;
    const char *cpuName = nullptr;
    const char *pcapFile = nullptr;
    bool exitOnEof = false;
    static const option longOptions[] = {
        {"listen", required_argument, nullptr, 'l'}, {"port", required_argument, nullptr, 'p'},
        {"commands", required_argument, nullptr, 'c'}, {"output", required_argument, nullptr, 'o'},
        {"cpu", required_argument, nullptr, 'i'},    {"pcap", required_argument, nullptr, 'w'},
        {"exit-on-eof", no_argument, nullptr, 'e'},  {"help", no_argument, nullptr, 'h'},
        {"allow-remote", no_argument, nullptr, 'R'}, {"peer-user", required_argument, nullptr, 'U'},
        {nullptr, 0, nullptr, 0}};
    bool allowRemote = false;
    uid_t peerUser = geteuid();
    for (int c; (c = getopt_long(argc, argv, "l:p:c:o:i:w:eh", longOptions, nullptr)) != -1;) {
        switch (c) {
        case 'l': address = optarg; break;
        case 'p': port = optarg; break;
        case 'c': commandFile = optarg; break;
        case 'o': outputFile = optarg; break;
        case 'i': cpuName = optarg; break;
        case 'w': pcapFile = optarg; break;
        case 'e': exitOnEof = true; break;
        case 'R': allowRemote = true; break;
        case 'U':
            if (!ctlsock::parseUser(optarg, &peerUser)) {
                fprintf(stderr, "qarelctl: --peer-user takes a user name or uid\n");
                return 2;
            }
            break;
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return 2;
        }
    }
    if (optind != argc || (pcapFile != nullptr && cpuName == nullptr)) {
        usage(stderr);
        return 2;
    }
    FILE *commands = nullptr;
    if (commandFile != nullptr && (commands = fopen(commandFile, "r")) == nullptr) die("commands", commandFile);
    if (outputFile != nullptr && (output = fopen(outputFile, "w")) == nullptr) die("output", outputFile);
    if (pcapFile != nullptr) {
        if ((pcap = fopen(pcapFile, "wb")) == nullptr) die("pcap", pcapFile);
        writePcapHeader();
    }
    if (cpuName != nullptr) cpuSock = openCpu(cpuName);

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    int sigFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN);

    int listener = ctlsock::listenOn("qarelctl", address, port, allowRemote, 1);
    if (listener < 0) return 1;
    for (;;) {
        pollfd w[2] = {{listener, POLLIN, 0}, {sigFd, POLLIN, 0}};
        if (poll(w, 2, -1) < 0 && errno != EINTR) die("poll", nullptr);
        if (w[1].revents != 0) return 0;
        if (w[0].revents == 0) continue;
        conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) {
            if (ctlsock::checkPeer("qarelctl", "data plane", conn, peerUser, allowRemote)) break;
            fprintf(stderr, "qarelctl: connection closed\n");
            close(conn);
            conn = -1;
            continue;
        }
        if (errno != EINTR && errno != ECONNABORTED) die("accept", nullptr);
    }
    close(listener);
    int one = 1;
    if (!ctlsock::isPath(address)) setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    bool announced = false;
    bool stdinOpen = true;
    std::string rx, in;
    for (;;) {
        pollfd p[4] = {{conn, POLLIN, 0}, {sigFd, POLLIN, 0}, {cpuSock, POLLIN, 0}, {-1, POLLIN, 0}};
        // Commands wait until the announcement is complete.
        if (announced && stdinOpen) p[3].fd = 0;
        if (poll(p, 4, -1) < 0) {
            if (errno == EINTR) continue;
            die("poll", nullptr);
        }
        if (p[1].revents != 0) {
            close(conn);
            return 0;
        }
        if (p[2].revents != 0) handlePunt();
        if (p[0].revents != 0) {
            char buf[65536];
            ssize_t n = recv(conn, buf, sizeof(buf), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (!rx.empty()) writeLine(rx.c_str());
                fprintf(stderr, "qarelctl: dataplane closed\n");
                return 0;
            }
            rx.append(buf, size_t(n));
            for (size_t nl; (nl = rx.find('\n')) != std::string::npos;) {
                std::string line = rx.substr(0, nl);
                rx.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!announced) {
                    printf("%s\n", line.c_str());
                    fflush(stdout);
                    if (line == "nomore") {
                        announced = true;
                        if (commands != nullptr) {
                            char cmd[65536];
                            while (fgets(cmd, sizeof(cmd), commands) != nullptr) command(cmd);
                            fclose(commands);
                            commands = nullptr;
                        }
                    }
                } else {
                    writeLine(line.c_str());
                }
            }
        }
        if (p[3].revents != 0) {
            char buf[65536];
            ssize_t n = read(0, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                stdinOpen = false;
                if (!in.empty()) command(in);
                in.clear();
                if (exitOnEof) shutdown(conn, SHUT_WR);
                continue;
            }
            in.append(buf, size_t(n));
            for (size_t nl; (nl = in.find('\n')) != std::string::npos;) {
                command(in.substr(0, nl));
                in.erase(0, nl + 1);
            }
        }
    }
}
