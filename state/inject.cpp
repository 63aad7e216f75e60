// Commands of the packet injection and security group tags family.
//
// These lines are accepted and change nothing until the family is built.
#include "runtime/dispatch.h"

int cmd_sgttag(cmdLine &) { return 0; }
int cmd_sgtset(cmdLine &) { return 0; }
int cmd_packout(cmdLine &) { return 0; }
int cmd_neighout(cmdLine &) { return 0; }
