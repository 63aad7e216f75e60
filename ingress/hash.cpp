// One-shot flow hash of an Ethernet frame, for hosts that spread frames over
// packet threads before the pipeline runs.
#include "core/checksum.h"
#include "core/protocols.h"
#include "qarel.h"

// The frame must lie in a packet buffer: at most 58 bytes from its start are
// read (MAC pair, one VLAN tag, an SGT header and the IPv6 addresses), which a
// 69632-byte buffer always holds.
extern "C" int hashDataPacket(const unsigned char *frame) {
    uint32_t h = get32(frame) ^ get32(frame + 4) ^ get32(frame + 8);
    int ethertype = get16(frame + 12);
    const unsigned char *payload = frame + 14;
    if (ethertype == kEthVlan) {
        h ^= get16(frame + 14) & 0xfff;
        ethertype = get16(frame + 16);
        payload = frame + 18;
    }
    if (ethertype == kEthSgt) {
        ethertype = get16(payload + 6);
        payload += 8;
    }
    switch (ethertype) {
        case kEthIpv4:
            h ^= get32(payload + 12) ^ get32(payload + 16);
            break;
        case kEthIpv6:
            for (int i = 8; i < 40; i += 4) h ^= get32(payload + i);
            break;
        case kEthMpls:
            h ^= get32(payload) >> 12;
            break;
        case kEthPppoe:
            h ^= get16(payload + 2);
            break;
        default:
            break;
    }
    uint32_t t = (h >> 16) ^ (h & 0xffff);
    return int((t & 0xff) ^ (t >> 8));
}
