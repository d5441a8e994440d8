#!/usr/bin/python3
"""A DNS server that holds no zones: it answers every query at once with
REFUSED, as a real server does for names it has no data for. The demo, the
spool benchmark and the kill test point the filter at it, so that no look-up
waits for its time-out.

It takes a free 127.0.0.x address (the same lease files as the C++ tests, so
runs side by side never share one), prints it on one line and serves until it
is terminated. Binding port 53 needs root."""
import fcntl
import os
import socket
import sys

LEASES = "/tmp/mailvet-dns-leases"
FIRST, LAST = 10, 250


def lease():
    os.makedirs(LEASES, exist_ok=True)
    hosts = [h for h in range(FIRST, LAST + 1) if h != 53]
    offset = os.getpid() % len(hosts)
    for i in range(len(hosts)):
        address = "127.0.0.%d" % hosts[(offset + i) % len(hosts)]
        fd = os.open(os.path.join(LEASES, address), os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            continue
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            sock.bind((address, 53))
        except PermissionError:
            sys.exit("refusing_dns: binding port 53 needs root")
        except OSError:
            sock.close()
            os.close(fd)
            continue
        return address, sock
    sys.exit("refusing_dns: no 127.0.0.x address with a free port 53")


def main():
    address, sock = lease()
    print(address, flush=True)
    while True:
        query, peer = sock.recvfrom(4096)
        if len(query) < 12:
            continue
        reply = bytearray(query)
        reply[2] = 0x80 | (query[2] & 0x01)  # a response, recursion desired as asked
        reply[3] = 5  # REFUSED
        reply[6:12] = bytes(6)
        sock.sendto(bytes(reply), peer)


if __name__ == "__main__":
    main()
