// Takes a length-prefixed header off arbitrary bytes: a failure must leave
// stream and header as the rule says, a success must split exactly at the
// declared length. Then writes a header made of a prefix of the input in front
// of the rest and reads it back unchanged. The reader takes whole buffers, so
// there are no chunks to choose; the first byte chooses the split instead.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Exception.h"

namespace {

void CheckRead(const std::string& input) {
    std::string stream = input;
    std::string header = "stale";
    try {
        qvt::ReadStreamTextHeader(stream, header);
    } catch (const qvt::EReadError&) {
        if (!header.empty() || stream != input) std::abort();
        return;
    }
    if (header.empty()) {
        if (stream != input) std::abort();
        return;
    }
    if (input.size() != 10 + header.size() + stream.size()) std::abort();
    if (input.compare(10, header.size(), header) != 0) std::abort();
    if (input.compare(10 + header.size(), std::string::npos, stream) != 0) std::abort();
}

void CheckRoundTrip(const std::string& input) {
    if (input.empty()) return;
    const std::size_t split = static_cast<unsigned char>(input[0]) % input.size();
    const std::string header = input.substr(1, split);
    const std::string payload = input.substr(1 + header.size());
    std::string stream = payload;
    qvt::WriteStreamTextHeader(header, stream);
    std::string back;
    qvt::ReadStreamTextHeader(stream, back);
    if (back != header) std::abort();
    // An empty header leaves its ten zero digits in front of the payload.
    if (stream != (header.empty() ? "0000000000" + payload : payload)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    CheckRead(input);
    CheckRoundTrip(input);
    return 0;
}
