#!/usr/bin/python3
"""UDP flows with distinct source ports, echoed back.

  udp_flows.py serve ADDRESS PORT SECONDS
      echoes every datagram to its sender until SECONDS have passed.
  udp_flows.py send ADDRESS PORT COUNT FIRST_PORT
      sends one datagram from each of COUNT sockets bound to FIRST_PORT,
      FIRST_PORT + 1, ... (one flow each), retries the flows without an echo
      up to five times, and prints "delivered N of COUNT".  Exit status 0
      when every flow came back with its own payload.
"""
import select
import socket
import sys
import time


def serve(address, port, seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    print("ready", flush=True)
    end = time.time() + seconds
    while time.time() < end:
        r, _, _ = select.select([s], [], [], 0.2)
        if r:
            data, peer = s.recvfrom(2048)
            s.sendto(data, peer)


def send(address, port, count, first):
    socks = {}
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("0.0.0.0", first + i))
        s.setblocking(False)
        socks[s] = b"flow %d" % (first + i)
    waiting = dict(socks)
    for _ in range(5):
        for s, payload in waiting.items():
            s.sendto(payload, (address, port))
        end = time.time() + 1.0
        while waiting and time.time() < end:
            r, _, _ = select.select(list(waiting), [], [], 0.1)
            for s in r:
                data, _ = s.recvfrom(2048)
                if data == waiting[s]:
                    del waiting[s]
        if not waiting:
            break
    print("delivered %d of %d" % (count - len(waiting), count))
    return 0 if not waiting else 1


def main():
    mode, address, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "serve":
        serve(address, port, float(sys.argv[4]))
        return 0
    return send(address, port, int(sys.argv[4]), int(sys.argv[5]))


if __name__ == "__main__":
    sys.exit(main())
