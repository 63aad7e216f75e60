// Runs tests/oracle/crypt_peer.py, the independent far end of the encrypted
// formats (scapy's ESP and MACsec, python3-cryptography for WireGuard and
// OpenVPN): checks frames qarel sent, or makes frames for qarel to receive.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace cryptpeer {

using Bytes = std::vector<uint8_t>;

inline std::string hexOf(const Bytes &b) {
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

// One case: JSON members in order, values already JSON (numbers or quoted).
struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    Case &num(const std::string &k, long v) {
        fields.emplace_back(k, std::to_string(v));
        return *this;
    }
    Case &str(const std::string &k, const std::string &v) {
        fields.emplace_back(k, "\"" + v + "\"");
        return *this;
    }
    Case &bytes(const std::string &k, const Bytes &v) { return str(k, hexOf(v)); }
};

inline std::string json(const std::vector<Case> &cases) {
    std::string s = "[\n";
    for (size_t i = 0; i < cases.size(); i++) {
        s += "  {";
        for (size_t j = 0; j < cases[i].fields.size(); j++)
            s += (j ? ", \"" : "\"") + cases[i].fields[j].first + "\": " + cases[i].fields[j].second;
        s += i + 1 < cases.size() ? "},\n" : "}\n";
    }
    return s + "]\n";
}

// Runs the peer in mode ("check" or "make") over cases written to path;
// returns the exit status, the output lines in out.
inline int run(const std::string &mode, const std::string &path, const std::vector<Case> &cases,
               std::vector<std::string> &out) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return -1;
    std::string text = json(cases);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    std::string cmd = std::string("/usr/bin/python3 ") + QAREL_SOURCE_DIR + "/tests/oracle/crypt_peer.py " + mode +
                      " " + path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[70000];
    while (fgets(buf, sizeof(buf), p) != nullptr) {
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        out.push_back(line);
    }
    return pclose(p);
}

inline Bytes fromHex(const std::string &s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

}  // namespace cryptpeer
