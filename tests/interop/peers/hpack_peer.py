#!/usr/bin/env python3
"""HPACK partner for the header compression interop test.

Keeps one encoder and one decoder for its whole run, so dynamic-table state
carries over from block to block. Reads commands on stdin, one per line, each led by a request number N:
  N ENC <huffman 0|1> <table size|-> <field>...  encode; prints "RN BLOCK <hex>"
  N DEC <hex>                                    decode; prints "RN FIELDS <field>..."
A field is "<name hex>:<value hex>" with ":s" appended when never indexed.
A failure prints "RN ERROR <text>". Prints "ready" once it reads commands.
"""
from hpack import Decoder, Encoder, HeaderTuple, NeverIndexedHeaderTuple

from command_loop import serve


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

    def encode(args, answer):
        if args[1] != "-":
            encoder.header_table_size = int(args[1])
        fields = [parse_field(t) for t in args[2:]]
        answer("BLOCK " + encoder.encode(fields, huffman=args[0] == "1").hex())

    def decode(args, answer):
        fields = decoder.decode(bytes.fromhex(args[0]) if args else b"", raw=True)
        answer(" ".join(["FIELDS"] + [field_text(f[0], f[1], not f.indexable) for f in fields]))

    serve({"ENC": encode, "DEC": decode})


if __name__ == "__main__":
    main()
