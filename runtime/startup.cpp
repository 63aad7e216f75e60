// Start-up: per-port records, the global tables, the cryptographic library,
// the control channel streams and the announcement to the control plane.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include "core/fatal.h"
#include "qarel.h"
#include "runtime/portstate.h"
#include "runtime/startup.h"
#include "state/tables.h"

extern "C" {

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
    if (port < 0 || port >= 128) return nullptr;
    char *copy = strdup(name != nullptr ? name : "");
    if (copy == nullptr) qarelFatal("error allocating memory");
    portState &ps = portStates[port];
    memset(&ps.stat, 0, sizeof(ps.stat));
    ps.port = port;
    counterRelease(ps.copySkipped);
    ps.copySkipped = counterAlloc();
    ps.puntsLeft.store(qarelPuntLimit, std::memory_order_relaxed);
    ifaceName[port] = copy;
    ifaceStat[port] = &ps.stat;
    return &ps.stat;
}

int initTables(void) {
    initGlobalTables();
    printf("openssl version: %s\n", OpenSSL_version(OPENSSL_VERSION));
    fflush(stdout);
    if (OSSL_PROVIDER_load(nullptr, "legacy") == nullptr) return 1;
    if (OSSL_PROVIDER_load(nullptr, "default") == nullptr) return 1;
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    RAND_poll();
    return 0;
}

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
