// What every command's tokens must be before the line may change anything:
// one field list per command, checked before its handler runs.  A line with
// a token that does not parse, or is out of range for its field, is refused
// whole ("command refused: NAME: WHY") and changes nothing, so no record
// and no VRF is created by it.  Empty tokens keep their meaning of 0 (missing
// arguments), except addresses, which must parse.  Tokens a command does not
// read are not looked at, so placeholders there stay free.  The port of
// stats and xcvrs is read as before: hosts count the replies they wait for
// by that reading, and a port out of range gets no reply either way.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/convert.h"
#include "runtime/dispatch.h"

namespace {

// Kinds of fields.
enum kind : uint8_t {
    kNumber,      // a 32-bit number, signed or not
    kShort,       // 0..65535: UDP and TCP ports, ethertypes, sessions
    kLen4,        // IPv4 prefix length
    kLen6,        // IPv6 prefix length
    kAddr4,       // IPv4 address
    kAddr6,       // IPv6 address
    kMac,         // MAC text
    kPort,        // interface: data port 0..127 or the dynamic range up to 1073741823
    kPortOrNone,  // the same, or -1 for none
    kNeighbour,   // neighbour id
    kVrf,         // VRF id 1..1073741823 whose tables the line uses
    kVrfField,    // a VRF a record names (0 for none)
    kLabel,       // MPLS label: stored as given, the wire keeps its low 20 bits
    kVlan,        // VLAN id, 12 bits
    kRate,        // finite, non-negative decimal
    kHex,         // key or frame text: hexadecimal digits
    kGroup,       // next-hop group id
};

constexpr int64_t kIdMax = 1073741823;

struct kindInfo {
    const char *name;  // in the field lists below
    const char *what;  // in the refusal
    int64_t min, max;
};
const kindInfo kKinds[] = {
    {"n", "number", INT32_MIN, UINT32_MAX},
    {"short", "number", 0, 65535},
    {"len4", "prefix length", 0, 32},
    {"len6", "prefix length", 0, 128},
    {"ip4", "IPv4 address", 0, 0},
    {"ip6", "IPv6 address", 0, 0},
    {"mac", "MAC address", 0, 0},
    {"port", "interface", 0, kIdMax},
    {"portx", "interface", -1, kIdMax},
    {"nei", "neighbour", 0, kIdMax},
    {"vrf", "VRF", 1, kIdMax},
    {"vrfref", "VRF", 0, kIdMax},
    {"label", "label", INT32_MIN, UINT32_MAX},
    {"vlan", "VLAN", 0, 4095},
    {"rate", "rate", 0, 0},
    {"hex", "hexadecimal text", 0, 0},
    {"group", "group", 1, kIdMax},
};

// The fields of every command that checks any: "TOKEN:KIND" words, '+'
// after the kind when only an add reads the field.  "aclN" stands for an
// access-list entry whose sequence is token N (its other fields add-only),
// "flowN" for the flow key of tokens N to N + 4.
struct commandFields {
    const char *name;
    const char *fields;
};
const commandFields kFields[] = {
    {"state", "1:n 2:n"},
    {"mtu", "1:n 2:n"},
    {"mylabel4", "2:label 3:vrf+"},
    {"mylabel6", "2:label 3:vrf+"},
    {"unlabel4", "2:label 3:nei+"},
    {"unlabel6", "2:label 3:nei+"},
    {"label4", "2:label 3:nei+ 5:label+"},
    {"label6", "2:label 3:nei+ 5:label+"},
    {"vpnlabel4", "2:label 3:nei+ 5:label+ 6:label+"},
    {"vpnlabel6", "2:label 3:nei+ 5:label+ 6:label+"},
    {"pwhelab", "2:label 3:port+"},
    {"cpulabel", "2:label"},
    {"sampler4", "2:vrf 3:n+"},
    {"sampler6", "2:vrf 3:n+"},
    {"polkaidx", "2:n 3:vrf 4:nei+"},
    {"polkapoly", "2:port 3:n+"},
    {"mpolkaidx", "2:n 3:vrf 4:nei+"},
    {"mpolkapoly", "2:port 3:n+"},
    {"nshifc", "2:n 3:n 4:port+ 5:mac+ 6:mac+ 7:n+ 8:n+"},
    {"nshnei", "2:n 3:n 4:nei+ 5:n+ 6:n+"},
    {"nshloc", "2:n 3:n 4:vrf+"},
    {"portvrf", "2:port 3:vrf+"},
    {"tcpmss4in", "2:port 3:n"},
    {"tcpmss6in", "2:port 3:n"},
    {"ttlset4in", "2:port 3:n"},
    {"ttlset6in", "2:port 3:n"},
    {"tcpmss4out", "2:port 3:n"},
    {"tcpmss6out", "2:port 3:n"},
    {"ttlset4out", "2:port 3:n"},
    {"ttlset6out", "2:port 3:n"},
    {"verify4", "2:port 3:n"},
    {"verify6", "2:port 3:n"},
    {"pmtud4in", "2:port 3:n"},
    {"pmtud6in", "2:port 3:n"},
    {"pmtud4out", "2:port 3:n"},
    {"pmtud6out", "2:port 3:n"},
    {"mplsttl4", "2:port 3:n"},
    {"mplsttl6", "2:port 3:n"},
    {"flowdis4", "2:port 3:n"},
    {"flowdis6", "2:port 3:n"},
    {"mplspack", "2:port 3:n"},
    {"nshpack", "2:port 3:n"},
    {"loconnifc", "2:port 3:portx+"},
    {"loconnnei", "2:port 3:nei+"},
    {"nshconn", "2:port 3:n+ 4:n+"},
    {"xconnect", "2:port 4:nei+ 5:label+ 6:label 7:label+"},
    {"bridgevpls", "2:n 3:mac 5:nei+ 6:label+ 7:label+"},
    {"bridgelabel", "2:n+ 3:label"},
    {"portbridge", "2:port 3:n+"},
    {"bridgemac", "2:n 3:mac 4:port+"},
    {"routedmac", "2:n 3:mac 4:nei+"},
    {"bridgevxlan4", "2:n 3:mac 4:ip4 5:ip4 6:nei+ 7:n+ 8:vrf 9:port 10:short 11:short"},
    {"bridgevxlan6", "2:n 3:mac 4:ip6 5:ip6 6:nei+ 7:n+ 8:vrf 9:port 10:short 11:short"},
    {"bridgeetherip4", "2:n 3:mac 4:ip4 5:ip4 6:nei+ 7:vrf 8:port"},
    {"bridgeetherip6", "2:n 3:mac 4:ip6 5:ip6 6:nei+ 7:vrf 8:port"},
    {"bridgeeoip4", "2:n 3:mac 4:ip4 5:ip4 6:nei+ 7:n+ 8:vrf 9:port"},
    {"bridgeeoip6", "2:n 3:mac 4:ip6 5:ip6 6:nei+ 7:n+ 8:vrf 9:port"},
    {"bridgesreth4", "2:n 3:mac 4:ip4 5:ip4 6:nei+ 7:vrf 8:port"},
    {"bridgesreth6", "2:n 3:mac 4:ip6 5:ip6 6:nei+ 7:vrf 8:port"},
    {"bridgepckoudp4", "2:n 3:mac 4:ip4 5:ip4 6:short 7:short 8:nei+ 9:vrf 10:port"},
    {"bridgepckoudp6", "2:n 3:mac 4:ip6 5:ip6 6:short 7:short 8:nei+ 9:vrf 10:port"},
    {"bridgesrv4", "2:n 3:mac 5:nei+ 6:ip4"},
    {"bridgesrv6", "2:n 3:mac 5:nei+ 6:ip6"},
    {"portvlan", "2:port 3:port 4:vlan+"},
    {"portqinq", "2:port 3:port 4:port 5:vlan+ 6:vlan+"},
    {"myaddr4", "2:ip4 3:len4 5:vrf"},
    {"route4", "2:ip4 3:len4 4:nei+ 6:vrf"},
    {"labroute4", "2:ip4 3:len4 4:nei+ 6:vrf 7:label+"},
    {"vpnroute4", "2:ip4 3:len4 4:nei+ 6:vrf 7:label+ 8:label+"},
    {"srvroute4", "2:ip4 3:len4 4:nei+ 6:vrf 7:ip6+"},
    {"polroute4", "2:ip4 3:len4 4:nei+ 6:vrf 7:hex+"},
    {"mpolroute4", "2:ip4 3:len4 4:nei+ 6:vrf 7:hex+"},
    {"droproute4", "2:ip4 3:len4 4:vrf"},
    {"grouproute4", "2:ip4 3:len4 4:group+ 6:vrf"},
    {"neigh4", "2:nei 3:ip4 4:mac+ 5:vrf 6:mac+ 7:port+"},
    {"pwhenei4", "2:nei 3:ip4 4:mac+ 5:vrf 6:mac+ 7:port+ 8:port+ 9:mac+ 10:mac+ 11:label+ 12:label+"},
    {"myaddr6", "2:ip6 3:len6 5:vrf"},
    {"route6", "2:ip6 3:len6 4:nei+ 6:vrf"},
    {"labroute6", "2:ip6 3:len6 4:nei+ 6:vrf 7:label+"},
    {"vpnroute6", "2:ip6 3:len6 4:nei+ 6:vrf 7:label+ 8:label+"},
    {"srvroute6", "2:ip6 3:len6 4:nei+ 6:vrf 7:ip6+"},
    {"polroute6", "2:ip6 3:len6 4:nei+ 6:vrf 7:hex+"},
    {"mpolroute6", "2:ip6 3:len6 4:nei+ 6:vrf 7:hex+"},
    {"droproute6", "2:ip6 3:len6 4:vrf"},
    {"grouproute6", "2:ip6 3:len6 4:group+ 6:vrf"},
    {"neigh6", "2:nei 3:ip6 4:mac+ 5:vrf 6:mac+ 7:port+"},
    {"pwhenei6", "2:nei 3:ip6 4:mac+ 5:vrf 6:mac+ 7:port+ 8:port+ 9:mac+ 10:mac+ 11:label+ 12:label+"},
    {"labsnei", "2:nei 3:mac+ 4:vrfref+ 5:mac+ 6:port+ 7:port+ 8:n+ 9:n+ 10:n+ 11:n+ 12:n+ 13:n+ 14:n+ 15:n+ 16:n+ "
                "17:n+ 18:n+"},
    {"mysrv4", "2:vrf 3:ip6 4:n+"},
    {"mysrv6", "2:vrf 3:ip6 4:n+"},
    {"bridgesrv", "2:n+ 3:vrf 4:ip6"},
    {"inacl4", "2:port acl3"},
    {"inacl6", "2:port acl3"},
    {"outacl4", "2:port acl3"},
    {"outacl6", "2:port acl3"},
    {"ratein", "2:port 3:rate+ 4:rate+"},
    {"rateout", "2:port 3:rate+ 4:rate+"},
    {"inqos4", "2:port 3:n+ acl4"},
    {"inqos6", "2:port 3:n+ acl4"},
    {"outqos4", "2:port 3:n+ acl4"},
    {"outqos6", "2:port 3:n+ acl4"},
    {"natcfg4", "2:vrf acl3"},
    {"natcfg6", "2:vrf acl3"},
    {"copp4", "2:vrf acl3"},
    {"copp6", "2:vrf acl3"},
    {"nattrns4", "2:vrf flow3 8:ip4+ 9:short+ 10:ip4+ 11:short+"},
    {"nattrns6", "2:vrf flow3 8:ip6+ 9:short+ 10:ip6+ 11:short+"},
    {"inspect4", "2:port flow3"},
    {"inspect6", "2:port flow3"},
    {"inqos", "2:n 3:rate+ 4:rate+"},
    {"outqos", "2:n 3:rate+ 4:rate+"},
    {"flowspec4", "2:vrf 4:rate+ 5:rate+ acl6"},
    {"flowspec6", "2:vrf 4:rate+ 5:rate+ acl6"},
    {"pbr4norm", "2:vrf acl5"},
    {"pbr6norm", "2:vrf acl5"},
    {"pbr4vrf", "2:vrf 3:vrf+ acl5"},
    {"pbr6vrf", "2:vrf 3:vrf+ acl5"},
    {"pbr4hop", "2:vrf 3:vrf+ 4:nei+ acl5"},
    {"pbr6hop", "2:vrf 3:vrf+ 4:nei+ acl5"},
    {"pbr4lab", "2:vrf 3:vrf+ 4:nei+ 5:label+ acl6"},
    {"pbr6lab", "2:vrf 3:vrf+ 4:nei+ 5:label+ acl6"},
    {"hairpin", "2:port 3:port+"},
    {"portbundle", "2:port 3:n+ 4:port+"},
    {"bundlevlan", "2:port 3:vlan+ 4:port"},
    {"bundleqinq", "2:port 3:vlan+ 4:port"},
    {"pppoe", "2:port+ 3:port+ 4:nei 5:vrf+ 6:short 7:mac+ 8:mac+"},
    {"pppwhe", "2:port+ 3:port+ 4:port 5:nei 6:vrf+ 7:short 8:mac+ 9:mac+ 10:mac+ 11:mac+ 12:label+ 13:label+"},
    {"gre4", "2:nei 3:port 4:port 5:ip4 6:ip4 7:mac+ 8:vrf 9:mac+"},
    {"gre6", "2:nei 3:port 4:port 5:ip6 6:ip6 7:mac+ 8:vrf 9:mac+"},
    {"mgre4", "2:nei 3:port 4:port 5:ip4 6:ip4 7:ip4 8:mac+ 9:vrf 10:mac+"},
    {"mgre6", "2:nei 3:port 4:port 5:ip6 6:ip6 7:ip6 8:mac+ 9:vrf 10:mac+"},
    {"ipip4", "2:nei 3:port 4:port 5:ip4 6:ip4 7:mac+ 8:vrf 9:mac+"},
    {"ipip6", "2:nei 3:port 4:port 5:ip6 6:ip6 7:mac+ 8:vrf 9:mac+"},
    {"tmux4", "2:nei 3:port 4:port 5:ip4 6:ip4 7:mac+ 8:vrf 9:mac+ 10:n+"},
    {"tmux6", "2:nei 3:port 4:port 5:ip6 6:ip6 7:mac+ 8:vrf 9:mac+ 10:n+"},
    {"l3tp4", "2:nei 3:port 4:port 5:ip4 6:ip4 7:mac+ 8:vrf 9:mac+ 10:n+"},
    {"l3tp6", "2:nei 3:port 4:port 5:ip6 6:ip6 7:mac+ 8:vrf 9:mac+ 10:n+"},
    {"l2tp4", "2:nei 3:port 4:port 5:ip4 6:ip4 7:mac+ 8:vrf 9:mac+ 10:short 11:short 12:n+"},
    {"l2tp6", "2:nei 3:port 4:port 5:ip6 6:ip6 7:mac+ 8:vrf 9:mac+ 10:short 11:short 12:n+"},
    {"amt4", "2:nei 3:port 4:port 5:ip4 6:ip4 7:mac+ 8:vrf 9:mac+ 10:short 11:short"},
    {"amt6", "2:nei 3:port 4:port 5:ip6 6:ip6 7:mac+ 8:vrf 9:mac+ 10:short 11:short"},
    {"gtp4", "2:nei 3:port 4:port 5:ip4 6:ip4 7:mac+ 8:vrf 9:mac+ 10:short 11:short 12:n+"},
    {"gtp6", "2:nei 3:port 4:port 5:ip6 6:ip6 7:mac+ 8:vrf 9:mac+ 10:short 11:short 12:n+"},
    {"sgttag", "2:port"},
    {"sgtset", "2:port 3:n+"},
    {"macsec", "2:port 3:short 4:n 5:n 6:n 7:n 10:hex 11:hex 12:hex 13:hex 14:hex 15:hex"},
    {"ipsec4", "2:nei 3:port 4:port 5:ip4 6:ip4 7:mac+ 8:vrf 9:mac+ 10:n+ 11:n+ 12:n+ 16:hex+ 17:hex+ 18:n+ 19:hex+ "
               "20:hex+"},
    {"ipsec6", "2:nei 3:port 4:port 5:ip6 6:ip6 7:mac+ 8:vrf 9:mac+ 10:n+ 11:n+ 12:n+ 16:hex+ 17:hex+ 18:n+ 19:hex+ "
               "20:hex+"},
    {"openvpn4", "2:nei 3:port 4:port 5:ip4 6:ip4 7:mac+ 8:vrf 9:mac+ 10:short 11:short 12:n+ 13:n+ 14:n+ 17:hex+ "
                 "18:hex+"},
    {"openvpn6", "2:nei 3:port 4:port 5:ip6 6:ip6 7:mac+ 8:vrf 9:mac+ 10:short 11:short 12:n+ 13:n+ 14:n+ 17:hex+ "
                 "18:hex+"},
    {"wireguard4", "2:nei 3:port 4:port 5:ip4 6:ip4 7:mac+ 8:vrf 9:mac+ 10:short 11:short 12:n+ 13:hex+ 14:hex+"},
    {"wireguard6", "2:nei 3:port 4:port 5:ip6 6:ip6 7:mac+ 8:vrf 9:mac+ 10:short 11:short 12:n+ 13:hex+ 14:hex+"},
    {"monitor", "2:port 3:portx+ 6:n 7:n"},
    {"mlocal4", "2:vrf 4:ip4 5:ip4 6:portx"},
    {"mlocal6", "2:vrf 4:ip6 5:ip6 6:portx"},
    {"mroute4", "2:vrf 4:ip4 5:ip4 6:portx 8:port 9:mac 10:mac"},
    {"mroute6", "2:vrf 4:ip6 5:ip6 6:portx 8:port 9:mac 10:mac"},
    {"duplabloc4", "2:vrf 4:label"},
    {"duplabloc6", "2:vrf 4:label"},
    {"duplabel4", "2:vrf 4:label 7:nei 8:label"},
    {"duplabel6", "2:vrf 4:label 7:nei 8:label"},
    {"mlabroute4", "2:vrf 4:ip4 5:ip4 6:portx 8:nei 9:label"},
    {"mlabroute6", "2:vrf 4:ip6 5:ip6 6:portx 8:nei 9:label"},
    {"bierlabel4", "2:vrf 4:label 7:nei 8:label 9:n 10:n 11:n 12:n 13:n 14:n 15:n 16:n"},
    {"bierlabel6", "2:vrf 4:label 7:nei 8:label 9:n 10:n 11:n 12:n 13:n 14:n 15:n 16:n"},
    {"bierlabloc4", "2:vrf+ 4:label 5:n+ 6:n+ 7:n+ 8:n+ 9:n+ 10:n+ 11:n+ 12:n+"},
    {"bierlabloc6", "2:vrf+ 4:label 5:n+ 6:n+ 7:n+ 8:n+ 9:n+ 10:n+ 11:n+ 12:n+"},
    {"mbierroute4", "2:vrf 4:ip4 5:ip4 6:portx 8:nei 9:label 11:n 12:n 13:n 14:n 15:n 16:n 17:n 18:n 19:n 20:n"},
    {"mbierroute6", "2:vrf 4:ip6 5:ip6 6:portx 8:nei 9:label 11:n 12:n 13:n 14:n 15:n 16:n 17:n 18:n 19:n 20:n"},
    {"mbiervpnrou4",
     "2:vrf 4:ip4 5:ip4 6:portx 8:nei 9:label 10:label 12:n 13:n 14:n 15:n 16:n 17:n 18:n 19:n 20:n 21:n"},
    {"mbiervpnrou6",
     "2:vrf 4:ip6 5:ip6 6:portx 8:nei 9:label 10:label 12:n 13:n 14:n 15:n 16:n 17:n 18:n 19:n 20:n 21:n"},
    {"mneiroute4", "2:vrf 4:ip4 5:ip4 6:portx 8:nei"},
    {"mneiroute6", "2:vrf 4:ip6 5:ip6 6:portx 8:nei"},
    {"packout", "3:n 4:port 6:n 7:n 8:hex"},
    {"neighout", "3:n 4:nei 6:n 7:n 8:hex"},
};

struct field {
    uint8_t token;
    uint8_t kind;
    bool addOnly;
};

struct commandChecks {
    const char *name;
    bool v6;      // the address kind of "acl" and "flow" fields
    bool secret;  // the line carries keys
    std::vector<field> fields;
};

int kindOf(const std::string &name) {
    for (size_t i = 0; i < sizeof(kKinds) / sizeof(kKinds[0]); i++)
        if (name == kKinds[i].name) return int(i);
    return -1;
}

// Appends the fields of an access-list entry whose sequence is token seq:
// sequence, action (any text), protocol and mask, four addresses, then ten
// numbers (ports, tos, flow, sgt and their masks).
void aclFields(std::vector<field> &out, int seq, bool v6) {
    uint8_t addr = v6 ? kAddr6 : kAddr4;
    out.push_back({uint8_t(seq), kNumber, false});
    for (int t = seq + 2; t <= seq + 3; t++) out.push_back({uint8_t(t), kNumber, true});
    for (int t = seq + 4; t <= seq + 7; t++) out.push_back({uint8_t(t), addr, true});
    for (int t = seq + 8; t <= seq + 17; t++) out.push_back({uint8_t(t), kNumber, true});
}

// Protocol, source address, source port, destination address, destination
// port from token first on.
void flowFields(std::vector<field> &out, int first, bool v6) {
    uint8_t addr = v6 ? kAddr6 : kAddr4;
    out.push_back({uint8_t(first), kNumber, false});
    out.push_back({uint8_t(first + 1), addr, false});
    out.push_back({uint8_t(first + 2), kShort, false});
    out.push_back({uint8_t(first + 3), addr, false});
    out.push_back({uint8_t(first + 4), kShort, false});
}

std::vector<commandChecks> parseFields() {
    std::vector<commandChecks> all;
    for (const auto &cf : kFields) {
        bool secret = false;
        for (const char *k : {"macsec", "ipsec", "openvpn", "wireguard"})
            secret = secret || strncmp(cf.name, k, strlen(k)) == 0;
        commandChecks cc{cf.name, strchr(cf.name, '6') != nullptr, secret, {}};
        const char *p = cf.fields;
        while (*p != 0) {
            while (*p == ' ') p++;
            const char *end = p;
            while (*end != 0 && *end != ' ') end++;
            std::string word(p, end);
            p = end;
            if (word.empty()) continue;
            if (word.rfind("acl", 0) == 0) {
                aclFields(cc.fields, std::stoi(word.substr(3)), cc.v6);
                continue;
            }
            if (word.rfind("flow", 0) == 0) {
                flowFields(cc.fields, std::stoi(word.substr(4)), cc.v6);
                continue;
            }
            size_t colon = word.find(':');
            bool addOnly = word.back() == '+';
            std::string kindName = word.substr(colon + 1, word.size() - colon - 1 - (addOnly ? 1 : 0));
            int k = kindOf(kindName);
            if (colon == std::string::npos || k < 0) {
                fprintf(stderr, "bad field %s of %s\n", word.c_str(), cf.name);
                continue;
            }
            cc.fields.push_back({uint8_t(std::stoi(word.substr(0, colon))), uint8_t(k), addOnly});
        }
        all.push_back(std::move(cc));
    }
    std::sort(all.begin(), all.end(),
              [](const commandChecks &a, const commandChecks &b) { return strcmp(a.name, b.name) < 0; });
    return all;
}

const commandChecks *checksOf(const char *name) {
    static const std::vector<commandChecks> all = parseFields();
    auto it = std::lower_bound(all.begin(), all.end(), name,
                               [](const commandChecks &c, const char *n) { return strcmp(c.name, n) < 0; });
    return it != all.end() && strcmp(it->name, name) == 0 ? &*it : nullptr;
}

// Why text is not acceptable as a field of kind k, written into why; false
// when it is.
bool fieldRefused(const char *text, int k, char *why, size_t size) {
    const kindInfo &info = kKinds[k];
    switch (k) {
        case kAddr4: {
            uint32_t a;
            if (parseIp4(text, a)) return false;
            break;
        }
        case kAddr6: {
            uint32_t a[4];
            if (parseIp6(text, a)) return false;
            break;
        }
        case kMac: {
            unsigned char m[6];
            if (*text == 0 || parseMac(text, m)) return false;
            break;
        }
        case kRate: {
            double r;
            if (parseRate(text, r)) return false;
            snprintf(why, size, "%s %.40s is not a finite non-negative number", info.what, text);
            return true;
        }
        case kHex:
            if (isHexText(text)) return false;
            // key text is never repeated
            snprintf(why, size, "%s expected", info.what);
            return true;
        default: {
            int64_t v;
            if (parseNumber(text, INT64_MIN, INT64_MAX, v) && v >= info.min && v <= info.max) return false;
            if (parseNumber(text, INT64_MIN, INT64_MAX, v) || (*text != 0 && text[strspn(text, "+-0123456789")] == 0))
                snprintf(why, size, "%s %.40s outside %lld..%lld", info.what, text, (long long)info.min,
                         (long long)info.max);
            else
                snprintf(why, size, "%s %.40s is not a decimal number", info.what, text);
            return true;
        }
    }
    snprintf(why, size, "%s %.40s does not parse", info.what, text);
    return true;
}

}  // namespace

bool lineTokensFit(const cmdLine &c) {
    const commandChecks *cc = checksOf(c.arg[0]);
    if (cc == nullptr) return true;
    for (const field &f : cc->fields) {
        if (f.addOnly && c.del) continue;
        char why[128];
        if (!fieldRefused(c.arg[f.token], f.kind, why, sizeof(why))) continue;
        char text[160];
        // a shifted key may sit in any field of these lines: no token text
        if (cc->secret)
            snprintf(text, sizeof(text), "token %d: not a valid %s", f.token, kKinds[f.kind].what);
        else
            snprintf(text, sizeof(text), "token %d: %s", f.token, why);
        commandRefused(c, text);
        return false;
    }
    return true;
}

int checkedCommandCount() { return int(sizeof(kFields) / sizeof(kFields[0])); }
const char *checkedCommandName(int i) { return i >= 0 && i < checkedCommandCount() ? kFields[i].name : nullptr; }
