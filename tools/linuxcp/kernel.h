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
// Reads a route message (RTM_NEWROUTE, RTM_DELROUTE); false for one that is
// not mirrored (a cached clone, another family) or that does not parse.
bool parseRoute(const void *msg, size_t len, Route *r);
// Reads a nexthop object message (RTM_NEWNEXTHOP, RTM_DELNEXTHOP); false
// for one that does not parse or is a bridge's.
bool parseNexthop(const void *msg, size_t len, Nexthop *n);

// What the last comparison of the kernel's routes with the mirror found.
struct Audit {
    long long when = 0;        // time(), 0: never
    size_t kernelRoutes = 0;   // routes in the dump
    size_t missing = 0;        // in the kernel, not in the mirror (or different)
    size_t extra = 0;          // in the mirror, not in the kernel
    size_t unsent = 0;         // lines wanted but not (yet) sent to the data plane
    bool equal() const { return missing == 0 && extra == 0; }
};

class Kernel {
public:
    explicit Kernel(Mirror &m) : mirror(m) {}
    ~Kernel();
    // Subscribes to the four kinds of objects and dumps them into the
    // mirror; false with a message on standard error when netlink fails.
    bool open(int receiveBuffer);
    // Descriptors that become readable when the kernel has news: links,
    // addresses and neighbours; routes.
    int fd() const;
    int routeFd() const { return routeSock; }
    // Reads the news.  After an overrun (the kernel dropped notifications)
    // the caches are dumped again and the mirror resynced.  Returns false
    // on a fault that a resync did not cure.
    bool ready();
    // Reads route news (at most budget messages); an overrun resyncs the
    // routes, and the resync is checked against a second dump.
    bool routesReady(size_t budget = 200000);
    // Dumps everything again into the mirror (beginResync .. endResync).
    bool resync();
    // Dumps the kernel's routes and compares them with the mirror; a
    // difference that news still in flight does not explain resyncs the
    // routes.  The result is kept for the status.
    Audit audit();
    const Audit &lastAudit() const { return audited; }
    unsigned overruns() const { return overrunCount; }
    // Marks a neighbour managed, so that the kernel resolves it now and
    // keeps verifying it.
    void resolve(const Resolve &r);
    unsigned resyncs() const { return resyncCount; }

private:
    Mirror &mirror;
    nl_sock *events = nullptr;
    nl_sock *requests = nullptr;
    nl_cache_mngr *mngr = nullptr;
    nl_cache *caches[3] = {};
    unsigned resyncCount = 0;
    unsigned overrunCount = 0;
    int routeSock = -1;
    int dumpSock = -1;
    uint32_t dumpSeq = 1;
    Audit audited;
    // Dumps the routes, calling fn for each; false when the dump failed.
    template <class Fn>
    bool dumpRoutes(Fn fn);
    // Dumps messages of a kind (RTM_GETROUTE, RTM_GETNEXTHOP), calling fn
    // for each message of the dump.
    template <class Fn>
    bool dumpMessages(uint16_t type, Fn fn);
    // Dumps the nexthop objects into the mirror (before the routes).
    void loadNexthops();
    bool resyncRoutes();
    // Applies the route news waiting on the socket; false on an overrun.
    bool drainRoutes(size_t budget, bool *overrun);
};

}  // namespace lcp
