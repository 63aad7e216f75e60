// Text helpers and table walks shared by the counter export and the console.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>

#include "core/table.h"

// Standard text of an IPv4 address stored as a host-order word.
inline const char *addr4Text(uint32_t addr, char (&buf)[INET_ADDRSTRLEN]) {
    uint32_t net = htonl(addr);
    if (inet_ntop(AF_INET, &net, buf, sizeof(buf)) == nullptr) buf[0] = 0;
    return buf;
}

// Standard text of an IPv6 address stored as four host-order words.
inline const char *addr6Text(const uint32_t addr[4], char (&buf)[INET6_ADDRSTRLEN]) {
    uint32_t net[4];
    for (int i = 0; i < 4; i++) net[i] = htonl(addr[i]);
    if (inet_ntop(AF_INET6, net, buf, sizeof(buf)) == nullptr) buf[0] = 0;
    return buf;
}

constexpr int kMacTextSize = 18;

// "%02x:%02x:%02x:%02x:%02x:%02x" of six bytes in wire order.
inline const char *macText(const unsigned char *mac, char (&buf)[kMacTextSize]) {
    snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    return buf;
}

// The MAC of a bridge key: macHigh holds bytes 0..1, macLow bytes 2..5.
inline const char *bridgeMacText(uint32_t macHigh, uint32_t macLow, char (&buf)[kMacTextSize]) {
    unsigned char mac[6] = {
        (unsigned char)(macHigh >> 8), (unsigned char)macHigh,       (unsigned char)(macLow >> 24),
        (unsigned char)(macLow >> 16), (unsigned char)(macLow >> 8), (unsigned char)macLow,
    };
    return macText(mac, buf);
}

// Visits every record in key order while the command thread may change the
// table; a header torn down under the walk (no array any more) ends it.
template <class T, class F>
inline void walkRecords(const table_head *tab, F &&fn) {
    table_each<const T>(tab, fn);
}
