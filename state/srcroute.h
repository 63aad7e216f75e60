// PolKA polynomials and NSH service chain records.
#pragma once

#include <cstdint>

extern "C" {

// CRC-16 table of a receiving port's polynomial.
struct polkaPoly_entry {
    int32_t port;  // key
    int64_t packets;
    int64_t bytes;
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
    int64_t packets;
    int64_t bytes;
};

}  // extern "C"

constexpr int kPolkaPolyKeyWords = 1;
constexpr int kNshKeyWords = 2;
