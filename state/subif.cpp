// Commands of the sub-interfaces, bundles, hairpins and PPPoE sessions family.
//
// These lines are accepted and change nothing until the family is built.
#include "runtime/dispatch.h"

int cmd_portvlan(cmdLine &) { return 0; }
int cmd_portqinq(cmdLine &) { return 0; }
int cmd_hairpin(cmdLine &) { return 0; }
int cmd_portbundle(cmdLine &) { return 0; }
int cmd_bundlevlan(cmdLine &) { return 0; }
int cmd_bundleqinq(cmdLine &) { return 0; }
int cmd_pppoe(cmdLine &) { return 0; }
int cmd_pppwhe(cmdLine &) { return 0; }
