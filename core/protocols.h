// Protocol numbers the ingress and egress stages share: ethertypes, and the
// two tables that name a payload by its ethertype in PPP (PPPoE sessions,
// L2TP) and in IP (IP in IP, TMux, the ESP next header).  Each table is
// read in both directions: egress writes the number of an ethertype, ingress
// turns a received number back into the ethertype.
#pragma once

constexpr int kEthIpv4 = 0x0800;
constexpr int kEthIpv6 = 0x86dd;
constexpr int kEthMpls = 0x8847;
constexpr int kEthPppoe = 0x8864;
constexpr int kEthBridged = 0x6558;  // transparent Ethernet bridging
constexpr int kEthPolka = 0x8842;
constexpr int kEthNsh = 0x894f;
constexpr int kEthSgt = 0x8909;
constexpr int kEthMacsecKey = 0x88e5;

// IP protocol numbers.
constexpr int kIpTcp = 6;
constexpr int kIpUdp = 17;

struct protocolPair {
    int number;     // PPP protocol or IP protocol number
    int ethertype;  // the payload it names
};

inline constexpr protocolPair kPppProtocols[] = {
    {0x0021, kEthIpv4}, {0x0057, kEthIpv6}, {0x0281, kEthMpls}, {0x0031, kEthBridged},
    {0x004a, kEthSgt},  {0x004b, kEthNsh},  {0x004d, kEthPolka}, {0x0053, kEthMacsecKey},
};

// PolKA has no IP protocol number.
inline constexpr protocolPair kIpProtocols[] = {
    {4, kEthIpv4}, {41, kEthIpv6}, {137, kEthMpls}, {143, kEthBridged},
    {57, kEthSgt}, {145, kEthNsh}, {53, kEthMacsecKey},
};

template <int N>
constexpr int numberOf(const protocolPair (&table)[N], int ethertype) {
    for (const auto &p : table)
        if (p.ethertype == ethertype) return p.number;
    return -1;
}

template <int N>
constexpr int ethertypeOf(const protocolPair (&table)[N], int number) {
    for (const auto &p : table)
        if (p.number == number) return p.ethertype;
    return 0;
}

// PPP protocol of a payload ethertype, or -1 when PPP cannot carry it.
constexpr int pppProtocolOf(int ethertype) { return numberOf(kPppProtocols, ethertype); }
// The ethertype a PPP protocol continues as; 0 when unmapped.
constexpr int pppEthertype(int protocol) { return ethertypeOf(kPppProtocols, protocol); }
// IP protocol number of a payload ethertype, or -1 when IP cannot carry it.
constexpr int ipProtocolOf(int ethertype) { return numberOf(kIpProtocols, ethertype); }
// Ethertype of a payload named by an IP protocol number; 0 for none.
constexpr int protocolEthertype(int protocol) { return ethertypeOf(kIpProtocols, protocol); }
