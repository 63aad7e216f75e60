// Commands of the IP tunnels family.
//
// One line writes both halves of a point-to-point tunnel: the transmit
// neighbour (its code makes send2neigh build the tunnel headers) and the
// receive entry in the tunnels table of the VRF, keyed by what a packet from
// the far end looks like (remote port, local port, remote address, local
// address, protocol).  The neighbour goes first, so the tunnel can answer by
// the time it receives.
#include <cstring>

#include "core/protocols.h"
#include "runtime/convert.h"
#include "runtime/dispatch.h"
#include "state/route.h"
#include "state/tables.h"

namespace {


// What distinguishes the commands of the family.
struct tunnelKind {
    int32_t command;   // neighbour encapsulation code
    int32_t protocol;  // IP protocol of received packets
    int32_t kind;      // decapsulation kind
};

// Token positions of one line.
struct tunnelTokens {
    int local;     // local address: source of sent packets
    int remote;    // remote address: where the neighbour sends
    int rxSource;  // source of received packets
    int rxDest;    // destination of received packets
    int dmac;
    int vrf;
    int smac;
};

// Point to point: packets come back from the remote to the local address.
constexpr tunnelTokens kPointToPoint{5, 6, 6, 5, 7, 8, 9};
// Multipoint GRE: the neighbour sends to the destination (often a group),
// and packets from the expected source (token 7) to that destination match.
constexpr tunnelTokens kMultipoint{5, 6, 7, 6, 8, 9, 10};

template <class Tun>
void storeTunnel(cmdLine &c, vrf2rib_entry *v, Tun &tun, const tunnelKind &k) {
    if (k.kind != kTunIpip) {
        if (c.del)
            table_del(&v->tunnels, &tun);
        else
            table_add(&v->tunnels, &tun);
        return;
    }
    // IP in IP receives one entry per payload protocol it can carry.
    for (const protocolPair &carried : kIpProtocols) {
        tun.protocol = carried.number;
        if (c.del)
            table_del(&v->tunnels, &tun);
        else
            table_add(&v->tunnels, &tun);
    }
}

// Builds both records of one line and stores or removes them.  The UDP
// kinds take the local port from token 10 and the remote one from token 11;
// param is the token of tunParam, 0 for none.
int tunnelLine(cmdLine &c, bool v6, const tunnelKind &k, const tunnelTokens &t, bool udp, int param) {
    neigh_entry n;
    memset(&n, 0, sizeof(n));
    n.id = toInt(c.arg[2]);
    n.aclport = toInt(c.arg[3]);
    n.port = toInt(c.arg[4]);
    str2mac(n.dmac, c.arg[t.dmac]);
    n.vrf = toInt(c.arg[t.vrf]);
    str2mac(n.smac, c.arg[t.smac]);
    n.command = k.command;
    n.tunFamily = v6 ? 2 : 1;
    uint32_t rxSource[4] = {0, 0, 0, 0}, rxDest[4] = {0, 0, 0, 0};
    if (v6) {
        toIp6(c.arg[t.local], n.srcAddr);
        toIp6(c.arg[t.remote], n.dstAddr);
        toIp6(c.arg[t.rxSource], rxSource);
        toIp6(c.arg[t.rxDest], rxDest);
    } else {
        n.srcAddr[0] = toIp4(c.arg[t.local]);
        n.dstAddr[0] = toIp4(c.arg[t.remote]);
        rxSource[0] = toIp4(c.arg[t.rxSource]);
        rxDest[0] = toIp4(c.arg[t.rxDest]);
    }
    if (udp) {
        n.srcPort = toInt(c.arg[10]);
        n.dstPort = toInt(c.arg[11]);
    }
    if (param != 0) n.tunParam = toInt(c.arg[param]);

    if (c.del)
        table_del(&neigh_table, &n.id);
    else
        table_add(&neigh_table, &n);

    if (v6) {
        tun6_entry tun;
        memset(&tun, 0, sizeof(tun));
        tun.kind = k.kind;
        tunSetPeerPort(tun, n.dstPort);
        tun.dstPort = n.srcPort;
        memcpy(tun.srcAddr, rxSource, sizeof(tun.srcAddr));
        memcpy(tun.dstAddr, rxDest, sizeof(tun.dstAddr));
        tun.protocol = k.protocol;
        tun.aclport = n.aclport;
        tun.neighbour = n.id;
        storeTunnel(c, vrf2rib6_get(n.vrf), tun, k);
    } else {
        tun4_entry tun;
        memset(&tun, 0, sizeof(tun));
        tun.kind = k.kind;
        tunSetPeerPort(tun, n.dstPort);
        tun.dstPort = n.srcPort;
        tun.srcAddr = rxSource[0];
        tun.dstAddr = rxDest[0];
        tun.protocol = k.protocol;
        tun.aclport = n.aclport;
        tun.neighbour = n.id;
        storeTunnel(c, vrf2rib4_get(n.vrf), tun, k);
    }
    return 0;
}

constexpr tunnelKind kGre{kNeighGre, kIpGre, kTunGre};
constexpr tunnelKind kIpip{kNeighIpip, 0, kTunIpip};
constexpr tunnelKind kTmux{kNeighTmux, kIpTmux, kTunTmux};
constexpr tunnelKind kL2tp3{kNeighL2tp3, kIpL2tp, kTunL2tp3};
constexpr tunnelKind kL2tp2{kNeighL2tp2, kIpUdp, kTunL2tp2};
constexpr tunnelKind kAmt{kNeighAmt, kIpUdp, kTunAmt};
constexpr tunnelKind kGtp{kNeighGtp, kIpUdp, kTunGtp};

}  // namespace

int cmd_gre4(cmdLine &c) { return tunnelLine(c, false, kGre, kPointToPoint, false, 0); }
int cmd_gre6(cmdLine &c) { return tunnelLine(c, true, kGre, kPointToPoint, false, 0); }
int cmd_mgre4(cmdLine &c) { return tunnelLine(c, false, kGre, kMultipoint, false, 0); }
int cmd_mgre6(cmdLine &c) { return tunnelLine(c, true, kGre, kMultipoint, false, 0); }
int cmd_ipip4(cmdLine &c) { return tunnelLine(c, false, kIpip, kPointToPoint, false, 0); }
int cmd_ipip6(cmdLine &c) { return tunnelLine(c, true, kIpip, kPointToPoint, false, 0); }
int cmd_tmux4(cmdLine &c) { return tunnelLine(c, false, kTmux, kPointToPoint, false, 10); }
int cmd_tmux6(cmdLine &c) { return tunnelLine(c, true, kTmux, kPointToPoint, false, 10); }
int cmd_l3tp4(cmdLine &c) { return tunnelLine(c, false, kL2tp3, kPointToPoint, false, 10); }
int cmd_l3tp6(cmdLine &c) { return tunnelLine(c, true, kL2tp3, kPointToPoint, false, 10); }
int cmd_l2tp4(cmdLine &c) { return tunnelLine(c, false, kL2tp2, kPointToPoint, true, 12); }
int cmd_l2tp6(cmdLine &c) { return tunnelLine(c, true, kL2tp2, kPointToPoint, true, 12); }
int cmd_amt4(cmdLine &c) { return tunnelLine(c, false, kAmt, kPointToPoint, true, 0); }
int cmd_amt6(cmdLine &c) { return tunnelLine(c, true, kAmt, kPointToPoint, true, 0); }
int cmd_gtp4(cmdLine &c) { return tunnelLine(c, false, kGtp, kPointToPoint, true, 12); }
int cmd_gtp6(cmdLine &c) { return tunnelLine(c, true, kGtp, kPointToPoint, true, 12); }
