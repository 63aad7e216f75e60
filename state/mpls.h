// MPLS label record: what to do with a frame whose top label is local.
#pragma once

#include <cstdint>

#include "core/counters.h"

#include "core/table.h"

extern "C" {

struct mpls_entry {
    int32_t label;    // key: local label
    int32_t command;  // label code, kLabel* below
    CounterId counters;  // one pair: packets, bytes
    int32_t nexthop;    // neighbour id (codes 2, 3, 9)
    int32_t port;       // output port (4), bridge (5), re-entry port (10)
    int32_t vrf;        // VRF of the payload (1)
    int32_t ipVersion;  // 4 or 6
    int32_t label1;     // swap (3), pushed on top (9), local copy flag (7)
    int32_t label2;     // replacing label (9)
    uint32_t bierLocal[8];  // BIER bits of this router (8)
    table_head flood;       // flood_entry replication list (7, 8)
};

}  // extern "C"

constexpr int kMplsKeyWords = 1;

// Label codes of mpls_entry.
enum : int32_t {
    kLabelLocal = 1,      // mylabel: pop into VRF vrf
    kLabelPop = 2,        // unlabel: pop, send to nexthop
    kLabelSwap = 3,       // label: swap for label1
    kLabelXconnect = 4,   // xconnect: the pseudowire's frame leaves port
    kLabelBridge = 5,     // bridgelabel: the pseudowire's frame is bridged in port
    kLabelCpu = 6,        // cpulabel: punt
    kLabelDup = 7,        // duplabel: replicate over flood
    kLabelBier = 8,       // bierlabel: BIER replication and local delivery
    kLabelVpn = 9,        // vpnlabel: replace by label2, push label1
    kLabelPwhe = 10,      // pwhelab: re-enter as received on port
};

// Writers of the label table, shared by the families that program labels.
// Inserts rec or replaces the entry of its label whole; replication storage of
// a replaced entry that rec does not carry over is retired.
void mplsStore(const mpls_entry &rec);
// Removes the entry of label and retires its replication storage; a label
// that is not present changes nothing.
void mplsRemove(int32_t label);
