#!/usr/bin/python3
"""A client of the default protocol (Debian's python3-websockets; run it with
/usr/bin/python3), written from the JSON-RPC messages alone.

Usage: default_peer.py PORT
Connects to ws://127.0.0.1:PORT/ offering "qvt.default" and checks, in order:
the session greeting; subscribe; a retained publish and a broadcast on the
channel; the allowed call "add" (the server echoes its params as the result)
and the call "secret" (refused with -32601); a level-2 message (pubrec,
pubrel, acknowledgment); a transaction with a commit; "qvt@protocol"; and a
second connection that receives the retained message when it subscribes.
Prints "FAIL: ..." for each failed check and exits 1, else prints
"all checks passed" and exits 0.
"""

import asyncio
import json
import re
import sys

import websockets

PORT = int(sys.argv[1])
URL = f"ws://127.0.0.1:{PORT}/"
TOKEN = "qvt.default"
STEP = 20  # seconds for any one wait; reached only on a fault
NOT_FOUND = "Method not found. The method does not exist / is not available."

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAIL: {what}", flush=True)


def request(method, params=None, id=None, qos=None):
    message = {"jsonrpc": "2.0", "method": method}
    if params is not None:
        message["params"] = params
    if qos is not None:
        message["qos"] = qos
    if id is not None:
        message["id"] = id
    return json.dumps(message)


async def receive(ws):
    text = await asyncio.wait_for(ws.recv(), STEP)
    try:
        return json.loads(text)
    except ValueError:
        return text


async def expect_ack(ws, id, what):
    answer = await receive(ws)
    check(answer == {"jsonrpc": "2.0", "result": {"method": "qvt@acknowledgment"}, "id": id},
          f"{what}: acknowledgment {answer!r}")


async def join():
    ws = await websockets.connect(URL, subprotocols=[TOKEN], open_timeout=STEP)
    check(ws.subprotocol == TOKEN, f"chosen subprotocol {ws.subprotocol!r}")
    session = await receive(ws)
    guid = session.get("id", "") if isinstance(session, dict) else ""
    check(re.fullmatch(r"[0-9A-F]{32}", guid) is not None, f"session id {session!r}")
    check(session == {"jsonrpc": "2.0", "result": {"method": "qvt@session", "message": guid},
                      "qos": "qosLevel0", "id": guid}, f"session {session!r}")
    return ws


async def main():
    ws = await join()

    await ws.send(request("qvt@subscribe", {"channel": "news"}, "s1"))
    await expect_ack(ws, "s1", "subscribe")
    answer = await receive(ws)
    check(answer.get("result") == {"method": "qvt@subscribe", "channel": "news"},
          f"subscribe answer {answer!r}")

    await ws.send(request("qvt@publish", {"channel": "news", "message": "kept",
                                          "queue": "queueLevel2"}))
    event = await receive(ws)
    check(event == {"jsonrpc": "2.0", "result": {"method": "qvt@event", "channel": "news",
                                                 "message": "kept"}}, f"event {event!r}")

    await ws.send(request("qvt@broadcast", {"channel": "news", "message": "to all"}))
    cast = await receive(ws)
    check(cast == {"jsonrpc": "2.0", "result": {"method": "qvt@message", "channel": "news",
                                                "message": "to all"}}, f"broadcast {cast!r}")

    await ws.send(request("add", {"a": 1, "b": 2}, "r1"))
    await expect_ack(ws, "r1", "add")
    result = await receive(ws)
    check(result == {"jsonrpc": "2.0", "result": {"a": 1, "b": 2}, "qos": "qosLevel0",
                     "id": "r1"}, f"add result {result!r}")

    await ws.send(request("secret", None, "r2"))
    await expect_ack(ws, "r2", "secret")
    error = await receive(ws)
    check(error == {"jsonrpc": "2.0", "error": {"code": -32601, "message": NOT_FOUND},
                    "qos": "qosLevel0", "id": "r2"}, f"secret error {error!r}")

    await ws.send(request("qvt@message", {"message": "level 2"}, "q1", "qosLevel2"))
    pubrec = await receive(ws)
    check(pubrec == {"jsonrpc": "2.0", "result": {"method": "qvt@pubrec"}, "id": "q1"},
          f"pubrec {pubrec!r}")
    await ws.send(request("qvt@pubrel", None, "q1", "qosLevel2"))
    await expect_ack(ws, "q1", "pubrel")

    await ws.send(request("qvt@transaction", {"channel": "t"}))
    await ws.send(request("qvt@message", {"channel": "t", "message": "held"}))
    await ws.send(request("qvt@commit", {"channel": "t"}))

    await ws.send(request("qvt@protocol"))
    protocol = await receive(ws)
    check(protocol == TOKEN, f"protocol answer {protocol!r}")

    late = await join()
    await late.send(request("qvt@subscribe", {"channel": "news"}))
    answer = await receive(late)
    check(answer.get("result") == {"method": "qvt@subscribe", "channel": "news"},
          f"late subscribe {answer!r}")
    kept = await receive(late)
    check(kept == event, f"retained message {kept!r}")
    await late.close()
    await ws.close()


asyncio.run(main())
if failures:
    sys.exit(1)
print("all checks passed", flush=True)
