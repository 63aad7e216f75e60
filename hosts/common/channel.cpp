#include "hosts/common/channel.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hostcommon {

namespace {
constexpr int kReplyLimit = 16384 - 256;
}

int connectControl(const char *program, const char *host, const char *port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(host, port, &hints, &res);
    if (rc != 0) {
        fprintf(stderr, "%s: control plane %s port %s: %s\n", program, host, port, gai_strerror(rc));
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
    fprintf(stderr, "%s: control plane %s port %s: %s\n", program, host, port, strerror(saved));
    return -1;
}

bool copyAll(int from, int to) {
    char buf[65536];
    ssize_t n = read(from, buf, sizeof(buf));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
        ssize_t w = send(to, buf + done, size_t(n - done), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += w;
    }
    return true;
}

void appendLine(char *buf, int *len, const char *prefix, const char *fmt, ...) {
    char line[256];
    int n = snprintf(line, sizeof(line), "%s", prefix);
    if (n < 0 || n >= int(sizeof(line))) return;
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(line + n, sizeof(line) - size_t(n), fmt, ap);
    va_end(ap);
    if (m < 0 || n + m + 2 >= int(sizeof(line))) return;
    n += m;
    line[n++] = '\r';
    line[n++] = '\n';
    if (*len < 0 || *len + n > kReplyLimit) return;
    memcpy(buf + *len, line, size_t(n));
    *len += n;
}

}  // namespace hostcommon
