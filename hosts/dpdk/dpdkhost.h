// State shared by the parts of qarel-dpdk: the DPDK ports behind the data
// ports, the mbuf pool and the host's own counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct rte_mempool;
struct rte_ring;

namespace dpdkhost {

constexpr int kMaxPorts = 128;
constexpr int kMaxWorkers = 64;
constexpr int kMaxBurst = 256;

// Counters one packet thread keeps for one port.  Only that thread writes
// them (relaxed load and store, no read-modify-write); the stats reply sums
// the threads.
struct HostCounters {
    std::atomic<uint64_t> rxTruncated{0};  // frames larger than a packet buffer
    std::atomic<uint64_t> rxRunt{0};       // frames shorter than an Ethernet header
    std::atomic<uint64_t> txFailed{0};     // frames the port did not take
    std::atomic<uint64_t> txNoBuffer{0};   // no mbuf left for an output frame
    std::atomic<uint64_t> txTooLong{0};    // longer than the port can send
    std::atomic<uint64_t> rxHeldDown{0};   // received while held down
    std::atomic<uint64_t> txHeldDown{0};   // not sent while held down
};

inline void bump(std::atomic<uint64_t> &c) { c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

struct Port {
    uint16_t id = 0;        // DPDK port id
    std::string name;       // DPDK device name, the data port's name
    std::string driver;
    uint16_t queues = 0;    // RX/TX queue pairs: one per packet thread
    bool rss = false;       // RSS spreads the flows over the queues
    bool multiSegment = false;  // the port sends mbuf chains
    uint32_t segmentRoom = 0;   // data bytes one mbuf holds
    // Frames sent from threads other than the packet threads (commands);
    // packet thread 0 sends them through its queue.
    rte_ring *slowTx = nullptr;
    // Set by setState on a port whose PMD has no link control: the host
    // drops what the port receives and what would leave it.
    std::atomic<bool> heldDown{false};
    std::atomic<uint64_t> slowFailed{0};
};

extern Port ports[kMaxPorts];
extern int portCount;
extern int workerCount;
extern rte_mempool *pool;

// Counters of packet thread w for port p.
HostCounters &countersOf(int w, int p);

// Finds the DPDK ports and names them; on failure writes one line to
// standard error and returns non-zero.
int findPorts();

// Configures and starts every port with one queue pair per packet thread;
// on failure writes one line and returns non-zero.
int startPorts(int rxDescriptors, int txDescriptors);

// Says on standard error when the CPU port's MTU is too small for the data
// ports' frames plus the port header.
void checkCpuMtu();

// Stops and closes every port; the port functions do nothing afterwards.
void closePorts();

}  // namespace dpdkhost
