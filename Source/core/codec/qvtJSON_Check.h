// A strict RFC 8259 check of a text, apart from the lenient JSON model: what
// is written into JSON as it stands must be JSON, or it would corrupt the
// text around it.
#pragma once

#include <string_view>

namespace qvt::detail {

/**
 * Whether `text` is exactly one JSON value by RFC 8259 (blanks around it
 * allowed), nested at most `TqvtJSON::MaxDepth` deep. Strings are checked
 * for escapes and control characters, not for UTF-8.
 */
[[nodiscard]] bool IsJSONText(std::string_view text);
/// Whether `text` may stand between two quotes as a JSON string: no quote
/// or control character unescaped, and every backslash starts a valid escape.
[[nodiscard]] bool IsJSONStringContent(std::string_view text);

}  // namespace qvt::detail
