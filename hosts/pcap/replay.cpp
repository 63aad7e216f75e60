// Reads the input captures in time order and feeds their frames to the
// packet threads.
#include <unistd.h>

#include <cstring>
#include <memory>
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

// One packet thread's context and the burst it fills.  The frames of a
// burst go to the library in one processDataBurst call; what they send is
// stamped with the time of the frame being processed, which sendTime finds
// by the buffer the context holds (the library processes frame i in the
// buffer it was handed in), and traced frames keep their replay numbers
// through qarelTraceTagBurst.
struct Worker {
    packetContext ctx{};
    int capacity = 1;
    int count = 0;                     // frames in the burst
    unsigned char *slot[kMaxBatch]{};  // receive buffers; null: to be allocated
    unsigned char *entry[kMaxBatch]{};  // the buffer each frame of the running burst entered in
    int lengths[kMaxBatch]{};
    int ports[kMaxBatch]{};
    unsigned long long numbers[kMaxBatch]{};
    Timestamp stamps[kMaxBatch];
    int current = 0;  // frame of the running burst the last send came from

    void init(int batch) {
        capacity = batch < 1 ? 1 : batch > kMaxBatch ? kMaxBatch : batch;
        if (initContext(&ctx) != 0) {
            fprintf(stderr, "qarel-pcap: cannot set up a packet context\n");
            fflush(stderr);
            _exit(1);
        }
    }

    // Copies the frame into the next buffer of the burst; a full burst goes
    // to the library.  number: the frame's place in the replay, from 1 (the
    // trace's frame number).
    void add(int port, const Timestamp &ts, const u_char *frame, int length, uint64_t number) {
        void *handle = nullptr;
        if (slot[count] == nullptr && allocPack(&handle, &slot[count], QAREL_BUFFER_SIZE, ctx.scar) != 0) {
            slot[count] = nullptr;
            hostPorts[port].hostDrops.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (length > 0) memcpy(slot[count] + QAREL_HEADROOM, frame, size_t(length));
        lengths[count] = length;
        ports[count] = port;
        numbers[count] = number;
        stamps[count] = ts;
        if (++count == capacity) flush();
    }

    // Hands the burst to the library.  A buffer the library kept leaves its
    // slot null for add to fill.
    void flush();

    // Time of the frame of the running burst whose buffer the context holds.
    Timestamp processingTime() {
        for (int k = 0; k < count; k++) {
            int i = current + k < count ? current + k : current + k - count;
            if (entry[i] == ctx.data) {
                current = i;
                return stamps[i];
            }
        }
        return stamps[current];
    }
};

// The worker whose burst the calling thread is running, if any.
thread_local Worker *running = nullptr;

void Worker::flush() {
    if (count == 0) return;
    refillContext(&ctx);
    memcpy(entry, slot, sizeof(slot[0]) * size_t(count));
    qarelTraceTagBurst(entry, numbers, count);
    current = 0;
    running = this;
    // Each buffer is its own handle (allocPack).
    processDataBurst(&ctx, slot, nullptr, lengths, ports, count);
    running = nullptr;
    count = 0;
}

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

    // Waits for frames and swaps those queued, up to out.size(), into out
    // in order, without waiting for more; 0 once finished and empty.
    size_t pop(std::vector<Slot> &out) {
        std::unique_lock<std::mutex> guard(lock_);
        notEmpty_.wait(guard, [this] { return count_ > 0 || done_; });
        bool wasFull = count_ == kSlots;
        size_t n = 0;
        for (; n < out.size() && count_ > 0; n++, count_--) {
            std::swap(out[n], slots_[head_]);
            head_ = (head_ + 1) % kSlots;
        }
        if (wasFull && n > 0) notFull_.notify_one();
        return n;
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

Timestamp sendTime() {
    Worker *w = running;
    return w != nullptr ? w->processingTime() : defaultTime;
}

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

void Replay::run(int threads, Spread spread, int batch) {
    uint64_t number = 0;
    if (threads <= 1) {
        auto worker = std::make_unique<Worker>();
        worker->init(batch);
        for (Input *in = earliest(); in != nullptr; in = earliest()) {
            number++;
            if (accept(*in)) worker->add(in->port, stampOf(*in->hdr), in->data, int(in->hdr->caplen), number);
            advance(*in);
        }
        worker->flush();
        return;
    }
    std::vector<FrameQueue> queues(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&queues, t, batch] {
            auto worker = std::make_unique<Worker>();
            worker->init(batch);
            // A burst is what the queue holds, up to the batch size.
            std::vector<FrameQueue::Slot> taken(size_t(worker->capacity));
            for (size_t n; (n = queues[size_t(t)].pop(taken)) > 0;) {
                for (size_t i = 0; i < n; i++)
                    worker->add(taken[i].port, taken[i].ts, taken[i].data.data(), int(taken[i].data.size()),
                                taken[i].number);
                worker->flush();
            }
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
