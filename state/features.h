// The per-port, per-sub-interface and per-VRF features, declared once.
// Each entry names the step that runs it, the predicate that says it is on
// for a record and a command line that switches it on.  The express-lane
// permission of a port (state/direct.cpp) is computed from this table by one
// loop, and every step of the full path that runs a feature names its entry
// (featureOn / featureRuns below), so an entry cannot go missing from one
// side without the build or a test noticing.
//
// Adding a feature: an enumerator in Feature, its entry in kFeatures (same
// order), and featureOn / featureRuns at the step that runs it.  The
// express-lane tests (tests/scenario/express_test.cpp) pick the entry up
// from the table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/live.h"
#include "state/direct.h"
#include "state/port.h"
#include "state/route.h"
#include "state/subif.h"
#include "state/tables.h"

// Where a feature runs: on every frame received on the port, in the IPv4 or
// IPv6 input step of a frame received on the port, in the VRF of the port
// for one family, in the IPv4 or IPv6 output step towards the port, or on
// every frame sent out of the port.
enum class FeatureStep : uint8_t { InputPort, Input4, Input6, Vrf4, Vrf6, Output4, Output6, OutputPort };

enum class Feature : uint8_t {
    RateIn, MacsecIn, SgtTagIn, SgtSet, Monitor,
    Pmtud4In, Mss4In, Verify4, TtlSet4In, InAcl4, InQos4,
    Pmtud6In, Mss6In, Verify6, TtlSet6In, InAcl6, InQos6,
    Sampler4, Flowspec4, Nat4, Pbr4,
    Sampler6, Flowspec6, Nat6, Pbr6,
    Pmtud4Out, Mss4Out, TtlSet4Out, OutAcl4, OutQos4,
    Pmtud6Out, Mss6Out, TtlSet6Out, OutAcl6, OutQos6,
    RateOut, SgtTagOut, MacsecOut, VlanOut, Bundle,
    count
};

// The records a predicate reads: the port's and, for the VRF steps, the
// port's VRF of the step's family (null when there is none).
using FeaturePredicate = bool (*)(const port2vrf_entry &port, const vrf2rib_entry *vrf);

struct FeatureEntry {
    Feature id;
    const char *name;
    FeatureStep step;
    FeaturePredicate on;
    // A command line that switches the feature on: PORT stands for the
    // port's id, VRF for its VRF.
    const char *sample;
};

namespace featurepred {

inline bool created(const table_head &list) {
    return std::atomic_ref<unsigned char *>(const_cast<unsigned char *&>(list.records))
               .load(std::memory_order_acquire) != nullptr;
}

inline bool vlanOut(const port2vrf_entry &p, const vrf2rib_entry *) {
    vlanout_entry k{};
    k.subif = p.port;
    return table_lookup(&vlanout_table, &k) != nullptr;
}

inline bool bundle(const port2vrf_entry &p, const vrf2rib_entry *) {
    bundle_entry k{};
    k.id = p.port;
    return table_lookup(&bundle_table, &k) != nullptr;
}

}  // namespace featurepred

#define QAREL_PORT_ON(expr) [](const port2vrf_entry &p, const vrf2rib_entry *) { return expr; }
#define QAREL_VRF_ON(expr) [](const port2vrf_entry &, const vrf2rib_entry *v) { return v != nullptr && (expr); }
#define QAREL_PERMIT4 " 10 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0"
#define QAREL_PERMIT6 " 10 permit 0 0 :: :: :: :: 0 0 0 0 0 0 0 0 0 0"
#define QAREL_MACSEC_KEYS \
    " 000102030405060708090a0b0c0d0e0f 101112131415161718191a1b1c1d1e1f 2021222324252627 2829202122232425 00 00"

inline constexpr FeatureEntry kFeatures[] = {
    {Feature::RateIn, "rate in", FeatureStep::InputPort, QAREL_PORT_ON(liveLoad(p.rateIn) != 0),
     "ratein add PORT 200 100"},
    {Feature::MacsecIn, "macsec in", FeatureStep::InputPort, QAREL_PORT_ON(liveLoad(p.macsecEthtype) != 0),
     "macsec add PORT 35045 1 0 16 3 aes128gcm none" QAREL_MACSEC_KEYS},
    {Feature::SgtTagIn, "sgt tag in", FeatureStep::InputPort, QAREL_PORT_ON(liveLoad(p.sgtTag) != 0),
     "sgttag add PORT"},
    {Feature::SgtSet, "sgt set", FeatureStep::InputPort, QAREL_PORT_ON(liveLoad(p.sgtSet) >= 0), "sgtset add PORT 5"},
    {Feature::Monitor, "monitor", FeatureStep::InputPort, QAREL_PORT_ON(liveLoad(p.monitorPort) >= 0),
     "monitor add PORT 3 0 0 1 64"},

    {Feature::Pmtud4In, "pmtud4 in", FeatureStep::Input4, QAREL_PORT_ON(liveLoad(p.pmtud4in) > 0),
     "pmtud4in add PORT 60"},
    {Feature::Mss4In, "tcpmss4 in", FeatureStep::Input4, QAREL_PORT_ON(liveLoad(p.tcpmss4in) > 0),
     "tcpmss4in add PORT 1000"},
    {Feature::Verify4, "verify4", FeatureStep::Input4, QAREL_PORT_ON(liveLoad(p.verify4) > 0), "verify4 add PORT 1"},
    {Feature::TtlSet4In, "ttlset4 in", FeatureStep::Input4, QAREL_PORT_ON(liveLoad(p.ttlset4in) > 0),
     "ttlset4in add PORT 9"},
    {Feature::InAcl4, "inacl4", FeatureStep::Input4, QAREL_PORT_ON(featurepred::created(p.inacl4)),
     "inacl4 add PORT" QAREL_PERMIT4},
    {Feature::InQos4, "inqos4", FeatureStep::Input4, QAREL_PORT_ON(featurepred::created(p.inqos4)),
     "inqos4 add PORT 5" QAREL_PERMIT4},

    {Feature::Pmtud6In, "pmtud6 in", FeatureStep::Input6, QAREL_PORT_ON(liveLoad(p.pmtud6in) > 0),
     "pmtud6in add PORT 60"},
    {Feature::Mss6In, "tcpmss6 in", FeatureStep::Input6, QAREL_PORT_ON(liveLoad(p.tcpmss6in) > 0),
     "tcpmss6in add PORT 1000"},
    {Feature::Verify6, "verify6", FeatureStep::Input6, QAREL_PORT_ON(liveLoad(p.verify6) > 0), "verify6 add PORT 1"},
    {Feature::TtlSet6In, "ttlset6 in", FeatureStep::Input6, QAREL_PORT_ON(liveLoad(p.ttlset6in) > 0),
     "ttlset6in add PORT 9"},
    {Feature::InAcl6, "inacl6", FeatureStep::Input6, QAREL_PORT_ON(featurepred::created(p.inacl6)),
     "inacl6 add PORT" QAREL_PERMIT6},
    {Feature::InQos6, "inqos6", FeatureStep::Input6, QAREL_PORT_ON(featurepred::created(p.inqos6)),
     "inqos6 add PORT 5" QAREL_PERMIT6},

    {Feature::Sampler4, "sampler4", FeatureStep::Vrf4, QAREL_VRF_ON(liveLoad(v->sampler) > 0), "sampler4 add VRF 1"},
    {Feature::Flowspec4, "flowspec4", FeatureStep::Vrf4, QAREL_VRF_ON(featurepred::created(v->flowspec)),
     "flowspec4 add VRF x 1e12 100" QAREL_PERMIT4},
    {Feature::Nat4, "nat4", FeatureStep::Vrf4, QAREL_VRF_ON(featurepred::created(v->natCfg)),
     "natcfg4 add VRF" QAREL_PERMIT4},
    {Feature::Pbr4, "pbr4", FeatureStep::Vrf4, QAREL_VRF_ON(featurepred::created(v->pbr)),
     "pbr4norm add VRF x x" QAREL_PERMIT4},

    {Feature::Sampler6, "sampler6", FeatureStep::Vrf6, QAREL_VRF_ON(liveLoad(v->sampler) > 0), "sampler6 add VRF 1"},
    {Feature::Flowspec6, "flowspec6", FeatureStep::Vrf6, QAREL_VRF_ON(featurepred::created(v->flowspec)),
     "flowspec6 add VRF x 1e12 100" QAREL_PERMIT6},
    {Feature::Nat6, "nat6", FeatureStep::Vrf6, QAREL_VRF_ON(featurepred::created(v->natCfg)),
     "natcfg6 add VRF" QAREL_PERMIT6},
    {Feature::Pbr6, "pbr6", FeatureStep::Vrf6, QAREL_VRF_ON(featurepred::created(v->pbr)),
     "pbr6norm add VRF x x" QAREL_PERMIT6},

    {Feature::Pmtud4Out, "pmtud4 out", FeatureStep::Output4, QAREL_PORT_ON(liveLoad(p.pmtud4out) > 0),
     "pmtud4out add PORT 60"},
    {Feature::Mss4Out, "tcpmss4 out", FeatureStep::Output4, QAREL_PORT_ON(liveLoad(p.tcpmss4out) > 0),
     "tcpmss4out add PORT 1000"},
    {Feature::TtlSet4Out, "ttlset4 out", FeatureStep::Output4, QAREL_PORT_ON(liveLoad(p.ttlset4out) > 0),
     "ttlset4out add PORT 9"},
    {Feature::OutAcl4, "outacl4", FeatureStep::Output4, QAREL_PORT_ON(featurepred::created(p.outacl4)),
     "outacl4 add PORT" QAREL_PERMIT4},
    {Feature::OutQos4, "outqos4", FeatureStep::Output4, QAREL_PORT_ON(featurepred::created(p.outqos4)),
     "outqos4 add PORT 5" QAREL_PERMIT4},

    {Feature::Pmtud6Out, "pmtud6 out", FeatureStep::Output6, QAREL_PORT_ON(liveLoad(p.pmtud6out) > 0),
     "pmtud6out add PORT 60"},
    {Feature::Mss6Out, "tcpmss6 out", FeatureStep::Output6, QAREL_PORT_ON(liveLoad(p.tcpmss6out) > 0),
     "tcpmss6out add PORT 1000"},
    {Feature::TtlSet6Out, "ttlset6 out", FeatureStep::Output6, QAREL_PORT_ON(liveLoad(p.ttlset6out) > 0),
     "ttlset6out add PORT 9"},
    {Feature::OutAcl6, "outacl6", FeatureStep::Output6, QAREL_PORT_ON(featurepred::created(p.outacl6)),
     "outacl6 add PORT" QAREL_PERMIT6},
    {Feature::OutQos6, "outqos6", FeatureStep::Output6, QAREL_PORT_ON(featurepred::created(p.outqos6)),
     "outqos6 add PORT 5" QAREL_PERMIT6},

    {Feature::RateOut, "rate out", FeatureStep::OutputPort, QAREL_PORT_ON(liveLoad(p.rateOut) != 0),
     "rateout add PORT 200 100"},
    {Feature::SgtTagOut, "sgt tag out", FeatureStep::OutputPort, QAREL_PORT_ON(liveLoad(p.sgtTag) != 0),
     "sgttag add PORT"},
    {Feature::MacsecOut, "macsec out", FeatureStep::OutputPort, QAREL_PORT_ON(liveLoad(p.macsecEthtype) != 0),
     "macsec add PORT 35045 1 0 16 3 aes128gcm none" QAREL_MACSEC_KEYS},
    {Feature::VlanOut, "vlan out", FeatureStep::OutputPort, &featurepred::vlanOut, "portvlan add PORT 2 7"},
    {Feature::Bundle, "bundle", FeatureStep::OutputPort, &featurepred::bundle, "portbundle add PORT 0 2"},
};

#undef QAREL_PORT_ON
#undef QAREL_VRF_ON
#undef QAREL_PERMIT4
#undef QAREL_PERMIT6
#undef QAREL_MACSEC_KEYS

constexpr size_t kFeatureCount = sizeof(kFeatures) / sizeof(kFeatures[0]);

constexpr bool featuresInOrder() {
    for (size_t i = 0; i < kFeatureCount; i++)
        if (size_t(kFeatures[i].id) != i) return false;
    return kFeatureCount == size_t(Feature::count);
}
static_assert(featuresInOrder(), "kFeatures holds one entry per Feature, in enumerator order");

constexpr const FeatureEntry &featureEntry(Feature f) { return kFeatures[size_t(f)]; }

// The express-lane permission bits (state/direct.h) a feature of the step
// takes away while it is on.
constexpr uint32_t featureBlocks(FeatureStep s) {
    switch (s) {
        case FeatureStep::InputPort:
            return kExpressIn4 | kExpressIn6;
        case FeatureStep::Input4:
        case FeatureStep::Vrf4:
            return kExpressIn4;
        case FeatureStep::Input6:
        case FeatureStep::Vrf6:
            return kExpressIn6;
        case FeatureStep::Output4:
            return kExpressOut4 | kExpressHand4;
        case FeatureStep::Output6:
            return kExpressOut6 | kExpressHand6;
        case FeatureStep::OutputPort:
            return kExpressOut4 | kExpressOut6;
    }
    return 0;
}

// The steps that ran each feature, filled before main by the featureRuns
// marks of the packet path (features.cpp); tests check that every entry is
// run by its step.
void featureRunBy(Feature f, FeatureStep s);
// Bit i: step i runs feature f.
uint32_t featureRunners(Feature f);

template <Feature F, FeatureStep S>
struct FeatureRunMark {
    static inline const bool marked = (featureRunBy(F, S), true);
};

// Marks the step S as the one that runs feature F (no code on the packet
// path): the step must be the entry's.
template <FeatureStep S, Feature F>
inline void featureRuns() {
    static_assert(featureEntry(F).step == S, "a feature runs in the step its entry names");
    (void)&FeatureRunMark<F, S>::marked;
}

// featureRuns, and whether the feature is on for the records.
template <FeatureStep S, Feature F>
inline bool featureOn(const port2vrf_entry &port, const vrf2rib_entry *vrf = nullptr) {
    featureRuns<S, F>();
    constexpr FeaturePredicate on = featureEntry(F).on;
    return on(port, vrf);
}

// The family's feature or step of a pair.
template <int Family>
constexpr Feature byFamilyFeature(Feature f4, Feature f6) {
    return Family == 4 ? f4 : f6;
}
