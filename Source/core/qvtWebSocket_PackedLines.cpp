#include "core/qvtWebSocket_PackedLines.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qvt {

namespace {

void AppendLength(std::string& out, std::size_t length) {
    while (length >= 0x80) {
        out.push_back(static_cast<char>((length & 0x7F) | 0x80));
        length >>= 7;
    }
    out.push_back(static_cast<char>(length));
}

std::size_t LengthSize(std::size_t length) {
    std::size_t size = 1;
    for (; length >= 0x80; length >>= 7)
        ++size;
    return size;
}

}  // namespace

TqvtPackedLines::~TqvtPackedLines() {
    delete FLines.load();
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
    std::size_t size = 0;
    for (const std::string& line : *lines)
        size += LengthSize(line.size()) + line.size();
    std::string packed;
    packed.reserve(size);
    for (const std::string& line : *lines) {
        AppendLength(packed, line.size());
        packed.append(line);
    }
    FPacked = std::move(packed);
}

std::vector<std::string> TqvtPackedLines::Unpack() const {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < FPacked.size()) {
        std::size_t length = 0;
        for (unsigned shift = 0; at < FPacked.size(); shift += 7) {
            const auto byte = static_cast<std::uint8_t>(FPacked[at++]);
            length |= static_cast<std::size_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) break;
        }
        lines.emplace_back(FPacked, at, length);
        at += length;
    }
    return lines;
}

}  // namespace qvt
