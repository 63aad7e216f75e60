// Route lines through the live control channel: thousands of them in one
// write, which the command thread finds buffered ahead of the line it runs,
// build exactly the tables that the same lines build one at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/retire.h"
#include "hosts/test/testhost.h"
#include "runtime/convert.h"
#include "runtime/dispatch.h"
#include "state/route.h"
#include "telemetry/export.h"

namespace {

struct Route {
    int32_t len;
    uint32_t addr[4];
    int32_t command, nexthop;
    bool operator==(const Route &) const = default;
};

std::vector<Route> walked;

template <class R>
void collect(void *record, int) {
    const R *r = static_cast<const R *>(record);
    Route out{r->maskLen, {}, r->command, r->nexthop};
    memcpy(out.addr, &r->addr, sizeof(r->addr));
    walked.push_back(out);
}

// Every route of a VRF in walk order (the order shows the tree's shape).
std::vector<Route> routesOf(int family, int vrf) {
    walked.clear();
    vrf2rib_entry *v = family == 4 ? vrf2rib4_find(vrf) : vrf2rib6_find(vrf);
    if (v != nullptr) tree_walk(&v->routes, family == 4 ? collect<route4_entry> : collect<route6_entry>, 0);
    return walked;
}

// Empty when a and b are the same routes in the same order, else where
// they first part.
std::string firstDifference(const std::vector<Route> &a, const std::vector<Route> &b) {
    for (size_t i = 0; i < a.size() || i < b.size(); i++) {
        if (i < a.size() && i < b.size() && a[i] == b[i]) continue;
        auto show = [i](const std::vector<Route> &v) {
            if (i >= v.size()) return std::string("none");
            const Route &r = v[i];
            char text[128];
            snprintf(text, sizeof(text), "/%d %08x:%08x:%08x:%08x code %d hop %d", r.len, r.addr[0], r.addr[1],
                     r.addr[2], r.addr[3], r.command, r.nexthop);
            return std::string(text);
        };
        return "route " + std::to_string(i) + " of " + std::to_string(a.size()) + "/" + std::to_string(b.size()) +
               ": " + show(a) + " against " + show(b);
    }
    return "";
}

uint32_t mask4(int32_t len) { return len == 0 ? 0 : ~0u << (32 - len); }

std::string ip4(uint32_t a) {
    char text[32];
    ip4Text(a, text, sizeof(text));
    return text;
}

struct Lines {
    std::vector<std::string> text;  // each with its line end, VRF token "@" and "#" (+1)
    std::map<std::pair<int32_t, uint32_t>, int32_t> model4;  // (len, masked address) -> next hop, VRF @
    std::vector<uint32_t> probes4;
};

// Adds, replaces and removes of nested IPv4 prefixes of every length (and a
// few IPv6 ones) in two VRFs, with every separator and line end the
// channel takes, lengths the tables ignore and lines of other commands
// among them.
Lines makeLines(unsigned seed, int count) {
    std::mt19937 rng(seed);
    Lines out;
    const uint32_t bases[] = {0x0a000000u, 0x0a010000u, 0xc0a80000u, 0x64400000u};
    std::vector<std::pair<int32_t, uint32_t>> used;
    const char *forms[] = {"route4_%s_%s_%d_%d_0_%s", "route4 %s %s/%d %d 0 %s", "route4_%s_%s/%d_%d_0_%s"};
    for (int i = 0; i < count; i++) {
        int32_t len = int32_t(rng() % 33);
        uint32_t addr = bases[rng() % 4] ^ (uint32_t(rng()) & (rng() % 2 ? 0x0000ffffu : 0x00ffffffu));
        bool del = false;
        if (!used.empty() && rng() % 5 == 0) {
            auto p = used[rng() % used.size()];
            len = p.first;
            addr = p.second | (rng() % 3 == 0 ? uint32_t(rng()) & ~mask4(len) : 0);  // host bits set
            del = rng() % 3 != 0;
        }
        int hop = 4096 + int(rng() % 16);
        bool other = rng() % 4 == 0;  // the second VRF, not in the model
        char line[160];
        snprintf(line, sizeof(line), forms[rng() % 3], del ? "del" : "add", ip4(addr).c_str(), len, hop,
                 other ? "#" : "@");
        std::string l = line;
        l += rng() % 4 == 0 ? "\r\n" : "\n";
        out.text.push_back(l);
        if (!other) {
            auto key = std::make_pair(len, addr & mask4(len));
            if (del)
                out.model4.erase(key);
            else
                out.model4[key] = hop;
            used.push_back(key);
            out.probes4.push_back(addr & mask4(len));
            out.probes4.push_back(addr | ~mask4(len));
        }
        switch (rng() % 40) {
            case 0:
                out.text.push_back("mtu_0_1500\n");
                break;
            case 1:
                out.text.push_back("route4_add_10.0.0.0_33_4097_0_@\n");  // ignored length
                break;
            case 2:
                out.text.push_back("route4_del_10.0.0.0_-1_4097_0_@\n");
                break;
            case 3: {
                char v6[160];
                snprintf(v6, sizeof(v6), "route6_%s_2001:db8:%x::%x_%d_%d_0_%s\n", rng() % 3 ? "add" : "del",
                         unsigned(rng() % 8), unsigned(rng() % 4), int(rng() % 129), hop, rng() % 2 ? "@" : "#");
                out.text.push_back(v6);
                break;
            }
            default:
                break;
        }
    }
    for (int i = 0; i < 2000; i++) out.probes4.push_back(bases[rng() % 4] ^ (uint32_t(rng()) & 0x00ffffffu));
    return out;
}

std::string inVrf(std::string line, int vrf) {
    size_t at;
    while ((at = line.find_first_of("@#")) != std::string::npos)
        line.replace(at, 1, std::to_string(line[at] == '@' ? vrf : vrf + 1));
    return line;
}

int32_t nexthopAt(int vrf, uint32_t addr) {
    ReaderSection section;
    const route4_entry *r = route4_lpm(vrf2rib4_find(vrf), addr);
    return r != nullptr ? r->nexthop : -1;
}

int32_t modelAt(const Lines &l, uint32_t addr) {
    for (int32_t len = 32; len >= 0; len--) {
        auto it = l.model4.find({len, addr & mask4(len)});
        if (it != l.model4.end()) return it->second;
    }
    return -1;
}

TEST(RouteLines, ManyInOneWriteBuildTheTablesOfOneByOne) {
    testhost::start(2, 1);
    setenv("qarelNOCMDS", "1", 1);
    printCmds = 0;
    std::thread stat([] { doStatLoop(); });
    stat.detach();
    std::thread reader([] { doSockLoop(); });
    reader.detach();
    Lines lines = makeLines(7, 6000);
    // Through the channel at once into VRFs 1 and 2, then one by one on
    // this thread into VRFs 11 and 12 once the reader has run them all
    // (its reply to the stats line comes after every earlier line).
    std::string all;
    for (const auto &l : lines.text) all += inVrf(l, 1);
    all += "stats_0\n";
    for (size_t off = 0; off < all.size();) {
        ssize_t n = write(testhost::controlFd(), all.data() + off, all.size() - off);
        ASSERT_GT(n, 0);
        off += size_t(n);
    }
    ASSERT_EQ(testhost::waitControl("stats_end 0", 20000), "stats_end 0");
    for (const auto &l : lines.text) testhost::command(inVrf(l, 11));

    for (int family : {4, 6}) {
        for (int vrf : {1, 2}) {
            std::vector<Route> got = routesOf(family, vrf);
            EXPECT_EQ(firstDifference(got, routesOf(family, vrf + 10)), "") << "IPv" << family << " VRF " << vrf;
            EXPECT_FALSE(got.empty());
        }
    }
    EXPECT_EQ(routesOf(4, 1).size(), lines.model4.size());
    EXPECT_GT(lines.model4.size(), 1000u);
    int differ = 0;
    for (uint32_t a : lines.probes4) {
        int32_t want = modelAt(lines, a);
        if (nexthopAt(1, a) != want || nexthopAt(11, a) != want) differ++;
    }
    EXPECT_EQ(differ, 0) << "of " << lines.probes4.size() << " addresses";
    fflush(stdout);
    _exit(HasFailure() ? 1 : 0);  // the library's threads never return
}

}  // namespace
