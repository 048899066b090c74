// Feeds arbitrary read passes to the raw TCP reader in every end-of-frame
// mode and checks that no byte is lost, doubled or moved, that each message
// ends where the mode says, and that nothing gathered passes the limit.
// Input: [mode byte][limit byte][delimiter length byte][delimiter bytes]
// then repeated [pass length byte][pass bytes].
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/qvtWebSocket_RawTCP.h"

namespace {

using qvt::detail::TRawTCPReader;
using qvt::detail::TRawTCPStatus;

void Require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const auto mode = static_cast<qvt::TtcpEOFScanBuffer>(data[0] % 3);
    const std::size_t limit = static_cast<std::size_t>(data[1]) * 2;
    const char* bytes = reinterpret_cast<const char*>(data);
    const std::size_t delimiterSize = std::min<std::size_t>(data[2] % 5, size - 3);
    const std::string delimiter(bytes + 3, delimiterSize);
    std::vector<std::string_view> passes;
    std::size_t pos = 3 + delimiterSize;
    while (pos < size) {
        const std::size_t length = std::min<std::size_t>(data[pos], size - pos - 1);
        passes.emplace_back(bytes + pos + 1, length);
        pos += 1 + length;
    }

    TRawTCPReader reader(limit);
    std::string fed;
    std::string delivered;
    for (const std::string_view pass : passes) {
        fed.append(pass);
        const TRawTCPStatus status =
            reader.Feed(pass, mode, delimiter, [&](const std::string& message) {
                delivered += message;
                if (mode == qvt::eofScanAllBytes) {
                    // The message ends at the first occurrence of the delimiter.
                    Require(!delimiter.empty() && message.size() >= delimiter.size());
                    Require(message.find(delimiter) == message.size() - delimiter.size());
                }
                if (mode == qvt::eofScanLatestBytes) {
                    Require(message.size() >= delimiter.size() && !delimiter.empty());
                    Require(message.compare(message.size() - delimiter.size(), delimiter.size(),
                                            delimiter) == 0);
                }
            });
        if (status == TRawTCPStatus::TooBig) {
            Require(reader.Gathered() == 0);
            Require(reader.Feed("x", mode, delimiter, [](const std::string&) { std::abort(); }) ==
                    TRawTCPStatus::TooBig);
            return 0;
        }
        Require(reader.Gathered() <= limit || mode == qvt::eofScanNone);
        // What came out, then what waits, is exactly what went in.
        Require(delivered.size() + reader.Gathered() == fed.size());
        Require(fed.compare(0, delivered.size(), delivered) == 0);
    }
    return 0;
}
