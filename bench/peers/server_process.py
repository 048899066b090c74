"""Starting and stopping a server program under test on 127.0.0.1: it is
given "--port P" with a free port, says "ready" once listening, and ends on
SIGTERM. Every wait is bounded."""

import select
import signal
import socket
import subprocess
import sys

TIMEOUT = 30  # seconds for any one wait; reached only on a fault


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(command):
    """Starts `command` + ["--port", P] on a free port; a port taken between
    the pick and the bind costs a retry. Returns (process, port)."""
    for _ in range(3):
        port = free_port()
        process = subprocess.Popen(command + ["--port", str(port)], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, text=True)
        readable, _, _ = select.select([process.stdout], [], [], TIMEOUT)
        if readable and process.stdout.readline().strip() == "ready":
            return process, port
        process.kill()
        process.wait()
    sys.exit("FAIL: the server never said ready")


def stop(process):
    """SIGTERM, then kill when it does not end in time; returns the exit
    status, or None when it had to be killed."""
    process.send_signal(signal.SIGTERM)
    try:
        return process.wait(TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return None
