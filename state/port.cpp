// Commands of the port configuration family.
//
// These lines are accepted and change nothing until the family is built.
#include "runtime/dispatch.h"

int cmd_portvrf(cmdLine &) { return 0; }
int cmd_tcpmss4in(cmdLine &) { return 0; }
int cmd_tcpmss6in(cmdLine &) { return 0; }
int cmd_ttlset4in(cmdLine &) { return 0; }
int cmd_ttlset6in(cmdLine &) { return 0; }
int cmd_tcpmss4out(cmdLine &) { return 0; }
int cmd_tcpmss6out(cmdLine &) { return 0; }
int cmd_ttlset4out(cmdLine &) { return 0; }
int cmd_ttlset6out(cmdLine &) { return 0; }
int cmd_verify4(cmdLine &) { return 0; }
int cmd_verify6(cmdLine &) { return 0; }
int cmd_pmtud4in(cmdLine &) { return 0; }
int cmd_pmtud6in(cmdLine &) { return 0; }
int cmd_pmtud4out(cmdLine &) { return 0; }
int cmd_pmtud6out(cmdLine &) { return 0; }
int cmd_mplsttl4(cmdLine &) { return 0; }
int cmd_mplsttl6(cmdLine &) { return 0; }
int cmd_flowdis4(cmdLine &) { return 0; }
int cmd_flowdis6(cmdLine &) { return 0; }
int cmd_mplspack(cmdLine &) { return 0; }
int cmd_nshpack(cmdLine &) { return 0; }
int cmd_loconnifc(cmdLine &) { return 0; }
int cmd_loconnnei(cmdLine &) { return 0; }
int cmd_nshconn(cmdLine &) { return 0; }
int cmd_xconnect(cmdLine &) { return 0; }
int cmd_portbridge(cmdLine &) { return 0; }
