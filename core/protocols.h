// Protocol numbers the ingress and egress stages share: ethertypes, and the
// two tables that name a payload by its ethertype in PPP (PPPoE sessions,
// L2TP) and in IP (IP in IP, TMux, the ESP next header).  Each table is
// read in both directions: egress writes the number of an ethertype, ingress
// turns a received number back into the ethertype.
#pragma once

// Ethertypes of the payloads the stages forward,
constexpr int kEthIpv4 = 0x0800;
constexpr int kEthIpv6 = 0x86dd;
constexpr int kEthMpls = 0x8847;
constexpr int kEthBridged = 0x6558;  // transparent Ethernet bridging
// of the source-routed ones,
constexpr int kEthPolka = 0x8842;
constexpr int kEthNsh = 0x894f;
// of the layers removed in front of a payload or added to it,
constexpr int kEthVlan = 0x8100;  // 802.1Q tag
constexpr int kEthQinq = 0x88a8;  // 802.1ad service tag
constexpr int kEthPppoe = 0x8864;
constexpr int kEthSgt = 0x8909;
// and of the control protocols punted to the control plane.
constexpr int kEthArp = 0x0806;
constexpr int kEthSlow = 0x8809;  // slow protocols (LACP, ...)
constexpr int kEthPppoeDiscovery = 0x8863;
constexpr int kEthLldp = 0x88cc;
constexpr int kEthMacsecKey = 0x88e5;
// Below this an ethertype field is an 802.3 length.
constexpr int kEthMinType = 1500;

// IP protocol numbers (IPv6 next headers): extension headers,
constexpr int kIpHopByHop = 0;
constexpr int kIpFragment = 44;
// transport and control protocols,
constexpr int kIpIcmp = 1;
constexpr int kIpTcp = 6;
constexpr int kIpUdp = 17;
constexpr int kIpRsvp = 46;
constexpr int kIpIcmp6 = 58;
// payloads carried in IP,
constexpr int kIpIpv4 = 4;
constexpr int kIpIpv6 = 41;
constexpr int kIpMpls = 137;  // MPLS in IP
constexpr int kIpEthernet = 143;
// the numbers this data plane gives its own payloads,
constexpr int kIpMacsecKey = 53;  // the MACsec key agreement payload
constexpr int kIpSgt = 57;        // the SGT header's payload
constexpr int kIpNsh = 145;
// and the tunnel protocols.
constexpr int kIpTmux = 18;
constexpr int kIpGre = 47;
constexpr int kIpEsp = 50;
constexpr int kIpEtherip = 97;
constexpr int kIpL2tp = 115;

// A TTL or hop limit below this goes to the control plane instead of being
// forwarded (IP, MPLS).
constexpr int kTtlPuntBelow = 3;
// The same for the 6-bit TTL of NSH and the TTL of PolKA: the last hop
// that may forward is 1.
constexpr int kPathTtlPuntBelow = 2;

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
    {kIpIpv4, kEthIpv4}, {kIpIpv6, kEthIpv6}, {kIpMpls, kEthMpls}, {kIpEthernet, kEthBridged},
    {kIpSgt, kEthSgt}, {kIpNsh, kEthNsh}, {kIpMacsecKey, kEthMacsecKey},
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
// Ethertype of an IP packet by the version nibble of its first byte; 0 for
// neither version.
constexpr int ipVersionEthertype(unsigned char first) {
    return first >> 4 == 4 ? kEthIpv4 : first >> 4 == 6 ? kEthIpv6 : 0;
}
