// HPACK decoder and encoder. Input: [options byte][chunk length][chunk]...
// The block is decoded whole and, on a second codec, field by field in the
// chunks the input chooses; both must agree. Fields that decode are encoded
// again and must decode to themselves.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzChunks.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "http2/codec/qvtHTTP2_Classes.h"
#include "http2/codec/qvtHTTP2_HPACK.h"

namespace {

using qvt::TqvtHTTP2_HPACK;
using qvt::detail::FuzzCheck;

std::span<const std::uint8_t> Span(std::string_view bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

void Configure(TqvtHTTP2_HPACK& codec, std::uint8_t options) {
    // Small limits reach the limit checks with small inputs.
    codec.SetMaxStringLength((options & 1) != 0 ? 64 : TqvtHTTP2_HPACK::DefaultMaxStringLength);
    codec.SetMaxHeaderListSize((options & 2) != 0 ? 512 : 65536);
    codec.SetDynamicTableSizeLimit((options & 4) != 0 ? 256 : 4096);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t options = data[0];
    const auto input = qvt::detail::SplitFuzzChunks(data, size, 1);

    TqvtHTTP2_HPACK whole;
    Configure(whole, options);
    std::vector<std::string> lines;
    std::string wholeError;
    bool special = false;  // a failure only the block decoder reports
    try {
        whole.Decode(Span(input.Whole), 0, input.Whole.size(), lines);
    } catch (const qvt::TqvtHTTP2Exception&) {
        special = true;
    } catch (const std::runtime_error& e) {
        wholeError = e.what();
        special = wholeError == qvt::MsgHpackBlockTruncated ||
                  wholeError == qvt::MsgHpackHeaderListTooLarge;
    }

    TqvtHTTP2_HPACK pieces;
    Configure(pieces, options);
    std::vector<std::string> pieceLines;
    std::vector<qvt::TqvtHTTP2_TableEntry> fields;  // names may hold "=": kept apart
    std::string pieceError;
    std::uint64_t listSize = 0;
    try {
        for (const std::string_view chunk : input.Chunks) {
            const auto bytes = Span(chunk);
            std::size_t pos = 0;
            while (pos < bytes.size() && listSize <= pieces.MaxHeaderListSize()) {
                const std::size_t used = pieces.Decode(bytes, pos);
                FuzzCheck(used <= bytes.size() - pos);
                pos += used;
                if (!pieces.DecoderDone()) break;
                const auto& field = pieces.DecoderHeaderField();
                listSize += pieces.DecoderHeaderSize();
                pieceLines.push_back(field.Name + "=" + field.Value);
                fields.push_back({field.Name, field.Value});
            }
        }
    } catch (const std::runtime_error& e) {
        pieceError = e.what();
    }

    if (!special) {
        FuzzCheck(wholeError == pieceError);
        if (wholeError.empty()) FuzzCheck(lines == pieceLines);
    }
    if (!wholeError.empty() || special) return 0;

    // Encode what decoded, with the strategy the options pick, and read it back.
    std::size_t room = 64;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        fields[i].Sensitive = (options & 8) != 0 && i % 2 == 1;
        room += (fields[i].Name.size() + fields[i].Value.size()) * 4 + 16;
    }
    TqvtHTTP2_HPACK encoder;
    TqvtHTTP2_HPACK decoder;
    decoder.SetMaxHeaderListSize(1U << 30);
    encoder.SetHuffmanStrategy(static_cast<qvt::TqvtHPackHuffmanStrategy>((options >> 4) % 3));
    if ((options & 0x40) != 0) encoder.SetDynamicTableSize(128);
    std::vector<std::uint8_t> buffer(room);
    std::size_t used = 0;
    std::size_t count = 0;
    encoder.Encode(buffer, 0, fields, used, count);
    FuzzCheck(used <= buffer.size());
    std::vector<std::string> again;
    decoder.Decode(buffer, 0, used, again);
    FuzzCheck(count == fields.size());
    FuzzCheck(again.size() == count);
    for (std::size_t i = 0; i < count; ++i)
        FuzzCheck(again[i] == lines[i]);
    FuzzCheck(decoder.DynamicTableUsedSize() == encoder.DynamicTableUsedSize());
    return 0;
}
