#!/usr/bin/python3
"""Two independent presence-protocol clients (Debian's python3-websockets; run
with /usr/bin/python3), written from the wire format alone.

Usage: presence_peer.py PORT
Alice and Bob connect to ws://127.0.0.1:PORT/ offering "qvt.presence". Alice
marks every value she sends ("qvt@b64:" and Base64), Bob sends plain text.
Both acknowledge every server message that carries an "id". They register,
join a channel, publish, ask for the member list, provoke errors 11 and 12,
and Bob watches Alice's members leave when she closes. Each check prints one
JSON line {"check", "ok", "detail"?}; the last line is "done"; the exit code
is 0 when every check passed, 1 otherwise.
"""

import asyncio
import base64
import json
import sys

import websockets

from peer_checks import report, run

TOKEN = "qvt.presence"
MARK = "qvt@b64:"
STEP = 20  # seconds for any one wait; reached only on a fault


def mark(value):
    return MARK + base64.b64encode(value.encode()).decode() if value else value


def unmark(value):
    if isinstance(value, str) and value.startswith(MARK):
        return base64.b64decode(value[len(MARK):]).decode()
    if isinstance(value, dict):
        return {k: unmark(v) for k, v in value.items()}
    if isinstance(value, list):
        return [unmark(v) for v in value]
    return value


class Client:
    def __init__(self, name, marking):
        self.name = name
        self.marking = marking
        self.ws = None
        self.session = None
        self.acks = []  # ids of the acknowledgments the server sent us

    async def open(self, port):
        self.ws = await websockets.connect(f"ws://127.0.0.1:{port}/", subprotocols=[TOKEN])
        report(f"{self.name} negotiated {TOKEN}", self.ws.subprotocol == TOKEN, self.ws.subprotocol)
        session = await self.next()
        self.session = session.get("message", {}).get("text", "")
        report(f"{self.name} session", session.get("method") == "qvt@presence@session" and
               len(self.session) == 32, session)

    async def send(self, method, id=None, **objects):
        value = mark if self.marking else (lambda v: v)
        message = {"jsonrpc": "2.0", "method": value(method)}
        for key, fields in objects.items():
            if isinstance(fields, list):
                message[key] = [{k: value(v) for k, v in item.items()} for item in fields]
            else:
                message[key] = {k: value(v) for k, v in fields.items()}
        if id is not None:
            message["id"] = value(id)
        await self.ws.send(json.dumps(message))

    async def next(self):
        """The next server message, unmarked; acknowledges it when it has an id."""
        while True:
            message = unmark(json.loads(await asyncio.wait_for(self.ws.recv(), STEP)))
            if message.get("jsonrpc") != "2.0":
                report(f"{self.name} jsonrpc", False, message)
            if message.get("method") == "qvt@presence@acknowledgment":
                self.acks.append(message.get("id"))
                continue
            if "id" in message:
                await self.ws.send(json.dumps({"jsonrpc": "2.0",
                                               "method": "qvt@presence@acknowledgment",
                                               "id": message["id"]}))
            return message


def member(m):
    return (m.get("id"), m.get("name"), m.get("info"))


async def expect(client, check, method, **fields):
    message = await client.next()
    ok = message.get("method") == method
    for key, value in fields.items():
        path = key.split("__")
        got = message
        for part in path:
            got = got.get(part, {}) if isinstance(got, dict) else None
        ok = ok and got == value
    report(f"{client.name}: {check}", ok, message)
    return message


async def scenario(port):
    alice = Client("alice", marking=True)
    bob = Client("bob", marking=False)
    await alice.open(port)
    await bob.open(port)

    await alice.send("qvt@presence@member@new", id="r1",
                     member={"id": alice.session, "name": "Alice", "info": "caf\u00e9 \"quoted\""})
    got = await expect(alice, "own member announced", "qvt@presence@member@new",
                       member__name="Alice")
    report("alice: info survives marking and escapes",
           got.get("member", {}).get("info") == "caf\u00e9 \"quoted\"", got)
    report("alice: request r1 acknowledged", alice.acks == ["r1"], alice.acks)

    await bob.send("qvt@presence@member@new", member={"id": "bob", "name": "Bob", "info": ""})
    await expect(alice, "bob announced", "qvt@presence@member@new", member__id="bob")
    await expect(bob, "own member announced", "qvt@presence@member@new", member__id="bob")
    report("bob: no id, no acknowledgment", bob.acks == [], bob.acks)

    await alice.send("qvt@presence@channel@member@new",
                     member={"id": alice.session}, channel={"name": "room"})
    await expect(alice, "joined room", "qvt@presence@channel@member@new",
                 member__name="Alice", channel__name="room")

    await bob.send("qvt@presence@publish@msg", message={"text": "early"},
                   channel={"name": "room"}, member={"id": "bob"})
    await expect(bob, "publish before joining", "qvt@presence@error@publish@msg",
                 error__code=12, error__text="Subscription not exists.", message__text="early")

    await bob.send("qvt@presence@channel@member@new", member={"id": "bob"},
                   channel={"name": "room"})
    for client in (alice, bob):
        await expect(client, "bob joined room", "qvt@presence@channel@member@new",
                     member__id="bob", channel__name="room")

    await bob.send("qvt@presence@channel@member@new", member={"id": "bob"},
                   channel={"name": "room"})
    await expect(bob, "join twice", "qvt@presence@error@member@channel", error__code=11,
                 error__text="Subscription already exists.", channel__name="room")

    text = "hello \"world\" \u00e9\U0001F600"
    await alice.send("qvt@presence@publish@msg", message={"text": text},
                     channel={"name": "room"}, member={"id": alice.session})
    for client in (alice, bob):
        await expect(client, "message in room", "qvt@presence@publish@msg", message__text=text,
                     channel__name="room", member__id=alice.session)

    await bob.send("qvt@presence@get@members", member={"id": "bob"}, channel={"name": ""})
    got = await expect(bob, "member list", "qvt@presence@send@members", member__id="bob")
    report("bob: members in order", [member(m) for m in got.get("members", [])] ==
           [(alice.session, "Alice", "caf\u00e9 \"quoted\""), ("bob", "Bob", "")], got)

    await bob.send("qvt@presence@channel@invitation", channel={"name": "room2"},
                   member={"id": "bob", "name": "Bob", "info": ""},
                   members=[{"id": alice.session, "name": "", "info": ""}])
    await expect(alice, "invitation", "qvt@presence@channel@invitation",
                 channel__name="room2", member__id="bob", members=[])

    await alice.ws.close()
    await expect(bob, "alice left the room", "qvt@presence@channel@member@remove",
                 member__id=alice.session, channel__name="room")
    await expect(bob, "alice left", "qvt@presence@member@remove", member__id=alice.session)
    await bob.ws.close()


if __name__ == "__main__":
    sys.exit(run(scenario, __doc__))
