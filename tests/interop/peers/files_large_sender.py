#!/usr/bin/python3
"""A Files-protocol client (Debian's python3-websockets; run it with
/usr/bin/python3), written from the wire format alone, that sends large
fragments with little memory: each fragment is one WebSocket message that
goes out as frames of 1 MiB read from the file as they are sent.

Usage: files_large_sender.py PORT BUFFER PATH...
Connects to ws://127.0.0.1:PORT/ offering "qvt.files", then sends each file
at level 1 in fragments of BUFFER bytes (0: the whole file in one) and prints
"sent NAME ok" once the receiver confirmed it, or "sent NAME error TEXT".
Exits 0 when done, 1 on a fault (the reason on standard error).
"""

import asyncio
import os
import sys

import websockets

from files_wire import TOKEN, decode, encode, new_id, say

STEP = 300  # seconds for any one wait; reached only on a fault
CHUNK = 1 << 20


async def frames(head, path, start, count):
    """The message of one fragment: its header, then the file's bytes."""
    yield head
    with open(path, "rb") as f:
        f.seek(start)
        left = count
        while left > 0:
            data = f.read(min(CHUNK, left))
            if not data:
                raise IOError("file ended early")
            left -= len(data)
            yield data


async def send_file(ws, path, buffer):
    size = os.path.getsize(path)
    name = os.path.basename(path)
    header = {"Id": new_id(), "FileId": new_id(), "FileName": name, "FileSize": size,
              "FilePosition": 0, "BufferSize": buffer, "Data": "", "Streaming": "stmFirst",
              "QoS": "qosLevel1", "Method": "qvt@file", "Text": "", "Channel": ""}
    await ws.send(encode(header))
    position = 0
    while True:
        count = size - position
        streaming = "stmLast"
        if 0 < buffer < count:
            count, streaming = buffer, "stmContinue"
        fragment = dict(header, Id=new_id(), Streaming=streaming, FilePosition=position + count)
        await ws.send(frames(encode(fragment), path, position, count))
        position += count
        if streaming == "stmLast":
            break
    # Acknowledgments come for every message; the confirmation ends the file.
    while True:
        answer, _ = decode(await asyncio.wait_for(ws.recv(), STEP))
        if answer["FileId"] != header["FileId"]:
            continue
        if answer["Method"] == "qvt@file_received":
            return f"sent {name} ok"
        if answer["Method"] == "qvt@file_sent_error":
            return f"sent {name} error {answer['Text']}"


async def main(port, buffer, paths):
    async with websockets.connect(f"ws://127.0.0.1:{port}/", subprotocols=[TOKEN],
                                  max_size=None, open_timeout=STEP) as ws:
        for path in paths:
            say(await send_file(ws, path, buffer))


if __name__ == "__main__":
    try:
        asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]))
    except Exception as e:  # the reason for the test's transcript
        print(f"fault: {e!r}", file=sys.stderr)
        sys.exit(1)
