#include "hosts/common/ctlsock.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace ctlsock {

namespace {

// The socket file this process created, removed at exit while it is still
// the same file.
std::string boundPath;
dev_t boundDev = 0;
ino_t boundIno = 0;

void removeBound() {
    struct stat st;
    if (boundPath.empty() || lstat(boundPath.c_str(), &st) != 0) return;
    if (S_ISSOCK(st.st_mode) && st.st_dev == boundDev && st.st_ino == boundIno) unlink(boundPath.c_str());
}

bool fillUnix(const char *path, sockaddr_un *sun) {
    *sun = sockaddr_un{};
    sun->sun_family = AF_UNIX;
    size_t n = strlen(path);
    if (n == 0 || n >= sizeof(sun->sun_path)) return false;
    memcpy(sun->sun_path, path, n);
    return true;
}

int listenUnix(const char *program, const char *path, int backlog) {
    sockaddr_un sun;
    if (!fillUnix(path, &sun)) {
        fprintf(stderr, "%s: socket path %s: longer than %zu bytes\n", program, path, sizeof(sun.sun_path) - 1);
        return -1;
    }
    struct stat st;
    if (lstat(path, &st) == 0 && !S_ISSOCK(st.st_mode)) {
        fprintf(stderr, "%s: %s exists and is not a socket: not replaced\n", program, path);
        return -1;
    }
    // The lock next to the socket is held while this process listens, so
    // that a second listener refuses the path without connecting to it.
    std::string lockPath = std::string(path) + ".lock";
    int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) {
        fprintf(stderr, "%s: %s: %s\n", program, lockPath.c_str(), strerror(errno));
        return -1;
    }
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        fprintf(stderr, "%s: %s: another program listens on it\n", program, path);
        close(lock);
        return -1;
    }
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            fprintf(stderr, "%s: %s exists and is not a socket: not replaced\n", program, path);
            close(lock);
            return -1;
        }
        // A socket that still answers belongs to a running program that
        // does not take the lock.
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) {
            fprintf(stderr, "%s: socket: %s\n", program, strerror(errno));
            return -1;
        }
        bool live = connect(probe, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) == 0;
        close(probe);
        if (live) {
            fprintf(stderr, "%s: %s: another program listens on it\n", program, path);
            close(lock);
            return -1;
        }
        if (unlink(path) != 0 && errno != ENOENT) {
            fprintf(stderr, "%s: removing the stale socket %s: %s\n", program, path, strerror(errno));
            close(lock);
            return -1;
        }
    } else if (errno != ENOENT) {
        fprintf(stderr, "%s: %s: %s\n", program, path, strerror(errno));
        close(lock);
        return -1;
    }
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        fprintf(stderr, "%s: socket: %s\n", program, strerror(errno));
        close(lock);
        return -1;
    }
    // The file is created 0600: only this user may connect.
    mode_t old = umask(0177);
    int rc = bind(s, reinterpret_cast<sockaddr *>(&sun), sizeof(sun));
    int saved = errno;
    umask(old);
    if (rc != 0) {
        fprintf(stderr, "%s: listen on %s: %s\n", program, path, strerror(saved));
        close(s);
        close(lock);
        return -1;
    }
    if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode) || (st.st_mode & 077) != 0) {
        fprintf(stderr, "%s: %s: not a socket of mode 0600 after bind\n", program, path);
        close(s);
        close(lock);
        return -1;
    }
    if (listen(s, backlog) != 0) {
        fprintf(stderr, "%s: listen on %s: %s\n", program, path, strerror(errno));
        close(s);
        unlink(path);
        close(lock);
        return -1;
    }
    // The lock stays held (and its descriptor open) until the process ends.
    boundPath = path;
    boundDev = st.st_dev;
    boundIno = st.st_ino;
    static bool registered = false;
    if (!registered) atexit(removeBound);
    registered = true;
    return s;
}

bool loopbackAddress(const sockaddr *sa) {
    if (sa->sa_family == AF_INET) {
        uint32_t a = ntohl(reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr);
        return (a >> 24) == 127;
    }
    if (sa->sa_family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    return false;
}

std::string addressText(const sockaddr *sa, socklen_t len) {
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (getnameinfo(sa, len, host, sizeof(host), serv, sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return std::string(host) + " port " + serv;
}

// The uid of the TCP socket whose local end is remote and whose remote end
// is local (the other end of our connection).  0: found; 1: no such socket;
// -1: the diagnostics failed (error set).
int diagOwner(const sockaddr_storage &local, const sockaddr_storage &remote, uid_t *uid, std::string *error) {
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) {
        *error = std::string("socket diagnostics: ") + strerror(errno);
        return -1;
    }
    timeval tv = {1, 0};
    setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    struct {
        nlmsghdr nh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nh.nlmsg_len = sizeof(msg);
    msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nh.nlmsg_flags = NLM_F_REQUEST;
    msg.nh.nlmsg_seq = 1;
    msg.req.sdiag_family = uint8_t(remote.ss_family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (remote.ss_family == AF_INET) {
        const auto *r = reinterpret_cast<const sockaddr_in *>(&remote);
        const auto *l = reinterpret_cast<const sockaddr_in *>(&local);
        msg.req.id.idiag_sport = r->sin_port;
        msg.req.id.idiag_dport = l->sin_port;
        memcpy(msg.req.id.idiag_src, &r->sin_addr, 4);
        memcpy(msg.req.id.idiag_dst, &l->sin_addr, 4);
    } else {
        const auto *r = reinterpret_cast<const sockaddr_in6 *>(&remote);
        const auto *l = reinterpret_cast<const sockaddr_in6 *>(&local);
        msg.req.id.idiag_sport = r->sin6_port;
        msg.req.id.idiag_dport = l->sin6_port;
        memcpy(msg.req.id.idiag_src, &r->sin6_addr, 16);
        memcpy(msg.req.id.idiag_dst, &l->sin6_addr, 16);
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl, &msg, sizeof(msg), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) < 0) {
        *error = std::string("socket diagnostics: ") + strerror(errno);
        close(nl);
        return -1;
    }
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = recv(nl, buf, sizeof(buf), 0);
    int saved = errno;
    close(nl);
    if (n < 0) {
        *error = std::string("socket diagnostics: ") + strerror(saved);
        return -1;
    }
    size_t left = size_t(n);
    for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
            int err = -static_cast<nlmsgerr *>(NLMSG_DATA(h))->error;
            if (err == ENOENT) return 1;
            *error = std::string("socket diagnostics: ") + strerror(err);
            return -1;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto *d = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
        // A connection still in the handshake is reported without its
        // owner; the caller asks again.
        if (d->idiag_state == TCP_SYN_RECV) return 2;
        *uid = d->idiag_uid;
        return 0;
    }
    *error = "socket diagnostics: no answer";
    return -1;
}

}  // namespace

bool isPath(const char *address) { return address != nullptr && strchr(address, '/') != nullptr; }

bool portFits(const char *program, const char *port) {
    if (port == nullptr) return true;
    size_t digits = strspn(port, "0123456789");
    // A service name (http) is left to getaddrinfo; an empty text, a sign
    // or anything after the digits (-1, 0x10, 9a) is no port number, and
    // getaddrinfo would either take it as port 0 or say little about it.
    if (digits != strlen(port) || digits == 0) {
        bool name = (*port >= 'a' && *port <= 'z') || (*port >= 'A' && *port <= 'Z');
        if (name) return true;
        fprintf(stderr, "%s: port '%s' is not a number from 0 to 65535\n", program, port);
        return false;
    }
    // getaddrinfo takes a numeric service modulo 65536: 99999 would be 34463
    if (digits <= 5 && atol(port) <= 65535) return true;
    fprintf(stderr, "%s: port %s outside 0..65535\n", program, port);
    return false;
}

int listenOn(const char *program, const char *address, const char *port, bool allowRemote, int backlog) {
    if (isPath(address)) {
        int s = listenUnix(program, address, backlog);
        if (s >= 0) fprintf(stderr, "%s: listening on %s\n", program, address);
        return s;
    }
    if (!portFits(program, port)) return -1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(address, port, &hints, &res);
    if (rc != 0) {
        fprintf(stderr, "%s: listen %s port %s: %s\n", program, address, port, gai_strerror(rc));
        return -1;
    }
    if (!loopbackAddress(res->ai_addr)) {
        if (!allowRemote) {
            fprintf(stderr,
                    "%s: %s is not a loopback address: refused (command lines and keys would cross the network in "
                    "clear; --allow-remote listens there anyway)\n",
                    program, address);
            freeaddrinfo(res);
            return -1;
        }
        fprintf(stderr, "%s: warning: listening on %s, not a loopback address: command lines and keys cross the network in clear\n",
                program, address);
    }
    int s = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (s < 0) {
        fprintf(stderr, "%s: socket: %s\n", program, strerror(errno));
        freeaddrinfo(res);
        return -1;
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(s, res->ai_addr, res->ai_addrlen) != 0 || listen(s, backlog) != 0) {
        fprintf(stderr, "%s: listen on %s: %s\n", program, address, strerror(errno));
        freeaddrinfo(res);
        close(s);
        return -1;
    }
    freeaddrinfo(res);
    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    getsockname(s, reinterpret_cast<sockaddr *>(&bound), &len);
    fprintf(stderr, "%s: listening on %s\n", program, addressText(reinterpret_cast<sockaddr *>(&bound), len).c_str());
    return s;
}

int connectTo(const char *program, const char *address, const char *port) {
    if (isPath(address)) {
        sockaddr_un sun;
        if (!fillUnix(address, &sun)) {
            fprintf(stderr, "%s: control plane %s: path longer than %zu bytes\n", program, address, sizeof(sun.sun_path) - 1);
            return -1;
        }
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) != 0) {
            fprintf(stderr, "%s: control plane %s: %s\n", program, address, strerror(errno));
            if (s >= 0) close(s);
            return -1;
        }
        return s;
    }
    if (!portFits(program, port)) return -1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(address, port, &hints, &res);
    if (rc != 0) {
        fprintf(stderr, "%s: control plane %s port %s: %s\n", program, address, port, gai_strerror(rc));
        return -1;
    }
    int saved = 0;
    for (addrinfo *a = res; a != nullptr; a = a->ai_next) {
        int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            saved = errno;
            continue;
        }
        if (connect(s, a->ai_addr, a->ai_addrlen) == 0) {
            freeaddrinfo(res);
            int one = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            return s;
        }
        saved = errno;
        close(s);
    }
    freeaddrinfo(res);
    fprintf(stderr, "%s: control plane %s port %s: %s\n", program, address, port, strerror(saved));
    return -1;
}

Peer peerOf(int fd) {
    Peer p;
    sockaddr_storage local{}, remote{};
    socklen_t llen = sizeof(local), rlen = sizeof(remote);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &llen) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&remote), &rlen) != 0) {
        p.error = std::string("no peer: ") + strerror(errno);
        return p;
    }
    if (local.ss_family == AF_UNIX) {
        const auto *a = reinterpret_cast<const sockaddr_un *>(rlen > sizeof(sa_family_t) ? &remote : &local);
        p.where = std::string(a->sun_path, strnlen(a->sun_path, sizeof(a->sun_path)));
        ucred cred{};
        socklen_t clen = sizeof(cred);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) {
            p.error = std::string("SO_PEERCRED: ") + strerror(errno);
            return p;
        }
        p.found = true;
        p.uid = cred.uid;
        return p;
    }
    p.where = addressText(reinterpret_cast<sockaddr *>(&remote), rlen);
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6) {
        p.error = "not a TCP or Unix-domain socket";
        return p;
    }
    // The peer's end of a connection on loopback may still be in the
    // handshake for a moment after connect() returned.
    for (int attempt = 0; attempt < 500; attempt++) {
        int rc = diagOwner(local, remote, &p.uid, &p.error);
        if (rc == 0) {
            p.found = true;
            return p;
        }
        if (rc == 1) {
            if (!loopbackAddress(reinterpret_cast<sockaddr *>(&remote))) {
                p.remote = true;
                return p;
            }
            p.error = "the socket at the other end is not found";
            return p;
        }
        if (rc < 0) return p;
        timespec ts = {0, 2000000};
        nanosleep(&ts, nullptr);
    }
    p.error = "the other end stays in the handshake";
    return p;
}

bool checkPeer(const char *program, const char *what, int fd, uid_t expected, bool allowRemote, std::string *where) {
    Peer p = peerOf(fd);
    if (where != nullptr) *where = p.where;
    if (p.remote) {
        if (allowRemote) {
            fprintf(stderr, "%s: %s at %s is outside this network namespace: its owner is not checked\n", program,
                    what, p.where.c_str());
            return true;
        }
        fprintf(stderr, "%s: %s at %s is not on this host: refused\n", program, what, p.where.c_str());
        return false;
    }
    if (!p.found) {
        fprintf(stderr, "%s: %s at %s: its owner is not known (%s): refused\n", program, what, p.where.c_str(),
                p.error.c_str());
        return false;
    }
    if (p.uid != expected) {
        fprintf(stderr, "%s: %s at %s runs as user %s, not as %s: refused\n", program, what, p.where.c_str(),
                userText(p.uid).c_str(), userText(expected).c_str());
        return false;
    }
    return true;
}

bool parseUser(const char *text, uid_t *uid) {
    if (text == nullptr || *text == '\0') return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    if (errno == 0 && *end == '\0' && text[0] != '-' && v < 0xffffffffUL) {
        *uid = uid_t(v);
        return true;
    }
    passwd *pw = getpwnam(text);
    if (pw == nullptr) return false;
    *uid = pw->pw_uid;
    return true;
}

std::string userText(uid_t uid) {
    std::string s = std::to_string(uid);
    passwd *pw = getpwuid(uid);
    if (pw != nullptr) s += std::string(" (") + pw->pw_name + ")";
    return s;
}

}  // namespace ctlsock
