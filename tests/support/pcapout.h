// Writes Ethernet frames to a pcap file and runs the independent decoders
// (tshark with checksum validation, scapy) over it through
// tests/oracle/check_frames.py.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace pcapout {

using Bytes = std::vector<uint8_t>;

// What one frame must decode to: pairs of a tshark field name (or
// "scapy:<python expression over p>") and the expected text.  A tshark field
// that occurs several times (two IP headers, a label stack) is compared with
// the occurrences joined by ','.
struct Frame {
    std::string name;
    Bytes bytes;
    std::vector<std::pair<std::string, std::string>> expect;
};

using Expect = std::vector<std::pair<std::string, std::string>>;

// The frame of that name among frames; a test failure (and a scratch frame)
// when there is none.
inline Frame &named(std::vector<Frame> &frames, const std::string &name) {
    for (auto &f : frames)
        if (f.name == name) return f;
    static Frame missing;
    missing = Frame{};
    ADD_FAILURE() << "no frame named " << name;
    return missing;
}

// Expectations a followed by those of b.
inline Expect with(Expect a, const Expect &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline void put32le(FILE *f, uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    fwrite(b, 1, 4, f);
}
inline void put16le(FILE *f, uint16_t v) {
    uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    fwrite(b, 1, 2, f);
}

inline bool writePcap(const std::string &path, const std::vector<Frame> &frames) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    put32le(f, 0xa1b2c3d4);
    put16le(f, 2);
    put16le(f, 4);
    put32le(f, 0);
    put32le(f, 0);
    put32le(f, 262144);
    put32le(f, 1);  // Ethernet
    uint32_t t = 1700000000;
    for (const auto &fr : frames) {
        put32le(f, t++);
        put32le(f, 0);
        put32le(f, uint32_t(fr.bytes.size()));
        put32le(f, uint32_t(fr.bytes.size()));
        fwrite(fr.bytes.data(), 1, fr.bytes.size(), f);
    }
    return fclose(f) == 0;
}

// The expectation file: one line per expectation, "index<TAB>field<TAB>value",
// and "index<TAB>#name<TAB>name" naming each frame.
inline bool writeExpect(const std::string &path, const std::vector<Frame> &frames) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    for (size_t i = 0; i < frames.size(); i++) {
        fprintf(f, "%zu\t#name\t%s\n", i + 1, frames[i].name.c_str());
        for (const auto &e : frames[i].expect) fprintf(f, "%zu\t%s\t%s\n", i + 1, e.first.c_str(), e.second.c_str());
    }
    return fclose(f) == 0;
}

// Runs the checker; returns its exit status and appends its output to log.
inline int check(const std::string &base, const std::vector<Frame> &frames, std::string &log) {
    std::string pcap = base + ".pcap", expect = base + ".expect";
    if (!writePcap(pcap, frames) || !writeExpect(expect, frames)) {
        log = "cannot write " + base;
        return -1;
    }
    std::string cmd = std::string("/usr/bin/python3 ") + QAREL_SOURCE_DIR + "/tests/oracle/check_frames.py " + pcap +
                      " " + expect + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    while (fgets(buf, sizeof(buf), p) != nullptr) log += buf;
    int status = pclose(p);
    return status;
}

}  // namespace pcapout
