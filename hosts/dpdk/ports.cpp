// Data ports of qarel-dpdk: one DPDK port each, in port-id order.  Every
// port gets one RX/TX queue pair per packet thread and RSS where it offers
// it; link state, MTU, counters and transceiver data come from the PMD.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <rte_ethdev.h>
#include <rte_mbuf.h>
#include <rte_ring.h>

#include "hosts/common/channel.h"
#include "hosts/dpdk/dpdkhost.h"
#include "qarel.h"

using hostcommon::appendLine;

namespace dpdkhost {

Port ports[kMaxPorts];
int portCount = 0;
int workerCount = 1;
rte_mempool *pool = nullptr;

namespace {

// Port operations of the command and export threads, and the close at the
// end, take turns; the packet path never takes it.
std::mutex controlLock;
bool closed = false;

constexpr uint64_t kWantedRss = RTE_ETH_RSS_IP | RTE_ETH_RSS_TCP | RTE_ETH_RSS_UDP;
constexpr unsigned kSlowRing = 1024;

int fail(const Port &p, const char *what, int rc) {
    fprintf(stderr, "qarel-dpdk: port %u (%s): %s: %s\n", p.id, p.name.c_str(), what, rte_strerror(rc < 0 ? -rc : rc));
    return 1;
}

bool usable(int port) { return port >= 0 && port < portCount && !closed; }

int startPort(Port &p, int rxDescriptors, int txDescriptors) {
    rte_eth_dev_info info;
    int rc = rte_eth_dev_info_get(p.id, &info);
    if (rc != 0) return fail(p, "device information", rc);
    p.driver = info.driver_name != nullptr ? info.driver_name : "";
    if (info.max_rx_queues < workerCount || info.max_tx_queues < workerCount) {
        fprintf(stderr,
                "qarel-dpdk: port %u (%s) has %u receive and %u transmit queues, %i packet threads need %i of each%s\n",
                p.id, p.name.c_str(), info.max_rx_queues, info.max_tx_queues, workerCount, workerCount,
                p.driver == "net_af_packet" ? " (give the vdev qpairs=N)" : "");
        return 1;
    }
    p.queues = uint16_t(workerCount);
    rte_eth_conf conf;
    memset(&conf, 0, sizeof(conf));
    uint64_t rss = info.flow_type_rss_offloads & kWantedRss;
    if (workerCount > 1 && rss != 0) {
        conf.rxmode.mq_mode = RTE_ETH_MQ_RX_RSS;
        conf.rx_adv_conf.rss_conf.rss_hf = rss;
        p.rss = true;
    }
    if (info.rx_offload_capa & RTE_ETH_RX_OFFLOAD_SCATTER) conf.rxmode.offloads |= RTE_ETH_RX_OFFLOAD_SCATTER;
    if (info.tx_offload_capa & RTE_ETH_TX_OFFLOAD_MULTI_SEGS) {
        conf.txmode.offloads |= RTE_ETH_TX_OFFLOAD_MULTI_SEGS;
        p.multiSegment = true;
    }
    p.segmentRoom = rte_pktmbuf_data_room_size(pool) - RTE_PKTMBUF_HEADROOM;
    rc = rte_eth_dev_configure(p.id, p.queues, p.queues, &conf);
    if (rc != 0) return fail(p, "configure", rc);
    uint16_t rxd = uint16_t(rxDescriptors), txd = uint16_t(txDescriptors);
    rc = rte_eth_dev_adjust_nb_rx_tx_desc(p.id, &rxd, &txd);
    if (rc != 0) return fail(p, "descriptors", rc);
    int socket = rte_eth_dev_socket_id(p.id);
    if (socket < 0) socket = SOCKET_ID_ANY;
    for (uint16_t q = 0; q < p.queues; q++) {
        rc = rte_eth_rx_queue_setup(p.id, q, rxd, unsigned(socket), nullptr, pool);
        if (rc != 0) return fail(p, "receive queue", rc);
        rc = rte_eth_tx_queue_setup(p.id, q, txd, unsigned(socket), nullptr);
        if (rc != 0) return fail(p, "transmit queue", rc);
    }
    char ringName[RTE_RING_NAMESIZE];
    snprintf(ringName, sizeof(ringName), "qarel_slow%u", p.id);
    p.slowTx = rte_ring_create(ringName, kSlowRing, SOCKET_ID_ANY, RING_F_SC_DEQ);
    if (p.slowTx == nullptr) return fail(p, "command send ring", rte_errno);
    rc = rte_eth_dev_start(p.id);
    if (rc != 0) return fail(p, "start", rc);
    // A router port sees every frame; ports without the mode (memif, ring)
    // already pass everything.
    rc = rte_eth_promiscuous_enable(p.id);
    if (rc != 0 && rc != -ENOTSUP) return fail(p, "promiscuous mode", rc);
    return 0;
}

}  // namespace

int findPorts() {
    uint16_t id;
    RTE_ETH_FOREACH_DEV(id) {
        if (portCount == kMaxPorts) {
            fprintf(stderr, "qarel-dpdk: at most %i ports\n", kMaxPorts);
            return 1;
        }
        Port &p = ports[portCount++];
        p.id = id;
        char name[RTE_ETH_NAME_MAX_LEN];
        if (rte_eth_dev_get_name_by_port(id, name) != 0) snprintf(name, sizeof(name), "port%u", id);
        p.name = name;
    }
    if (portCount == 0) {
        fprintf(stderr, "qarel-dpdk: no DPDK ports (bind a NIC to a DPDK driver or give --vdev)\n");
        return 1;
    }
    return 0;
}

int startPorts(int rxDescriptors, int txDescriptors) {
    for (int i = 0; i < portCount; i++)
        if (startPort(ports[i], rxDescriptors, txDescriptors) != 0) return 1;
    return 0;
}

void closePorts() {
    std::lock_guard<std::mutex> g(controlLock);
    if (closed) return;
    closed = true;
    for (int i = 0; i < portCount; i++) {
        rte_eth_dev_stop(ports[i].id);
        rte_eth_dev_close(ports[i].id);
    }
}

// The CPU port check with the control lock held.
void checkCpuMtuLocked() {
    int mtus[kMaxPorts] = {};
    const char *names[kMaxPorts] = {};
    for (int p = 0; p < portCount; p++) {
        names[p] = ports[p].name.c_str();
        uint16_t mtu = 0;
        if (usable(p) && rte_eth_dev_get_mtu(ports[p].id, &mtu) == 0) mtus[p] = mtu;
    }
    hostcommon::checkCpuMtu("qarel-dpdk", cpuPort, mtus, names, portCount);
}

void checkCpuMtu() {
    std::lock_guard<std::mutex> g(controlLock);
    checkCpuMtuLocked();
}

}  // namespace dpdkhost

using namespace dpdkhost;

extern "C" {

// 1 when the port reports its link up.
int getState(int port) {
    std::lock_guard<std::mutex> g(controlLock);
    if (!usable(port)) return 0;
    rte_eth_link link;
    if (ports[port].heldDown.load(std::memory_order_relaxed)) return 0;
    if (rte_eth_link_get_nowait(ports[port].id, &link) != 0) return 0;
    return link.link_status == RTE_ETH_LINK_UP ? 1 : 0;
}

// Sets the link up or down where the PMD can.  Where it has no link
// control (net_af_packet, net_pcap, ...) the port is held down by the host
// instead: its frames are dropped both ways and its state reads down.
void setState(int port, int state) {
    std::lock_guard<std::mutex> g(controlLock);
    if (!usable(port)) return;
    Port &p = ports[port];
    int rc = state != 0 ? rte_eth_dev_set_link_up(p.id) : rte_eth_dev_set_link_down(p.id);
    if (rc == -ENOTSUP) {
        if (state == 0 && !p.heldDown.load(std::memory_order_relaxed))
            fprintf(stderr, "qarel-dpdk: port %u (%s): no link control in the PMD: held down by the host\n", p.id,
                    p.name.c_str());
        p.heldDown.store(state == 0, std::memory_order_relaxed);
        return;
    }
    if (rc != 0) {
        fail(p, "link state", rc);
        return;
    }
    p.heldDown.store(false, std::memory_order_relaxed);
}

void setMtu(int port, int mtu) {
    std::lock_guard<std::mutex> g(controlLock);
    if (!usable(port)) return;
    if (mtu <= 0 || mtu > 65535) {
        fail(ports[port], "mtu", EINVAL);
        return;
    }
    int rc = rte_eth_dev_set_mtu(ports[port].id, uint16_t(mtu));
    if (rc != 0) fail(ports[port], "mtu", rc);
    checkCpuMtuLocked();
}

void getStats(int port, char *buf, const char *prefix, int *len) {
    if (buf == nullptr || len == nullptr) return;
    std::lock_guard<std::mutex> g(controlLock);
    if (!usable(port)) return;
    Port &p = ports[port];
    rte_eth_stats st;
    if (rte_eth_stats_get(p.id, &st) == 0) {
        appendLine(buf, len, prefix, "rx_packets %llu", (unsigned long long)st.ipackets);
        appendLine(buf, len, prefix, "rx_bytes %llu", (unsigned long long)st.ibytes);
        appendLine(buf, len, prefix, "rx_missed %llu", (unsigned long long)st.imissed);
        appendLine(buf, len, prefix, "rx_errors %llu", (unsigned long long)st.ierrors);
        appendLine(buf, len, prefix, "rx_nombuf %llu", (unsigned long long)st.rx_nombuf);
        appendLine(buf, len, prefix, "tx_packets %llu", (unsigned long long)st.opackets);
        appendLine(buf, len, prefix, "tx_bytes %llu", (unsigned long long)st.obytes);
        appendLine(buf, len, prefix, "tx_errors %llu", (unsigned long long)st.oerrors);
    }
    // The PMD's extended counters, under its own names.
    int n = rte_eth_xstats_get_names(p.id, nullptr, 0);
    if (n > 0) {
        static rte_eth_xstat_name names[1024];  // only the command thread asks
        static rte_eth_xstat values[1024];
        if (n > 1024) n = 1024;
        int named = rte_eth_xstats_get_names(p.id, names, unsigned(n));
        int got = rte_eth_xstats_get(p.id, values, unsigned(n));
        for (int i = 0; i < got && i < named; i++)
            if (values[i].id < uint64_t(named))
                appendLine(buf, len, prefix, "%s %llu", names[values[i].id].name, (unsigned long long)values[i].value);
    }
    uint64_t sums[7] = {0, 0, 0, 0, 0, 0, 0};
    for (int w = 0; w < workerCount; w++) {
        HostCounters &c = countersOf(w, port);
        sums[0] += c.rxTruncated.load(std::memory_order_relaxed);
        sums[1] += c.rxRunt.load(std::memory_order_relaxed);
        sums[2] += c.txFailed.load(std::memory_order_relaxed);
        sums[3] += c.txNoBuffer.load(std::memory_order_relaxed);
        sums[4] += c.txTooLong.load(std::memory_order_relaxed);
        sums[5] += c.rxHeldDown.load(std::memory_order_relaxed);
        sums[6] += c.txHeldDown.load(std::memory_order_relaxed);
    }
    appendLine(buf, len, prefix, "host_rx_truncated %llu", (unsigned long long)sums[0]);
    appendLine(buf, len, prefix, "host_rx_runt %llu", (unsigned long long)sums[1]);
    appendLine(buf, len, prefix, "host_tx_failed %llu",
               (unsigned long long)(sums[2] + p.slowFailed.load(std::memory_order_relaxed)));
    appendLine(buf, len, prefix, "host_tx_nombuf %llu", (unsigned long long)sums[3]);
    appendLine(buf, len, prefix, "host_tx_too_long %llu", (unsigned long long)sums[4]);
    appendLine(buf, len, prefix, "host_rx_held_down %llu", (unsigned long long)sums[5]);
    appendLine(buf, len, prefix, "host_tx_held_down %llu", (unsigned long long)sums[6]);
    appendLine(buf, len, prefix, "host_queues %u", p.queues);
    appendLine(buf, len, prefix, "host_rss %s", p.rss ? "on" : "off");
    appendLine(buf, len, prefix, "host_tx_chains %s", p.multiSegment ? "on" : "off");
}

void getXcvrs(int port, char *buf, const char *prefix, int *len) {
    if (buf == nullptr || len == nullptr) return;
    std::lock_guard<std::mutex> g(controlLock);
    if (!usable(port)) return;
    Port &p = ports[port];
    appendLine(buf, len, prefix, "name %s", p.name.c_str());
    appendLine(buf, len, prefix, "port_id %u", p.id);
    appendLine(buf, len, prefix, "driver %s", p.driver.c_str());
    rte_eth_link link;
    if (rte_eth_link_get_nowait(p.id, &link) == 0) {
        if (link.link_speed != RTE_ETH_SPEED_NUM_UNKNOWN && link.link_speed != RTE_ETH_SPEED_NUM_NONE)
            appendLine(buf, len, prefix, "speed %u", link.link_speed);
        appendLine(buf, len, prefix, "duplex %s", link.link_duplex == RTE_ETH_LINK_FULL_DUPLEX ? "full" : "half");
        appendLine(buf, len, prefix, "carrier %s", link.link_status == RTE_ETH_LINK_UP ? "up" : "down");
        appendLine(buf, len, prefix, "autoneg %s", link.link_autoneg == RTE_ETH_LINK_AUTONEG ? "on" : "off");
    }
    uint16_t mtu = 0;
    if (rte_eth_dev_get_mtu(p.id, &mtu) == 0) appendLine(buf, len, prefix, "mtu %u", mtu);
    rte_ether_addr mac;
    if (rte_eth_macaddr_get(p.id, &mac) == 0) {
        const uint8_t *m = mac.addr_bytes;
        appendLine(buf, len, prefix, "mac %02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    }
    appendLine(buf, len, prefix, "numa_socket %i", rte_eth_dev_socket_id(p.id));
    // The module EEPROM (SFF-8079/8472/8636 pages) where the PMD reads it,
    // 32 bytes a line in hexadecimal.
    rte_eth_dev_module_info module;
    memset(&module, 0, sizeof(module));
    if (rte_eth_dev_get_module_info(p.id, &module) != 0 || module.eeprom_len == 0) {
        appendLine(buf, len, prefix, "module none");
        return;
    }
    static uint8_t eeprom[4096];
    uint32_t size = module.eeprom_len < sizeof(eeprom) ? module.eeprom_len : uint32_t(sizeof(eeprom));
    rte_dev_eeprom_info req;
    memset(&req, 0, sizeof(req));
    req.data = eeprom;
    req.offset = 0;
    req.length = size;
    appendLine(buf, len, prefix, "module_type 0x%x", module.type);
    appendLine(buf, len, prefix, "module_eeprom_length %u", module.eeprom_len);
    if (rte_eth_dev_get_module_eeprom(p.id, &req) != 0) return;
    for (uint32_t off = 0; off < size; off += 32) {
        char hex[65];
        uint32_t n = size - off < 32 ? size - off : 32;
        for (uint32_t i = 0; i < n; i++) snprintf(hex + 2 * i, 3, "%02x", eeprom[off + i]);
        appendLine(buf, len, prefix, "module_eeprom %04x %s", off, hex);
    }
}
}
