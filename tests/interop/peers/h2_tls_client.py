#!/usr/bin/env python3
"""An HTTP/2 client over TLS with ALPN "h2" that reports what the server sends.

Usage: h2_tls_client.py PORT CAFILE [PATH...]

Connects to 127.0.0.1:PORT (trusting CAFILE), offers only "h2", prints
"alpn <protocol>", sends the preface and its SETTINGS, GETs each PATH on its
own stream, and then prints one line per event until the server closes the
connection: "setting <id> <value>" for each setting the server's SETTINGS
names, "response <stream> <status> <body length>", "ping <hex>" (a
PING that is not an acknowledgement; it is answered), "goaway <error code>
<last stream>", "protocol-error <kind>", "closed". Exit code 0 once the server has closed.
"""

import socket
import ssl
import sys

import h2.config
import h2.connection
import h2.events
import h2.exceptions


def main():
    port, cafile, paths = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    context = ssl.create_default_context(cafile=cafile)
    context.set_alpn_protocols(["h2"])
    raw = socket.create_connection(("127.0.0.1", port))
    sock = context.wrap_socket(raw, server_hostname="localhost")
    print("alpn", sock.selected_alpn_protocol(), flush=True)
    connection = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    connection.initiate_connection()
    for path in paths:
        stream = connection.get_next_available_stream_id()
        connection.send_headers(stream, [(":method", "GET"), (":scheme", "https"),
                                         (":authority", "127.0.0.1:%d" % port),
                                         (":path", path)], end_stream=True)
    sock.sendall(connection.data_to_send())
    statuses, bodies = {}, {}
    while True:
        try:
            data = sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError):
            data = b""
        if not data:
            print("closed", flush=True)
            return 0
        try:
            events = connection.receive_data(data)
        except h2.exceptions.ProtocolError as error:
            print("protocol-error", type(error).__name__, flush=True)
            events = []
        for event in events:
            if isinstance(event, h2.events.ResponseReceived):
                statuses[event.stream_id] = dict(event.headers).get(b":status", b"").decode()
            elif isinstance(event, h2.events.DataReceived):
                bodies[event.stream_id] = bodies.get(event.stream_id, 0) + len(event.data)
                connection.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                print("response", event.stream_id, statuses.get(event.stream_id, ""),
                      bodies.get(event.stream_id, 0), flush=True)
            elif isinstance(event, h2.events.RemoteSettingsChanged):
                for setting, change in sorted(event.changed_settings.items()):
                    print("setting", int(setting), change.new_value, flush=True)
            elif isinstance(event, h2.events.PingReceived):
                print("ping", event.ping_data.hex(), flush=True)
            elif isinstance(event, h2.events.ConnectionTerminated):
                print("goaway", event.error_code, event.last_stream_id, flush=True)
        try:
            sock.sendall(connection.data_to_send())
        except OSError:
            pass


if __name__ == "__main__":
    sys.exit(main())
