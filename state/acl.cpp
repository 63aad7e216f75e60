// Commands of the access lists and inspection family: the port lists
// (inbound and outbound filters, QoS classification), the VRF lists (NAT
// selection, control-plane policing, flowspec, policy routing) and the
// inspected flows of a port.
//
// A line is refused whole, changing nothing, when it lacks tokens the entry
// needs or when an address or mask does not parse: either would otherwise
// store an entry whose missing fields are zero, and an all-zero pair matches
// every packet.
#include <cstring>

#include "runtime/convert.h"
#include "runtime/dispatch.h"
#include "state/tables.h"

extern "C" {
#pragma GCC visibility push(default)

int readAclMod(const char *text) {
    if (strcmp(text, "permit") == 0) return kAclPermit;
    if (strcmp(text, "punt") == 0) return kAclPunt;
    return kAclDeny;
}

#pragma GCC visibility pop
}  // extern "C"

namespace {

// The value/mask pairs after the addresses, tokens 10..19 from the sequence
// token at 2.
template <class Ace>
void readAclNumbers(Ace &e, char **tok) {
    e.sequence = toInt(tok[2]);
    e.action = readAclMod(tok[3]);
    e.protocol = toInt(tok[4]);
    e.protocolMask = toInt(tok[5]);
    e.srcPort = toInt(tok[10]);
    e.srcPortMask = toInt(tok[11]);
    e.dstPort = toInt(tok[12]);
    e.dstPortMask = toInt(tok[13]);
    e.tos = toInt(tok[14]);
    e.tosMask = toInt(tok[15]);
    e.flow = toInt(tok[16]);
    e.flowMask = toInt(tok[17]);
    e.sgt = toInt(tok[18]);
    e.sgtMask = toInt(tok[19]);
}

// Last token an entry reads, relative to the sequence token at 2.
constexpr int kAclLastToken = 19;

}  // namespace

extern "C" {
#pragma GCC visibility push(default)

int readAcl4(ace4_entry *e, char **tok) {
    readAclNumbers(*e, tok);
    bool ok = parseIp4(tok[6], e->srcAddr);
    ok = parseIp4(tok[7], e->srcMask) && ok;
    ok = parseIp4(tok[8], e->dstAddr) && ok;
    ok = parseIp4(tok[9], e->dstMask) && ok;
    return ok ? 0 : 1;
}

int readAcl6(ace6_entry *e, char **tok) {
    readAclNumbers(*e, tok);
    bool ok = parseIp6(tok[6], e->srcAddr);
    ok = parseIp6(tok[7], e->srcMask) && ok;
    ok = parseIp6(tok[8], e->dstAddr) && ok;
    ok = parseIp6(tok[9], e->dstMask) && ok;
    return ok ? 0 : 1;
}

void acl4init(table_head *list) {
    if (list->records == nullptr) table_init(list, sizeof(ace4_entry), kAclKeyWords);
}

void acl6init(table_head *list) {
    if (list->records == nullptr) table_init(list, sizeof(ace6_entry), kAclKeyWords);
}

#pragma GCC visibility pop
}  // extern "C"

namespace {

// Both entry families begin with the same head, so a list's counters can be
// handled without knowing its family.
static_assert(offsetof(ace4_entry, counter) == offsetof(ace6_entry, counter));

// The old entry's counter is released once the list no longer names it,
// so that its recycling waits for every reader that could still count into
// it.
template <class Ace>
void storeEntry(table_head *list, Ace &e) {
    auto *old = table_lookup_t<Ace>(list, &e.sequence);
    CounterId was = old != nullptr ? old->counter : kNoCounter;
    e.counter = counterAlloc();
    table_add(list, &e);
    counterRelease(was);
}

}  // namespace

void acl_store(table_head *list, ace4_entry &e) { storeEntry(list, e); }
void acl_store(table_head *list, ace6_entry &e) { storeEntry(list, e); }

void acl_remove(table_head *list, int32_t sequence) {
    auto *old = table_lookup_t<ace4_entry>(list, &sequence);
    if (old == nullptr) return;
    CounterId was = old->counter;
    table_del(list, &sequence);
    counterRelease(was);
}

void acl_releaseAll(table_head *list) {
    table_each<ace4_entry>(list, [](ace4_entry &e) { counterRelease(e.counter); });
}

void insp_releaseAll(table_head *list) {
    if (list->recordSize == int32_t(sizeof(insp4_entry)))
        table_each<insp4_entry>(list, [](insp4_entry &e) { counterRelease(e.counter, 2); });
    else
        table_each<insp6_entry>(list, [](insp6_entry &e) { counterRelease(e.counter, 2); });
}

namespace {

bool hasTokens(const cmdLine &c, int last) { return c.tokens >= last; }

template <class Ace>
constexpr bool isV4 = sizeof(Ace) == sizeof(ace4_entry);

// Runs a list line whose sequence token is seq: the entry is read first, so
// that a refused line (too few tokens, an address or mask that does not
// parse) creates nothing; then listOf finds or creates the owner and names
// the list, which is set up (for a del as well) and changed.  fill sets the
// extra fields of the command.  Returns whether the line was carried out.
template <class Ace, class ListOf, class Fill>
bool aclLine(cmdLine &c, int seq, ListOf &&listOf, Fill &&fill) {
    if (!hasTokens(c, c.del ? seq : seq + kAclLastToken - 2)) return false;
    Ace e;
    memset(&e, 0, sizeof(e));
    if (!c.del) {
        int bad;
        if constexpr (isV4<Ace>)
            bad = readAcl4(&e, c.arg + seq - 2);
        else
            bad = readAcl6(&e, c.arg + seq - 2);
        if (bad != 0) return false;
        fill(e);
    }
    table_head *list = listOf();
    if constexpr (isV4<Ace>)
        acl4init(list);
    else
        acl6init(list);
    if (c.del)
        acl_remove(list, toInt(c.arg[seq]));
    else
        acl_store(list, e);
    return true;
}

template <class Ace>
vrf2rib_entry *vrfOf(cmdLine &c) {
    int vrf = toInt(c.arg[2]);
    return isV4<Ace> ? vrf2rib4_get(vrf) : vrf2rib6_get(vrf);
}

template <class Ace>
int portList(cmdLine &c, table_head port2vrf_entry::*member, int seq, int meterTok) {
    int32_t meter = meterTok > 0 ? toInt(c.arg[meterTok]) : 0;
    aclLine<Ace>(
        c, seq, [&] { return &(port2vrf_for(toInt(c.arg[2]))->*member); },
        [&](Ace &e) { e.pbrNexthop = meter; });
    return 0;
}

// Tokens of a policy-routing line before its sequence token.
struct PbrLine {
    int command;
    int seq;
    bool vrf;
    bool nexthop;
    bool label;
};

template <class Ace>
int pbrLine(cmdLine &c, const PbrLine &l) {
    aclLine<Ace>(
        c, l.seq, [&] { return &vrfOf<Ace>(c)->pbr; },
        [&](Ace &e) {
            e.pbrCommand = l.command;
            if (l.vrf) e.pbrVrf = toInt(c.arg[3]);
            if (l.nexthop) e.pbrNexthop = toInt(c.arg[4]);
            if (l.label) e.pbrLabel = toInt(c.arg[5]);
        });
    return 0;
}

template <class Ace>
int vrfList(cmdLine &c, table_head vrf2rib_entry::*member) {
    aclLine<Ace>(c, 3, [&] { return &(vrfOf<Ace>(c)->*member); }, [](Ace &) {});
    return 0;
}

// The flowspec entry and then its policer {vrf, kind, sequence}, with the
// allowance of tokens 4 and 5.
template <class Ace>
int flowspecLine(cmdLine &c) {
    constexpr int seq = 6;
    if (!aclLine<Ace>(c, seq, [&] { return &vrfOf<Ace>(c)->flowspec; }, [](Ace &) {})) return 0;
    int32_t vrf = toInt(c.arg[2]), id = toInt(c.arg[seq]);
    int32_t kind = isV4<Ace> ? kPolicerFlow4 : kPolicerFlow6;
    if (c.del)
        policer_clear(vrf, kind, id);
    else
        policer_set(vrf, kind, id, readRate(c.arg[4], c.arg[5]));
    return 0;
}

// inspect4 / inspect6: port, protocol, source address, source port,
// destination address, destination port.
template <class Insp>
int inspectLine(cmdLine &c) {
    if (!hasTokens(c, 7)) return 0;
    constexpr bool v4 = sizeof(Insp) == sizeof(insp4_entry);
    Insp e;
    memset(&e, 0, sizeof(e));
    if (!readFlowKey(c.arg, e)) return 0;
    port2vrf_entry *p = port2vrf_for(toInt(c.arg[2]));
    table_head *list = v4 ? &p->insp4 : &p->insp6;
    if (list->records == nullptr) table_init(list, sizeof(Insp), v4 ? kInsp4KeyWords : kInsp6KeyWords);
    Insp *old = table_lookup_t<Insp>(list, &e);
    CounterId was = old != nullptr ? old->counter : kNoCounter;
    if (c.del) {
        if (old != nullptr) table_del(list, &e);
    } else {
        e.counter = counterAlloc(2);
        table_add(list, &e);
    }
    // Released once the list no longer names the old entry (as storeEntry).
    counterRelease(was, 2);
    return 0;
}

}  // namespace

int cmd_inacl4(cmdLine &c) { return portList<ace4_entry>(c, &port2vrf_entry::inacl4, 3, 0); }
int cmd_inacl6(cmdLine &c) { return portList<ace6_entry>(c, &port2vrf_entry::inacl6, 3, 0); }
int cmd_outacl4(cmdLine &c) { return portList<ace4_entry>(c, &port2vrf_entry::outacl4, 3, 0); }
int cmd_outacl6(cmdLine &c) { return portList<ace6_entry>(c, &port2vrf_entry::outacl6, 3, 0); }
int cmd_inqos4(cmdLine &c) { return portList<ace4_entry>(c, &port2vrf_entry::inqos4, 4, 3); }
int cmd_inqos6(cmdLine &c) { return portList<ace6_entry>(c, &port2vrf_entry::inqos6, 4, 3); }
int cmd_outqos4(cmdLine &c) { return portList<ace4_entry>(c, &port2vrf_entry::outqos4, 4, 3); }
int cmd_outqos6(cmdLine &c) { return portList<ace6_entry>(c, &port2vrf_entry::outqos6, 4, 3); }
int cmd_natcfg4(cmdLine &c) { return vrfList<ace4_entry>(c, &vrf2rib_entry::natCfg); }
int cmd_natcfg6(cmdLine &c) { return vrfList<ace6_entry>(c, &vrf2rib_entry::natCfg); }
int cmd_copp4(cmdLine &c) { return vrfList<ace4_entry>(c, &vrf2rib_entry::copp); }
int cmd_copp6(cmdLine &c) { return vrfList<ace6_entry>(c, &vrf2rib_entry::copp); }
int cmd_inspect4(cmdLine &c) { return inspectLine<insp4_entry>(c); }
int cmd_inspect6(cmdLine &c) { return inspectLine<insp6_entry>(c); }
int cmd_flowspec4(cmdLine &c) { return flowspecLine<ace4_entry>(c); }
int cmd_flowspec6(cmdLine &c) { return flowspecLine<ace6_entry>(c); }

constexpr PbrLine kNormLine{kPbrNormal, 5, false, false, false};
constexpr PbrLine kVrfLine{kPbrVrf, 5, true, false, false};
constexpr PbrLine kHopLine{kPbrNexthop, 5, true, true, false};
constexpr PbrLine kLabLine{kPbrLabel, 6, true, true, true};

int cmd_pbr4norm(cmdLine &c) { return pbrLine<ace4_entry>(c, kNormLine); }
int cmd_pbr6norm(cmdLine &c) { return pbrLine<ace6_entry>(c, kNormLine); }
int cmd_pbr4vrf(cmdLine &c) { return pbrLine<ace4_entry>(c, kVrfLine); }
int cmd_pbr6vrf(cmdLine &c) { return pbrLine<ace6_entry>(c, kVrfLine); }
int cmd_pbr4hop(cmdLine &c) { return pbrLine<ace4_entry>(c, kHopLine); }
int cmd_pbr6hop(cmdLine &c) { return pbrLine<ace6_entry>(c, kHopLine); }
int cmd_pbr4lab(cmdLine &c) { return pbrLine<ace4_entry>(c, kLabLine); }
int cmd_pbr6lab(cmdLine &c) { return pbrLine<ace6_entry>(c, kLabLine); }
