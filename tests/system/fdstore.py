#!/usr/bin/python3
"""What systemd does for a service with Restart=always and
FileDescriptorStoreMax, for the tests: runs COMMAND with NOTIFY_SOCKET set,
keeps the descriptors it hands over with FDSTORE=1 (and FDNAME=), starts it
again 100 ms after it ends, however it ends, and passes the kept descriptors
to each new start as LISTEN_FDS, LISTEN_FDNAMES and LISTEN_PID (descriptors
3 on).  The pid of the current start is written to PIDFILE.  SIGTERM ends
the service and this program.

usage: fdstore.py PIDFILE COMMAND...
"""
import os
import select
import signal
import socket
import subprocess
import sys
import time

pidfile, command = sys.argv[1], sys.argv[2:]
where = pidfile + ".notify"
if os.path.exists(where):
    os.unlink(where)
notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
notify.bind(where)
kept = []  # (name, descriptor), in the order stored
child = None


def stop(*_):
    if child is not None and child.poll() is None:
        child.terminate()
        try:
            child.wait(5)
        except subprocess.TimeoutExpired:
            child.kill()
    sys.exit(0)


signal.signal(signal.SIGTERM, stop)
signal.signal(signal.SIGINT, stop)


def start():
    fds = [fd for _, fd in kept]

    def place():
        # The kept descriptors at 3, 4, ...: first out of the way, then in place.
        high = [os.dup2(fd, 1000 + i) for i, fd in enumerate(fds)]
        for i, fd in enumerate(high):
            os.dup2(fd, 3 + i)
            os.close(fd)

    env = dict(os.environ, NOTIFY_SOCKET=where, LISTEN_FDS=str(len(fds)),
               LISTEN_FDNAMES=":".join(name for name, _ in kept))
    # LISTEN_PID is the service's own pid: the shell's, which exec keeps.
    return subprocess.Popen(["/bin/sh", "-c", 'LISTEN_PID=$$; export LISTEN_PID; exec "$@"', "sh"] + command,
                            env=env, preexec_fn=place, pass_fds=range(3, 3 + len(fds)))


def receive():
    text, ancillary, _, _ = notify.recvmsg(4096, socket.CMSG_SPACE(64 * 4))
    fds = []
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds += [int.from_bytes(data[i:i + 4], sys.byteorder) for i in range(0, len(data) - len(data) % 4, 4)]
    fields = dict(line.split("=", 1) for line in text.decode(errors="replace").split("\n") if "=" in line)
    if fields.get("FDSTORE") != "1":
        for fd in fds:
            os.close(fd)
        return
    for fd in fds:
        kept.append((fields.get("FDNAME", "stored"), fd))


while True:
    if child is None or child.poll() is not None:
        if child is not None:
            time.sleep(0.1)
        child = start()
        with open(pidfile + ".tmp", "w") as f:
            f.write("%d\n" % child.pid)
        os.rename(pidfile + ".tmp", pidfile)
    ready, _, _ = select.select([notify], [], [], 0.05)
    if ready:
        receive()
