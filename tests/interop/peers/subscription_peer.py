#!/usr/bin/python3
"""Subscribes to channels of a WebSocket server over raw sockets, for the
subscription memory tests: requests in the JSON-RPC form of the default and
Files protocols ("qvt@subscribe" with "params" {"channel"}), frames masked
with the zero key.

Usage: subscription_peer.py PORT, then commands on stdin (command_loop.py):
  N big TOKEN MIB      one connection offering TOKEN sends one subscribe
                       request of MIB MiB, nearly all of it the channel's
                       name, and reads the answer. Answers "RN answer TEXT" (its first 200
                       characters) or "RN closed".
  N churn PEERS CHANNELS THREADS
                       PEERS connections offering the default protocol's
                       token, THREADS at a time: each subscribes to CHANNELS
                       channels of its own in one request (a comma list),
                       waits for every answer, then closes. Answers "RN done".
  N alive TOKEN        a new connection subscribes to the channel "test".
                       Answers "RN alive" when the answer came.
"""

import base64
import json
import os
import socket
import struct
import sys
import threading

from command_loop import serve

PORT = int(sys.argv[1])
TIMEOUT = 60  # seconds for any one step; reached only on a fault
ZERO_MASK = b"\0\0\0\0"
DEFAULT_TOKEN = "qvt.default"


def connect(token):
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=TIMEOUT)
    key = base64.b64encode(os.urandom(16)).decode()
    head = ("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: %s\r\n\r\n"
            % (PORT, key, token))
    sock.sendall(head.encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("the server closed during the handshake")
        answer += chunk
    if not answer.startswith(b"HTTP/1.1 101"):
        raise RuntimeError("handshake refused: " + answer.split(b"\r\n")[0].decode())
    rest = answer[answer.index(b"\r\n\r\n") + 4:]
    return sock, bytearray(rest)


def send_text(sock, text):
    payload = text.encode()
    size = len(payload)
    if size < 126:
        length = struct.pack("!B", 0x80 | size)
    elif size < 65536:
        length = struct.pack("!BH", 0x80 | 126, size)
    else:
        length = struct.pack("!BQ", 0x80 | 127, size)
    sock.sendall(bytes([0x81]) + length + ZERO_MASK)
    sock.sendall(payload)


def next_frame(sock, buffer):
    """(opcode, payload) of the next frame; None when the socket ended."""
    while True:
        if len(buffer) >= 2:
            size = buffer[1] & 0x7F
            at = 2
            if size == 126:
                at = 4
                size = struct.unpack("!H", bytes(buffer[2:4]))[0] if len(buffer) >= 4 else -1
            elif size == 127:
                at = 10
                size = struct.unpack("!Q", bytes(buffer[2:10]))[0] if len(buffer) >= 10 else -1
            if size >= 0 and len(buffer) >= at + size:
                opcode = buffer[0] & 0x0F
                payload = bytes(buffer[at:at + size])
                del buffer[:at + size]
                return opcode, payload
        try:
            chunk = sock.recv(1 << 16)
        except OSError:
            return None
        if not chunk:
            return None
        buffer += chunk


def close(sock):
    try:
        sock.sendall(bytes([0x88, 0x82]) + ZERO_MASK + b"\x03\xe8")
        while sock.recv(65536):
            pass
    except OSError:
        pass
    sock.close()


def subscribe(channel):
    return json.dumps({"jsonrpc": "2.0", "method": "qvt@subscribe",
                       "params": {"channel": channel}})


def is_subscribe_answer(payload):
    try:
        message = json.loads(payload)
    except ValueError:
        return False
    result = message.get("result") if isinstance(message, dict) else None
    return isinstance(result, dict) and result.get("method") == "qvt@subscribe"


def cmd_big(args, answer):
    token, mib = args[0], int(args[1])
    sock, buffer = connect(token)
    overhead = len(subscribe(""))
    send_text(sock, subscribe("a" * ((mib << 20) - overhead)))
    while True:
        got = next_frame(sock, buffer)
        if got is None or got[0] == 0x8:
            answer("closed")
            break
        text = got[1].decode(errors="replace")
        if "qvt@presence" in text or "qvt@session" in text:
            continue  # a greeting
        answer("answer " + text[:200])
        break
    close(sock)


def churn_one(peer, channels, failures):
    try:
        sock, buffer = connect(DEFAULT_TOKEN)
        names = ",".join("p%dc%d" % (peer, i) for i in range(channels))
        send_text(sock, subscribe(names))
        answered = 0
        while answered < channels:
            got = next_frame(sock, buffer)
            if got is None or got[0] == 0x8:
                raise RuntimeError("closed after %d answers" % answered)
            if is_subscribe_answer(got[1]):
                answered += 1
        close(sock)
    except Exception as error:  # reported to the test, which fails on it
        failures.append("peer %d: %s" % (peer, error))


def cmd_churn(args, answer):
    peers, channels, threads = int(args[0]), int(args[1]), int(args[2])
    failures = []
    lock = threading.Lock()
    next_peer = [0]

    def worker():
        while True:
            with lock:
                peer = next_peer[0]
                next_peer[0] += 1
            if peer >= peers or failures:
                return
            churn_one(peer, channels, failures)

    workers = [threading.Thread(target=worker) for _ in range(threads)]
    for thread in workers:
        thread.start()
    for thread in workers:
        thread.join()
    answer("ERROR " + failures[0] if failures else "done")


def cmd_alive(args, answer):
    sock, buffer = connect(args[0])
    send_text(sock, subscribe("test"))
    while True:
        got = next_frame(sock, buffer)
        if got is None or got[0] == 0x8:
            answer("ERROR closed")
            break
        if is_subscribe_answer(got[1]):
            answer("alive")
            break
    close(sock)


serve({"big": cmd_big, "churn": cmd_churn, "alive": cmd_alive})
