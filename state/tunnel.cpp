// Commands of the IP tunnels family.
//
// These lines are accepted and change nothing until the family is built.
#include "runtime/dispatch.h"

int cmd_gre4(cmdLine &) { return 0; }
int cmd_gre6(cmdLine &) { return 0; }
int cmd_mgre4(cmdLine &) { return 0; }
int cmd_mgre6(cmdLine &) { return 0; }
int cmd_ipip4(cmdLine &) { return 0; }
int cmd_ipip6(cmdLine &) { return 0; }
int cmd_tmux4(cmdLine &) { return 0; }
int cmd_tmux6(cmdLine &) { return 0; }
int cmd_l3tp4(cmdLine &) { return 0; }
int cmd_l3tp6(cmdLine &) { return 0; }
int cmd_l2tp4(cmdLine &) { return 0; }
int cmd_l2tp6(cmdLine &) { return 0; }
int cmd_amt4(cmdLine &) { return 0; }
int cmd_amt6(cmdLine &) { return 0; }
int cmd_gtp4(cmdLine &) { return 0; }
int cmd_gtp6(cmdLine &) { return 0; }
