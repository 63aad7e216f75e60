// Tunnel receive entries, keyed by the received packet's
// (source port, destination port, source address, destination address, protocol).
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "core/counters.h"

extern "C" {

constexpr int kTunKeySize = 384;

struct tun4_entry {
    int32_t srcPort;   // key 1: remote UDP port, 0 if not UDP
    int32_t dstPort;   // key 2: local UDP port
    uint32_t srcAddr;  // key 3: remote end
    uint32_t dstAddr;  // key 4: local end
    int32_t protocol;  // key 5
    int32_t kind;      // decapsulation kind 1..15
    CounterId counters;  // one pair: packets, bytes
    int32_t aclport;    // tunnel interface
    int32_t neighbour;  // transmit neighbour of the tunnel
    // receive keys
    unsigned char decrKey[kTunKeySize];
    unsigned char hmacKey[kTunKeySize];
    int32_t encrKeyLen;
    int32_t hmacKeyLen;
    int32_t encrBlockLen;
    int32_t encrTagLen;
    int32_t hashLen;
    const EVP_CIPHER *cipher;
    const EVP_MD *digest;
};

struct tun6_entry {
    int32_t srcPort;
    int32_t dstPort;
    uint32_t srcAddr[4];
    uint32_t dstAddr[4];
    int32_t protocol;
    int32_t kind;
    CounterId counters;  // one pair: packets, bytes
    int32_t aclport;
    int32_t neighbour;
    unsigned char decrKey[kTunKeySize];
    unsigned char hmacKey[kTunKeySize];
    int32_t encrKeyLen;
    int32_t hmacKeyLen;
    int32_t encrBlockLen;
    int32_t encrTagLen;
    int32_t hashLen;
    const EVP_CIPHER *cipher;
    const EVP_MD *digest;
};

}  // extern "C"

constexpr int kTun4KeyWords = 5;
constexpr int kTun6KeyWords = 11;
