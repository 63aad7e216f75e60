// Reads the input captures in time order and feeds their frames to the
// packet threads.
#include <unistd.h>

#include <cstring>
#include <thread>

#include "hosts/pcap/pcaphost.h"
#include "qarel.h"

namespace pcaphost {

namespace {

bool before(const pcap_pkthdr &a, const pcap_pkthdr &b) {
    if (a.ts.tv_sec != b.ts.tv_sec) return a.ts.tv_sec < b.ts.tv_sec;
    return a.ts.tv_usec < b.ts.tv_usec;
}

Timestamp stampOf(const pcap_pkthdr &h) { return Timestamp{int64_t(h.ts.tv_sec), int64_t(h.ts.tv_usec)}; }

// One packet thread's context.
struct Worker {
    packetContext ctx{};

    void init() {
        if (initContext(&ctx) != 0) {
            fprintf(stderr, "qarel-pcap: cannot set up a packet context\n");
            fflush(stderr);
            _exit(1);
        }
    }

    // Puts the frame at the headroom offset and runs it through the library.
    // number: the frame's place in the replay, from 1 (the trace's frame
    // number).
    void process(int port, const Timestamp &ts, const u_char *frame, int length, uint64_t number) {
        currentTime = ts;
        currentTimeSet = true;
        if (ctx.data == nullptr && allocPack(&ctx.dataHandle, &ctx.data, QAREL_BUFFER_SIZE, ctx.scar) != 0) {
            hostPorts[port].hostDrops.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        refillContext(&ctx);
        if (length > 0) memcpy(ctx.data + QAREL_HEADROOM, frame, size_t(length));
        ctx.stat = ifaceStat[port];
        qarelTraceTag(number);
        processDataPacket(&ctx, length, port);
    }
};

// A bounded queue of frames for one packet thread.  Slots keep their storage,
// so a steady replay allocates nothing.
class FrameQueue {
public:
    struct Slot {
        int port = 0;
        uint64_t number = 0;
        Timestamp ts;
        std::vector<u_char> data;
    };

    FrameQueue() : slots_(kSlots) {}

    void push(int port, const Timestamp &ts, const u_char *data, int length, uint64_t number) {
        std::unique_lock<std::mutex> guard(lock_);
        notFull_.wait(guard, [this] { return count_ < kSlots; });
        Slot &s = slots_[(head_ + count_) % kSlots];
        s.port = port;
        s.number = number;
        s.ts = ts;
        s.data.assign(data, data + length);
        // Consumers are woken once per batch (or by finish), not per frame.
        if (++count_ % kBatch == 0) notEmpty_.notify_one();
    }

    void finish() {
        std::lock_guard<std::mutex> guard(lock_);
        done_ = true;
        notEmpty_.notify_all();
    }

    // Swaps the next frame into out; false once finished and empty.
    bool pop(Slot &out) {
        std::unique_lock<std::mutex> guard(lock_);
        notEmpty_.wait(guard, [this] { return count_ > 0 || done_; });
        if (count_ == 0) return false;
        std::swap(out, slots_[head_]);
        head_ = (head_ + 1) % kSlots;
        if (count_-- == kSlots) notFull_.notify_one();
        return true;
    }

private:
    static constexpr size_t kSlots = 256;
    static constexpr size_t kBatch = 32;  // divides kSlots, so a full queue always wakes the consumer
    std::mutex lock_;
    std::condition_variable notEmpty_, notFull_;
    std::vector<Slot> slots_;
    size_t head_ = 0, count_ = 0;
    bool done_ = false;
};

}  // namespace

Replay::~Replay() {
    for (Input &in : inputs_)
        if (in.pcap != nullptr) pcap_close(in.pcap);
}

void Replay::open(const Options &opt) {
    char err[PCAP_ERRBUF_SIZE];
    for (size_t i = 0; i < opt.ports.size(); i++) {
        if (opt.ports[i].input.empty()) continue;
        Input in;
        in.path = opt.ports[i].input;
        in.port = int(i);
        err[0] = 0;
        in.pcap = pcap_open_offline_with_tstamp_precision(in.path.c_str(), PCAP_TSTAMP_PRECISION_NANO, err);
        if (in.pcap == nullptr) throw UsageError{"cannot read " + in.path + ": " + err};
        inputs_.push_back(in);
        if (pcap_datalink(in.pcap) != DLT_EN10MB)
            throw UsageError{in.path + ": not an Ethernet capture (link type " +
                             std::to_string(pcap_datalink(in.pcap)) + ")"};
    }
    for (Input &in : inputs_) advance(in);
}

// Reads the next frame of an input; a damaged file ends it with a warning.
void Replay::advance(Input &in) {
    in.head = false;
    if (in.pcap == nullptr) return;
    int rc = pcap_next_ex(in.pcap, &in.hdr, &in.data);
    if (rc == 1) {
        in.head = true;
        return;
    }
    if (rc == PCAP_ERROR)
        fprintf(stderr, "qarel-pcap: warning: %s: unreadable after %lld frames (%s); replaying the frames before\n",
                in.path.c_str(), (long long)in.frames, pcap_geterr(in.pcap));
    if (in.tooLong > 0 || in.cutShort > 0)
        fprintf(stderr, "qarel-pcap: warning: %s: skipped %lld frames longer than %d bytes and %lld cut short by the capture\n",
                in.path.c_str(), (long long)in.tooLong, kMaxFrame, (long long)in.cutShort);
    pcap_close(in.pcap);
    in.pcap = nullptr;
}

// The input whose next frame is the earliest; on equal times the lower port.
Replay::Input *Replay::earliest() {
    Input *best = nullptr;
    for (Input &in : inputs_)
        if (in.head && (best == nullptr || before(*in.hdr, *best->hdr))) best = &in;
    return best;
}

bool Replay::firstTime(Timestamp &ts) {
    Input *in = earliest();
    if (in == nullptr) return false;
    ts = stampOf(*in->hdr);
    return true;
}

// Counts the head frame; false when the host drops it instead of replaying it.
bool Replay::accept(Input &in) {
    in.frames++;
    HostPort &p = hostPorts[in.port];
    p.inputFrames.fetch_add(1, std::memory_order_relaxed);
    bool tooLong = in.hdr->caplen > bpf_u_int32(kMaxFrame);
    // A frame the capture cut short is not the frame that was on the wire.
    bool cutShort = in.hdr->caplen < in.hdr->len;
    if (!tooLong && !cutShort) return true;
    if (tooLong) in.tooLong++;
    else in.cutShort++;
    p.hostDrops.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void Replay::run(int threads, Spread spread) {
    uint64_t number = 0;
    if (threads <= 1) {
        Worker worker;
        worker.init();
        for (Input *in = earliest(); in != nullptr; in = earliest()) {
            number++;
            if (accept(*in)) worker.process(in->port, stampOf(*in->hdr), in->data, int(in->hdr->caplen), number);
            advance(*in);
        }
        return;
    }
    std::vector<FrameQueue> queues(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&queues, t] {
            Worker worker;
            worker.init();
            FrameQueue::Slot slot;
            while (queues[size_t(t)].pop(slot))
                worker.process(slot.port, slot.ts, slot.data.data(), int(slot.data.size()), slot.number);
        });
    }
    uint64_t next = 0;
    for (Input *in = earliest(); in != nullptr; in = earliest()) {
        number++;
        if (accept(*in)) {
            size_t q = spread == Spread::byPort ? size_t(in->port) % size_t(threads) : size_t(next++ % uint64_t(threads));
            queues[q].push(in->port, stampOf(*in->hdr), in->data, int(in->hdr->caplen), number);
        }
        advance(*in);
    }
    for (FrameQueue &q : queues) q.finish();
    for (std::thread &t : pool) t.join();
}

}  // namespace pcaphost
