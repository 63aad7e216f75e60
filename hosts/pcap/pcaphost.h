// qarel-pcap: an offline host that replays pcap files through the forwarding
// plane and writes every transmitted frame to one pcap per port.
#pragma once

#include <pcap/pcap.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "qarel.h"

namespace pcaphost {

// How frames are handed to the packet threads when there are several.
enum class Spread { byPort, roundRobin };

struct Options {
    struct Port {
        std::string name;
        std::string input;  // empty: nothing is received on this port
    };
    std::vector<Port> ports;
    std::string cpu;       // name or number; empty: the port called "cpu"
    std::string commands;  // empty: no command file
    std::string out;
    int threads = 1;
    Spread spread = Spread::byPort;
    bool keepRights = false;
    bool console = false;
    bool echo = true;
    bool waitCounters = false;
    int trace = 0;         // frames to trace into DIR/trace.txt
    int batch = 32;        // frames per burst handed to the library
    int cpuPort = -1;  // resolved from cpu
};

// A bad command line or an unusable file: reported in one line, exit status 2.
struct UsageError {
    std::string message;
};

// Fills opt from the command line; false when --help was printed.
bool parseOptions(int argc, char **argv, Options &opt);

// Seconds and nanoseconds of a frame's capture time.
struct Timestamp {
    int64_t sec = 0;
    int64_t nsec = 0;
};

// Host side of one data port: its output capture and host counters.
struct HostPort {
    std::string name;
    std::string input;
    pcap_t *dead = nullptr;
    pcap_dumper_t *dumper = nullptr;
    std::mutex lock;  // serialises writes to dumper
    std::atomic<int64_t> inputFrames{0}, hostDrops{0}, sentFrames{0}, sentBytes{0};
    std::atomic<int> adminState{1}, mtu{1500};
};

constexpr int kMaxPorts = 128;
constexpr int kMaxFrame = QAREL_BUFFER_SIZE - QAREL_HEADROOM;
constexpr int kMaxBatch = 256;

extern HostPort hostPorts[kMaxPorts];
extern int hostPortCount;
extern std::atomic<int64_t> badSends;  // sendPack calls with an unknown port or length

// Time stamped on frames sent outside any replayed frame (by commands).
extern Timestamp defaultTime;
// Capture time of a frame the calling thread sends now: the time of the
// input frame it is processing, else defaultTime.
Timestamp sendTime();

// Opens NAME.pcap for every port in dir; throws UsageError.
void openOutputs(const std::string &dir);
// Flushes and closes every output capture; false (after one error line) when
// one could not be written completely.
bool closeOutputs(const std::string &dir);

// The host's end of the control channel: keeps every line the library
// writes in control.txt and lets the main thread wait for replies.
class Channel {
public:
    void open(int fd, FILE *log);
    void start();
    void send(const std::string &text);
    // Blocks until the announcement's "nomore" line arrived.
    void waitAnnouncement();
    // Blocks until getXcvrs for port 0 ran calls times; then waits up to
    // timeoutMs for the same number of "xcvrs_end 0" replies.  False when
    // the replies did not arrive in time.
    bool waitXcvrs(int64_t calls, int timeoutMs);
    // Blocks until rounds more complete per-second port reports arrived.
    bool waitCounterRounds(int rounds, int timeoutMs);
    // Called from getXcvrs (command thread).
    void noteXcvrsCall();
    // Flushes and closes control.txt; later lines are not kept.  False (after
    // one error line) when it could not be written completely.
    bool close(const std::string &path);

private:
    void readLoop();
    void examine(const std::string &line);

    int fd_ = -1;
    FILE *log_ = nullptr;
    std::mutex lock_;
    std::condition_variable changed_;
    bool announced_ = false;
    bool closed_ = false;
    int64_t xcvrsCalls_ = 0;
    int64_t xcvrsReplies_ = 0;
    int64_t counterRounds_ = 0;
    std::string lastStateLine_;
};

extern Channel channel;

// Number of lines among these, as the library's reader will cut them, that
// are an xcvrs request for port 0.
int64_t countXcvrsZero(const std::vector<std::string> &lines);

// The input captures, merged in time order.
class Replay {
public:
    ~Replay();
    // Opens every input capture; throws UsageError.
    void open(const Options &opt);
    // Time of the earliest frame, or false when there is none.
    bool firstTime(Timestamp &ts);
    // Feeds every frame to the library with the given threads, in bursts of
    // up to batch frames.
    void run(int threads, Spread spread, int batch);

private:
    struct Input {
        std::string path;
        int port = 0;
        pcap_t *pcap = nullptr;
        bool head = false;  // hdr/data hold the next frame
        pcap_pkthdr *hdr = nullptr;
        const u_char *data = nullptr;
        int64_t frames = 0, tooLong = 0, cutShort = 0;
    };
    void advance(Input &in);
    Input *earliest();
    bool accept(Input &in);

    std::vector<Input> inputs_;
};

}  // namespace pcaphost
