#include "bench/routegen.h"

#include <arpa/inet.h>

#include <unordered_set>

namespace routegen {
namespace {

// Shares of a global IPv4 table by prefix length (per mille); lengths above
// /24 are filtered by most networks and left out.
const std::vector<LengthShare> kIpv4 = {
    {24, 600}, {23, 100}, {22, 120}, {21, 50}, {20, 45}, {19, 30}, {18, 18},
    {17, 11},  {16, 20},  {15, 2},   {14, 2},  {13, 1},  {12, 1},
};

// Shares of a global IPv6 table by prefix length (per mille).
const std::vector<LengthShare> kIpv6 = {
    {48, 500}, {32, 120}, {44, 80}, {40, 60}, {36, 40}, {29, 30}, {46, 30}, {47, 20},
    {45, 15},  {42, 15},  {38, 12}, {41, 10}, {43, 10}, {28, 10}, {34, 10}, {33, 8},
    {35, 5},   {39, 5},   {56, 10}, {64, 5},  {30, 3},  {31, 2},
};

int pickLength(Rng &rng, const std::vector<LengthShare> &shares) {
    uint32_t r = rng.below(1000);
    for (const auto &s : shares) {
        if (r < uint32_t(s.permille)) return s.len;
        r -= uint32_t(s.permille);
    }
    return shares.front().len;
}

// Unicast IPv4 space without the blocks that never appear in a global table.
bool usable4(uint32_t a) {
    uint32_t top = a >> 24;
    if (top == 0 || top == 10 || top == 127 || top >= 224) return false;
    if ((a & 0xfff00000u) == 0xac100000u) return false;  // 172.16/12
    if ((a & 0xffff0000u) == 0xc0a80000u) return false;  // 192.168/16
    if ((a & 0xffc00000u) == 0x64400000u) return false;  // 100.64/10
    if ((a & 0xffff0000u) == 0xa9fe0000u) return false;  // 169.254/16
    return true;
}

uint32_t mask4(int len) { return len == 0 ? 0 : ~0u << (32 - len); }

void mask6(uint32_t a[4], int len) {
    for (int w = 0; w < 4; w++) {
        int bits = len - 32 * w;
        if (bits >= 32) continue;
        a[w] &= bits <= 0 ? 0 : ~0u << (32 - bits);
    }
}

// The regional registries' IPv6 blocks in use today.
const uint32_t kRegions6[] = {0x20010000u, 0x24000000u, 0x26000000u, 0x28000000u, 0x2a000000u, 0x2c000000u};

struct Key6Hash {
    size_t operator()(const Prefix6 &p) const {
        uint64_t h = uint64_t(p.len) * 0x9e3779b97f4a7c15ull;
        for (uint32_t w : p.addr) h = (h ^ w) * 0x100000001b3ull;
        return size_t(h ^ (h >> 29));
    }
};
struct Key6Eq {
    bool operator()(const Prefix6 &a, const Prefix6 &b) const {
        return a.len == b.len && a.addr[0] == b.addr[0] && a.addr[1] == b.addr[1] && a.addr[2] == b.addr[2] &&
               a.addr[3] == b.addr[3];
    }
};

}  // namespace

const std::vector<LengthShare> &ipv4Lengths() { return kIpv4; }
const std::vector<LengthShare> &ipv6Lengths() { return kIpv6; }

std::vector<Prefix4> ipv4(size_t count, uint64_t seed) {
    Rng rng(seed);
    std::unordered_set<uint64_t> seen;
    seen.reserve(count * 2);
    std::vector<Prefix4> out;
    out.reserve(count);
    while (out.size() < count) {
        int len = pickLength(rng, kIpv4);
        uint32_t a = uint32_t(rng.next()) & mask4(len);
        if (!usable4(a)) continue;
        if (!seen.insert(uint64_t(a) << 8 | uint64_t(len)).second) continue;
        out.push_back({a, len});
    }
    return out;
}

std::vector<Prefix6> ipv6(size_t count, uint64_t seed) {
    Rng rng(seed);
    // Prefixes longer than /32 sit inside allocations of registry members
    // (/29 to /32), as in a real table; allocations lie in the registries'
    // blocks.
    std::vector<std::array<uint32_t, 2>> allocations(count / 8 + 1);
    for (auto &al : allocations) {
        uint32_t region = kRegions6[rng.below(6)];
        uint32_t w0 = region | (uint32_t(rng.next()) & (region == 0x20010000u ? 0x0000fff8u : 0x000ffff8u));
        al = {w0, 0};
    }
    std::unordered_set<Prefix6, Key6Hash, Key6Eq> seen;
    seen.reserve(count * 2);
    std::vector<Prefix6> out;
    out.reserve(count);
    while (out.size() < count) {
        Prefix6 p{};
        p.len = pickLength(rng, kIpv6);
        if (p.len <= 32) {
            uint32_t region = kRegions6[rng.below(6)];
            p.addr[0] = region | (uint32_t(rng.next()) & (region == 0x20010000u ? 0x0000ffffu : 0x000fffffu));
        } else {
            const auto &al = allocations[rng.below(uint32_t(allocations.size()))];
            p.addr[0] = al[0] | (uint32_t(rng.next()) & 7u);
            p.addr[1] = uint32_t(rng.next());
        }
        mask6(p.addr, p.len);
        if (!seen.insert(p).second) continue;
        out.push_back(p);
    }
    return out;
}

std::vector<uint32_t> addrs4(const std::vector<Prefix4> &table, size_t count, uint64_t seed) {
    Rng rng(seed);
    std::vector<uint32_t> out(count);
    for (auto &a : out) {
        const Prefix4 &p = table[rng.below(uint32_t(table.size()))];
        a = p.addr | (uint32_t(rng.next()) & ~mask4(p.len));
    }
    return out;
}

std::vector<std::array<uint32_t, 4>> addrs6(const std::vector<Prefix6> &table, size_t count, uint64_t seed) {
    Rng rng(seed);
    std::vector<std::array<uint32_t, 4>> out(count);
    for (auto &a : out) {
        const Prefix6 &p = table[rng.below(uint32_t(table.size()))];
        uint32_t host[4];
        for (auto &w : host) w = uint32_t(rng.next());
        uint32_t net[4] = {~0u, ~0u, ~0u, ~0u};
        mask6(net, p.len);
        for (int w = 0; w < 4; w++) a[w] = p.addr[w] | (host[w] & ~net[w]);
    }
    return out;
}

std::string text(const Prefix4 &p) {
    char buf[INET_ADDRSTRLEN];
    uint32_t n = htonl(p.addr);
    inet_ntop(AF_INET, &n, buf, sizeof(buf));
    return buf;
}

std::string text(const Prefix6 &p) {
    char buf[INET6_ADDRSTRLEN];
    uint32_t n[4];
    for (int w = 0; w < 4; w++) n[w] = htonl(p.addr[w]);
    inet_ntop(AF_INET6, n, buf, sizeof(buf));
    return buf;
}

}  // namespace routegen
