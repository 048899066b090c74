/*
 * Answers a request line that names a built-in file with one HTTP reply, or with nothing when the
 * request isn't for it. ServeBuiltInFile classifies the line, applies the option switches, and
 * then either sends the Flash module as raw bytes or sends finished text for the names asked for.
 * Its result tells the caller what was written, and UnansweredRequestText turns that result into a
 * report.
 */
#include "server/qvtWebSocket_Server_BuiltInFiles.h"

#include <memory>
#include <span>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_RequestTests.h"
#include "core/qvtWebSocket_Classes_Indy.h"
#include "server/qvtWebSocket_HTTPResponse.h"
#include "server/qvtWebSocket_HTTPResponse_Replies.h"

namespace qvt::detail {

TBuiltInFileAnswer ServeBuiltInFile(TqvtWSConnection_Base_Indy& aConnection,
                                    const std::string& aRequestLine, bool aNotFoundReply,
                                    std::int32_t aStreamIdentifier,
                                    const TqvtWSOptionsServer& aOptions,
                                    const TqvtWSFallBack_Options& aFallBack,
                                    const TBuiltInFileStyle& aStyle) {
    const std::string requestLine = RequestLineWithoutQuery(aRequestLine);
    const TBuiltInFileKind kind = ClassifyBuiltInFile(requestLine);
    if (kind == TBuiltInFileKind::None) return TBuiltInFileAnswer::None;
    // A kind that is switched off returns before the connection is touched, so its transport stays
    // as it was and another handler can still take the request.
    if (kind == TBuiltInFileKind::Script && !aOptions.JavascriptFiles) {
        return TBuiltInFileAnswer::None;
    }
    if ((kind == TBuiltInFileKind::Page || kind == TBuiltInFileKind::StyleSheet) &&
        !aOptions.HTMLFiles) {
        return TBuiltInFileAnswer::None;
    }
    if (aConnection.Transport() == trpUndefined) aConnection.SetTransport(trpHTTP);
    // Shared by the three misses: a favicon, a missing Flash module and an unknown name. Without
    // aNotFoundReply the result is None although the transport may already have been set above.
    const auto notFound = [&] {
        if (!aNotFoundReply) return TBuiltInFileAnswer::None;
        aConnection.WriteHTTPStatus(404, "Not Found");
        return TBuiltInFileAnswer::NotFound;
    };
    if (kind == TBuiltInFileKind::Favicon) return notFound();
    if (kind == TBuiltInFileKind::FlashModule) {
        std::string module;
        if (!LoadResourceToStream(FlashModuleResource, module)) return notFound();
        aConnection.WriteHTTPResponse(
            std::span(reinterpret_cast<const std::byte*>(module.data()), module.size()),
            "application/x-shockwave-flash", aStreamIdentifier);
        return TBuiltInFileAnswer::Handled;
    }

    std::string name = GetRequestResource(SplitHeadLines(requestLine));
    std::string_view contentType = BuiltInFileContentType(kind);
    if (kind == TBuiltInFileKind::Script) {
        name = ScriptFileNames(name, aFallBack.Flash.Enabled, aFallBack.ServerSentEvents.Enabled);
        contentType = aStyle.ScriptType;
    } else if (kind == TBuiltInFileKind::Page) {
        contentType = aStyle.PageType;
    }
    // Counted on the name as ScriptFileNames left it, and before FinishedServedFile, so an
    // overlong list costs no building work.
    if (ServedFileNameCount(name) > MaxServedFileNames) {
        aConnection.WriteHTTPStatus(400, "Bad Request");
        return TBuiltInFileAnswer::Refused;
    }
    const std::shared_ptr<const std::string> reply = FinishedServedFile(
        name, aConnection.LocalIP(), aConnection.LocalPort(), aStyle.IPv6, aStyle.TLS);
    // A null reply means that no file could be made for the name.
    if (!reply) return notFound();
    aConnection.WriteHTTPResponseText(*reply, std::string(contentType), aStreamIdentifier);
    return TBuiltInFileAnswer::Written;
}

// NotFound and None share one message; only Refused has its own. A line of 350 characters is
// reported as its first 200 plus "...", while one of exactly 200 stays whole.
std::string UnansweredRequestText(TBuiltInFileAnswer aAnswer, std::string_view aRequestLine) {
    // A request line may be as long as a request head: the report names
    // its start.
    constexpr std::size_t Shown = 200;
    std::string line(aRequestLine.substr(0, Shown));
    if (aRequestLine.size() > Shown) line += "...";
    const char* format =
        aAnswer == TBuiltInFileAnswer::Refused ? MsgRequestTooManyFiles : MsgRequestNotFound;
    // The request line is passed as an argument and not as the format, so a "%20" in it is printed
    // as it stands.
    return FormatText(format, line.c_str());
}

}  // namespace qvt::detail
