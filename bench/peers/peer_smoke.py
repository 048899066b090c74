#!/usr/bin/python3
"""Smoke check of one echo server used by bench/run_echo_bench.sh: it starts,
says "ready", echoes text and binary messages whole, and ends cleanly on
SIGTERM. It measures nothing.

Usage: peer_smoke.py SERVER_COMMAND...   (" --port P" is appended)
Exits 0 when every check passed, 1 otherwise. Every wait is bounded.
"""

import asyncio
import os
import sys

import websockets

from server_process import start, stop

TIMEOUT = 30  # seconds for any one step; reached only on a fault
SIZES = [0, 1, 125, 126, 65535, 65536, 1 << 20]  # around the three length forms


async def echo(port):
    failures = []
    async with websockets.connect(f"ws://127.0.0.1:{port}/", max_size=None,
                                  compression=None, open_timeout=TIMEOUT) as ws:
        for size in SIZES:
            for sent in ("t" * size, os.urandom(size)):
                await ws.send(sent)
                got = await asyncio.wait_for(ws.recv(), TIMEOUT)
                if got != sent:
                    kind = "text" if isinstance(sent, str) else "binary"
                    failures.append(f"{kind} message of {size} bytes came back altered")
        await asyncio.wait_for(ws.close(), TIMEOUT)
    return failures


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    server, port = start(sys.argv[1:])
    try:
        failures = asyncio.run(echo(port))
    except Exception as error:  # any failure of the exchange is the verdict
        failures = [f"exchange failed: {error!r}"]
    code = stop(server)
    if code is None:
        failures.append("still running after SIGTERM")
    elif code != 0:
        failures.append(f"exit status {code} after SIGTERM")
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    print("ok" if not failures else f"{len(failures)} checks failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
