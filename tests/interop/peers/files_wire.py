"""The Files protocol's wire format as the Python peers speak it, written
from the format alone: a ten-digit header length, twelve header fields
joined by "|", then the payload bytes."""

import uuid

TOKEN = "qvt.files"
FIELDS = ("Id", "FileId", "FileName", "FileSize", "FilePosition", "BufferSize", "Data",
          "Streaming", "QoS", "Method", "Text", "Channel")
QOS_NAMES = ("qosLevel0", "qosLevel1", "qosLevel2")


def new_id():
    return uuid.uuid4().hex.upper()


def encode(header, payload=b""):
    text = "|".join(str(header[f]) for f in FIELDS).encode("latin-1")
    return b"%010d" % len(text) + text + payload


def decode(message):
    length = int(message[:10])
    parts = message[10:10 + length].decode("latin-1").split("|")
    if len(parts) != len(FIELDS):
        raise ValueError("bad header")
    header = dict(zip(FIELDS, parts))
    for f in ("FileSize", "FilePosition", "BufferSize"):
        header[f] = int(header[f])
    return header, message[10 + length:]


def say(line):
    print(line, flush=True)
