/*
 * Converts the twelve header fields to "|"-joined text and back, packs that text with a payload
 * into one binary message, and works out how many file bytes fit beside it. `AppendField` and
 * `SplitFields` must agree on quoting, and the field order in `Write` must match the indexes in
 * `Read`. The size functions build on each other: `FilesFragmentRoom` measures the longest header,
 * `FilesLargestFragment` subtracts it from the message limit, and its result serves as the
 * `largest` of `FilesEffectiveBufferSize`.
 */
#include "protocols/codec/qvtWebSocket_FilesHeader.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"

namespace qvt {

namespace {

constexpr char Delimiter = '|';
constexpr char Quote = '"';

/**
 * Splits at every "|". A field that begins with a quote is read up to its
 * closing quote ("" stands for one quote; an unclosed quote takes the rest);
 * characters between that quote and the next "|" start a field of their own,
 * as the string list this format was first read with does it. An empty text
 * has no field; a trailing "|" ends with an empty one.
 */
std::vector<std::string> SplitFields(std::string_view text) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < text.size()) {
        std::string field;
        if (text[at] == Quote) {
            ++at;
            while (at < text.size()) {
                if (text[at] == Quote) {
                    // A doubled quote is tested before a closing one, otherwise the field would
                    // end too early. The text "a""|b"|c gives the two fields a"|b and c.
                    if (at + 1 < text.size() && text[at + 1] == Quote) {
                        field += Quote;
                        at += 2;
                        continue;
                    }
                    ++at;
                    break;
                }
                field += text[at++];
            }
        } else {
            // Without a further delimiter find returns npos, which min turns into the end of the
            // text.
            const std::size_t end = std::min(text.find(Delimiter, at), text.size());
            field.assign(text.substr(at, end - at));
            at = end;
        }
        fields.push_back(std::move(field));
        // Hostile headers made only of "|" cannot grow the list past what we accept.
        if (fields.size() > TqvtWSMessageFile::FieldCount) break;
        // After a closing quote the next character need not be a delimiter; then nothing is
        // skipped and the loop starts another field there, so "a"b|c gives a, b and c.
        if (at < text.size() && text[at] == Delimiter) {
            ++at;
            // The loop ends at the end of the text, so an empty last field has to be added here.
            // Without it a header with an empty channel would count eleven fields and `Read` would
            // refuse it.
            if (at == text.size()) fields.emplace_back();
        }
    }
    return fields;
}

void AppendField(std::string& out, const std::string& value) {
    // Quotes matter to the reader at the start of a field, so a"b can stand as it is, while "x has
    // to be written as """x". An empty value stays empty.
    if (value.find(Delimiter) == std::string::npos && (value.empty() || value.front() != Quote)) {
        out += value;
        return;
    }
    out += Quote;
    for (char c : value) {
        if (c == Quote) out += Quote;
        out += c;
    }
    out += Quote;
}

std::int32_t ToInt32(const std::string& text) {
    const std::int64_t value = TextToInt64(text);
    // The range is tested while the value still has 64 bits; narrowing first would turn an
    // oversized number into a different one without notice.
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        throw EConvertError(detail::InvalidIntegerText(text));
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace

const char* StreamingName(TwsStreaming value) {
    const auto i = static_cast<std::size_t>(value);
    // The enum value is the index into the table, so the names must stay in the order of the enum.
    // A value beyond the table gets the name of `stmNone`.
    return i < StreamingNames.size() ? StreamingNames[i] : StreamingNames[stmNone];
}

const char* QoSName(TwsQoS value) {
    const auto i = static_cast<std::size_t>(value);
    return i < QoSNames.size() ? QoSNames[i] : QoSNames[qosLevel0];
}

std::optional<TwsStreaming> StreamingFromName(std::string_view name) {
    for (std::size_t i = 0; i < StreamingNames.size(); ++i) {
        // The position found is cast back to the enum, the reverse of `StreamingName`, and depends
        // on the same table order.
        if (name == StreamingNames[i]) return static_cast<TwsStreaming>(i);
    }
    return std::nullopt;
}

std::optional<TwsQoS> QoSFromName(std::string_view name) {
    for (std::size_t i = 0; i < QoSNames.size(); ++i) {
        if (name == QoSNames[i]) return static_cast<TwsQoS>(i);
    }
    return std::nullopt;
}

std::string TqvtWSMessageFile::Write() const {
    std::string out;
    // The reserved size is an estimate that saves reallocations; quoting can make the text longer,
    // and the string then grows by itself.
    out.reserve(FId.size() + FFileId.size() + FFileName.size() + FData.size() + FText.size() +
                FChannel.size() + 96);
    const std::string numbers[] = {std::to_string(FFileSize), std::to_string(FFilePosition),
                                   std::to_string(FBufferSize)};
    // This order is the wire format: a field's place here is its index in `Read`, so a change in
    // one needs the same change in the other. The pointers into `numbers` stay valid because that
    // array lives until the function returns.
    const std::string* fields[FieldCount] = {&FId,        &FFileId,    &FFileName, &numbers[0],
                                             &numbers[1], &numbers[2], &FData,     &FStreaming,
                                             &FQoS,       &FMethod,    &FText,     &FChannel};
    for (std::size_t i = 0; i < FieldCount; ++i) {
        if (i > 0) out += Delimiter;
        AppendField(out, *fields[i]);
    }
    return out;
}

void TqvtWSMessageFile::Read(std::string_view aText) {
    std::vector<std::string> f = SplitFields(aText);
    // `SplitFields` stops after thirteen fields, which is enough for this test to reject a longer
    // header without splitting all of it.
    if (f.size() != FieldCount) throw TqvtWSException(MsgErrorDecodingMessage);
    // Convert first, so that a bad number leaves the object as it was.
    const std::int64_t fileSize = TextToInt64(f[3]);
    const std::int64_t filePosition = TextToInt64(f[4]);
    const std::int32_t bufferSize = ToInt32(f[5]);
    // Nothing from here on can throw, since strings are moved and numbers copied, so the object
    // changes completely or not at all.
    FId = std::move(f[0]);
    FFileId = std::move(f[1]);
    FFileName = std::move(f[2]);
    FFileSize = fileSize;
    FFilePosition = filePosition;
    FBufferSize = bufferSize;
    FData = std::move(f[6]);
    FStreaming = std::move(f[7]);
    FQoS = std::move(f[8]);
    FMethod = std::move(f[9]);
    FText = std::move(f[10]);
    FChannel = std::move(f[11]);
}

void TqvtWSMessageFile::Clear() {
    FId.clear();
    FFileId.clear();
    FData.clear();
    FFileName.clear();
    FMethod.clear();
    FText.clear();
    FChannel.clear();
    FFileSize = 0;
    FFilePosition = 0;
    FBufferSize = 0;
    FStreaming = StreamingNames[stmNone];
    FQoS = QoSNames[qosLevel0];
}

void TqvtWSMessageFile::AssignHeader(const TqvtWSMessageFile& source) {
    FBufferSize = source.FBufferSize;
    FChannel = source.FChannel;
    FMethod = source.FMethod;
    FData = source.FData;
    FFileName = source.FFileName;
    FFilePosition = source.FFilePosition;
    FFileSize = source.FFileSize;
    FFileId = source.FFileId;
    FId = source.FId;
    FQoS = source.FQoS;
    FStreaming = source.FStreaming;
    FText = source.FText;
}

std::int64_t FilesFragmentRoom(const TqvtWSMessageFile& header) {
    // The header of a data fragment of this transfer at its longest: every
    // field that changes from fragment to fragment at its widest.
    constexpr std::size_t GuidLength = 32;
    TqvtWSMessageFile longest;
    longest.AssignHeader(header);
    // Later fragments may carry another id than this header, so at least `GuidLength` characters
    // are counted for it.
    longest.SetId(std::string(std::max(header.Id().size(), GuidLength), 'F'));
    // The minimum is the widest decimal because of its sign: 20 characters against 19 for the
    // largest 64-bit value, and 11 against 10 for the 32-bit one below.
    longest.SetFilePosition(std::numeric_limits<std::int64_t>::min());
    longest.SetBufferSize(std::numeric_limits<std::int32_t>::min());
    longest.SetStreaming(StreamingNames[stmContinueAndLast]);
    longest.SetMethod(FilesMethodFile);
    longest.SetText(std::string());
    constexpr std::int64_t LengthDigits = 10;
    // Measuring the written text, not the sum of the field lengths, also counts the delimiters and
    // any quoting of a file name with "|" in it.
    const auto needed = LengthDigits + static_cast<std::int64_t>(longest.Write().size());
    return std::max(needed, FilesHeaderReserve);
}

std::int64_t FilesLargestFragment(std::uint64_t maxMessageSize, const TqvtWSMessageFile& header) {
    const auto room = static_cast<std::uint64_t>(FilesFragmentRoom(header));
    // The subtraction below is unsigned and would wrap to a huge number if the room exceeded the
    // limit. With a limit of 65536 and a room of 4096 the result is 61440.
    if (maxMessageSize <= room) return 1;
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(maxMessageSize - room, std::numeric_limits<std::int64_t>::max()));
}

std::int32_t FilesEffectiveBufferSize(std::int32_t bufferSize, std::int64_t fileSize,
                                      std::int64_t largest) {
    // With `largest` 61440, a request for 1000 stays 1000. A request for 0 gives 0 for a file of
    // 50000 bytes and 61440 for one of 100000. A request for 70000 gives 61440 even for a small
    // file, since the next test applies to requests of 0 or less.
    if (bufferSize > 0 && bufferSize <= largest) return bufferSize;
    if (bufferSize <= 0 && fileSize <= largest) return 0;
    // The lower bound of 1 keeps the result from becoming 0, which would mean the whole file in
    // one fragment; the upper bound keeps the cast from overflowing.
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(largest, 1, std::numeric_limits<std::int32_t>::max()));
}

std::string WriteFilesMessage(const TqvtWSMessageFile& header, std::string_view payload) {
    std::string stream(payload);
    WriteStreamTextHeader(header.Write(), stream);
    return stream;
}

void ReadFilesMessage(std::string& stream, TqvtWSMessageFile& header) {
    std::string text;
    // The header text is cut off the stream before it is parsed, so a parse error leaves the
    // stream already shortened.
    ReadStreamTextHeader(stream, text);
    header.Read(text);
}

std::size_t ReadFilesMessage(std::string_view stream, TqvtWSMessageFile& header) {
    std::string text;
    const std::size_t payload = ReadStreamTextHeader(stream, text);
    // Parsed from the separate copy in `text`; the payload offset reaches the caller only if this
    // succeeds.
    header.Read(text);
    return payload;
}

}  // namespace qvt
