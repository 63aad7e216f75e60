// Neighbour record: the adjacency a forwarding decision ends in, with its
// encapsulation (MAC rewrite, PPPoE, label stacks, tunnels, encryption).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "core/counters.h"

#include "core/table.h"
#include "state/direct.h"
#include "state/keys.h"

extern "C" {

struct neigh_entry {
    // What every neighbour uses; a plain neighbour's stored record ends
    // after tunFamily (neighStoredBytes), so no field below it is read for
    // one.
    int32_t id;         // key
    int32_t vrf;
    int32_t command;    // encapsulation code 1..15
    CounterId counters;  // one pair: packets, bytes
    int32_t port;      // where the finished frame leaves
    int32_t aclport;   // logical interface of the neighbour
    unsigned char dmac[6];
    unsigned char smac[6];
    int32_t tunFamily;  // 1 IPv4 outer header, else IPv6
    // transmit algorithms and keys of the encrypted codes (state/keys.h),
    // null for every other code; owned by the record
    const keyRecord *keys;
    int32_t tunParam;  // per-code parameter (session, SPI, TEID, label count ...)
    unsigned char pwDmac[6];  // outer MACs in front of pseudowire labels
    unsigned char pwSmac[6];
    // tunnel endpoints (host order, IPv4 in word 0); labels 3..10 of code 14
    uint32_t srcAddr[4];
    uint32_t dstAddr[4];
    int32_t srcPort;  // UDP port, transport label, or label 2
    int32_t dstPort;  // UDP port, pseudowire label, or label 1
    // per-packet counter of the encrypted codes; 64 bits so that the end of
    // the 32-bit value on the wire is seen instead of wrapping (one atomic
    // fetch-and-add per frame)
    uint64_t seq;
};

}  // extern "C"

constexpr int kNeighKeyWords = 1;

// Encapsulation codes of neigh_entry.command.
enum : int32_t {
    kNeighPlain = 1,      // MAC rewrite only
    kNeighPppoe = 2,      // PPPoE session
    kNeighGre = 3,        // GRE
    kNeighL2tp2 = 4,      // L2TPv2 over UDP
    kNeighIpip = 5,       // IP in IP
    kNeighEsp = 6,        // ESP
    kNeighOpenvpn = 7,    // OpenVPN data channel over UDP
    kNeighWireguard = 8,  // WireGuard transport data over UDP
    kNeighAmt = 9,        // AMT multicast data over UDP
    kNeighGtp = 10,       // GTP-U over UDP
    kNeighL2tp3 = 11,     // L2TPv3 over IP
    kNeighTmux = 12,      // TMux
    kNeighPwhe = 13,      // Ethernet pseudowire head end
    kNeighLabels = 14,    // label stack of up to 10 labels
    kNeighPppoePw = 15,   // PPPoE over an Ethernet pseudowire
};

// Bytes of a neighbour's stored record: a plain neighbour (most of a large
// table) keeps only the fields every neighbour uses.
inline size_t neighStoredBytes(const void *record) {
    const auto *n = static_cast<const neigh_entry *>(record);
    return n->command == kNeighPlain ? offsetof(neigh_entry, keys) : sizeof(neigh_entry);
}

// The key record of a stored neighbour, null for one without.
inline const keyRecord *neighKeys(const neigh_entry *n) { return n->command == kNeighPlain ? nullptr : n->keys; }

// The neighbour record of id, or null (any thread, no locks).
#pragma GCC visibility push(default)
extern "C" table_head neigh_table;  // also declared in state/tables.h
#pragma GCC visibility pop
__attribute__((always_inline)) inline neigh_entry *neigh_find(int32_t id) { return static_cast<neigh_entry *>(direct_find(neighIndex, &neigh_table, id)); }
