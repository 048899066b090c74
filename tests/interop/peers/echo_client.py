#!/usr/bin/python3
"""Drives the library's server-side connection, which echoes every message,
over real WebSocket connections made by the Python websockets client.

Usage: echo_client.py PORT [--tls]. With --tls every connection is wss://
(and the raw one TLS too), trusting the CA that SSL_CERT_FILE names. The
server echoes on /echo, in fragments of N
bytes on /echo?frag=N, and answers the text "close N" by closing with code N.
Every check runs; the script exits 1 when any failed, 0 otherwise.
"""

import asyncio
import os
import socket
import ssl
import sys

import websockets
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory

PORT = int(sys.argv[1])
TLS = sys.argv[2:] == ["--tls"]
BASE = f"{'wss' if TLS else 'ws'}://127.0.0.1:{PORT}"
TIMEOUT = 60  # seconds for any one exchange; reached only on a fault

# Lengths around the three length forms, then large messages.
SIZES = [0, 1, 125, 126, 127, 65535, 65536, 1 << 20]
LARGE = 16 << 20

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAIL: {what}", file=sys.stderr, flush=True)


# A block of mixed one- to four-byte characters, repeated to the size wanted
# and filled up with ASCII, so that a text has exactly `size` UTF-8 bytes.
BLOCK = "".join(chr(c) for c in [0x41 + i % 26 for i in range(200)] +
                [0xE9, 0x20AC, 0x1F600, 0x7F, 0x10FFFF, 0x800, 0xFFFD] * 50)
BLOCK_BYTES = len(BLOCK.encode())


def text_of(size):
    return BLOCK * (size // BLOCK_BYTES) + "a" * (size % BLOCK_BYTES)


def binary_of(size):
    return os.urandom(size)


async def roundtrip(ws, message, what):
    await asyncio.wait_for(ws.send(message), TIMEOUT)
    echo = await asyncio.wait_for(ws.recv(), TIMEOUT)
    check(type(echo) is type(message) and echo == message,
          f"{what}: echo differs ({len(message)} sent, {len(echo)} back)")


def chunks(message, size):
    return [message[i:i + size] for i in range(0, len(message), size)] or [message]


# The echo connections send no keep-alive pings of their own: an exchange may
# take up to TIMEOUT on a loaded machine, longer than the library's default
# ping time-out; pings() checks the server's answers to pings.
ECHO_OPTIONS = {"max_size": None, "ping_interval": None}


async def echo_sizes(name, sizes, compressed, **options):
    async with websockets.connect(f"{BASE}/echo", **ECHO_OPTIONS, **options) as ws:
        check(bool(ws.extensions) == compressed, f"{name}: extensions {ws.extensions}")
        for size in sizes:
            await roundtrip(ws, text_of(size), f"{name} text {size}")
            await roundtrip(ws, binary_of(size), f"{name} binary {size}")
        # Sent in fragments (one message over several frames).
        for size in [1, 1000, 300000]:
            text, data = text_of(size), binary_of(size)
            await asyncio.wait_for(ws.send(chunks(text, 777)), TIMEOUT)
            check(await asyncio.wait_for(ws.recv(), TIMEOUT) == text,
                  f"{name} fragmented text {size}")
            await asyncio.wait_for(ws.send(chunks(data, 4096)), TIMEOUT)
            check(await asyncio.wait_for(ws.recv(), TIMEOUT) == data,
                  f"{name} fragmented binary {size}")
        # The same compressible text again: with context takeover the second
        # copy refers back to the first.
        for _ in range(3):
            await roundtrip(ws, "hello websocket " * 1000, f"{name} repeated text")


async def echo_fragmented_by_server(name, compressed, **options):
    async with websockets.connect(f"{BASE}/echo?frag=1000", **ECHO_OPTIONS, **options) as ws:
        check(bool(ws.extensions) == compressed, f"{name}: extensions {ws.extensions}")
        for size in [0, 1, 999, 1000, 1001, 100000, 1 << 20]:
            await roundtrip(ws, text_of(size), f"{name} server fragments text {size}")
            await roundtrip(ws, binary_of(size), f"{name} server fragments binary {size}")


async def pings():
    async with websockets.connect(f"{BASE}/echo") as ws:
        for payload in [b"", b"hello", bytes(range(125))]:
            waiter = await ws.ping(payload)
            try:
                await asyncio.wait_for(waiter, TIMEOUT)
            except asyncio.TimeoutError:
                check(False, f"no pong for a ping of {len(payload)} bytes")
        await roundtrip(ws, "after pings", "text after pings")


async def client_close(code, reason):
    ws = await websockets.connect(f"{BASE}/echo")
    await roundtrip(ws, "x", f"close {code}: text first")
    await asyncio.wait_for(ws.close(code, reason), TIMEOUT)
    # A close frame is always answered with 1000.
    check(ws.close_code == 1000, f"close {code}: answered with {ws.close_code}")


async def server_close(code):
    async with websockets.connect(f"{BASE}/echo") as ws:
        await ws.send(f"close {code}")
        try:
            await asyncio.wait_for(ws.recv(), TIMEOUT)
            check(False, f"server close {code}: a message came instead")
        except websockets.ConnectionClosed:
            pass
        check(ws.close_code == code, f"server close {code}: got {ws.close_code}")


def raw_exchange(frame):
    """Upgrades a plain socket, sends `frame` and returns what comes back
    until the server closes the socket."""
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=TIMEOUT)
    if TLS:
        sock = ssl.create_default_context().wrap_socket(sock, server_hostname="127.0.0.1")
    with sock:
        sock.sendall(b"GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     b"Sec-WebSocket-Version: 13\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            part = sock.recv(4096)
            if not part:
                break
            head += part
        check(b"s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" in head, "raw: accept key")
        rest = head.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in head else b""
        sock.sendall(frame)
        while True:
            part = sock.recv(4096)
            if not part:
                return rest
            rest += part


async def main():
    await echo_sizes("plain", SIZES + [LARGE], False, compression=None)
    await echo_sizes("deflate", SIZES + [LARGE], True)
    await echo_sizes("deflate without context takeover", SIZES, True, compression=None,
                     extensions=[ClientPerMessageDeflateFactory(
                         client_no_context_takeover=True, server_no_context_takeover=True)])
    await echo_fragmented_by_server("plain", False, compression=None)
    await echo_fragmented_by_server("deflate", True)
    await pings()
    for code, reason in [(1000, ""), (1001, "going"), (3000, ""), (4999, "last")]:
        await client_close(code, reason)
    for code in [1000, 4001]:
        await server_close(code)
    # A server fails an unmasked client frame with 1002 and closes.
    answer = await asyncio.get_running_loop().run_in_executor(None, raw_exchange, b"\x81\x01a")
    check(answer == b"\x88\x02\x03\xea", f"raw: unmasked frame answered with {answer.hex()}")


asyncio.run(main())
if failures:
    print(f"{len(failures)} check(s) failed", file=sys.stderr)
    sys.exit(1)
print("all checks passed", file=sys.stderr)
