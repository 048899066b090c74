// Runs the authentication chain's request readers over arbitrary header
// blocks and checks what must hold whatever the bytes: nothing throws, a GET
// path always has its leading empty item, credentials split back into the
// text they came from, and an "Authorization" value splits back whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzChunks.h"
#include "core/codec/qvtWebSocket_AuthRequest.h"
#include "core/codec/qvtWebSocket_RequestTests.h"

namespace {

namespace d = qvt::detail;

using d::FuzzCheck;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const d::TAuthHeaderLines lines = d::SplitHeadLines(input);

    const auto items = d::GETPathItems(lines);
    FuzzCheck(items.empty() == d::GetGETRequestLine(lines).empty());
    // The chain reads items by index only after checking the count.
    static_cast<void>(d::IsAuthURLRequest(lines) || d::IsAuthSessionRequest(lines));

    // Credentials are read exactly when the Basic test says so, and a Basic
    // line is an authorisation header.
    FuzzCheck(d::HasBasicAuthorization(lines) == d::BasicCredentials(lines).has_value());
    FuzzCheck(!d::HasBasicAuthorization(lines) || d::HasAuthorizationHeader(lines));
    if (const auto basic = d::BasicCredentials(lines)) {
        if (const auto credentials = d::SplitCredentials(*basic)) {
            FuzzCheck(credentials->User + ":" + credentials->Password == *basic);
            FuzzCheck(credentials->User.find(':') == std::string::npos);
        } else {
            FuzzCheck(basic->find(':') == std::string::npos);
        }
    }
    const std::string value = d::AuthorizationValue(lines);
    const d::TAuthorizationParts parts = d::SplitAuthorization(value);
    FuzzCheck(parts.AuthData.empty() ? (parts.AuthType == value || parts.AuthType + " " == value)
                                     : parts.AuthType + " " + parts.AuthData == value);
    return 0;
}
