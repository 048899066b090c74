#!/usr/bin/python3
"""HTTP/2 servers (Python h2) that take a WebSocket over an extended CONNECT
(RFC 8441), for the client component's interop tests.

Usage: h2_connect_peer.py CERT KEY

Starts six servers on 127.0.0.1 with ports the system chooses and prints
"PORTS <echo> <noconnect> <forbid> <http1> <plain> <earlycredit>" on one
line; serves
until it is killed or its standard input closes:
- echo: TLS with ALPN "h2"; its SETTINGS enable the connect protocol; a
  CONNECT with ":protocol" "websocket" is answered 200, with the first
  subprotocol offered and permessage-deflate when offered; WebSocket
  messages (websockets' own frame layer) are echoed, pings answered, a
  close answered. The texts "close-me", "reset-me", "goaway-me" and
  "goaway-error-me" make it close with 1001, reset the stream (CANCEL) or
  end the connection (GOAWAY NO_ERROR, or ENHANCE_YOUR_CALM). It prints "CONNECT <header>=<value>;..." for each request.
- noconnect: the same, but its SETTINGS leave the connect protocol out.
- forbid: answers every request with 403.
- http1: TLS offering ALPN "http/1.1" only, with a websockets echo server.
- plain: the websockets echo server without TLS.
- earlycredit: as echo, but its streams' initial window is 1 KiB, and a
  CONNECT stream gets all its credit (1 MiB) in a WINDOW_UPDATE sent before
  the 200, never more as data arrives.
"""

import asyncio
import ssl
import sys

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings
import websockets
from websockets.connection import Connection, Side
from websockets.extensions.permessage_deflate import ServerPerMessageDeflateFactory
from websockets.frames import Opcode
from websockets.headers import build_extension, parse_extension


class Tunnel:
    """One WebSocket on one HTTP/2 stream."""

    def __init__(self, session, stream_id, extensions):
        self.session = session
        self.stream_id = stream_id
        self.ws = Connection(Side.SERVER, max_size=None)
        self.ws.extensions = extensions
        self.parts = []
        self.opcode = None

    def receive(self, data):
        self.ws.receive_data(data)
        for frame in self.ws.events_received():
            if frame.opcode in (Opcode.TEXT, Opcode.BINARY):
                self.opcode, self.parts = frame.opcode, [frame.data]
            elif frame.opcode == Opcode.CONT:
                self.parts.append(frame.data)
            else:
                continue
            if frame.fin:
                self.message(self.opcode, b"".join(self.parts))
        self.flush()

    def message(self, opcode, data):
        if opcode == Opcode.TEXT and data == b"close-me":
            self.ws.send_close(1001, "bye")
        elif opcode == Opcode.TEXT and data == b"reset-me":
            self.session.conn.reset_stream(self.stream_id, h2.errors.ErrorCodes.CANCEL)
        elif opcode == Opcode.TEXT and data == b"goaway-me":
            self.session.conn.close_connection(h2.errors.ErrorCodes.NO_ERROR)
        elif opcode == Opcode.TEXT and data == b"goaway-error-me":
            self.session.conn.close_connection(h2.errors.ErrorCodes.ENHANCE_YOUR_CALM)
        elif opcode == Opcode.TEXT:
            self.ws.send_text(data)
        else:
            self.ws.send_binary(data)

    def flush(self):
        for chunk in self.ws.data_to_send():
            if chunk:
                self.session.send_data(self.stream_id, chunk)
            else:
                self.session.send_data(self.stream_id, b"", end=True)


SMALL_WINDOW = 1024
EARLY_CREDIT = 1 << 20


class Session(asyncio.Protocol):
    def __init__(self, mode):
        self.mode = mode
        self.tunnels = {}
        self.pending = {}  # stream -> [bytes, end] waiting for the window

    def connection_made(self, transport):
        self.transport = transport
        config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
        self.conn = h2.connection.H2Connection(config=config)
        if self.mode != "noconnect":
            values = {h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL: 1}
            if self.mode == "earlycredit":
                values[h2.settings.SettingCodes.INITIAL_WINDOW_SIZE] = SMALL_WINDOW
            self.conn.local_settings = h2.settings.Settings(client=False, initial_values=values)
        self.conn.initiate_connection()
        self.transport.write(self.conn.data_to_send())

    def data_received(self, data):
        try:
            events = self.conn.receive_data(data)
        except Exception as error:  # noqa: BLE001 - reported and the connection ends
            print("H2ERROR " + repr(error), flush=True)
            self.transport.write(self.conn.data_to_send())
            self.transport.close()
            return
        for event in events:
            if isinstance(event, h2.events.RequestReceived):
                self.request(event)
            elif isinstance(event, h2.events.DataReceived):
                if self.mode == "earlycredit":
                    # The connection's window only: the stream lives on its early credit.
                    self.conn.increment_flow_control_window(event.flow_controlled_length)
                else:
                    self.conn.acknowledge_received_data(event.flow_controlled_length,
                                                        event.stream_id)
                tunnel = self.tunnels.get(event.stream_id)
                if tunnel:
                    tunnel.receive(event.data)
            elif isinstance(event, h2.events.StreamEnded):
                print("STREAM-ENDED %d" % event.stream_id, flush=True)
            elif isinstance(event, h2.events.ConnectionTerminated):
                print("GOAWAY %d" % event.error_code, flush=True)
            elif isinstance(event, h2.events.WindowUpdated):
                self.drain()
        self.drain()
        self.transport.write(self.conn.data_to_send())

    def request(self, event):
        headers = dict(event.headers)
        print("CONNECT " + ";".join("%s=%s" % pair for pair in event.headers), flush=True)
        if self.mode == "forbid" or headers.get(":protocol") != "websocket":
            self.conn.send_headers(event.stream_id, [(":status", "403")], end_stream=True)
            return
        answer = [(":status", "200")]
        offered = headers.get("sec-websocket-protocol")
        if offered:
            answer.append(("sec-websocket-protocol", offered.split(",")[0].strip()))
        extensions = []
        offer = headers.get("sec-websocket-extensions")
        for name, params in parse_extension(offer) if offer else []:
            if name == "permessage-deflate" and not extensions:
                response, extension = ServerPerMessageDeflateFactory().process_request_params(
                    params, [])
                answer.append(("sec-websocket-extensions", build_extension([(name, response)])))
                extensions.append(extension)
        if self.mode == "earlycredit":
            self.conn.increment_flow_control_window(EARLY_CREDIT, event.stream_id)
        self.conn.send_headers(event.stream_id, answer)
        self.tunnels[event.stream_id] = Tunnel(self, event.stream_id, extensions)

    def send_data(self, stream_id, data, end=False):
        entry = self.pending.setdefault(stream_id, [b"", False])
        entry[0] += data
        entry[1] = entry[1] or end
        self.drain()

    def drain(self):
        for stream_id, entry in list(self.pending.items()):
            data, end = entry
            try:
                while data:
                    room = min(self.conn.local_flow_control_window(stream_id),
                               self.conn.max_outbound_frame_size)
                    if room <= 0:
                        break
                    self.conn.send_data(stream_id, data[:room])
                    data = data[room:]
                if not data and end:
                    self.conn.end_stream(stream_id)
            except h2.exceptions.StreamClosedError:
                data, end = b"", False
            entry[0] = data
            if not data:
                del self.pending[stream_id]
        self.transport.write(self.conn.data_to_send())


async def echo(ws, path):
    async for message in ws:
        await ws.send(message)


def context(cert, key, alpn):
    made = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    made.load_cert_chain(cert, key)
    made.set_alpn_protocols(alpn)
    return made


async def main():
    cert, key = sys.argv[1:3]
    loop = asyncio.get_running_loop()
    servers = []
    for mode in ("echo", "noconnect", "forbid"):
        servers.append(await loop.create_server(
            lambda mode=mode: Session(mode), "127.0.0.1", 0, ssl=context(cert, key, ["h2"])))
    common = dict(max_size=None, ping_interval=None)
    servers.append(await websockets.serve(echo, "127.0.0.1", 0,
                                          ssl=context(cert, key, ["http/1.1"]), **common))
    servers.append(await websockets.serve(echo, "127.0.0.1", 0, **common))
    servers.append(await loop.create_server(
        lambda: Session("earlycredit"), "127.0.0.1", 0, ssl=context(cert, key, ["h2"])))
    ports = [server.sockets[0].getsockname()[1] for server in servers]
    print("PORTS " + " ".join(str(port) for port in ports), flush=True)
    # Ends with the test: its standard input closes when the test goes.
    await loop.run_in_executor(None, sys.stdin.read)


asyncio.run(main())
