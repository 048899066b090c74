"""Opens a raw WebSocket connection for the peers that must control every
byte after the handshake (Debian's python3; no packages needed)."""

import socket
import ssl


def read_head(sock):
    head = b""
    while b"\r\n\r\n" not in head:
        part = sock.recv(1)  # byte by byte: nothing after the head is taken
        if not part:
            raise RuntimeError("closed during the handshake")
        head += part
    return head


def open_upgraded(port, path, scheme, receive_buffer, timeout):
    """Connects to SCHEME://127.0.0.1:PORT/PATH ("wss" trusts the CA named by
    SSL_CERT_FILE) with the given receive buffer, completes the opening
    handshake and returns the socket with nothing after the head read."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Set before connecting, so that the window the server sees stays small.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(timeout)
    sock.connect(("127.0.0.1", port))
    if scheme == "wss":
        sock = ssl.create_default_context().wrap_socket(sock, server_hostname="127.0.0.1")
    sock.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 b"Upgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 b"Sec-WebSocket-Version: 13\r\n\r\n")
    head = read_head(sock)
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(f"handshake refused: {head!r}")
    return sock
