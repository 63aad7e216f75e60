// Commands of the multicast, BIER and monitoring family.
//
// These lines are accepted and change nothing until the family is built.
#include <atomic>

#include "runtime/convert.h"
#include "runtime/dispatch.h"
#include "state/tables.h"

// monitor port target - - sample truncate: copies of every sample-th frame of
// the port, cut to truncate bytes, go to target.  del keeps the values of its
// line and switches the copies off.
int cmd_monitor(cmdLine &c) {
    port2vrf_entry *p = port2vrf_for(toInt(c.arg[2]));
    auto set = [](int32_t &f, int32_t v) { std::atomic_ref<int32_t>(f).store(v, std::memory_order_relaxed); };
    set(p->monitorSample, toInt(c.arg[6]));
    set(p->monitorTruncate, toInt(c.arg[7]));
    set(p->monitorPort, c.del ? -1 : toInt(c.arg[3]));
    return 0;
}
int cmd_mlocal4(cmdLine &) { return 0; }
int cmd_mlocal6(cmdLine &) { return 0; }
int cmd_mroute4(cmdLine &) { return 0; }
int cmd_mroute6(cmdLine &) { return 0; }
int cmd_duplabloc4(cmdLine &) { return 0; }
int cmd_duplabloc6(cmdLine &) { return 0; }
int cmd_duplabel4(cmdLine &) { return 0; }
int cmd_duplabel6(cmdLine &) { return 0; }
int cmd_mlabroute4(cmdLine &) { return 0; }
int cmd_mlabroute6(cmdLine &) { return 0; }
int cmd_bierlabel4(cmdLine &) { return 0; }
int cmd_bierlabel6(cmdLine &) { return 0; }
int cmd_bierlabloc4(cmdLine &) { return 0; }
int cmd_bierlabloc6(cmdLine &) { return 0; }
int cmd_mbierroute4(cmdLine &) { return 0; }
int cmd_mbierroute6(cmdLine &) { return 0; }
int cmd_mbiervpnrou4(cmdLine &) { return 0; }
int cmd_mbiervpnrou6(cmdLine &) { return 0; }
int cmd_mneiroute4(cmdLine &) { return 0; }
int cmd_mneiroute6(cmdLine &) { return 0; }
