// Reading the kernel's links, addresses, neighbours and routes with libnl,
// and asking it to resolve neighbours.
#pragma once

#include <cstddef>

#include "tools/linuxcp/mirror.h"

struct nl_object;
struct nl_sock;
struct nl_cache_mngr;
struct nl_cache;

namespace lcp {

// Feeds one libnl object to the mirror as an add (or replacement) or a
// deletion; objects of other kinds and families are ignored.
void feedObject(Mirror &m, nl_object *obj, bool del);
// Parses one or more netlink messages (as the kernel sends them) and feeds
// every object in them; returns the number of objects fed, -1 on a parse
// error.
int feedMessages(Mirror &m, const void *data, size_t len);

class Kernel {
public:
    explicit Kernel(Mirror &m) : mirror(m) {}
    ~Kernel();
    // Subscribes to the four kinds of objects and dumps them into the
    // mirror; false with a message on standard error when netlink fails.
    bool open(int receiveBuffer);
    // Descriptor that becomes readable when the kernel has news.
    int fd() const;
    // Reads the news.  After an overrun (the kernel dropped notifications)
    // the caches are dumped again and the mirror resynced.  Returns false
    // on a fault that a resync did not cure.
    bool ready();
    // Dumps everything again into the mirror (beginResync .. endResync).
    bool resync();
    // Marks a neighbour managed, so that the kernel resolves it now and
    // keeps verifying it.
    void resolve(const Resolve &r);
    unsigned resyncs() const { return resyncCount; }

private:
    Mirror &mirror;
    nl_sock *events = nullptr;
    nl_sock *requests = nullptr;
    nl_cache_mngr *mngr = nullptr;
    nl_cache *caches[4] = {};
    unsigned resyncCount = 0;
};

}  // namespace lcp
