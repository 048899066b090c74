#!/usr/bin/python3
"""Two clients for the slow-peer broadcast test (Debian's python3-websockets;
run it with /usr/bin/python3).

Usage: stalled_reader.py PORT SIZE [SCHEME]
SCHEME is "ws" (the default) or "wss" (TLS, trusting the CA named by
SSL_CERT_FILE). Opens a raw socket to SCHEME://127.0.0.1:PORT/stalled with a
tiny receive buffer, completes its opening handshake and then never reads again; and a
websockets client on /good that reads every text message until "end",
checking that each other message holds SIZE characters. Prints "ready" once
both are open, then "received N" with the number of good messages. Exit
code 0, or 1 when a message was wrong or a step failed.
"""

import asyncio
import sys

import websockets

from raw_upgrade import open_upgraded

STEP = 60  # seconds for any one step; reached only on a fault


def open_stalled(port, scheme):
    return open_upgraded(port, "/stalled", scheme, 4096, STEP)


async def main(port, size, scheme):
    stalled = None
    try:
        stalled = await asyncio.to_thread(open_stalled, port, scheme)
        async with websockets.connect(f"{scheme}://127.0.0.1:{port}/good", compression=None,
                                      max_size=None, open_timeout=STEP) as ws:
            print("ready", flush=True)
            received = 0
            while True:
                message = await asyncio.wait_for(ws.recv(), STEP)
                if message == "end":
                    break
                if len(message) != size or message.strip("x"):
                    print(f"bad message of {len(message)} characters", flush=True)
                    return 1
                received += 1
            print(f"received {received}", flush=True)
        return 0
    except Exception as error:  # the test shows the transcript
        print(f"failed: {error!r}", file=sys.stderr, flush=True)
        return 1
    finally:
        if stalled is not None:
            stalled.close()


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        print("usage: stalled_reader.py PORT SIZE [SCHEME]", file=sys.stderr)
        sys.exit(2)
    scheme = sys.argv[3] if len(sys.argv) == 4 else "ws"
    sys.exit(asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), scheme)))
