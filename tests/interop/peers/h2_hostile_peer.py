#!/usr/bin/env python3
"""HTTP/2 clients over TLS that abuse one connection, and a well-behaved one beside it.

Usage: h2_hostile_peer.py PORT CAFILE MODE PATH [COUNT]

MODE "rapid-reset": a well-behaved connection is opened first; then a
second connection sends COUNT (5000) HEADERS for PATH, each followed at once
by RST_STREAM CANCEL, in bursts of 100. Once the first burst is out, the
well-behaved connection asks for "/Teslowen.js" and prints "second <status>
<milliseconds>" when its answer is complete.

MODE "continuation": one HEADERS for PATH without END_HEADERS, then COUNT
(100000) empty CONTINUATION frames.

Both print "goaway <error code>" when the abusing connection gets its
GOAWAY, "closed" once the server has closed it, and last "after <status>"
for a GET of "/Teslowen.js" on a new connection. Exit code 0 when every
step happened.
"""

import socket
import ssl
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events
import hpack
from hyperframe.frame import ContinuationFrame, HeadersFrame

READ_BOUND = 60  # seconds for any one answer; reached only on a fault


def connect(port, cafile):
    context = ssl.create_default_context(cafile=cafile)
    context.set_alpn_protocols(["h2"])
    raw = socket.create_connection(("127.0.0.1", port))
    sock = context.wrap_socket(raw, server_hostname="localhost")
    sock.settimeout(READ_BOUND)
    connection = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    connection.initiate_connection()
    sock.sendall(connection.data_to_send())
    return sock, connection


def request_headers(port, path):
    return [(":method", "GET"), (":scheme", "https"), (":authority", "127.0.0.1:%d" % port),
            (":path", path)]


def get(sock, connection, port, path):
    """GETs path on a new stream and returns its status once the answer is whole."""
    stream = connection.get_next_available_stream_id()
    connection.send_headers(stream, request_headers(port, path), end_stream=True)
    sock.sendall(connection.data_to_send())
    status = ""
    while True:
        data = sock.recv(65536)
        if not data:
            return "closed"
        for event in connection.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived) and event.stream_id == stream:
                status = dict(event.headers).get(b":status", b"").decode()
            elif isinstance(event, h2.events.DataReceived):
                connection.acknowledge_received_data(event.flow_controlled_length,
                                                     event.stream_id)
            elif isinstance(event, h2.events.StreamEnded) and event.stream_id == stream:
                sock.sendall(connection.data_to_send())
                return status
        sock.sendall(connection.data_to_send())


def read_until_closed(sock):
    """Reads the abused connection to its end, frame by frame (its streams
    are unknown to any state machine); prints its GOAWAY and the close."""
    deadline = time.monotonic() + READ_BOUND
    pending = b""
    while time.monotonic() < deadline:
        try:
            data = sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
            data = b""
        except socket.timeout:
            break
        if not data:
            print("closed", flush=True)
            return
        pending += data
        while len(pending) >= 9:
            length = int.from_bytes(pending[0:3], "big")
            if len(pending) < 9 + length:
                break
            if pending[3] == 7:  # GOAWAY: last stream, error code
                print("goaway", int.from_bytes(pending[13:17], "big"), flush=True)
            pending = pending[9 + length:]


def send_quietly(sock, data):
    """Sends what the server may no longer take: it closes on its GOAWAY."""
    try:
        sock.sendall(data)
        return True
    except (ConnectionResetError, BrokenPipeError, ssl.SSLError, OSError):
        return False


def rapid_reset(port, cafile, path, count):
    calm, calm_connection = connect(port, cafile)
    calm_connection.receive_data(calm.recv(65536))  # the server's SETTINGS
    calm.sendall(calm_connection.data_to_send())
    flood, _ = connect(port, cafile)
    burst_out = threading.Event()
    second = []

    def well_behaved():
        burst_out.wait(READ_BOUND)
        started = time.monotonic()
        status = get(calm, calm_connection, port, "/Teslowen.js")
        second.append("second %s %d" % (status, (time.monotonic() - started) * 1000))

    helper = threading.Thread(target=well_behaved)
    helper.start()
    # The library's state machine is left out: it would not send on a
    # stream it has reset, and the flood must go out as fast as it can.
    encoder = hpack.Encoder()
    block = encoder.encode(request_headers(port, path))
    stream = 1
    sent = 0
    while sent < count:
        burst = bytearray()
        for _ in range(min(100, count - sent)):
            headers = HeadersFrame(stream, block, flags=["END_HEADERS", "END_STREAM"])
            burst += headers.serialize()
            burst += b"\x00\x00\x04\x03\x00" + stream.to_bytes(4, "big") + (8).to_bytes(4, "big")
            stream += 2
            sent += 1
        if not send_quietly(flood, bytes(burst)):
            break
        burst_out.set()
    burst_out.set()
    helper.join(READ_BOUND)
    read_until_closed(flood)
    for line in second:
        print(line, flush=True)


def continuation(port, cafile, path, count):
    sock, _ = connect(port, cafile)
    block = hpack.Encoder().encode(request_headers(port, path))
    frames = bytearray(HeadersFrame(1, block, flags=["END_STREAM"]).serialize())
    empty = ContinuationFrame(1).serialize()
    sent = 0
    while sent < count:
        burst = min(10000, count - sent)
        if not send_quietly(sock, bytes(frames) + empty * burst):
            break
        frames = bytearray()
        sent += burst
    read_until_closed(sock)


def main():
    port, cafile, mode, path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    if mode == "rapid-reset":
        rapid_reset(port, cafile, path, int(sys.argv[5]) if len(sys.argv) > 5 else 5000)
    else:
        continuation(port, cafile, path, int(sys.argv[5]) if len(sys.argv) > 5 else 100000)
    sock, connection = connect(port, cafile)
    print("after", get(sock, connection, port, "/Teslowen.js"), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
