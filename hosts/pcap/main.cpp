// qarel-pcap: starts the forwarding plane on pcap ports, programs it with a
// command file, replays the input captures and reports what each port did.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "hosts/pcap/pcaphost.h"
#include "qarel.h"

using namespace pcaphost;

namespace {

// Replies on the channel come from the export loop within 100 ms; a full
// table export in front of them may take a while on big tables.
constexpr int kReplyTimeoutMs = 30000;

// Whether the line's command name is one the dispatcher knows (its list,
// compiled in: the library exports its C interface only).
bool knownCommand(const std::string &line) {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v = {
#define QAREL_COMMAND(name, ...) #name,
#include "runtime/commands.def"
#undef QAREL_COMMAND
        };
        std::sort(v.begin(), v.end());
        return v;
    }();
    std::string name = line.substr(0, line.find_first_of("_ /"));
    return std::binary_search(names.begin(), names.end(), name);
}

std::vector<std::string> readCommands(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) throw UsageError{"cannot read " + path + ": " + strerror(errno)};
    std::vector<std::string> lines;
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    errno = 0;
    size_t number = 0;
    while ((n = getline(&buf, &cap, f)) >= 0) {
        number++;
        std::string line(buf, size_t(n));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t text = line.find_first_not_of(" \t");
        if (text == std::string::npos || line[text] == '#') continue;
        // the data plane ignores such a line without a word
        if (!knownCommand(line))
            fprintf(stderr, "qarel-pcap: %s line %zu: unknown command %.64s\n", path.c_str(), number,
                    line.substr(0, line.find_first_of("_ /")).c_str());
        lines.push_back(line);
    }
    bool failed = ferror(f) != 0;
    int error = errno;
    free(buf);
    fclose(f);
    if (failed) throw UsageError{"cannot read " + path + ": " + strerror(error)};
    return lines;
}

void makeDirectory(const std::string &path) {
    if (mkdir(path.c_str(), 0777) == 0) return;
    int error = errno;
    struct stat st{};
    if (error == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    if (error == EEXIST) throw UsageError{"--out " + path + ": not a directory"};
    throw UsageError{"cannot create " + path + ": " + strerror(error)};
}

// Sends the command lines and the trailing request in chunks.
void sendCommands(const std::vector<std::string> &lines) {
    std::string chunk;
    for (const std::string &line : lines) {
        chunk += line;
        chunk += '\n';
        if (chunk.size() >= 65536) {
            channel.send(chunk);
            chunk.clear();
        }
    }
    chunk += "xcvrs_0\n";
    channel.send(chunk);
}

// Refuses an output path that names one of the input files: opening it for
// writing would destroy the input before it is read.
void checkOutputsSpareInputs(const Options &opt) {
    std::vector<std::string> inputs;
    for (const auto &p : opt.ports)
        if (!p.input.empty()) inputs.push_back(p.input);
    if (!opt.commands.empty()) inputs.push_back(opt.commands);
    std::vector<std::string> outputs{opt.out + "/control.txt"};
    for (const auto &p : opt.ports) outputs.push_back(opt.out + "/" + p.name + ".pcap");
    for (const std::string &out : outputs) {
        struct stat o{};
        if (stat(out.c_str(), &o) != 0) continue;
        for (const std::string &in : inputs) {
            struct stat i{};
            if (stat(in.c_str(), &i) == 0 && i.st_dev == o.st_dev && i.st_ino == o.st_ino)
                throw UsageError{"output " + out + " would overwrite the input " + in};
        }
    }
}

void printSummary(const Options &opt) {
    printf("%4s %-16s %10s %10s %10s %10s %10s %10s\n", "port", "name", "input", "rx", "tx", "sent", "drop",
           "hostdrop");
    for (int i = 0; i < hostPortCount; i++) {
        const HostPort &p = hostPorts[i];
        ifaceStat_entry s{};
        ifaceStatRead(i, &s);  // exact sums over the packet threads
        printf("%4d %-16s %10lld %10lld %10lld %10lld %10lld %10lld\n", i, p.name.c_str(),
               (long long)p.inputFrames.load(), (long long)s.rxPackets, (long long)s.txPackets,
               (long long)p.sentFrames.load(), (long long)s.dropPackets, (long long)p.hostDrops.load());
    }
    printf("cpu port %d (%s)\n", opt.cpuPort, hostPorts[opt.cpuPort].name.c_str());
    if (badSends.load() > 0) printf("frames sent to no known port: %lld\n", (long long)badSends.load());
}

void warn(const char *text) { fprintf(stderr, "qarel-pcap: warning: %s\n", text); }

// The traced frames' blocks, in the order the frames were handled (every
// frame has ended once the replay returned).
bool writeTrace(FILE *f) {
    static char text[1 << 16];
    for (int n; (n = qarelTraceRead(text, sizeof(text))) > 0;) fwrite(text, 1, size_t(n), f);
    return fclose(f) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    Options opt;
    static Replay replay;
    std::vector<std::string> commands;
    FILE *control = nullptr;
    FILE *trace = nullptr;
    try {
        if (!parseOptions(argc, argv, opt)) return 0;
        hostPortCount = int(opt.ports.size());
        for (int i = 0; i < hostPortCount; i++) {
            hostPorts[i].name = opt.ports[size_t(i)].name;
            hostPorts[i].input = opt.ports[size_t(i)].input;
        }
        if (!opt.commands.empty()) commands = readCommands(opt.commands);
        replay.open(opt);
        // Everything is opened now: the library may drop our rights later.
        makeDirectory(opt.out);
        checkOutputsSpareInputs(opt);
        std::string controlPath = opt.out + "/control.txt";
        control = fopen(controlPath.c_str(), "wb");
        if (control == nullptr) throw UsageError{"cannot write " + controlPath + ": " + strerror(errno)};
        if (opt.trace > 0) {
            std::string tracePath = opt.out + "/trace.txt";
            trace = fopen(tracePath.c_str(), "wb");
            if (trace == nullptr) throw UsageError{"cannot write " + tracePath + ": " + strerror(errno)};
        }
        openOutputs(opt.out);
    } catch (const UsageError &e) {
        fprintf(stderr, "qarel-pcap: %s\n", e.message.c_str());
        return 2;
    }

    dataPorts = hostPortCount;
    cpuPort = opt.cpuPort;
    for (int i = 0; i < hostPortCount; i++) initIface(i, hostPorts[i].name.c_str());
    if (opt.keepRights) {
        qarelSwitchGid = -1;
        qarelSwitchUid = -1;
    }
    if (opt.console) unsetenv("qarelNOCONS");
    else setenv("qarelNOCONS", "1", 1);
    if (!opt.echo) setenv("qarelNOCMDS", "1", 1);
    if (initTables() != 0) {
        fprintf(stderr, "qarel-pcap: the cryptographic providers could not be loaded\n");
        return 1;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        fprintf(stderr, "qarel-pcap: cannot create the control channel: %s\n", strerror(errno));
        return 1;
    }
    commandSock = pair[0];
    commandScar = nullptr;
    channel.open(pair[1], control);
    channel.start();

    // Frames that commands send carry the time the replay starts at.
    if (!replay.firstTime(defaultTime)) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        defaultTime = Timestamp{int64_t(now.tv_sec), int64_t(now.tv_nsec)};
    }

    doNegotiate("pcap");
    std::thread(doSockLoop).detach();
    std::thread(doStatLoop).detach();
    std::thread(doMainLoop).detach();
    channel.waitAnnouncement();

    // The trailing xcvrs request is answered only after every earlier line
    // has been applied.
    int64_t expected = countXcvrsZero(commands) + 1;
    sendCommands(commands);
    if (!channel.waitXcvrs(expected, kReplyTimeoutMs)) warn("no xcvrs reply on the control channel");

    if (opt.trace > 0) qarelTraceArm(opt.trace, -1);
    replay.run(opt.threads, opt.spread, opt.batch);

    // One more request lets the lines of the current export tick land.
    channel.send("xcvrs_0\n");
    expected++;
    if (!channel.waitXcvrs(expected, kReplyTimeoutMs)) warn("no xcvrs reply on the control channel");
    if (opt.waitCounters && !channel.waitCounterRounds(2, kReplyTimeoutMs)) warn("no counter report on the control channel");

    printSummary(opt);
    bool written = closeOutputs(opt.out);
    if (trace != nullptr) written = writeTrace(trace) && written;
    written = channel.close(opt.out + "/control.txt") && written;
    bool printed = fflush(stdout) == 0 && ferror(stdout) == 0;
    fflush(stderr);
    // The library's threads never return: end the process here.
    _exit(written && printed ? 0 : 1);
}
