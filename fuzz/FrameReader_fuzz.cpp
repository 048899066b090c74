// Feeds hostile bytes to the RFC 6455 message reader in chunks the input
// chooses, on either side and in every delivery mode, and checks what must
// always hold: text handed on is UTF-8 (whole messages, close reasons, and
// text fragments, which never carry a bad byte), limits hold, a stopped
// reader stays stopped. With bit 6 of the first byte set the rest is a payload instead,
// written by the frame writer and read back, which must give it unchanged.
//
// Input: [config] then chunks of [length byte][that many bytes].
//   config bit 0: reader side (client / server)
//   config bits 1-2: delivery mode (only buffer, only fragmented, all)
//   config bit 3: unused
//   config bit 4: an extension that allows RSV1 (identity inflater)
//   config bit 5: small limits (frame 300, message 1000 bytes)
//   config bit 6: round trip of the rest
//   config bit 7: real permessage-deflate (zlib) instead of the identity
//                 inflater, negotiated with or without context takeover
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/codec/qvtWebSocket_Extensions.h"
#include "core/codec/qvtWebSocket_MessageReader.h"
#include "core/codec/qvtWebSocket_UTF8.h"

namespace {

using namespace qvt;
using namespace qvt::detail;

void Check(bool condition) {
    if (!condition) std::abort();
}

class TIdentityCompression final : public IFrameCompression {
public:
    bool Rsv1Allowed() const override { return true; }
    bool CompressFrame(std::string&, bool firstFrame, bool) override { return firstFrame; }
    TDecompressResult DecompressFrame(std::string& payload, bool, bool,
                                      std::size_t maxSize) override {
        if (!payload.empty() && payload[0] == '!') return TDecompressResult::Failed;
        return payload.size() > maxSize ? TDecompressResult::TooBig : TDecompressResult::Ok;
    }
};

class TCheckingSink final : public IMessageSink {
public:
    std::uint64_t MaxMessage = 0;
    bool Gathers = true;
    std::string Received;  // every message body, for the round trip
    int Events = 0;
    bool Ended = false;

    void OnMessage(const std::string& text) override {
        Check(IsValidUTF8(text));
        Check(text.size() <= MaxMessage);
        Received += text;
        Event();
    }
    void OnBinary(std::string& data) override { Data(data); }
    void OnFragmented(const std::string& data, TOpcode opCode, bool continuation) override {
        Check(opCode == opText || opCode == opBinary);
        Check(!Gathers || data.size() <= MaxMessage);
        if (opCode == opText) {
            // Each event carries the text so far (gathering) or one frame's
            // bytes: either way a well-formed prefix of a text.
            if (Gathers) FTextSoFar.Reset();
            Check(FTextSoFar.Feed(data));
            if (!continuation) {
                Check(FTextSoFar.Complete());
                FTextSoFar.Reset();
            }
        }
        Event();
    }
    void OnSend(const std::string& frame) override {
        Check(frame.size() <= 2 + 4 + MaxControlPayload);
        Event();
    }
    void OnPong(const std::string& payload) override {
        Check(payload.size() <= MaxControlPayload);
        Event();
    }
    void OnClose(std::uint16_t, const std::string& reason) override {
        Check(IsValidUTF8(reason));
        End();
    }
    void OnProtocolError(TWsError error) override {
        Check(error != TWsError::None);
        End();
    }

private:
    void Data(const std::string& data) {
        Check(data.size() <= MaxMessage);
        Received += data;
        Event();
    }
    void Event() {
        Check(!Ended);
        ++Events;
    }
    void End() {
        Event();
        Ended = true;
    }

    TUtf8Validator FTextSoFar;
};

void RoundTrip(std::uint8_t config, std::string_view rest) {
    const TFrameSide readerSide = (config & 1) != 0 ? TFrameSide::Server : TFrameSide::Client;
    const TFrameSide writerSide =
        readerSide == TFrameSide::Server ? TFrameSide::Client : TFrameSide::Server;
    const std::int64_t size = rest.empty() ? 0 : static_cast<std::uint8_t>(rest[0]);
    const std::string_view payload = rest.empty() ? rest : rest.substr(1);
    TFrameWriter writer(writerSide, [] { return TMaskKey{0x12, 0x34, 0x56, 0x78}; });
    std::string wire;
    writer.WriteData(wire, payload, mtBinary, size, stmNone);
    TFrameWriter own(readerSide);
    TCheckingSink sink;
    sink.MaxMessage = DefaultMaxMessageSize;
    TqvtWSMsg reader(own, sink);
    // Feed in pieces of 1, 2, 3 ... bytes to cross every boundary kind.
    std::size_t at = 0;
    for (std::size_t piece = 1; at < wire.size(); ++piece) {
        const TReadResult result = reader.Feed(std::string_view(wire).substr(at, piece));
        Check(result.Status == TReadStatus::Reading);
        at += result.Consumed;
    }
    Check(sink.Received == payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto config = static_cast<std::uint8_t>(input[0]);
    if ((config & 0x40) != 0) {
        RoundTrip(config, input.substr(1));
        return 0;
    }
    const TFrameSide side = (config & 1) != 0 ? TFrameSide::Server : TFrameSide::Client;
    TMessageReaderOptions options;
    options.FragmentedMessages = static_cast<TwsFragmentedMessages>(((config >> 1) & 3) % 3);
    if ((config & 0x20) != 0) {
        options.MaxFrameSize = 300;
        options.MaxMessageSize = 1000;
    }
    TFrameWriter writer(side, [] { return TMaskKey{1, 2, 3, 4}; });
    TCheckingSink sink;
    sink.MaxMessage = options.MaxMessageSize;
    sink.Gathers = options.FragmentedMessages != frgOnlyFragmented;
    TqvtWSMsg reader(writer, sink, options);
    TIdentityCompression compression;
    TqvtWSExtensions extensions;
    TExtensionsFrameCompression deflate(extensions);
    if ((config & 0x80) != 0) {
        extensions.SetMode(side == TFrameSide::Server ? appServer : appClient);
        extensions.PerMessage_Deflate().SetEnabled(true);
        extensions.DecodeExtensions((config & 0x10) != 0
                                        ? "permessage-deflate; client_no_context_takeover"
                                        : "permessage-deflate");
        reader.SetCompression(&deflate);
    } else if ((config & 0x10) != 0) {
        reader.SetCompression(&compression);
    }

    std::size_t at = 1;
    while (at < input.size()) {
        const std::size_t length = static_cast<std::uint8_t>(input[at++]);
        const std::string_view chunk = input.substr(at, length);
        at += chunk.size();
        const TReadStatus before = reader.Status();
        const TReadResult result = reader.Feed(chunk);
        Check(result.Consumed <= chunk.size());
        if (before != TReadStatus::Reading) Check(result.Consumed == 0 && result.Status == before);
        if (result.Status == TReadStatus::Reading) Check(result.Consumed == chunk.size());
        Check((result.Status == TReadStatus::Failed) == (result.Error != TWsError::None));
    }
    return 0;
}
