// Key record storage: slabs of page-aligned, MADV_DONTDUMP memory carved
// into fixed slots, with a free list.  Only the command thread allocates
// and frees (retired records are freed by the retire collection, which runs
// on the command thread), so the free list is not synchronised; the
// generation of each slot and the count of frees are atomic because packet
// threads read them to wipe the cipher contexts they keyed from a record.
#include "state/keys.h"

#include <openssl/crypto.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>

#include "core/fatal.h"
#include "core/retire.h"

namespace {

constexpr size_t kSlot = (sizeof(keyRecord) + 63) / 64 * 64;
constexpr size_t kSlab = 64 * 1024;
constexpr size_t kSlotsPerSlab = kSlab / kSlot;
static_assert(kSlotsPerSlab > 0);

// A free slot holds the free-list link and its own index, nothing else.
struct freeSlot {
    freeSlot *next;
    uint32_t slot;
};
freeSlot *freeList = nullptr;
int live = 0;

// Slabs taken so far, for keyStorageHolds: a fixed table, grown by slabs.
constexpr int kMaxSlabs = 65536;
unsigned char *slabs[kMaxSlabs];
int slabCount = 0;

// Generation of the record in each slot of a slab, 0 while the slot is free;
// a slab's array is allocated with the slab and never freed.
std::atomic<uint64_t> *slotGeneration[kMaxSlabs];
uint64_t lastGeneration = 0;
std::atomic<uint64_t> frees{0};

std::atomic<uint64_t> &generationOf(uint32_t slot) {
    return slotGeneration[slot / kSlotsPerSlab][slot % kSlotsPerSlab];
}


void addSlab() {
    if (slabCount == kMaxSlabs) qarelFatal("error allocating key storage");
    void *p = mmap(nullptr, kSlab, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) qarelFatal("error allocating key storage");
    // Key material stays out of core files; a kernel without the flag keeps
    // the slab usable.
    (void)madvise(p, kSlab, MADV_DONTDUMP);
    auto *base = static_cast<unsigned char *>(p);
    slotGeneration[slabCount] = new std::atomic<uint64_t>[kSlotsPerSlab]();
    slabs[slabCount++] = base;
    for (size_t i = kSlotsPerSlab; i-- > 0;) {
        auto *s = reinterpret_cast<freeSlot *>(base + i * kSlot);
        s->next = freeList;
        s->slot = uint32_t(size_t(slabCount - 1) * kSlotsPerSlab + i);
        freeList = s;
    }
}

}  // namespace

keyRecord *keyRecordNew() {
    if (freeList == nullptr) addSlab();
    freeSlot *s = freeList;
    freeList = s->next;
    uint32_t slot = s->slot;
    live++;
    auto *rec = reinterpret_cast<keyRecord *>(s);
    memset(static_cast<void *>(rec), 0, sizeof(keyRecord));
    rec->slot = slot;
    rec->generation = ++lastGeneration;
    generationOf(rec->slot).store(rec->generation, std::memory_order_relaxed);
    return rec;
}

void keyRecordFree(keyRecord *rec) {
    if (rec == nullptr) return;
    uint32_t slot = rec->slot;
    generationOf(slot).store(0, std::memory_order_relaxed);
    frees.fetch_add(1, std::memory_order_release);
    OPENSSL_cleanse(rec, sizeof(keyRecord));
    auto *s = reinterpret_cast<freeSlot *>(rec);
    s->next = freeList;
    s->slot = slot;
    freeList = s;
    live--;
}

void keyRecordRetire(const keyRecord *rec) {
    if (rec == nullptr) return;
    retireLaterCall(keyRecordRelease, reinterpret_cast<uint64_t>(rec), kArrayGraceUs);
}

void keyRecordRelease(uint64_t token) { keyRecordFree(reinterpret_cast<keyRecord *>(token)); }

bool keyRecordLive(uint32_t slot, uint64_t generation) {
    return generationOf(slot).load(std::memory_order_relaxed) == generation;
}

uint64_t keyRecordFrees() { return frees.load(std::memory_order_acquire); }

int keyRecordsLive() { return live; }

bool keyRecordWiped(const keyRecord *rec) {
    const auto *b = reinterpret_cast<const unsigned char *>(rec);
    for (size_t i = sizeof(freeSlot); i < sizeof(keyRecord); i++)
        if (b[i] != 0) return false;
    return true;
}

bool keyStorageHolds(const void *p) {
    auto *b = static_cast<const unsigned char *>(p);
    for (int i = 0; i < slabCount; i++)
        if (b >= slabs[i] && b < slabs[i] + kSlab) return true;
    return false;
}
