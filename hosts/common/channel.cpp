#include "hosts/common/channel.h"

#include "hosts/common/ctlsock.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <utility>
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

Relay::Relay(int a, int b, size_t l) : limit(l), ab{a, b, {}, 0}, ba{b, a, {}, 0} {
    for (int fd : {a, b}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void Relay::arm(pollfd *fa, pollfd *fb) const {
    fa->fd = ab.from;
    fb->fd = ba.from;
    fa->events = fb->events = 0;
    fa->revents = fb->revents = 0;
    if (ab.buf.size() - ab.off < limit) fa->events |= POLLIN;
    if (ba.buf.size() - ba.off < limit) fb->events |= POLLIN;
    if (ab.off < ab.buf.size()) fb->events |= POLLOUT;
    if (ba.off < ba.buf.size()) fa->events |= POLLOUT;
}

bool Relay::pull(Direction &d, size_t limit) {
    size_t pending = d.buf.size() - d.off;
    if (pending >= limit) return true;  // the reader there catches up first
    if (d.off > 0 && d.off >= d.buf.size() / 2) {
        d.buf.erase(0, d.off);
        d.off = 0;
    }
    char tmp[65536];
    size_t want = limit - pending < sizeof(tmp) ? limit - pending : sizeof(tmp);
    ssize_t n = read(d.from, tmp, want);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    d.buf.append(tmp, size_t(n));
    return true;
}

bool Relay::push(Direction &d) {
    while (d.off < d.buf.size()) {
        ssize_t w = send(d.to, d.buf.data() + d.off, d.buf.size() - d.off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) break;
        if (w <= 0) return false;
        d.off += size_t(w);
    }
    if (d.off == d.buf.size()) {
        d.buf.clear();
        d.off = 0;
    }
    return true;
}

bool Relay::step(const pollfd &fa, const pollfd &fb) {
    constexpr short kGone = POLLERR | POLLHUP | POLLNVAL;
    // A hang-up with data still readable is read first; the end shows as a
    // read of 0.
    for (auto [ev, d] : {std::pair{fa.revents, &ab}, std::pair{fb.revents, &ba}}) {
        if ((ev & (POLLIN | kGone)) == 0) continue;
        // A side gone while its direction is full would be reported at once
        // again and again: the connection is over.
        if ((ev & kGone) && d->buf.size() - d->off >= limit) return false;
        if (!pull(*d, limit)) return false;
    }
    // Whatever came in goes out at once where it can.
    if (!push(ab) || !push(ba)) return false;
    return true;
}

bool checkCpuMtu(const char *program, int cpu, const int *mtus, const char *const *names, int count) {
    if (cpu < 0 || cpu >= count || mtus[cpu] <= 0) return true;
    int largest = -1;
    for (int i = 0; i < count; i++)
        if (i != cpu && mtus[i] > 0 && (largest < 0 || mtus[i] > mtus[largest])) largest = i;
    if (largest < 0 || mtus[cpu] >= mtus[largest] + 4) return true;
    fprintf(stderr,
            "%s: the CPU port %s has MTU %d, less than %d (MTU %d of %s plus the 4-byte port header): "
            "longer punted and injected frames are lost; raise the MTU of %s and of its far end\n",
            program, names[cpu], mtus[cpu], mtus[largest] + 4, mtus[largest], names[largest], names[cpu]);
    return false;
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
