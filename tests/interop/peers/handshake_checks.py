#!/usr/bin/python3
"""Opening requests over raw sockets, each checked against the status line
(and a header, when given) that the server answers with.

Usage: handshake_checks.py PORT [SCHEME]
SCHEME "ws" (the default) or "wss" (TLS, trusting the CA named by
SSL_CERT_FILE).
Each case prints one check line (peer_checks.py); the exit code is 0 when
every answer was the expected one.
"""

import asyncio
import base64
import socket
import ssl
import sys

from peer_checks import report, run

STEP = 30  # seconds for any one step; reached only on a fault
TLS = len(sys.argv) > 2 and sys.argv[2] == "wss"
GOOD_KEY = "dGhlIHNhbXBsZSBub25jZQ=="
GOOD_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="


def request(key=GOOD_KEY, version="13"):
    lines = ["GET /chat HTTP/1.1", "Host: 127.0.0.1", "Upgrade: websocket",
             "Connection: Upgrade"]
    if key is not None:
        lines.append("Sec-WebSocket-Key: " + key)
    if version is not None:
        lines.append("Sec-WebSocket-Version: " + version)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


HIXIE = (b"GET /demo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
         b"Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
         b"Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n"
         b"\r\n^n:ds[4U")

# (name, request bytes, expected status or None for no answer,
#  (header, value) expected or None)
CASES = [
    ("valid key and version 13", request(), 101, ("Sec-WebSocket-Accept", GOOD_ACCEPT)),
    ("version with blanks around it", request(version=" 13 "), 101, None),
    ("another valid key", request(key=base64.b64encode(bytes(range(16))).decode()), 101, None),
    ("key of 15 bytes", request(key=base64.b64encode(b"x" * 15).decode()), 400, None),
    ("key of 17 bytes", request(key=base64.b64encode(b"x" * 17).decode()), 400, None),
    ("key without its padding", request(key=GOOD_KEY.rstrip("=")), 400, None),
    ("key that is not Base64", request(key="not a key at all!!!!!!=="), 400, None),
    ("short key", request(key="abc"), 400, None),
    ("empty key", request(key=""), 400, None),
    # A request with no key header at all is not an upgrade request: it is
    # closed without an answer.
    ("no key", request(key=None), None, None),
    ("no version", request(version=None), 400, None),
    ("version 8", request(version="8"), 426, ("Sec-WebSocket-Version", "13")),
    ("version 14", request(version="14"), 426, ("Sec-WebSocket-Version", "13")),
    ("version list", request(version="13, 8"), 426, ("Sec-WebSocket-Version", "13")),
    ("Hixie-76 keeps its own rules", HIXIE, 101, None),
]


def exchange(port, data):
    """Sends `data` and reads the answer's head (up to the blank line, or
    whatever came before the server closed)."""
    with socket.create_connection(("127.0.0.1", port), timeout=STEP) as raw:
        sock = (ssl.create_default_context().wrap_socket(raw, server_hostname="127.0.0.1")
                if TLS else raw)
        sock.sendall(data)
        head = b""
        while b"\r\n\r\n" not in head:
            try:
                part = sock.recv(4096)
            except ssl.SSLEOFError:  # closed without the close alert
                break
            if not part:
                break
            head += part
        return head.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def status_and_headers(head):
    lines = head.split("\r\n")
    parts = lines[0].split(" ", 2)
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers


async def scenario(port):
    for name, data, expected, header in CASES:
        head = await asyncio.to_thread(exchange, port, data)
        status, headers = status_and_headers(head)
        ok = status == expected
        if ok and header is not None:
            ok = headers.get(header[0].lower()) == header[1]
        report(name, ok, repr(head))


if __name__ == "__main__":
    raise SystemExit(run(scenario, "usage: handshake_checks.py PORT [SCHEME]"))
