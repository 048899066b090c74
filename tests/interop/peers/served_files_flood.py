#!/usr/bin/env python3
"""Asks a server for long comma lists of its built-in files, as a hostile
peer would, and reports what it answered and how the server's memory went.

Usage: served_files_flood.py PORT PID [--distinct N] [--names N]

First one GET whose path is a 60 KiB comma list of "Teslowen.js", then N
(300) GETs of distinct lists of NAMES (16) names each: "Teslowen.js" over and
over and one name the server does not carry, which makes each list a new
one. Prints one line per step:

  RSS before <kB>
  BIG <status> <body bytes>
  LISTS <count of each status, "200:300"> <largest body>
  RSS after <kB>

PID is the server's process, whose VmRSS is read from /proc/PID/status.
"""
import socket
import sys


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def get(port, path):
    """The status and the body length of one GET; the server closes after it."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        received = bytearray()
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            received += chunk
    head, _, body = bytes(received).partition(b"\r\n\r\n")
    status = head.split(b" ", 2)[1].decode() if head.startswith(b"HTTP/") else "none"
    return status, len(body)


def main():
    args = sys.argv[1:]
    if len(args) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    port, pid = int(args[0]), int(args[1])
    distinct, names = 300, 16
    rest = args[2:]
    while rest:
        if rest[0] == "--distinct":
            distinct = int(rest[1])
        elif rest[0] == "--names":
            names = int(rest[1])
        else:
            print(__doc__, file=sys.stderr)
            return 2
        rest = rest[2:]

    # A few ordinary requests first: what any server holds once it has
    # served is not counted as the flood's.
    for _ in range(3):
        get(port, "/Teslowen.js")
    print(f"RSS before {rss_kb(pid)}", flush=True)
    big = ",".join(["Teslowen.js"] * (60 * 1024 // len("Teslowen.js,")))
    status, size = get(port, "/" + big)
    print(f"BIG {status} {size}", flush=True)
    statuses = {}
    largest = 0
    for i in range(distinct):
        path = "/" + ",".join(["Teslowen.js"] * (names - 1) + [f"Missing{i}.js"])
        status, size = get(port, path)
        statuses[status] = statuses.get(status, 0) + 1
        largest = max(largest, size)
    counts = ",".join(f"{k}:{v}" for k, v in sorted(statuses.items()))
    print(f"LISTS {counts} {largest}", flush=True)
    print(f"RSS after {rss_kb(pid)}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
