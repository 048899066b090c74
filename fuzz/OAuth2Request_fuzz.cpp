// Runs the OAuth 2 request routines over arbitrary requests and checks what
// must hold whatever the bytes: nothing throws, a query string holds no
// blank, parameters never hold "&", a bearer token exists only beside an
// authorization line, and a token reply built from request text reads back
// as four members whose scope is a JSON string.
// Input: [chunk length byte][chunk bytes]... forming one request (head and
// body); the chunks are joined before the request is split into lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzChunks.h"
#include "core/codec/qvtHTTP_OAuth2_Request.h"
#include "core/codec/qvtJSON.h"

namespace {

namespace d = qvt::detail;

using d::FuzzCheck;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const d::TFuzzChunks chunks = d::SplitFuzzChunks(data, size, 0);
    const qvt::TqvtHeaderLines lines = d::SplitRequestLines(chunks.Whole);

    static_cast<void>(qvt::HeadersMatchRequest(lines, "/qvt/oauth2/auth", "GET"));
    static_cast<void>(qvt::HeadersMatchRequest(lines, "/qvt/oauth2/token", "POST"));

    const std::string query = qvt::GetRequestQueryString(lines);
    FuzzCheck(query.find(' ') == std::string::npos);
    const std::string body = d::GetRequestFormBody(lines);
    for (const std::string& text : {query, body}) {
        for (const d::TOAuth2Param& param : d::SplitOAuth2Params(text)) {
            FuzzCheck(param.Name.find('&') == std::string::npos);
            FuzzCheck(param.Value.find('&') == std::string::npos);
        }
    }
    const std::string scope = d::OAuth2ParamValue(d::SplitOAuth2Params(query), "scope");

    const std::string token = qvt::GetBearerToken(lines);
    if (!token.empty()) FuzzCheck(d::HasAuthorizationLine(lines));

    const std::string page = d::ReplaceOAuth2PagePlaceholders(chunks.Whole, "App", scope, "id");
    if (chunks.Whole.find("{%") == std::string::npos) FuzzCheck(page == chunks.Whole);

    qvt::TqvtJSON reply;
    reply.Read(d::OAuth2TokenReply(token, 1, false, {}, chunks.Whole));
    FuzzCheck(reply.GetCount() == 4);
    const auto scopeNode = reply.GetNode("scope");
    FuzzCheck(scopeNode != nullptr && scopeNode->GetJSONType() == qvt::qvtJSONString);
    FuzzCheck(scopeNode->GetValue() == d::EscapeJSONText(chunks.Whole));

    qvt::TqvtJSON error;
    error.Read(d::OAuth2ErrorReply(d::FormatOAuth2Text("Code %s not %s", query, body)));
    FuzzCheck(error.GetCount() == 2);
    return 0;
}
