#!/usr/bin/python3
"""Python websockets echo servers for the library's client-side connection.

Starts three servers on 127.0.0.1 with ports the system chooses, prints
"PORTS <deflate> <plain> <no-context-takeover>" on one line, and serves until
it is killed:
- deflate: permessage-deflate as the websockets package sets it up by default
  (12-bit windows);
- plain: no extension;
- no-context-takeover: permessage-deflate, each message compressed on its own
  in both directions.
Every server echoes each message; on a path /fragment/N it echoes in
fragments of N characters or bytes. The text "ping-me" makes it ping the
client and then send "pong-ok"; "close-me N" makes it close with code N and
the reason "bye".
"""

import asyncio
import sys

import websockets
from websockets.extensions.permessage_deflate import ServerPerMessageDeflateFactory

TIMEOUT = 20


async def echo(ws, path):
    fragment = int(path.rsplit("/", 1)[1]) if path.startswith("/fragment/") else 0
    async for message in ws:
        if message == "ping-me":
            waiter = await ws.ping(b"from server")
            await asyncio.wait_for(waiter, TIMEOUT)
            await ws.send("pong-ok")
        elif isinstance(message, str) and message.startswith("close-me "):
            await ws.close(int(message.split()[1]), "bye")
            return
        elif fragment:
            parts = [message[i:i + fragment] for i in range(0, len(message), fragment)]
            await ws.send(parts or [message])
        else:
            await ws.send(message)


async def main():
    common = dict(max_size=None, ping_interval=None)
    servers = [
        await websockets.serve(echo, "127.0.0.1", 0, **common),
        await websockets.serve(echo, "127.0.0.1", 0, compression=None, **common),
        await websockets.serve(
            echo, "127.0.0.1", 0, compression=None,
            extensions=[ServerPerMessageDeflateFactory(
                server_no_context_takeover=True, client_no_context_takeover=True)],
            **common),
    ]
    ports = [server.sockets[0].getsockname()[1] for server in servers]
    print("PORTS " + " ".join(str(port) for port in ports), flush=True)
    await asyncio.Future()


asyncio.run(main())
