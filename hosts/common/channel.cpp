#include "hosts/common/channel.h"

#include "hosts/common/ctlsock.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace hostcommon {

namespace {
constexpr int kReplyLimit = 16384 - 256;
}

int connectControl(const char *program, const char *address, const char *port, uid_t expected) {
    int s = ctlsock::connectTo(program, address, port);
    if (s < 0) return -1;
    if (!ctlsock::checkPeer(program, "control plane", s, expected, true)) {
        fprintf(stderr, "%s: not talking to it\n", program);
        close(s);
        return -1;
    }
    return s;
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
