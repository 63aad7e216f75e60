// Commands of the access lists and inspection family.
//
// These lines are accepted and change nothing until the family is built.
#include "runtime/dispatch.h"

int cmd_inacl4(cmdLine &) { return 0; }
int cmd_inacl6(cmdLine &) { return 0; }
int cmd_outacl4(cmdLine &) { return 0; }
int cmd_outacl6(cmdLine &) { return 0; }
int cmd_inqos4(cmdLine &) { return 0; }
int cmd_inqos6(cmdLine &) { return 0; }
int cmd_outqos4(cmdLine &) { return 0; }
int cmd_outqos6(cmdLine &) { return 0; }
int cmd_natcfg4(cmdLine &) { return 0; }
int cmd_natcfg6(cmdLine &) { return 0; }
int cmd_copp4(cmdLine &) { return 0; }
int cmd_copp6(cmdLine &) { return 0; }
int cmd_inspect4(cmdLine &) { return 0; }
int cmd_inspect6(cmdLine &) { return 0; }
int cmd_flowspec4(cmdLine &) { return 0; }
int cmd_flowspec6(cmdLine &) { return 0; }
int cmd_pbr4norm(cmdLine &) { return 0; }
int cmd_pbr6norm(cmdLine &) { return 0; }
int cmd_pbr4vrf(cmdLine &) { return 0; }
int cmd_pbr6vrf(cmdLine &) { return 0; }
int cmd_pbr4hop(cmdLine &) { return 0; }
int cmd_pbr6hop(cmdLine &) { return 0; }
int cmd_pbr4lab(cmdLine &) { return 0; }
int cmd_pbr6lab(cmdLine &) { return 0; }
