// Commands of the VRFs and IP routes family.
//
// These lines are accepted and change nothing until the family is built.
#include "runtime/dispatch.h"

int cmd_sampler4(cmdLine &) { return 0; }
int cmd_sampler6(cmdLine &) { return 0; }
int cmd_myaddr4(cmdLine &) { return 0; }
int cmd_route4(cmdLine &) { return 0; }
int cmd_labroute4(cmdLine &) { return 0; }
int cmd_vpnroute4(cmdLine &) { return 0; }
int cmd_srvroute4(cmdLine &) { return 0; }
int cmd_polroute4(cmdLine &) { return 0; }
int cmd_mpolroute4(cmdLine &) { return 0; }
int cmd_droproute4(cmdLine &) { return 0; }
int cmd_myaddr6(cmdLine &) { return 0; }
int cmd_route6(cmdLine &) { return 0; }
int cmd_labroute6(cmdLine &) { return 0; }
int cmd_vpnroute6(cmdLine &) { return 0; }
int cmd_srvroute6(cmdLine &) { return 0; }
int cmd_polroute6(cmdLine &) { return 0; }
int cmd_mpolroute6(cmdLine &) { return 0; }
int cmd_droproute6(cmdLine &) { return 0; }
int cmd_mysrv4(cmdLine &) { return 0; }
int cmd_mysrv6(cmdLine &) { return 0; }
