#!/usr/bin/python3
"""Two clients of the server's heartbeat, side by side.

Usage: heartbeat_client.py PORT [SCHEME], SCHEME "ws" (the default) or
"wss" (TLS, trusting the CA named by SSL_CERT_FILE). An answering client (the websockets
library, which answers every ping with a pong) connects on /answer and waits
for the text "done"; a silent client (a raw socket that completes the
handshake, then reads and never answers) connects on /silent and waits for
the server to close its socket. Exits 0 when both happened, 1 otherwise.
"""

import asyncio
import base64
import os
import ssl
import sys

import websockets

PORT = int(sys.argv[1])
SCHEME = sys.argv[2] if len(sys.argv) > 2 else "ws"
TIMEOUT = 60  # seconds; reached only on a fault

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAIL: {what}", file=sys.stderr, flush=True)


async def answering():
    async with websockets.connect(f"{SCHEME}://127.0.0.1:{PORT}/answer", ping_interval=None) as ws:
        print("answering connected", flush=True)
        try:
            message = await asyncio.wait_for(ws.recv(), TIMEOUT)
            check(message == "done", f"answering: got {message!r}")
        except Exception as e:  # the server dropped it, or nothing came
            check(False, f"answering: {type(e).__name__} {e}")


async def silent():
    tls = ssl.create_default_context() if SCHEME == "wss" else None
    reader, writer = await asyncio.open_connection("127.0.0.1", PORT, ssl=tls)
    key = base64.b64encode(os.urandom(16)).decode()
    writer.write((f"GET /silent HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n"
                  "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    await writer.drain()
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), TIMEOUT)
    check(head.startswith(b"HTTP/1.1 101 "), f"silent: handshake answered {head!r}")
    print("silent connected", flush=True)
    pings = 0
    try:
        while True:
            first = await asyncio.wait_for(reader.readexactly(2), TIMEOUT)
            length = first[1] & 0x7F
            await asyncio.wait_for(reader.readexactly(length), TIMEOUT)
            if first[0] == 0x89:
                pings += 1
    except (asyncio.IncompleteReadError, ConnectionResetError, ssl.SSLError):
        pass  # closed by the server, as it should be (over TLS, maybe without an alert)
    except Exception as e:
        check(False, f"silent: {type(e).__name__} {e}")
    check(pings >= 1, "silent: no ping before the close")
    writer.close()


async def main():
    await asyncio.gather(answering(), silent())


asyncio.run(main())
sys.exit(1 if failures else 0)
