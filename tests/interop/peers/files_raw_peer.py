#!/usr/bin/python3
"""A Files-protocol peer over a raw socket (standard library only), written
from the wire format alone, that plays hostile and broken senders as well as
a plain one: it frames every message itself, so it can send what a sound
client never would.

Usage: files_raw_peer.py PORT
Connects to ws://127.0.0.1:PORT/ offering "qvt.files" and prints "ready".
Then reads one JSON command per line on standard input; each names a "tag"
that starts its one result line, "TAG OUTCOME":
  {"op": "send", "tag": T, "path": P, "qos": Q, "buffer": B,
   "stop_after": N?, "name": NAME?, "size": S?}
      sends file P (under NAME, announcing size S when given) and serves the
      receiver's requests; OUTCOME is "ok first=POS" (the position the first
      request asked for; -1 at levels 0 and 1) or "error TEXT", or "pushed"
      at level 0 when nothing came back. With stop_after (level 2) it closes
      the connection abruptly once it has served that many bytes, connects
      again and prints "TAG interrupted served=N".
  {"op": "hostile", "tag": T, "case": C, "name": NAME, "qos": Q, "size": S,
   "data": TEXT?}
      one broken transfer of a file called NAME announced with size S:
        "append"   data fragments that claim to continue S - len(TEXT) bytes
                   already there (the bytes of TEXT after them)
        "notice"   the first message, then "qvt@file_received_error"
        "short"    a last fragment of 10 bytes
        "gap"      a first fragment, then one after a hole
        "overlap"  a first fragment, then one that starts inside it
      OUTCOME is "error TEXT" (the receiver's "qvt@file_sent_error"),
      "received" or "none" (nothing came back after the last step).
  {"op": "flood", "tag": T, "count": N, "qos": Q}
      opens N transfers on this connection without sending their bytes;
      OUTCOME is "refused R accepted A TEXT" where TEXT is the refusal's
      text, then every accepted one is ended with "qvt@file_received_error".
Ends at end of input (exit 0) or on a fault (exit 1, the reason on stderr).
"""

import base64
import json
import os
import queue
import socket
import struct
import sys
import threading

from files_wire import QOS_NAMES, TOKEN, decode, encode, new_id, say

STEP = 60  # seconds for any one wait; reached only on a fault


class Connection:
    """One WebSocket connection; a thread reads every message into a queue."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=STEP)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"Sec-WebSocket-Protocol: {TOKEN}\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise ConnectionError("closed during the handshake")
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionError(head.decode(errors="replace"))
        self.sock.settimeout(None)
        self.messages = queue.Queue()
        self.reader = threading.Thread(target=self.read_loop, daemon=True)
        self.reader.start()

    def read_exactly(self, count):
        data = bytearray()
        while len(data) < count:
            chunk = self.sock.recv(min(count - len(data), 1 << 20))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return bytes(data)

    def read_loop(self):
        try:
            message = b""
            while True:
                first, second = self.read_exactly(2)
                length = second & 0x7F
                if length == 126:
                    length = struct.unpack("!H", self.read_exactly(2))[0]
                elif length == 127:
                    length = struct.unpack("!Q", self.read_exactly(8))[0]
                payload = self.read_exactly(length)
                opcode = first & 0x0F
                if opcode == 8:
                    break
                if opcode in (0, 2):
                    message += payload
                    if first & 0x80:
                        self.messages.put(decode(message))
                        message = b""
        except (OSError, ConnectionError, ValueError):
            pass
        self.messages.put(None)

    def send(self, header, payload=b""):
        data = encode(header, payload)
        # A zero masking key leaves the bytes as they are.
        if len(data) < 126:
            head = struct.pack("!BB", 0x82, 0x80 | len(data))
        elif len(data) < 1 << 16:
            head = struct.pack("!BBH", 0x82, 0x80 | 126, len(data))
        else:
            head = struct.pack("!BBQ", 0x82, 0x80 | 127, len(data))
        self.sock.sendall(head + b"\0\0\0\0" + data)

    def next(self, timeout=STEP):
        try:
            item = self.messages.get(timeout=timeout)
        except queue.Empty:
            return None
        if item is None:
            raise ConnectionError("the server closed the connection")
        return item

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.reader.join(STEP)


def first_header(name, size, qos, buffer):
    return {"Id": new_id(), "FileId": new_id(), "FileName": name, "FileSize": size,
            "FilePosition": 0, "BufferSize": buffer, "Data": "", "Streaming": "stmFirst",
            "QoS": QOS_NAMES[qos], "Method": "qvt@file", "Text": "", "Channel": ""}


def fragment(header, end, last, data):
    return dict(header, Id=new_id(), FilePosition=end,
                Streaming="stmLast" if last else "stmContinue"), data


class Peer:
    def __init__(self, port):
        self.port = port
        self.conn = Connection(port)

    def outcome(self, file_id, timeout=STEP):
        """The receiver's verdict on a transfer: "received", "error TEXT" or "none"."""
        while True:
            item = self.conn.next(timeout)
            if item is None:
                return "none"
            header, _ = item
            if header["FileId"] != file_id:
                continue
            if header["Method"] == "qvt@file_received":
                return "received"
            if header["Method"] == "qvt@file_sent_error":
                return "error " + header["Text"]

    def next_request(self, file_id):
        """The receiver's next request for this transfer, or its verdict."""
        while True:
            header, _ = self.conn.next()
            if header["FileId"] != file_id:
                continue
            if header["Method"] in ("qvt@filerec", "qvt@file_received", "qvt@file_sent_error"):
                return header

    def send_part(self, header, content, position, buffer):
        """The fragment of `content` from `position`: `buffer` bytes when
        that leaves some, else the rest as the last. Returns (count, last)."""
        count = len(content) - position
        last = not (0 < buffer < count)
        count = count if last else buffer
        self.conn.send(*fragment(header, position + count, last,
                                 content[position:position + count]))
        return count, last

    def send(self, command):
        path, qos, buffer = command["path"], command["qos"], command["buffer"]
        with open(path, "rb") as f:
            content = f.read()
        header = first_header(command.get("name", os.path.basename(path)),
                              command.get("size", len(content)), qos, buffer)
        file_id = header["FileId"]
        self.conn.send(header)
        if qos < 2:
            position, last = 0, False
            while not last:
                count, last = self.send_part(header, content, position, buffer)
                position += count
            verdict = self.outcome(file_id, timeout=5 if qos == 0 else STEP)
            return ("pushed" if verdict == "none" and qos == 0
                    else verdict + (" first=-1" if verdict == "received" else ""))
        first, served = None, 0
        while True:
            request = self.next_request(file_id)
            if request["Method"] == "qvt@file_received":
                return f"ok first={first}"
            if request["Method"] == "qvt@file_sent_error":
                return "error " + request["Text"]
            position = request["FilePosition"]
            if first is None:
                first = position
            if "stop_after" in command and served >= command["stop_after"]:
                self.conn.close()
                self.conn = Connection(self.port)
                return f"interrupted served={served}"
            served += self.send_part(header, content, position, buffer)[0]

    def hostile(self, command):
        case, qos, size = command["case"], command["qos"], command["size"]
        header = first_header(command["name"], size, qos, 1000)
        self.conn.send(header)
        if qos == 2:
            request = self.next_request(header["FileId"])
            if request["Method"] != "qvt@filerec":
                return "error " + request["Text"]
        data = os.urandom(1000)
        if case == "append":
            line = command["data"].encode()
            self.conn.send(*fragment(header, size, True, line))
        elif case == "notice":
            self.conn.send(dict(header, Id=new_id(), Method="qvt@file_received_error",
                                Text="gone"))
            return self.outcome(header["FileId"], timeout=2)
        elif case == "short":
            self.conn.send(*fragment(header, 10, True, data[:10]))
        elif case in ("gap", "overlap"):
            self.conn.send(*fragment(header, 1000, False, data))
            if qos == 2:
                self.next_request(header["FileId"])
            start = 2000 if case == "gap" else 500
            self.conn.send(*fragment(header, start + 1000, False, data))
        return self.outcome(header["FileId"])

    def flood(self, command):
        qos, count = command["qos"], command["count"]
        sent = []
        for i in range(count):
            header = first_header(f"flood{i}.bin", 100, qos, 10)
            sent.append(header)
            self.conn.send(header)
        # Every opening gets its answer (levels 1 and 2): a request when
        # accepted, an error when refused.
        answers, refused, text = {}, 0, ""
        wanted = {h["FileId"] for h in sent}
        while len(answers) < count:
            header, _ = self.conn.next()
            if header["FileId"] not in wanted or header["FileId"] in answers:
                continue
            if header["Method"] == "qvt@file_sent_error":
                answers[header["FileId"]] = "refused"
                refused += 1
                text = header["Text"]
            elif header["Method"] == "qvt@filerec":
                answers[header["FileId"]] = "accepted"
        for header in sent:
            if answers[header["FileId"]] == "accepted":
                self.conn.send(dict(header, Id=new_id(), Method="qvt@file_received_error",
                                    Text="flood over"))
        return f"refused {refused} accepted {count - refused} {text}"


def main(port):
    peer = Peer(port)
    say("ready")
    for line in sys.stdin:
        if not line.strip():
            continue
        command = json.loads(line)
        op = command["op"]
        if op == "send":
            outcome = peer.send(command)
        elif op == "hostile":
            outcome = peer.hostile(command)
        elif op == "flood":
            outcome = peer.flood(command)
        else:
            raise ValueError(f"unknown op {op}")
        say(f"{command['tag']} {outcome}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(int(sys.argv[1])))
    except Exception as error:  # the test shows the transcript
        print(f"files_raw_peer: {type(error).__name__}: {error}", file=sys.stderr, flush=True)
        sys.exit(1)
