// One-shot flow hash of an Ethernet frame, for hosts that spread frames over
// packet threads before the pipeline runs.
#include "core/checksum.h"
#include "core/headers.h"
#include "core/protocols.h"
#include "egress/subif.h"
#include "qarel.h"

// The frame must lie in a packet buffer: at most 58 bytes from its start are
// read (MAC pair, one VLAN tag, an SGT header and the IPv6 addresses), which a
// 69632-byte buffer always holds.
extern "C" int hashDataPacket(const unsigned char *frame) {
    uint32_t h = get32(frame) ^ get32(frame + 4) ^ get32(frame + 8);
    int ethertype = get16(frame + EthHeader::kType);
    const unsigned char *payload = frame + EthHeader::kSize;
    if (ethertype == kEthVlan) {
        h ^= uint32_t(VlanTag::id(frame + EthHeader::kType));
        ethertype = get16(frame + EthHeader::kType + VlanTag::kSize);
        payload += VlanTag::kSize;
    }
    if (ethertype == kEthSgt) {
        // the SGT header from its ethertype on, then the payload's ethertype
        ethertype = get16(payload + kSgtHeaderSize - 2);
        payload += kSgtHeaderSize;
    }
    switch (ethertype) {
        case kEthIpv4:
            h ^= Ipv4Header::src(payload) ^ Ipv4Header::dst(payload);
            break;
        case kEthIpv6:
            for (int i = Ipv6Header::kSrc; i < Ipv6Header::kSize; i += 4) h ^= get32(payload + i);
            break;
        case kEthMpls:
            h ^= uint32_t(MplsLabel::label(get32(payload)));
            break;
        case kEthPppoe:
            h ^= get16(payload + PppoeHeader::kSession);
            break;
        default:
            break;
    }
    uint32_t t = (h >> 16) ^ (h & 0xffff);
    return int((t & 0xff) ^ (t >> 8));
}
