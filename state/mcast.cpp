// Commands of the multicast, BIER and monitoring family.
//
// These lines are accepted and change nothing until the family is built.
#include "runtime/dispatch.h"

int cmd_monitor(cmdLine &) { return 0; }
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
