// The control connection's sockets, shared by the data-plane hosts and the
// control planes (qarelctl, qarel-linuxcp): TCP or a Unix-domain socket, and
// the check that the program at the other end runs as the expected user.
//
// An address that contains a '/' is the path of a Unix-domain socket; any
// other address is a TCP host name or address with a port.  The listening
// side creates the socket file with mode 0600.  On TCP the owner of the
// peer's socket comes from the kernel's socket diagnostics (NETLINK_SOCK_DIAG):
// the exact connection is looked up by its addresses and ports.
#pragma once

#include <string>
#include <sys/types.h>

namespace ctlsock {

// True when address names a Unix-domain socket (it contains a '/').
bool isPath(const char *address);

// Whether a port text is a service getaddrinfo can take as it reads: a
// decimal number 0..65535 or a name starting with a letter (left to
// getaddrinfo); anything else (empty, -1, 0x10, 99999) writes one line
// starting with program to standard error.
bool portFits(const char *program, const char *port);

// Listens on address (a path, or a TCP address with port); on failure writes
// one line starting with program to standard error and returns -1.  A TCP
// address that is not a loopback address is refused unless allowRemote,
// with which a warning is written.  While a process listens on a path it
// holds a lock on PATH.lock; a socket file left by an earlier run is replaced
// when nothing listens on it, any other file is refused.  The socket file is
// removed when the process exits normally.
int listenOn(const char *program, const char *address, const char *port, bool allowRemote, int backlog);

// Connects to address (a path, or a TCP address with port); on failure
// writes one line starting with program to standard error and returns -1.
int connectTo(const char *program, const char *address, const char *port);

// What is known of the program at the other end of a connection.
struct Peer {
    bool found = false;   // uid is known
    bool remote = false;  // a TCP peer outside this host's network namespace
    uid_t uid = 0;
    std::string where;    // "path", "ADDRESS port N"
    std::string error;    // why the owner is not known, when !found && !remote
};

// The owner of the socket at the other end of the connected socket fd:
// SO_PEERCRED on a Unix-domain socket, the kernel's socket diagnostics on
// TCP.  A TCP peer that is not found in this network namespace and whose
// address is not a loopback address is remote.
Peer peerOf(int fd);

// Checks that the peer of fd runs as expected; a remote peer passes only
// with allowRemote.  Otherwise writes one line starting with program and
// what, and returns false.  where, when given, receives the peer's address.
bool checkPeer(const char *program, const char *what, int fd, uid_t expected, bool allowRemote,
               std::string *where = nullptr);

// A user name or a numeric uid; false when neither.
bool parseUser(const char *text, uid_t *uid);

// "65534 (nobody)" or "1234".
std::string userText(uid_t uid);

}  // namespace ctlsock
