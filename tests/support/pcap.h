// A minimal pcap writer (Ethernet link type) and a runner for the external
// decoders the oracle tests compare against.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pcapfile {

// Writes frames as a classic little-endian pcap file with link type 1.
inline bool write(const std::string &path, const std::vector<std::vector<uint8_t>> &frames) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const uint32_t header[6] = {0xa1b2c3d4u, 0x00040002u, 0, 0, 262144, 1};
    fwrite(header, sizeof(header), 1, f);
    uint32_t t = 1;
    for (const auto &fr : frames) {
        const uint32_t rec[4] = {t++, 0, uint32_t(fr.size()), uint32_t(fr.size())};
        fwrite(rec, sizeof(rec), 1, f);
        if (!fr.empty()) fwrite(fr.data(), 1, fr.size(), f);
    }
    return fclose(f) == 0;
}

// Runs a shell command and returns its standard output; *status gets the
// exit status.
inline std::string run(const std::string &cmd, int *status) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

}  // namespace pcapfile
