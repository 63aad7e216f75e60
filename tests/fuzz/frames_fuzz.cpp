// Frame fuzzer: a dataplane programmed once with a rich command set, then
// every input is one frame received on one port through processDataPacket,
// or a burst of frames through processDataBurst, or one frame sent by a
// packout or neighout command line.  The first input byte picks the port
// (port 7 is the CPU port, whose frames carry the 4-byte output port), or
// the command line's target; the second the context's conditions (punt
// budget, spare buffers, burst, command line, trace); the rest is the
// frame, or in a burst the frames, each as a port byte, a 2-byte length and
// its bytes.  The test host poisons the buffer behind each frame's end, so
// any read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>

#include "core/trace.h"
#include "fuzzhost.h"
#include "runtime/convert.h"

namespace {

const char *const kSetup[] = {
    // Routed ports with their options.
    "portvrf add 0 1",
    "mplspack add 0 1",
    "nshpack add 0 1",
    "tcpmss4in add 0 1300",
    "tcpmss6in add 0 1300",
    "pmtud4in add 0 1400",
    "pmtud6in add 0 1400",
    "portvrf add 1 1",
    "sgttag add 1",
    "mplspack add 1 1",
    "monitor add 1 6 x x 1 64",
    "tcpmss4out add 1 1200",
    "tcpmss6out add 1 1200",
    "pmtud4out add 1 600",
    "pmtud6out add 1 1280",
    "ttlset4out add 1 9",
    "ttlset6out add 1 9",
    "portvrf add 2 2",
    "verify4 add 2 1",
    "verify6 add 2 2",
    "ttlset4in add 2 200",
    "ttlset6in add 2 200",
    "mplsttl4 add 2 1",
    "mplsttl6 add 2 1",
    "flowdis4 add 2 1",
    "flowdis6 add 2 1",
    "sgtset add 2 77",
    "mplspack add 2 1",
    "portbridge add 3 10",
    "tcpmss4in add 3 1000",
    "tcpmss6in add 3 1000",
    "pmtud4in add 3 1500",
    "pmtud6in add 3 1500",
    "sgttag add 2",
    "monitor add 4 3 x x 2 2000",
    "monitor add 100 401 x x 1 0",
    "portvrf add 4 1",
    "mplspack add 4 1",
    // Sub-interfaces of port 4: VLANs, QinQ, and the other port modes.
    "portvlan add 100 4 10",
    "portvrf add 100 1",
    "mplspack add 100 1",
    "portvlan add 101 4 20",
    "portqinq add 200 4 101 20 30",
    "portvrf add 200 2",
    "portvlan add 102 4 40",
    "portbridge add 102 10",
    "portvlan add 103 4 50",
    "xconnect add 103 x 4096 300 301 302",
    "portvlan add 104 4 60",
    "loconnnei add 104 4097",
    "portvlan add 105 4 70",
    "nshconn add 105 5 7",
    "portvlan add 106 4 80",
    "loconnifc add 106 6",
    "loconnifc add 6 106",
    // PPPoE sessions: on port 4, inside VLAN 10, and over a pseudowire.
    "pppoe add 300 4 5000 1 7 02:00:00:00:04:01 02:00:00:00:04:fe",
    "portvrf add 300 1",
    "pppoe add 301 100 5001 2 8 02:00:00:00:04:02 02:00:00:00:04:fe",
    "portvrf add 301 2",
    "pppwhe add 302 0 303 5002 1 9 02:00:00:00:04:03 02:00:00:00:04:fe 02:00:00:00:00:01 02:00:00:00:00:fe 16 17",
    "portvrf add 302 1",
    // Bundle 400 over ports 5 and 6 (a VLAN on it), port 5 also routed.
    "portbundle add 400 0 5", "portbundle add 400 1 6", "portbundle add 400 2 5", "portbundle add 400 3 6",
    "portbundle add 400 4 5", "portbundle add 400 5 6", "portbundle add 400 6 5", "portbundle add 400 7 6",
    "portbundle add 400 8 5", "portbundle add 400 9 6", "portbundle add 400 10 5", "portbundle add 400 11 6",
    "portbundle add 400 12 5", "portbundle add 400 13 6", "portbundle add 400 14 5", "portbundle add 400 15 6",
    "portvlan add 401 400 90",
    "bundlevlan add 5 90 401",
    "bundlevlan add 6 90 401",
    "portvrf add 401 2",
    "portvrf add 5 1",
    // Hairpins between the VRFs.
    "hairpin add 500 501",
    "hairpin add 501 500",
    "portvrf add 500 1",
    "portvrf add 501 2",
    "mplspack add 500 1",
    "mplspack add 501 1",
    // Neighbours of the commands' encapsulations.
    "neigh4 add 4096 10.0.0.2 02:00:00:00:00:01 1 02:00:00:00:00:fe 0",
    "neigh6 add 4196 2001:db8::2 02:00:00:00:00:01 1 02:00:00:00:00:fe 0",
    "neigh4 add 4097 10.1.0.2 02:00:00:00:01:01 1 02:00:00:00:01:fe 1",
    "neigh6 add 4197 2001:db8:1::2 02:00:00:00:01:01 1 02:00:00:00:01:fe 1",
    "neigh4 add 4098 10.2.0.2 02:00:00:00:02:01 2 02:00:00:00:02:fe 2",
    "neigh6 add 4198 2001:db8:2::2 02:00:00:00:02:01 2 02:00:00:00:02:fe 2",
    "neigh4 add 4099 10.100.0.2 02:00:00:00:64:01 1 02:00:00:00:64:fe 100",
    "neigh6 add 4199 2001:db8:100::2 02:00:00:00:64:01 1 02:00:00:00:64:fe 100",
    "neigh4 add 4100 10.200.0.2 02:00:00:00:c8:01 2 02:00:00:00:c8:fe 200",
    "neigh6 add 4200 2001:db8:200::2 02:00:00:00:c8:01 2 02:00:00:00:c8:fe 200",
    "neigh4 add 4101 10.40.0.2 02:00:00:00:28:01 1 02:00:00:00:28:fe 400",
    "neigh6 add 4201 2001:db8:40::2 02:00:00:00:28:01 1 02:00:00:00:28:fe 400",
    "neigh4 add 4102 10.41.0.2 02:00:00:00:29:01 2 02:00:00:00:29:fe 401",
    "neigh4 add 4103 10.50.0.2 02:00:00:00:32:01 1 02:00:00:00:32:fe 500",
    "neigh6 add 4203 2001:db8:50::2 02:00:00:00:32:01 1 02:00:00:00:32:fe 500",
    "neigh4 add 4104 10.51.0.2 02:00:00:00:33:01 2 02:00:00:00:33:fe 501",
    "neigh6 add 4204 2001:db8:51::2 02:00:00:00:33:01 2 02:00:00:00:33:fe 501",
    "pwhenei4 add 4105 10.60.0.2 02:00:00:00:3c:01 1 02:00:00:00:3c:fe 0 0 02:00:00:00:00:01 02:00:00:00:00:fe 16 17",
    "pwhenei6 add 4205 2001:db8:60::2 02:00:00:00:3c:01 1 02:00:00:00:3c:fe 0 0 02:00:00:00:00:01 02:00:00:00:00:fe 16 17",
    "labsnei add 4106 02:00:00:00:01:01 1 02:00:00:00:01:fe 1 1 10 11 12 13 14 15 16 17 18 19 20",
    "labsnei add 4107 02:00:00:00:00:01 1 02:00:00:00:00:fe 0 0 2 21 22",
    // Routes of every command.
    "route4 add 10.0.0.0 16 4096 x 1",
    "route4 add 10.1.0.0 16 4097 x 1",
    "route4 add 10.100.0.0 16 4099 x 1",
    "route4 add 10.40.0.0 16 4101 x 1",
    "route4 add 10.50.0.0 16 4103 x 1",
    "route4 add 10.60.0.0 16 4105 x 1",
    "route4 add 10.8.0.0 16 4106 x 1",
    "route4 add 10.15.0.0 16 5000 x 1",
    "route4 add 10.16.0.0 16 5002 x 1",
    "labroute4 add 10.9.0.0 16 4097 x 1 1000",
    "vpnroute4 add 10.10.0.0 16 4106 x 1 1001 1002",
    "srvroute4 add 10.11.0.0 16 4098 x 1 fd00::11",
    "polroute4 add 10.12.0.0 16 4097 x 1 000102030405060708090a0b0c0d0e0f",
    "mpolroute4 add 10.13.0.0 16 4097 x 1 00112233445566778899aabbccddeeff",
    "droproute4 add 10.14.0.0 16 1",
    "myaddr4 add 10.0.0.1 32 x 1",
    "myaddr4 add 10.255.0.0 16 x 1",
    "route4 add 0.0.0.0 0 4103 x 1",
    "route6 add 2001:db8:: 48 4196 x 1",
    "route6 add 2001:db8:1:: 48 4197 x 1",
    "route6 add 2001:db8:100:: 48 4199 x 1",
    "route6 add 2001:db8:40:: 48 4201 x 1",
    "route6 add 2001:db8:50:: 48 4203 x 1",
    "route6 add 2001:db8:60:: 48 4205 x 1",
    "route6 add 2001:db8:8:: 48 4106 x 1",
    "route6 add 2001:db8:15:: 48 5000 x 1",
    "labroute6 add 2001:db8:9:: 48 4197 x 1 1003",
    "vpnroute6 add 2001:db8:10:: 48 4106 x 1 1004 1005",
    "srvroute6 add 2001:db8:11:: 48 4198 x 1 fd00::11",
    "polroute6 add 2001:db8:12:: 48 4197 x 1 000102030405060708090a0b0c0d0e0f",
    "mpolroute6 add 2001:db8:13:: 48 4197 x 1 00112233445566778899aabbccddeeff",
    "droproute6 add 2001:db8:14:: 48 1",
    "myaddr6 add 2001:db8::1 128 x 1",
    "myaddr6 add fe80:: 10 x 1",
    "route6 add :: 0 4203 x 1",
    "mysrv4 add 1 fd00::4 2",
    "mysrv6 add 1 fd00::6 2",
    "mysrv4 add 2 fd00::24 1",
    "bridgesrv add 10 1 fd00::10",
    "sampler4 add 1 3",
    "sampler6 add 1 3",
    "route4 add 10.2.0.0 16 4098 x 2",
    "route4 add 10.200.0.0 16 4100 x 2",
    "route4 add 10.41.0.0 16 4102 x 2",
    "route4 add 10.51.0.0 16 4104 x 2",
    "route4 add 10.17.0.0 16 5001 x 2",
    "myaddr4 add 10.2.0.1 32 x 2",
    "route4 add 0.0.0.0 0 4104 x 2",
    "route6 add 2001:db8:2:: 48 4198 x 2",
    "route6 add 2001:db8:200:: 48 4200 x 2",
    "route6 add :: 0 4204 x 2",
    // Labels.
    "mylabel4 add 1000 1",
    "mylabel6 add 1001 1",
    "mylabel4 add 1010 2",
    "mylabel6 add 1014 2",
    "unlabel4 add 1002 4097",
    "unlabel6 add 1003 4197",
    "label4 add 1004 4097 x 2000",
    "label6 add 1005 4197 x 2001",
    "vpnlabel4 add 1006 4106 x 2002 2003",
    "vpnlabel6 add 1007 4106 x 2004 2005",
    "pwhelab add 1008 3",
    "cpulabel add 1009",
    "bridgelabel add 10 1011",
    "label4 add 1012 4105 x 2006",
    "label4 add 1013 4103 x 1013",
    "label4 add 1015 4107 x 1015",
    // Replication: a group in VRF 1 (from 10.0.0.2 on port 0) with members
    // of every kind, a duplicate label with a local copy, a BIER label.
    "myaddr4 add 232.0.0.0 8 x 1",
    "mroute4 add 1 x 232.1.1.1 10.0.0.2 0 x 1 02:00:00:00:00:fe 01:00:5e:01:01:01",
    "mlabroute4 add 1 x 232.1.1.1 10.0.0.2 0 x 4097 3000",
    "mneiroute4 add 1 x 232.1.1.1 10.0.0.2 0 x 4103",
    "mbierroute4 add 1 x 232.1.1.1 10.0.0.2 0 x 4097 3001 x 9 1 1 2 3 4 5 6 7 8",
    "mbiervpnrou4 add 1 x 232.1.1.1 10.0.0.2 0 x 4097 3002 3003 x 9 1 1 0 0 0 0 0 0 1",
    "mlocal4 add 1 x 232.1.1.1 10.0.0.2 0",
    "myaddr6 add ff3e:: 16 x 1",
    "mbierroute6 add 1 x ff3e::1 2001:db8:1::2 0 x 4097 3004 x 9 1 1 0 0 0 0 0 0 1",
    "mroute6 add 1 x ff3e::1 2001:db8:1::2 0 x 100 02:00:00:00:00:fe 33:33:00:00:00:01",
    "duplabel4 add 1 x 1016 x x 4097 3005",
    "duplabloc4 add 1 x 1016",
    "bierlabel4 add 1 x 1017 x x 4097 3006 255 0 0 0 0 0 0 255",
    "bierlabel4 add 1 x 1017 x x 4103 3007 0 0 0 0 0 0 0 1",
    "bierlabloc4 add 1 x 1017 0 0 0 0 0 0 0 1",
    // PolKA nodes on port 0 and NSH chains.
    "polkapoly add 0 4129",
    "mpolkapoly add 0 32773",
    "polkaidx add 1 1 4097",
    "polkaidx add 2 1 4103",
    "mpolkaidx add 1 1 4097",
    "mpolkaidx add 2 1 4103",
    "nshnei add 5 7 4097 6 6",
    "nshifc add 6 6 1 02:00:00:00:01:fe 02:00:00:00:01:01 6 5",
    "nshloc add 6 5 1",
    "nshloc add 7 255 1",
    // Bridge 10 with addresses behind every kind of member.
    "bridgemac add 10 02:00:00:00:0a:03 3",
    "bridgemac add 10 02:00:00:00:0a:66 102",
    "bridgemac add 10 02:00:00:00:0a:1d 500",
    "bridgevpls add 10 02:00:00:00:0a:10 x 4097 1020 1021",
    "routedmac add 10 02:00:00:00:0a:fe 4096",
    "bridgevxlan4 add 10 02:00:00:00:0a:11 10.1.0.1 10.1.0.2 4097 1000 1 3 4789 4789",
    "bridgevxlan6 add 10 02:00:00:00:0a:12 2001:db8:1::1 2001:db8:1::2 4197 1001 1 3 4789 4789",
    "bridgeetherip4 add 10 02:00:00:00:0a:13 10.1.0.1 10.1.0.3 4097 1 3",
    "bridgeetherip6 add 10 02:00:00:00:0a:14 2001:db8:1::1 2001:db8:1::3 4197 1 3",
    "bridgeeoip4 add 10 02:00:00:00:0a:15 10.1.0.1 10.1.0.4 4097 77 1 3",
    "bridgeeoip6 add 10 02:00:00:00:0a:16 2001:db8:1::1 2001:db8:1::4 4197 78 1 3",
    "bridgesreth4 add 10 02:00:00:00:0a:17 10.1.0.1 10.1.0.5 4097 1 3",
    "bridgesreth6 add 10 02:00:00:00:0a:18 2001:db8:1::1 2001:db8:1::5 4197 1 3",
    "bridgepckoudp4 add 10 02:00:00:00:0a:19 10.1.0.1 10.1.0.6 2000 2001 4097 1 3",
    "bridgepckoudp6 add 10 02:00:00:00:0a:1a 2001:db8:1::1 2001:db8:1::6 2000 2001 4197 1 3",
    "bridgesrv4 add 10 02:00:00:00:0a:1b x 4097 10.1.0.7",
    "bridgesrv6 add 10 02:00:00:00:0a:1c x 4197 fd00::1c",
};

// Neighbours of the tunnel encapsulation codes (3 to 12), each over IPv4 and
// IPv6, stored directly rather than by the tunnel commands (addFamilies runs
// those): so every code also goes out under an IPv6 outer header, with no
// receiving end, and the encrypted codes without keys, which their output
// refuses.  Routes 10.7.<code>.<family>/24 and 2001:db8:7:<code><family>::/64
// lead to them.
void addTunnelNeighbours() {
    for (int code = 3; code <= 12; code++) {
        for (int family = 1; family <= 2; family++) {
            neigh_entry n{};
            n.id = 4300 + code * 2 + family;
            n.vrf = 1;
            n.command = code;
            n.tunFamily = family;
            n.port = family == 1 ? 0 : 100;
            n.aclport = n.port;
            n.tunParam = 0x1234;
            str2mac(n.dmac, "02:00:00:00:07:01");
            str2mac(n.smac, "02:00:00:00:07:fe");
            if (family == 1) {
                n.srcAddr[0] = toIp4("10.7.0.1");
                n.dstAddr[0] = toIp4("10.7.0.2");
            } else {
                toIp6("2001:db8:7::1", n.srcAddr);
                toIp6("2001:db8:7::2", n.dstAddr);
            }
            n.srcPort = 1000 + code;
            n.dstPort = 2000 + code;
            table_add(&neigh_table, &n);
            std::string id = std::to_string(n.id);
            std::string c = std::to_string(code), f = std::to_string(family);
            fuzzhost::setupCommand("route4 add 10.7." + c + "." + f + " 24 " + id + " x 1");
            fuzzhost::setupCommand("route6 add 2001:db8:7:" + c + f + ":: 64 " + id + " x 1");
        }
    }
}

// Policers and filters: an inbound rate on port 5 and outbound ones on port
// 2 and on sub-interface 401, whose policer is then removed (everything it
// sends drops).  VRF 1 translates one
// UDP flow (10.0.0.2:1000 to 10.1.0.9:2000) and hands TCP flows to the control plane, delivers ICMP locally
// and denies the rest; VRF 2 routes DNS to a neighbour, TCP into a label and
// ICMP into VRF 1; IPv6 flowspec in VRF 1 polices UDP with an allowance of
// 0; port 1 refuses UDP port 9 on the way out, port 0 punts ICMPv6 coming in
// and meters UDP.  (MACsec on port 6 comes from its command.)
const char *const kFilters[] = {
    "ratein add 5 1e12 100",
    "rateout add 2 1e12 100",
    "rateout add 401 1e12 100",
    "nattrns4 add 1 17 10.0.0.2 1000 10.1.0.9 2000 10.99.0.1 3000 10.1.0.10 4000",
    "natcfg4 add 1 5 permit 17 255 10.0.0.2 255.255.255.255 10.1.0.9 255.255.255.255 1000 65535 2000 65535 0 0 0 0 0 0",
    "natcfg4 add 1 10 permit 6 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "copp4 add 1 10 permit 1 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "copp4 add 1 20 deny 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "pbr4hop add 2 2 4098 10 permit 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 53 65535 0 0 0 0 0 0",
    "pbr4lab add 2 2 4098 3000 20 permit 6 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "pbr4vrf add 2 1 x 30 permit 1 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "flowspec6 add 1 x 0 100 1 permit 17 255 :: :: :: :: 0 0 0 0 0 0 0 0 0 0",
    "outacl4 add 1 10 deny 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 9 65535 0 0 0 0 0 0",
    "outacl4 add 1 20 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "inacl6 add 0 10 punt 58 255 :: :: :: :: 0 0 0 0 0 0 0 0 0 0",
    "inacl6 add 0 20 permit 0 0 :: :: :: :: 0 0 0 0 0 0 0 0 0 0",
    "inqos4 add 0 5 10 permit 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "inqos add 5 1e12 100",
};

void setFilters() {
    for (const char *line : kFilters) fuzzhost::setupCommand(line);
    policer_clear(0, kPolicerPortOut, 401);
    // the budgets a refill gives, without waiting for the export loop
    policer_refillAll();
}

// Families programmed through their own commands: IP tunnels of every
// kind over IPv4 and one over IPv6, the encrypted tunnels, MACsec on port
// 6, multicast and labelled replication, PolKA and NSH.  Tunnel i has
// neighbour 4400 + i and interface 600 + i (routed in VRF 1); its remote
// end is 10.7.100.<i + 1>, and routes 10.8.<i>.0/24 lead into it.
std::string hex(int n, int seed) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; i++) {
        uint8_t v = uint8_t(seed + i * 13);
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s;
}

// The setup lines that carry keys (encrypted tunnels, MACsec), kept so
// that an input can run one again: a rekey with the same keys, which
// publishes new key records and retires the old ones.
std::vector<std::string> keyLines;

// Runs a setup line, keeping it when it carries keys.
void setupLine(const std::string &line) {
    for (const char *kind : {"ipsec", "openvpn", "wireguard", "macsec"})
        if (line.compare(0, strlen(kind), kind) == 0) keyLines.push_back(line);
    fuzzhost::setupCommand(line);
}

void addFamilies() {
    const std::string k16 = hex(16, 1), k32 = hex(32, 2), h20 = hex(20, 3), h32 = hex(32, 4);
    struct Tunnel {
        const char *command;
        std::string extra;  // tokens after the common ones
    };
    const Tunnel tunnels[] = {
        {"gre4", ""},
        {"ipip4", ""},
        {"l2tp4", "1701 1701 65537"},
        {"l3tp4", "115"},
        {"tmux4", ""},
        {"amt4", "2268 2268"},
        {"gtp4", "2152 2152 77"},
        {"ipsec4", "8 16 0 aes128gcm none x " + k16 + " 01020304 1 " + k16 + " 01020304"},
        {"ipsec4", "16 0 12 aes128cbc sha1 x " + k16 + " " + h20 + " 2 " + k16 + " " + h20},
        {"openvpn4", "1194 1195 3 16 32 aes256cbc sha256 " + k32 + " " + h32},
        {"wireguard4", "51820 51821 3 " + k32 + " " + k32},
    };
    int i = 0;
    for (const Tunnel &t : tunnels) {
        std::string id = std::to_string(4400 + i), ifc = std::to_string(600 + i);
        std::string remote = "10.7.100." + std::to_string(i + 2);
        setupLine(std::string(t.command) + " add " + id + " " + ifc + " 0 10.7.100.1 " + remote +
                  " 02:00:00:00:07:01 1 02:00:00:00:07:fe " + t.extra);
        fuzzhost::setupCommand("portvrf add " + ifc + " 1");
        fuzzhost::setupCommand("mplspack add " + ifc + " 1");
        fuzzhost::setupCommand("route4 add 10.8." + std::to_string(i) + ".0 24 " + id + " x 1");
        i++;
    }
    const char *const lines[] = {
        // tunnel ends and multicast groups are delivered locally
        "myaddr4 add 10.7.100.1 32 x 1",
        // the local end of the bridge tunnels of bridge 10
        "myaddr4 add 10.1.0.1 32 x 1",
        "myaddr6 add 2001:db8:1::1 128 x 1",
        "myaddr6 add 2001:db8:7:100::1 128 x 1",
        "myaddr4 add 232.0.0.0 8 x 1",
        "myaddr6 add ff00:: 8 x 1",
        "gre6 add 4420 620 100 2001:db8:7:100::1 2001:db8:7:100::2 02:00:00:00:07:01 1 02:00:00:00:07:fe",
        "portvrf add 620 1",
        "route6 add 2001:db8:8:20:: 64 4420 x 1",
        "mgre4 add 4421 621 0 10.7.100.1 224.7.7.7 10.7.100.30 02:00:00:00:07:01 1 02:00:00:00:07:fe",
        "portvrf add 621 1",
        // MACsec with GCM (16-byte tag, 12-byte nonce of an 8-byte salt part
        // and the packet number), the same key both ways
        ("macsec add 6 35045 1 0 16 3 aes128gcm none 0123456789abcdeffedcba9876543210 "
         "0123456789abcdeffedcba9876543210 0011223344556677 0011223344556677 00 00"),
        "portvrf add 6 1",
        "neigh4 add 4510 10.6.0.2 02:00:00:00:06:01 1 02:00:00:00:06:fe 6",
        "neigh6 add 4511 2001:db8:6::2 02:00:00:00:06:01 1 02:00:00:00:06:fe 6",
        "route4 add 10.6.0.0 16 4510 x 1",
        "route6 add 2001:db8:6:: 48 4511 x 1",
        "mroute4 add 1 x 232.1.1.1 10.0.0.9 0 x 1 02:00:00:00:01:02 01:00:5e:01:01:01",
        "mroute4 add 1 x 232.1.1.1 10.0.0.9 0 x 2 02:00:00:00:01:03 01:00:5e:01:01:01",
        "mlocal4 add 1 x 232.1.1.1 10.0.0.9 0",
        "mlabroute4 add 1 x 232.1.1.2 10.0.0.9 0 x 4097 7001",
        "mneiroute4 add 1 x 232.1.1.3 10.0.0.9 0 x 4103",
        "mroute6 add 1 x ff3e::5 2001:db8::9 0 x 1 02:00:00:00:01:01 33:33:00:00:00:05",
        "duplabel4 add 1 x 1100 x x 4097 8001",
        "duplabel4 add 1 x 1100 x x 4103 8002",
        "duplabloc4 add 1 x 1100",
        "bierlabel4 add 1 x 1101 x x 4097 9 1 0 0 0 0 0 0 0",
        "bierlabloc4 add 1 x 1101 0 0 0 0 0 0 0 3",
        "polkapoly add 0 4107",
        "polkaidx add 3 1 4097",
        "mpolkapoly add 0 4107",
        "mpolkaidx add 4 1 4097",
        "nshloc add 300 1 1",
    };
    for (const char *line : lines) setupLine(line);
    // The encrypted tunnels over IPv6 from port 100 (VLAN 10 of port 4):
    // tunnel j has neighbour 4430 + j and interface 630 + j; its remote end
    // is 2001:db8:7:100::<j + 3>, and routes 2001:db8:8:3<j>::/64 lead into it.
    const Tunnel tunnels6[] = {
        {"ipsec6", "8 16 0 aes256gcm none x " + k32 + " 01020304 5 " + k32 + " 01020304"},
        {"ipsec6", "16 0 32 aes256cbc sha256 x " + k32 + " " + h32 + " 6 " + k32 + " " + h32},
        {"openvpn6", "1194 1195 3 16 20 aes128cbc sha1 " + k16 + " " + h20},
        {"wireguard6", "51820 51821 7 " + k32 + " " + k32},
    };
    // VRF 1's IPv6 flowspec would drop their UDP before it reaches them
    fuzzhost::setupCommand("flowdis6 add 100 1");
    int j = 0;
    for (const Tunnel &t : tunnels6) {
        std::string id = std::to_string(4430 + j), ifc = std::to_string(630 + j);
        std::string remote = "2001:db8:7:100::" + std::to_string(j + 3);
        setupLine(std::string(t.command) + " add " + id + " " + ifc + " 100 2001:db8:7:100::1 " + remote +
                  " 02:00:00:00:07:01 1 02:00:00:00:07:fe " + t.extra);
        fuzzhost::setupCommand("portvrf add " + ifc + " 1");
        fuzzhost::setupCommand("route6 add 2001:db8:8:3" + std::to_string(j) + ":: 64 " + id + " x 1");
        j++;
    }
}

// Port 8: routed in VRF 3 with nothing else switched on, whose tables are
// wide (more /16 groups of IPv4 routes than the narrow lookup keeps, and
// enough IPv6 routes), so bursts from it take the staged lane.  Routes go
// to neighbours on port 8 and port 2.
void addWideVrf() {
    fuzzhost::setupCommand("portvrf add 8 3");
    fuzzhost::setupCommand("neigh4 add 4500 10.3.0.2 02:00:00:00:08:01 3 02:00:00:00:08:fe 8");
    fuzzhost::setupCommand("neigh6 add 4501 2001:db8:3::2 02:00:00:00:08:01 3 02:00:00:00:08:fe 8");
    fuzzhost::setupCommand("neigh4 add 4502 10.3.1.2 02:00:00:00:08:02 3 02:00:00:00:08:fe 2");
    char line[128];
    for (int i = 0; i <= int(kFib4WideGroups); i++) {
        snprintf(line, sizeof(line), "route4 add %d.%d.1.0 24 %d x 3", 20 + (i >> 8), i & 0xff,
                 i % 3 == 0 ? 4502 : 4500);
        fuzzhost::setupCommand(line);
    }
    for (int i = 0; i < int(kFib6WideRoutes) + 16; i++) {
        snprintf(line, sizeof(line), "route6 add 2001:db8:%x:%x:: 64 4501 x 3", 0x1000 + (i >> 8), i & 0xff);
        fuzzhost::setupCommand(line);
    }
    fuzzhost::setupCommand("route4 add 0.0.0.0 0 4500 x 3");
    fuzzhost::setupCommand("route6 add :: 0 4501 x 3");
}

// Cases a rich dataplane does not meet by itself, each on its own
// sub-interface of port 4 or its own routes: VLAN 20 (sub-interface 101)
// has no port record; VLAN 100 is policed to a byte per second; VLAN 110
// connects to a neighbour that does not exist; VLAN 120 is a service
// chain whose end receives the frame again on the same interface (a loop
// the nesting bound ends); VLAN 130 routes in VRF 5, which has no default
// route.  VRF 1 and 2 get routes to missing neighbours and to a neighbour
// on a port without a record, translations of TCP, ICMP and IPv6 flows,
// and a segment routing identifier into a missing VRF; VRF 2 gets source
// routes that drop, and policy routing entries that route normally and
// into a missing VRF.  Port 4 is a PolKA node too, whose local end can
// carry a VLAN tag of its own.  VLAN 140 runs MACsec with CBC and HMAC
// over the MAC addresses (the keys the same both ways), and routes
// 10.22.0.0/16 and 2001:db8:22::/48 lead out of it.  The bridged port 3
// filters IP: GRE goes to the control plane, the rest is bridged.
// Next-hop groups: 10.23.0.0/16 and 2001:db8:23::/48 spread over ports 0
// and 1, 10.24.0.0/16 leads to an empty group; in VRF 2 the sources
// 2001:db8:25::/48 are reached through port 2, 2001:db8:26::/48 not.
const char *const kEdgeCases[] = {
    "portvlan add 107 4 100",
    "portvrf add 107 1",
    "ratein add 107 1 1000",
    "portvlan add 108 4 110",
    "loconnnei add 108 9999",
    "portvlan add 109 4 120",
    "nshconn add 109 9 1",
    "nshloc add 9 1 1",
    "portvlan add 110 4 130",
    "portvrf add 110 5",
    "route4 add 10.20.0.0 16 4096 x 5",
    "route6 add 2001:db8:20:: 48 4196 x 5",
    "route4 add 10.18.0.0 16 9998 x 1",
    "route6 add 2001:db8:18:: 48 9998 x 1",
    "neigh4 add 4108 10.19.0.2 02:00:00:00:13:01 1 02:00:00:00:13:fe 101",
    "neigh6 add 4208 2001:db8:19::2 02:00:00:00:13:01 1 02:00:00:00:13:fe 101",
    "route4 add 10.19.0.0 16 4108 x 1",
    "route6 add 2001:db8:19:: 48 4208 x 1",
    "nattrns4 add 1 6 10.0.0.2 1000 10.1.0.9 80 10.99.0.1 3001 10.1.0.10 80",
    "nattrns4 add 1 1 10.0.0.2 1 10.1.0.9 1 10.99.0.1 5 10.1.0.10 5",
    "natcfg6 add 1 10 permit 6 255 2001:db8:99:: ffff:ffff:ffff:: :: :: 0 0 0 0 0 0 0 0 0 0",
    "nattrns6 add 1 6 2001:db8::2 1000 2001:db8:1::9 80 2001:db8:99::1 3002 2001:db8:1::10 80",
    "mysrv4 add 1 fd00::29 9",
    "droproute4 add 10.21.0.0 16 2",
    "droproute6 add 2001:db8:21:: 48 2",
    "pbr4norm add 2 0 0 5 permit 132 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "pbr4vrf add 2 9 0 6 permit 136 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "polkapoly add 4 4107",
    "portvlan add 111 4 140",
    "portvrf add 111 1",
    ("macsec add 111 35045 16 20 0 1 aes128cbc sha1 00112233445566778899aabbccddeeff "
     "00112233445566778899aabbccddeeff 0102030405060708090a0b0c 0102030405060708090a0b0c "
     "0123456789abcdef0123456789abcdef01234567 0123456789abcdef0123456789abcdef01234567"),
    "neigh4 add 4512 10.22.0.2 02:00:00:00:16:01 1 02:00:00:00:16:fe 111",
    "neigh6 add 4513 2001:db8:22::2 02:00:00:00:16:01 1 02:00:00:00:16:fe 111",
    "route4 add 10.22.0.0 16 4512 x 1",
    "route6 add 2001:db8:22:: 48 4513 x 1",
    "inacl4 add 3 10 deny 47 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "inacl4 add 3 20 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    "inacl6 add 3 10 punt 47 255 :: :: :: :: 0 0 0 0 0 0 0 0 0 0",
    "inacl6 add 3 20 permit 0 0 :: :: :: :: 0 0 0 0 0 0 0 0 0 0",
    "nhgroup add 7 4096 1 4097 2",
    "nhgroup add 8",
    "nhgroup add 9 4198 1",
    "grouproute4 add 10.23.0.0 16 7 x 1",
    "grouproute6 add 2001:db8:23:: 48 7 x 1",
    "grouproute4 add 10.24.0.0 16 8 x 1",
    "grouproute6 add 2001:db8:25:: 48 9 x 2",
    "grouproute6 add 2001:db8:26:: 48 7 x 2",
};

void programOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    fuzzhost::startOnce();
    for (const char *line : kSetup) fuzzhost::setupCommand(line);
    addTunnelNeighbours();
    addFamilies();
    addWideVrf();
    for (const char *line : kEdgeCases) setupLine(line);
    setFilters();
    fuzzhost::drainOutputs();
}

// Encrypted frames the fuzzer would hardly build itself: what the library
// sends into each encrypted tunnel and out of the MACsec ports, turned round
// (MAC addresses, IP addresses and UDP ports swapped; MACsec frames as they
// are) so that it arrives from the far end, whose receive keys are the
// transmit keys.  Written as seeds
// "lib-<n>" into dir (QAREL_FUZZ_WRITE_SEEDS=dir), for corpus/frames.
void writeSelfSeeds(const char *dir) {
    using testhost::Bytes;
    auto packet = [](const char *dst, bool v6) {
        Bytes ip = v6 ? testhost::hex("6000000000180640" "20010db8000000000000000000000002") : testhost::hex("4500002c0000000040110000" "0a000002");
        if (v6) {
            unsigned char a[16];
            inet_pton(AF_INET6, dst, a);
            ip.insert(ip.end(), a, a + 16);
        } else {
            unsigned char a[4];
            inet_pton(AF_INET, dst, a);
            ip.insert(ip.end(), a, a + 4);
        }
        // IPv6 carries TCP: VRF 1's flowspec drops IPv6 UDP
        Bytes l4 = testhost::hex(v6 ? "00010002000000010000000050100400" "00000000" : "0001000200180000");
        ip.insert(ip.end(), l4.begin(), l4.end());
        for (size_t i = l4.size(); i < 24; i++) ip.push_back(uint8_t('e' + i));
        return ip;
    };
    auto frameTo = [&](const char *dst, bool v6) {
        Bytes f = testhost::hex(std::string("02000000 00fe0200 00000001") + (v6 ? "86dd" : "0800"));
        Bytes ip = packet(dst, v6);
        if (!v6) {
            uint32_t sum = 0;
            for (int i = 0; i < 20; i += 2) sum += uint32_t(ip[size_t(i)] << 8 | ip[size_t(i) + 1]);
            while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
            ip[10] = uint8_t(~sum >> 8);
            ip[11] = uint8_t(~sum);
        }
        f.insert(f.end(), ip.begin(), ip.end());
        return f;
    };
    // Turns a sent frame round: MACs, addresses, UDP ports; the checksums
    // stay right (a swap keeps the sum).
    auto turn = [](Bytes f) {
        for (int i = 0; i < 6; i++) std::swap(f[size_t(i)], f[size_t(6 + i)]);
        size_t et = 12;
        int type = f[et] << 8 | f[et + 1];
        if (type == 0x8100 && f.size() >= 18) {  // one VLAN tag
            et = 16;
            type = f[et] << 8 | f[et + 1];
        }
        size_t ip = et + 2, l4 = 0;
        int proto = -1;
        if (type == 0x0800 && f.size() >= ip + 20) {
            for (int i = 0; i < 4; i++) std::swap(f[ip + 12 + size_t(i)], f[ip + 16 + size_t(i)]);
            proto = f[ip + 9];
            l4 = ip + size_t(f[ip] & 15) * 4;
        } else if (type == 0x86dd && f.size() >= ip + 40) {
            for (int i = 0; i < 16; i++) std::swap(f[ip + 8 + size_t(i)], f[ip + 24 + size_t(i)]);
            proto = f[ip + 6];
            l4 = ip + 40;
        }
        if (proto == 17 && f.size() >= l4 + 8) {
            std::swap(f[l4], f[l4 + 2]);
            std::swap(f[l4 + 1], f[l4 + 3]);
        }
        return f;
    };
    struct Into {
        const char *dst;
        bool v6;
        int port;     // where the sent frame leaves, and so arrives back
        bool macsec;  // MACsec covers the MAC addresses: it comes back as it left
    };
    const Into into[] = {
        {"10.8.7.9", false, 0, false},         {"10.8.8.9", false, 0, false},
        {"10.8.9.9", false, 0, false},         {"10.8.10.9", false, 0, false},
        {"2001:db8:8:30::9", true, 4, false},  {"2001:db8:8:31::9", true, 4, false},
        {"2001:db8:8:32::9", true, 4, false},  {"2001:db8:8:33::9", true, 4, false},
        {"10.6.0.9", false, 6, true},          {"2001:db8:6::9", true, 6, true},
        {"10.22.0.9", false, 4, true},         {"2001:db8:22::9", true, 4, true},
    };
    int n = 0;
    (void)testhost::takeSent();
    for (const Into &t : into) {
        for (int copy = 0; copy < 2; copy++) {
            testhost::inject(0, frameTo(t.dst, t.v6));
            for (const auto &sent : testhost::takeSent()) {
                if (sent.port != t.port) continue;
                Bytes seed = {uint8_t(t.port), 0};
                Bytes back = t.macsec ? sent.frame : turn(sent.frame);
                seed.insert(seed.end(), back.begin(), back.end());
                std::string path = std::string(dir) + "/lib-" + std::to_string(n++);
                FILE *f = fopen(path.c_str(), "wb");
                if (f == nullptr) continue;
                fwrite(seed.data(), 1, seed.size(), f);
                fclose(f);
            }
        }
    }
    fprintf(stderr, "wrote %d seeds to %s\n", n, dir);
}

}  // namespace

// Start-up (OpenSSL's providers, the tables) happens before the first
// input, so that its one-time allocations are not taken for leaks.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    programOnce();
    if (const char *dir = getenv("QAREL_FUZZ_WRITE_SEEDS")) writeSelfSeeds(dir);
    return 0;
}

namespace {

// Input byte 1: conditions of the receiving context.
enum : uint8_t {
    kNoBudget = 1,  // the punt budget is used up
    kNoSpare = 2,   // no spare buffer for copies, and allocPack fails
    kBurst = 4,     // the frames go through processDataBurst
    kNoHandles = 8,  // with kBurst: no handles (each buffer is its own)
    kHostKeeps = 16,  // the host keeps every buffer it is handed to send
    kInject = 32,    // the frame goes out by a packout or neighout command line
    kTrace = 64,     // the input's frames are traced and the trace read
};

// Where injected frames go: byte 0 picks one (modulo the count).  Ports and
// sub-interfaces of every kind for packout, neighbours of every
// encapsulation for neighout; the last of each is not programmed.
const int kInjectPorts[] = {0,   1,   2,   3,   4,   5,   6,   7,   8,   100, 101, 102, 103, 104, 105, 106,
                            200, 300, 301, 302, 400, 401, 500, 501, 600, 601, 602, 603, 604, 605, 606, 607,
                            608, 609, 610, 620, 621, 630, 631, 632, 633, 9999};
const int kInjectNeighbours[] = {4096, 4097, 4098, 4099, 4100, 4101, 4102, 4103, 4104, 4105, 4106, 4107,
                                 4196, 4197, 4198, 4199, 4200, 4201, 4203, 4204, 4205, 4307, 4308, 4309,
                                 4310, 4311, 4312, 4313, 4314, 4315, 4316, 4317, 4318, 4319, 4320, 4321,
                                 4322, 4323, 4324, 4325, 4326, 4108, 4208, 4400, 4401, 4402, 4403, 4404,
                                 4405, 4406, 4407, 4408, 4409, 4410, 4420, 4421, 4430, 4431, 4432, 4433,
                                 4500, 4501, 4502, 4510, 4511, 9999};
// Repeat counts of the line: sent once to three times, none, and refused.
const char *const kInjectCounts[] = {"1", "1", "2", "3", "0", "-1", "65537", "99999999999999999999"};

// The frame sent by a command line, as the control plane sends it: the
// selector byte (bit 0: neighout, else packout; bits 1 to 3: the repeat
// count; bits 4 and 5: the length token, the frame's length or one that
// does not match it), then the frame.  With bits 6 and 7 both set, the
// line is instead a setup line with keys run again (target picks it), and
// the frame is then received on port 0.
void injectByCommand(int target, const uint8_t *data, size_t size) {
    if (size < 1) return;
    int select = data[0];
    data++;
    size--;
    if ((select & 0xc0) == 0xc0) {
        testhost::command(keyLines[size_t(target) % keyLines.size()]);
        if (size > 0) testhost::inject(0, testhost::Bytes(data, data + size));
        return;
    }
    bool neigh = select & 1;
    int to = neigh ? kInjectNeighbours[size_t(target) % std::size(kInjectNeighbours)]
                   : kInjectPorts[size_t(target) % std::size(kInjectPorts)];
    const int lengths[] = {int(size), int(size), int(size) + 7, 13};
    static const char *d = "0123456789abcdef";
    std::string line = std::string(neigh ? "neighout" : "packout") + " add " + kInjectCounts[(select >> 1) & 7] + " " +
                       std::to_string(lengths[(select >> 4) & 3]) + " " + std::to_string(to) + " x 5 " +
                       std::to_string(target) + " ";
    line.reserve(line.size() + 2 * size);
    for (size_t i = 0; i < size; i++) {
        line += d[data[i] >> 4];
        line += d[data[i] & 15];
    }
    testhost::command(line);
}

// A burst's frames: port byte, 2-byte length, bytes; a length past the input
// takes what is left.  The first frame's port is input byte 0.
void injectBurst(int port, const uint8_t *data, size_t size, bool handles) {
    std::vector<int> ports;
    std::vector<testhost::Bytes> frames;
    size_t at = 0;
    while (at + 2 <= size && frames.size() < 64) {
        size_t len = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        if (len > size - at) len = size - at;
        ports.push_back(port);
        frames.emplace_back(data + at, data + at + len);
        at += len;
        if (at >= size) break;
        port = data[at++] % fuzzhost::kPorts;
    }
    testhost::injectBurst(ports, frames, handles);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    int port = data[0] % fuzzhost::kPorts;
    uint8_t flags = data[1];
    // A kept buffer is replaced from allocPack: not while allocPack fails.
    if (flags & kHostKeeps) flags &= uint8_t(~kNoSpare);
    fuzzhost::setPunts(flags & kNoBudget ? -1 : 10);
    packetContext &ctx = testhost::context();
    unsigned char *spare[2] = {ctx.spare[2], ctx.spare[3]};
    void *handle[2] = {ctx.spareHandle[2], ctx.spareHandle[3]};
    if (flags & kNoSpare) {
        testhost::failAllocAfter(0);
        ctx.spare[2] = ctx.spare[3] = nullptr;
        ctx.spareHandle[2] = ctx.spareHandle[3] = nullptr;
    }
    if (flags & kHostKeeps) testhost::keepSentBuffers(true);
    int64_t drops = testhost::portStat(port)->dropPackets;
    // QAREL_FUZZ_TRACE=1 shows where each input went (to check the seeds),
    // with the stages of traced inputs.
    static const bool trace = getenv("QAREL_FUZZ_TRACE") != nullptr;
    // A trace of the input's frames (at most a burst's 64), tagged with
    // their input byte 0; read and cancelled below, so that it never
    // reaches the next input.
    if (flags & kTrace) {
        qarelTraceArm(64, -1);
        qarelTraceTag(data[0]);
    }
    if (flags & kInject) {
        injectByCommand(data[0], data + 2, size - 2);
    } else if (flags & kBurst) {
        injectBurst(port, data + 2, size - 2, (flags & kNoHandles) == 0);
    } else {
        // The hosts' one-shot flow hash reads up to 58 bytes of a packet
        // buffer, whatever the frame's length.
        unsigned char head[64] = {0};
        memcpy(head, data + 2, size - 2 < sizeof(head) ? size - 2 : sizeof(head));
        (void)hashDataPacket(head);
        testhost::inject(port, testhost::Bytes(data + 2, data + size));
    }
    static char traceText[1 << 16];
    if (flags & kTrace) {
        int n = qarelTraceRead(traceText, sizeof(traceText));
        if (trace) fwrite(traceText, 1, size_t(n), stderr);
    }
    if (flags & kNoSpare) {
        // Nothing could be allocated meanwhile: the slots are still empty.
        testhost::failAllocAfter(-1);
        for (int i = 0; i < 2; i++) {
            ctx.spare[2 + i] = spare[i];
            ctx.spareHandle[2 + i] = handle[i];
        }
    }
    if (trace) {
        auto sent = testhost::takeSent();
        fprintf(stderr, "port %d: %zu bytes, %s", port, size - 2, testhost::portStat(port)->dropPackets > drops ? "dropped" : "");
        for (const auto &s : sent) fprintf(stderr, " ->%d(%zu)", s.port, s.frame.size());
        fprintf(stderr, "\n");
    }
    if (flags & kHostKeeps) {
        testhost::keepSentBuffers(false);
        // The next input may find allocPack failing: the context gets its
        // buffers back now.
        if (ctx.data == nullptr && allocPack(&ctx.dataHandle, &ctx.data, QAREL_BUFFER_SIZE, ctx.scar) != 0) abort();
        refillContext(&ctx);
        testhost::releaseKeptBuffers();
    }
    if (flags & kTrace) {
        // Cancelled, the trace of the input is idle at once, so later inputs
        // take the untraced lanes.
        qarelTraceArm(0, -1);
        if (!traceIdle()) abort();
    }
    fuzzhost::drainOutputs();
    return 0;
}
