// Start-up: per-port records, the global tables, the cryptographic library,
// the control channel streams and the announcement to the control plane.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include "core/fib.h"
#include "core/trace.h"
#include "core/fatal.h"
#include "qarel.h"
#include "runtime/portstate.h"
#include "runtime/ifacestat.h"
#include "runtime/startup.h"

extern "C" {
#pragma GCC visibility push(default)

int dataPorts = 0;
int cpuPort = 0;
int commandSock = -1;
void *commandScar = nullptr;
char *ifaceName[128];
ifaceStat_entry *ifaceStat[128];
int qarelSwitchGid = 1;
int qarelSwitchUid = 1;
int qarelRepeatLimit = 65536;
int qarelPuntLimit = 10000;
FILE *commandRx = nullptr;
FILE *commandTx = nullptr;

ifaceStat_entry *initIface(int port, const char *name) {
    if (port < 0 || port >= kMaxPorts) return nullptr;
    char *copy = strdup(name != nullptr ? name : "");
    if (copy == nullptr) qarelFatal("error allocating memory");
    free(ifaceName[port]);
    ifaceName[port] = copy;
    portState &ps = portStates[port];
    memset(&ps.stat, 0, sizeof(ps.stat));
    ps.port = port;
    counterRelease(ps.copySkipped);
    ps.copySkipped = counterAlloc();
    // A port named again starts from zero, as a fresh entry would.
    CounterId block = counterAlloc(kIfacePairs);
    if (block == kNoCounter) qarelFatal("error allocating memory");
    CounterId old = ps.counters;
    std::atomic_ref<CounterId>(ps.counters).store(block, std::memory_order_release);
    // The express lane's next hop checks keep sending ports' blocks
    // (ingress/express.h): they start over before the old block is handed
    // back.
    fib4_hopEpochStep();
    counterRelease(old, kIfacePairs);
    ps.puntsLeft.store(qarelPuntLimit, std::memory_order_relaxed);
    ifaceStat[port] = &ps.stat;
    return &ps.stat;
}

#pragma GCC visibility pop
}

namespace {

// The fields of each pair of a port's block, in block order.
struct IfaceField {
    int64_t ifaceStat_entry::*bytes;
    int64_t ifaceStat_entry::*packets;
};
constexpr IfaceField kIfaceFields[kIfacePairs] = {
    {&ifaceStat_entry::rxBytes, &ifaceStat_entry::rxPackets},
    {&ifaceStat_entry::txBytes, &ifaceStat_entry::txPackets},
    {&ifaceStat_entry::dropBytes, &ifaceStat_entry::dropPackets},
    {&ifaceStat_entry::mplsBytes, &ifaceStat_entry::mplsPackets},
    {&ifaceStat_entry::vlanBytes, &ifaceStat_entry::vlanPackets},
    {&ifaceStat_entry::ipv4Bytes, &ifaceStat_entry::ipv4Packets},
    {&ifaceStat_entry::ipv6Bytes, &ifaceStat_entry::ipv6Packets},
    {&ifaceStat_entry::pppoeBytes, &ifaceStat_entry::pppoePackets},
    {&ifaceStat_entry::bridgeBytes, &ifaceStat_entry::bridgePackets},
    {&ifaceStat_entry::polkaBytes, &ifaceStat_entry::polkaPackets},
    {&ifaceStat_entry::nshBytes, &ifaceStat_entry::nshPackets},
};

}  // namespace

extern "C" {
#pragma GCC visibility push(default)

int ifaceStatRead(int port, ifaceStat_entry *out) {
    if (out == nullptr || port < 0 || port >= kMaxPorts || ifaceStat[port] == nullptr) return 1;
    CounterPair sums[kIfacePairs] = {};
    counterReadRange(ifaceBlock(port), kIfacePairs, sums);
    for (uint32_t k = 0; k < kIfacePairs; k++) {
        out->*kIfaceFields[k].bytes = sums[k].bytes;
        out->*kIfaceFields[k].packets = sums[k].packets;
    }
    return 0;
}
#pragma GCC visibility pop
}


void ifaceStatRefresh() {
    for (int p = 0; p < kMaxPorts; p++) {
        if (ifaceStat[p] == nullptr) continue;
        ifaceStat_entry sums;
        ifaceStatRead(p, &sums);
        ifaceStat_entry &to = portStates[p].stat;
        // Hosts may read the copy from any thread.
        for (const auto &f : kIfaceFields) {
            std::atomic_ref<int64_t>(to.*f.bytes).store(sums.*f.bytes, std::memory_order_relaxed);
            std::atomic_ref<int64_t>(to.*f.packets).store(sums.*f.packets, std::memory_order_relaxed);
        }
    }
}

extern "C" {
#pragma GCC visibility push(default)

void doNegotiate(const char *name) {
    switchRights();
    commandRx = fdopen(commandSock, "r");
    if (commandRx == nullptr) qarelFatal("failed to open file");
    commandTx = fdopen(commandSock, "w");
    if (commandTx == nullptr) qarelFatal("failed to open file");
    fprintf(commandTx, "platform qarel/%s\r\n", name);
    fprintf(commandTx, "capabilities %s%s\r\n", kCapabilities, kCryptoCapabilities);
    for (int i = 0; i < dataPorts; i++) fprintf(commandTx, "portname %i %s\r\n", i, ifaceName[i]);
    fprintf(commandTx, "cpuport %i\r\n", cpuPort);
    fprintf(commandTx, "dynrange %i 1073741823\r\n", 128);
    fprintf(commandTx, "vrfrange 1 1073741823\r\n");
    fprintf(commandTx, "neirange 4096 1073741823\r\n");
    fprintf(commandTx, "nomore\r\n");
    fflush(commandTx);
}
#pragma GCC visibility pop
}

// Switches group then user as the host configured.  Running as root, a
// failed switch would leave the data plane with full rights, so it is fatal;
// an unprivileged process simply keeps the rights it has.
void switchRights() {
    bool root = geteuid() == 0;
    // Root's supplementary groups would survive setgid; drop them first.
    if (root && qarelSwitchGid >= 0 && setgroups(0, nullptr) != 0) qarelFatal("failed to switch group");
    if (qarelSwitchGid >= 0 && setgid(gid_t(qarelSwitchGid)) != 0 && root)
        qarelFatal("failed to switch group");
    if (qarelSwitchUid >= 0 && setuid(uid_t(qarelSwitchUid)) != 0 && root)
        qarelFatal("failed to switch user");
}

portState portStates[128];

void puntCeilingRefill() {
    int32_t limit = qarelPuntLimit;
    for (auto &ps : portStates) ps.puntsLeft.store(limit, std::memory_order_relaxed);
}

CounterPair copiesSkipped(int port) {
    if (port < 0 || port >= 128) return {0, 0};
    return counterRead(portStates[port].copySkipped);
}
