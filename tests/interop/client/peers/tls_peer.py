#!/usr/bin/python3
"""Python websockets servers over TLS for the client component's interop tests.

Usage: tls_peer.py CERT KEY CLIENT_CA

Starts two servers on 127.0.0.1 with ports the system chooses, prints
"PORTS <open> <client-cert>" on one line, and serves until it is killed or
its standard input closes:
- open: any client; permessage-deflate as the websockets package sets it up;
  ALPN offers "h2" and "http/1.1" (in that order of preference);
- client-cert: the same, but the client must show a certificate issued by
  CLIENT_CA.
Both echo each message; "close-me" makes them close with code 1001 (and
then end TLS with a close alert). For every connection they print "ALPN <protocol>"
(or "ALPN -" when none was selected) before the echo starts.
"""

import asyncio
import ssl
import sys

import websockets


async def echo(ws, path):
    selected = ws.transport.get_extra_info("ssl_object").selected_alpn_protocol()
    print("ALPN " + (selected or "-"), flush=True)
    async for message in ws:
        if message == "close-me":
            await ws.close(1001, "bye")
            return
        await ws.send(message)


def context(cert, key, client_ca=None):
    made = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    made.load_cert_chain(cert, key)
    made.set_alpn_protocols(["h2", "http/1.1"])
    if client_ca:
        made.verify_mode = ssl.CERT_REQUIRED
        made.load_verify_locations(client_ca)
    return made


async def main():
    cert, key, client_ca = sys.argv[1:4]
    common = dict(max_size=None, ping_interval=None)
    servers = [
        await websockets.serve(echo, "127.0.0.1", 0, ssl=context(cert, key), **common),
        await websockets.serve(echo, "127.0.0.1", 0, ssl=context(cert, key, client_ca), **common),
    ]
    ports = [server.sockets[0].getsockname()[1] for server in servers]
    print("PORTS " + " ".join(str(port) for port in ports), flush=True)
    loop = asyncio.get_running_loop()
    # Ends with the test: its standard input closes when the test goes.
    await loop.run_in_executor(None, sys.stdin.read)


asyncio.run(main())
