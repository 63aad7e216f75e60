// Local console on standard input and output.  Read-only: it walks the
// tables while the command thread changes them, so a dump may show a record
// twice or miss one.
#include "telemetry/console.h"

#include <cstdlib>
#include <unistd.h>

#include "core/fatal.h"
#include "core/retire.h"
#include "core/tree.h"
#include "qarel.h"
#include "telemetry/format.h"
#include "telemetry/trace.h"

namespace {

const char *const kHelp[] = {
    "commands:",
    "h - this help",
    "x - exit process",
    "i - interface counters",
    "p - display portvrf table",
    "b - display bridge table",
    "m - display mpls table",
    "4 - display ipv4 table",
    "6 - display ipv6 table",
    "n - display nexthop table",
    "q - display qos table",
    "o - display pppoe table",
    "v - display vlan table",
    "t - trace frames: tN the next N, tN@P those received on port P",
    "r - display traced frames",
    "d - display drop and punt reasons",
};

// tree_walk hands each route only an int (the VRF): the stream of the dump
// in progress travels beside it.
thread_local FILE *routeOut;

void route4Line(void *rec, int vrf) { doConsoleCommand_ipv4(routeOut, static_cast<route4_entry *>(rec), vrf); }
void route6Line(void *rec, int vrf) { doConsoleCommand_ipv6(routeOut, static_cast<route6_entry *>(rec), vrf); }

void dumpRoutes(FILE *out, const table_head *vrfs, void (*line)(void *, int)) {
    routeOut = out;
    walkRecords<vrf2rib_entry>(vrfs, [&](const vrf2rib_entry &v) {
        tree_walk(const_cast<tree_head *>(&v.routes), line, v.vrf);
    });
}

void ifaceCounters(FILE *out) {
    fprintf(out, "%s\n", "                           iface         rx         tx       drop         rx         tx       drop");
    int ports = dataPorts < 128 ? dataPorts : 128;
    for (int p = 0; p < ports; p++) {
        ifaceStat_entry s;
        if (ifaceStatRead(p, &s) != 0) continue;
        const char *name = ifaceName[p] != nullptr ? ifaceName[p] : "";
        fprintf(out, "%32s %10li %10li %10li %10li %10li %10li\n", name, long(s.rxPackets), long(s.txPackets),
                long(s.dropPackets), long(s.rxBytes), long(s.txBytes), long(s.dropBytes));
    }
}

// Prints a header, then one line per record in table order.
template <class T>
void dumpTable(FILE *out, const char *header, const table_head *tab, void (*line)(FILE *, const T *)) {
    fprintf(out, "%s\n", header);
    walkRecords<T>(tab, [&](const T &rec) { line(out, &rec); });
}

int sleepSecond() {
    sleep(1);
    return 0;
}

}  // namespace

extern "C" {
#pragma GCC visibility push(default)

void doConsoleCommand_ipv4(FILE *out, const route4_entry *rec, int vrf) {
    char a[INET_ADDRSTRLEN];
    fprintf(out, "%16s %3i %10i %3i %10i %10i %10i\n", addr4Text(rec->addr, a), rec->maskLen, vrf, rec->command,
            rec->nexthop, rec->label1, rec->label2);
}

void doConsoleCommand_ipv6(FILE *out, const route6_entry *rec, int vrf) {
    char a[INET6_ADDRSTRLEN];
    fprintf(out, "%40s %3i %10i %3i %10i %10i %10i\n", addr6Text(rec->addr, a), rec->maskLen, vrf, rec->command,
            rec->nexthop, rec->label1, rec->label2);
}

void doConsoleCommand_neigh(FILE *out, const neigh_entry *rec) {
    char s[kMacTextSize], d[kMacTextSize];
    fprintf(out, "%10i %10i %10i %10i %s %s\n", rec->id, rec->vrf, rec->port, rec->aclport, macText(rec->smac, s),
            macText(rec->dmac, d));
}

void doConsoleCommand_port(FILE *out, const port2vrf_entry *rec) {
    fprintf(out, "%10i %3i %10i %10i\n", rec->port, rec->command, rec->vrf, rec->bridge);
}

void doConsoleCommand_vlan(FILE *out, const vlanin_entry *rec) {
    fprintf(out, "%10i %10i %10i\n", rec->subif, rec->vlan, rec->port);
}

void doConsoleCommand_pppoe(FILE *out, const pppoe_entry *rec) {
    fprintf(out, "%10i %10i %10i %10i\n", rec->session, rec->port, rec->aclport, rec->neighbor);
}

void doConsoleCommand_bridge(FILE *out, const bridge_entry *rec) {
    char mac[kMacTextSize];
    fprintf(out, "%10i %s %10i %10i\n", rec->bridge, bridgeMacText(rec->macHigh, rec->macLow, mac), rec->port,
            rec->nexthop);
}

void doConsoleCommand_mpls(FILE *out, const mpls_entry *rec) {
    fprintf(out, "%10i %2i %10i %3i %10i %10i\n", rec->label, rec->ipVersion, rec->vrf, rec->command, rec->label1,
            rec->nexthop);
}

void doConsoleCommand_policer(FILE *out, const policer_entry *rec) {
    fprintf(out, "%10i %10i %3i %10li\n", rec->vrf, rec->id, rec->kind, rec->allowance);
}

void doMainLoop(void) {
    consoleMain(stdin, stdout, sleepSecond);
    for (;;) sleep(1);
}
#pragma GCC visibility pop
}

namespace {

void consoleText(FILE *out, const char *word) {
    ReaderSection reading;  // the dumps hold pointers into tables and trees
    switch (word[0]) {
    case '?':
    case 'h':
    case 'H':
        for (const char *line : kHelp) fprintf(out, "%s\n", line);
        break;
    case 'x':
    case 'X':
        qarelFatal("exit requested");
    case 'i':
    case 'I':
        ifaceCounters(out);
        break;
    case 'p':
    case 'P':
        dumpTable<port2vrf_entry>(out, "      port cmd        vrf     bridge", &port2vrf_table,
                                  doConsoleCommand_port);
        break;
    case 'b':
    case 'B':
        dumpTable<bridge_entry>(out, "    bridge               mac       port    nexthop", &bridge_table,
                                doConsoleCommand_bridge);
        break;
    case 'm':
    case 'M':
        dumpTable<mpls_entry>(out, "     label ip        vrf cmd       swap    nexthop", &mpls_table,
                              doConsoleCommand_mpls);
        break;
    case '4':
        fprintf(out, "%s\n", "            addr msk        vrf cmd    nexthop     label1     label2");
        dumpRoutes(out, &vrf2rib4_table, route4Line);
        break;
    case '6':
        fprintf(out, "%s\n",
                "                                    addr msk        vrf cmd    nexthop     label1     label2");
        dumpRoutes(out, &vrf2rib6_table, route6Line);
        break;
    case 'n':
    case 'N':
        dumpTable<neigh_entry>(out, "        id        vrf       port    aclport              smac              dmac",
                               &neigh_table, doConsoleCommand_neigh);
        break;
    case 'q':
    case 'Q':
        dumpTable<policer_entry>(out, "       vrf      meter dir       rate", &policer_table,
                                 doConsoleCommand_policer);
        break;
    case 'o':
    case 'O':
        dumpTable<pppoe_entry>(out, "   session       port    aclport   neighbor", &pppoe_table,
                               doConsoleCommand_pppoe);
        break;
    case 'v':
    case 'V':
        dumpTable<vlanin_entry>(out, "        id       vlan       port", &vlanin_table, doConsoleCommand_vlan);
        break;
    case 'd':
    case 'D':
        fprintf(out, "%s\n", "reason            port reason        packets      bytes");
        reasonLines([](const char *line, void *arg) { fputs(line, static_cast<FILE *>(arg)); }, out, "\n");
        break;
    case 't':
    case 'T': {
        long frames = 10, port = -1;
        const char *at = word + 1;
        char *end = nullptr;
        if (*at != 0 && *at != '@') frames = strtol(at, &end, 10), at = end;
        if (*at == '@') port = strtol(at + 1, &end, 10), at = end;
        if (*at != 0 || frames < 1 || port < -1 || port > 127) {
            fprintf(out, "usage: t[FRAMES][@PORT]\n");
            break;
        }
        int armed = traceArm(int(frames > kTraceMaxFrames ? kTraceMaxFrames : frames), int(port));
        if (port < 0)
            fprintf(out, "tracing the next %d frames\n", armed);
        else
            fprintf(out, "tracing the next %d frames received on port %ld\n", armed, port);
        break;
    }
    case 'r':
    case 'R': {
        int left = traceText(true, [](const char *text, void *arg) { fputs(text, static_cast<FILE *>(arg)); }, out);
        fprintf(out, "%d traced frames still to come\n", left);
        break;
    }
    default:
        fprintf(out, "unknown command '%s', try ?\n", word);
        break;
    }
}

}  // namespace

void consoleCommand(FILE *out, const char *word) {
    // The dump is built in memory and written after the reader section has
    // ended: a terminal or pipe that stops reading blocks this thread in the
    // write, and a section held across it would keep every retired table
    // array and record from being freed for as long.
    char *text = nullptr;
    size_t size = 0;
    FILE *mem = open_memstream(&text, &size);
    if (mem == nullptr) {
        fprintf(out, "out of memory\n");
        return;
    }
    consoleText(mem, word);
    fclose(mem);
    fwrite(text, 1, size, out);
    free(text);
}

void consoleMain(FILE *in, FILE *out, int (*idle)()) {
    if (getenv("qarelNOCONS") != nullptr) {
        while (idle() == 0) {
        }
        return;
    }
    char word[1024];
    for (;;) {
        fputs("> ", out);
        fflush(out);
        if (fscanf(in, "%1023s", word) != 1) {
            // Forget the end-of-input state so that later input (a terminal
            // after ^D) is read again.
            clearerr(in);
            if (idle() != 0) return;
            continue;
        }
        consoleCommand(out, word);
        fflush(out);
    }
}
