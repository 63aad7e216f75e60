// Keys do not stay behind: after the key lines are deleted and a few more
// lines ran, no copy of the key bytes or of their text is left anywhere in
// the process's memory (read through /proc/self/mem); the process is not
// dumpable once it holds keys.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/retire.h"
#include "runtime/dispatch.h"
#include "state/tables.h"
#include "support/router.h"

namespace {

// The needles are kept veiled (XORed), so that the test itself holds no
// clear copy of what it looks for; key bytes are computed where they are
// written.
constexpr uint8_t kVeil = 0x5a;
uint8_t keyByte(int seed, int i) {
    uint32_t x = uint32_t(seed) * 0x9e3779b9u ^ uint32_t(i + 1) * 0x85ebca6bu;
    x ^= x >> 15;
    x *= 0xc2b2ae35u;
    return uint8_t(x >> 24);
}

struct Needle {
    std::vector<uint8_t> veiled;
    std::string what;
};

// Raw bytes and hexadecimal text of a key, veiled.
void needlesOf(int seed, int n, std::vector<Needle> &out) {
    Needle raw{{}, "key " + std::to_string(seed) + " bytes"}, hex{{}, "key " + std::to_string(seed) + " text"};
    static const char *d = "0123456789abcdef";
    for (int i = 0; i < n; i++) {
        raw.veiled.push_back(uint8_t(keyByte(seed, i) ^ kVeil));
        if (i < 8) {
            hex.veiled.push_back(uint8_t(d[keyByte(seed, i) >> 4] ^ kVeil));
            hex.veiled.push_back(uint8_t(d[keyByte(seed, i) & 15] ^ kVeil));
        }
    }
    out.push_back(std::move(raw));
    out.push_back(std::move(hex));
}

// Appends the hexadecimal text of key seed (n bytes) at p.
char *putKey(char *p, int seed, int n) {
    static const char *d = "0123456789abcdef";
    for (int i = 0; i < n; i++) {
        *p++ = d[keyByte(seed, i) >> 4];
        *p++ = d[keyByte(seed, i) & 15];
    }
    return p;
}

// Writes text, then the keys (seed, bytes) separated by blanks, then tail,
// then a newline into out; returns the length.
size_t keyLine(char *out, const char *text, std::initializer_list<std::pair<int, int>> keys, const char *tail) {
    char *p = out + snprintf(out, 512, "%s", text);
    for (auto [seed, n] : keys) {
        *p++ = ' ';
        p = putKey(p, seed, n);
    }
    p += snprintf(p, 512, "%s\n", tail);
    return size_t(p - out);
}

// Where in the readable memory of the process a needle is found.
std::vector<std::string> scanMemory(const std::vector<Needle> &needles) {
    std::vector<std::string> hits;
    FILE *maps = fopen("/proc/self/maps", "r");
    int mem = open("/proc/self/mem", O_RDONLY);
    if (maps == nullptr || mem < 0) {
        hits.push_back("cannot read /proc/self/mem");
        return hits;
    }
    constexpr size_t kChunk = 1 << 20, kOverlap = 256;
    static auto *buf = static_cast<uint8_t *>(
        mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    char line[512];
    while (fgets(line, sizeof(line), maps) != nullptr) {
        unsigned long start, end;
        char perms[8] = {};
        if (sscanf(line, "%lx-%lx %7s", &start, &end, perms) != 3 || perms[0] != 'r') continue;
        if (strstr(line, "[vvar]") != nullptr || strstr(line, "[vsyscall]") != nullptr) continue;
        // reserved address space too large to hold a table (sanitizer shadow)
        if (end - start > (size_t(1) << 30)) continue;
        for (unsigned long at = start; at < end;) {
            size_t want = std::min<size_t>(kChunk, end - at);
            ssize_t got = pread(mem, buf, want, off_t(at));
            if (got <= 0) break;
            for (const Needle &n : needles) {
                size_t len = n.veiled.size();
                int first = n.veiled[0] ^ kVeil;  // one byte in the clear
                for (size_t i = 0; i + len <= size_t(got); i++) {
                    auto *q = static_cast<uint8_t *>(memchr(buf + i, first, size_t(got) - len + 1 - i));
                    if (q == nullptr) break;
                    i = size_t(q - buf);
                    size_t j = 1;
                    while (j < len && (buf[i + j] ^ kVeil) == n.veiled[j]) j++;
                    if (j == len) {
                        char where[600];
                        snprintf(where, sizeof(where), "%s at %lx in %s", n.what.c_str(), at + i, line);
                        hits.push_back(where);
                    }
                }
            }
            if (size_t(got) < want || at + size_t(got) >= end) break;
            at += size_t(got) - kOverlap;
        }
    }
    // the chunk may hold key bytes it just read
    OPENSSL_cleanse(buf, kChunk);
    close(mem);
    fclose(maps);
    return hits;
}

struct KeyMemory : router::Fixture {};

TEST_F(KeyMemory, NoKeyBytesStayAfterTheKeyLinesAreDeleted) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    commandReader reader(sv[0], 16384);
    // One line at a time through the reader, as a host's control channel
    // carries them; the text is wiped once written.
    auto run = [&](char *text, size_t len) {
        ASSERT_EQ(write(sv[1], text, len), ssize_t(len));
        OPENSSL_cleanse(text, len);
        char *line;
        ASSERT_EQ(reader.next(&line), 1);
        doReaderCommand(&testhost::context(), reader, line);
    };
    static char text[4096];
    const char *common = "300 130 1 192.0.2.1 198.51.100.2 02:00:00:00:0b:01 1 02:00:00:00:00:11";
    char head[256];
    auto keyLines = [&](const char *op) {
        // receive keys, the SPI, then the transmit keys
        snprintf(head, sizeof(head), "ipsec4 %s %s 16 0 12 aes128cbc sha1 x", op, common);
        size_t n = keyLine(text, head, {{1, 16}, {2, 20}}, " 4660");
        n--;  // the newline goes after the transmit keys
        char *p = text + n;
        *p++ = ' ';
        p = putKey(p, 3, 16);
        *p++ = ' ';
        p = putKey(p, 4, 20);
        *p++ = '\n';
        run(text, size_t(p - text));
        snprintf(head, sizeof(head), "wireguard4 %s 301 131 1 192.0.2.1 198.51.100.3 02:00:00:00:0b:01 1 "
                 "02:00:00:00:00:11 51820 51821 7", op);
        run(text, keyLine(text, head, {{5, 32}, {6, 32}}, ""));
        snprintf(head, sizeof(head), "macsec %s 1 35045 16 0 0 0 aes128cbc sha1", op);
        run(text, keyLine(text, head, {{7, 16}, {8, 16}, {9, 12}, {10, 12}, {11, 20}, {12, 20}}, ""));
    };
    keyLines("add");
    ASSERT_NE(neigh_find(300), nullptr);
    ASSERT_NE(neigh_find(301), nullptr);
    EXPECT_EQ(prctl(PR_GET_DUMPABLE), 0) << "dumpable while holding keys";

    std::vector<Needle> needles;
    for (auto [seed, n] : {std::pair{1, 16}, {2, 20}, {3, 16}, {4, 20}, {5, 32}, {6, 32}, {7, 16}, {8, 16}})
        needlesOf(seed, n, needles);
    // The scan finds the stored keys: it would find copies.
    std::vector<std::string> stored = scanMemory(needles);
    for (const char *want : {"key 1 bytes", "key 3 bytes", "key 5 bytes", "key 8 bytes"}) {
        bool seen = false;
        for (auto &h : stored) seen = seen || h.rfind(want, 0) == 0;
        EXPECT_TRUE(seen) << want << " not found while stored";
    }

    keyLines("del");
    EXPECT_EQ(neigh_find(300), nullptr);
    // a few more lines of several kinds, and the grace periods
    for (int i = 0; i < 20; i++) {
        int n = snprintf(text, sizeof(text), "route4 add 10.%d.0.0 16 200 x 1\n", 50 + i);
        run(text, size_t(n));
        n = snprintf(text, sizeof(text), "portvlan add %d 1 %d\n", 600 + i, 10 + i);
        run(text, size_t(n));
        n = snprintf(text, sizeof(text),
                     "inacl4 add 1 %d permit 0 0 10.0.0.0 255.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0\n", i);
        run(text, size_t(n));
    }
    retireDrain();
    for (const std::string &hit : scanMemory(needles)) ADD_FAILURE() << hit;
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
