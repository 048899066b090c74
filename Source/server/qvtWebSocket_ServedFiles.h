// The library's built-in served files: the base browser scripts and page,
// and the script and page (AppRTC: style sheet) of every protocol. Each is a
// served-file class whose content is the compiled-in resource named after
// its file. They live beside the resources they read, so that any program
// with a server serves all of them, whether or not it holds a protocol
// object; the registry takes them in on its first use (BuiltInServedFiles).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/qvtWebSocket_ProtocolTokens.h"
#include "server/qvtWebSocket_HTTPResponse.h"

namespace qvt {

/// What a built-in file is; it gives the extension and the resource prefix.
enum class TqvtWSServedFileKind : std::uint8_t { Script, Page, StyleSheet };

namespace detail {

inline constexpr char BaseScriptStem[] = "Teslowen";
inline constexpr char FlashScriptStem[] = "TeslowenFlash";
inline constexpr char EventSourceScriptStem[] = "TeslowenEventSource";

/// `aStem` with the kind's extension: "qvt.files" + Script -> "qvt.files.js".
[[nodiscard]] std::string ServedFileName(std::string_view aStem, TqvtWSServedFileKind aKind);

/// The resource of a built-in file: the kind's prefix ("QVT_JS_", "QVT_HTML_"
/// or "QVT_CSS_") and the stem upper-cased with dots as underscores:
/// "qvt.files" + Script -> "QVT_JS_QVT_FILES".
[[nodiscard]] std::string ServedResourceName(std::string_view aStem, TqvtWSServedFileKind aKind);

/// Every built-in served-file class, in registration order: the base
/// scripts and page, then Files, default, dataset, WebRTC, AppRTC, WAMP and
/// presence. The registry holds these before anything registered later.
[[nodiscard]] std::vector<TqvtWSHTTPResponse_BaseClass> BuiltInServedFiles();

}  // namespace detail

/// A built-in file: named `Stem` plus the kind's extension, served as the
/// resource of that name.
template <const char* Stem, TqvtWSServedFileKind Kind>
class TqvtWSServedResource : public TqvtWSHTTPResponse_Base {
public:
    [[nodiscard]] std::string GetResponse() override {
        return GetResourceText(detail::ServedResourceName(Stem, Kind));
    }
    [[nodiscard]] static std::string GetFileName() { return detail::ServedFileName(Stem, Kind); }
};

// --- The base browser side ------------------------------------------------------

/// "Teslowen.js": the base browser client script.
class TqvtWSProtocol_JS_Base final
    : public TqvtWSServedResource<detail::BaseScriptStem, TqvtWSServedFileKind::Script> {};
/// "TeslowenFlash.js": loads the Flash socket bridge for browsers without WebSocket.
class TqvtWSProtocol_JS_Flash final
    : public TqvtWSServedResource<detail::FlashScriptStem, TqvtWSServedFileKind::Script> {};
/// "TeslowenEventSource.js": the event-stream and XHR fallback.
class TqvtWSProtocol_JS_EventSource final
    : public TqvtWSServedResource<detail::EventSourceScriptStem, TqvtWSServedFileKind::Script> {};
/// "Teslowen.html": the base demonstration page.
class TqvtWSProtocol_HTML_Base final
    : public TqvtWSServedResource<detail::BaseScriptStem, TqvtWSServedFileKind::Page> {};

// --- The protocols' scripts and pages (each script needs "Teslowen.js") ----------

class TqvtWSProtocol_JS_Files final
    : public TqvtWSServedResource<FilesProtocolToken, TqvtWSServedFileKind::Script> {};
class TqvtWSProtocol_HTML_Files final
    : public TqvtWSServedResource<FilesProtocolToken, TqvtWSServedFileKind::Page> {};

class TqvtWSProtocol_JS_qvt final
    : public TqvtWSServedResource<DefaultProtocolToken, TqvtWSServedFileKind::Script> {};
class TqvtWSProtocol_HTML_qvt final
    : public TqvtWSServedResource<DefaultProtocolToken, TqvtWSServedFileKind::Page> {};

/// The dataset protocol's client; its server is not part of this library.
class TqvtWSProtocol_JS_dataset final
    : public TqvtWSServedResource<DatasetProtocolToken, TqvtWSServedFileKind::Script> {};
class TqvtWSProtocol_HTML_dataset final
    : public TqvtWSServedResource<DatasetProtocolToken, TqvtWSServedFileKind::Page> {};

class TqvtWSProtocol_JS_WebRTC final
    : public TqvtWSServedResource<WebRTCProtocolToken, TqvtWSServedFileKind::Script> {};
class TqvtWSProtocol_HTML_WebRTC final
    : public TqvtWSServedResource<WebRTCProtocolToken, TqvtWSServedFileKind::Page> {};

/// The AppRTC web client and its style sheet; the application provides the page.
class TqvtWSProtocol_JS_AppRTC final
    : public TqvtWSServedResource<AppRTCProtocolToken, TqvtWSServedFileKind::Script> {};
class TqvtWSProtocol_CSS_AppRTC final
    : public TqvtWSServedResource<AppRTCProtocolToken, TqvtWSServedFileKind::StyleSheet> {};

class TqvtWSProtocol_JS_WAMP final
    : public TqvtWSServedResource<WAMPFileStem, TqvtWSServedFileKind::Script> {};
class TqvtWSProtocol_HTML_WAMP final
    : public TqvtWSServedResource<WAMPFileStem, TqvtWSServedFileKind::Page> {};

class TqvtWSProtocol_JS_Response_Presence final
    : public TqvtWSServedResource<PresenceProtocolToken, TqvtWSServedFileKind::Script> {};
class TqvtWSProtocol_HTML_Response_Presence final
    : public TqvtWSServedResource<PresenceProtocolToken, TqvtWSServedFileKind::Page> {};

}  // namespace qvt
