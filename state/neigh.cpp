// Commands of the neighbours family.
//
// These lines are accepted and change nothing until the family is built.
#include "runtime/dispatch.h"

int cmd_neigh4(cmdLine &) { return 0; }
int cmd_pwhenei4(cmdLine &) { return 0; }
int cmd_neigh6(cmdLine &) { return 0; }
int cmd_pwhenei6(cmdLine &) { return 0; }
int cmd_labsnei(cmdLine &) { return 0; }
