// MPLS forwarding: switches a labelled frame by its top label.
//
// Every label of the stack is looked up in the one global label table; the
// entry's code pops towards a VRF or a neighbour, swaps, swaps and pushes,
// terminates a pseudowire into a port, a bridge or the ingress pipeline, or
// punts.  A label stack entry is label (20 bits), traffic class (3),
// bottom-of-stack (1) and TTL (8), big-endian.
#include <cstring>

#include "core/checksum.h"
#include "ingress/ip.h"
#include "ingress/stages.h"
#include "state/tables.h"

namespace {

constexpr uint32_t kBottom = 0x100;     // bottom-of-stack bit
constexpr uint32_t kTcBottom = 0xF00;   // traffic class and bottom-of-stack
constexpr uint32_t kTc = 0xE00;         // traffic class alone
constexpr int kEthMacs = 12;

inline uint32_t withLabel(int32_t label, uint32_t rest) { return (uint32_t(label) & 0xFFFFFu) << 12 | rest; }

// Routes the IP payload at payload in VRF vrf by the entry's address family.
// Punts and drops of IP forwarding report the whole labelled frame, from the
// MPLS ethertype at pos.
void routePayload(packetContext *ctx, port2vrf_entry *prt, int iface, int vrf, int ipVersion, int pos,
                  int payload, int len) {
    if (ipVersion == 4)
        routeIpv4(ctx, vrf, prt, iface, pos, payload, len);
    else if (ipVersion == 6)
        routeIpv6(ctx, vrf, prt, iface, pos, payload, len);
    else
        doDrop(ctx, pos, len);
}

// Replicated labels (duplabel, code 7) and BIER (code 8), with the entry at
// label position e of the stack whose ethertype is at pos.  They are
// forwarded by the replication stage, which comes with multicast; until then
// such a label drops here, and only here.
void replicateLabel(packetContext *ctx, const mpls_entry &entry, port2vrf_entry *prt, int iface, int pos, int e,
                    int len) {
    doDrop(ctx, pos, len);
}

}  // namespace

void processMpls(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len) {
    unsigned char *d = ctx->data;
    // A drop counts the bytes from the ethertype position in front of the
    // label it failed on: the whole frame for the top label, the rest of the
    // stack and the payload for a deeper one.
    int e = pos + 2;
    for (;; e += 4) {
        if (!frameHas(e, 4, len)) break;
        uint32_t word = get32(d + e);
        uint32_t ttl = word & 0xFF;
        // TTL 0, 1 and 2 go to the control plane: the frame as it arrived
        if (ttl < 3) {
            doPunt(ctx, iface, pos, len, true);
            return;
        }
        int32_t label = int32_t(word >> 12);
        ctx->hash ^= uint32_t(label);
        auto *entry = table_lookup_t<mpls_entry>(&mpls_table, &label);
        if (entry == nullptr) break;
        countPacket(entry->packets, entry->bytes, len);
        bool bottom = (word & kBottom) != 0;
        switch (entry->command) {
            case 1:  // mylabel: pop into a VRF, or on with the next label
                if (bottom) {
                    routePayload(ctx, prt, iface, entry->vrf, entry->ipVersion, pos, e + 4, len);
                    return;
                }
                if (!frameHas(e + 4, 4, len)) break;
                d[e + 7] = uint8_t(ttl);
                continue;
            case 2:  // unlabel: pop and send to a neighbour
                if (bottom) {
                    int type = entry->ipVersion == 4 ? 0x0800 : entry->ipVersion == 6 ? 0x86dd : 0;
                    if (type == 0) break;
                    sendToNeighbour(ctx, entry->nexthop, e + 4, len, type);
                    return;
                }
                if (!frameHas(e + 4, 4, len)) break;
                d[e + 7] = uint8_t(ttl - 1);
                sendToNeighbour(ctx, entry->nexthop, e + 4, len, 0x8847);
                return;
            case 3:  // label: swap
                if (!headroomFor(e, 2)) break;
                put32(d + e, withLabel(entry->label1, (word & kTcBottom) | (ttl - 1)));
                sendToNeighbour(ctx, entry->nexthop, e, len, 0x8847);
                return;
            case 4:  // xconnect: the pseudowire's frame leaves a port
                if (!frameHas(e + 4, kEthMacs + 2, len)) break;
                memcpy(ctx->hdr, d + e + 4, kEthMacs);
                send2subif(ctx, entry->port, e + 16, len, 0x8847);
                return;
            case 5:  // bridgelabel: the pseudowire's frame is bridged
                if (!frameHas(e + 4, kEthMacs + 2, len)) break;
                memcpy(ctx->hdr, d + e + 4, kEthMacs);
                processBridge(ctx, entry->port, iface, e + 18, len, 0x8847);
                return;
            case 6:  // cpulabel
                doPunt(ctx, iface, pos, len, false);
                return;
            case 7:
            case 8:
                replicateLabel(ctx, *entry, prt, iface, pos, e, len);
                return;
            case 9:  // vpnlabel: replace, then push one more on top
                if (!headroomFor(e, 4 + 2)) break;
                put32(d + e, withLabel(entry->label2, (word & kTcBottom) | (ttl - 1)));
                put32(d + e - 4, withLabel(entry->label1, (word & kTc) | (ttl - 1)));
                sendToNeighbour(ctx, entry->nexthop, e - 4, len, 0x8847);
                return;
            case 10:  // pwhelab: the frame re-enters as received on a port
                if (!frameHas(e + 4, kEthMacs + 2, len)) break;
                memcpy(ctx->hdr, d + e + 4, kEthMacs);
                memcpy(d + QAREL_HEADROOM, d + e + 4, kEthMacs);
                processFrom(ctx, entry->port, e + 16, len);
                return;
            default:
                break;
        }
        break;
    }
    doDrop(ctx, e - 2, len);
}
