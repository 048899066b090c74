// WAMP messages from hostile text: reading never fails, what is read writes
// out as well-formed JSON, and writing is stable (read and written again, a
// message gives the same text). Any text made one item must stay one well-
// formed JSON value. A message is read whole, so there are no chunks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzChunks.h"
#include "core/codec/qvtJSON.h"
#include "protocols/codec/qvtWebSocket_WAMPMessage.h"

namespace {

std::string ReadAndWrite(const std::string& text) {
    qvt::TqvtJSON root;
    root.Read(text);
    qvt::detail::TWAMPFields fields;
    qvt::detail::ReadWAMP(root, fields);
    qvt::TqvtJSON out;
    qvt::detail::WriteWAMP(fields, out);
    return out.GetText();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    qvt::detail::FuzzCheck(qvt::detail::IsJSONText(qvt::detail::WAMPItemText(input)));

    // The lenient document reader sees every input; only strict JSON reaches
    // the server's fields, and for that the output must be strict JSON too.
    const std::string written = ReadAndWrite(input);
    if (!qvt::detail::IsJSONText(input)) return 0;
    qvt::detail::FuzzCheck(qvt::detail::IsJSONText(written));
    qvt::detail::FuzzCheck(ReadAndWrite(written) == written);
    return 0;
}
