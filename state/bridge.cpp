// Commands of the bridging family.
//
// Every line builds a fresh zeroed bridge_entry keyed by (bridge, MAC) and
// stores it whole (add) or removes it (del).  The tunnel families also write
// the receive side of the tunnel, a decapsulation entry in the tunnels table
// of a VRF: the bridge entry goes first, so the transmit side exists by the
// time the receive side does.
#include <cstring>

#include "core/protocols.h"
#include "runtime/convert.h"
#include "runtime/dispatch.h"
#include "state/route.h"
#include "state/tables.h"
#include "state/tunnel.h"


namespace {

// A fresh entry for bridge and MAC text with the given code.
bridge_entry fresh(const char *bridge, const char *mac, int command) {
    bridge_entry rec;
    memset(&rec, 0, sizeof(rec));
    unsigned char m[6] = {0, 0, 0, 0, 0, 0};
    str2mac(m, mac);
    bridgeMacKey(m, &rec.macLow, &rec.macHigh);
    rec.bridge = toInt(bridge);
    rec.command = command;
    return rec;
}

int apply(cmdLine &c, const bridge_entry &rec) {
    if (c.del)
        table_del(&bridge_table, &rec);
    else
        table_add(&bridge_table, &rec);
    return 0;
}

// The tunnel endpoints and ports shared by the tunnel families.
struct tunnelTokens {
    const char *src;
    const char *dst;
    const char *srcPort;  // null: not a UDP family
    const char *dstPort;
    const char *vrf;
    const char *iface;
};

// The bridge entry and the decapsulation entry of one tunnel family line:
// received packets come from the far end (the line's destination) to this
// end (the line's source), so addresses and ports swap.
int tunnel(cmdLine &c, bridge_entry rec, bool v6, const tunnelTokens &t, int protocol, int kind) {
    rec.ipVersion = v6 ? 2 : 1;
    if (v6) {
        toIp6(t.src, rec.srcAddr);
        toIp6(t.dst, rec.dstAddr);
    } else {
        rec.srcAddr[0] = toIp4(t.src);
        rec.dstAddr[0] = toIp4(t.dst);
    }
    if (t.srcPort != nullptr) {
        rec.srcPort = toInt(t.srcPort);
        rec.dstPort = toInt(t.dstPort);
    }
    int vrf = toInt(t.vrf);
    if (v6) {
        vrf2rib_entry *v = vrf2rib6_get(vrf);
        tun6_entry tun;
        memset(&tun, 0, sizeof(tun));
        tun.kind = kind;
        tunSetPeerPort(tun, rec.dstPort);
        tun.dstPort = rec.srcPort;
        memcpy(tun.srcAddr, rec.dstAddr, sizeof(tun.srcAddr));
        memcpy(tun.dstAddr, rec.srcAddr, sizeof(tun.dstAddr));
        tun.protocol = protocol;
        tun.aclport = toInt(t.iface);
        apply(c, rec);
        if (c.del)
            table_del(&v->tunnels, &tun);
        else
            table_add(&v->tunnels, &tun);
    } else {
        vrf2rib_entry *v = vrf2rib4_get(vrf);
        tun4_entry tun;
        memset(&tun, 0, sizeof(tun));
        tun.kind = kind;
        tunSetPeerPort(tun, rec.dstPort);
        tun.dstPort = rec.srcPort;
        tun.srcAddr = rec.dstAddr[0];
        tun.dstAddr = rec.srcAddr[0];
        tun.protocol = protocol;
        tun.aclport = toInt(t.iface);
        apply(c, rec);
        if (c.del)
            table_del(&v->tunnels, &tun);
        else
            table_add(&v->tunnels, &tun);
    }
    return 0;
}

// bridgevxlan: bridge, MAC, source, destination, nexthop, instance, vrf,
// interface, source port, destination port.
int vxlan(cmdLine &c, bool v6) {
    bridge_entry rec = fresh(c.arg[2], c.arg[3], kBridgeVxlan);
    rec.nexthop = toInt(c.arg[6]);
    rec.instance = toInt(c.arg[7]);
    tunnelTokens t{c.arg[4], c.arg[5], c.arg[10], c.arg[11], c.arg[8], c.arg[9]};
    return tunnel(c, rec, v6, t, kIpUdp, kTunVxlan);
}

// bridgepckoudp: bridge, MAC, source, destination, source port, destination
// port, nexthop, vrf, interface.
int pckoudp(cmdLine &c, bool v6) {
    bridge_entry rec = fresh(c.arg[2], c.arg[3], kBridgeUdp);
    rec.nexthop = toInt(c.arg[8]);
    tunnelTokens t{c.arg[4], c.arg[5], c.arg[6], c.arg[7], c.arg[9], c.arg[10]};
    return tunnel(c, rec, v6, t, kIpUdp, kTunEthUdp);
}

// bridgeetherip / bridgesreth: bridge, MAC, source, destination, nexthop,
// vrf, interface.
int plainTunnel(cmdLine &c, bool v6, int command, int protocol, int kind) {
    bridge_entry rec = fresh(c.arg[2], c.arg[3], command);
    rec.nexthop = toInt(c.arg[6]);
    tunnelTokens t{c.arg[4], c.arg[5], nullptr, nullptr, c.arg[7], c.arg[8]};
    return tunnel(c, rec, v6, t, protocol, kind);
}

// bridgeeoip: bridge, MAC, source, destination, nexthop, instance, vrf,
// interface.
int eoip(cmdLine &c, bool v6) {
    bridge_entry rec = fresh(c.arg[2], c.arg[3], kBridgeEoip);
    rec.nexthop = toInt(c.arg[6]);
    rec.instance = toInt(c.arg[7]);
    tunnelTokens t{c.arg[4], c.arg[5], nullptr, nullptr, c.arg[8], c.arg[9]};
    return tunnel(c, rec, v6, t, kIpGre, kTunEoip);
}

// bridgesrv4 / bridgesrv6: bridge, MAC, (unused), nexthop, address.  One
// address for both ends; the receive side is a route, not a tunnel entry.
int srv(cmdLine &c, bool v6) {
    bridge_entry rec = fresh(c.arg[2], c.arg[3], kBridgeIp);
    rec.ipVersion = v6 ? 2 : 1;
    rec.nexthop = toInt(c.arg[5]);
    if (v6) {
        toIp6(c.arg[6], rec.srcAddr);
    } else {
        rec.srcAddr[0] = toIp4(c.arg[6]);
    }
    memcpy(rec.dstAddr, rec.srcAddr, sizeof(rec.dstAddr));
    return apply(c, rec);
}

}  // namespace

// bridgemac: bridge, MAC, port.
int cmd_bridgemac(cmdLine &c) {
    bridge_entry rec = fresh(c.arg[2], c.arg[3], kBridgePort);
    rec.port = toInt(c.arg[4]);
    return apply(c, rec);
}

// bridgevpls: bridge, MAC, (unused), nexthop, outer label, inner label.
int cmd_bridgevpls(cmdLine &c) {
    bridge_entry rec = fresh(c.arg[2], c.arg[3], kBridgeVpls);
    rec.nexthop = toInt(c.arg[5]);
    rec.label1 = toInt(c.arg[6]);
    rec.label2 = toInt(c.arg[7]);
    return apply(c, rec);
}

// routedmac: bridge, MAC, nexthop.
int cmd_routedmac(cmdLine &c) {
    bridge_entry rec = fresh(c.arg[2], c.arg[3], kBridgeRouted);
    rec.nexthop = toInt(c.arg[4]);
    return apply(c, rec);
}

int cmd_bridgevxlan4(cmdLine &c) { return vxlan(c, false); }
int cmd_bridgevxlan6(cmdLine &c) { return vxlan(c, true); }
int cmd_bridgeetherip4(cmdLine &c) { return plainTunnel(c, false, kBridgeEtherip, kIpEtherip, kTunEtherip); }
int cmd_bridgeetherip6(cmdLine &c) { return plainTunnel(c, true, kBridgeEtherip, kIpEtherip, kTunEtherip); }
int cmd_bridgeeoip4(cmdLine &c) { return eoip(c, false); }
int cmd_bridgeeoip6(cmdLine &c) { return eoip(c, true); }
int cmd_bridgesreth4(cmdLine &c) { return plainTunnel(c, false, kBridgeIp, kIpEthernet, kTunEthIp); }
int cmd_bridgesreth6(cmdLine &c) { return plainTunnel(c, true, kBridgeIp, kIpEthernet, kTunEthIp); }
int cmd_bridgepckoudp4(cmdLine &c) { return pckoudp(c, false); }
int cmd_bridgepckoudp6(cmdLine &c) { return pckoudp(c, true); }
int cmd_bridgesrv4(cmdLine &c) { return srv(c, false); }
int cmd_bridgesrv6(cmdLine &c) { return srv(c, true); }

// Route code 8 in the IPv6 table; built by the routes family.
int cmd_bridgesrv(cmdLine &c) { return route6_bridgeSid(c); }
