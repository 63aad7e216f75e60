// Sub-interface records: VLAN tags, bundles and hairpins, PPPoE sessions.
#pragma once

#include <cstdint>

#include "core/counters.h"

extern "C" {

struct vlanin_entry {
    int32_t vlan;   // key 1: received tag
    int32_t port;   // key 2: interface the tag arrives on
    int32_t subif;  // sub-interface the frame continues as
    CounterId counters;  // one pair: packets, bytes
};

struct vlanout_entry {
    int32_t subif;      // key
    int32_t vlan;       // tag pushed first
    int32_t outerVlan;  // QinQ outer tag, 0 for single tags
    int32_t port;
    int32_t viaSubif;   // QinQ intermediate sub-interface, 0 for single tags
    CounterId counters;  // one pair: packets, bytes
};

struct bundle_entry {
    int32_t id;       // key
    int32_t command;  // kBundleMembers or kBundleHairpin
    CounterId counters;  // one pair: packets, bytes
    int32_t members[16];  // member port per hash bucket
};

struct pppoe_entry {
    int32_t port;     // key 1: interface the frames arrive on
    int32_t session;  // key 2
    int32_t aclport;  // PPPoE sub-interface
    int32_t neighbor; // neighbour sending into the session
    CounterId counters;  // one pair: packets, bytes
};

}  // extern "C"

constexpr int kVlaninKeyWords = 2;
constexpr int kVlanoutKeyWords = 1;
constexpr int kBundleKeyWords = 1;
// Codes of bundle_entry.
enum : int32_t { kBundleMembers = 1, kBundleHairpin = 2 };
constexpr int kPppoeKeyWords = 2;
