// Commands of the PolKA and NSH source routing family.
//
// These lines are accepted and change nothing until the family is built.
#include "runtime/dispatch.h"

int cmd_polkaidx(cmdLine &) { return 0; }
int cmd_polkapoly(cmdLine &) { return 0; }
int cmd_mpolkaidx(cmdLine &) { return 0; }
int cmd_mpolkapoly(cmdLine &) { return 0; }
int cmd_nshifc(cmdLine &) { return 0; }
int cmd_nshnei(cmdLine &) { return 0; }
int cmd_nshloc(cmdLine &) { return 0; }
