#include "core/retire.h"

#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <vector>

#include "core/fatal.h"

namespace {

struct Retired {
    void *ptr;
    int64_t freeAt;
};

// Kept sorted by freeAt as long as grace periods are used in order; collect
// scans it anyway, so mixed periods stay correct.
// Never destroyed: storage still waiting at exit stays reachable instead of
// being dropped by a static destructor.
std::vector<Retired> &retiredList() {
    static auto *list = new std::vector<Retired>;
    return *list;
}

}  // namespace

int64_t monotonicUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void retireLater(void *p, int64_t graceUs) {
    if (p == nullptr) return;
    try {
        retiredList().push_back({p, monotonicUs() + graceUs});
    } catch (...) {
        qarelFatal("error allocating memory");
    }
    retireCollect();
}

int retireCollect() {
    auto &list = retiredList();
    if (list.empty()) return 0;
    int64_t now = monotonicUs();
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); i++) {
        if (list[i].freeAt <= now) {
            free(list[i].ptr);
        } else {
            list[kept++] = list[i];
        }
    }
    list.resize(kept);
    return int(kept);
}

void retireDrain() {
    auto &list = retiredList();
    int64_t last = 0;
    for (auto &r : list) last = r.freeAt > last ? r.freeAt : last;
    int64_t now = monotonicUs();
    if (last > now) usleep(useconds_t(last - now));
    retireCollect();
}
