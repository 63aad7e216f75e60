// Access-list matching and the procedures applied to IP packets at fixed
// points of forwarding: filters with their inspection tables, policed lists
// (QoS, flowspec), NAT and the TCP MSS clamp.
//
// A list is a keyed table of ace4_entry / ace6_entry sorted by sequence; a
// list that was never created has no record storage and lets everything
// pass.  The packet key has the layout of its family's entry with only the
// value fields filled.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "core/checksum.h"
#include "core/counters.h"
#include "core/headers.h"
#include "core/protocols.h"
#include "core/table.h"
#include "core/trace.h"
#include "state/acl.h"
#include "state/policer.h"

extern "C" {
#pragma GCC visibility push(default)
// 0 when every value/mask pair of the entry matches the key, 1 otherwise.
int acl4_matcher(const ace4_entry *key, const ace4_entry *entry);
int acl6_matcher(const ace6_entry *key, const ace6_entry *entry);
// Clamps the MSS option of the TCP header at tp to clamp (SYN segments);
// end is the offset where the frame's data ends.
void adjustMss(unsigned char *data, int tp, int end, int clamp);
#pragma GCC visibility pop
}

// What a filter step decides.
enum class Verdict { pass, puntBudget, puntFree, drop };

inline bool listCreated(const table_head &list) {
    return std::atomic_ref<unsigned char *>(const_cast<unsigned char *&>(list.records))
               .load(std::memory_order_acquire) != nullptr;
}

// The packet key of an IPv4 header at h: addresses, protocol, tos, flow
// (the identification field) and the SGT word; the ports come from
// packetKeyPorts.
inline void packetKey4(const unsigned char *h, int32_t sgt, ace4_entry &key) {
    memset(&key, 0, sizeof(key));
    key.srcAddr = Ipv4Header::src(h);
    key.dstAddr = Ipv4Header::dst(h);
    key.protocol = Ipv4Header::protocol(h);
    key.tos = h[Ipv4Header::kTos];
    key.flow = get16(h + Ipv4Header::kId);
    key.sgt = sgt;
}

// The packet key of an IPv6 header at h whose payload protocol is next
// (after a fragment header, if any): traffic class as tos, flow label.
inline void packetKey6(const unsigned char *h, int next, int32_t sgt, ace6_entry &key) {
    memset(&key, 0, sizeof(key));
    for (int i = 0; i < 4; i++) {
        key.srcAddr[i] = get32(h + Ipv6Header::kSrc + 4 * i);
        key.dstAddr[i] = get32(h + Ipv6Header::kDst + 4 * i);
    }
    key.protocol = next;
    key.tos = (h[0] & 0x0f) << 4 | h[1] >> 4;
    key.flow = int32_t(get32(h) & 0xfffff);
    key.sgt = sgt;
}

// Ports of the packet key from the transport header at tp, when its bytes
// lie before end: TCP and UDP ports, or the ICMP echo identifier in both
// (they cancel out in the flow hash).
template <class Ace>
inline void packetKeyPorts(const unsigned char *d, int tp, int end, Ace &key) {
    if (tp < 0) return;
    // TCP and UDP have their ports at the same offsets
    if (key.protocol == kIpTcp || key.protocol == kIpUdp) {
        if (tp + UdpHeader::kDstPort + 2 > end) return;
        key.srcPort = get16(d + tp + UdpHeader::kSrcPort);
        key.dstPort = get16(d + tp + UdpHeader::kDstPort);
    } else if (key.protocol == kIpIcmp || key.protocol == kIpIcmp6) {
        if (tp + IcmpHeader::kId + 2 > end) return;
        key.srcPort = key.dstPort = get16(d + tp + IcmpHeader::kId);
    }
}

// What a packet key adds to the flow hash word.
inline uint32_t packetKeyHash(const ace4_entry &k) {
    return k.srcAddr ^ k.dstAddr ^ uint32_t(k.protocol) ^ uint32_t(k.srcPort) ^ uint32_t(k.dstPort);
}
inline uint32_t packetKeyHash(const ace6_entry &k) {
    uint32_t x = uint32_t(k.protocol) ^ uint32_t(k.srcPort) ^ uint32_t(k.dstPort);
    for (int i = 0; i < 4; i++) x ^= k.srcAddr[i] ^ k.dstAddr[i];
    return x;
}

// 0 when the value fields an entry of either family shares with the other
// match the key under the entry's masks, 1 otherwise.
template <class Ace>
inline int aclMatchFields(const Ace &key, const Ace &e) {
    if ((key.protocol & e.protocolMask) != e.protocol) return 1;
    if ((key.srcPort & e.srcPortMask) != e.srcPort) return 1;
    if ((key.dstPort & e.dstPortMask) != e.dstPort) return 1;
    if ((key.tos & e.tosMask) != e.tos) return 1;
    if ((key.flow & e.flowMask) != e.flow) return 1;
    if ((key.sgt & e.sgtMask) != e.sgt) return 1;
    return 0;
}

// 0 when every value/mask pair of the entry matches the key, 1 otherwise.
inline int aclMatch(const ace4_entry &key, const ace4_entry &e) {
    if (aclMatchFields(key, e) != 0) return 1;
    if ((key.srcAddr & e.srcMask) != e.srcAddr) return 1;
    if ((key.dstAddr & e.dstMask) != e.dstAddr) return 1;
    return 0;
}

inline int aclMatch(const ace6_entry &key, const ace6_entry &e) {
    if (aclMatchFields(key, e) != 0) return 1;
    for (int i = 0; i < 4; i++) {
        if ((key.srcAddr[i] & e.srcMask[i]) != e.srcAddr[i]) return 1;
        if ((key.dstAddr[i] & e.dstMask[i]) != e.dstAddr[i]) return 1;
    }
    return 0;
}

// The first entry (ascending sequence) that matches, counted with 1 and
// bytes; null when none does.
template <class Ace>
inline Ace *search_ace(const table_head &list, const Ace &key, int bytes) {
    unsigned char *recs = table_records(&list);
    int count = table_arrayCount(recs);
    for (int i = 0; i < count; i++) {
        Ace &e = *reinterpret_cast<Ace *>(recs + size_t(i) * size_t(list.recordSize));
        if (aclMatch(key, e) != 0) continue;
        counterCount(e.counter, bytes);
        if (traceOn()) traceAppend(TraceStage::Acl, e.action, e.sequence, -1);
        return &e;
    }
    if (traceOn()) traceAppend(TraceStage::Acl, 1, -1, -1);
    return nullptr;
}

// The action of the first matching entry; 1 (deny) without a match.
template <class Ace>
inline int apply_acl(const table_head &list, const Ace &key, int bytes) {
    Ace *e = search_ace(list, key, bytes);
    return e == nullptr ? 1 : e->action;
}

// Inspection key of the packet: inbound as received, outbound reversed.
template <class Ace, class Insp>
inline void inspKey(const Ace &key, bool inbound, Insp &k) {
    k.srcPort = inbound ? key.srcPort : key.dstPort;
    k.dstPort = inbound ? key.dstPort : key.srcPort;
    if constexpr (sizeof(k.srcAddr) == 4) {
        k.srcAddr = inbound ? key.srcAddr : key.dstAddr;
        k.dstAddr = inbound ? key.dstAddr : key.srcAddr;
    } else {
        for (int i = 0; i < 4; i++) {
            k.srcAddr[i] = inbound ? key.srcAddr[i] : key.dstAddr[i];
            k.dstAddr[i] = inbound ? key.dstAddr[i] : key.srcAddr[i];
        }
    }
    k.protocol = key.protocol;
}

// Filter with inspection: a flow in the interface's inspection table passes,
// otherwise the list decides (deny and no match punt within the budget).
template <class Ace, class Insp>
inline Verdict filterInspect(const table_head &list, const table_head &insp, const Ace &key, bool inbound,
                             bool fragment, int len, int bytes) {
    if (!listCreated(list)) return Verdict::pass;
    if (fragment) return Verdict::puntBudget;
    // The flow table is set up by the first inspect line while packets may
    // be here: its shape fields are read only once its storage is seen.
    if (listCreated(insp)) {
        Insp k;
        inspKey(key, inbound, k);
        if (Insp *f = table_lookup_t<Insp>(&insp, &k)) {
            counterCount(f->counter + (inbound ? kInspRx : kInspTx), len);
            return Verdict::pass;
        }
    }
    if (table_count(&list) == 0) return Verdict::puntBudget;
    int action = apply_acl(list, key, bytes);
    if (action == kAclPermit) return Verdict::pass;
    if (action == kAclPunt) return Verdict::puntFree;
    return Verdict::puntBudget;
}

// The match and the policer of a created policed list (policedList).
template <class Ace>
Verdict policedListMatch(const table_head &list, int32_t kind, int32_t vrf, const Ace &key, bool fragment,
                         int bytes) {
    bool flowspec = kind == kPolicerFlow4 || kind == kPolicerFlow6;
    if (fragment && !flowspec) return Verdict::puntBudget;
    if (table_count(&list) == 0) return Verdict::pass;
    Ace *e = search_ace(list, key, bytes);
    if (e == nullptr || e->action != kAclPermit) return Verdict::pass;
    return policerTake(vrf, kind, flowspec ? e->sequence : e->pbrNexthop, bytes) ? Verdict::pass : Verdict::drop;
}

// Policed list (the QoS kinds punt fragments, the flowspec kinds take them):
// the first matching permit entry is policed.  A list never created passes
// without a call: most ports have none.
template <class Ace>
inline Verdict policedList(const table_head &list, int32_t kind, int32_t vrf, const Ace &key, bool fragment,
                           int bytes) {
    if (!listCreated(list)) return Verdict::pass;
    return policedListMatch(list, kind, vrf, key, fragment, bytes);
}

// checksum - adj with end-around carry, on the stored checksum at p.
inline void checksumSub(unsigned char *p, int32_t adj) {
    uint32_t v = uint32_t(loadHost16(p)) - uint32_t(adj);
    storeHost16(p, checksumFold(v));
}
