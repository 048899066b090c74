#!/usr/bin/python3
"""Two independent browsers-to-be of the AppRTC room server (urllib for the
HTTP side, Debian's python3-websockets for the WebSocket side; run with
/usr/bin/python3), written from the wire format alone.

Usage: apprtc_peer.py PORT
Alice joins the room "abc" by POST to
http://127.0.0.1:PORT/qvt/protocol/qvt.apprtc/join/abc and starts the call;
she queues an offer, which Bob finds in his own join reply. Both register
their WebSocket connections (offering "qvt.apprtc") and exchange messages,
which arrive unchanged; a stranger's message reaches nobody; a bye with
extra blanks is relayed as it stands, the exact bye is answered to the other
side with the bye notice. The ICE servers document lists the two lines the
test configured, and a text that is not JSON ends a connection. Each check
prints one JSON line {"check", "ok", "detail"?}; the last line is "done";
the exit code is 0 when every check passed, 1 otherwise.
"""

import asyncio
import json
import sys
import urllib.request

import websockets

from peer_checks import report, run

TOKEN = "qvt.apprtc"
STEP = 20  # seconds for any one wait; reached only on a fault
ROOM = "abc"
OFFER = json.dumps({"type": "offer", "sdp": 'v=0\r\no=- "quoted" \\ 1\r\n'})
BYE = '{"cmd":"send","msg":"{\\"type\\":\\"bye\\"}"}'
BYE_NOTICE = '{"msg":"{\\"type\\":\\"bye\\"}","error":""}'


def post(port, document, body=b""):
    url = f"http://127.0.0.1:{port}/qvt/protocol/{TOKEN}/{document}"
    request = urllib.request.Request(url, data=body, method="POST")
    with urllib.request.urlopen(request, timeout=STEP) as answer:
        return answer.status, answer.headers.get("Content-Type", ""), answer.read().decode()


async def post_async(port, document, body=b""):
    return await asyncio.to_thread(post, port, document, body)


def send_text(msg):
    return json.dumps({"cmd": "send", "msg": msg}, separators=(",", ":"))


async def receive(ws):
    return await asyncio.wait_for(ws.recv(), STEP)


async def connect(port):
    return await websockets.connect(f"ws://127.0.0.1:{port}/", subprotocols=[TOKEN],
                                    open_timeout=STEP)


async def scenario(port):
    status, kind, text = await post_async(port, "iceservers")
    # The server ends every HTTP answer body with CR LF of its own.
    lines = "stun:127.0.0.1:3478\r\nturn:127.0.0.1:3479\r\n"
    report("ice servers are the configured lines",
           status == 200 and text in (lines, lines + "\r\n"), (status, text))

    # Alice joins first.
    status, kind, text = await post_async(port, f"join/{ROOM}")
    alice = json.loads(text)  # strict: the reply must be valid JSON
    params = alice["params"]
    report("join answered 200 text/html", status == 200 and kind.startswith("text/html"),
           (status, kind))
    report("first join starts the call",
           alice["result"] == "SUCCESS" and params["is_initiator"] == "true"
           and params["messages"] == [], params)
    report("join reply names the room",
           params["room_id"] == ROOM and params["room_link"] == "http://127.0.0.1/r/" + ROOM
           and params["wss_url"] == f"ws://127.0.0.1:{port}/", params)
    report("media constraints are JSON inside the string",
           isinstance(json.loads(params["media_constraints"]), dict), params["media_constraints"])
    alice_id = params["client_id"]
    report("client id is digits, not just the time", alice_id.isdigit() and len(alice_id) > 9,
           alice_id)

    status, kind, text = await post_async(port, f"message/{ROOM}/{alice_id}", OFFER.encode())
    report("queued message answered SUCCESS", json.loads(text) == {"result": "SUCCESS"}, text)

    # Bob joins second and finds the offer.
    status, kind, text = await post_async(port, f"join/{ROOM}")
    params = json.loads(text)["params"]
    bob_id = params["client_id"]
    report("second join does not start the call", params["is_initiator"] == "false", params)
    report("second join carries the queued offer unchanged", params["messages"] == [OFFER],
           params["messages"])
    report("the two client ids differ", bob_id != alice_id, (alice_id, bob_id))

    a = await connect(port)
    b = await connect(port)
    stranger = await connect(port)
    try:
        report("token negotiated", a.subprotocol == TOKEN, a.subprotocol)
        await a.send(json.dumps({"cmd": "register", "roomid": ROOM, "clientid": alice_id}))
        await b.send(json.dumps({"cmd": "register", "roomid": ROOM, "clientid": bob_id}))

        # Registering is unanswered. Bob's messages are handled in order, so
        # once one probe reaches Alice her register was handled, and every
        # later probe arrives too: read up to the last one sent.
        sent = 0
        first = None
        while first is None and sent < 100:
            sent += 1
            await b.send(send_text(f"probe {sent}"))
            try:
                first = await asyncio.wait_for(a.recv(), 0.2)
            except asyncio.TimeoutError:
                pass
        report("Alice hears Bob once both registered", first is not None, sent)
        last = first
        while last is not None and last != send_text(f"probe {sent}"):
            last = await receive(a)

        answer = send_text(json.dumps({"type": "answer", "sdp": "v=0"}))
        await b.send(answer)
        got = await receive(a)
        report("answer arrives at Alice unchanged", got == answer, got)

        await stranger.send(send_text("from nowhere"))
        candidate = send_text(json.dumps({"type": "candidate", "label": 0}))
        await a.send(candidate)
        got = await receive(b)
        report("candidate arrives at Bob unchanged (and nothing from the stranger)",
               got == candidate, got)

        spaced = '{"cmd": "send", "msg": "{\\"type\\": \\"bye\\"}"}'
        await a.send(spaced)
        got = await receive(b)
        report("a spaced bye is relayed as it stands", got == spaced, got)

        await a.send(BYE)
        got = await receive(b)
        report("the exact bye gives Bob the bye notice", got == BYE_NOTICE, got)

        await stranger.send("not json")
        try:
            await receive(stranger)
            report("a text that is not JSON ends the connection", False, "got a message")
        except websockets.ConnectionClosed:
            report("a text that is not JSON ends the connection", True)
    finally:
        for ws in (a, b, stranger):
            await ws.close()


if __name__ == "__main__":
    sys.exit(run(scenario, "usage: apprtc_peer.py PORT"))
