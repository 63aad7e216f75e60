// Commands of the NAT translations, policers and QoS family.
//
// These lines are accepted and change nothing until the family is built.
#include "runtime/dispatch.h"

int cmd_ratein(cmdLine &) { return 0; }
int cmd_rateout(cmdLine &) { return 0; }
int cmd_nattrns4(cmdLine &) { return 0; }
int cmd_nattrns6(cmdLine &) { return 0; }
int cmd_inqos(cmdLine &) { return 0; }
int cmd_outqos(cmdLine &) { return 0; }
