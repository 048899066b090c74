// Presence messages from hostile text. Reading either succeeds or fails with
// one of its two named errors. What was read, written again, must read back
// to the same fields and the same text (one pass turns malformed escapes and
// bytes into U+FFFD, after which nothing changes). A marked write must stay
// readable. Messages are read whole, so there are no chunks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzChunks.h"
#include "core/codec/qvtJSON.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "protocols/codec/qvtWebSocket_PresenceFields.h"

namespace {

using qvt::detail::TPresenceFields;

bool Read(const std::string& text, TPresenceFields& fields) {
    qvt::TqvtJSON root;
    root.Read(text);
    try {
        qvt::detail::ReadPresence(root, fields);
    } catch (const qvt::TqvtWSException&) {
        return false;
    } catch (const qvt::EConvertError&) {
        return false;
    }
    return true;
}

std::string Write(const TPresenceFields& fields, bool encode) {
    qvt::TqvtJSON root;
    qvt::detail::WritePresence(fields, encode, root);
    return root.GetText();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    TPresenceFields first;
    if (!Read(input, first)) return 0;

    const std::string once = Write(first, false);
    TPresenceFields second;
    qvt::detail::FuzzCheck(Read(once, second));
    const std::string twice = Write(second, false);
    TPresenceFields third;
    qvt::detail::FuzzCheck(Read(twice, third));
    qvt::detail::FuzzCheck(Write(third, false) == twice && third == second);

    TPresenceFields marked;
    qvt::detail::FuzzCheck(Read(Write(first, true), marked));
    return 0;
}
