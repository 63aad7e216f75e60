// Commands of the MPLS label table family.
//
// These lines are accepted and change nothing until the family is built.
#include "runtime/dispatch.h"

int cmd_mylabel4(cmdLine &) { return 0; }
int cmd_mylabel6(cmdLine &) { return 0; }
int cmd_unlabel4(cmdLine &) { return 0; }
int cmd_unlabel6(cmdLine &) { return 0; }
int cmd_label4(cmdLine &) { return 0; }
int cmd_label6(cmdLine &) { return 0; }
int cmd_vpnlabel4(cmdLine &) { return 0; }
int cmd_vpnlabel6(cmdLine &) { return 0; }
int cmd_pwhelab(cmdLine &) { return 0; }
int cmd_cpulabel(cmdLine &) { return 0; }
int cmd_bridgelabel(cmdLine &) { return 0; }
