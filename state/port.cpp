// Commands of the port configuration family: the forwarding mode of a port
// and its scalar options.
#include <atomic>
#include <cstddef>
#include <iterator>

#include "core/live.h"
#include "runtime/convert.h"
#include "runtime/dispatch.h"
#include "state/tables.h"

namespace {

int32_t arg(cmdLine &c, int i) { return toInt(c.arg[i]); }

// The ten embedded lists and flow tables, in field order.
table_head port2vrf_entry::*const kPortLists[] = {
    &port2vrf_entry::insp4,   &port2vrf_entry::insp6,   &port2vrf_entry::inacl4, &port2vrf_entry::inacl6,
    &port2vrf_entry::outacl4, &port2vrf_entry::outacl6, &port2vrf_entry::inqos4, &port2vrf_entry::inqos6,
    &port2vrf_entry::outqos4, &port2vrf_entry::outqos6,
};

// Deletes the port of token 2 with everything it carries.
void deinitPort(cmdLine &c) {
    port2vrf_entry key{};
    key.port = arg(c, 2);
    port2vrf_deinit(&key);
}

// A mode command: find-or-create, then vrf and bridge take the mode's
// values (0 where the mode has none) in one store each, so that a packet
// thread never sees a passing 0 in the one the mode keeps.
port2vrf_entry *modePort(cmdLine &c, int32_t vrf = 0, int32_t bridge = 0) {
    port2vrf_entry *p = port2vrf_for(arg(c, 2));
    liveStore(p->vrf, vrf);
    liveStore(p->bridge, bridge);
    return p;
}

// The option commands make no difference between add and del.
int setOption(cmdLine &c, int32_t port2vrf_entry::*field) {
    port2vrf_entry *p = port2vrf_for(arg(c, 2));
    liveStore(p->*field, arg(c, 3));
    return 0;
}

int setLabelTtl(cmdLine &c, int32_t port2vrf_entry::*field) {
    port2vrf_entry *p = port2vrf_for(arg(c, 2));
    liveStore(p->*field, arg(c, 3) == 0 ? 255 : 0);
    return 0;
}

}  // namespace

extern "C" {
#pragma GCC visibility push(default)

port2vrf_entry *port2vrf_init(port2vrf_entry *rec) {
    if (auto *found = table_lookup_t<port2vrf_entry>(&port2vrf_table, rec)) return found;
    // The "none" values go in before the record is visible, so that no
    // packet thread sees a new port mirroring to port 0 or tagging with 0.
    static port2vrf_entry fresh;
    fresh = *rec;
    fresh.monitorPort = -1;
    fresh.sgtSet = -1;
    return static_cast<port2vrf_entry *>(table_add(&port2vrf_table, &fresh));
}

void port2vrf_deinit(port2vrf_entry *rec) {
    auto *found = table_lookup_t<port2vrf_entry>(&port2vrf_table, rec);
    if (found == nullptr) return;
    // the inspection tables come first in kPortLists, the ACL lists after
    for (int i = 0; i < 2; i++) insp_releaseAll(&(found->*kPortLists[i]));
    for (size_t i = 2; i < std::size(kPortLists); i++) acl_releaseAll(&(found->*kPortLists[i]));
    for (auto list : kPortLists) {
        table_head &h = found->*list;
        // table_deinit retires the storage for the grace period readers need.
        table_deinit(&h);
        h.count = 0;
        h.capacity = 0;
    }
    table_del(&port2vrf_table, rec);
}
#pragma GCC visibility pop
}

port2vrf_entry *port2vrf_for(int32_t port) {
    // Scratch record for this command only: port2vrf_init copies it.
    static port2vrf_entry scratch;
    scratch = port2vrf_entry{};
    scratch.port = port;
    return port2vrf_init(&scratch);
}

int cmd_portvrf(cmdLine &c) {
    if (c.del) {
        deinitPort(c);
        return 0;
    }
    port2vrf_entry *p = modePort(c, arg(c, 3), 0);
    liveStore(p->command, kPortRoute);
    return 0;
}

int cmd_portbridge(cmdLine &c) {
    if (c.del) {
        deinitPort(c);
        return 0;
    }
    port2vrf_entry *p = modePort(c, 0, arg(c, 3));
    liveStore(p->command, kPortBridge);
    return 0;
}

// xconnect port - neighbour outer-label local-label pseudowire-label: frames
// of the port leave as a pseudowire, and the local label brings the other
// direction back out of the port.
int cmd_xconnect(cmdLine &c) {
    mpls_entry label{};
    label.label = arg(c, 6);
    if (c.del) {
        // Filling the record first and then removing it leaves the same
        // table as removing it directly.
        deinitPort(c);
        mplsRemove(label.label);
        return 0;
    }
    port2vrf_entry *p = modePort(c);
    liveStore(p->xconnNexthop, arg(c, 4));
    liveStore(p->connTarget, arg(c, 5));
    liveStore(p->connExtra, arg(c, 7));
    liveStore(p->command, kPortXconnect);
    label.command = kLabelXconnect;
    label.port = arg(c, 2);
    mplsStore(label);
    return 0;
}

int cmd_loconnifc(cmdLine &c) {
    if (c.del) {
        deinitPort(c);
        return 0;
    }
    port2vrf_entry *p = modePort(c);
    liveStore(p->connTarget, arg(c, 3));
    liveStore(p->command, kPortConnect);
    return 0;
}

int cmd_loconnnei(cmdLine &c) {
    if (c.del) {
        deinitPort(c);
        return 0;
    }
    port2vrf_entry *p = modePort(c);
    liveStore(p->connTarget, arg(c, 3));
    liveStore(p->command, kPortConnectNeighbour);
    return 0;
}

int cmd_nshconn(cmdLine &c) {
    if (c.del) {
        deinitPort(c);
        return 0;
    }
    port2vrf_entry *p = modePort(c);
    liveStore(p->connTarget, arg(c, 3));
    liveStore(p->connExtra, arg(c, 4));
    liveStore(p->command, kPortServiceChain);
    return 0;
}

int cmd_tcpmss4in(cmdLine &c) { return setOption(c, &port2vrf_entry::tcpmss4in); }
int cmd_tcpmss6in(cmdLine &c) { return setOption(c, &port2vrf_entry::tcpmss6in); }
int cmd_tcpmss4out(cmdLine &c) { return setOption(c, &port2vrf_entry::tcpmss4out); }
int cmd_tcpmss6out(cmdLine &c) { return setOption(c, &port2vrf_entry::tcpmss6out); }
int cmd_ttlset4in(cmdLine &c) { return setOption(c, &port2vrf_entry::ttlset4in); }
int cmd_ttlset6in(cmdLine &c) { return setOption(c, &port2vrf_entry::ttlset6in); }
int cmd_ttlset4out(cmdLine &c) { return setOption(c, &port2vrf_entry::ttlset4out); }
int cmd_ttlset6out(cmdLine &c) { return setOption(c, &port2vrf_entry::ttlset6out); }
int cmd_verify4(cmdLine &c) { return setOption(c, &port2vrf_entry::verify4); }
int cmd_verify6(cmdLine &c) { return setOption(c, &port2vrf_entry::verify6); }
int cmd_pmtud4in(cmdLine &c) { return setOption(c, &port2vrf_entry::pmtud4in); }
int cmd_pmtud6in(cmdLine &c) { return setOption(c, &port2vrf_entry::pmtud6in); }
int cmd_pmtud4out(cmdLine &c) { return setOption(c, &port2vrf_entry::pmtud4out); }
int cmd_pmtud6out(cmdLine &c) { return setOption(c, &port2vrf_entry::pmtud6out); }
int cmd_flowdis4(cmdLine &c) { return setOption(c, &port2vrf_entry::flowdis4); }
int cmd_flowdis6(cmdLine &c) { return setOption(c, &port2vrf_entry::flowdis6); }
int cmd_mplspack(cmdLine &c) { return setOption(c, &port2vrf_entry::mplsPack); }
int cmd_nshpack(cmdLine &c) { return setOption(c, &port2vrf_entry::nshPack); }
int cmd_mplsttl4(cmdLine &c) { return setLabelTtl(c, &port2vrf_entry::mplsttl4); }
int cmd_mplsttl6(cmdLine &c) { return setLabelTtl(c, &port2vrf_entry::mplsttl6); }
