// Commands of the sub-interface family: VLAN and QinQ sub-interfaces,
// bundles, hairpins and PPPoE sessions.
#include <atomic>
#include <initializer_list>

#include "core/live.h"
#include "runtime/convert.h"
#include "runtime/dispatch.h"
#include "state/tables.h"

namespace {

int32_t arg(cmdLine &c, int i) { return toInt(c.arg[i]); }

// A VLAN id has 12 bits.  A larger value would spill into the priority and
// drop-eligible bits of every pushed tag, so such a line stores nothing.
bool vlanInRange(cmdLine &c, std::initializer_list<int> tokens) {
    if (c.del) return true;
    for (int i : tokens) {
        int32_t v = arg(c, i);
        if (v < 0 || v > 4095) {
            commandRefused(c, "vlan outside 0..4095");
            return false;
        }
    }
    return true;
}

void storeVlans(cmdLine &c, const vlanin_entry &in, const vlanout_entry &out) {
    if (c.del) {
        table_del(&vlanin_table, &in);
        table_del(&vlanout_table, &out);
        return;
    }
    table_add(&vlanin_table, &in);
    table_add(&vlanout_table, &out);
}

// Receive side of a tag on one bundle member.
int bundleTag(cmdLine &c) {
    if (!vlanInRange(c, {3})) return 0;
    vlanin_entry in{};
    in.port = arg(c, 2);
    in.vlan = arg(c, 3);
    in.subif = arg(c, 4);
    if (c.del)
        table_del(&vlanin_table, &in);
    else
        table_add(&vlanin_table, &in);
    return 0;
}

void storeSession(cmdLine &c, const pppoe_entry &session, const neigh_entry &neigh) {
    if (c.del) {
        table_del(&pppoe_table, &session);
        table_del(&neigh_table, &neigh);
        return;
    }
    table_add(&pppoe_table, &session);
    table_add(&neigh_table, &neigh);
}

}  // namespace

// portvlan subif port vlan
int cmd_portvlan(cmdLine &c) {
    if (!vlanInRange(c, {4})) return 0;
    vlanin_entry in{};
    vlanout_entry out{};
    out.subif = in.subif = arg(c, 2);
    out.port = in.port = arg(c, 3);
    out.vlan = in.vlan = arg(c, 4);
    storeVlans(c, in, out);
    return 0;
}

// portqinq subif port via-subif outer-vlan vlan: the inner tag arrives on
// the intermediate sub-interface, whose own tag is a portvlan.
int cmd_portqinq(cmdLine &c) {
    if (!vlanInRange(c, {5, 6})) return 0;
    vlanin_entry in{};
    vlanout_entry out{};
    out.subif = in.subif = arg(c, 2);
    out.port = arg(c, 3);
    out.viaSubif = in.port = arg(c, 4);
    out.outerVlan = arg(c, 5);
    out.vlan = in.vlan = arg(c, 6);
    storeVlans(c, in, out);
    return 0;
}

int cmd_bundlevlan(cmdLine &c) { return bundleTag(c); }
int cmd_bundleqinq(cmdLine &c) { return bundleTag(c); }

// portbundle bundle bucket member: sets one member slot of a live bundle in
// place, keeping its counters and other slots.
int cmd_portbundle(cmdLine &c) {
    bundle_entry key{};
    key.id = arg(c, 2);
    if (c.del) {
        table_del(&bundle_table, &key);
        return 0;
    }
    auto *b = table_lookup_t<bundle_entry>(&bundle_table, &key);
    if (b == nullptr) b = static_cast<bundle_entry *>(table_add(&bundle_table, &key));
    liveStore(b->command, kBundleMembers);
    liveStore(b->members[arg(c, 3) & 15], arg(c, 4));
    return 0;
}

// hairpin id peer: frames sent to id re-enter ingress as received on peer.
int cmd_hairpin(cmdLine &c) {
    bundle_entry b{};
    b.id = arg(c, 2);
    if (c.del) {
        table_del(&bundle_table, &b);
        return 0;
    }
    b.command = kBundleHairpin;
    for (int32_t &m : b.members) m = arg(c, 3);
    table_add(&bundle_table, &b);
    return 0;
}

// pppoe aclport port neighbour vrf session dmac smac
int cmd_pppoe(cmdLine &c) {
    pppoe_entry s{};
    neigh_entry n{};
    n.aclport = s.aclport = arg(c, 2);
    n.port = s.port = arg(c, 3);
    n.id = s.neighbor = arg(c, 4);
    n.vrf = arg(c, 5);
    n.tunParam = s.session = arg(c, 6);
    str2mac(n.dmac, c.arg[7]);
    str2mac(n.smac, c.arg[8]);
    n.command = kNeighPppoe;
    storeSession(c, s, n);
    return 0;
}

// pppwhe aclport port pppoe-port neighbour vrf session dmac smac pwdmac pwsmac
// transport-label pseudowire-label: a PPPoE session carried in an Ethernet
// pseudowire; the session arrives on the pseudowire's interface.
int cmd_pppwhe(cmdLine &c) {
    pppoe_entry s{};
    neigh_entry n{};
    n.aclport = s.aclport = arg(c, 2);
    n.port = arg(c, 3);
    s.port = arg(c, 4);
    n.id = s.neighbor = arg(c, 5);
    n.vrf = arg(c, 6);
    n.tunParam = s.session = arg(c, 7);
    str2mac(n.dmac, c.arg[8]);
    str2mac(n.smac, c.arg[9]);
    str2mac(n.pwDmac, c.arg[10]);
    str2mac(n.pwSmac, c.arg[11]);
    n.srcPort = arg(c, 12);
    n.dstPort = arg(c, 13);
    n.command = kNeighPppoePw;
    storeSession(c, s, n);
    return 0;
}
