// Command line of qarel-pcap.
#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hosts/pcap/pcaphost.h"

namespace pcaphost {

namespace {

const char kUsage[] =
    "usage: qarel-pcap --port NAME[=IN.pcap] [--port ...] [--cpu PORT] [--commands FILE]\n"
    "                  --out DIR [options]\n"
    "\n"
    "Replays the input captures through the forwarding plane, merged in time order,\n"
    "after programming it with the command file, and writes every frame it sends to\n"
    "DIR/NAME.pcap (one capture per port) and every control-channel line to\n"
    "DIR/control.txt.\n"
    "\n"
    "  --port NAME[=FILE]  a data port, in order: the first is port 0; FILE is the\n"
    "                      capture received on it (Ethernet, pcap or pcapng)\n"
    "  --cpu PORT          the CPU port, by name or number (default: the port named cpu)\n"
    "  --commands FILE     control-plane command lines, sent in order before the\n"
    "                      replay; blank lines and lines starting with # are skipped\n"
    "  --out DIR           output directory, created if missing\n"
    "  --threads N         packet threads (default 1; 1 keeps the output order\n"
    "                      deterministic)\n"
    "  --spread MODE       with several threads: port (frames of a port go to one\n"
    "                      thread, default) or rr (round robin)\n"
    "  --batch N           frames a packet thread hands to the library at once, 1 to\n"
    "                      256 (default 32); the output does not depend on it\n"
    "  --keep-rights       keep the group and user ids the process started with; by\n"
    "                      default the library switches to group and user 1 once it\n"
    "                      has started (all files are opened before the switch)\n"
    "  --console           keep the operator console on standard input\n"
    "  --no-echo           do not echo received commands on standard output\n"
    "  --wait-counters     after the replay, wait for two more per-second counter\n"
    "                      reports so control.txt holds the final counters\n"
    "  --trace N           write DIR/trace.txt: for the first N frames of the replay\n"
    "                      (numbered from 1 in replay order) their headers and every\n"
    "                      stage they passed, and how each ended\n"
    "  --help              this text\n"
    "\n"
    "Exit status: 0 done, 2 bad arguments or unreadable files, 1 start-up failure or\n"
    "an output that could not be written.\n";

bool validName(const std::string &name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool parseNumber(const char *text, long min, long max, long &value) {
    if (text == nullptr || *text == 0) return false;
    char *end = nullptr;
    errno = 0;
    value = strtol(text, &end, 10);
    return errno == 0 && *end == 0 && value >= min && value <= max;
}

}  // namespace

bool parseOptions(int argc, char **argv, Options &opt) {
    enum { optPort = 1, optCpu, optCommands, optOut, optThreads, optSpread, optKeep, optConsole, optNoEcho,
           optWait, optTrace, optBatch, optHelp };
    static const option longOptions[] = {
        {"port", required_argument, nullptr, optPort},
        {"cpu", required_argument, nullptr, optCpu},
        {"commands", required_argument, nullptr, optCommands},
        {"out", required_argument, nullptr, optOut},
        {"threads", required_argument, nullptr, optThreads},
        {"spread", required_argument, nullptr, optSpread},
        {"keep-rights", no_argument, nullptr, optKeep},
        {"console", no_argument, nullptr, optConsole},
        {"no-echo", no_argument, nullptr, optNoEcho},
        {"wait-counters", no_argument, nullptr, optWait},
        {"trace", required_argument, nullptr, optTrace},
        {"batch", required_argument, nullptr, optBatch},
        {"help", no_argument, nullptr, optHelp},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    optind = 1;
    for (;;) {
        int index = 0;
        int c = getopt_long(argc, argv, ":", longOptions, &index);
        if (c == -1) break;
        long number = 0;
        switch (c) {
        case optPort: {
            std::string arg = optarg;
            Options::Port port;
            size_t eq = arg.find('=');
            port.name = arg.substr(0, eq);
            if (eq != std::string::npos) {
                port.input = arg.substr(eq + 1);
                if (port.input.empty()) throw UsageError{"--port " + arg + ": empty capture file name"};
            }
            if (!validName(port.name))
                throw UsageError{"--port " + arg + ": a port name is 1 to 64 letters, digits, '.', '-', ':' or '_'"};
            for (const auto &p : opt.ports)
                if (p.name == port.name) throw UsageError{"--port " + port.name + ": port named twice"};
            if (opt.ports.size() >= size_t(kMaxPorts)) throw UsageError{"more than 128 ports"};
            opt.ports.push_back(port);
            break;
        }
        case optCpu: opt.cpu = optarg; break;
        case optCommands: opt.commands = optarg; break;
        case optOut:
            opt.out = optarg;
            if (opt.out.empty()) throw UsageError{"--out: empty directory name"};
            break;
        case optThreads:
            if (!parseNumber(optarg, 1, 64, number))
                throw UsageError{std::string("--threads ") + optarg + ": expected a number from 1 to 64"};
            opt.threads = int(number);
            break;
        case optSpread:
            if (strcmp(optarg, "port") == 0) opt.spread = Spread::byPort;
            else if (strcmp(optarg, "rr") == 0) opt.spread = Spread::roundRobin;
            else throw UsageError{std::string("--spread ") + optarg + ": expected port or rr"};
            break;
        case optKeep: opt.keepRights = true; break;
        case optConsole: opt.console = true; break;
        case optNoEcho: opt.echo = false; break;
        case optWait: opt.waitCounters = true; break;
        case optTrace:
            if (!parseNumber(optarg, 1, 100000, number))
                throw UsageError{std::string("--trace ") + optarg + ": expected a number from 1 to 100000"};
            opt.trace = int(number);
            break;
        case optBatch:
            if (!parseNumber(optarg, 1, kMaxBatch, number))
                throw UsageError{std::string("--batch ") + optarg + ": expected a number from 1 to 256"};
            opt.batch = int(number);
            break;
        case optHelp: fputs(kUsage, stdout); return false;
        case ':': throw UsageError{std::string(argv[optind - 1]) + ": missing value"};
        default: throw UsageError{std::string("unknown option ") + argv[optind - 1] + " (try --help)"};
        }
    }
    if (optind < argc) throw UsageError{std::string("unexpected argument ") + argv[optind] + " (try --help)"};
    if (opt.ports.empty()) throw UsageError{"no data port given (--port NAME[=FILE])"};
    if (opt.out.empty()) throw UsageError{"no output directory given (--out DIR)"};
    std::string cpu = opt.cpu.empty() ? "cpu" : opt.cpu;
    for (size_t i = 0; i < opt.ports.size(); i++)
        if (opt.ports[i].name == cpu) opt.cpuPort = int(i);
    long number = 0;
    if (opt.cpuPort < 0 && !opt.cpu.empty() && parseNumber(opt.cpu.c_str(), 0, long(opt.ports.size()) - 1, number))
        opt.cpuPort = int(number);
    if (opt.cpuPort < 0) {
        if (opt.cpu.empty()) throw UsageError{"no CPU port: name a port cpu or give --cpu PORT"};
        throw UsageError{"--cpu " + opt.cpu + ": no such port"};
    }
    return true;
}

}  // namespace pcaphost
