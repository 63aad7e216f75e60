// Access-list matchers and the TCP MSS clamp.
#include "ingress/filter.h"

extern "C" {
#pragma GCC visibility push(default)

int acl4_matcher(const ace4_entry *key, const ace4_entry *entry) { return aclMatch(*key, *entry); }

int acl6_matcher(const ace6_entry *key, const ace6_entry *entry) { return aclMatch(*key, *entry); }

void adjustMss(unsigned char *data, int tp, int end, int clamp) {
    if (tp < 0 || tp + TcpHeader::kSize > end) return;
    int h = (data[tp + TcpHeader::kDataOffset] >> 4) * 4;
    if (h <= TcpHeader::kSize || tp + h > end) return;
    int mss = -1;
    for (int o = tp + TcpHeader::kSize; o < tp + h;) {
        int kind = data[o];
        if (kind == TcpHeader::kOptionEnd) break;
        if (kind == TcpHeader::kOptionNop) {
            o++;
            continue;
        }
        if (o + 1 >= tp + h) break;
        int step = data[o + 1];
        if (step < 3) step = 2;
        // an MSS option whose value lies inside the header
        if (kind == TcpHeader::kOptionMss && o + 4 <= tp + h) mss = o + 2;
        o += step;
    }
    if (mss < 0 || get16(data + mss) <= clamp) return;
    int before = calcIPsum(data, tp, h, 0);
    put16(data + mss, uint32_t(clamp));
    int after = calcIPsum(data, tp, h, 0);
    unsigned char *sum = data + tp + TcpHeader::kChecksum;
    uint32_t v = uint32_t(loadHost16(sum)) + uint32_t(before) - uint32_t(after);
    storeHost16(sum, checksumFold(v));
}
#pragma GCC visibility pop
}
