// The command line tokenizer and the argument conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/convert.h"
#include "runtime/dispatch.h"

namespace {

std::vector<std::string> tokens(const std::string &line, int *last = nullptr) {
    static char buf[16384];
    memset(buf, 0, sizeof(buf));
    strncpy(buf, line.c_str(), sizeof(buf) - 1);
    char *arg[129];
    int n = tokenizeLine(buf, arg);
    if (last) *last = n;
    std::vector<std::string> out;
    for (int i = 0; i <= n; i++) out.push_back(arg[i]);
    // Every token past the last reads as empty text.
    for (int i = n + 1; i < 129; i++) EXPECT_STREQ(arg[i], "") << "token " << i;
    return out;
}

TEST(Tokenizer, SeparatorsAndEmptyTokens) {
    struct {
        const char *line;
        std::vector<std::string> want;
    } cases[] = {
        {"route4_add_10.0.0.0_8_5_0_1", {"route4", "add", "10.0.0.0", "8", "5", "0", "1"}},
        {"route4 add 10.0.0.0/8 5 0 1", {"route4", "add", "10.0.0.0", "8", "5", "0", "1"}},
        {"a__b", {"a", "", "b"}},
        {"quit\r\n", {"quit"}},
        {"state_1_2\n", {"state", "1", "2"}},
        {"", {""}},
        {"x_", {"x", ""}},
    };
    for (auto &c : cases) EXPECT_EQ(tokens(c.line), c.want) << c.line;
}

TEST(Tokenizer, StopsAfter128Separators) {
    std::string line = "cmd";
    for (int i = 1; i <= 130; i++) line += "_" + std::to_string(i);
    int last = 0;
    auto t = tokens(line, &last);
    EXPECT_EQ(last, 128);
    ASSERT_EQ(t.size(), 129u);
    EXPECT_EQ(t[0], "cmd");
    EXPECT_EQ(t[127], "127");
    EXPECT_EQ(t[128], "");
}

// Lines as the reader takes them from the control channel, with a small
// buffer: a line that does not fit is dropped whole, up to its newline, and
// its tail never runs as a command of its own.
TEST(Reader, OverlongLinesAreDroppedUpToTheirNewline) {
    std::string input = "short\n"
                        "exactly9\n"            // fits with its newline
                        "fullsize\r\n"          // only CR LF does not fit
                        "way too long route4_add_1.2.3.4\n"
                        "tail\n"
                        "0123456789abcdef0123456789";  // no newline at the end
    FILE *in = fmemopen(input.data(), input.size(), "r");
    ASSERT_NE(in, nullptr);
    char line[10];
    std::vector<std::string> got;
    int dropped = 0;
    testing::internal::CaptureStderr();
    for (int r; (r = readCommandLine(in, line, sizeof(line))) != 0;) {
        if (r < 0) {
            dropped++;
            continue;
        }
        std::string l = line;
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        got.push_back(l);
    }
    std::string err = testing::internal::GetCapturedStderr();
    fclose(in);
    EXPECT_EQ(got, (std::vector<std::string>{"short", "exactly9", "fullsize", "tail"}));
    EXPECT_EQ(dropped, 2);
    EXPECT_EQ(err, "command line longer than 9 bytes discarded\n"
                   "command line longer than 9 bytes discarded\n");
}

TEST(Conversions, Numbers) {
    struct {
        const char *text;
        int32_t want;
    } cases[] = {
        {"42", 42},       {"  -7", -7},         {"+3", 3},         {"12abc", 12},
        {"abc", 0},       {"", 0},              {"4294967295", -1}, {"4294967296", 0},
        {"2147483648", INT32_MIN}, {"-2147483648", INT32_MIN}, {"0x10", 0},
    };
    for (auto c : cases) EXPECT_EQ(toInt(c.text), c.want) << c.text;
}

TEST(Conversions, Addresses) {
    EXPECT_EQ(toIp4("10.1.2.3"), 0x0a010203u);
    EXPECT_EQ(toIp4("garbage"), 0u);
    uint32_t a[4];
    toIp6("2001:db8::1", a);
    EXPECT_EQ(a[0], 0x20010db8u);
    EXPECT_EQ(a[1], 0u);
    EXPECT_EQ(a[3], 1u);
    toIp6("nope", a);
    EXPECT_EQ(a[0] | a[1] | a[2] | a[3], 0u);
    char text[64];
    ip4Text(0x0a010203u, text, sizeof(text));
    EXPECT_STREQ(text, "10.1.2.3");
    uint32_t b[4] = {0x20010db8u, 0, 0, 0x10};
    ip6Text(b, text, sizeof(text));
    EXPECT_STREQ(text, "2001:db8::10");
}

TEST(Conversions, MacText) {
    struct {
        const char *text;
        unsigned char want[6];
    } cases[] = {
        {"00:1b:2C:3d:4e:5f", {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
        {"1:2:3:4:5:6", {1, 2, 3, 4, 5, 6}},
        {"0x1:123:3:4:5:6", {1, 0x23, 3, 4, 5, 6}},
        {"aa-bb-cc-dd-ee-ff", {0xaa, 0, 0, 0, 0, 0}},
        {"", {0, 0, 0, 0, 0, 0}},
        {"1:2", {1, 2, 0, 0, 0, 0}},
    };
    for (auto &c : cases) {
        unsigned char mac[6] = {0, 0, 0, 0, 0, 0};
        str2mac(mac, c.text);
        EXPECT_EQ(memcmp(mac, c.want, 6), 0) << c.text;
    }
    unsigned char mac[6] = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
    char buf[128];
    EXPECT_EQ(mac2str(mac, buf), 17);
    EXPECT_STREQ(buf, "00:1b:2c:3d:4e:5f");
}

TEST(Conversions, KeysAreBoundedByTheirBuffer) {
    unsigned char out[4] = {0, 0, 0, 0};
    EXPECT_EQ(str2key("0aFF10", out, 4), 3);
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[1], 0xff);
    EXPECT_EQ(out[2], 0x10);
    unsigned char small[2] = {0, 0};
    EXPECT_EQ(str2key("0102030405", small, 2), 2);
    EXPECT_EQ(small[1], 0x02);
}

TEST(Dispatch, KnowsAllCommandsInOrder) {
    EXPECT_EQ(commandCount(), 176);
    EXPECT_STREQ(commandName(0), "quit");
    EXPECT_STREQ(commandName(5), "mylabel4");
    EXPECT_STREQ(commandName(175), "neighout");
    for (int i = 0; i < commandCount(); i++)
        for (int j = i + 1; j < commandCount(); j++) ASSERT_STRNE(commandName(i), commandName(j));
}

}  // namespace
