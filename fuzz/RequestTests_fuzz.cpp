// Runs the dispatcher's request tests and helpers over arbitrary header
// blocks and checks what must hold whatever the bytes: no test throws, a
// request is at most one of the first-request kinds, the built-in file kind
// is None without a GET line, and substitution leaves text without
// placeholders unchanged.
// Input: [chunk length byte][chunk bytes]... forming one header block; the
// chunks are joined before the block is split into lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzChunks.h"
#include "core/codec/qvtWebSocket_RequestTests.h"

namespace {

namespace d = qvt::detail;

using d::FuzzCheck;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string joined;
    std::size_t at = 0;
    while (at < input.size()) {
        const std::size_t length = static_cast<unsigned char>(input[at++]);
        const std::string_view chunk = input.substr(at, length);
        joined.append(chunk);
        at += chunk.size();
    }
    const d::THeaderLines lines = d::SplitHeadLines(joined);

    const bool post = d::IsXHRPostRequest(lines) || d::IsProtocolPostRequest(lines);
    const bool get = d::IsWebSocketUpgradeRequest(lines) || d::IsAuthRequestSessionRequest(lines);
    FuzzCheck(!(post && get));
    FuzzCheck(!(d::IsXHRPostRequest(lines) && d::IsProtocolPostRequest(lines)));
    static_cast<void>(d::IsFlashPolicyRequest(lines));
    static_cast<void>(d::IsEventStreamRequest(lines));
    static_cast<void>(d::RequestLineMatchesPath(lines, joined.substr(0, 8)));

    const std::string getLine = d::GetGETRequestLine(lines);
    const d::TBuiltInFileKind kind = d::ClassifyBuiltInFile(getLine);
    if (getLine.empty()) FuzzCheck(kind == d::TBuiltInFileKind::None);
    const std::string resource = d::GetRequestResource(lines);
    FuzzCheck(resource.find('/') == std::string::npos);
    static_cast<void>(d::ScriptFileNames(resource, true, true));

    const d::TProtocolPostPath path = d::SplitProtocolPostPath(d::GetPOSTRequestPath(lines));
    FuzzCheck(path.Protocol.find('/') == std::string::npos);
    static_cast<void>(d::SelectProtocolFromPath(d::GetGETRequestPath(lines), joined));

    const std::string replaced =
        d::ReplaceServedFilePlaceholders(joined, "127.0.0.1", 8750, false, true);
    if (joined.find('{') == std::string::npos) FuzzCheck(replaced == joined);
    return 0;
}
