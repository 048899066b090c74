// Broker envelopes from hostile bytes: a text envelope either fails as a bad
// length or splits the input into length digits, ID and text with nothing
// lost; a binary envelope either fails leaving the stream whole or splits at
// its declared ID length. Then IDs and texts cut from the input (at the first
// NUL) must survive Write and Read when they are well-formed UTF-8, as text
// messages are. Envelopes are read whole, so there are no chunks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/codec/qvtWebSocket_Exception.h"
#include "core/codec/qvtWebSocket_UTF8.h"
#include "protocols/codec/qvtWebSocket_Protocol_Broker_Message.h"

namespace {

void CheckTextRead(const std::string& input) {
    qvt::TqvtWSBrokerMessage m;
    try {
        m.Read(input);
    } catch (const qvt::EConvertError&) {
        return;
    }
    const std::size_t digits = input.size() < 3 ? input.size() : 3;
    if (input.substr(digits) != m.ID() + m.Text()) std::abort();
}

void CheckBinaryRead(const std::string& input) {
    qvt::TqvtWSBrokerBinary m;
    std::string stream = input;
    try {
        m.Read(stream);
    } catch (const qvt::EReadError&) {
        if (stream != input || !m.ID().empty()) std::abort();
        return;
    }
    if (m.ID().empty()) {
        if (stream != input) std::abort();
        return;
    }
    if (input != input.substr(0, 10) + m.ID() + stream) std::abort();
}

void CheckRoundTrip(const std::string& input) {
    const std::size_t cut = input.find('\0');
    std::string id = input.substr(0, cut);
    const std::string text = cut == std::string::npos ? std::string() : input.substr(cut + 1);
    if (id.size() > 999) id.resize(999);
    if (!qvt::IsValidUTF8(id) || !qvt::IsValidUTF8(text)) return;

    qvt::TqvtWSBrokerMessage out;
    out.SetID(id);
    out.SetText(text);
    qvt::TqvtWSBrokerMessage in;
    in.Read(out.Write());
    if (in.ID() != id || in.Text() != text) std::abort();

    qvt::TqvtWSBrokerBinary binaryOut;
    binaryOut.SetID(id);
    std::string stream = text;
    binaryOut.Write(stream);
    qvt::TqvtWSBrokerBinary binaryIn;
    binaryIn.Read(stream);
    if (binaryIn.ID() != id) std::abort();
    // An empty ID leaves its ten zero digits in front of the payload.
    if (stream != (id.empty() ? "0000000000" + text : text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    CheckTextRead(input);
    CheckBinaryRead(input);
    CheckRoundTrip(input);
    return 0;
}
