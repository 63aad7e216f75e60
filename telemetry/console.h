// Local operator console: one-letter commands dump the main tables.
#pragma once

#include <cstdio>

#include "state/tables.h"

// Runs one console word (only its first character counts) and writes the
// result to out.  "x" ends the process.
void consoleCommand(FILE *out, const char *word);

// The console loop on the given streams.  Each round prompts, reads one word
// and runs it; when nothing can be read, idle() is called before the next
// prompt.  With qarelNOCONS set only idle() is called, nothing is read or
// written.  Returns when idle() returns non-zero.
void consoleMain(FILE *in, FILE *out, int (*idle)());

extern "C" {
#pragma GCC visibility push(default)
// Per-record lines of the dumps.
void doConsoleCommand_ipv4(FILE *out, const route4_entry *rec, int vrf);
void doConsoleCommand_ipv6(FILE *out, const route6_entry *rec, int vrf);
void doConsoleCommand_neigh(FILE *out, const neigh_entry *rec);
void doConsoleCommand_port(FILE *out, const port2vrf_entry *rec);
void doConsoleCommand_vlan(FILE *out, const vlanin_entry *rec);
void doConsoleCommand_pppoe(FILE *out, const pppoe_entry *rec);
void doConsoleCommand_bridge(FILE *out, const bridge_entry *rec);
void doConsoleCommand_mpls(FILE *out, const mpls_entry *rec);
void doConsoleCommand_policer(FILE *out, const policer_entry *rec);
#pragma GCC visibility pop
}
