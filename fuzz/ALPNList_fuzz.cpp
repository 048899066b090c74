// Reads a client's ALPN list; whatever is read must encode back to a list that
// reads the same, and never holds more bytes than it was given.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzChunks.h"
#include "core/codec/qvtTLS_ALPN.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qvt::detail;
    const std::string_view wire(reinterpret_cast<const char*>(data), size);
    const auto names = ParseALPNList(wire);
    std::size_t total = 0;
    for (const auto& name : names) {
        FuzzCheck(!name.empty() && name.size() <= ALPNMaxNameLength);
        total += name.size() + 1;
    }
    FuzzCheck(total <= size);
    const auto encoded = EncodeALPNList(names);
    FuzzCheck(encoded.has_value() && encoded->size() == total);
    FuzzCheck(wire.substr(0, total) == *encoded);
    FuzzCheck(ParseALPNList(*encoded) == names);
    return 0;
}
