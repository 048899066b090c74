#!/usr/bin/python3
"""Smoke check of bench/echo_client against bench/echo_server: a short run of
each message kind (binary, text, compressed) ends with a RESULT line, no
errors and exit 0; a run against a port where nobody listens, and one against
a server that alters its echoes (when the websockets package is there), exit
1. It measures nothing.

Usage: echo_client_smoke.py ECHO_SERVER ECHO_CLIENT
Exits 0 when every check passed, 1 otherwise. Every wait is bounded.
"""

import re
import subprocess
import sys
import threading

from server_process import free_port, start, stop

TIMEOUT = 60  # seconds for any one step; reached only on a fault
RESULT = re.compile(r"^RESULT conns=(\d+) msgs_per_s=(\d+) MB_per_s=[\d.]+ errors=(\d+)$")


def run_client(client, port, args):
    command = [client, "--url", f"ws://127.0.0.1:{port}/"] + args
    done = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT)
    lines = done.stdout.strip().splitlines()
    return done.returncode, (lines[-1] if lines else ""), done.stderr


def start_altering_server():
    """A websockets server in a thread of its own that echoes every message
    with its first character or byte changed; returns its port, or None
    without the websockets package."""
    try:
        import asyncio
        import websockets
    except ImportError:
        return None

    async def alter(ws, path):
        async for message in ws:
            if isinstance(message, str):
                await ws.send(("b" if message[:1] != "b" else "c") + message[1:])
            else:
                await ws.send(bytes([message[0] ^ 1]) + message[1:] if message else b"x")

    found = []
    ready = threading.Event()

    async def serve():
        server = await websockets.serve(alter, "127.0.0.1", 0, ping_interval=None)
        found.append(server.sockets[0].getsockname()[1])
        ready.set()
        await asyncio.Future()  # until the program ends

    threading.Thread(target=lambda: asyncio.run(serve()), daemon=True).start()
    return found[0] if ready.wait(TIMEOUT) else None


def main():
    server, client = sys.argv[1], sys.argv[2]
    failures = []
    cases = [
        ([], ["-c", "4", "-d", "1", "-s", "32"]),
        ([], ["-c", "3", "-d", "1", "-s", "70000", "--text"]),
        (["--deflate"], ["-c", "2", "-d", "1", "-s", "16k", "--deflate"]),
    ]
    for server_args, client_args in cases:
        process, port = start([server] + server_args)
        try:
            code, last, errors = run_client(client, port, client_args)
        finally:
            stop(process)
        match = RESULT.match(last)
        name = " ".join(client_args)
        if code != 0 or not match:
            failures.append(f"{name}: exit {code}, last line {last!r}, stderr {errors!r}")
        elif match.group(1) != client_args[1] or match.group(3) != "0" or match.group(2) == "0":
            failures.append(f"{name}: {last}")

    # Nobody listens: no connection opens, and that is no success.
    code, last, _ = run_client(client, free_port(), ["-c", "2", "-d", "1", "-s", "32"])
    if code != 1 or not RESULT.match(last):
        failures.append(f"closed port: exit {code}, last line {last!r}")

    # Wrong echoes are errors, not a result.
    port = start_altering_server()
    if port is not None:
        for kind in ([], ["--text"]):
            code, last, _ = run_client(client, port, ["-c", "2", "-d", "1", "-s", "32"] + kind)
            match = RESULT.match(last)
            if code != 1 or not match or match.group(3) == "0":
                failures.append(f"altered echoes {kind}: exit {code}, last line {last!r}")

    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
