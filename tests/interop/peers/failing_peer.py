#!/usr/bin/python3
"""A raw WebSocket peer that keeps sending while the other side fails the
connection, for the closing tests (Debian's python3; no packages needed).
It sends without reading and reads only afterwards, so that the other
side's receive queue is full when it fails the connection and what that
side wrote last still waits in its own send queue (the peer's receive
buffer is small).

Usage:
  failing_peer.py client PORT KIND [SCHEME]
    Connects to SCHEME://127.0.0.1:PORT/failing ("ws", the default, or
    "wss", trusting the CA named by SSL_CERT_FILE) and sends GOOD text
    messages, the frame KIND and MiBs more messages. KIND is the frame that
    makes the server fail the connection: "utf8" (a text frame that is not
    UTF-8), "size" (a message above the server's maximum of 64 KiB) or
    "opcode" (a reserved opcode). Prints "echoes N close CODE". Exit code 0
    when every message came back, in order, followed by a close frame.
  failing_peer.py server
    Listens on 127.0.0.1 with a port the system chooses, prints "listening
    <port>", accepts one client, completes its opening handshake, waits for
    a line "go" on its standard input (the client has written its messages
    by then) and sends a text frame that is not UTF-8 and MiBs more frames.
    Prints "messages N close CODE". Exit code 0 when a close frame came.
Both print how the sending ended ("sent" or "send cut ERROR"), CODE "none"
when no close frame came, and "end" or "cut ERROR" for how the stream ended.
"""

import base64
import hashlib
import socket
import struct
import sys

from raw_upgrade import open_upgraded, read_head

STEP = 60  # seconds for any one step; reached only on a fault
GOOD = 200
TRAILING = 4 * 1024 * 1024  # bytes sent after the failing frame
SMALL_BUFFER = 4096
ACCEPT_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def frame(first, payload, masked):
    """A frame; a masked one carries the zero key, so the payload stays as it is."""
    size = len(payload)
    mask_bit = 0x80 if masked else 0
    if size < 126:
        head = bytes([first, mask_bit | size])
    elif size < 65536:
        head = bytes([first, mask_bit | 126]) + struct.pack("!H", size)
    else:
        head = bytes([first, mask_bit | 127]) + struct.pack("!Q", size)
    return head + (b"\0\0\0\0" if masked else b"") + payload


def message(index):
    return ("m%05d" % index).encode().ljust(1000, b".")


def failing_frame(kind, masked):
    if kind == "utf8":
        return frame(0x81, b"ok \xc3\x28 not utf-8", masked)
    if kind == "size":
        return frame(0x82, bytes(1024 * 1024), masked)
    if kind == "opcode":
        return frame(0x83, b"reserved", masked)
    raise ValueError(kind)


def send_failing(sock, first, masked):
    """Sends `first`, then MiBs of good frames; a cut stream ends it early."""
    trailing = frame(0x81, b"t" * 16000, masked)
    try:
        sock.sendall(first)
        sent = 0
        while sent < TRAILING:
            sock.sendall(trailing)
            sent += len(trailing)
        print("sent", flush=True)
    except OSError as error:
        print(f"send cut {error!r}", flush=True)


def read_frames(sock):
    """Every whole frame the other side sent, as (first byte, payload), up to
    and with its close frame; prints how the stream ended."""
    data = bytearray()
    try:
        while True:
            part = sock.recv(65536)
            if not part:
                print("end", flush=True)
                break
            data += part
    except OSError as error:
        print(f"cut {error!r}", flush=True)
    found = []
    at = 0
    while at + 2 <= len(data):
        first, second = data[at], data[at + 1]
        size = second & 0x7F
        at += 2
        if size == 126:
            (size,) = struct.unpack_from("!H", data, at)
            at += 2
        elif size == 127:
            (size,) = struct.unpack_from("!Q", data, at)
            at += 8
        mask = data[at:at + 4] if second & 0x80 else b""
        at += len(mask)
        if at + size > len(data):
            break
        payload = bytes(data[at:at + size])
        if mask:
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        found.append((first, payload))
        at += size
        if first == 0x88:
            break
    return found


def close_code(frames):
    if not frames or frames[-1][0] != 0x88:
        return "none"
    payload = frames[-1][1]
    return str(struct.unpack_from("!H", payload)[0]) if len(payload) >= 2 else "empty"


def run_client(port, kind, scheme):
    sock = open_upgraded(port, "/failing", scheme, SMALL_BUFFER, STEP)
    good = b"".join(frame(0x81, message(i), True) for i in range(GOOD))
    send_failing(sock, good + failing_frame(kind, True), True)
    frames = read_frames(sock)
    sock.close()
    echoes = frames[:-1] if close_code(frames) != "none" else frames
    in_order = [payload for _, payload in echoes] == [message(i) for i in range(len(echoes))]
    print(f"echoes {len(echoes)} close {close_code(frames)}", flush=True)
    return 0 if in_order and len(echoes) == GOOD and close_code(frames) != "none" else 1


def run_server():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Set before listening, so that the window the client sees stays small.
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SMALL_BUFFER)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("listening " + str(listener.getsockname()[1]), flush=True)
    listener.settimeout(STEP)
    sock, _ = listener.accept()
    sock.settimeout(STEP)
    key = b""
    for line in read_head(sock).split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"sec-websocket-key":
            key = value.strip()
    accept = base64.b64encode(hashlib.sha1(key + ACCEPT_GUID).digest())
    sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                 b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    if sys.stdin.readline().strip() != "go":
        return 1
    send_failing(sock, failing_frame("utf8", False), False)
    frames = read_frames(sock)
    sock.close()
    messages = len(frames) - (0 if close_code(frames) == "none" else 1)
    print(f"messages {messages} close {close_code(frames)}", flush=True)
    return 0 if close_code(frames) != "none" else 1


if __name__ == "__main__":
    if len(sys.argv) in (4, 5) and sys.argv[1] == "client":
        sys.exit(run_client(int(sys.argv[2]), sys.argv[3],
                            sys.argv[4] if len(sys.argv) == 5 else "ws"))
    if len(sys.argv) == 2 and sys.argv[1] == "server":
        sys.exit(run_server())
    print("usage: failing_peer.py client PORT KIND [SCHEME] | failing_peer.py server",
          file=sys.stderr)
    sys.exit(2)
