/*
 * Negotiates payload compression with the peer and then runs each payload through raw zlib deflate
 * in memory. The container writes the offer or answer header lines and activates at most one
 * extension from the peer's list. Frames then pass through the adapter at the end to the active
 * extension, which picks window and context settings by role and hands the bytes to its sending or
 * receiving state. Both states keep a plaintext history that links one message to the next, so
 * frames must be passed in wire order, and the history stays useful only while both ends have
 * processed the same messages.
 */
#include "core/codec/qvtWebSocket_Extensions.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <memory>

#include "core/codec/qvtWebSocket_Const.h"

namespace qvt {

namespace {

// FIN is 0x80 and the opcode sits in the low four bits of the same byte, so setting or testing
// this bit leaves both untouched.
constexpr std::uint8_t Rsv1Bit = 0x40;
constexpr std::size_t HistorySize = 32768;             // the largest deflate window
constexpr std::size_t DeflateOutputStep = 512 * 1024;  // output gathered per deflate step
constexpr std::size_t InflateOutputStep = 32768;
constexpr std::size_t ZlibInputStep = 512 * 1024;  // keeps avail_in within uInt
// RFC 7692 §7.2.1: a sync flush ends with an empty stored block, whose
// 00 00 FF FF the sender removes from the final frame; the receiver puts it
// back (§7.2.2), and we add the empty final block 03 00 so that inflate can
// tell a complete message from a truncated one.
constexpr std::array<unsigned char, 4> SyncMarker = {0x00, 0x00, 0xFF, 0xFF};
constexpr std::array<unsigned char, 6> InflateTail = {0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00};

constexpr char PerMessageDeflateName[] = "permessage-deflate";
constexpr char DeflateFrameName[] = "x-webkit-deflate-frame";
constexpr char HeaderPrefix[] = "Sec-WebSocket-Extensions: ";
constexpr char ClientMaxWindowBitsParam[] = "client_max_window_bits";
constexpr char ClientNoContextTakeoverParam[] = "client_no_context_takeover";
constexpr char ServerMaxWindowBitsParam[] = "server_max_window_bits";
constexpr char ServerNoContextTakeoverParam[] = "server_no_context_takeover";

/// Appends ";name" or ";name=value" to a header value.
void AppendParam(std::string& header, std::string_view name) {
    header += ';';
    header += name;
}
void AppendParam(std::string& header, std::string_view name, int value) {
    AppendParam(header, name);
    header += '=';
    header += std::to_string(value);
}

/// `format` with its one "%s" replaced by `argument`.
std::string FormatText(std::string_view format, std::string_view argument) {
    // Without a "%s" the search gives npos, substr copies the whole format and the function
    // returns early. Going on would compute npos + 2, which wraps to 1 and would append most of
    // the text a second time.
    const std::size_t at = format.find("%s");
    std::string text;
    text.append(format.substr(0, at));
    if (at == std::string_view::npos) return text;
    text.append(argument);
    text.append(format.substr(at + 2));
    return text;
}

Bytef* ToBytef(const char* data) {
    // zlib's next_in is not const-qualified although it only reads through it.
    return reinterpret_cast<Bytef*>(const_cast<char*>(data));
}

// Keeps the newest 32768 plaintext bytes, enough for the largest window; with a smaller window
// zlib uses just the tail of a longer dictionary. Example: 30000 bytes of history plus 5000 new
// ones make 35000, so the oldest 2232 are erased.
void AppendHistory(std::string& history, std::string_view plain) {
    // The new text alone fills the window here, so older history can no longer be referenced and
    // is replaced instead of being grown first and cut afterwards.
    if (plain.size() >= HistorySize) {
        history.assign(plain.substr(plain.size() - HistorySize));
        return;
    }
    history += plain;
    if (history.size() > HistorySize) history.erase(0, history.size() - HistorySize);
}

bool EndsWithSyncMarker(const std::string& data) {
    // The size test must come first: on shorter data the start pointer would lie before the
    // buffer.
    return data.size() >= SyncMarker.size() &&
           std::equal(SyncMarker.begin(), SyncMarker.end(),
                      reinterpret_cast<const unsigned char*>(data.data()) + data.size() -
                          SyncMarker.size());
}

/// Runs `input` through an inflate stream, appending to `output` while it
/// stays within `maxSize`. Input after the end of the deflate data is ignored
/// (RFC 7692 §7.2.3.4 allows a final block followed by more bytes).
TInflateResult PumpInflate(z_stream& stream, std::string_view input, std::string& output,
                           std::size_t maxSize, bool& ended) {
    std::array<char, InflateOutputStep> buffer;
    std::size_t offset = 0;
    bool outputFull = false;
    // Three things keep the loop going: input not yet handed over, input zlib has not consumed,
    // and a full output buffer, after which zlib may still hold output although its input is used
    // up. Once `ended` is set, nothing more is read, also in later calls for the same message.
    while (!ended && (offset < input.size() || stream.avail_in != 0 || outputFull)) {
        if (stream.avail_in == 0 && offset < input.size()) {
            const std::size_t piece = std::min(ZlibInputStep, input.size() - offset);
            stream.next_in = ToBytef(input.data() + offset);
            stream.avail_in = static_cast<uInt>(piece);
            offset += piece;
        }
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
        stream.avail_out = static_cast<uInt>(buffer.size());
        const int rc = inflate(&stream, Z_NO_FLUSH);
        // Compared below with the room left under the limit. With maxSize 100000 and 98304 bytes
        // kept, the room is 1696, so a further full buffer of 32768 gives TooBig and is not
        // appended. The inner min keeps the unsigned subtraction from wrapping.
        const std::size_t got = buffer.size() - stream.avail_out;
        // A few bytes may inflate to gigabytes: stop at the limit, before
        // keeping the piece that would pass it.
        if (got > maxSize - std::min(maxSize, output.size())) return TInflateResult::TooBig;
        output.append(buffer.data(), got);
        outputFull = stream.avail_out == 0;
        if (rc == Z_STREAM_END) {
            ended = true;
        } else if (rc == Z_BUF_ERROR) {
            // Z_BUF_ERROR means no progress was possible. That is harmless when the extra round
            // after an exactly filled buffer finds nothing left to write, but with input still
            // waiting the stream is stuck.
            if (stream.avail_in != 0) return TInflateResult::Failed;
        } else if (rc != Z_OK) {
            return TInflateResult::Failed;
        }
    }
    // The stream can outlive this call while the payload buffer is replaced, so it must not keep a
    // pointer into it. This also drops bytes that followed a final block.
    stream.next_in = nullptr;
    stream.avail_in = 0;
    return TInflateResult::Ok;
}

bool EqualsTextCI(std::string_view a, std::string_view b) {
    // The size test guards the three-iterator std::equal, which would otherwise read past a
    // shorter `b`. Only A to Z are folded, so the result does not depend on the locale.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

bool ContainsTextCI(std::string_view text, std::string_view sub) {
    if (sub.size() > text.size()) return false;
    for (std::size_t i = 0; i + sub.size() <= text.size(); ++i) {
        if (EqualsTextCI(text.substr(i, sub.size()), sub)) return true;
    }
    return false;
}

std::string_view Trim(std::string_view text) {
    // The unsigned cast matters: where char is signed, bytes from 0x80 up would be negative and
    // count as blank. Control characters are trimmed together with spaces.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

[[noreturn]] void RaiseInvalidWindowBits(long long value) {
    char text[64];
    // Both callers pass values that fit an int: one takes an int, the other has already refused
    // larger magnitudes, so the cast keeps the number shown in the message exact.
    std::snprintf(text, sizeof text, MsgInvalidWindowBits, static_cast<int>(value));
    throw TqvtWSException(text);
}

void CheckWindowBits(int value) {
    if (value < 8 || value > 15) RaiseInvalidWindowBits(value);
}

/// A window-bits parameter value: an optionally signed decimal integer.
int ParseWindowBits(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    // The sign is accepted so that "-8" is reported as a bad window size and not as a bad number;
    // "+12" gives 12.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    long long value = 0;
    bool valid = !digits.empty();
    for (char c : digits) {
        // Testing the value before the multiplication keeps it far from overflow: at most
        // 2147483647 * 10 + 9 is ever computed, however many digits the peer sends.
        if (c < '0' || c > '9' || value > std::numeric_limits<int>::max()) {
            valid = false;
            break;
        }
        value = value * 10 + (c - '0');
    }
    // The loop tests the value before adding a digit, so the result of the last digit is tested
    // here. Empty text, a lone sign, "abc" and 99999999999 end in EConvertError, while 16 passes
    // and fails the range check below.
    if (!valid || value > std::numeric_limits<int>::max()) {
        throw EConvertError(FormatText(MsgInvalidInteger, text));
    }
    value = negative ? -value : value;
    if (value < 8 || value > 15) RaiseInvalidWindowBits(value);
    return static_cast<int>(value);
}

}  // namespace

// ---------------------------------------------------------------------------
// Deflate and inflate sides

namespace detail {

void TDeflateEnd::operator()(z_stream_s* stream) const {
    // deflateEnd frees what zlib allocated inside the stream, so it must run before the struct
    // itself is deleted. The deleter sees only streams whose initialization succeeded, because
    // Compress hands ownership over after that.
    deflateEnd(stream);
    std::default_delete<z_stream_s>()(stream);
}

void TInflateEnd::operator()(z_stream_s* stream) const {
    // Same order as on the sending side: zlib's inner memory first, then the struct.
    inflateEnd(stream);
    std::default_delete<z_stream_s>()(stream);
}

// Opens a stream on the first frame, feeds the payload through it with sync flushes and collects
// the output in a separate string. `payload` must stay plaintext until the end, because the
// history is taken from it. Level, memory level and window are read only when a stream is opened,
// so they cannot change within a message.
bool TDeflateState::Compress(std::string& payload, bool firstFrame, bool finalFrame,
                             const TDeflateSettings& settings) {
    if (firstFrame || !FStream) {
        // Also discards a stream left open by a message that never reached its final frame.
        FStream.reset();
        // make_unique zeroes the struct, which zlib needs: null allocator fields select its
        // default allocators, and an avail_out of 0 makes the loop below fetch its first output
        // buffer. A plain unique_ptr holds it until deflateInit2 succeeds, so that a failure does
        // not lead to deflateEnd.
        auto stream = std::make_unique<z_stream_s>();
        // zlib refuses a 256-byte window for raw deflate; a 512-byte window
        // never emits a distance above 250, so a peer with 8 bits reads it.
        const int bits = std::max(settings.WindowBits, 9);
        // The negative window bits ask for raw deflate, without the zlib header and checksum.
        if (deflateInit2(stream.get(), settings.Level, Z_DEFLATED, -bits, settings.MemLevel,
                         Z_DEFAULT_STRATEGY) != Z_OK) {
            return false;
        }
        FStream.reset(stream.release());
        // The stream is closed after each message, so context takeover cannot rely on its window.
        // The plaintext history is loaded as a preset dictionary instead, which lets the new
        // stream refer back to earlier messages. Without takeover the peer starts with an empty
        // window, so references to older text would be unreadable for it.
        if (!settings.ContextTakeover) {
            FHistory.clear();
        } else if (!FHistory.empty() &&
                   deflateSetDictionary(FStream.get(), ToBytef(FHistory.data()),
                                        static_cast<uInt>(FHistory.size())) != Z_OK) {
            FStream.reset();
            return false;
        }
    }
    z_stream& stream = *FStream;

    std::string output;
    // A first step that fits the usual output keeps small messages from
    // allocating a whole step; incompressible data still fits deflateBound.
    std::size_t step =
        std::min(DeflateOutputStep,
                 static_cast<std::size_t>(deflateBound(
                     &stream, static_cast<uLong>(std::min(payload.size(), ZlibInputStep)))) +
                     64);
    std::size_t offset = 0;
    // The body runs at least once, so an empty payload still reaches deflate and gets its flush.
    // Longer payloads go in pieces of 512 KB, each flushed in turn.
    do {
        const std::size_t piece = std::min(ZlibInputStep, payload.size() - offset);
        stream.next_in = ToBytef(payload.data() + offset);
        stream.avail_in = static_cast<uInt>(piece);
        offset += piece;
        // A sync flush is complete when deflate returns with output space left.
        do {
            // Space is added only when the former space is used up, so the written bytes stay
            // contiguous across pieces. resize may move the string, which is why next_out is
            // computed anew from its current data.
            if (stream.avail_out == 0) {
                const std::size_t used = output.size();
                output.resize(used + step);
                stream.next_out = reinterpret_cast<Bytef*>(output.data() + used);
                stream.avail_out = static_cast<uInt>(step);
                step = DeflateOutputStep;
            }
            // Z_BUF_ERROR: nothing to do, e.g. an empty frame right after a flush.
            const int rc = deflate(&stream, Z_SYNC_FLUSH);
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                FStream.reset();
                return false;
            }
        } while (stream.avail_in != 0 || stream.avail_out == 0);
    } while (offset < payload.size());
    // Cuts the unused end of the last buffer: with 200 bytes provided and avail_out at 150, 50
    // remain.
    output.erase(output.size() - std::min<std::size_t>(output.size(), stream.avail_out));
    // The output string is about to be given away. Leaving avail_out at 0 makes the next frame of
    // the message start with a buffer of its own instead of writing into this one.
    stream.next_out = nullptr;
    stream.avail_out = 0;

    // Done for each frame while `payload` still holds plaintext. The open stream has its own
    // window for the current message; this copy serves the next one.
    if (settings.ContextTakeover) AppendHistory(FHistory, payload);
    // A frame that is not final keeps its marker, since the following frame continues the same
    // deflate stream.
    if (finalFrame) {
        FStream.reset();
        // An empty message in a single frame flushes to 00 00 00 FF FF; removing the marker leaves
        // the single byte 00.
        if (EndsWithSyncMarker(output)) {
            output.erase(output.size() - SyncMarker.size());
        } else if (output.empty() && !firstFrame) {
            // zlib emits nothing for an empty frame right after a flush, but
            // the receiver appends 00 00 FF FF to whatever the final frame
            // ends with: give it the header byte of an empty stored block, as
            // RFC 7692 §7.2.3.6 does for an empty message.
            output.assign(1, '\0');
        } else {
            return false;
        }
    }
    payload = std::move(output);
    return true;
}

void TDeflateState::Release() {
    FStream.reset();
    // Swapping with a temporary gives the buffer back, whereas clear() may keep the capacity
    // allocated.
    std::string().swap(FHistory);
}

void TInflateState::Release() {
    FStream.reset();
    FEnded = false;
    std::string().swap(FHistory);
}

TInflateResult TInflateState::Decompress(std::string& payload, bool firstFrame, bool finalFrame,
                                         int windowBits, bool contextTakeover,
                                         std::size_t maxSize) {
    // An empty message may come as no deflate data at all; that is not worth
    // a failure (RFC 7692 §7.2.3.6 sends it as one 00 byte).
    if (firstFrame && finalFrame && payload.empty()) {
        // Drops a stream that an unfinished message may have left. The history stays as it is,
        // since an empty message adds nothing to it.
        FStream.reset();
        return TInflateResult::Ok;
    }
    if (firstFrame || !FStream) {
        FStream.reset();
        // The flag belongs to the stream: left over from the previous message, it would make
        // PumpInflate skip all the new input.
        FEnded = false;
        auto stream = std::make_unique<z_stream_s>();
        // As when sending, negative bits select raw deflate, and ownership passes to FStream only
        // after success. The window must be at least the one the peer compresses with, or its
        // longer distances are refused.
        if (inflateInit2(stream.get(), -windowBits) != Z_OK) return TInflateResult::Failed;
        FStream.reset(stream.release());
        // Mirrors the sender: the dictionary has to hold the same plaintext the peer's compressor
        // could refer to, or its back references would fail or yield wrong bytes.
        if (!contextTakeover) {
            FHistory.clear();
        } else if (!FHistory.empty() &&
                   inflateSetDictionary(FStream.get(), ToBytef(FHistory.data()),
                                        static_cast<uInt>(FHistory.size())) != Z_OK) {
            FStream.reset();
            return TInflateResult::Failed;
        }
    }

    std::string output;
    // `output` starts empty on each call, so maxSize bounds the plaintext of this frame and not
    // the sum over a fragmented message.
    TInflateResult result = PumpInflate(*FStream, payload, output, maxSize, FEnded);
    if (result == TInflateResult::Ok && finalFrame) {
        // The tail goes through the same stream and counts against the same limit. If the data
        // already ended with a final block of its own, FEnded is set and the call does nothing.
        result = PumpInflate(
            *FStream,
            std::string_view(reinterpret_cast<const char*>(InflateTail.data()), InflateTail.size()),
            output, maxSize, FEnded);
        // Without a final block even after the tail, the message was cut short.
        if (result == TInflateResult::Ok && !FEnded) result = TInflateResult::Failed;
    }
    // A stream is kept only between the frames of a message that is going well. After a failure
    // the history lacks this frame and no longer matches the peer's.
    if (result != TInflateResult::Ok || finalFrame) FStream.reset();
    if (result != TInflateResult::Ok) return result;
    // Takes the decompressed text, as the sender stores its text before compression, so both
    // histories stay equal.
    if (contextTakeover) AppendHistory(FHistory, output);
    payload = std::move(output);
    return result;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// TqvtWSExtension_Base

std::string TqvtWSExtension_Base::GetHeaderExtension() const {
    std::string header(HeaderPrefix);
    header += FHeaderExtension;
    return header;
}

bool TqvtWSExtension_Base::DecodeExtension(std::string_view /*aExtension*/) {
    return false;
}

void TqvtWSExtension_Base::DecodeHeader(std::uint8_t aByte) {
    // An inactive extension keeps its flag unchanged. For an active one the value holds until the
    // first byte of the next message is decoded.
    if (FActive) FMessageCompressed = (aByte & Rsv1Bit) != 0;
}

void TqvtWSExtension_Base::EncodeHeader(std::uint8_t& aByte) const {
    if (FActive) aByte = static_cast<std::uint8_t>(aByte | Rsv1Bit);
}

void TqvtWSExtension_Base::Assign(const TqvtWSExtension_Base& source) {
    FEnabled = source.FEnabled;
}

// ---------------------------------------------------------------------------
// TqvtWSExtension_PerMessage_Deflate

void TqvtWSExtension_PerMessage_Deflate::SetClientMaxWindowBits(int value) {
    // Checked before storing, so a refused value leaves the former setting in place.
    CheckWindowBits(value);
    FClientMaxWindowBits = value;
}

void TqvtWSExtension_PerMessage_Deflate::SetServerMaxWindowBits(int value) {
    CheckWindowBits(value);
    FServerMaxWindowBits = value;
}

void TqvtWSExtension_PerMessage_Deflate::SetMemLevel(int value) {
    // Clamped rather than refused, unlike the window sizes: 0 becomes 1 and 12 becomes 9.
    FMemLevel = std::clamp(value, 1, MAX_MEM_LEVEL);
}

std::string TqvtWSExtension_PerMessage_Deflate::GetName() const {
    std::string name(PerMessageDeflateName);
    // In client mode the bare parameter must stay last in the name, because GetHeaderExtension
    // appends "=" and the number directly behind it.
    if (FMode == appClient) {
        name += "; ";
        name += ClientMaxWindowBitsParam;
    }
    return name;
}

std::string TqvtWSExtension_PerMessage_Deflate::GetHeaderExtension() const {
    // In the other modes the line is an answer, made from the value that DecodeExtension stored.
    if (FMode != appClient) return TqvtWSExtension_Base::GetHeaderExtension();
    // Example: a client window of 10 with server_no_context_takeover set gives
    // "permessage-deflate; client_max_window_bits=10;server_no_context_takeover" after the prefix.
    // Window sizes of 15 are the default and are not spelled out as numbers.
    std::string offer(HeaderPrefix);
    offer += GetName();
    // The name already offers the parameter bare; a window of our own gives
    // it its value instead, since a server must decline an offer that names
    // a parameter twice (RFC 7692 §7.1).
    if (FClientMaxWindowBits != 15) {
        offer += '=';
        offer += std::to_string(FClientMaxWindowBits);
    }
    if (FClientNoContextTakeOver) AppendParam(offer, ClientNoContextTakeoverParam);
    if (FServerMaxWindowBits != 15) {
        AppendParam(offer, ServerMaxWindowBitsParam, FServerMaxWindowBits);
    }
    if (FServerNoContextTakeOver) AppendParam(offer, ServerNoContextTakeoverParam);
    return offer;
}

bool TqvtWSExtension_PerMessage_Deflate::DecodeExtension(std::string_view aExtension) {
    if (!ContainsTextCI(aExtension, PerMessageDeflateName)) return false;
    // The agreed value is built while parsing. A server given "permessage-deflate;
    // client_max_window_bits; server_max_window_bits=10" ends with
    // "permessage-deflate;client_max_window_bits=15;server_max_window_bits=10" if its own client
    // window is 15, and then compresses with 10 bits.
    std::string header = GetName();
    bool clientWindowSeen = false;
    bool clientNoContextSeen = false;
    bool serverWindowSeen = false;
    bool serverNoContextSeen = false;

    std::string_view rest = aExtension;
    for (;;) {
        const std::size_t semicolon = rest.find(';');
        // The first element is normally the extension's own name. It matches none of the
        // parameters below and falls through, as do unknown parameters. On the last element npos
        // makes substr take the whole rest.
        const std::string_view element = Trim(rest.substr(0, semicolon));
        const std::size_t equals = element.find('=');
        const std::string_view name = Trim(element.substr(0, equals));
        const bool hasValue = equals != std::string_view::npos;
        const std::string_view value =
            hasValue ? Trim(element.substr(equals + 1)) : std::string_view();

        if (EqualsTextCI(name, ClientMaxWindowBitsParam)) {
            clientWindowSeen = true;
            // A value from the peer replaces the local setting; a bare parameter leaves it, and
            // the answer then states the local number.
            if (hasValue) FClientMaxWindowBits = ParseWindowBits(value);
            AppendParam(header, ClientMaxWindowBitsParam, FClientMaxWindowBits);
        } else if (EqualsTextCI(name, ClientNoContextTakeoverParam)) {
            clientNoContextSeen = true;
            FClientNoContextTakeOver = true;
            AppendParam(header, ClientNoContextTakeoverParam);
        } else if (EqualsTextCI(name, ServerMaxWindowBitsParam)) {
            serverWindowSeen = true;
            if (hasValue) FServerMaxWindowBits = ParseWindowBits(value);
            AppendParam(header, ServerMaxWindowBitsParam, FServerMaxWindowBits);
        } else if (EqualsTextCI(name, ServerNoContextTakeoverParam)) {
            serverNoContextSeen = true;
            FServerNoContextTakeOver = true;
            AppendParam(header, ServerNoContextTakeoverParam);
        }
        if (semicolon == std::string_view::npos) break;
        rest.remove_prefix(semicolon + 1);
    }

    // What the peer compresses with is only what the header says: a window or
    // a context reset that this end wanted but the peer never agreed to must
    // not be assumed when inflating (RFC 7692 §7.1.1, §7.1.2).
    if (FMode == appClient) {
        // Example: this client asked for a server window of 10, but the answer does not mention
        // it. The server may then use distances up to 32768, which an inflate window of 10 bits
        // could not resolve.
        if (!serverWindowSeen) FServerMaxWindowBits = 15;
        if (!serverNoContextSeen) FServerNoContextTakeOver = false;
    } else {
        if (!clientWindowSeen) FClientMaxWindowBits = 15;
        if (!clientNoContextSeen) FClientNoContextTakeOver = false;
    }
    // Stored only once the whole item has been parsed, so a throw on a bad window size leaves the
    // former header value.
    FHeaderExtension = std::move(header);
    return true;
}

bool TqvtWSExtension_PerMessage_Deflate::CompressPart(std::string& aStream, bool aFirst,
                                                      bool aFinal) {
    // Each end compresses with the parameters named after its own role. A mode other than
    // appClient counts as server. Level 1 is zlib's fastest, and the no-takeover flag is inverted
    // because the settings ask whether context is kept.
    const bool server = FMode != appClient;
    const detail::TDeflateSettings settings{
        1, FMemLevel, server ? FServerMaxWindowBits : FClientMaxWindowBits,
        !(server ? FServerNoContextTakeOver : FClientNoContextTakeOver)};
    return FInfStream.Compress(aStream, aFirst, aFinal, settings);
}

TInflateResult TqvtWSExtension_PerMessage_Deflate::DecompressPart(std::string& aStream, bool aFirst,
                                                                  bool aFinal,
                                                                  std::size_t maxSize) {
    // The roles are crossed compared with CompressPart: a server inflates with the client's window
    // and takeover flag, since those describe how the peer compressed.
    const bool server = FMode != appClient;
    return FDefStream.Decompress(
        aStream, aFirst, aFinal, server ? FClientMaxWindowBits : FServerMaxWindowBits,
        !(server ? FClientNoContextTakeOver : FServerNoContextTakeOver), maxSize);
}

void TqvtWSExtension_PerMessage_Deflate::Assign(const TqvtWSExtension_Base& source) {
    const auto* other = dynamic_cast<const TqvtWSExtension_PerMessage_Deflate*>(&source);
    // A source of another kind shares only the base setting, so just `Enabled` is copied.
    if (other == nullptr) {
        TqvtWSExtension_Base::Assign(source);
        return;
    }
    FMode = other->FMode;
    FEnabled = other->FEnabled;
    FClientMaxWindowBits = other->FClientMaxWindowBits;
    FClientNoContextTakeOver = other->FClientNoContextTakeOver;
    FServerMaxWindowBits = other->FServerMaxWindowBits;
    FServerNoContextTakeOver = other->FServerNoContextTakeOver;
}

bool TqvtWSExtension_PerMessage_Deflate::SameSettings(const TqvtWSExtension_Base& other) const {
    const auto* same = dynamic_cast<const TqvtWSExtension_PerMessage_Deflate*>(&other);
    if (same == nullptr) return TqvtWSExtension_Base::SameSettings(other);
    // Compares exactly the fields that Assign copies; a new setting has to be added to both, or
    // changes to it go unnoticed.
    return FMode == same->FMode && FEnabled == same->FEnabled &&
           FClientMaxWindowBits == same->FClientMaxWindowBits &&
           FClientNoContextTakeOver == same->FClientNoContextTakeOver &&
           FServerMaxWindowBits == same->FServerMaxWindowBits &&
           FServerNoContextTakeOver == same->FServerNoContextTakeOver;
}

void TqvtWSExtension_PerMessage_Deflate::ReleaseState() {
    FInfStream.Release();
    FDefStream.Release();
}

// ---------------------------------------------------------------------------
// TqvtWSExtension_DeflateFrame

void TqvtWSExtension_DeflateFrame::SetWindowBits(int value) {
    CheckWindowBits(value);
    FWindowBits = value;
}

std::string TqvtWSExtension_DeflateFrame::GetName() const {
    return DeflateFrameName;
}

bool TqvtWSExtension_DeflateFrame::DecodeExtension(std::string_view aExtension) {
    return ContainsTextCI(aExtension, DeflateFrameName);
}

std::string TqvtWSExtension_DeflateFrame::GetHeaderExtension() const {
    return std::string(HeaderPrefix) + DeflateFrameName;
}

bool TqvtWSExtension_DeflateFrame::CompressPart(std::string& aStream, bool /*aFirst*/,
                                                bool /*aFinal*/) {
    // Passing true for both flags opens and closes a stream for each frame. The final true keeps
    // the history, so a frame may still refer to earlier ones and the receiver must inflate them
    // in order. Memory level 1 is zlib's smallest.
    return FInfStream.Compress(aStream, true, true, {Z_DEFAULT_COMPRESSION, 1, FWindowBits, true});
}

TInflateResult TqvtWSExtension_DeflateFrame::DecompressPart(std::string& aStream, bool /*aFirst*/,
                                                            bool /*aFinal*/, std::size_t maxSize) {
    // Mirrors CompressPart with the same window size, as this extension has one setting for both
    // directions.
    return FDefStream.Decompress(aStream, true, true, FWindowBits, true, maxSize);
}

void TqvtWSExtension_DeflateFrame::Assign(const TqvtWSExtension_Base& source) {
    const auto* other = dynamic_cast<const TqvtWSExtension_DeflateFrame*>(&source);
    if (other == nullptr) {
        TqvtWSExtension_Base::Assign(source);
        return;
    }
    FMode = other->FMode;
    FEnabled = other->FEnabled;
    FWindowBits = other->FWindowBits;
}

bool TqvtWSExtension_DeflateFrame::SameSettings(const TqvtWSExtension_Base& other) const {
    const auto* same = dynamic_cast<const TqvtWSExtension_DeflateFrame*>(&other);
    if (same == nullptr) return TqvtWSExtension_Base::SameSettings(other);
    return FMode == same->FMode && FEnabled == same->FEnabled && FWindowBits == same->FWindowBits;
}

void TqvtWSExtension_DeflateFrame::ReleaseState() {
    FInfStream.Release();
    FDefStream.Release();
}

// ---------------------------------------------------------------------------
// TqvtWSExtensions

void TqvtWSExtensions::Assign(const TqvtWSExtensions& source) {
    // Sets a common mode first; the two calls below then copy the mode each source extension holds
    // itself.
    SetMode(source.FMode);
    FDeflateFrame.Assign(source.FDeflateFrame);
    FPerMessage_Deflate.Assign(source.FPerMessage_Deflate);
}

bool TqvtWSExtensions::SameSettings(const TqvtWSExtensions& source) const {
    return FMode == source.FMode && FDeflateFrame.SameSettings(source.FDeflateFrame) &&
           FPerMessage_Deflate.SameSettings(source.FPerMessage_Deflate);
}

void TqvtWSExtensions::SetMode(TwsApplicationMode value) {
    FMode = value;
    FDeflateFrame.SetMode(value);
    FPerMessage_Deflate.SetMode(value);
}

bool TqvtWSExtensions::Compression() const {
    return FPerMessage_Deflate.Active() || FDeflateFrame.Active();
}

std::vector<std::string> TqvtWSExtensions::List() const {
    std::vector<std::string> names;
    if (FPerMessage_Deflate.Active()) names.emplace_back(PerMessageDeflateName);
    if (FDeflateFrame.Active()) names.emplace_back(DeflateFrameName);
    return names;
}

void TqvtWSExtensions::WriteHeader(std::vector<std::string>& aHeader) const {
    const bool offer = FMode == appClient;
    for (const TqvtWSExtension_Base* extension :
         {static_cast<const TqvtWSExtension_Base*>(&FPerMessage_Deflate),
          static_cast<const TqvtWSExtension_Base*>(&FDeflateFrame)}) {
        // A client writes its lines before anything is active, so it goes by what is enabled; an
        // answer may name only what was negotiated. When both are enabled, permessage-deflate
        // comes first and is thereby preferred.
        if (offer ? extension->Enabled() : extension->Active()) {
            aHeader.push_back(extension->GetHeaderExtension());
        }
    }
}

void TqvtWSExtensions::DecodeExtensions(std::string_view aExtensions) {
    std::string_view rest = aExtensions;
    for (;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        // Both extensions set RSV1 and compress the same payloads, so only the
        // first one that the list names may become active (RFC 6455 §9.1: the
        // list is in order of preference).
        if (!Compression()) {
            // DecodeExtension changes settings, so the order of tests matters: a disabled
            // extension is never asked. With both enabled, "x-webkit-deflate-frame,
            // permessage-deflate" activates the first, and the second item is not parsed at all.
            if (FPerMessage_Deflate.Enabled() && FPerMessage_Deflate.DecodeExtension(item)) {
                FPerMessage_Deflate.SetActive(true);
            } else if (FDeflateFrame.Enabled() && FDeflateFrame.DecodeExtension(item)) {
                FDeflateFrame.SetActive(true);
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    FExtensionNegotiated = Compression();
}

void TqvtWSExtensions::EncodeHeader(std::uint8_t& aByte) const {
    FPerMessage_Deflate.EncodeHeader(aByte);
    FDeflateFrame.EncodeHeader(aByte);
}

void TqvtWSExtensions::DecodeHeader(std::uint8_t aByte) {
    FPerMessage_Deflate.DecodeHeader(aByte);
    FDeflateFrame.DecodeHeader(aByte);
}

void TqvtWSExtensions::WriteStream(std::string& aStream) {
    for (TqvtWSExtension_Base* extension :
         {static_cast<TqvtWSExtension_Base*>(&FPerMessage_Deflate),
          static_cast<TqvtWSExtension_Base*>(&FDeflateFrame)}) {
        if (extension->Active() && !extension->InflateFrame(aStream)) {
            throw TqvtWSException(MsgErrorInflatingFrame);
        }
    }
}

void TqvtWSExtensions::ReadStream(std::string& aStream, std::size_t maxSize) {
    for (TqvtWSExtension_Base* extension :
         {static_cast<TqvtWSExtension_Base*>(&FPerMessage_Deflate),
          static_cast<TqvtWSExtension_Base*>(&FDeflateFrame)}) {
        // The flag comes from DecodeHeader, which must have seen the message's first byte before.
        // A message without RSV1 passes through unchanged even when compression was negotiated.
        if (!extension->Active() || !extension->MessageCompressed()) continue;
        switch (extension->DeflateFrame(aStream, maxSize)) {
            case TInflateResult::Ok:
                break;
            case TInflateResult::Failed:
                throw TqvtWSException(MsgErrorDeflatingFrame);
            case TInflateResult::TooBig:
                throw TqvtWSInflateTooBig(MsgInflatedMessageTooBig);
        }
    }
}

void TqvtWSExtensions::ReleaseState() {
    FPerMessage_Deflate.ReleaseState();
    FDeflateFrame.ReleaseState();
}

// ---------------------------------------------------------------------------
// TExtensionsFrameCompression

namespace detail {

bool TExtensionsFrameCompression::Rsv1Allowed() const {
    return FExtensions.Compression();
}

void TExtensionsFrameCompression::BeginMessage(bool compressed) {
    // Builds a header byte with just the RSV1 bit, so the flag takes the same path as one read
    // from a raw frame byte.
    FExtensions.DecodeHeader(compressed ? Rsv1Bit : 0);
}

// The result tells the caller whether this frame carries RSV1. For a message of three frames
// permessage-deflate gives true, false, false, and the frame-wise extension gives true three
// times.
bool TExtensionsFrameCompression::CompressFrame(std::string& payload, bool firstFrame,
                                                bool finalFrame) {
    if (FExtensions.PerMessage_Deflate().Active()) {
        if (!FExtensions.PerMessage_Deflate().CompressPart(payload, firstFrame, finalFrame)) {
            throw TqvtWSException(MsgErrorInflatingFrame);
        }
        // RFC 7692 §6.1: RSV1 on the first frame of the message only.
        return firstFrame;
    }
    if (FExtensions.DeflateFrame().Active()) {
        if (!FExtensions.DeflateFrame().CompressPart(payload, firstFrame, finalFrame)) {
            throw TqvtWSException(MsgErrorInflatingFrame);
        }
        return true;
    }
    // Nothing was negotiated: the payload is untouched and goes out without RSV1.
    return false;
}

TDecompressResult TExtensionsFrameCompression::DecompressFrame(std::string& payload,
                                                               bool firstFrame, bool finalFrame,
                                                               std::size_t maxSize) {
    // Starting from Failed means that a frame passed in without an active extension is reported as
    // an error and not returned as if it were plaintext. The message flag is not consulted here,
    // so the caller passes only frames of compressed messages.
    TInflateResult result = TInflateResult::Failed;
    if (FExtensions.PerMessage_Deflate().Active()) {
        result = FExtensions.PerMessage_Deflate().DecompressPart(payload, firstFrame, finalFrame,
                                                                 maxSize);
    } else if (FExtensions.DeflateFrame().Active()) {
        result =
            FExtensions.DeflateFrame().DecompressPart(payload, firstFrame, finalFrame, maxSize);
    }
    switch (result) {
        case TInflateResult::Ok:
            return TDecompressResult::Ok;
        case TInflateResult::TooBig:
            return TDecompressResult::TooBig;
        case TInflateResult::Failed:
            break;
    }
    return TDecompressResult::Failed;
}

}  // namespace detail

}  // namespace qvt
