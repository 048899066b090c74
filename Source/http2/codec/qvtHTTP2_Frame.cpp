/*
 * Converts HTTP/2 frames between fields and wire bytes. To read, `ReadFlags` must run before
 * `ReadPayload`, because the pad, priority and ACK flags decide how the payload is checked and cut
 * up; `ReadPayload` then clears, validates and parses in that order. To write, a frame type builds
 * its payload and `WriteFrame` puts the frame header before it and hands the bytes to
 * `OnWriteBytes`. Header blocks go through one HPACK context that keeps state between blocks, so
 * their order matters. Decoded HEADERS lists are finally checked by `CheckHeaderList` against the
 * role of the reader.
 */
#include "http2/codec/qvtHTTP2_Frame.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <span>
#include <stdexcept>
#include <utility>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "http2/codec/qvtHTTP2_HPACK.h"

namespace qvt {

namespace {

constexpr std::uint32_t StreamIdentifierMask = 0x7FFFFFFF;  // RFC 7540 §4.1: R bit stays unset
// The largest length the 3-byte length field of a frame header can express, hence the upper limit
// for the peer's MAX_FRAME_SIZE setting.
constexpr std::uint32_t MaxFrameSizeCeiling = 16777215;     // 2^24 - 1

// The cast keeps bytes from 0x80 up from being sign-extended when widened: 0xFF reads as 255, not
// -1. `index` must lie inside `bytes`; nothing is checked here.
std::uint8_t ByteAt(std::string_view bytes, std::size_t index) {
    return static_cast<std::uint8_t>(bytes[index]);
}

// A wrong size is answered with GOAWAY even when a stream is given; the identifier only travels
// along in the exception.
[[noreturn]] void RaiseFrameSize(std::uint32_t streamIdentifier = 0) {
    RaiseHTTP2Error(h2erFRAME_SIZE_ERROR, MsgH2FrameSizeError, h2errGO_AWAY, streamIdentifier);
}

// The defaults of `RaiseHTTP2Error` apply: GOAWAY, with stream 0 for the connection.
[[noreturn]] void RaisePaddingInvalid() {
    RaiseHTTP2Error(h2erPROTOCOL_ERROR, MsgH2PaddingInvalid);
}

// A malformed header list is likewise reported for the whole connection, not as a reset of one
// stream.
[[noreturn]] void RaiseHeaderList(const std::string& message) {
    RaiseHTTP2Error(h2erPROTOCOL_ERROR, message);
}

// Returns a view into `text`, so the text must outlive the result. Text of blanks only gives a
// default view whose data pointer is null and does not point into `text`; `SplitLineView` depends
// on testing for that.
std::string_view Trim(std::string_view text) {
    constexpr std::string_view blanks = " \t";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Owns its strings, so it outlives the line it was split from; `TFieldView` is the variant that
// avoids the copies.
struct TField {
    std::string Name;
    std::string Value;
    bool Pseudo = false;
};

/// Splits a "name=value" line at its first "="; blanks around both are trimmed.
TField SplitLine(std::string_view line) {
    TField field;
    field.Pseudo = !line.empty() && line.front() == ':';
    const std::size_t equals = line.find('=');
    // Without a "=" `equals` is npos and the whole line becomes the name, with an empty value.
    // Later "=" signs belong to the value: ":path=/a?b=c" gives ":path" and "/a?b=c".
    const std::string_view name = line.substr(0, equals);
    if (field.Pseudo) {
        const std::string_view rest = Trim(name.substr(1));
        // Fills the name with colons and then overwrites all but the first, so ": path" and
        // ":path" both end up as ":path".
        field.Name.resize(rest.size() + 1, ':');
        std::copy(rest.begin(), rest.end(), field.Name.begin() + 1);
    } else {
        field.Name = Trim(name);
    }
    if (equals != std::string_view::npos) field.Value = Trim(line.substr(equals + 1));
    return field;
}

/// A "name=value" line split as `SplitLine` does, without copies where it
/// can: `Name` points into the line, or into `Storage` when blanks follow a
/// pseudo-header's colon.
struct TFieldView {
    // May point into this object's own `Storage`, so a copy of the struct would still refer to the
    // original's text. Use it in place.
    std::string_view Name;
    std::string_view Value;
    bool Pseudo = false;
    std::string Storage;
};

// Every member that matters is set again on each call, so one `field` can serve a whole list. The
// views of the previous line must not be used after the next call, since `Storage` may have been
// rewritten.
void SplitLineView(std::string_view line, TFieldView& field) {
    field.Pseudo = !line.empty() && line.front() == ':';
    const std::size_t equals = line.find('=');
    const std::string_view name = line.substr(0, equals);
    if (field.Pseudo) {
        const std::string_view rest = Trim(name.substr(1));
        // When nothing was trimmed after the colon, the colon and the name lie next to each other
        // in the line and one view covers both: ":path =/" gives the first 5 characters. An empty
        // rest is tested first because its data pointer may be null.
        if (rest.empty() || rest.data() == name.data() + 1) {
            field.Name = name.substr(0, rest.size() + 1);
        } else {
            field.Storage.assign(1, ':');
            field.Storage.append(rest);
            field.Name = field.Storage;
        }
    } else {
        field.Name = Trim(name);
    }
    field.Value =
        equals != std::string_view::npos ? Trim(line.substr(equals + 1)) : std::string_view();
}

/// The value of the first line named `name`; empty when there is none.
std::string FindValue(const std::vector<std::string>& headers, std::string_view name) {
    for (const std::string& line : headers) {
        if (line.empty()) continue;
        TField field = SplitLine(line);
        // Names are compared exactly, letter case included, so callers pass lower-case names. The
        // value can be moved out because `field` is this loop's own copy.
        if (field.Name == name) return std::move(field.Value);
    }
    return {};
}

// `std::from_chars` does not accept a leading "+", so it is removed first. The result counts only
// when the whole text was used: "+200" gives 200, while "200 OK" fails at the blank and a number
// too large for `int` fails too. `value` may already be changed on failure, so callers must look
// at the result first.
bool ParseInteger(std::string_view text, int& value) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return result.ec == std::errc{} && result.ptr == end;
}

// The match is exact, so a known method in other letter case is refused.
bool IsMethodName(std::string_view value) {
    return std::find(std::begin(Th2MethodNames), std::end(Th2MethodNames), value) !=
           std::end(Th2MethodNames);
}

// The codec link: header blocks in and out of the engine's HPACK context.
void DecodeHeaderBlock(TqvtHTTP2_HPACK* hpack, std::string_view block,
                       std::vector<std::string>& headers) {
    // Cleared before the early return, so a frame object that is used again never shows the fields
    // of an earlier block.
    headers.clear();
    if (hpack == nullptr || block.empty()) return;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(block.data()),
                                              block.size());
    // Decoding a block can change the HPACK dynamic table that later blocks refer to. Each block
    // must therefore be decoded once and in the order of arrival.
    hpack->Decode(bytes, 0, bytes.size(), headers);
}

/// The block stays valid until the next one is built with `hpack`.
std::string_view BuildHeaderBlock(TqvtHTTP2_HPACK* hpack, const std::vector<std::string>& headers) {
    // Without a context the frame is written with an empty block.
    if (hpack == nullptr) return {};
    return hpack->EncodeHeaderBlock(headers);
}

/**
 * Checks the padding of a HEADERS or PUSH_PROMISE payload whose fixed fields
 * take `fixedSize` bytes (the pad length byte included) and returns the pad
 * length. Beyond the pad-below-length rule, the fixed fields and the padding
 * must fit the payload together, so that no field is read past its end
 * (RFC 7540 §6.2: padding that exceeds the space left is a PROTOCOL_ERROR).
 */
std::uint8_t CheckPaddedFields(std::string_view bytes, bool padded, std::size_t fixedSize) {
    const std::uint8_t padLength = padded && !bytes.empty() ? ByteAt(bytes, 0) : 0;
    // An empty padded payload ends here as well: the pad length counts as 0, and 0 >= 0 holds.
    if (padded && padLength >= bytes.size()) RaisePaddingInvalid();
    if (bytes.size() < fixedSize) RaiseFrameSize();
    // With padding and priority the fixed part is 6 bytes. In a payload of 10 bytes a pad length
    // of 4 just fits and leaves an empty header block; 5 would need 11 bytes and is refused.
    // Callers rely on this when they subtract offset and padding from the size without a check for
    // wrap-around.
    if (fixedSize + padLength > bytes.size()) RaisePaddingInvalid();
    return padLength;
}

}  // namespace

// Most significant byte first: 00 40 00 with a `count` of 3 gives 16384. `count` may be at most 4,
// or the first bytes are shifted out, and the caller must have checked that the range lies inside
// `bytes`.
std::uint32_t ReadBigEndian(std::string_view bytes, std::size_t count, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value = (value << 8) | ByteAt(bytes, offset + i);
    return value;
}

// Fills from the last byte backwards, dropping whatever does not fit in `count` bytes: 16384 in 3
// bytes becomes 00 40 00. The string is not grown, so callers size it first.
void WriteBigEndian(std::uint32_t value, std::size_t offset, std::size_t count,
                    std::string& bytes) {
    for (std::size_t i = count; i-- > 0; value >>= 8) {
        bytes[offset + i] = static_cast<char>(value & 0xFF);
    }
}

// ---------------------------------------------------------------- base

void TqvtHTTP2_Frame_Base::Assign(const TqvtHTTP2_Frame_Base& Source) {
    // The write position `FOffset` and the event handlers are not copied, so the target does not
    // continue a half-written body of the source.
    FFrameRole = Source.FFrameRole;
    FStreamIdentifier = Source.FStreamIdentifier;
    FFrameLength = Source.FFrameLength;
}

namespace {

/// Frames of one write leave in batches of about this many bytes.
constexpr std::size_t WriteBatchSize = 64U * 1024U;

/**
 * The buffer a thread frames its writes in. It keeps its storage from one
 * write to the next, so a large body is framed into memory already mapped
 * instead of a fresh allocation the size of the body; a write made from
 * inside another's `OnWriteBytes` gets a buffer of its own.
 */
class TWriteBuffer {
public:
    // Taking the spare leaves an empty string in its place. That is why a nested write on the same
    // thread cannot get the buffer its outer write is still filling.
    TWriteBuffer() : FBuffer(Take()) {}
    // Runs also when a write handler throws, so the storage is returned on that path too.
    ~TWriteBuffer() {
        FBuffer.clear();
        // `clear` keeps the capacity, which is the part worth saving. A buffer that grew beyond
        // two batches (128 KiB) is dropped instead, so one unusual write does not hold that memory
        // for the life of the thread.
        if (FBuffer.capacity() <= 2 * WriteBatchSize) Spare() = std::move(FBuffer);
    }
    TWriteBuffer(const TWriteBuffer&) = delete;
    TWriteBuffer& operator=(const TWriteBuffer&) = delete;
    std::string& operator*() { return FBuffer; }

private:
    static std::string& Spare() {
        // One spare per thread, so taking and returning it needs no lock.
        thread_local std::string spare;
        return spare;
    }
    static std::string Take() { return std::exchange(Spare(), std::string()); }

    std::string FBuffer;
};

}  // namespace

// Cuts the payload from `FOffset` on into frames of at most `H2WritePieceSize` bytes and returns
// how many payload bytes are still unwritten. A `budget` above 0 caps the payload bytes of this
// call, frame headers not counted: a DATA body of 50000 bytes with a budget of 20000 leaves
// `FOffset` at 20000 and returns 30000, and the next call goes on from there.
std::uint32_t TqvtHTTP2_Frame_Base::WriteFrame(Th2FrameType type, std::uint8_t finalFlags,
                                               std::uint8_t earlierFlags,
                                               std::uint32_t streamIdentifier,
                                               std::string_view payload, std::uint32_t budget) {
    // Only DATA continues where an earlier call stopped; the other types build their payload anew
    // for each write and must start at 0. An offset beyond the payload belongs to an earlier,
    // longer body and is dropped as well.
    if (type != h2ftDATA || FOffset > payload.size()) FOffset = 0;
    std::size_t remaining = payload.size() - FOffset;
    TWriteBuffer buffer;
    std::string& out = *buffer;
    const std::size_t bytes = budget > 0 ? std::min<std::size_t>(remaining, budget) : remaining;
    // Room for one batch plus a header for each piece, with spare for a partly filled one. It only
    // saves reallocations; a low estimate does no harm because the string still grows.
    out.reserve(std::min(bytes, WriteBatchSize) +
                (std::min(bytes, WriteBatchSize) / H2WritePieceSize + 2) * H2FrameHeaderSize);
    // The body runs at least once, because an empty payload still needs its frame header: a
    // SETTINGS acknowledgement and an empty DATA frame that ends a stream are both just that.
    do {
        std::size_t piece = std::min<std::size_t>(remaining, H2WritePieceSize);
        if (budget > 0) {
            piece = std::min<std::size_t>(piece, budget);
            budget -= static_cast<std::uint32_t>(piece);
        }
        remaining -= piece;
        const std::size_t at = out.size();
        // The header is written by index, so its room must exist first. Its layout is 3 bytes
        // length, 1 byte type, 1 byte flags and 4 bytes stream identifier.
        out.resize(at + H2FrameHeaderSize);
        WriteBigEndian(static_cast<std::uint32_t>(piece), at, 3, out);
        out[at + 3] = static_cast<char>(type);
        // `remaining` already excludes this piece. When a budget ends the call early it is still
        // above 0, so the end-of-stream flag is held back until the call that writes the last
        // byte.
        out[at + 4] = static_cast<char>(remaining > 0 ? earlierFlags : finalFlags);
        WriteBigEndian(streamIdentifier & StreamIdentifierMask, at + 5, 4, out);
        out.append(payload.substr(FOffset, piece));
        FOffset += static_cast<std::uint32_t>(piece);
        // A large body leaves in batches: whole frames, in order, so nothing
        // can come between them while the writer's lock is held.
        if (out.size() >= WriteBatchSize && remaining > 0 && budget > 0) {
            // The same buffer is filled again once the handler returns; clearing it keeps its
            // storage.
            if (OnWriteBytes) OnWriteBytes(this, out);
            out.clear();
        }
    } while (remaining > 0 && budget > 0);
    // A batch is sent above only when another piece is sure to follow, so `out` holds at least one
    // whole frame here.
    if (OnWriteBytes) OnWriteBytes(this, out);
    return static_cast<std::uint32_t>(remaining);
}

// The old flags are reset first, so none survives from the frame read before into the same object.
void TqvtHTTP2_Frame_Base::ReadFlags(std::uint8_t aByte) {
    DoClearFlags();
    DoReadFlags(aByte);
}

// Fields are cleared before validation, so after an exception the frame does not show the values
// of an earlier payload. The flags are left alone because the two later steps need them.
// `DoReadPayload` reads at fixed offsets and relies on `DoValidatePayload` having accepted the
// size.
void TqvtHTTP2_Frame_Base::ReadPayload(std::string_view aBytes) {
    DoClear();
    DoValidatePayload(aBytes);
    DoReadPayload(aBytes);
}

// ---------------------------------------------------------------- DATA

void TqvtHTTP2_Frame_Data::Assign(const TqvtHTTP2_Frame_Base& Source) {
    TqvtHTTP2_Frame_Base::Assign(Source);
    // A source of another frame type contributes just the base fields; no error is raised.
    if (const auto* data = dynamic_cast<const TqvtHTTP2_Frame_Data*>(&Source)) {
        EndStream = data->EndStream;
        Padded = data->Padded;
        PadLength = data->PadLength;
        Data = data->Data;
    }
}

void TqvtHTTP2_Frame_Data::SetStream(std::istream* aStream) {
    // Set before the null check, so a null stream gives an empty body that still ends the HTTP/2
    // stream.
    Data.clear();
    EndStream = true;
    if (aStream == nullptr) return;
    // A stream read to its end carries failure bits that would make the seek fail, so they are
    // cleared first. The whole content is then read into memory from position 0, wherever the
    // stream stood before.
    aStream->clear();
    aStream->seekg(0);
    Data.assign(std::istreambuf_iterator<char>(*aStream), std::istreambuf_iterator<char>());
}

// Returns the bytes still to be written; the caller repeats the call with a new budget until it
// gets 0. `Data` must stay unchanged in between, since `FOffset` is an index into it.
std::uint32_t TqvtHTTP2_Frame_Data::WriteDataFrame(std::uint32_t budget) {
    if (FOffset == 0) {
        // The payload is built once per frame; later calls continue at FOffset.
        // Padding frames one payload: cut into pieces, every piece after the
        // first would have its first body byte read as a pad length. A frame
        // that does not go out whole in this call is written unpadded.
        const std::size_t padded = 1 + Data.size() + PadLength;
        // Body, padding and pad length byte all count: 10 body bytes with a `PadLength` of 5 need
        // 16. A budget of 16 sends the frame padded; with 15 it goes unpadded. The choice is
        // stored because later calls skip this block.
        FWritePadded = Padded && padded <= H2WritePieceSize && (budget == 0 || budget >= padded);
        FWritePayload.clear();
        if (FWritePadded) {
            // RFC 7540 §6.1: with PADDED the Pad Length field is present, also
            // when it is 0; leaving it out would make the peer take a body
            // byte for it.
            FWritePayload.push_back(static_cast<char>(PadLength));
            FWritePayload += Data;
            // RFC 7540 §6.1 requires the padding bytes to be zero.
            FWritePayload.append(PadLength, '\0');
        }
    }
    const std::uint8_t earlier = FWritePadded ? H2FlagPadded : 0;
    const std::uint8_t final =
        static_cast<std::uint8_t>(earlier | (EndStream ? H2FlagEndStream : 0));
    // An unpadded body is framed where it lies.
    const std::string_view payload = FWritePadded ? std::string_view(FWritePayload) : Data;
    // Pieces before the last carry no flags at all: a padded payload always fits one frame, and
    // the end-of-stream flag belongs on the last frame alone.
    return WriteFrame(h2ftDATA, final, 0, FStreamIdentifier, payload, budget);
}

void TqvtHTTP2_Frame_Data::DoClearFlags() {
    EndStream = false;
    Padded = false;
}

void TqvtHTTP2_Frame_Data::DoClear() {
    Data.clear();
    PadLength = 0;
    StreamIdentifierRequest = 0;
}

void TqvtHTTP2_Frame_Data::DoReadFlags(std::uint8_t aByte) {
    EndStream = (aByte & H2FlagEndStream) != 0;
    Padded = (aByte & H2FlagPadded) != 0;
}

void TqvtHTTP2_Frame_Data::DoValidatePayload(std::string_view aBytes) {
    // RFC 7540 §6.1: padding that is not shorter than the payload is a PROTOCOL_ERROR.
    if (Padded && !aBytes.empty() && ByteAt(aBytes, 0) >= aBytes.size()) RaisePaddingInvalid();
}

void TqvtHTTP2_Frame_Data::DoReadPayload(std::string_view aBytes) {
    if (!Padded) {
        Data.assign(aBytes);
        return;
    }
    // Must come before the pad length is read, since an empty payload has no byte 0.
    if (aBytes.empty()) return;
    PadLength = ByteAt(aBytes, 0);
    // In a payload of 10 bytes with a pad length of 3 the body is the 6 bytes after the first.
    // Validation made sure that the pad length is below the payload size, so the subtraction
    // cannot wrap.
    Data.assign(aBytes.substr(1, aBytes.size() - 1 - PadLength));
}

void TqvtHTTP2_Frame_Data::DoWriteBytes() {
    // DATA does not go to `WriteFrame` from here: the handler gets the frame, and `WriteDataFrame`
    // frames the body within a budget. Without a handler nothing is written.
    if (OnWriteDataFrame) OnWriteDataFrame(this);
}

// ---------------------------------------------------------------- HPACK base

std::uint32_t TqvtHTTP2_Frame_HPACK_Base::NewStreamIdentifier() {
    // Every call with a counter uses up an identifier (1, 3, 5 and so on for a writing role).
    // Without a counter the stored value is returned unchanged.
    if (FStreamIdentifierCounter != nullptr) {
        FNewStreamIdentifier = FStreamIdentifierCounter->GetNewIdentifier();
    }
    return FNewStreamIdentifier;
}

// ---------------------------------------------------------------- HEADERS

void TqvtHTTP2_Frame_Headers::Assign(const TqvtHTTP2_Frame_Base& Source) {
    TqvtHTTP2_Frame_Base::Assign(Source);
    // Just the flags are taken over. The header list, the pad length and the priority values of
    // the target stay as they were.
    if (const auto* headers = dynamic_cast<const TqvtHTTP2_Frame_Headers*>(&Source)) {
        EndHeaders = headers->EndHeaders;
        EndStream = headers->EndStream;
        Padded = headers->Padded;
        Priority = headers->Priority;
    }
}

int TqvtHTTP2_Frame_Headers::Status() const {
    int status = 0;
    // A missing or non-numeric `:status` gives 0, so callers can treat 0 as "no status".
    return ParseInteger(FindValue(Headers, ":status"), status) ? status : 0;
}

std::string TqvtHTTP2_Frame_Headers::Location() const {
    return FindValue(Headers, "location");
}

std::string TqvtHTTP2_Frame_Headers::Charset() const {
    const std::string contentType = FindValue(Headers, "content-type");
    std::string lower = contentType;
    // The lower-case copy serves only to find the key. Lowering works byte by byte, so positions
    // agree in both strings and the value is cut from the original with its letter case kept.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t key = lower.find("charset=");
    if (key == std::string::npos) return {};
    std::string_view value(contentType);
    // 8 is the length of "charset=". From `text/html; Charset="UTF-8"; x=1` the value up to the
    // semicolon is `"UTF-8"`, and the result is UTF-8 without the quotes.
    value = value.substr(key + 8);
    value = Trim(value.substr(0, value.find(';')));
    // The size test keeps a single quote character from counting as both the opening and the
    // closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
}

void TqvtHTTP2_Frame_Headers::DoClearFlags() {
    EndHeaders = false;
    EndStream = false;
    Padded = false;
    Priority = false;
}

void TqvtHTTP2_Frame_Headers::DoClear() {
    Headers.clear();
    StreamDependency = 0;
    Weight = 0;
    PadLength = 0;
}

void TqvtHTTP2_Frame_Headers::DoReadFlags(std::uint8_t aByte) {
    EndStream = (aByte & H2FlagEndStream) != 0;
    EndHeaders = (aByte & H2FlagEndHeaders) != 0;
    Padded = (aByte & H2FlagPadded) != 0;
    Priority = (aByte & H2FlagPriority) != 0;
}

void TqvtHTTP2_Frame_Headers::DoValidatePayload(std::string_view aBytes) {
    // One byte for the pad length and five for priority: a 4-byte stream dependency and a 1-byte
    // weight.
    const std::size_t fixed = (Padded ? 1U : 0U) + (Priority ? 5U : 0U);
    CheckPaddedFields(aBytes, Padded, fixed);
    if (Priority) {
        const std::uint32_t dependency = ReadBigEndian(aBytes, 4, Padded ? 1 : 0);
        // A dependency of 0 names no stream and is allowed. `FStreamIdentifier` must have been set
        // from the frame header before the payload is read, or this comparison has nothing valid
        // to compare with.
        if (dependency > 0 && dependency == FStreamIdentifier) {
            RaiseHTTP2Error(h2erPROTOCOL_ERROR, MsgH2StreamDependsOnItself);
        }
    }
}

void TqvtHTTP2_Frame_Headers::DoReadPayload(std::string_view aBytes) {
    std::size_t offset = 0;
    if (Padded) PadLength = ByteAt(aBytes, offset++);
    if (Priority) {
        StreamDependency = ReadBigEndian(aBytes, 4, offset);
        Weight = ByteAt(aBytes, offset + 4);
        offset += 5;
    }
    // Of 30 payload bytes with padding, priority and a pad length of 4, the block is the 30 - 6 -
    // 4 = 20 bytes from offset 6.
    DecodeHeaderBlock(FHPACK, aBytes.substr(offset, aBytes.size() - offset - PadLength), Headers);
    // Comes after decoding, so the HPACK table has taken in the block even when the list is then
    // refused. The frame role selects which pseudo-headers are required.
    detail::CheckHeaderList(Headers, FFrameRole);
}

void TqvtHTTP2_Frame_Headers::DoWriteBytes() {
    // Encoded before an identifier is taken, so an exception from the encoder does not use one up.
    // The block is a view that the next encoding with this context invalidates, so it is written
    // right away.
    const std::string_view block = BuildHeaderBlock(FHPACK, Headers);
    // Assigned on the first write and kept, so writing this frame object again stays on the same
    // stream.
    if (FStreamIdentifier == 0) FStreamIdentifier = NewStreamIdentifier();
    // No pad length or priority fields are written, so PADDED and PRIORITY
    // are not announced either: a peer would read block bytes as those fields.
    const std::uint8_t earlier = EndHeaders ? H2FlagEndHeaders : 0;
    const std::uint8_t final =
        static_cast<std::uint8_t>(earlier | (EndStream ? H2FlagEndStream : 0));
    WriteFrame(h2ftHEADERS, final, earlier, FStreamIdentifier, block, 0);
}

// ---------------------------------------------------------------- PUSH_PROMISE

void TqvtHTTP2_Frame_PushPromise::Assign(const TqvtHTTP2_Frame_Base& Source) {
    TqvtHTTP2_Frame_Base::Assign(Source);
    // As for HEADERS, the flags alone are copied; the promised stream and the header list are not.
    if (const auto* promise = dynamic_cast<const TqvtHTTP2_Frame_PushPromise*>(&Source)) {
        EndHeaders = promise->EndHeaders;
        Padded = promise->Padded;
    }
}

std::string TqvtHTTP2_Frame_PushPromise::URL() const {
    return FindValue(Headers, ":path");
}

Th2Methods TqvtHTTP2_Frame_PushPromise::Method() const {
    const std::string method = FindValue(Headers, ":method");
    const auto* found = std::find(std::begin(Th2MethodNames), std::end(Th2MethodNames), method);
    // A missing `:method` and an unknown one both come out as `h2meHead`, so the result alone does
    // not prove that the promise named that method.
    if (found == std::end(Th2MethodNames)) return h2meHead;
    // The position in `Th2MethodNames` is used as the enum value, so the table and `Th2Methods`
    // must keep the same order.
    return static_cast<Th2Methods>(found - std::begin(Th2MethodNames));
}

void TqvtHTTP2_Frame_PushPromise::DoClearFlags() {
    EndHeaders = false;
    Padded = false;
}

void TqvtHTTP2_Frame_PushPromise::DoClear() {
    Headers.clear();
    PadLength = 0;
    PromisedStreamid = 0;
}

void TqvtHTTP2_Frame_PushPromise::DoReadFlags(std::uint8_t aByte) {
    EndHeaders = (aByte & H2FlagEndHeaders) != 0;
    Padded = (aByte & H2FlagPadded) != 0;
}

void TqvtHTTP2_Frame_PushPromise::DoValidatePayload(std::string_view aBytes) {
    // The 4 bytes are the promised stream identifier, which is always present; padding puts its
    // length byte before it.
    CheckPaddedFields(aBytes, Padded, (Padded ? 1U : 0U) + 4U);
}

void TqvtHTTP2_Frame_PushPromise::DoReadPayload(std::string_view aBytes) {
    std::size_t offset = 0;
    if (Padded) PadLength = ByteAt(aBytes, offset++);
    PromisedStreamid = ReadBigEndian(aBytes, 4, offset);
    offset += 4;
    // The list is not passed to `CheckHeaderList`: a promise carries the pseudo-headers of a
    // request, while that check allows a reading client only `:status`.
    DecodeHeaderBlock(FHPACK, aBytes.substr(offset, aBytes.size() - offset - PadLength), Headers);
}

void TqvtHTTP2_Frame_PushPromise::DoWriteBytes() {
    std::uint32_t promised = 0;
    // The handler supplies the new stream's identifier through the reference; without one it stays
    // 0. The value is also kept in the frame, where the caller can read it after the write.
    if (OnRequestPromisedStreamId) OnRequestPromisedStreamId(promised);
    PromisedStreamid = promised;
    std::string payload(4, '\0');
    WriteBigEndian(PromisedStreamid, 0, 4, payload);
    payload += BuildHeaderBlock(FHPACK, Headers);
    // As for HEADERS: no pad length is written, so PADDED is not announced.
    const std::uint8_t flags = EndHeaders ? H2FlagEndHeaders : 0;
    WriteFrame(h2ftPUSH_PROMISE, flags, flags, FStreamIdentifier, payload, 0);
}

// ---------------------------------------------------------------- PRIORITY

void TqvtHTTP2_Frame_Priority::Assign(const TqvtHTTP2_Frame_Base& Source) {
    TqvtHTTP2_Frame_Base::Assign(Source);
    if (const auto* priority = dynamic_cast<const TqvtHTTP2_Frame_Priority*>(&Source)) {
        StreamDependency = priority->StreamDependency;
        Weight = priority->Weight;
    }
}

void TqvtHTTP2_Frame_Priority::DoClear() {
    StreamDependency = 0;
    Weight = 0;
}

void TqvtHTTP2_Frame_Priority::DoValidatePayload(std::string_view aBytes) {
    // The payload is exactly a 4-byte dependency and a 1-byte weight, so both shorter and longer
    // ones are refused.
    if (aBytes.size() != 5) RaiseFrameSize(FStreamIdentifier);
}

void TqvtHTTP2_Frame_Priority::DoReadPayload(std::string_view aBytes) {
    StreamDependency = ReadBigEndian(aBytes, 4, 0);
    Weight = ByteAt(aBytes, 4);
}

// ---------------------------------------------------------------- RST_STREAM

void TqvtHTTP2_Frame_RSTStream::Assign(const TqvtHTTP2_Frame_Base& Source) {
    TqvtHTTP2_Frame_Base::Assign(Source);
    if (const auto* reset = dynamic_cast<const TqvtHTTP2_Frame_RSTStream*>(&Source)) {
        ErrorCode = reset->ErrorCode;
    }
}

void TqvtHTTP2_Frame_RSTStream::DoClear() {
    ErrorCode = 0;
}

void TqvtHTTP2_Frame_RSTStream::DoValidatePayload(std::string_view aBytes) {
    if (aBytes.size() != 4) RaiseFrameSize();
}

void TqvtHTTP2_Frame_RSTStream::DoReadPayload(std::string_view aBytes) {
    // Kept as a plain number, so a code that `Th2ErrorCodes` does not know is still read and can
    // be passed on.
    ErrorCode = ReadBigEndian(aBytes, 4, 0);
}

void TqvtHTTP2_Frame_RSTStream::DoWriteBytes() {
    std::string payload(4, '\0');
    WriteBigEndian(ErrorCode, 0, 4, payload);
    WriteFrame(h2ftRST_STREAM, 0, 0, FStreamIdentifier, payload, 0);
}

// ---------------------------------------------------------------- SETTINGS

namespace {

// These numbers go over the wire as they stand and must not be renumbered.
enum : std::uint16_t {
    SettingsHeaderTableSize = 1,
    SettingsEnablePush = 2,
    SettingsMaxConcurrentStreams = 3,
    SettingsInitialWindowSize = 4,
    SettingsMaxFrameSize = 5,
    SettingsMaxHeaderListSize = 6,
    SettingsEnableConnectProtocol = 8,  // RFC 8441 §3
};

constexpr std::size_t SettingsEntrySize = 6;  // 2-byte identifier + 4-byte value

// Grows the payload by one entry and fills it in place. An initial window of 1048576 (identifier
// 4) becomes 00 04 00 10 00 00.
void AppendSetting(std::string& payload, std::uint16_t identifier, std::uint32_t value) {
    const std::size_t at = payload.size();
    payload.resize(at + SettingsEntrySize);
    WriteBigEndian(identifier, at, 2, payload);
    WriteBigEndian(value, at + 2, 4, payload);
}

}  // namespace

void TqvtHTTP2_Frame_Settings::Assign(const TqvtHTTP2_Frame_Base& Source) {
    TqvtHTTP2_Frame_Base::Assign(Source);
    if (const auto* settings = dynamic_cast<const TqvtHTTP2_Frame_Settings*>(&Source)) {
        ACK = settings->ACK;
        HeaderTableSize = settings->HeaderTableSize;
        EnablePush = settings->EnablePush;
        MaxConcurrentStreams = settings->MaxConcurrentStreams;
        InitialWindowSize = settings->InitialWindowSize;
        MaxFrameSize = settings->MaxFrameSize;
        MaxHeaderListSize = settings->MaxHeaderListSize;
        EnableConnectProtocol = settings->EnableConnectProtocol;
    }
}

void TqvtHTTP2_Frame_Settings::DoClearFlags() {
    ACK = false;
}

void TqvtHTTP2_Frame_Settings::DoClear() {
    // These are the protocol's initial values. After a read, a setting the peer left out therefore
    // shows its initial value. `DoWriteBytes` compares with the same numbers to decide what to
    // leave out, so both places must change together.
    HeaderTableSize = 4096;
    EnablePush = true;
    MaxConcurrentStreams = H2NoLimit;
    InitialWindowSize = 65535;
    MaxFrameSize = 16384;
    MaxHeaderListSize = H2NoLimit;
    EnableConnectProtocol = false;
}

void TqvtHTTP2_Frame_Settings::DoReadFlags(std::uint8_t aByte) {
    ACK = (aByte & H2FlagAck) != 0;
}

void TqvtHTTP2_Frame_Settings::DoValidatePayload(std::string_view aBytes) {
    // Depends on `ACK` having been read from the flags first. An acknowledgement may not carry
    // settings.
    if (ACK && !aBytes.empty()) RaiseHTTP2Error(h2erFRAME_SIZE_ERROR, MsgH2SettingsAckPayload);
    if (aBytes.size() % SettingsEntrySize != 0) {
        RaiseHTTP2Error(h2erFRAME_SIZE_ERROR, MsgH2SettingsPayloadSize);
    }
}

void TqvtHTTP2_Frame_Settings::DoReadPayload(std::string_view aBytes) {
    // Entries are applied in order, so the last one wins when an identifier is repeated. An
    // invalid value throws in the middle of the loop, with the entries before it already stored in
    // the frame.
    for (std::size_t at = 0; at + SettingsEntrySize <= aBytes.size(); at += SettingsEntrySize) {
        const std::uint32_t identifier = ReadBigEndian(aBytes, 2, at);
        const std::uint32_t value = ReadBigEndian(aBytes, 4, at + 2);
        const std::uint8_t lowest = static_cast<std::uint8_t>(value & 0xFF);
        switch (identifier) {
            case SettingsHeaderTableSize:
                HeaderTableSize = value;
                break;
            case SettingsEnablePush:
                if (lowest > 1) RaiseHTTP2Error(h2erPROTOCOL_ERROR, MsgH2InvalidEnablePush);
                EnablePush = lowest == 1;
                break;
            case SettingsMaxConcurrentStreams:
                MaxConcurrentStreams = value;
                break;
            case SettingsInitialWindowSize:
                // RFC 7540 §6.5.2: above 2^31-1 is a FLOW_CONTROL_ERROR.
                if (value > H2NoLimit) {
                    RaiseHTTP2Error(h2erFLOW_CONTROL_ERROR, MsgH2InvalidInitialWindowSize);
                }
                InitialWindowSize = value;
                break;
            case SettingsMaxFrameSize:
                // Both limits are allowed themselves: 16384 and 16777215 pass, 16383 and 16777216
                // do not.
                if (value < 16384 || value > MaxFrameSizeCeiling) {
                    RaiseHTTP2Error(h2erPROTOCOL_ERROR, MsgH2InvalidMaxFrameSize);
                }
                MaxFrameSize = value;
                break;
            case SettingsMaxHeaderListSize:
                MaxHeaderListSize = value;
                break;
            case SettingsEnableConnectProtocol:
                EnableConnectProtocol = lowest != 0;
                break;
            default:
                break;  // RFC 7540 §6.5.2: unknown identifiers are ignored
        }
    }
}

void TqvtHTTP2_Frame_Settings::DoWriteBytes() {
    std::string payload;
    // An acknowledgement is sent with an empty payload, as `DoValidatePayload` demands on the
    // reading side. Otherwise only values that differ from the protocol's initial ones are
    // written, so a frame with none of them is just a header.
    if (!ACK) {
        if (HeaderTableSize != 4096)
            AppendSetting(payload, SettingsHeaderTableSize, HeaderTableSize);
        if (!EnablePush) AppendSetting(payload, SettingsEnablePush, 0);
        if (MaxConcurrentStreams != H2NoLimit) {
            AppendSetting(payload, SettingsMaxConcurrentStreams, MaxConcurrentStreams);
        }
        if (InitialWindowSize != 65535) {
            AppendSetting(payload, SettingsInitialWindowSize, InitialWindowSize);
        }
        if (MaxFrameSize != 16384) AppendSetting(payload, SettingsMaxFrameSize, MaxFrameSize);
        if (MaxHeaderListSize != H2NoLimit) {
            AppendSetting(payload, SettingsMaxHeaderListSize, MaxHeaderListSize);
        }
        if (EnableConnectProtocol) AppendSetting(payload, SettingsEnableConnectProtocol, 1);
    }
    const std::uint8_t flags = ACK ? H2FlagAck : 0;
    // SETTINGS concerns the connection, so the stream is always 0, whatever `FStreamIdentifier`
    // holds.
    WriteFrame(h2ftSETTINGS, flags, flags, 0, payload, 0);
}

// ---------------------------------------------------------------- PING

void TqvtHTTP2_Frame_Ping::Assign(const TqvtHTTP2_Frame_Base& Source) {
    TqvtHTTP2_Frame_Base::Assign(Source);
    // The payload bytes are not copied, so code that builds an answer from a received ping must
    // copy `PayLoad` itself for the peer to recognise it.
    if (const auto* ping = dynamic_cast<const TqvtHTTP2_Frame_Ping*>(&Source)) ACK = ping->ACK;
}

void TqvtHTTP2_Frame_Ping::DoClearFlags() {
    ACK = false;
}

void TqvtHTTP2_Frame_Ping::DoClear() {
    PayLoad.fill(0);
}

void TqvtHTTP2_Frame_Ping::DoReadFlags(std::uint8_t aByte) {
    ACK = (aByte & H2FlagAck) != 0;
}

void TqvtHTTP2_Frame_Ping::DoValidatePayload(std::string_view aBytes) {
    if (aBytes.size() != PayLoad.size()) throw std::runtime_error(MsgH2InvalidPingPayload);
}

void TqvtHTTP2_Frame_Ping::DoReadPayload(std::string_view aBytes) {
    // Validation has made the payload exactly as long as the array, so every index exists in both.
    for (std::size_t i = 0; i < PayLoad.size(); ++i)
        PayLoad[i] = ByteAt(aBytes, i);
}

void TqvtHTTP2_Frame_Ping::DoWriteBytes() {
    const std::string payload(PayLoad.begin(), PayLoad.end());
    const std::uint8_t flags = ACK ? H2FlagAck : 0;
    WriteFrame(h2ftPING, flags, flags, 0, payload, 0);
}

// ---------------------------------------------------------------- GOAWAY

void TqvtHTTP2_Frame_GoAway::Assign(const TqvtHTTP2_Frame_Base& Source) {
    TqvtHTTP2_Frame_Base::Assign(Source);
    if (const auto* goAway = dynamic_cast<const TqvtHTTP2_Frame_GoAway*>(&Source)) {
        ErrorCode = goAway->ErrorCode;
        LastStreamid = goAway->LastStreamid;
        AdditionalDebugData = goAway->AdditionalDebugData;
    }
}

void TqvtHTTP2_Frame_GoAway::DoClear() {
    LastStreamid = 0;
    ErrorCode = 0;
    AdditionalDebugData.clear();
}

void TqvtHTTP2_Frame_GoAway::DoValidatePayload(std::string_view aBytes) {
    // RFC 7540 §6.8: the last stream and the error code are mandatory.
    if (aBytes.size() < 8) RaiseFrameSize();
}

void TqvtHTTP2_Frame_GoAway::DoReadPayload(std::string_view aBytes) {
    LastStreamid = ReadBigEndian(aBytes, 4, 0);
    ErrorCode = ReadBigEndian(aBytes, 4, 4);
    // With exactly 8 bytes `substr(8)` is an empty view and does not throw, so a frame without
    // debug data is read normally.
    AdditionalDebugData.assign(aBytes.substr(8));
}

void TqvtHTTP2_Frame_GoAway::DoWriteBytes() {
    // The two mandatory numbers take 8 bytes; the room left for debug data is the piece size less
    // these 8, and anything longer is cut off at the end.
    std::string payload(8, '\0');
    WriteBigEndian(LastStreamid, 0, 4, payload);
    WriteBigEndian(ErrorCode, 4, 4, payload);
    // One frame: longer debug data would be cut into a second GOAWAY.
    payload.append(AdditionalDebugData, 0, H2WritePieceSize - payload.size());
    WriteFrame(h2ftGOAWAY, 0, 0, 0, payload, 0);
}

// ---------------------------------------------------------------- WINDOW_UPDATE

void TqvtHTTP2_Frame_WindowUpdate::Assign(const TqvtHTTP2_Frame_Base& Source) {
    TqvtHTTP2_Frame_Base::Assign(Source);
    if (const auto* update = dynamic_cast<const TqvtHTTP2_Frame_WindowUpdate*>(&Source)) {
        WindowSizeIncrement = update->WindowSizeIncrement;
    }
}

void TqvtHTTP2_Frame_WindowUpdate::DoClear() {
    WindowSizeIncrement = 0;
}

void TqvtHTTP2_Frame_WindowUpdate::DoValidatePayload(std::string_view aBytes) {
    if (aBytes.size() % 4 != 0) {
        RaiseHTTP2Error(h2erFRAME_SIZE_ERROR, MsgH2WindowUpdatePayloadSize);
    }
    // An empty payload holds no increment to read (RFC 7540 §6.9: 4 octets).
    if (aBytes.empty()) RaiseFrameSize();
    // Read with its top bit, as a signed value: 0 and the top half are below 1.
    const auto increment = static_cast<std::int32_t>(ReadBigEndian(aBytes, 4, 0));
    // 0x7FFFFFFF is the largest increment that passes; 0x80000000 and above turn negative and are
    // refused together with 0. `DoReadPayload` can therefore store the number unmasked.
    if (increment < 1) RaiseHTTP2Error(h2erPROTOCOL_ERROR, MsgH2WindowUpdateIncrement);
}

void TqvtHTTP2_Frame_WindowUpdate::DoReadPayload(std::string_view aBytes) {
    WindowSizeIncrement = ReadBigEndian(aBytes, 4, 0);
}

void TqvtHTTP2_Frame_WindowUpdate::DoWriteBytes() {
    std::string payload(4, '\0');
    WriteBigEndian(WindowSizeIncrement, 0, 4, payload);
    // Stream 0 enlarges the window of the connection, any other number that of the one stream.
    WriteFrame(h2ftWINDOW_UPDATE, 0, 0, FStreamIdentifier, payload, 0);
}

// ---------------------------------------------------------------- CONTINUATION

void TqvtHTTP2_Frame_Continuation::Assign(const TqvtHTTP2_Frame_Base& Source) {
    TqvtHTTP2_Frame_Base::Assign(Source);
    if (const auto* continuation = dynamic_cast<const TqvtHTTP2_Frame_Continuation*>(&Source)) {
        EndHeaders = continuation->EndHeaders;
    }
}

void TqvtHTTP2_Frame_Continuation::DoClearFlags() {
    EndHeaders = false;
}

void TqvtHTTP2_Frame_Continuation::DoClear() {
    PayLoad.clear();
}

void TqvtHTTP2_Frame_Continuation::DoReadFlags(std::uint8_t aByte) {
    EndHeaders = (aByte & H2FlagEndHeaders) != 0;
}

void TqvtHTTP2_Frame_Continuation::DoReadPayload(std::string_view aBytes) {
    // Kept as raw bytes: a header block may be split at any point, so a fragment cannot be decoded
    // on its own.
    PayLoad.assign(aBytes);
}

// ---------------------------------------------------------------- header list checks

namespace detail {

// The caller owns the frame. `hpack` and `counter` are lent to the two types that carry header
// blocks and must outlive them, since frames use them while reading and writing.
std::unique_ptr<TqvtHTTP2_Frame_Base> MakeFrame(Th2FrameType type, Th2FrameRole role,
                                                TqvtHTTP2_HPACK* hpack,
                                                TqvtHTTP2_StreamIdentifierCounter* counter) {
    switch (type) {
        case h2ftDATA:
            return std::make_unique<TqvtHTTP2_Frame_Data>(role);
        case h2ftHEADERS:
            return std::make_unique<TqvtHTTP2_Frame_Headers>(hpack, counter, role);
        case h2ftPRIORITY:
            return std::make_unique<TqvtHTTP2_Frame_Priority>(role);
        case h2ftRST_STREAM:
            return std::make_unique<TqvtHTTP2_Frame_RSTStream>(role);
        case h2ftSETTINGS:
            return std::make_unique<TqvtHTTP2_Frame_Settings>(role);
        case h2ftPUSH_PROMISE:
            return std::make_unique<TqvtHTTP2_Frame_PushPromise>(hpack, counter, role);
        case h2ftPING:
            return std::make_unique<TqvtHTTP2_Frame_Ping>(role);
        case h2ftGOAWAY:
            return std::make_unique<TqvtHTTP2_Frame_GoAway>(role);
        case h2ftWINDOW_UPDATE:
            return std::make_unique<TqvtHTTP2_Frame_WindowUpdate>(role);
        case h2ftCONTINUATION:
            return std::make_unique<TqvtHTTP2_Frame_Continuation>(role);
        case h2ftNONE:
            break;
    }
    // Reached for `h2ftNONE` and for any number outside the enum's cases, so callers must test the
    // result before using it.
    return nullptr;
}

// Checks a decoded list line by line and raises at the first broken rule. The required set follows
// from the role: a reading server needs exactly `:method`, `:scheme`, `:path` and `:authority`, a
// reading client exactly `:status`, and other roles may have no pseudo-header at all.
void CheckHeaderList(const std::vector<std::string>& headers, Th2FrameRole role) {
    static constexpr std::string_view ConnectionFields[] = {
        "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"};
    // Every request passes here: the fields are looked at in place, and the
    // pseudo-header names are counted in a mask while each is a known one
    // seen once; only a list that breaks that is sorted to name its fault.
    static constexpr std::string_view KnownPseudo[] = {":method", ":scheme", ":path", ":authority",
                                                       ":status"};
    // Bit n stands for entry n of `KnownPseudo`, so 0x0F covers the four request names and 0x10
    // the status. Reordering that table means changing both masks.
    static constexpr unsigned RequestMask = 0x0F;
    static constexpr unsigned ResponseMask = 0x10;
    unsigned seenMask = 0;
    bool oddPseudo = false;  // unknown or repeated
    bool regularSeen = false;
    TFieldView field;
    for (const std::string& line : headers) {
        if (line.empty()) continue;
        SplitLineView(line, field);
        const std::string_view name = field.Name;
        // RFC 7540 §8.1.2.1: pseudo-header fields come before regular fields.
        if (field.Pseudo && regularSeen) RaiseHeaderList(MsgH2PseudoAfterRegular);
        if (!field.Pseudo) {
            regularSeen = true;
            // RFC 7540 §8.1.2.2: connection-specific fields are malformed.
            if (std::find(std::begin(ConnectionFields), std::end(ConnectionFields), name) !=
                std::end(ConnectionFields)) {
                RaiseHeaderList(MsgH2ConnectionHeader);
            }
        }
        // Also catches "Connection" with a capital, which slips past the exact comparison above.
        if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
            RaiseHeaderList(MsgH2UppercaseHeaderName);
        }
        if (field.Pseudo) {
            // Stays true for an unknown pseudo-header, which is recorded in `oddPseudo` and
            // reported after the loop.
            bool valid = true;
            int status = 0;
            if (name == ":method") {
                valid = IsMethodName(field.Value);
            } else if (name == ":scheme" || name == ":path" || name == ":authority") {
                valid = !field.Value.empty();
            } else if (name == ":status") {
                valid = ParseInteger(field.Value, status);
            }
            if (!valid) {
                // The formatter takes C strings, and a view need not end in a null character, so
                // both are copied first.
                RaiseHeaderList(detail::FormatText(MsgH2PseudoValueInvalid,
                                                   std::string(name).c_str(),
                                                   std::string(field.Value).c_str()));
            }
            const auto* known = std::find(std::begin(KnownPseudo), std::end(KnownPseudo), name);
            const unsigned bit =
                known == std::end(KnownPseudo) ? 0U : 1U << (known - std::begin(KnownPseudo));
            // `:path` is entry 2 and so has bit 4; a second `:path` finds that bit set. An unknown
            // name has bit 0, leaves no trace in the mask and needs the flag to be noticed.
            if (bit == 0 || (seenMask & bit) != 0) oddPseudo = true;
            seenMask |= bit;
        } else if (name == "te" && field.Value != "trailers") {
            RaiseHeaderList(MsgH2TEHeader);
        }
    }

    const unsigned allowedMask = role == h2frServerRead   ? RequestMask
                                 : role == h2frClientRead ? ResponseMask
                                                          : 0U;
    // The masks must be equal, so a missing name fails just like an extra one. This is the only
    // normal way out: every list that gets past it has a missing, repeated or disallowed name and
    // raises below.
    if (!oddPseudo && seenMask == allowedMask) return;
    std::vector<std::string> pseudoNames;
    for (const std::string& line : headers) {
        if (line.empty()) continue;
        SplitLineView(line, field);
        // Copied into strings because the view may point into `field.Storage`, which the next line
        // can overwrite.
        if (field.Pseudo) pseudoNames.emplace_back(field.Name);
    }

    static const std::vector<std::string> RequestNames = {":method", ":scheme", ":path",
                                                          ":authority"};
    static const std::vector<std::string> ResponseNames = {":status"};
    static const std::vector<std::string> NoNames;
    const std::vector<std::string>& allowed = role == h2frServerRead   ? RequestNames
                                              : role == h2frClientRead ? ResponseNames
                                                                       : NoNames;
    // Sorting serves both checks: the binary search needs it, and it puts repeated names next to
    // each other.
    std::sort(pseudoNames.begin(), pseudoNames.end());
    // A missing name is reported before a repeated or unknown one. A request with `:path` twice
    // but no `:scheme` is therefore refused for the missing `:scheme`.
    for (const std::string& name : allowed) {
        if (!std::binary_search(pseudoNames.begin(), pseudoNames.end(), name)) {
            RaiseHeaderList(FormatText(MsgH2PseudoNotFound, name.c_str()));
        }
    }
    for (std::size_t i = 0; i < pseudoNames.size(); ++i) {
        if (i > 0 && pseudoNames[i] == pseudoNames[i - 1]) RaiseHeaderList(MsgH2PseudoDuplicated);
        // Also refuses names that are known but wrong for the role, such as `:path` in a response.
        if (std::find(allowed.begin(), allowed.end(), pseudoNames[i]) == allowed.end()) {
            RaiseHeaderList(MsgH2PseudoUnknown);
        }
    }
}

}  // namespace detail

}  // namespace qvt
