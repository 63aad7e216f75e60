// The packet thread's keyed cipher contexts (egress/crypt.cpp): a
// direct-mapped table indexed by the key record's storage slot and
// direction, each entry keyed once from the record of its generation.  Only
// the owning thread reads or writes it; a record that is freed (the command
// thread counts every free) has its entry wiped the next time the thread
// takes a context.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

constexpr int kKeyedSlots = 256;

struct keyedEntry {
    uint64_t generation;  // record the context is keyed from; 0: none
    const EVP_CIPHER *cipher;
    EVP_CIPHER_CTX *c;    // allocated on first use, kept
    uint32_t slot;        // storage slot of that record
    int32_t ivLen;
    bool ivParam;         // GCM: the frame's nonce goes in as a parameter (withIv)
};

struct keyedTable {
    uint64_t frees;  // keyRecordFrees() when last checked
    keyedEntry entry[kKeyedSlots];
};

// The calling thread's table, or null until it first needs a context.
extern constinit thread_local keyedTable *keyedOfThread
    __attribute__((tls_model("initial-exec"), visibility("hidden")));
