// Header lines that a connection keeps for its whole life but seldom reads
// again: held as a vector while the handshake works on them, then packed
// into one string, and unpacked again only when someone asks.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace qvt {

/**
 * A list of lines that can be packed into one allocation. `Lines` hands out
 * the list (unpacking it on the first call after `Pack`); any number of
 * threads may call it at once, and all get the same list. `Pack` is for the
 * owner's thread at a point where no other thread can hold the list yet
 * (before the connection is announced), and the list it dropped must not be
 * used afterwards.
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
    /// Moves the lines into one string of exactly their size.
    void Pack();

private:
    [[nodiscard]] std::vector<std::string> Unpack() const;

    std::atomic<std::vector<std::string>*> FLines{nullptr};  // owned; null while packed
    std::string FPacked;  // each line as its length (7 bits a byte) and its bytes
};

}  // namespace qvt
