// Commands of the NAT translations, policers and QoS family, the policer
// table's refill and the checksum adjustments of a translation.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/live.h"
#include "core/protocols.h"
#include "runtime/convert.h"
#include "runtime/dispatch.h"
#include "state/tables.h"

namespace {

// Contributions to a checksum read with its first byte as the low byte: the
// two bytes of every 16-bit word exchanged.
int32_t swapped(uint32_t v) { return int32_t((v & 0xff) << 8 | (v >> 8 & 0xff)); }
int32_t addrPart(uint32_t a) { return swapped(a >> 16) + swapped(a & 0xffff); }
int32_t portPart(int32_t p) { return swapped(uint32_t(p) & 0xffff) + swapped(uint32_t(p) >> 16); }

// Two folds of a signed sum, the shift arithmetic.
int32_t fold2(int32_t x) {
    for (int i = 0; i < 2; i++) x = (x & 0xffff) + (x >> 16);
    return x;
}

// The transport adjustment from the address part A.  ICMP (IPv4) carries
// no pseudo header and the echo identifier alone changes (it is written from
// newDstPort); ICMPv6 changes the same way but its checksum covers the
// addresses, so it takes A as well.
int32_t l4Adjust(int family, int32_t protocol, int32_t a, int32_t srcPort, int32_t dstPort, int32_t newSrcPort,
                 int32_t newDstPort) {
    if (family == 4 && protocol == kIpIcmp) return portPart(newDstPort) - portPart(dstPort);
    if (family == 6 && protocol == kIpIcmp6) return a + portPart(newDstPort) - portPart(dstPort);
    return a - portPart(srcPort) - portPart(dstPort) + portPart(newSrcPort) + portPart(newDstPort);
}

double rateNumber(const char *text) {
    char *end = nullptr;
    double v = strtod(text, &end);
    return end == text ? 0.0 : v;
}

// Stores a translation (replacing one with the same key, whose counter is
// released: the new one starts at 0) or removes one with its counter.  The
// old counter is released only once the table no longer names its record,
// so that its recycling waits for every reader that could still count
// into it.
template <class Nat>
void natStore(table_head *tab, Nat &e) {
    Nat *old = table_lookup_t<Nat>(tab, &e);
    CounterId was = old != nullptr ? old->counter : kNoCounter;
    e.counter = counterAlloc();
    table_add(tab, &e);
    counterRelease(was);
}

template <class Nat>
void natRemove(table_head *tab, const Nat &key) {
    Nat *old = table_lookup_t<Nat>(tab, &key);
    if (old == nullptr) return;
    CounterId was = old->counter;
    table_del(tab, &key);
    counterRelease(was);
}

// nattrns4 / nattrns6: vrf, protocol, source address, source port,
// destination address, destination port, then the four new values.  A line
// without the tokens it needs, or whose addresses do not parse, changes
// nothing.
template <class Nat>
int natLine(cmdLine &c) {
    constexpr bool v4 = sizeof(Nat) == sizeof(nat4_entry);
    if (c.tokens < (c.del ? 7 : 11)) return 0;
    Nat e;
    memset(&e, 0, sizeof(e));
    if (!readFlowKey(c.arg, e)) return 0;
    if (!c.del) {
        e.newSrcPort = toInt(c.arg[9]);
        e.newDstPort = toInt(c.arg[11]);
        bool ok;
        if constexpr (v4)
            ok = parseIp4(c.arg[8], e.newSrcAddr) && parseIp4(c.arg[10], e.newDstAddr);
        else
            ok = parseIp6(c.arg[8], e.newSrcAddr) && parseIp6(c.arg[10], e.newDstAddr);
        if (!ok) return 0;
    }
    int vrf = toInt(c.arg[2]);
    vrf2rib_entry *v = v4 ? vrf2rib4_get(vrf) : vrf2rib6_get(vrf);
    if (c.del) {
        natRemove(&v->nat, e);
        return 0;
    }
    if constexpr (v4)
        nat4_adjust(e);
    else
        nat6_adjust(e);
    natStore(&v->nat, e);
    return 0;
}

// ratein / rateout: port, bytes, interval.
int portRate(cmdLine &c, int32_t kind, int32_t port2vrf_entry::*field) {
    int32_t port = toInt(c.arg[2]);
    port2vrf_entry *p = port2vrf_for(port);
    if (c.del) {
        policer_clear(0, kind, port);
        liveStore(p->*field, 0);
        return 0;
    }
    policer_set(0, kind, port, readRate(c.arg[3], c.arg[4]));
    liveStore(p->*field, port);
    return 0;
}

// inqos / outqos: meter id, bytes, interval.
int meter(cmdLine &c, int32_t kind) {
    int32_t id = toInt(c.arg[2]);
    if (c.del)
        policer_clear(0, kind, id);
    else
        policer_set(0, kind, id, readRate(c.arg[3], c.arg[4]));
    return 0;
}

}  // namespace

extern "C" {
#pragma GCC visibility push(default)

int64_t readRate(const char *bytes, const char *interval) {
    double ms = rateNumber(interval);
    if (ms == 0.0) return 0;
    double r = rateNumber(bytes) * 100.0 / ms;
    if (!std::isfinite(r)) return 0;
    // beyond what the budget word holds (and beyond float's range)
    if (r >= 9.2e18) return INT64_MAX;
    if (r <= -9.2e18) return INT64_MIN;
    return int64_t(float(r));
}

void doStatRound_policer(policer_entry *policer) {
    int64_t allowance = std::atomic_ref<int64_t>(policer->allowance).load(std::memory_order_relaxed);
    std::atomic_ref<int64_t>(policer->available).store(allowance, std::memory_order_relaxed);
}

#pragma GCC visibility pop
}  // extern "C"

void policer_set(int32_t vrf, int32_t kind, int32_t id, int64_t allowance) {
    policer_entry e{vrf, kind, id, allowance, 0};
    if (policer_entry *old = table_lookup_t<policer_entry>(&policer_table, &e)) {
        // packet threads charge the live record: both words change atomically
        std::atomic_ref<int64_t>(old->allowance).store(allowance, std::memory_order_relaxed);
        std::atomic_ref<int64_t>(old->available).store(0, std::memory_order_relaxed);
        return;
    }
    table_add(&policer_table, &e);
}

void policer_clear(int32_t vrf, int32_t kind, int32_t id) {
    int32_t key[3] = {vrf, kind, id};
    table_del(&policer_table, key);
}

void policer_refillAll() {
    table_each<policer_entry>(&policer_table, [](policer_entry &p) { doStatRound_policer(&p); });
}

void nat4_adjust(nat4_entry &e) {
    int32_t a = addrPart(e.newSrcAddr) + addrPart(e.newDstAddr) - addrPart(e.srcAddr) - addrPart(e.dstAddr);
    e.ipSumAdj = fold2(a);
    e.l4SumAdj = fold2(l4Adjust(4, e.protocol, a, e.srcPort, e.dstPort, e.newSrcPort, e.newDstPort));
}

void nat6_adjust(nat6_entry &e) {
    int32_t a = 0;
    for (int i = 0; i < 4; i++)
        a += addrPart(e.newSrcAddr[i]) + addrPart(e.newDstAddr[i]) - addrPart(e.srcAddr[i]) - addrPart(e.dstAddr[i]);
    e.ipSumAdj = fold2(a);
    e.l4SumAdj = fold2(l4Adjust(6, e.protocol, a, e.srcPort, e.dstPort, e.newSrcPort, e.newDstPort));
}

int cmd_ratein(cmdLine &c) { return portRate(c, kPolicerPortIn, &port2vrf_entry::rateIn); }
int cmd_rateout(cmdLine &c) { return portRate(c, kPolicerPortOut, &port2vrf_entry::rateOut); }
int cmd_nattrns4(cmdLine &c) { return natLine<nat4_entry>(c); }
int cmd_nattrns6(cmdLine &c) { return natLine<nat6_entry>(c); }
int cmd_inqos(cmdLine &c) { return meter(c, kPolicerQosIn); }
int cmd_outqos(cmdLine &c) { return meter(c, kPolicerQosOut); }
