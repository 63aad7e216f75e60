// The command line tokenizer and the argument conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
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

// The reader on one end of a packet socket pair: every write arrives as one
// read() of its own, so the input reaches the reader in exactly the pieces
// given.  The writer ends the input after the last piece.
struct ReaderRun {
    std::vector<std::string> lines;  // returned, in order
    std::vector<std::vector<std::string>> ahead;  // after each line: the whole lines ahead
    int dropped = 0;
    std::string err;
};

ReaderRun readPieces(const std::vector<std::string> &pieces, int lineSize, size_t bufferSize) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    std::thread writer([&] {
        for (const auto &p : pieces) EXPECT_EQ(write(sv[1], p.data(), p.size()), ssize_t(p.size()));
        shutdown(sv[1], SHUT_WR);
    });
    ReaderRun run;
    testing::internal::CaptureStderr();
    {
        commandReader reader(sv[0], lineSize, bufferSize);
        char *line;
        for (int r; (r = reader.next(&line)) != 0;) {
            if (r < 0) {
                run.dropped++;
                continue;
            }
            run.lines.push_back(line);
            const char *next[4];
            int n = reader.ahead(next, 4);
            std::vector<std::string> a;
            for (int i = 0; i < n; i++) {
                const char *end = next[i];
                while (*end != '\n') end++;  // a line may hold NULs
                a.emplace_back(next[i], end);
            }
            run.ahead.push_back(a);
        }
        EXPECT_EQ(reader.next(&line), 0);  // the end stays the end
    }
    run.err = testing::internal::GetCapturedStderr();
    writer.join();
    close(sv[0]);
    close(sv[1]);
    return run;
}

// Every piece of at most size bytes, in order.
std::vector<std::string> cut(const std::string &text, size_t size) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size(); i += size) out.push_back(text.substr(i, size));
    return out;
}

// Lines as the reader takes them from the control channel, with room for 9
// bytes of a line: a line that does not fit is dropped whole, up to its
// newline, and its tail never runs as a command of its own; one that only
// its CRs make too long is kept without them.  The same lines come out
// however the input is cut into reads.
TEST(Reader, LinesAreTheSameHoweverTheInputIsCut) {
    static const char kInput[] = "short\n"
                        "exactly9\n"            // fits with its newline
                        "fullsize\r\n"          // with CR LF
                        "123456789\n"           // exactly the limit
                        "123456789\r\r\r\r\r\n"  // the limit, then only CRs
                        "way too long route4_add_1.2.3.4\n"
                        "tail\n"
                        "1234567890\n"          // one byte over
                        "123456789\r\rx\r\n"     // a byte past the limit among CRs
                        "\n"
                        "a\0b_c\n"               // the tokenizer ends the line at the NUL
                        "x\0zzzzzzzzzzzzz\n"      // too long even though a NUL comes early
                        "0123456789abcdef0123456789";  // no newline at the end
    std::string input(kInput, sizeof(kInput) - 1);
    std::vector<std::string> want = {"short", "exactly9", "fullsize\r", "123456789", "123456789", "tail", "", "a"};
    for (size_t size : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(7), size_t(10)}) {
        for (size_t buffer : {size_t(0), size_t(64), size_t(4096)}) {
            ReaderRun run = readPieces(cut(input, size), 10, buffer);
            EXPECT_EQ(run.lines, want) << "pieces of " << size << ", buffer " << buffer;
            EXPECT_EQ(run.dropped, 5);
            std::string msg = "command line longer than 9 bytes discarded\n";
            EXPECT_EQ(run.err, msg + msg + msg + msg + msg);
        }
    }
}

TEST(Reader, LastLineWithoutNewlineAndEmptyInput) {
    EXPECT_EQ(readPieces({"state_0_1\nmtu_0_1500"}, 16384, 0).lines,
              (std::vector<std::string>{"state_0_1", "mtu_0_1500"}));
    EXPECT_EQ(readPieces({"quit\r"}, 16384, 0).lines, (std::vector<std::string>{"quit\r"}));
    ReaderRun none = readPieces({}, 16384, 0);
    EXPECT_TRUE(none.lines.empty());
    EXPECT_EQ(none.dropped, 0);
    // A line past the limit that the end of input cuts is still dropped.
    ReaderRun cutOff = readPieces({"ok\n", std::string(20000, 'x')}, 16384, 0);
    EXPECT_EQ(cutOff.lines, (std::vector<std::string>{"ok"}));
    EXPECT_EQ(cutOff.dropped, 1);
    EXPECT_EQ(cutOff.err, "command line longer than 16383 bytes discarded\n");
}

// The full-size limit across many reads, and the lines the buffer holds
// ahead of the one returned: only whole ones, unchanged, in order.
TEST(Reader, LongLinesAcrossReadsAndTheLinesAhead) {
    std::string big(16383, 'y');
    std::string input = "a_1\n" + big + "\n" + big + "z\nb_2\nc_3\nd_4\npartial";
    ReaderRun run = readPieces(cut(input, 4000), 16384, 0);
    EXPECT_EQ(run.lines, (std::vector<std::string>{"a_1", big, "b_2", "c_3", "d_4", "partial"}));
    EXPECT_EQ(run.dropped, 1);
    // In one piece everything after a line is in the buffer already.
    ReaderRun whole = readPieces({input}, 16384, size_t(1) << 18);
    ASSERT_EQ(whole.ahead.size(), 6u);
    EXPECT_EQ(whole.ahead[2], (std::vector<std::string>{"c_3", "d_4"}));  // the partial line is not whole
    EXPECT_EQ(whole.ahead[0].size(), 4u);
    EXPECT_EQ(whole.ahead[0][0], big);
    EXPECT_EQ(whole.ahead[0][1], big + "z");
    EXPECT_TRUE(whole.ahead[5].empty());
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
    EXPECT_EQ(commandCount(), 179);
    EXPECT_STREQ(commandName(0), "quit");
    EXPECT_STREQ(commandName(5), "mylabel4");
    EXPECT_STREQ(commandName(178), "neighout");
    for (int i = 0; i < commandCount(); i++)
        for (int j = i + 1; j < commandCount(); j++) ASSERT_STRNE(commandName(i), commandName(j));
}

}  // namespace
