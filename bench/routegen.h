// Route generator for benchmarks: deterministic tables of unique IPv4 and
// IPv6 prefixes whose length distribution follows a present-day Internet
// table (IPv4 mostly /24, IPv6 mostly /48), and destination addresses that
// fall inside them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace routegen {

struct Prefix4 {
    uint32_t addr;  // host order, host bits zero
    int len;
};

struct Prefix6 {
    uint32_t addr[4];  // host-order words, most significant first, host bits zero
    int len;
};

// count unique prefixes from seed.  Prefixes are spread over the unicast
// space (IPv4 1.0.0.0 to 223.255.255.255 without 10/8, 127/8 and the other
// special blocks; IPv6 2000::/3) and come out in random order.
std::vector<Prefix4> ipv4(size_t count, uint64_t seed = 1);
std::vector<Prefix6> ipv6(size_t count, uint64_t seed = 1);

// count destination addresses, each inside a prefix picked at random from
// the table (so every lookup has a covering route), random host bits.
std::vector<uint32_t> addrs4(const std::vector<Prefix4> &table, size_t count, uint64_t seed = 2);
std::vector<std::array<uint32_t, 4>> addrs6(const std::vector<Prefix6> &table, size_t count, uint64_t seed = 2);

// Share of each prefix length in the generated tables, in per mille.
struct LengthShare {
    int len;
    int permille;
};
const std::vector<LengthShare> &ipv4Lengths();
const std::vector<LengthShare> &ipv6Lengths();

// Address text of a prefix.
std::string text(const Prefix4 &p);
std::string text(const Prefix6 &p);

// Small deterministic generator (splitmix64).
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9e3779b97f4a7c15ull + 0x632be59bd9b4e019ull) {}
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return uint32_t((next() >> 32) * n >> 32); }
};

}  // namespace routegen
