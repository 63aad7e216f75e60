// Access list entries and inspected flows.  An ACL list is a keyed table of
// entries keyed by sequence; a packet key has the layout of its family's entry.
#pragma once

#include <cstdint>

#include "core/counters.h"
#include "core/table.h"
#include "runtime/convert.h"

extern "C" {

struct ace4_entry {
    int32_t sequence;  // key
    int32_t action;    // 0 permit, 1 deny, 2 punt
    CounterId counter;  // frames that matched this entry, and their bytes
    // policy routing (pbrNexthop is the meter id in QoS lists)
    int32_t pbrCommand;
    int32_t pbrVrf;
    int32_t pbrNexthop;
    int32_t pbrLabel;
    // value/mask pairs, host order
    uint32_t srcAddr;
    uint32_t srcMask;
    uint32_t dstAddr;
    uint32_t dstMask;
    int32_t protocol;
    int32_t protocolMask;
    int32_t srcPort;
    int32_t srcPortMask;
    int32_t dstPort;
    int32_t dstPortMask;
    int32_t tos;
    int32_t tosMask;
    int32_t flow;
    int32_t flowMask;
    int32_t sgt;
    int32_t sgtMask;
};

struct ace6_entry {
    int32_t sequence;
    int32_t action;
    CounterId counter;
    int32_t pbrCommand;
    int32_t pbrVrf;
    int32_t pbrNexthop;
    int32_t pbrLabel;
    // addresses as four host-order words, most significant first
    uint32_t srcAddr[4];
    uint32_t srcMask[4];
    uint32_t dstAddr[4];
    uint32_t dstMask[4];
    int32_t protocol;
    int32_t protocolMask;
    int32_t srcPort;
    int32_t srcPortMask;
    int32_t dstPort;
    int32_t dstPortMask;
    int32_t tos;  // traffic class
    int32_t tosMask;
    int32_t flow;  // flow label
    int32_t flowMask;
    int32_t sgt;
    int32_t sgtMask;
};

// A flow in the orientation of frames received on the port.
struct insp4_entry {
    // key: five words
    int32_t srcPort;
    int32_t dstPort;
    uint32_t srcAddr;
    uint32_t dstAddr;
    int32_t protocol;
    // two pairs: counter received on the port, counter + 1 sent out of it
    CounterId counter;
};

struct insp6_entry {
    // key: eleven words
    int32_t srcPort;
    int32_t dstPort;
    uint32_t srcAddr[4];
    uint32_t dstAddr[4];
    int32_t protocol;
    // two pairs: counter received on the port, counter + 1 sent out of it
    CounterId counter;
};

}  // extern "C"

// The flow of an inspect or a translation line: protocol (token 3), source
// address and port (4, 5), destination address and port (6, 7), into the
// leading fields both records share.  False when an address does not parse.
template <class Rec>
inline bool readFlowKey(char **arg, Rec &e) {
    e.protocol = toInt(arg[3]);
    e.srcPort = toInt(arg[5]);
    e.dstPort = toInt(arg[7]);
    if constexpr (sizeof(e.srcAddr) == 4)
        return parseIp4(arg[4], e.srcAddr) && parseIp4(arg[6], e.dstAddr);
    else
        return parseIp6(arg[4], e.srcAddr) && parseIp6(arg[6], e.dstAddr);
}

constexpr int kAclKeyWords = 1;

// Actions of an entry; any other value behaves like a deny.
enum : int32_t {
    kAclPermit = 0,
    kAclDeny = 1,
    kAclPunt = 2,
};

// Policy-routing commands of an entry whose action permits.
enum : int32_t {
    kPbrNormal = 1,   // route as usual
    kPbrVrf = 2,      // route in VRF pbrVrf instead
    kPbrNexthop = 3,  // send to neighbour pbrNexthop
    kPbrLabel = 4,    // push pbrLabel and send to pbrNexthop
};
constexpr int kInsp4KeyWords = 5;
constexpr int kInsp6KeyWords = 11;

// Insp counter pairs, relative to insp4_entry::counter / insp6_entry::counter.
constexpr CounterId kInspRx = 0;
constexpr CounterId kInspTx = 1;

extern "C" {
#pragma GCC visibility push(default)
// "permit" 0, "punt" 2, any other text 1 (deny).
int readAclMod(const char *text);
// Fill an entry from the tokens of a list line; tok is positioned so that
// tok[2] is the sequence, tok[3] the action and tok[4..19] the value/mask
// pairs (protocol, addresses, ports, tos, flow, sgt).  Fields outside these
// keep their contents.  Returns 0, or 1 when an address or mask does not
// parse (the entry is then partly filled and must not be stored).
int readAcl4(ace4_entry *entry, char **tok);
int readAcl6(ace6_entry *entry, char **tok);
// Sets up an empty list for IPv4 (IPv6) entries when it has no storage.
// Command thread only.
void acl4init(table_head *list);
void acl6init(table_head *list);
#pragma GCC visibility pop
}

// Command thread only: stores entry in list (replacing the same sequence,
// whose counter is released; the stored entry gets a fresh one), or removes
// the sequence with its counter.
void acl_store(table_head *list, ace4_entry &entry);
void acl_store(table_head *list, ace6_entry &entry);
void acl_remove(table_head *list, int32_t sequence);
// Releases the counters of every entry of a list (before the list goes).
void acl_releaseAll(table_head *list);
// The same for an inspection table.
void insp_releaseAll(table_head *list);
