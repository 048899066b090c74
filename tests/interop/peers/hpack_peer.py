#!/usr/bin/env python3
"""HPACK partner for the header compression interop test.

Keeps one encoder and one decoder for its whole run, so dynamic-table state
carries over from block to block. Reads commands on stdin, one per line, each led by a request number N:
  N ENC <huffman 0|1> <table size|-> <field>...  encode; prints "RN BLOCK <hex>"
  N DEC <hex>                                    decode; prints "RN FIELDS <field>..."
A field is "<name hex>:<value hex>" with ":s" appended when never indexed.
A failure prints "RN ERROR <text>". Prints "ready" once it reads commands.
"""
import sys

from hpack import Decoder, Encoder, HeaderTuple, NeverIndexedHeaderTuple


def field_text(name, value, sensitive):
    return "%s:%s%s" % (name.hex(), value.hex(), ":s" if sensitive else "")


def parse_field(token):
    parts = token.split(":")
    name, value = bytes.fromhex(parts[0]), bytes.fromhex(parts[1])
    if len(parts) > 2 and parts[2] == "s":
        return NeverIndexedHeaderTuple(name, value)
    return HeaderTuple(name, value)


def main():
    encoder = Encoder()
    decoder = Decoder()
    decoder.max_header_list_size = 1 << 24
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if len(words) < 2:
            continue
        reply = "R" + words.pop(0) + " "
        try:
            if words[0] == "ENC":
                if words[2] != "-":
                    encoder.header_table_size = int(words[2])
                fields = [parse_field(t) for t in words[3:]]
                block = encoder.encode(fields, huffman=words[1] == "1")
                print(reply + "BLOCK " + block.hex(), flush=True)
            elif words[0] == "DEC":
                data = bytes.fromhex(words[1]) if len(words) > 1 else b""
                fields = decoder.decode(data, raw=True)
                out = [field_text(f[0], f[1], not f.indexable) for f in fields]
                print(reply + " ".join(["FIELDS"] + out), flush=True)
            else:
                print(reply + "ERROR unknown command", flush=True)
        except Exception as e:  # noqa: BLE001 - every failure is reported
            print(reply + "ERROR %s: %s" % (type(e).__name__, e), flush=True)


if __name__ == "__main__":
    main()
