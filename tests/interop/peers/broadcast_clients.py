#!/usr/bin/python3
"""Many WebSocket clients at once, for broadcast tests (Debian's
python3-websockets; run it with /usr/bin/python3).

Usage: broadcast_clients.py PORT COUNT [--tls]
Opens COUNT connections to ws://127.0.0.1:PORT/client/I (I from 0; wss://
with --tls, trusting the CA that SSL_CERT_FILE names), prints
"ready" once all are open, then collects each connection's text messages
until it receives "end" and prints one line "client I: m1|m2|..." per
connection, in the order of I. Exit code 0, or 1 when a connection failed.
"""

import asyncio
import sys

import websockets

STEP = 30  # seconds for any one step; reached only on a fault


async def collect(ws):
    got = []
    while True:
        message = await asyncio.wait_for(ws.recv(), STEP)
        if message == "end":
            return got
        got.append(message)


async def main(port, count, scheme):
    sockets = []
    try:
        for i in range(count):
            url = f"{scheme}://127.0.0.1:{port}/client/{i}"
            sockets.append(await asyncio.wait_for(websockets.connect(url, compression=None), STEP))
        print("ready", flush=True)
        results = await asyncio.gather(*(collect(ws) for ws in sockets))
        for i, got in enumerate(results):
            print(f"client {i}: {'|'.join(got)}", flush=True)
        return 0
    except Exception as error:  # the test shows the transcript
        print(f"failed: {error!r}", file=sys.stderr, flush=True)
        return 1
    finally:
        await asyncio.gather(*(ws.close() for ws in sockets), return_exceptions=True)


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4) or sys.argv[3:] not in ([], ["--tls"]):
        print("usage: broadcast_clients.py PORT COUNT [--tls]", file=sys.stderr)
        sys.exit(2)
    scheme = "wss" if sys.argv[3:] == ["--tls"] else "ws"
    sys.exit(asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), scheme)))
