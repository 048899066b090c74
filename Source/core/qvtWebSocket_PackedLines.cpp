#include "core/qvtWebSocket_PackedLines.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

namespace qvt {

namespace {

// Starts of lines that opening requests and answers use all the time. A line
// is packed as one byte: 0x80 | index for a line that is exactly an entry,
// else the index of its longest entry that starts it (0: none) followed by
// the length and the bytes of the rest. Entries are never removed or
// reordered while packed forms exist (they live in memory only).
constexpr std::array<std::string_view, 44> Starts = {
    "",  // 0: no common start
    "GET / HTTP/1.1",
    "GET /",
    "GET ",
    "POST ",
    "HTTP/1.1 101 Switching Protocols",
    "HTTP/1.1 101 WebSocket Protocol Handshake",
    "HTTP/1.1 ",
    "Host: 127.0.0.1:",
    "Host: localhost:",
    "Host: ",
    "Upgrade: websocket",
    "Upgrade: WebSocket",
    "Upgrade: ",
    "Connection: Upgrade",
    "Connection: keep-alive, Upgrade",
    "Connection: ",
    "Sec-WebSocket-Key: ",
    "Sec-WebSocket-Key1: ",
    "Sec-WebSocket-Key2: ",
    "Sec-WebSocket-Accept: ",
    "Sec-WebSocket-Version: 13",
    "Sec-WebSocket-Version: ",
    "Sec-WebSocket-Protocol: ",
    "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits",
    "Sec-WebSocket-Extensions: permessage-deflate",
    "Sec-WebSocket-Extensions: ",
    "Sec-WebSocket-Origin: ",
    "Sec-WebSocket-Location: ",
    "Origin: http://",
    "Origin: https://",
    "Origin: ",
    "User-Agent: ",
    "Server: Teslowen 4.4.6",
    "Server: ",
    "Accept-Encoding: gzip, deflate, br",
    "Accept-Encoding: ",
    "Accept-Language: ",
    "Cache-Control: no-cache",
    "Pragma: no-cache",
    "Authorization: ",
    "Cookie: ",
    "Content-Length: ",
    "Content-Type: ",
};
static_assert(Starts.size() <= 0x80, "an index must fit in 7 bits");

constexpr std::uint8_t WholeLine = 0x80;

void AppendLength(std::string& out, std::size_t length) {
    while (length >= 0x80) {
        out.push_back(static_cast<char>((length & 0x7F) | 0x80));
        length >>= 7;
    }
    out.push_back(static_cast<char>(length));
}

/// Reads a length at `at`; false when the bytes end first or it is too long.
bool ReadLength(std::string_view in, std::size_t& at, std::size_t& length) {
    length = 0;
    for (unsigned shift = 0; at < in.size() && shift < 64; shift += 7) {
        const auto byte = static_cast<std::uint8_t>(in[at++]);
        length |= static_cast<std::size_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

/// The index of the longest entry that starts `line` (0 when none does).
std::size_t LongestStart(std::string_view line) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < Starts.size(); ++i) {
        if (Starts[i].size() > Starts[best].size() && line.starts_with(Starts[i])) best = i;
    }
    return best;
}

}  // namespace

TqvtPackedLines::~TqvtPackedLines() {
    delete FLines.load();
    delete[] FPacked;
}

std::string TqvtPackedLines::Encode(const std::vector<std::string>& aLines) {
    std::string packed;
    for (const std::string& line : aLines) {
        const std::size_t start = LongestStart(line);
        if (start != 0 && line.size() == Starts[start].size()) {
            packed.push_back(static_cast<char>(WholeLine | start));
            continue;
        }
        packed.push_back(static_cast<char>(start));
        const std::string_view rest = std::string_view(line).substr(Starts[start].size());
        AppendLength(packed, rest.size());
        packed.append(rest);
    }
    return packed;
}

std::vector<std::string> TqvtPackedLines::Decode(std::string_view aPacked) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < aPacked.size()) {
        const auto head = static_cast<std::uint8_t>(aPacked[at++]);
        const std::size_t start = head & ~WholeLine;
        if (start >= Starts.size()) break;  // not a form `Encode` made
        std::string line(Starts[start]);
        if ((head & WholeLine) == 0) {
            std::size_t length = 0;
            if (!ReadLength(aPacked, at, length)) break;
            const std::size_t take = std::min(length, aPacked.size() - at);
            line.append(aPacked.substr(at, take));
            at += take;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::string>& TqvtPackedLines::Lines() {
    std::vector<std::string>* lines = FLines.load(std::memory_order_acquire);
    if (lines != nullptr) return *lines;
    auto made = std::make_unique<std::vector<std::string>>(Unpack());
    if (FLines.compare_exchange_strong(lines, made.get(), std::memory_order_acq_rel)) {
        return *made.release();
    }
    return *lines;  // another thread made them first
}

std::vector<std::string> TqvtPackedLines::Copy() const {
    const std::vector<std::string>* lines = FLines.load(std::memory_order_acquire);
    return lines != nullptr ? *lines : Unpack();
}

void TqvtPackedLines::Pack() {
    std::unique_ptr<std::vector<std::string>> lines(FLines.exchange(nullptr));
    if (!lines) return;
    const std::string form = Encode(*lines);
    delete[] FPacked;
    FPacked = nullptr;
    if (form.empty()) return;  // no lines: nothing to keep
    std::string sized;
    AppendLength(sized, form.size());
    sized.append(form);
    auto packed = std::make_unique_for_overwrite<char[]>(sized.size());
    std::memcpy(packed.get(), sized.data(), sized.size());
    FPacked = packed.release();
}

std::size_t TqvtPackedLines::PackedSize() const {
    if (FPacked == nullptr) return 0;
    std::size_t at = 0;
    std::size_t length = 0;
    // The size in front was written by `Pack`: it always ends within 10 bytes.
    static_cast<void>(ReadLength(std::string_view(FPacked, 10), at, length));
    return at + length;
}

std::vector<std::string> TqvtPackedLines::Unpack() const {
    if (FPacked == nullptr) return {};
    const std::size_t size = PackedSize();
    std::size_t at = 0;
    std::size_t length = 0;
    static_cast<void>(ReadLength(std::string_view(FPacked, size), at, length));
    return Decode(std::string_view(FPacked + at, length));
}

}  // namespace qvt
