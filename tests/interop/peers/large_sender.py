#!/usr/bin/python3
"""Sends large messages to a WebSocket server over raw sockets, for the
memory tests: the frames carry the zero mask key, so that the peer spends no
time masking and the server's work is what is measured.

Usage: large_sender.py PORT, then commands on stdin (command_loop.py):
  N send COUNT MIB     opens COUNT connections, one binary message of MIB MiB
                       on each; they stay open. Answers "RN done".
  N deflate MIB        one more connection with permessage-deflate, one
                       message of MIB MiB of zeros (about a thousandth of it
                       on the wire). Answers "RN done WIRE" (bytes on the wire).
  N close              closes every open connection with a close frame and
                       waits for the server's end. Answers "RN done".
  N churn COUNT KIB    COUNT times: connect, send one binary message of KIB
                       KiB, close. Answers "RN done".
"""

import base64
import os
import socket
import struct
import sys
import zlib

from command_loop import serve

PORT = int(sys.argv[1])
TIMEOUT = 20  # seconds for any one step; reached only on a fault
ZERO_MASK = b"\0\0\0\0"
open_sockets = []


def connect(deflate=False):
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=TIMEOUT)
    key = base64.b64encode(os.urandom(16)).decode()
    head = ("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
            "Sec-WebSocket-Version: 13\r\n" % (PORT, key))
    if deflate:
        head += "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
    sock.sendall((head + "\r\n").encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("the server closed during the handshake")
        answer += chunk
    if not answer.startswith(b"HTTP/1.1 101"):
        raise RuntimeError("handshake refused: " + answer.split(b"\r\n")[0].decode())
    if deflate and b"permessage-deflate" not in answer:
        raise RuntimeError("permessage-deflate was not agreed")
    return sock


def frame(first, payload):
    size = len(payload)
    if size < 126:
        length = struct.pack("!B", 0x80 | size)
    elif size < 65536:
        length = struct.pack("!BH", 0x80 | 126, size)
    else:
        length = struct.pack("!BQ", 0x80 | 127, size)
    return bytes([first]) + length + ZERO_MASK


def send_binary(sock, size):
    payload = memoryview(bytes(size))
    sock.sendall(frame(0x82, payload))
    sock.sendall(payload)


def close(sock):
    sock.sendall(frame(0x88, b"\x03\xe8") + b"\x03\xe8")
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass
    sock.close()


def cmd_send(args, answer):
    count, mib = int(args[0]), int(args[1])
    for _ in range(count):
        sock = connect()
        send_binary(sock, mib << 20)
        open_sockets.append(sock)
    answer("done")


def cmd_deflate(args, answer):
    size = int(args[0]) << 20
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    data = compressor.compress(bytes(size)) + compressor.flush(zlib.Z_SYNC_FLUSH)
    data = data[:-4]  # RFC 7692: the final 00 00 FF FF goes
    sock = connect(deflate=True)
    sock.sendall(frame(0xC2, data) + data)
    open_sockets.append(sock)
    answer("done %d" % len(data))


def cmd_close(args, answer):
    while open_sockets:
        close(open_sockets.pop())
    answer("done")


def cmd_churn(args, answer):
    count, kib = int(args[0]), int(args[1])
    for _ in range(count):
        sock = connect()
        send_binary(sock, kib << 10)
        close(sock)
    answer("done")


serve({"send": cmd_send, "deflate": cmd_deflate, "close": cmd_close, "churn": cmd_churn})
