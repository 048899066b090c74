#!/usr/bin/python3
"""Checks a server's subprotocol choice with the Python websockets client.

Usage: subprotocol_client.py PORT [--tls] (wss://, trusting the CA that
SSL_CERT_FILE names). The server registers only "chat" and
echoes text. An offer of "nope, chat" must get "chat"; an offer of "nope"
alone must be refused (the server drops the socket without an answer).
Exits 1 when any check failed, 0 otherwise.
"""

import asyncio
import sys

import websockets

PORT = int(sys.argv[1])
URL = f"{'wss' if sys.argv[2:] == ['--tls'] else 'ws'}://127.0.0.1:{PORT}/"
TIMEOUT = 20  # seconds; reached only on a fault

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAIL: {what}", file=sys.stderr, flush=True)


async def main():
    async with websockets.connect(URL, subprotocols=["nope", "chat"],
                                  open_timeout=TIMEOUT) as ws:
        check(ws.subprotocol == "chat", f"chosen subprotocol {ws.subprotocol!r}")
        await asyncio.wait_for(ws.send("in chat"), TIMEOUT)
        echo = await asyncio.wait_for(ws.recv(), TIMEOUT)
        check(echo == "in chat", f"echo in chat: {echo!r}")
    try:
        async with websockets.connect(URL, subprotocols=["nope"], open_timeout=TIMEOUT):
            check(False, "an offer of nothing registered was accepted")
    except (websockets.InvalidHandshake, websockets.ConnectionClosed, OSError, EOFError):
        pass


asyncio.run(main())
if failures:
    sys.exit(1)
print("all checks passed", file=sys.stderr)
