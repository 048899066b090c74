#!/usr/bin/env python3
"""HTTP/2 frame partner for the frame class interop test (hyperframe, hpack).

Reads commands on stdin, one per line, each led by a request number N:
  N PARSE <hex>   parses every frame in the bytes; prints "RN FRAMES <desc>..."
  N BUILD         prints "RN FRAME <hex> <desc>" for each frame it builds,
                  then "RN END"
A description is one word: the type and its fields joined by ";", the same
text the test makes from its own reading of the bytes. Header blocks are
decoded (PARSE) and encoded (BUILD) with one HPACK context each for the whole
run, so the test must send and read them in order. A failure prints
"RN ERROR <text>". Prints "ready" once it reads commands.
"""
from hpack import Decoder, Encoder
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame,
                              PingFrame, PriorityFrame, PushPromiseFrame, RstStreamFrame,
                              SettingsFrame, WindowUpdateFrame)

from command_loop import serve

FLAG_BITS = {"END_STREAM": 0x1, "ACK": 0x1, "END_HEADERS": 0x4, "PADDED": 0x8, "PRIORITY": 0x20}


def flags_of(frame):
    value = 0
    for name in frame.flags:
        value |= FLAG_BITS.get(name, 0)
    return "f=%02x" % value


def headers_text(decoder, block):
    fields = decoder.decode(block, raw=True)
    return "h=" + ",".join(name.hex() + "=" + value.hex() for name, value in fields)


def priority_text(frame):
    return "dep=%d;ex=%d;w=%d" % (frame.depends_on, 1 if frame.exclusive else 0,
                                  frame.stream_weight)


def describe(frame, decoder):
    s = "s=%d" % frame.stream_id
    if isinstance(frame, DataFrame):
        return "DATA;%s;%s;pad=%d;data=%s" % (s, flags_of(frame), frame.pad_length,
                                              frame.data.hex())
    if isinstance(frame, HeadersFrame):
        return "HEADERS;%s;%s;pad=%d;%s;%s" % (s, flags_of(frame), frame.pad_length,
                                               priority_text(frame),
                                               headers_text(decoder, frame.data))
    if isinstance(frame, PriorityFrame):
        return "PRIORITY;%s;%s" % (s, priority_text(frame))
    if isinstance(frame, RstStreamFrame):
        return "RST_STREAM;%s;code=%d" % (s, frame.error_code)
    if isinstance(frame, SettingsFrame):
        entries = ["%d=%d" % (k, v) for k, v in sorted(frame.settings.items())]
        return ";".join(["SETTINGS", flags_of(frame)] + entries)
    if isinstance(frame, PushPromiseFrame):
        return "PUSH_PROMISE;%s;%s;pad=%d;p=%d;%s" % (s, flags_of(frame), frame.pad_length,
                                                      frame.promised_stream_id,
                                                      headers_text(decoder, frame.data))
    if isinstance(frame, PingFrame):
        return "PING;%s;data=%s" % (flags_of(frame), frame.opaque_data.hex())
    if isinstance(frame, GoAwayFrame):
        return "GOAWAY;last=%d;code=%d;debug=%s" % (frame.last_stream_id, frame.error_code,
                                                    frame.additional_data.hex())
    if isinstance(frame, WindowUpdateFrame):
        return "WINDOW_UPDATE;%s;inc=%d" % (s, frame.window_increment)
    if isinstance(frame, ContinuationFrame):
        return "CONTINUATION;%s;%s;data=%s" % (s, flags_of(frame), frame.data.hex())
    return "OTHER;%s" % s


def parse_all(data, decoder):
    out = []
    view = memoryview(data)
    while len(view) > 0:
        frame, length = Frame.parse_frame_header(view[:9])
        if len(view) < 9 + length:
            raise ValueError("frame cut short")
        frame.parse_body(view[9:9 + length])
        out.append(describe(frame, decoder))
        view = view[9 + length:]
    return out


def build_frames(encoder):
    request = [(":method", "GET"), (":scheme", "https"), (":path", "/"),
               (":authority", "example.test"), ("accept", "*/*")]
    frames = []
    f = DataFrame(1, b"hello")
    f.flags.add("END_STREAM")
    frames.append(f)
    f = DataFrame(3, b"abc")
    f.flags.add("PADDED")
    f.pad_length = 4
    frames.append(f)
    f = HeadersFrame(1, encoder.encode(request))
    f.flags.add("END_HEADERS")
    frames.append(f)
    f = HeadersFrame(3, encoder.encode(request + [("te", "trailers")]))
    for flag in ("END_HEADERS", "END_STREAM", "PRIORITY", "PADDED"):
        f.flags.add(flag)
    f.depends_on, f.exclusive, f.stream_weight, f.pad_length = 1, True, 200, 3
    frames.append(f)
    frames.append(PriorityFrame(5, depends_on=3, stream_weight=15, exclusive=False))
    frames.append(RstStreamFrame(1, error_code=8))
    frames.append(SettingsFrame(0, settings={1: 8192, 2: 0, 3: 100, 4: 1048576, 5: 32768,
                                             6: 65536, 8: 1}))
    f = SettingsFrame(0)
    f.flags.add("ACK")
    frames.append(f)
    f = PushPromiseFrame(1, promised_stream_id=2,
                         data=encoder.encode([(":method", "GET"), (":path", "/x.js")]))
    f.flags.add("END_HEADERS")
    frames.append(f)
    f = PingFrame(0, opaque_data=b"12345678")
    f.flags.add("ACK")
    frames.append(f)
    frames.append(GoAwayFrame(0, last_stream_id=7, error_code=1, additional_data=b"oops"))
    frames.append(WindowUpdateFrame(0, window_increment=65536))
    frames.append(WindowUpdateFrame(3, window_increment=1))
    f = ContinuationFrame(1, data=b"\x82\x84")
    f.flags.add("END_HEADERS")
    frames.append(f)
    return frames


def main():
    encoder = Encoder()
    decoder = Decoder()
    described = Decoder()  # decodes what BUILD encoded, for its descriptions

    def parse(args, answer):
        answer(" ".join(["FRAMES"] + parse_all(bytes.fromhex(args[0]) if args else b"", decoder)))

    def build(args, answer):
        for frame in build_frames(encoder):
            answer("FRAME " + frame.serialize().hex() + " " + describe(frame, described))
        answer("END")

    serve({"PARSE": parse, "BUILD": build})


if __name__ == "__main__":
    main()
