#!/usr/bin/python3
"""Python websockets servers for the client component's interop tests.

Starts three servers on 127.0.0.1 with ports the system chooses, prints
"PORTS <deflate> <plain> <chat>" on one line, and serves until it is killed
or its standard input closes:
- deflate: permessage-deflate as the websockets package sets it up;
- plain: no extension;
- chat: no extension, subprotocols "chat" and "superchat" (a client that
  offers neither gets an answer without a subprotocol).
Every server echoes each message; on a path /fragment/N it echoes in
fragments of N characters or bytes. "close-me N" makes it close with code N
and the reason "bye".
"""

import asyncio
import sys

import websockets


async def echo(ws, path):
    fragment = int(path.rsplit("/", 1)[1]) if path.startswith("/fragment/") else 0
    async for message in ws:
        if isinstance(message, str) and message.startswith("close-me "):
            await ws.close(int(message.split()[1]), "bye")
            return
        if fragment:
            parts = [message[i:i + fragment] for i in range(0, len(message), fragment)]
            await ws.send(parts or [message])
        else:
            await ws.send(message)


async def main():
    common = dict(max_size=None, ping_interval=None)
    servers = [
        await websockets.serve(echo, "127.0.0.1", 0, **common),
        await websockets.serve(echo, "127.0.0.1", 0, compression=None, **common),
        await websockets.serve(echo, "127.0.0.1", 0, compression=None,
                               subprotocols=["chat", "superchat"], **common),
    ]
    ports = [server.sockets[0].getsockname()[1] for server in servers]
    print("PORTS " + " ".join(str(port) for port in ports), flush=True)
    loop = asyncio.get_running_loop()
    # Ends with the test: its standard input closes when the test goes.
    await loop.run_in_executor(None, sys.stdin.read)


asyncio.run(main())
