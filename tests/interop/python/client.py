#!/usr/bin/python3
"""Drives an echo scenario against a WebSocket server with the Python
websockets package (Debian's python3-websockets, run it with /usr/bin/python3).

Usage: client.py URL [--protocol TOKEN]
The server must echo every message whole with its type. Three sessions run in
turn: "plain" (no extension offered, none may be agreed), "deflate"
(permessage-deflate offered and required) and "protocol" (TOKEN, default
"qvt.default", offered before an unknown token; TOKEN must be chosen). Each
check prints one JSON line {"session", "check", "ok", ...}; the exit code is 0
when every check passed, 1 when any failed, 2 on a usage error.
"""

import asyncio
import json
import os
import sys

import websockets

STEP = 10  # seconds for any one exchange; reached only on a fault
SIZES = [0, 1, 125, 126, 127, 65535, 65536, 1 << 20]

failed = 0


def report(session, check, ok, detail=None):
    global failed
    line = {"session": session, "check": check, "ok": bool(ok)}
    if not ok:
        failed += 1
        if detail is not None:
            line["detail"] = str(detail)
    print(json.dumps(line, ensure_ascii=False, separators=(",", ":")), flush=True)


def text(size):
    """A text of exactly `size` UTF-8 bytes with two- to four-byte characters."""
    block = "abcdé€😀xyz"
    block_size = len(block.encode())
    return block * (size // block_size) + "a" * (size % block_size)


def describe(message):
    kind = "text" if isinstance(message, str) else "binary"
    return f"{kind} of {len(message)}"


async def expect_echo(session, check, ws, sent):
    got = await asyncio.wait_for(ws.recv(), STEP)
    ok = type(got) is type(sent) and got == sent
    report(session, check, ok, None if ok else f"got {describe(got)}, sent {describe(sent)}")


async def echoes(session, ws):
    for size in SIZES:
        message = text(size)
        await ws.send(message)
        await expect_echo(session, f"text {size}", ws, message)
    for size in SIZES:
        message = os.urandom(size)
        await ws.send(message)
        await expect_echo(session, f"binary {size}", ws, message)
    zeros = bytes(1 << 20)
    await ws.send(zeros)
    await expect_echo(session, "binary compressible 1048576", ws, zeros)

    # An iterable is sent as one message in fragments, one per item.
    parts = ["Hel", "lo, ", "wörld ✓"]
    await ws.send(parts)
    await expect_echo(session, "text in fragments", ws, "".join(parts))
    chunks = [os.urandom(1000), b"", os.urandom(70000)]
    await ws.send(chunks)
    await expect_echo(session, "binary in fragments", ws, b"".join(chunks))

    # The pong waiter resolves only for a pong with the ping's payload.
    for payload in [b"", b"qvt-ping", os.urandom(125)]:
        waiter = await ws.ping(payload)
        try:
            await asyncio.wait_for(waiter, STEP)
            report(session, f"ping {len(payload)}", True)
        except asyncio.TimeoutError:
            report(session, f"ping {len(payload)}", False, "no matching pong")


async def session(url, name, check_open, **options):
    try:
        async with websockets.connect(url, open_timeout=STEP, close_timeout=STEP,
                                      max_size=None, ping_interval=None,
                                      **options) as ws:
            check_open(ws)
            if name != "protocol":
                await echoes(name, ws)
            await asyncio.wait_for(ws.close(1000, "done"), STEP)
            report(name, "close 1000", ws.close_code == 1000, f"code {ws.close_code}")
    except Exception as error:  # any failure of the session is one failed check
        report(name, "session", False, f"{type(error).__name__}: {error}")


def extensions(ws):
    return ws.response_headers.get("Sec-WebSocket-Extensions", "")


async def main(url, token):
    await session(url, "plain",
                  lambda ws: report("plain", "no extension", extensions(ws) == "",
                                    extensions(ws)),
                  compression=None)
    await session(url, "deflate",
                  lambda ws: report("deflate", "permessage-deflate agreed",
                                    extensions(ws).startswith("permessage-deflate"),
                                    extensions(ws)),
                  compression="deflate")
    await session(url, "protocol",
                  lambda ws: report("protocol", f"protocol {token}", ws.subprotocol == token,
                                    ws.subprotocol),
                  compression=None, subprotocols=[token, "qvt.unknown-token"])


if __name__ == "__main__":
    args = sys.argv[1:]
    token = "qvt.default"
    if len(args) == 3 and args[1] == "--protocol":
        token = args[2]
    elif len(args) != 1:
        print("usage: client.py URL [--protocol TOKEN]", file=sys.stderr)
        sys.exit(2)
    asyncio.run(main(args[0], token))
    sys.exit(1 if failed else 0)
