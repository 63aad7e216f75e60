// PolKA polynomials and NSH service chain records.
#pragma once

#include <cstdint>

#include "core/counters.h"

extern "C" {
#pragma GCC visibility push(default)

// CRC-16 table of a receiving port's polynomial.
struct polkaPoly_entry {
    int32_t port;            // key
    CounterId counter;       // PolKA frames looked up with this entry
    uint32_t crcTable[256];  // low 16 bits used
};

struct nsh_entry {
    int32_t sp;       // key: service path id
    int32_t si;       // key: service index
    int32_t command;  // 1 send to interface, 2 end of chain, 3 send to neighbour
    int32_t target;   // output port (1) or neighbour id (3)
    int32_t vrf;      // VRF of the inner packet (2)
    uint32_t newPath;  // new path id * 256 | new index
    unsigned char dstMac[6];
    unsigned char srcMac[6];
    CounterId counter;  // frames that hit the entry
};

// Fills table with the CRC-16 table of poly (most significant bit first, no
// reflection; poly without its x^16 term, only its low 16 bits count).
void crc16mktab(uint32_t table[256], uint32_t poly);

#pragma GCC visibility pop
}  // extern "C"

constexpr int kPolkaPolyKeyWords = 1;
constexpr int kNshKeyWords = 2;

// Codes of nsh_entry.
enum : int32_t {
    kNshInterface = 1,  // nshifc: rewrite, out of port target with the entry's MACs
    kNshLocal = 2,      // nshloc: end of chain, the inner packet continues in vrf
    kNshNeighbour = 3,  // nshnei: rewrite, to neighbour target
};
