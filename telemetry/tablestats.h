// Counter lines of the forwarding tables, written by the export loop.
#pragma once

#include <cstdio>

// Each second: bundle lines, then VLAN sub-interface lines.
void doStatRound_tablesSecond(FILE *tx);
// Every 15 seconds, before the per-port ethertype lines: PPPoE sessions.
void doStatRound_tablesFullBefore(FILE *tx);
// Every 15 seconds, after them: service chains, labels, neighbours, bridge
// addresses, IPv4 VRFs, IPv6 VRFs and port records.
void doStatRound_tablesFullAfter(FILE *tx);
