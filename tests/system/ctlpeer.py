#!/usr/bin/python3
"""A stranger on the control channel, for the owner checks of the system tests.

  ctlpeer.py listen HOST PORT OUT READY
      listens on HOST PORT (a squatter on the control port), writes READY once
      it listens, accepts one connection and writes every byte it receives to
      OUT until the other end closes, or until "nomore" arrives (at most 20 s).
  ctlpeer.py connect ADDRESS PORT OUT [TEXT]
      connects to ADDRESS PORT (ADDRESS with a '/' is a Unix-domain socket
      path), sends TEXT (\\n escapes allowed), then writes what comes back to OUT
      until the other end closes (at most 20 s).  Exit status 3 when the
      connection is refused or not permitted, 4 when the other end keeps it
      open, else 0.
  ctlpeer.py idle ADDRESS PORT OUT
      connects and sends nothing; writes "closed" to OUT when the other end
      closes, "open" after 60 s.
"""
import socket
import sys
import time


def open_conn(address, port):
    if "/" in address:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(address)
    else:
        s = socket.create_connection((address, int(port)))
    return s


def drain(conn, out, limit, until=None):
    conn.settimeout(0.5)
    got = b""
    end = time.monotonic() + limit
    closed = False
    while time.monotonic() < end:
        try:
            b = conn.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            closed = True
            break
        if not b:
            closed = True
            break
        got += b
        with open(out, "wb") as f:
            f.write(got)
        if until is not None and until in got:
            break
    with open(out, "wb") as f:
        f.write(got)
    return closed


def main():
    mode = sys.argv[1]
    if mode == "listen":
        host, port, out, ready = sys.argv[2:6]
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind((host, int(port)))
        srv.listen(4)
        open(out, "wb").close()
        with open(ready, "w") as f:
            f.write("listening\n")
        srv.settimeout(20)
        conn, _ = srv.accept()
        drain(conn, out, 20, b"nomore")
        return 0
    if mode == "connect":
        address, port, out = sys.argv[2:5]
        text = sys.argv[5].replace("\\n", "\n").replace("\\r", "\r") if len(sys.argv) > 5 else ""
        try:
            s = open_conn(address, port)
        except (PermissionError, ConnectionRefusedError) as e:
            with open(out, "w") as f:
                f.write("refused: %s\n" % e)
            return 3
        try:
            s.sendall(text.encode())
        except (BrokenPipeError, ConnectionResetError):
            pass
        return 0 if drain(s, out, 20) else 4
    if mode == "idle":
        address, port, out = sys.argv[2:5]
        s = open_conn(address, port)
        s.settimeout(60)
        state = "closed"
        try:
            while s.recv(65536):
                pass
        except socket.timeout:
            state = "open"
        except ConnectionResetError:
            pass
        with open(out, "w") as f:
            f.write(state + "\n")
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
