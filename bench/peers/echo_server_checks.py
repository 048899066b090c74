#!/usr/bin/python3
"""Checks of bench/echo_server with real peers on 127.0.0.1.

  echo_server_checks.py raw ECHO_SERVER
    With --raw: raw sockets whose first bytes are no HTTP request ("HELLO"
    and a line feed, binary bytes) get their bytes back; curl still gets a
    built-in script, and an HTTP request that nothing answers is not taken
    as raw; a Python websockets client still gets its echoes. Without --raw
    the raw peer is closed without an answer.

  echo_server_checks.py utf8 ECHO_SERVER UTF8_CASES_HEADER
    With the default options: every text payload of the UTF-8 case table
    (tests/support/Utf8Cases.h), sent in one frame and one byte per frame,
    is echoed when it is UTF-8 and fails the connection with close code
    1007 otherwise, at the frame with the first bad byte; a close reason
    that is not UTF-8 fails with 1007 too.

Exits 0 when every check passed, 1 otherwise. Every wait is bounded.
"""

import base64
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile

from server_process import start, stop

TIMEOUT = 30  # seconds for any one step; reached only on a fault
CLOSE_1007 = bytes([0x88, 0x02, 0x03, 0xEF])


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    sock.settimeout(TIMEOUT)
    return sock


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def read_to_close(sock):
    data = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return data
        data += chunk


# --- raw TCP fallback -------------------------------------------------------------


def check_raw(server):
    failures = []
    process, port = start([server, "--raw"])
    try:
        with connect(port) as sock:
            for message in (b"HELLO\n", b"\x00\x01\xfe\xff binary"):
                sock.sendall(message)
                echoed = read_exactly(sock, len(message))
                if echoed != message:
                    failures.append(f"raw echo of {message!r}: got {echoed!r}")
        with connect(port) as sock:
            sock.sendall(bytes([1, 2, 3, 4]))
            echoed = read_exactly(sock, 4)
            if echoed != bytes([1, 2, 3, 4]):
                failures.append(f"raw first bytes 01 02 03 04: got {echoed!r}")

        with tempfile.TemporaryDirectory() as folder:
            body = os.path.join(folder, "body")
            done = subprocess.run(["curl", "-s", "-o", body, "-w", "%{http_code}",
                                   f"http://127.0.0.1:{port}/Teslowen.js"],
                                  capture_output=True, text=True, timeout=TIMEOUT)
            size = os.path.getsize(body) if os.path.exists(body) else 0
            if done.returncode != 0 or done.stdout != "200" or size == 0:
                failures.append(f"curl script: exit {done.returncode}, status {done.stdout!r}, "
                                f"{size} bytes")
        # A name nobody serves gets 404; it is HTTP, so it is not echoed either.
        done = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                               f"http://127.0.0.1:{port}/nothing-here"],
                              capture_output=True, text=True, timeout=TIMEOUT)
        if done.returncode != 0 or done.stdout != "404":
            failures.append(f"curl unknown request: exit {done.returncode}, {done.stdout!r}")

        failures += check_websockets_client(port)
    finally:
        stop(process)

    process, port = start([server])
    try:
        with connect(port) as sock:
            sock.sendall(b"HELLO\n")
            answer = read_to_close(sock)
            if answer:
                failures.append(f"refused raw peer got an answer: {answer!r}")
    except OSError as e:
        failures.append(f"refused raw peer: {e}")
    finally:
        stop(process)
    return failures


def check_websockets_client(port):
    import asyncio
    import websockets

    async def exchange():
        async with websockets.connect(f"ws://127.0.0.1:{port}/", open_timeout=TIMEOUT,
                                      ping_interval=None) as ws:
            got = []
            for message in ("héllo €", b"\x00\xffbytes"):
                await ws.send(message)
                got.append(await asyncio.wait_for(ws.recv(), TIMEOUT))
            return got

    try:
        got = asyncio.run(exchange())
    except Exception as e:  # noqa: BLE001 - any failure of the peer is a failed check
        return [f"websockets client: {e!r}"]
    if got != ["héllo €", b"\x00\xffbytes"]:
        return [f"websockets client echoes: {got!r}"]
    return []


# --- UTF-8 of text messages ------------------------------------------------------


def read_cases(header):
    """The rows {"name", "hex", valid} of the case table."""
    text = open(header, encoding="utf-8").read()
    rows = re.findall(r'\{"([^"]*)",\s*"([0-9a-f ]*)",\s*(true|false)\}', text)
    return [(name, bytes.fromhex(hexbytes), valid == "true") for name, hexbytes, valid in rows]


def first_bad_index(payload):
    """The first prefix length whose decoding fails for a reason other than a
    sequence cut short, minus one: where a byte-at-a-time check stops."""
    for end in range(1, len(payload) + 1):
        try:
            payload[:end].decode("utf-8")
        except UnicodeDecodeError as e:
            if e.reason != "unexpected end of data":
                return end - 1
    return None


def frame(opcode, payload, fin=True):
    key = os.urandom(4)
    head = bytes([(0x80 if fin else 0) | opcode])
    length = len(payload)
    if length < 126:
        head += bytes([0x80 | length])
    elif length < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", length)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", length)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def upgrade(port):
    sock = connect(port)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            raise OSError("closed during the handshake")
        head += chunk
    if not head.startswith(b"HTTP/1.1 101 "):
        raise OSError(f"no upgrade: {head!r}")
    return sock


def expect_echo(sock, payload):
    head = read_exactly(sock, 2)
    if len(head) < 2 or head[0] != 0x81:
        return f"no text frame: {head!r}"
    length = head[1] & 0x7F
    if length == 126:
        length = struct.unpack("!H", read_exactly(sock, 2))[0]
    elif length == 127:
        length = struct.unpack("!Q", read_exactly(sock, 8))[0]
    echoed = read_exactly(sock, length)
    return None if echoed == payload else f"echo {echoed!r}"


def expect_1007(sock):
    answer = read_to_close(sock)
    return None if answer == CLOSE_1007 else f"answer {answer.hex(' ')} instead of 88 02 03 ef"


def check_utf8(server, header):
    cases = read_cases(header)
    failures = []
    if len(cases) < 40:
        return [f"only {len(cases)} cases read from {header}"]
    process, port = start([server])
    try:
        for name, payload, valid in cases:
            bad = first_bad_index(payload)
            if bad is None and not valid:
                bad = len(payload) - 1  # ends inside a sequence
            if (bad is None) != valid:
                failures.append(f"{name}: the table and Python disagree")
                continue
            ways = [("one frame", [frame(0x1, payload)])]
            if len(payload) >= 2:
                frames = [frame(0x1 if i == 0 else 0x0, payload[i:i + 1], i == len(payload) - 1)
                          for i in range(len(payload))]
                # Up to the frame with the bad byte only: the rest of the
                # message is never needed for the verdict.
                ways.append(("one byte per frame", frames if valid else frames[:bad + 1]))
            for way, frames in ways:
                try:
                    with upgrade(port) as sock:
                        sock.sendall(b"".join(frames))
                        problem = expect_echo(sock, payload) if valid else expect_1007(sock)
                except OSError as e:
                    problem = repr(e)
                if problem:
                    failures.append(f"{name}, {way}: {problem}")
        try:
            with upgrade(port) as sock:
                sock.sendall(frame(0x8, struct.pack("!H", 1000) + b"bye \xed\xa0\x80"))
                problem = expect_1007(sock)
        except OSError as e:
            problem = repr(e)
        if problem:
            failures.append(f"close reason not UTF-8: {problem}")
    finally:
        stop(process)
    return failures


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "raw":
        failures = check_raw(sys.argv[2])
    elif len(sys.argv) >= 4 and sys.argv[1] == "utf8":
        failures = check_utf8(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
