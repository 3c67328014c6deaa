#!/usr/bin/python3
"""Waits until a STUN server answers a Binding request: stun_probe.py HOST PORT SECONDS.

Exits 0 once an answer with the request's transaction id has come back, 1 when none came in time.
The browser tests run it inside their network namespace, where their own process cannot reach.
"""
import os
import socket
import sys
import time


def main():
    host, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        transaction = os.urandom(12)
        request = b"\x00\x01\x00\x00\x21\x12\xa4\x42" + transaction
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.settimeout(0.2)
            try:
                probe.sendto(request, (host, port))
                answer = probe.recv(1500)
                if len(answer) >= 20 and answer[:2] == b"\x01\x01" and answer[8:20] == transaction:
                    return 0
            except OSError:
                time.sleep(0.05)
    return 1


if __name__ == "__main__":
    sys.exit(main())
