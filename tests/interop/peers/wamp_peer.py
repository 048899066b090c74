#!/usr/bin/python3
"""An independent WAMP version 1 client (Debian's python3-websockets; run it
with /usr/bin/python3), written from the published message layout.

Usage: wamp_peer.py PORT
Opens two connections to ws://127.0.0.1:PORT/ offering the subprotocol
"wamp" and runs one scenario against a server whose application:
  - answers "http://example.com/calc#add" with the progress result
    {"progress":50}, then the result {"args": <the first argument>};
  - answers "http://example.com/fail" with the error
    "http://example.com/error#fail", "It failed", {"why":"asked"};
  - leaves "http://example.com/slow" open;
  - on "http://example.com/ping" first answers every open "slow" call with
    "late", then the ping with "pong".
Each check prints one JSON line {"check", "ok", ...}; the exit code is 0 when
every check passed, 1 when any failed (or on a fault), 2 on a usage error.
"""

import asyncio
import json
import sys

import websockets

from peer_checks import report, run

TOKEN = "wamp"
STEP = 20  # seconds for any one exchange; reached only on a fault
TOPIC = "http://example.com/news"


async def send(ws, message):
    await ws.send(json.dumps(message, separators=(",", ":")))


async def expect(ws, check, wanted):
    got = json.loads(await asyncio.wait_for(ws.recv(), STEP))
    report(check, got == wanted, None if got == wanted else f"got {got!r}, wanted {wanted!r}")
    return got


async def sync(ws, call_id):
    """Messages of a connection are handled in order: once a ping is answered,
    everything sent before it on that connection has been handled."""
    await send(ws, [2, call_id, "http://example.com/ping"])
    await expect(ws, f"ping {call_id}", [3, call_id, "pong"])


async def join(url, name):
    ws = await websockets.connect(url, subprotocols=[TOKEN], open_timeout=STEP)
    report(f"{name} negotiated {TOKEN}", ws.subprotocol == TOKEN, ws.subprotocol)
    welcome = json.loads(await asyncio.wait_for(ws.recv(), STEP))
    ok = (isinstance(welcome, list) and len(welcome) == 4 and welcome[0] == 0
          and isinstance(welcome[1], str) and len(welcome[1]) == 32
          and welcome[2] == 1 and welcome[3] == "Teslowen 4.4.6")
    report(f"{name} welcome", ok, welcome)
    return ws


async def scenario(port):
    url = f"ws://127.0.0.1:{port}/"
    one = await join(url, "one")
    two = await join(url, "two")

    await send(one, [1, "calc", "http://example.com/calc#"])
    await send(one, [2, "c1", "http://example.com/calc#add", [1, 2], "extra"])
    await expect(one, "progress result", [1000, "c1", {"progress": 50}])
    await expect(one, "call result", [3, "c1", {"args": [1, 2]}])

    await send(one, [2, "c2", "http://example.com/fail"])
    await expect(one, "call error", [4, "c2", "http://example.com/error#fail", "It failed",
                                     {"why": "asked"}])

    await send(two, [5, TOPIC])
    await sync(two, "s")
    await send(one, [5, TOPIC])
    await send(one, [7, TOPIC, {"headline": "hi \"there\""}, [], []])
    for ws, name in ((one, "publisher"), (two, "subscriber")):
        await expect(ws, f"event to {name}", [8, TOPIC, {"headline": "hi \"there\""}])

    await send(two, [6, TOPIC])
    await sync(two, "u")
    await send(one, [7, TOPIC, "second"])
    await expect(one, "event after the other left", [8, TOPIC, "second"])

    # The cancelled call's late answer never arrives: the ping's does.
    await send(one, [2, "c3", "http://example.com/slow"])
    await send(one, [1001, "c3"])
    await send(one, [2, "c4", "http://example.com/ping"])
    await expect(one, "cancelled call dropped", [3, "c4", "pong"])
    # Two unsubscribed before "second": its next message is its own answer.
    await send(two, [2, "m", "http://example.com/ping"])
    await expect(two, "unsubscribed gets no event", [3, "m", "pong"])

    await send(one, ["not", "a", "wamp", "message"])
    # Messages are handled in order: the answer shows the one before was read.
    await send(one, [2, "c5", "http://example.com/ping"])
    await expect(one, "after an unknown message", [3, "c5", "pong"])

    await one.close()
    await two.close()


if __name__ == "__main__":
    sys.exit(run(scenario, __doc__))
