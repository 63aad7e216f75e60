// Start-up internals shared by the runtime.
#pragma once

#include <cstdio>

extern "C" {
#pragma GCC visibility push(default)
// Control channel streams, both on commandSock.
extern FILE *commandRx;
extern FILE *commandTx;
#pragma GCC visibility pop
}

// Switches group and user as configured by qarelSwitchGid/qarelSwitchUid.
void switchRights();

inline constexpr const char *kCapabilities =
    "packout punting copp acl nat vlan bundle bridge pppoe hairpin gre l2tp l3tp tmux route mpls vpls "
    "evpn eompls gretap pppoetap l2tptap l3tptap tmuxtap ipiptap ipsectap vxlan etherip eoip sreth ipip "
    "pckoudp srv6 pbr qos flwspc mroute duplab bier amt nsh racl inspect sgt vrfysrc gtp loconn tcpmss "
    "ttlset pmtud mpolka polka pwhe mgre pppwhe";
inline constexpr const char *kCryptoCapabilities = " macsec ipsec openvpn wireguard";
