// Per-port forwarding record: the mode a port's frames are handled in and
// every per-port option, list and the MACsec parameters.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "core/counters.h"
#include "core/table.h"
#include "state/direct.h"
#include "state/keys.h"

extern "C" {

struct port2vrf_entry {
    int32_t port;  // key
    int32_t command;  // forwarding mode, kPort* below
    int32_t vrf;
    int32_t bridge;
    int32_t xconnNexthop;
    int32_t connTarget;
    int32_t connExtra;
    // scalar options, above 0 means on
    int32_t tcpmss4in;
    int32_t tcpmss6in;
    int32_t tcpmss4out;
    int32_t tcpmss6out;
    int32_t verify4;
    int32_t verify6;
    int32_t pmtud4in;
    int32_t pmtud6in;
    int32_t pmtud4out;
    int32_t pmtud6out;
    int32_t flowdis4;
    int32_t flowdis6;
    int32_t mplsttl4;
    int32_t mplsttl6;
    int32_t ttlset4in;
    int32_t ttlset6in;
    int32_t ttlset4out;
    int32_t ttlset6out;
    // policers: port number of the policer, 0 none
    int32_t rateIn;
    int32_t rateOut;
    int32_t mplsPack;
    int32_t nshPack;
    // traffic monitor; monitorPort -1 is off
    int32_t monitorPort;
    int32_t monitorSample;
    int32_t monitorTruncate;
    int32_t monitorCount;
    // security group tags; sgtSet -1 is none
    int32_t sgtSet;
    int32_t sgtTag;
    // inspected flows (insp4_entry, insp6_entry)
    table_head insp4;
    table_head insp6;
    // access lists (ace4_entry, ace6_entry)
    table_head inacl4;
    table_head inacl6;
    table_head outacl4;
    table_head outacl6;
    // QoS classification lists (ace4_entry, ace6_entry)
    table_head inqos4;
    table_head inqos6;
    table_head outqos4;
    table_head outqos6;
    // MACsec: ethertype 0 is off
    int32_t macsecEthtype;
    uint64_t macsecTxSeq;  // 64 bits: the end of the 32-bit packet number is seen, never wrapped
    uint32_t macsecRxSeq;
    CounterId counters;  // pairs kMacsecRx, kMacsecRxOk, kMacsecTx
    // the algorithms, lengths and keys of each direction (state/keys.h):
    // replaced whole by a macsec line (release store), read once per frame
    // (acquire); null until the first line
    const keyRecord *macsecTx;
    const keyRecord *macsecRx;
};

}  // extern "C"

// Forwarding modes of port2vrf_entry.
enum : int32_t {
    kPortNone = 0,        // no mode: only the per-interface features
    kPortRoute = 1,       // routed in VRF vrf
    kPortBridge = 2,      // bridged in bridge
    kPortXconnect = 3,    // pseudowire towards xconnNexthop
    kPortConnect = 4,     // local connect to interface connTarget
    kPortConnectNeighbour = 5,  // local connect to neighbour connTarget
    kPortServiceChain = 6,      // NSH service chain
};

// Counter pairs of a port record: MACsec frames received, received and
// verified, sent.
enum : uint32_t { kMacsecRx = 0, kMacsecRxOk = 1, kMacsecTx = 2, kMacsecPairs = 3 };

constexpr int kPort2vrfKeyWords = 1;

extern "C" {
#pragma GCC visibility push(default)
// Find-or-create: rec is a zero-filled record with its port set.  Returns the
// stored record; a new one starts with monitorPort and sgtSet at -1.
port2vrf_entry *port2vrf_init(port2vrf_entry *rec);
// Removes the record of rec's port with its lists and flow tables; a port
// without a record is left alone.
void port2vrf_deinit(port2vrf_entry *rec);
#pragma GCC visibility pop
}

// Find-or-create by port number.
port2vrf_entry *port2vrf_for(int32_t port);

// The record of port, or null (any thread, no locks).
#pragma GCC visibility push(default)
extern "C" table_head port2vrf_table;  // also declared in state/tables.h
#pragma GCC visibility pop
inline port2vrf_entry *port2vrf_find(int32_t port) {
    return static_cast<port2vrf_entry *>(direct_find(portIndex, &port2vrf_table, port));
}
