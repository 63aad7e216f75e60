// Commands of the bridging family.
//
// These lines are accepted and change nothing until the family is built.
#include "runtime/dispatch.h"
#include "state/route.h"

int cmd_bridgevpls(cmdLine &) { return 0; }
int cmd_bridgemac(cmdLine &) { return 0; }
int cmd_routedmac(cmdLine &) { return 0; }
int cmd_bridgevxlan4(cmdLine &) { return 0; }
int cmd_bridgevxlan6(cmdLine &) { return 0; }
int cmd_bridgeetherip4(cmdLine &) { return 0; }
int cmd_bridgeetherip6(cmdLine &) { return 0; }
int cmd_bridgeeoip4(cmdLine &) { return 0; }
int cmd_bridgeeoip6(cmdLine &) { return 0; }
int cmd_bridgesreth4(cmdLine &) { return 0; }
int cmd_bridgesreth6(cmdLine &) { return 0; }
int cmd_bridgepckoudp4(cmdLine &) { return 0; }
int cmd_bridgepckoudp6(cmdLine &) { return 0; }
int cmd_bridgesrv4(cmdLine &) { return 0; }
int cmd_bridgesrv6(cmdLine &) { return 0; }
// Route code 8 in the IPv6 table; built by the routes family.
int cmd_bridgesrv(cmdLine &c) { return route6_bridgeSid(c); }
