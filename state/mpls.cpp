// Commands of the MPLS label table family.
//
// Every line builds a fresh zeroed mpls_entry and stores it whole (add) or
// removes the label (del); a replaced entry restarts its counters.
#include <cstring>

#include "core/retire.h"
#include "runtime/convert.h"
#include "runtime/dispatch.h"
#include "state/tables.h"

// Stores a complete label record.  An entry it replaces may own replication
// storage that the new record does not keep: that array is retired, readers
// that still hold it have the array grace period to finish.
void mplsStore(const mpls_entry &rec) {
    auto *old = table_lookup_t<mpls_entry>(&mpls_table, &rec.label);
    unsigned char *oldFlood = old != nullptr ? old->flood.records : nullptr;
    table_add(&mpls_table, &rec);
    if (oldFlood != nullptr && oldFlood != rec.flood.records) table_retireArray(oldFlood);
}

void mplsRemove(int32_t label) {
    auto *old = table_lookup_t<mpls_entry>(&mpls_table, &label);
    if (old == nullptr) return;
    unsigned char *oldFlood = old->flood.records;
    table_del(&mpls_table, &label);
    if (oldFlood != nullptr) table_retireArray(oldFlood);
}

namespace {

// Adds or deletes rec according to the line's operation.
int apply(cmdLine &c, const mpls_entry &rec) {
    if (c.del)
        mplsRemove(rec.label);
    else
        mplsStore(rec);
    return 0;
}

mpls_entry fresh(const char *label, int command) {
    mpls_entry rec;
    memset(&rec, 0, sizeof(rec));
    rec.label = toInt(label);
    rec.command = command;
    return rec;
}

// mylabel: label, vrf.
int mylabel(cmdLine &c, int version) {
    mpls_entry rec = fresh(c.arg[2], kLabelLocal);
    rec.vrf = toInt(c.arg[3]);
    rec.ipVersion = version;
    return apply(c, rec);
}

// unlabel: label, nexthop.
int unlabel(cmdLine &c, int version) {
    mpls_entry rec = fresh(c.arg[2], kLabelPop);
    rec.nexthop = toInt(c.arg[3]);
    rec.ipVersion = version;
    return apply(c, rec);
}

// label: label, nexthop, (unused), new label.
int swaplabel(cmdLine &c, int version) {
    mpls_entry rec = fresh(c.arg[2], kLabelSwap);
    rec.nexthop = toInt(c.arg[3]);
    rec.label1 = toInt(c.arg[5]);
    rec.ipVersion = version;
    return apply(c, rec);
}

// vpnlabel: label, nexthop, (unused), top label, replacing label.
int vpnlabel(cmdLine &c, int version) {
    mpls_entry rec = fresh(c.arg[2], kLabelVpn);
    rec.nexthop = toInt(c.arg[3]);
    rec.label1 = toInt(c.arg[5]);
    rec.label2 = toInt(c.arg[6]);
    rec.ipVersion = version;
    return apply(c, rec);
}

}  // namespace

int cmd_mylabel4(cmdLine &c) { return mylabel(c, 4); }
int cmd_mylabel6(cmdLine &c) { return mylabel(c, 6); }
int cmd_unlabel4(cmdLine &c) { return unlabel(c, 4); }
int cmd_unlabel6(cmdLine &c) { return unlabel(c, 6); }
int cmd_label4(cmdLine &c) { return swaplabel(c, 4); }
int cmd_label6(cmdLine &c) { return swaplabel(c, 6); }
int cmd_vpnlabel4(cmdLine &c) { return vpnlabel(c, 4); }
int cmd_vpnlabel6(cmdLine &c) { return vpnlabel(c, 6); }

// pwhelab: label, port the carried frame re-enters on.
int cmd_pwhelab(cmdLine &c) {
    mpls_entry rec = fresh(c.arg[2], kLabelPwhe);
    rec.port = toInt(c.arg[3]);
    return apply(c, rec);
}

// cpulabel: label.
int cmd_cpulabel(cmdLine &c) { return apply(c, fresh(c.arg[2], kLabelCpu)); }

// bridgelabel: bridge, label (the bridge comes first on the line).
int cmd_bridgelabel(cmdLine &c) {
    mpls_entry rec = fresh(c.arg[3], kLabelBridge);
    rec.port = toInt(c.arg[2]);
    return apply(c, rec);
}
