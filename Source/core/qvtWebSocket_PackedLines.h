// Header lines that a connection keeps for its whole life but seldom reads
// again: held as a vector while the handshake works on them, then packed
// into one small allocation, and unpacked again only when someone asks.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvt {

/**
 * A list of lines that can be packed into one allocation. `Lines` hands out
 * the list (unpacking it on the first call after `Pack`); any number of
 * threads may call it at once, and all get the same list. `Pack` is for the
 * owner's thread at a point where no other thread can hold the list yet
 * (before the connection is announced), and the list it dropped must not be
 * used afterwards.
 *
 * The packed form spells the start of a line that opening handshakes use
 * all the time ("Upgrade: websocket", "Sec-WebSocket-Key: ") as one byte,
 * so a handshake's lines take about a third of their text; any bytes read
 * back exactly as they were given.
 */
class TqvtPackedLines {
public:
    TqvtPackedLines() = default;
    ~TqvtPackedLines();
    TqvtPackedLines(const TqvtPackedLines&) = delete;
    TqvtPackedLines& operator=(const TqvtPackedLines&) = delete;

    /// The lines, made from the packed form when they are packed.
    [[nodiscard]] std::vector<std::string>& Lines();
    /// A copy of the lines that leaves them packed when they are.
    [[nodiscard]] std::vector<std::string> Copy() const;
    /// Moves the lines into one allocation of about their size.
    void Pack();
    /// Bytes the packed form takes (0 when nothing is packed).
    [[nodiscard]] std::size_t PackedSize() const;

    /// The packed form of `aLines` (no size in front) and back; for the
    /// tests and the fuzz target.
    [[nodiscard]] static std::string Encode(const std::vector<std::string>& aLines);
    [[nodiscard]] static std::vector<std::string> Decode(std::string_view aPacked);

private:
    [[nodiscard]] std::vector<std::string> Unpack() const;

    std::atomic<std::vector<std::string>*> FLines{nullptr};  // owned; null while packed
    char* FPacked = nullptr;  // owned: the form's size (7 bits a byte), then the form
};

}  // namespace qvt
