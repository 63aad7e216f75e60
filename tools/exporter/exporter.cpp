// qarel-exporter: serves the counters of a qarel data plane over HTTP in the
// OpenMetrics text format, for Prometheus and the monitoring systems that
// read it.  It reads the lines the data plane sends on its control channel
// (the announcement, "counter", "state", "dropreason", "puntreason" and the
// table counter lines) from a file that a control plane appends them to
// (qarelctl -o FILE), and optionally the status file of qarel-linuxcp
// (--status FILE) for the lines programmed and confirmed.  Every scrape
// reads what was appended since the last one.
//
//   qarel-exporter [--listen ADDRESS:PORT] [--lines FILE] [--status FILE]
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <map>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Options {
    std::string listen = "127.0.0.1:9431";
    std::string lines;
    std::string status;
};

const char kUsage[] =
    "usage: qarel-exporter [options]\n"
    "Serves the counters of a qarel data plane in the OpenMetrics text format on\n"
    "http://ADDRESS:PORT/metrics, from the lines the data plane sent (a file a control\n"
    "plane appends them to, such as qarelctl -o FILE) and the status file of\n"
    "qarel-linuxcp.\n"
    "  -l, --listen ADDRESS:PORT  where to serve (default 127.0.0.1:9431; port 0: any free\n"
    "                             port, named on standard error)\n"
    "  -f, --lines FILE           the data plane's lines, read as they are appended\n"
    "  -s, --status FILE          qarel-linuxcp's --status file\n"
    "      --once                 print the metrics once on standard output and stop\n"
    "      --classic              with --once: the classic Prometheus text format\n"
    "HTTP clients that accept application/openmetrics-text get OpenMetrics, others\n"
    "the classic Prometheus text format.\n"
    "  -h, --help                 this text\n";

// One interface's counters from its latest "counter" line.
struct Iface {
    long long v[6] = {0, 0, 0, 0, 0, 0};  // rx packets, rx bytes, tx packets, tx bytes, drop packets, drop bytes
};

struct Reasons {
    long long packets = 0, bytes = 0;
};

// Everything read from the data plane's lines so far.
struct State {
    std::string platform;
    std::map<int, std::string> portNames;
    std::map<int, Iface> ifaces;
    std::map<int, int> up;
    std::map<std::pair<int, std::string>, Reasons> drops, punts;
    // Table lines counted in the current full export and in the last
    // finished one (their sizes).
    std::map<std::string, long long> tableRound, tableSizes;
    bool inRound = false;
    long long linesRead = 0;
} st;

FILE *linesFile = nullptr;
std::string pending;  // a line not yet ended by a newline

std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

bool number(const std::string &s, long long *out) {
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(s.c_str(), &end, 10);
    if (errno != 0 || *end != 0) return false;
    *out = v;
    return true;
}

void finishRound() {
    if (!st.inRound) return;
    st.tableSizes = st.tableRound;
    st.tableRound.clear();
    st.inRound = false;
}

void readLine(const std::string &line) {
    std::vector<std::string> w = words(line);
    if (w.empty()) return;
    st.linesRead++;
    const std::string &k = w[0];
    long long n[8];
    if (k == "platform" && w.size() == 2) {
        st.platform = w[1];
    } else if (k == "portname" && w.size() == 3 && number(w[1], n)) {
        st.portNames[int(n[0])] = w[2];
    } else if (k == "counter" && w.size() == 8) {
        for (int i = 0; i < 7; i++)
            if (!number(w[size_t(i) + 1], &n[i])) return;
        // A port's line of the next second ends the full export before it.
        if (n[0] == 0) finishRound();
        Iface &f = st.ifaces[int(n[0])];
        for (int i = 0; i < 6; i++) f.v[i] = n[i + 1];
    } else if (k == "state" && w.size() == 3 && number(w[1], &n[0]) && number(w[2], &n[1])) {
        st.up[int(n[0])] = int(n[1]);
    } else if ((k == "dropreason" || k == "puntreason") && w.size() == 5 && number(w[1], &n[0]) &&
               number(w[3], &n[1]) && number(w[4], &n[2])) {
        Reasons &r = (k == "dropreason" ? st.drops : st.punts)[{int(n[0]), w[2]}];
        r.packets = n[1];
        r.bytes = n[2];
    } else if (k == "ethertype") {
        // The full export starts with the ethertype lines.
        if (!st.inRound) {
            st.inRound = true;
            st.tableRound.clear();
        }
    } else if (k.size() > 4 && k.compare(k.size() - 4, 4, "_cnt") == 0 && st.inRound) {
        st.tableRound[k.substr(0, k.size() - 4)]++;
    }
}

void readNewLines() {
    if (!linesFile) return;
    struct stat s;
    if (fstat(fileno(linesFile), &s) == 0 && s.st_size < ftell(linesFile)) {
        rewind(linesFile);  // truncated: start again
        pending.clear();
    }
    clearerr(linesFile);
    char buf[8192];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), linesFile)) > 0) {
        pending.append(buf, got);
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string line = pending.substr(start, nl - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            readLine(line);
        }
        pending.erase(0, start);
    }
}

// OpenMetrics label values: backslash, quote and newline escaped.
std::string label(const std::string &v) {
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// OpenMetrics names a counter family without its _total suffix and knows
// the info type; the classic Prometheus text format (served to clients that
// do not ask for OpenMetrics) names the sample and calls info a gauge.
bool openMetrics = true;

void family(std::string &out, const char *name, const char *type, const char *help) {
    std::string n = name, t = type;
    if (!openMetrics && t == "counter") n += "_total";
    if (!openMetrics && t == "info") n += "_info", t = "gauge";
    out += "# TYPE " + n + " " + t + "\n# HELP " + n + " " + help + "\n";
}

std::string ifaceLabels(int i) {
    std::string s = "interface=\"" + std::to_string(i) + "\"";
    auto n = st.portNames.find(i);
    if (n != st.portNames.end()) s += ",name=\"" + label(n->second) + "\"";
    return s;
}

void statusMetrics(std::string &out, const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    family(out, "qarel_linuxcp_status_readable", "gauge", "1 when the qarel-linuxcp status file could be read");
    out += std::string("qarel_linuxcp_status_readable ") + (f ? "1" : "0") + "\n";
    if (!f) return;
    std::map<std::string, long long> lines, programmed;
    long long connected = 0, resyncs = 0;
    char buf[512];
    while (fgets(buf, sizeof(buf), f)) {
        std::vector<std::string> w = words(buf);
        long long v;
        if (w.size() == 2 && w[0] == "connected") connected = w[1] == "yes";
        // "resyncs N overruns M"
        if (w.size() >= 2 && w[0] == "resyncs" && number(w[1], &v)) resyncs = v;
        if (!w.empty() && (w[0] == "lines" || w[0] == "programmed"))
            for (size_t i = 1; i + 1 < w.size(); i += 2)
                if (number(w[i + 1], &v)) (w[0] == "lines" ? lines : programmed)[w[i]] = v;
    }
    fclose(f);
    family(out, "qarel_linuxcp_connected", "gauge", "1 while a data plane is connected to qarel-linuxcp");
    out += "qarel_linuxcp_connected " + std::to_string(connected) + "\n";
    family(out, "qarel_linuxcp_resyncs", "counter", "full resynchronisations with the kernel's tables");
    out += "qarel_linuxcp_resyncs_total " + std::to_string(resyncs) + "\n";
    family(out, "qarel_linuxcp_lines", "gauge",
           "command lines: wanted (the kernel's state), programmed (in the data plane), sent, confirmed");
    for (auto &[k, v] : lines) out += "qarel_linuxcp_lines{state=\"" + label(k) + "\"} " + std::to_string(v) + "\n";
    family(out, "qarel_linuxcp_programmed", "gauge", "records programmed by qarel-linuxcp, by kind");
    for (auto &[k, v] : programmed)
        out += "qarel_linuxcp_programmed{kind=\"" + label(k) + "\"} " + std::to_string(v) + "\n";
}

// qarel-linuxcp's status file has a line per data port with its counters
// ("port P NAME tap TAP state S rx PKT BYTE tx PKT BYTE drop PKT BYTE"): the
// port counters when no lines file is read.
void statusPorts(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return;
    char buf[512];
    while (fgets(buf, sizeof(buf), f)) {
        std::vector<std::string> w = words(buf);
        long long n[8];
        if (w.size() != 16 || w[0] != "port" || w[3] != "tap" || w[5] != "state" || w[7] != "rx" || w[10] != "tx" ||
            w[13] != "drop" || !number(w[1], &n[0]) || !number(w[6], &n[1]))
            continue;
        Iface c;
        bool ok = true;
        for (int i = 0; i < 6; i++) ok = ok && number(w[size_t(i < 2 ? 8 + i : i < 4 ? 9 + i : 10 + i)], &c.v[i]);
        if (!ok) continue;
        st.portNames[int(n[0])] = w[2];
        st.ifaces[int(n[0])] = c;
        st.up[int(n[0])] = int(n[1]);
    }
    fclose(f);
}

std::string metrics(const Options &o) {
    readNewLines();
    if (!linesFile && !o.status.empty()) statusPorts(o.status);
    std::string out;
    family(out, "qarel_up", "gauge", "1 when the data plane's lines are being read");
    out += std::string("qarel_up ") + ((linesFile && !st.platform.empty()) || (!linesFile && !st.ifaces.empty()) ? "1" : "0") +
           "\n";
    if (!st.platform.empty()) {
        family(out, "qarel_platform", "info", "the platform the data plane announced");
        out += "qarel_platform_info{platform=\"" + label(st.platform) + "\"} 1\n";
    }
    family(out, "qarel_lines_read", "counter", "lines read from the data plane");
    out += "qarel_lines_read_total " + std::to_string(st.linesRead) + "\n";
    static const char *const names[6] = {"receive_packets", "receive_bytes", "transmit_packets",
                                         "transmit_bytes",  "drop_packets",  "drop_bytes"};
    static const char *const helps[6] = {"frames received", "bytes received", "frames sent",
                                         "bytes sent",      "frames dropped", "bytes of frames dropped"};
    for (int c = 0; c < 6; c++) {
        std::string n = std::string("qarel_interface_") + names[c];
        family(out, n.c_str(), "counter", helps[c]);
        for (auto &[i, f] : st.ifaces) out += n + "_total{" + ifaceLabels(i) + "} " + std::to_string(f.v[c]) + "\n";
    }
    family(out, "qarel_port_up", "gauge", "link state of a data port (1 up)");
    for (auto &[p, u] : st.up) out += "qarel_port_up{" + ifaceLabels(p) + "} " + std::to_string(u) + "\n";
    struct R {
        const char *name, *help;
        std::map<std::pair<int, std::string>, Reasons> *m;
    } reasons[2] = {{"qarel_drop", "frames dropped, by receiving port and reason", &st.drops},
                    {"qarel_punt", "frames punted to the control plane, by receiving port and reason", &st.punts}};
    for (auto &r : reasons) {
        std::string p = std::string(r.name) + "_packets", b = std::string(r.name) + "_bytes";
        family(out, p.c_str(), "counter", r.help);
        for (auto &[k, v] : *r.m)
            out += p + "_total{port=\"" + std::to_string(k.first) + "\",reason=\"" + label(k.second) + "\"} " +
                   std::to_string(v.packets) + "\n";
        family(out, b.c_str(), "counter", r.help);
        for (auto &[k, v] : *r.m)
            out += b + "_total{port=\"" + std::to_string(k.first) + "\",reason=\"" + label(k.second) + "\"} " +
                   std::to_string(v.bytes) + "\n";
    }
    family(out, "qarel_table_entries", "gauge", "entries of each table in the last full export (every 15 s)");
    for (auto &[t, n] : st.tableSizes)
        out += "qarel_table_entries{table=\"" + label(t) + "\"} " + std::to_string(n) + "\n";
    if (!o.status.empty()) statusMetrics(out, o.status);
    if (openMetrics) out += "# EOF\n";
    return out;
}

int listenOn(const std::string &where) {
    size_t colon = where.rfind(':');
    if (colon == std::string::npos) return -1;
    std::string host = where.substr(0, colon), port = where.substr(colon + 1);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 16) != 0) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

void sendAll(int fd, const std::string &s) {
    for (size_t off = 0; off < s.size();) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += size_t(n);
    }
}

// One request per connection: GET /metrics (or /) gets the metrics.
void serve(int fd, const Options &o) {
    std::string req;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
        if (poll(&p, 1, 2000) <= 0) return;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return;
        req.append(buf, size_t(n));
    }
    std::string first = req.substr(0, req.find("\r\n"));
    std::vector<std::string> w = words(first);
    if (w.size() < 2 || (w[0] != "GET" && w[0] != "HEAD")) {
        sendAll(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    std::string path = w[1].substr(0, w[1].find('?'));
    if (path != "/metrics" && path != "/") {
        sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    std::string lower = req;
    for (char &c : lower) c = char(tolower(static_cast<unsigned char>(c)));
    openMetrics = lower.find("application/openmetrics-text") != std::string::npos;
    std::string body = metrics(o);
    std::string head = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
                       (openMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                    : "text/plain; version=0.0.4; charset=utf-8") +
                       "\r\n"
                       "Content-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    sendAll(fd, w[0] == "HEAD" ? head : head + body);
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    static const option longs[] = {{"listen", required_argument, nullptr, 'l'},
                                   {"lines", required_argument, nullptr, 'f'},
                                   {"status", required_argument, nullptr, 's'},
                                   {"once", no_argument, nullptr, 'o'},
                                   {"classic", no_argument, nullptr, 'c'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    bool once = false, classic = false;
    for (int c; (c = getopt_long(argc, argv, "l:f:s:h", longs, nullptr)) != -1;) {
        switch (c) {
            case 'l': o.listen = optarg; break;
            case 'f': o.lines = optarg; break;
            case 's': o.status = optarg; break;
            case 'o': once = true; break;
            case 'c': classic = true; break;
            case 'h': fputs(kUsage, stdout); return 0;
            default: fputs(kUsage, stderr); return 2;
        }
    }
    if (optind != argc) {
        fputs(kUsage, stderr);
        return 2;
    }
    if (!o.lines.empty()) {
        linesFile = fopen(o.lines.c_str(), "r");
        if (!linesFile) {
            fprintf(stderr, "qarel-exporter: %s: %s\n", o.lines.c_str(), strerror(errno));
            return 2;
        }
    }
    // --once: print the metrics on standard output and stop (for checks).
    if (once) {
        openMetrics = !classic;
        fputs(metrics(o).c_str(), stdout);
        return 0;
    }
    int lfd = listenOn(o.listen);
    if (lfd < 0) {
        fprintf(stderr, "qarel-exporter: cannot listen on %s (ADDRESS:PORT, numeric)\n", o.listen.c_str());
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    // Port 0 picks a free port: say which.
    sockaddr_storage bound{};
    socklen_t blen = sizeof(bound);
    char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
    if (getsockname(lfd, reinterpret_cast<sockaddr *>(&bound), &blen) == 0)
        getnameinfo(reinterpret_cast<sockaddr *>(&bound), blen, host, sizeof(host), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV);
    fprintf(stderr, "qarel-exporter: serving http://%s:%s/metrics\n", host, serv);
    for (;;) {
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        serve(c, o);
        close(c);
    }
}
