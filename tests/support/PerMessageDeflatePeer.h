// The compressing side of a permessage-deflate peer, written with zlib
// directly so tests do not check the library's codec with itself: raw deflate
// with the trailing 00 00 FF FF removed, and the check that a server's answer
// is one RFC 7692 allows for the offer it answers.
#pragma once

#include <zlib.h>

#include <cctype>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qvt::test {

inline constexpr char DeflateTail[] = {'\x00', '\x00', '\xFF', '\xFF'};

/// Compresses messages of one direction; the context carries over between
/// messages unless `noContextTakeover`.
class TRawDeflate {
public:
    TRawDeflate(int windowBits, bool noContextTakeover) : FNoContextTakeover(noContextTakeover) {
        if (deflateInit2(&FStream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -windowBits, 8,
                         Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::runtime_error("deflateInit2");
        }
    }
    ~TRawDeflate() { deflateEnd(&FStream); }
    TRawDeflate(const TRawDeflate&) = delete;
    TRawDeflate& operator=(const TRawDeflate&) = delete;

    std::string Compress(std::string_view message) {
        if (FNoContextTakeover) deflateReset(&FStream);
        std::string out;
        FStream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
        FStream.avail_in = static_cast<uInt>(message.size());
        char chunk[16384];
        do {
            FStream.next_out = reinterpret_cast<Bytef*>(chunk);
            FStream.avail_out = sizeof chunk;
            if (deflate(&FStream, Z_SYNC_FLUSH) == Z_STREAM_ERROR) {
                throw std::runtime_error("deflate");
            }
            out.append(chunk, sizeof chunk - FStream.avail_out);
        } while (FStream.avail_out == 0);
        if (!out.ends_with(std::string_view(DeflateTail, 4))) throw std::runtime_error("no tail");
        out.resize(out.size() - 4);
        return out;
    }

private:
    z_stream FStream{};
    bool FNoContextTakeover;
};

/// Inflates the messages of one direction; nullopt when a payload is not a
/// valid continuation of the stream.
class TRawInflate {
public:
    explicit TRawInflate(bool noContextTakeover) : FNoContextTakeover(noContextTakeover) {
        if (inflateInit2(&FStream, -15) != Z_OK) throw std::runtime_error("inflateInit2");
    }
    ~TRawInflate() { inflateEnd(&FStream); }
    TRawInflate(const TRawInflate&) = delete;
    TRawInflate& operator=(const TRawInflate&) = delete;

    std::optional<std::string> Inflate(std::string_view payload) {
        if (FNoContextTakeover) inflateReset(&FStream);
        std::string input(payload);
        input.append(DeflateTail, 4);
        FStream.next_in = reinterpret_cast<Bytef*>(input.data());
        FStream.avail_in = static_cast<uInt>(input.size());
        std::string out;
        char chunk[16384];
        int result = Z_OK;
        do {
            FStream.next_out = reinterpret_cast<Bytef*>(chunk);
            FStream.avail_out = sizeof chunk;
            result = inflate(&FStream, Z_SYNC_FLUSH);
            if (result != Z_OK && result != Z_BUF_ERROR) return std::nullopt;
            out.append(chunk, sizeof chunk - FStream.avail_out);
        } while (FStream.avail_out == 0 || (FStream.avail_in != 0 && result == Z_OK));
        if (FStream.avail_in != 0) return std::nullopt;
        return out;
    }

private:
    z_stream FStream{};
    bool FNoContextTakeover;
};

/// The parameters of one permessage-deflate element, by lower-case name;
/// a parameter without a value maps to "".
using TDeflateParams = std::map<std::string, std::string>;

/// The element after "permessage-deflate" in a header value, or nullopt when
/// the value names another extension, lists more than one, or repeats a
/// parameter.
inline std::optional<TDeflateParams> ParseDeflateElement(std::string_view value) {
    const auto trim = [](std::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
            text.remove_suffix(1);
        return text;
    };
    const auto lower = [](std::string_view text) {
        std::string out(text);
        for (char& c : out)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    if (value.find(',') != std::string_view::npos) return std::nullopt;
    std::size_t semicolon = value.find(';');
    if (lower(trim(value.substr(0, semicolon))) != "permessage-deflate") return std::nullopt;
    TDeflateParams params;
    while (semicolon != std::string_view::npos) {
        value.remove_prefix(semicolon + 1);
        semicolon = value.find(';');
        const std::string_view element = trim(value.substr(0, semicolon));
        const std::size_t equals = element.find('=');
        const std::string name = lower(trim(element.substr(0, equals)));
        std::string text(equals == std::string_view::npos ? "" : trim(element.substr(equals + 1)));
        if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
            text = text.substr(1, text.size() - 2);
        }
        if (!params.emplace(name, text).second) return std::nullopt;
    }
    return params;
}

/// Why `answer` is not an RFC 7692 answer to `offer`; empty when it is.
inline std::string DeflateAnswerFault(const TDeflateParams& offer, const TDeflateParams& answer) {
    const auto bits = [](const std::string& text) {
        if (text.empty() || text.size() > 2) return -1;
        for (const char c : text)
            if (c < '0' || c > '9') return -1;
        const int value = std::stoi(text);
        return value >= 8 && value <= 15 ? value : -1;
    };
    for (const auto& [name, value] : answer) {
        if (name == "server_no_context_takeover" || name == "client_no_context_takeover") {
            if (!value.empty()) return name + " has a value";
        } else if (name == "server_max_window_bits") {
            if (bits(value) < 0) return name + " has no valid value";
            const auto offered = offer.find(name);
            if (offered != offer.end() && bits(value) > bits(offered->second)) {
                return name + " is above the offer";
            }
        } else if (name == "client_max_window_bits") {
            const auto offered = offer.find(name);
            if (offered == offer.end()) return name + " was not offered";
            if (bits(value) < 0) return name + " has no valid value";
            if (!offered->second.empty() && bits(value) > bits(offered->second)) {
                return name + " is above the offer";
            }
        } else {
            return "unknown parameter " + name;
        }
    }
    if (offer.contains("server_no_context_takeover") &&
        !answer.contains("server_no_context_takeover")) {
        return "server_no_context_takeover accepted without it";
    }
    if (offer.contains("server_max_window_bits") && !answer.contains("server_max_window_bits")) {
        return "server_max_window_bits accepted without it";
    }
    return {};
}

}  // namespace qvt::test
