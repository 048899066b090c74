// Session answers from hostile bytes: the lines hold no line break and,
// joined again, give the input back up to the kind of break; the answer is
// read from the first three lines or left alone.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzChunks.h"
#include "core/codec/qvtWebSocket_SessionAnswer.h"

namespace {

using qvt::detail::FuzzCheck;

/// The input with every CR LF and every lone CR turned into LF.
std::string WithLF(const std::string& input) {
    std::string text;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '\r') {
            text += '\n';
            if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
        } else {
            text += input[i];
        }
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto lines = qvt::detail::SplitTextLines(input);
    std::string joined;
    for (const std::string& line : lines) {
        FuzzCheck(line.find_first_of("\r\n") == std::string::npos);
        joined += line + "\n";
    }
    const std::string expected = WithLF(input);
    FuzzCheck(joined == expected || joined == expected + "\n");

    qvt::TqvtWSSessionAnswer answer{"before", "before", "before"};
    const bool ok = qvt::ParseSessionAnswer(input, answer);
    if (lines.size() <= 2) {
        FuzzCheck(!ok && answer.ID == "before" && answer.Protocols == "before");
    } else {
        FuzzCheck(ok == !lines[0].empty());
        FuzzCheck(answer.ID == lines[0] && answer.Extensions == lines[1] &&
                  answer.Protocols == lines[2]);
    }
    return 0;
}
