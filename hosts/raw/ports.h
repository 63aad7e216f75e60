// The Linux interfaces behind the data ports of qarel-raw: packet sockets,
// link state, MTU and the counter and transceiver texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace raw {

constexpr int kMaxPorts = 128;
constexpr int kMaxThreads = 64;

// Host-side counters of one port, summed over all packet threads.
struct HostCounters {
    std::atomic<int64_t> rxTruncated{0};  // frames larger than a packet buffer
    std::atomic<int64_t> rxRunt{0};       // frames shorter than an Ethernet header
    std::atomic<int64_t> rxSegmented{0};  // unsegmented offload frames (see README)
    std::atomic<int64_t> rxSocketDrops{0};  // frames the kernel could not queue to us
    std::atomic<int64_t> txFailed{0};     // frames the kernel refused to send
};

// A memory-mapped receive ring (TPACKET_V3) of one socket.
struct Ring {
    unsigned char *map = nullptr;  // null: the socket is read with recvmmsg
    unsigned next = 0;             // next block to look at
};
constexpr size_t ringBlockSize = 256 << 10;  // holds the largest frame
constexpr unsigned ringBlocks = 16;

struct Port {
    std::string name;
    int ifindex = 0;
    int rxSock[kMaxThreads];  // one receive/send socket per packet thread
    Ring ring[kMaxThreads];   // receive ring of each rxSock, when in use
    int txSock = -1;          // send-only socket for threads without a queue
    HostCounters counters;
};

extern Port ports[kMaxPorts];
extern int portCount;
extern int packetThreads;
extern bool useRings;  // receive through rings where the kernel allows

// Opens every socket of the ports; on failure writes a one-line error to
// standard error and returns non-zero.  Must run while the process still
// has the rights to open packet sockets.
int openPorts(int threads);

// Says on standard error when the MTU of the CPU port's interface is too
// small for the data ports' frames plus the port header.
void checkCpuMtu();

// Accumulates the kernel's per-socket drop counters into the port.
void collectSocketDrops(int port);

}  // namespace raw
