#!/usr/bin/python3
"""An independent Files-protocol client (Debian's python3-websockets; run it
with /usr/bin/python3), written from the wire format alone.

Usage: files_peer.py PORT SAVE_DIR
       files_peer.py serve SAVE_DIR RESEND_SECONDS
Connects to ws://127.0.0.1:PORT/ offering the subprotocol "qvt.files" and
prints "ready PROTOCOL". With "serve" it is the server instead: it listens
on 127.0.0.1, prints "listening PORT", takes the files each client uploads
and, as a Files server does, sends each of its requests again every
RESEND_SECONDS until the client acknowledges it (by its Id); a file received
is then reported with " resent=N unacknowledged=M": the requests it sent
again, and those still waiting for their acknowledgment. It
ends when its standard input closes. Then reads one JSON command per line
on standard input:
  {"op": "send", "path": P, "qos": 0|1|2, "buffer": N, "size": S?}
      sends file P (S overrides the announced size); prints
      "sent NAME ok" / "sent NAME error TEXT" once the server confirmed or
      refused it (levels 1 and 2), "sent NAME pushed" at level 0.
  {"op": "subscribe", "channel": C}   prints "subscribed C" on the answer.
Files the server sends are stored in SAVE_DIR (level 2 resumes from a file
already there) and reported as "received NAME SIZE SHA256 QOS CHANNEL";
a failed one as "receive-error NAME TEXT". Ends at end of input (exit 0),
or on a fault (exit 1, the reason on standard error).
"""

import asyncio
import hashlib
import json
import os
import sys

import websockets

from files_wire import QOS_NAMES, TOKEN, decode, encode, new_id, say

STEP = 60  # seconds for any one wait; reached only on a fault


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


class Peer:
    def __init__(self, ws, save_dir, resend=None):
        self.ws = ws
        self.save_dir = save_dir
        self.resend = resend  # seconds; None: requests are sent once
        self.resent = 0
        self.pending = {}  # request Id -> the timer that sends it again
        self.sending = {}    # FileId -> {"path", "size", "done" future}
        self.receiving = {}  # FileId -> {"path", "file"}
        self.subscribed = {}  # channel -> future

    async def reply(self, header, method, **changes):
        answer = dict(header, Method=method, **changes)
        await self.ws.send(encode(answer))

    # Sending ------------------------------------------------------------

    async def send_file(self, path, qos, buffer, announced):
        size = os.path.getsize(path)
        file_id = new_id()
        name = os.path.basename(path)
        header = {"Id": new_id(), "FileId": file_id, "FileName": name,
                  "FileSize": size if announced is None else announced, "FilePosition": 0,
                  "BufferSize": buffer, "Data": "peer", "Streaming": "stmFirst",
                  "QoS": QOS_NAMES[qos], "Method": "qvt@file", "Text": "", "Channel": ""}
        done = asyncio.get_running_loop().create_future()
        self.sending[file_id] = {"path": path, "size": size, "done": done}
        await self.ws.send(encode(header))
        if qos < 2:  # pushed back to back; at level 2 the receiver pulls
            with open(path, "rb") as f:
                position = 0
                while True:
                    count = size - position
                    if 0 < buffer < count:
                        count, streaming = buffer, "stmContinue"
                    else:
                        streaming = "stmLast"
                    data = f.read(count)
                    position += len(data)
                    fragment = dict(header, Id=new_id(), Streaming=streaming,
                                    FilePosition=position)
                    await self.ws.send(encode(fragment, data))
                    if streaming == "stmLast":
                        break
        if qos == 0:
            del self.sending[file_id]
            return f"sent {name} pushed"
        try:
            return f"sent {name} " + await asyncio.wait_for(done, STEP)
        finally:
            self.sending.pop(file_id, None)

    async def serve_request(self, header):
        sending = self.sending.get(header["FileId"])
        if sending is None:
            return
        position = header["FilePosition"]
        count = sending["size"] - position
        buffer = header["BufferSize"]
        if 0 < buffer < count:
            count, streaming = buffer, "stmContinue"
        else:
            streaming = "stmLast"
        with open(sending["path"], "rb") as f:
            f.seek(position)
            data = f.read(max(count, 0))
        fragment = dict(header, Id=new_id(), Method="qvt@file", Streaming=streaming,
                        FilePosition=position + len(data))
        await self.ws.send(encode(fragment, data))

    def finish_send(self, header, outcome):
        sending = self.sending.get(header["FileId"])
        if sending is not None and not sending["done"].done():
            sending["done"].set_result(outcome)

    # Receiving ----------------------------------------------------------

    async def receive(self, header, payload):
        qos = QOS_NAMES.index(header["QoS"])
        if qos >= 1:
            await self.reply(header, "qvt@acknowledgment")
        file_id = header["FileId"]
        if header["Streaming"] in ("stmFirst", "stmNone"):
            path = os.path.join(self.save_dir, header["FileName"])
            have = os.path.getsize(path) if qos == 2 and os.path.exists(path) else 0
            if qos == 2 and have > header["FileSize"]:
                raise ValueError("existing file is larger")
            self.receiving[file_id] = {"path": path,
                                       "file": open(path, "ab" if qos == 2 else "wb")}
            if qos == 2:
                if have == header["FileSize"]:
                    await self.complete(header, qos)
                else:
                    await self.request(header, have)
            return
        receiving = self.receiving.get(file_id)
        if receiving is None:
            return
        receiving["file"].write(payload)
        if header["Streaming"] == "stmLast":
            await self.complete(header, qos)
        elif qos == 2:
            await self.request(header, header["FilePosition"])

    async def request(self, header, position):
        """Asks for the fragment that starts at `position`; as a server, sends
        the request again until it is acknowledged."""
        request = dict(header, Method="qvt@filerec", FilePosition=position)
        await self.ws.send(encode(request))
        if self.resend is not None:
            self.pending[request["Id"]] = asyncio.get_running_loop().call_later(
                self.resend, self.send_again, request)

    def send_again(self, request):
        self.resent += 1
        asyncio.ensure_future(self.ws.send(encode(request)))
        self.pending[request["Id"]] = asyncio.get_running_loop().call_later(
            self.resend, self.send_again, request)

    async def complete(self, header, qos):
        receiving = self.receiving.pop(header["FileId"])
        receiving["file"].close()
        size = os.path.getsize(receiving["path"])
        if size != header["FileSize"]:
            raise ValueError(f"expected size {header['FileSize']}, got {size}")
        if qos >= 1:
            await self.reply(header, "qvt@file_received")
        resent = ("" if self.resend is None else
                  f" resent={self.resent} unacknowledged={len(self.pending)}")
        say(f"received {header['FileName']} {size} {sha256(receiving['path'])} "
            f"{qos} {header['Channel'] or '-'}{resent}")

    def fail_receive(self, header, text):
        receiving = self.receiving.pop(header["FileId"], None)
        if receiving is not None:
            receiving["file"].close()
        say(f"receive-error {header['FileName']} {text}")

    # Dispatch -----------------------------------------------------------

    async def read_loop(self):
        async for message in self.ws:
            if isinstance(message, str):
                # The answer to a subscription names the method and channel in
                # its result; one subscription runs at a time.
                answer = json.loads(message)
                result = answer.get("result")
                if isinstance(result, dict) and result.get("method") == "qvt@subscribe":
                    for future in self.subscribed.values():
                        if not future.done():
                            future.set_result(True)
                    self.subscribed.clear()
                else:
                    print(f"files_peer: text {message}", file=sys.stderr, flush=True)
                continue
            header, payload = decode(message)
            method = header["Method"]
            if method == "qvt@file":
                try:
                    await self.receive(header, payload)
                except (OSError, ValueError) as error:
                    self.fail_receive(header, str(error))
            elif method == "qvt@acknowledgment":
                timer = self.pending.pop(header["Id"], None)
                if timer is not None:
                    timer.cancel()
            elif method == "qvt@filerec":
                await self.serve_request(header)
            elif method == "qvt@file_received":
                self.finish_send(header, "ok")
            elif method == "qvt@file_sent_error":
                self.finish_send(header, "error " + header["Text"])
            elif method == "qvt@file_received_error":
                self.fail_receive(header, header["Text"])

    async def subscribe(self, channel):
        future = asyncio.get_running_loop().create_future()
        self.subscribed[channel] = future
        await self.ws.send(json.dumps({"jsonrpc": "2.0", "method": "qvt@subscribe",
                                       "params": {"channel": channel}}))
        await asyncio.wait_for(future, STEP)
        return f"subscribed {channel}"


async def commands(peer):
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        if not line.strip():
            continue
        command = json.loads(line)
        if command["op"] == "send":
            say(await peer.send_file(command["path"], command["qos"], command["buffer"],
                                     command.get("size")))
        elif command["op"] == "subscribe":
            say(await peer.subscribe(command["channel"]))


async def main(port, save_dir):
    url = f"ws://127.0.0.1:{port}/"
    async with websockets.connect(url, subprotocols=[TOKEN], compression=None,
                                  max_size=None, open_timeout=STEP) as ws:
        say(f"ready {ws.subprotocol}")
        peer = Peer(ws, save_dir)
        reader = asyncio.create_task(peer.read_loop())
        runner = asyncio.create_task(commands(peer))
        finished, _ = await asyncio.wait({reader, runner}, return_when=asyncio.FIRST_COMPLETED)
        for task in finished:
            task.result()  # a fault in either ends the peer with its reason
        reader.cancel()
    return 0


async def serve(save_dir, resend):
    async def handler(ws, _path=None):
        peer = Peer(ws, save_dir, resend)
        try:
            await peer.read_loop()
        finally:
            for timer in peer.pending.values():
                timer.cancel()

    async with websockets.serve(handler, "127.0.0.1", 0, subprotocols=[TOKEN],
                                compression=None, max_size=None) as server:
        say(f"listening {server.sockets[0].getsockname()[1]}")
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    return 0


if __name__ == "__main__":
    try:
        if sys.argv[1] == "serve":
            sys.exit(asyncio.run(serve(sys.argv[2], float(sys.argv[3]))))
        sys.exit(asyncio.run(main(int(sys.argv[1]), sys.argv[2])))
    except Exception as error:  # the test shows the transcript
        print(f"files_peer: {type(error).__name__}: {error}", file=sys.stderr, flush=True)
        sys.exit(1)
