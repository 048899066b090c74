#!/usr/bin/python3
"""An independent client of the WebRTC signalling protocol (Debian's
python3-websockets; run it with /usr/bin/python3), written from the wire
format alone: JSON-RPC 2.0 requests with a "webrtc" member that carries the
signalling payload.

Usage: webrtc_peer.py PORT
Three browsers-to-be (A, B, C) connect to ws://127.0.0.1:PORT/ offering
"qvt.webrtc". A and B join the room "call" and learn the counts 1 and 2;
B sends an offer, A answers, both trade a candidate, each payload arriving
unchanged at the other and nowhere else; B broadcasts a text to the room;
A leaves and C, joining after, counts 1 again; "qvt@protocol" is answered
with the bare token; a text that is not JSON ends a fourth connection.
Prints one line per check ("ok NAME" or "FAIL NAME: detail"); exits 0
when all passed, 1 otherwise.
"""

import asyncio
import json
import sys

import websockets

TOKEN = "qvt.webrtc"
STEP = 20  # seconds for any one exchange; reached only on a fault
ROOM = "call"

failures = 0


def check(ok, name, detail=""):
    global failures
    if ok:
        print(f"ok {name}", flush=True)
    else:
        failures += 1
        print(f"FAIL {name}: {detail}", flush=True)


def request(method, channel=None, webrtc=None, message=None, id=None):
    body = {"jsonrpc": "2.0", "method": method}
    params = {}
    if channel is not None:
        params["channel"] = channel
    if message is not None:
        params["message"] = message
    if params:
        body["params"] = params
    if webrtc is not None:
        body["webrtc"] = webrtc
    if id is not None:
        body["id"] = id
    # Raw UTF-8 on the wire, so the server relays it without \\u escapes.
    return json.dumps(body, ensure_ascii=False)


async def receive(ws):
    return await asyncio.wait_for(ws.recv(), STEP)


async def receive_json(ws, name):
    text = await receive(ws)
    try:
        return json.loads(text)
    except ValueError:
        check(False, name, f"not JSON: {text!r}")
        return {}


async def nothing_pending(ws, name):
    """The protocol answer is the next thing the client receives."""
    await ws.send(request("qvt@protocol"))
    text = await receive(ws)
    check(text == TOKEN, name, f"received {text!r} before the protocol answer")


async def subscribe(ws, name, expected_count):
    await ws.send(request("qvt@subscribe", ROOM, id=name))
    answer = await receive_json(ws, f"{name} joins")
    params = answer.get("params", {})
    check(answer.get("method") == "qvt@subscribe" and params.get("channel") == ROOM and
          params.get("message") == expected_count and answer.get("id") == name,
          f"{name} joins with count {expected_count}", answer)


async def relay(sender, receiver, others, name, payload):
    await sender.send(request("qvt@webrtc", ROOM, webrtc=payload))
    got = await receive_json(receiver, name)
    check(got.get("method") == "qvt@webrtc" and got.get("webrtc") == payload and
          got.get("params", {}).get("channel") == ROOM, f"{name} arrives unchanged", got)
    for index, ws in enumerate([sender] + others):
        await nothing_pending(ws, f"{name} goes nowhere else ({index})")


async def main(port):
    url = f"ws://127.0.0.1:{port}/"

    def connect():
        return websockets.connect(url, subprotocols=[TOKEN], open_timeout=STEP)

    async with connect() as a, connect() as b, connect() as c:
        check(a.subprotocol == TOKEN, "token negotiated", a.subprotocol)
        await subscribe(a, "A", "1")
        await subscribe(b, "B", "2")

        sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=é€😀\r\nt=0 0\r\n"
        await relay(b, a, [c], "offer", {"type": "offer", "sdp": sdp})
        await relay(a, b, [c], "answer", {"type": "answer", "sdp": sdp.replace("4611", "5722")})
        candidate = {"candidate": "candidate:1 1 udp 2122260223 10.0.0.1 50000 typ host",
                     "sdpMid": "0", "sdpMLineIndex": 0}
        await relay(a, b, [c], "candidate A", candidate)
        await relay(b, a, [c], "candidate B", dict(candidate, sdpMLineIndex=1))

        await b.send(request("qvt@broadcast", ROOM, message="hello room"))
        expected = {"jsonrpc": "2.0",
                    "result": {"method": "qvt@message", "channel": ROOM, "message": "hello room"}}
        for who, ws in (("A", a), ("B", b)):
            got = await receive_json(ws, f"broadcast to {who}")
            check(got == expected, f"broadcast reaches {who}", got)
        await nothing_pending(c, "broadcast stays in the room")

        await a.send(request("qvt@unsubscribe", ROOM))
        got = await receive_json(a, "leave")
        check(got.get("method") == "qvt@unsubscribe" and
              got.get("params", {}).get("channel") == ROOM, "A leaves", got)
        await subscribe(c, "C", "1")

    async with connect() as d:
        await d.send("not json")
        try:
            extra = await asyncio.wait_for(d.recv(), STEP)
            check(False, "bad text ends the connection", f"received {extra!r}")
        except websockets.ConnectionClosed:
            check(True, "bad text ends the connection")


asyncio.run(main(int(sys.argv[1])))
sys.exit(1 if failures else 0)
