#!/usr/bin/env python3
"""An HTTP/2 client that checks our server side frame by frame.

Usage: h2_engine_peer.py CASE PORT

Well-formed exchanges go through the h2 library (which checks every frame we
send); hostile ones are written as raw bytes and the answers read raw. The
server under test answers GET /size/N with N bytes, echoes a POST body and
answers other paths with 404. Prints "PASS" or "FAIL <reason>" and exits.
"""

import socket
import struct
import subprocess
import sys

import h2.config
import h2.connection
import h2.events
import h2.settings
import hpack

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM = ACK = 0x1
END_HEADERS = 0x4
PADDED = 0x8


class Fail(Exception):
    pass


def expect(condition, reason):
    if not condition:
        raise Fail(reason)


def body_of(size):
    return bytes(ord("a") + i % 26 for i in range(size))


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def settings_payload(entries):
    return b"".join(struct.pack(">HI", k, v) for k, v in entries)


def request_headers(path, method="GET"):
    return [(":method", method), (":scheme", "https"), (":path", path), (":authority", "localhost")]


class Raw:
    """Frames as bytes both ways, with our own HPACK contexts."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.buffer = b""
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.headers = {}  # stream -> the decoded headers of its last HEADERS

    def send(self, data):
        self.sock.sendall(data)

    def start(self, entries=()):
        self.send(PREFACE + frame(SETTINGS, 0, 0, settings_payload(entries)))

    def read_frame(self):
        """(type, flags, stream, payload), or None once the server closed."""
        while True:
            if len(self.buffer) >= 9:
                length = int.from_bytes(self.buffer[:3], "big")
                if len(self.buffer) >= 9 + length:
                    head, self.buffer = self.buffer[: 9 + length], self.buffer[9 + length :]
                    stream = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
                    if head[3] == HEADERS:
                        # Every block passes the decoder, in order, to keep its table in step.
                        decoded = self.decoder.decode(head[9:])
                        self.headers[stream] = {str(k): str(v) for k, v in decoded}
                    return head[3], head[4], stream, head[9:]
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk

    def read_until(self, kind, flags=None):
        """Every frame up to and including the first of `kind` (and flags)."""
        seen = []
        while True:
            f = self.read_frame()
            expect(f is not None, "closed before a frame of type %d; saw %r" % (kind, summary(seen)))
            seen.append(f)
            if f[0] == kind and (flags is None or f[1] & flags == flags):
                return seen

    def handshake(self, entries=()):
        """Our SETTINGS out, the server's SETTINGS and its ACK of ours in."""
        self.start(entries)
        first = self.read_frame()
        expect(first is not None and first[0] == SETTINGS and first[1] == 0, "server SETTINGS first, got %r" % (first,))
        self.send(frame(SETTINGS, ACK, 0))
        self.read_until(SETTINGS, ACK)
        return first

    def expect_goaway(self, code):
        seen = self.read_until(GOAWAY)
        payload = seen[-1][3]
        last, error = struct.unpack(">II", payload[:8])
        expect(error == code, "GOAWAY code %d, wanted %d" % (error, code))
        rest = self.read_frame()
        expect(rest is None, "the connection stays open after GOAWAY: %r" % (rest,))
        return last

    def response(self, stream):
        """The decoded headers and body of one response."""
        headers, body = None, b""
        while True:
            f = self.read_frame()
            expect(f is not None, "closed before the response on %d" % stream)
            kind, flags, sid, payload = f
            if sid != stream:
                continue
            if kind == HEADERS:
                headers = self.headers[sid]
            elif kind == DATA:
                body += payload
            elif kind == RST_STREAM:
                raise Fail("stream %d reset" % stream)
            if kind in (HEADERS, DATA) and flags & END_STREAM:
                return headers, body


def summary(frames):
    return [(f[0], f[1], f[2], len(f[3])) for f in frames]


class Client:
    """An h2 connection, with every raw frame the server sent kept aside."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.flush()
        self.raw = b""
        self.frames = []
        self.responses = {}
        self.bodies = {}
        self.ended = set()
        self.events = []

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def pump(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise Fail("server closed the connection")
        self.raw += chunk
        while len(self.raw) >= 9:
            length = int.from_bytes(self.raw[:3], "big")
            if len(self.raw) < 9 + length:
                break
            self.frames.append((self.raw[3], self.raw[4], int.from_bytes(self.raw[5:9], "big"), self.raw[9 : 9 + length]))
            self.raw = self.raw[9 + length :]
        for event in self.conn.receive_data(chunk):
            self.events.append(event)
            if isinstance(event, h2.events.ResponseReceived):
                self.responses[event.stream_id] = dict(event.headers)
            elif isinstance(event, h2.events.DataReceived):
                self.bodies.setdefault(event.stream_id, b"")
                self.bodies[event.stream_id] += event.data
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                self.ended.add(event.stream_id)
            elif isinstance(event, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                raise Fail("unexpected %r" % event)
        self.flush()

    def until(self, condition):
        while not condition():
            self.pump()

    def seen(self, kind):
        return [e for e in self.events if isinstance(e, kind)]

    def get(self, path):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, request_headers(path), end_stream=True)
        self.flush()
        return sid

    def send_body(self, sid, data, end=True):
        """Sends as the server's windows allow, reading its WINDOW_UPDATEs."""
        while data:
            window = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if window <= 0:
                self.pump()
                continue
            piece, data = data[:window], data[window:]
            self.conn.send_data(sid, piece, end_stream=end and not data)
            self.flush()


# ---------------------------------------------------------------- cases


def case_settings_ack(port):
    c = Client(port)
    c.until(lambda: c.seen(h2.events.SettingsAcknowledged) and c.seen(h2.events.RemoteSettingsChanged))
    kinds = [(f[0], f[1]) for f in c.frames]
    expect(kinds[0] == (SETTINGS, 0), "first frame %r" % (kinds[0],))
    expect((SETTINGS, ACK) in kinds, "no SETTINGS ACK in %r" % kinds)
    ack = [f for f in c.frames if f[0] == SETTINGS and f[1] == ACK][0]
    expect(ack[3] == b"" and ack[2] == 0, "ACK with payload or stream")


def case_ping(port):
    c = Client(port)
    c.conn.ping(b"\x01\x02\x03\x04\x05\x06\x07\x08")
    c.flush()
    c.until(lambda: c.seen(h2.events.PingAckReceived))
    expect(c.seen(h2.events.PingAckReceived)[0].ping_data == b"\x01\x02\x03\x04\x05\x06\x07\x08", "ping data")
    pong = [f for f in c.frames if f[0] == PING]
    expect(len(pong) == 1 and pong[0][1] == ACK and pong[0][2] == 0, "PING ACK frame %r" % summary(pong))


def case_first_not_settings(port):
    r = Raw(port)
    r.send(PREFACE + frame(HEADERS, END_HEADERS | END_STREAM, 1, r.encoder.encode(request_headers("/size/1"))))
    last = r.expect_goaway(1)
    expect(last == 0, "GOAWAY last stream %d" % last)


def case_wrong_preface(port):
    r = Raw(port)
    r.send(b"PRI * HTTP/1.1\r\n\r\nXX\r\n\r\n" + frame(SETTINGS, 0, 0))
    r.expect_goaway(1)


def case_oversize_frame(port):
    r = Raw(port)
    r.handshake()
    r.send(frame(PING, 0, 0, b"x" * 16385))
    r.expect_goaway(6)


def case_unknown_frame(port):
    r = Raw(port)
    r.handshake()
    r.send(frame(0xBB, 0xFF, 0, b"u" * 3000) + frame(0x0A, 0, 1, b"") + frame(PING, 0, 0, b"afterall"))
    seen = r.read_until(PING, ACK)
    expect(seen[-1][3] == b"afterall", "PING ACK bytes")
    expect(all(f[0] != GOAWAY for f in seen), "GOAWAY for an unknown frame")


def case_headers_continuation(port):
    r = Raw(port)
    r.handshake()
    block = r.encoder.encode(request_headers("/size/10") + [("x-long", "v" * 300)])
    r.send(
        frame(HEADERS, END_STREAM, 1, block[:7])
        + frame(CONTINUATION, 0, 1, block[7:100])
        + frame(CONTINUATION, END_HEADERS, 1, block[100:])
    )
    headers, body = r.response(1)
    expect(headers.get(":status") == "200", "status %r" % headers)
    expect(body == body_of(10), "body %r" % body)


def case_continuation_other_stream(port):
    r = Raw(port)
    r.handshake()
    block = r.encoder.encode(request_headers("/size/10"))
    r.send(frame(HEADERS, END_STREAM, 1, block[:3]) + frame(CONTINUATION, END_HEADERS, 3, block[3:]))
    r.expect_goaway(1)


def case_padded_data(port):
    r = Raw(port)
    r.handshake()
    r.send(frame(HEADERS, END_HEADERS, 1, r.encoder.encode(request_headers("/echo", "POST"))))
    r.send(frame(DATA, PADDED, 1, b"\x05" + b"first-" + b"\0" * 5))
    r.send(frame(DATA, PADDED | END_STREAM, 1, b"\x00" + b"second"))
    headers, body = r.response(1)
    expect(headers.get(":status") == "200", "status")
    expect(body == b"first-second", "echoed body %r" % body)


def case_big_body(port):
    c = Client(port)
    sid = c.conn.get_next_available_stream_id()
    c.conn.send_headers(sid, request_headers("/echo", "POST"))
    payload = bytes((i * 7) % 251 for i in range(1 << 20))
    c.send_body(sid, payload)
    c.until(lambda: sid in c.ended)
    expect(c.responses[sid][b":status"] == b"200", "status")
    expect(c.bodies.get(sid) == payload, "echo of 1 MiB differs (%d bytes)" % len(c.bodies.get(sid, b"")))
    updates = [f for f in c.frames if f[0] == WINDOW_UPDATE]
    expect(any(f[2] == 0 for f in updates) and any(f[2] == sid for f in updates), "WINDOW_UPDATEs %r" % summary(updates))


def case_initial_window_zero(port):
    c = Client(port)
    c.until(lambda: c.seen(h2.events.SettingsAcknowledged))
    c.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    sid = c.get("/size/1000")
    c.conn.ping(b"barrier1")
    c.flush()
    c.until(lambda: c.seen(h2.events.PingAckReceived))
    expect(sid in c.responses, "HEADERS before the window opens")
    expect(c.bodies.get(sid) is None, "DATA sent into a zero window")
    c.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 65535})
    c.flush()
    c.until(lambda: sid in c.ended)
    expect(c.bodies[sid] == body_of(1000), "body after the window opened")


def case_rst_mid_response(port):
    r = Raw(port)
    r.handshake([(4, 100)])  # INITIAL_WINDOW_SIZE 100
    r.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, r.encoder.encode(request_headers("/size/100000"))))
    seen = r.read_until(DATA)
    expect(len(seen[-1][3]) == 100 and seen[-1][2] == 1, "first DATA %r" % summary(seen))
    r.send(frame(RST_STREAM, 0, 1, struct.pack(">I", 8)))
    r.send(frame(SETTINGS, 0, 0, settings_payload([(4, 65535)])) + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 20)))
    r.send(frame(PING, 0, 0, b"barrier2"))
    seen = r.read_until(PING, ACK)
    expect(all(f[0] != DATA for f in seen), "DATA after RST_STREAM: %r" % summary(seen))
    r.send(frame(HEADERS, END_HEADERS | END_STREAM, 3, r.encoder.encode(request_headers("/size/10"))))
    headers, body = r.response(3)
    expect(body == body_of(10), "next stream after the reset")


def case_blocked_stream(port):
    r = Raw(port)
    r.handshake([(4, 100)])  # INITIAL_WINDOW_SIZE 100
    r.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, r.encoder.encode(request_headers("/size/1000"))))
    seen = r.read_until(DATA)
    expect(seen[-1][2] == 1 and len(seen[-1][3]) == 100, "stream 1 fills its window: %r" % summary(seen))
    # Stream 1 is blocked on its own window; stream 3 must not wait for it.
    r.send(frame(HEADERS, END_HEADERS | END_STREAM, 3, r.encoder.encode(request_headers("/size/50"))))
    headers, body = r.response(3)
    expect(body == body_of(50), "stream 3 past blocked stream 1")
    r.send(frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 900)))
    rest = b""
    while True:
        f = r.read_frame()
        expect(f is not None, "closed before stream 1 ended")
        if f[0] == DATA and f[2] == 1:
            rest += f[3]
            if f[1] & END_STREAM:
                break
    expect(rest == body_of(1000)[100:], "the rest of stream 1")


def case_header_table_size_zero(port):
    c = Client(port)
    c.until(lambda: c.seen(h2.events.SettingsAcknowledged))
    c.conn.update_settings({h2.settings.SettingCodes.HEADER_TABLE_SIZE: 0})
    c.flush()
    c.until(lambda: len(c.seen(h2.events.SettingsAcknowledged)) >= 2)
    for size in (5, 6, 7):
        sid = c.get("/size/%d" % size)
        c.until(lambda: sid in c.ended)
        expect(c.bodies[sid] == body_of(size), "body of /size/%d" % size)
    blocks = [f for f in c.frames if f[0] == HEADERS]
    expect(all(b[3][0] & 0xC0 != 0x40 for b in blocks[1:]), "fields added to a table of size 0")
    expect(c.conn.decoder.header_table_size == 0, "decoder table size")


def case_bad_hpack(port):
    r = Raw(port)
    r.handshake()
    r.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, b"\xff\x7f"))
    r.expect_goaway(9)


def case_cut_hpack(port):
    r = Raw(port)
    r.handshake()
    r.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, b"\x40\x0a" + b"ab"))
    r.expect_goaway(9)


def case_interleaved_200(port):
    c = Client(port)
    c.until(lambda: c.seen(h2.events.RemoteSettingsChanged))
    sids = []
    for _ in range(200):
        sid = c.conn.get_next_available_stream_id()
        c.conn.send_headers(sid, request_headers("/echo", "POST"))
        sids.append(sid)
    c.flush()
    bodies = {sid: (b"%05d:" % sid) * 200 for sid in sids}  # 1200 bytes each
    for part in range(3):
        for sid in sids:
            piece = bodies[sid][part * 400 : (part + 1) * 400]
            c.send_body(sid, piece, end=part == 2)
    c.until(lambda: all(sid in c.ended for sid in sids))
    for sid in sids:
        expect(c.bodies.get(sid) == bodies[sid], "echo of stream %d" % sid)


def case_max_concurrent(port):
    r = Raw(port)
    first = r.handshake()
    entries = dict(struct.unpack(">HI", first[3][i : i + 6]) for i in range(0, len(first[3]), 6))
    expect(entries.get(3) == 2, "MAX_CONCURRENT_STREAMS announced: %r" % entries)
    for sid in (1, 3, 5):
        r.send(frame(HEADERS, END_HEADERS, sid, r.encoder.encode(request_headers("/echo", "POST"))))
    seen = r.read_until(RST_STREAM)
    expect(seen[-1][2] == 5 and struct.unpack(">I", seen[-1][3])[0] == 7, "REFUSED_STREAM on 5: %r" % summary(seen))
    r.send(frame(DATA, END_STREAM, 5, b"late") + frame(DATA, END_STREAM, 1, b"one"))
    headers, body = r.response(1)
    expect(body == b"one", "stream 1 after the refusal")
    r.send(frame(HEADERS, END_HEADERS | END_STREAM, 7, r.encoder.encode(request_headers("/size/3"))))
    headers, body = r.response(7)
    expect(body == body_of(3), "a stream once one closed")


def case_curl(port):
    """curl's own HTTP/2 stack (nghttp2) over cleartext, flow control included.

    One transfer only: this curl fails every second transfer on a reused
    HTTP/2 cleartext connection, whatever the server."""
    url = "http://127.0.0.1:%d/size/%d" % (port, 1 << 20)
    result = subprocess.run(
        ["curl", "-sS", "--http2-prior-knowledge", "-o", "-", "-w", "\n%{http_version} %{http_code}", url],
        capture_output=True,
        timeout=60,
    )
    expect(result.returncode == 0, "curl exit %d: %s" % (result.returncode, result.stderr))
    body, _, status = result.stdout.rpartition(b"\n")
    expect(status == b"2 200", "curl status %r" % status)
    expect(body == body_of(1 << 20), "curl body of %d bytes differs" % len(body))


def main():
    case, port = sys.argv[1], int(sys.argv[2])
    try:
        globals()["case_" + case](port)
    except Fail as e:
        print("FAIL", e, flush=True)
        return 1
    except Exception as e:  # the h2 library's own checks of what we sent
        print("FAIL %s: %s" % (type(e).__name__, e), flush=True)
        return 1
    print("PASS", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
