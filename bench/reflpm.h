// Reference longest-prefix match for benchmarks: per prefix length a sorted
// array of the masked prefixes, looked up by binary search from the longest
// length down.  Plain and obviously right; the prefix tree is measured
// against it and checked to agree with it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

template <class Key>
class RefLpm {
public:
    static constexpr int kBits = int(sizeof(Key) * 8);

    // Adds a prefix (host bits zero) with its value; a repeated prefix keeps
    // the last value.
    void add(Key prefix, int len, uint32_t value) { pending_[len].push_back({prefix, value}); }

    // Sorts what was added; call once before lookups.
    void build() {
        lengths_.clear();
        for (int len = kBits; len >= 0; len--) {
            auto &v = pending_[len];
            if (v.empty()) continue;
            std::stable_sort(v.begin(), v.end(), [](const Entry &a, const Entry &b) { return a.key < b.key; });
            // Keep the last value of a repeated prefix.
            std::vector<Entry> unique;
            for (const auto &e : v) {
                if (!unique.empty() && unique.back().key == e.key)
                    unique.back() = e;
                else
                    unique.push_back(e);
            }
            Level level;
            level.mask = len == 0 ? Key(0) : Key(~Key(0)) << (kBits - len);
            for (const auto &e : unique) {
                level.keys.push_back(e.key);
                level.values.push_back(e.value);
            }
            lengths_.push_back(std::move(level));
        }
    }

    // Value of the longest prefix covering addr, or -1.
    int64_t lookup(Key addr) const {
        for (const auto &level : lengths_) {
            Key k = addr & level.mask;
            auto it = std::lower_bound(level.keys.begin(), level.keys.end(), k);
            if (it != level.keys.end() && *it == k) return level.values[size_t(it - level.keys.begin())];
        }
        return -1;
    }

    // Bytes of the lookup arrays.
    size_t bytes() const {
        size_t n = 0;
        for (const auto &level : lengths_) n += level.keys.size() * (sizeof(Key) + sizeof(uint32_t));
        return n;
    }

private:
    struct Entry {
        Key key;
        uint32_t value;
    };
    struct Level {
        Key mask;
        std::vector<Key> keys;
        std::vector<uint32_t> values;
    };
    std::vector<Entry> pending_[kBits + 1];
    std::vector<Level> lengths_;  // longest length first
};

using RefLpm4 = RefLpm<uint32_t>;
using RefLpm6 = RefLpm<unsigned __int128>;

inline unsigned __int128 key6(const uint32_t w[4]) {
    return (unsigned __int128)w[0] << 96 | (unsigned __int128)w[1] << 64 | (unsigned __int128)w[2] << 32 | w[3];
}
