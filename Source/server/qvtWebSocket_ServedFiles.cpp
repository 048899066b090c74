/*
 * Turns a file stem and a kind into a file name and the name of the resource holding its content,
 * and lists the classes built on them. Both names take their fixed part from one switch, so they
 * stay in step.
 */
#include "server/qvtWebSocket_ServedFiles.h"

namespace qvt::detail {

namespace {

// Both members point at string literals, which outlive every copy of the struct.
struct TKindNames {
    const char* Extension;
    const char* ResourcePrefix;
};

TKindNames NamesOf(TqvtWSServedFileKind aKind) {
    switch (aKind) {
        case TqvtWSServedFileKind::Script:
            return {".js", "QVT_JS_"};
        case TqvtWSServedFileKind::Page:
            return {".html", "QVT_HTML_"};
        case TqvtWSServedFileKind::StyleSheet:
            return {".css", "QVT_CSS_"};
    }
    // Reached only by a value outside the enumerators; empty strings, unlike null, are valid input
    // for the callers' std::string.
    return {"", ""};
}

}  // namespace

std::string ServedFileName(std::string_view aStem, TqvtWSServedFileKind aKind) {
    std::string name(aStem);
    name += NamesOf(aKind).Extension;
    return name;
}

std::string ServedResourceName(std::string_view aStem, TqvtWSServedFileKind aKind) {
    std::string name = NamesOf(aKind).ResourcePrefix;
    // Stems "a.b" and "A_b" would both give "A_B", so stems of one kind must differ in more than
    // that.
    for (const char c : aStem) {
        if (c == '.') {
            name.push_back('_');
        } else if (c >= 'a' && c <= 'z') {
            // 'f' is 5 past 'a' and becomes 'F'; the range test, unlike toupper, ignores the
            // locale.
            name.push_back(static_cast<char>(c - 'a' + 'A'));
        } else {
            name.push_back(c);
        }
    }
    return name;
}

std::vector<TqvtWSHTTPResponse_BaseClass> BuiltInServedFiles() {
    // A script and a page may share a stem, since the kind keeps their names apart.
    return {
        HTTPResponseClassOf<TqvtWSProtocol_JS_Base>(),
        HTTPResponseClassOf<TqvtWSProtocol_JS_Flash>(),
        HTTPResponseClassOf<TqvtWSProtocol_JS_EventSource>(),
        HTTPResponseClassOf<TqvtWSProtocol_HTML_Base>(),
        HTTPResponseClassOf<TqvtWSProtocol_JS_Files>(),
        HTTPResponseClassOf<TqvtWSProtocol_HTML_Files>(),
        HTTPResponseClassOf<TqvtWSProtocol_JS_qvt>(),
        HTTPResponseClassOf<TqvtWSProtocol_HTML_qvt>(),
        HTTPResponseClassOf<TqvtWSProtocol_JS_dataset>(),
        HTTPResponseClassOf<TqvtWSProtocol_HTML_dataset>(),
        HTTPResponseClassOf<TqvtWSProtocol_JS_WebRTC>(),
        HTTPResponseClassOf<TqvtWSProtocol_HTML_WebRTC>(),
        HTTPResponseClassOf<TqvtWSProtocol_JS_AppRTC>(),
        HTTPResponseClassOf<TqvtWSProtocol_CSS_AppRTC>(),
        HTTPResponseClassOf<TqvtWSProtocol_JS_WAMP>(),
        HTTPResponseClassOf<TqvtWSProtocol_HTML_WAMP>(),
        HTTPResponseClassOf<TqvtWSProtocol_JS_Response_Presence>(),
        HTTPResponseClassOf<TqvtWSProtocol_HTML_Response_Presence>(),
    };
}

}  // namespace qvt::detail
