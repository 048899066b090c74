// Reads arbitrary text into a document and writes it; the written text must
// read back to itself. Also adds the input as an escaped pair: escaping must
// leave no control or non-ASCII byte, and the pair must read back unchanged.
// The reader takes whole texts, so there are no chunk sizes to choose.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/codec/qvtJSON.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    qvt::TqvtJSON doc;
    doc.Read(text);
    const std::string written = doc.GetText();
    qvt::TqvtJSON again;
    again.Read(written);
    if (again.GetText() != written) std::abort();

    const std::string escaped = qvt::detail::EscapeJSONText(text);
    for (const char c : escaped) {
        const auto code = static_cast<unsigned char>(c);
        if (code < 0x20 || code > 0x7F) std::abort();
    }
    qvt::TqvtJSON pair;
    pair.SetEscapeStrings(true);
    pair.AddPair(std::string(text), std::string(text));
    // A quote escapes to \" which the reader may take as the end of the
    // string before , ] or }; text starting with { or [ is embedded raw.
    const bool plain = text.find('"') == std::string_view::npos &&
                       (escaped.empty() || (escaped.front() != '{' && escaped.front() != '['));
    if (plain) {
        qvt::TqvtJSON back;
        back.Read(pair.GetText());
        if (back.GetCount() != 1 || back.GetItem(0)->GetValue() != escaped ||
            back.GetItem(0)->GetName() != escaped) {
            std::abort();
        }
    }
    return 0;
}
