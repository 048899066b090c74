#!/usr/bin/python3
"""A Python websockets server that sends pongs nobody asked for.

Serves on 127.0.0.1 with a port the system chooses, prints "listening <port>" on
one line, and serves until it is killed or its standard input closes. Right
after the handshake, and again before each echo, it sends an unsolicited pong
(with a payload, then an empty one); then it echoes the message.
"""

import asyncio
import sys

import websockets


async def echo(ws, path):
    await ws.pong(b"unasked")
    async for message in ws:
        await ws.pong(b"unasked")
        await ws.pong()
        await ws.send(message)


async def main():
    server = await websockets.serve(echo, "127.0.0.1", 0, compression=None,
                                    max_size=None, ping_interval=None)
    print("listening " + str(server.sockets[0].getsockname()[1]), flush=True)
    loop = asyncio.get_running_loop()
    # Ends with the test: its standard input closes when the test goes.
    await loop.run_in_executor(None, sys.stdin.read)


asyncio.run(main())
