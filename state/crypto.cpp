// Commands of the encrypted tunnels and MACsec family.
//
// These lines are accepted and change nothing until the family is built.
#include "runtime/dispatch.h"

int cmd_macsec(cmdLine &) { return 0; }
int cmd_ipsec4(cmdLine &) { return 0; }
int cmd_ipsec6(cmdLine &) { return 0; }
int cmd_openvpn4(cmdLine &) { return 0; }
int cmd_openvpn6(cmdLine &) { return 0; }
int cmd_wireguard4(cmdLine &) { return 0; }
int cmd_wireguard6(cmdLine &) { return 0; }
