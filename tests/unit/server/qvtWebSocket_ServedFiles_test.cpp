/*
 * Compares the built-in files the HTTP server hands out with the files in the resource directory.
 * A table pairs each response class with its file name; every row is looked up by name in the
 * registry, and the answer is held against the bytes read from disk. A second script registered
 * under a taken name then checks which of the two a lookup finds. The last test covers the two
 * functions that build file and resource names from a stem and a kind.
 */
#include "server/qvtWebSocket_ServedFiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace qvt {
namespace {

// Binary mode keeps line ends untouched, so the comparison is byte for byte. A file that cannot be
// opened fails the expectation with its name and yields an empty string; the caller goes on.
std::string ReadResourceFile(const std::string& name) {
    std::ifstream file(std::string(QVT_RESOURCE_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(file.is_open()) << name;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

/// A stand-in under a built-in file's name, registered after the built-ins.
class TLateBaseScript : public TqvtWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "Teslowen.js"; }
    std::string GetResponse() override { return "late"; }
};

struct TBuiltIn {
    TqvtWSHTTPResponse_BaseClass Class;
    const char* FileName;  // as requested, and as the file under resources/
};

// This program links the server alone and creates no protocol object: the
// registry holds every built-in file from its first use all the same.
TEST(TqvtWSServedFiles, EveryBuiltInFileIsServedWithoutAProtocolObject) {
    const TBuiltIn builtIns[] = {
        {HTTPResponseClassOf<TqvtWSProtocol_JS_Base>(), "Teslowen.js"},
        {HTTPResponseClassOf<TqvtWSProtocol_JS_Flash>(), "TeslowenFlash.js"},
        {HTTPResponseClassOf<TqvtWSProtocol_JS_EventSource>(), "TeslowenEventSource.js"},
        {HTTPResponseClassOf<TqvtWSProtocol_HTML_Base>(), "Teslowen.html"},
        {HTTPResponseClassOf<TqvtWSProtocol_JS_Files>(), "qvt.files.js"},
        {HTTPResponseClassOf<TqvtWSProtocol_HTML_Files>(), "qvt.files.html"},
        {HTTPResponseClassOf<TqvtWSProtocol_JS_qvt>(), "qvt.default.js"},
        {HTTPResponseClassOf<TqvtWSProtocol_HTML_qvt>(), "qvt.default.html"},
        {HTTPResponseClassOf<TqvtWSProtocol_JS_dataset>(), "qvt.dataset.js"},
        {HTTPResponseClassOf<TqvtWSProtocol_HTML_dataset>(), "qvt.dataset.html"},
        {HTTPResponseClassOf<TqvtWSProtocol_JS_WebRTC>(), "qvt.webrtc.js"},
        {HTTPResponseClassOf<TqvtWSProtocol_HTML_WebRTC>(), "qvt.webrtc.html"},
        {HTTPResponseClassOf<TqvtWSProtocol_JS_AppRTC>(), "qvt.apprtc.js"},
        {HTTPResponseClassOf<TqvtWSProtocol_CSS_AppRTC>(), "qvt.apprtc.css"},
        {HTTPResponseClassOf<TqvtWSProtocol_JS_WAMP>(), "qvt.wamp.js"},
        {HTTPResponseClassOf<TqvtWSProtocol_HTML_WAMP>(), "qvt.wamp.html"},
        {HTTPResponseClassOf<TqvtWSProtocol_JS_Response_Presence>(), "qvt.presence.js"},
        {HTTPResponseClassOf<TqvtWSProtocol_HTML_Response_Presence>(), "qvt.presence.html"},
    };
    // The loop below visits just the rows of this table, so the count is what reveals a built-in
    // file added without a row.
    EXPECT_EQ(detail::BuiltInServedFiles().size(), std::size(builtIns));
    const TqvtWSHTTPResponse registry;
    for (const TBuiltIn& builtIn : builtIns) {
        SCOPED_TRACE(builtIn.FileName);
        EXPECT_EQ(builtIn.Class->GetFileName(), builtIn.FileName);
        EXPECT_EQ(detail::GetResponseClass(builtIn.FileName), builtIn.Class);
        const std::string file = ReadResourceFile(builtIn.FileName);
        // Without this stop, a missing resource would be compared as a bare line end. It ends the
        // whole test, not the current row.
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(registry.GetResponseMessage(builtIn.FileName), file + "\r\n");
    }
}

// A class registered later under a built-in name does not replace it.
TEST(TqvtWSServedFiles, BuiltInFilesComeBeforeLaterRegistrations) {
    TqvtWSHTTPResponse::RegisterFileName(HTTPResponseClassOf<TLateBaseScript>());
    // The name differs from the registered one in case, so this also pins that the lookup ignores
    // case.
    EXPECT_EQ(detail::GetResponseClass("teslowen.JS"),
              HTTPResponseClassOf<TqvtWSProtocol_JS_Base>());
    // The class added above would have answered "late" and a line end.
    EXPECT_EQ(TqvtWSHTTPResponse().GetResponseMessage("Teslowen.js"),
              ReadResourceFile("Teslowen.js") + "\r\n");
}

// The resource name is the one the resource table gives the file.
TEST(TqvtWSServedFiles, ResourceNamesFollowTheFileNames) {
    struct TRow {
        const char* Stem;
        TqvtWSServedFileKind Kind;
        const char* FileName;
        const char* Resource;
    };
    // The kind picks both the extension and the middle part, and the stem is put in upper case
    // with dots turned into underscores. A hyphen stays: "Teslowen-2.x" as a script gives
    // QVT_JS_TESLOWEN-2_X.
    const TRow rows[] = {
        {"Teslowen", TqvtWSServedFileKind::Script, "Teslowen.js", "QVT_JS_TESLOWEN"},
        {"qvt.default", TqvtWSServedFileKind::Page, "qvt.default.html", "QVT_HTML_QVT_DEFAULT"},
        {"qvt.apprtc", TqvtWSServedFileKind::StyleSheet, "qvt.apprtc.css", "QVT_CSS_QVT_APPRTC"},
        {"Teslowen-2.x", TqvtWSServedFileKind::Script, "Teslowen-2.x.js", "QVT_JS_TESLOWEN-2_X"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.FileName);
        EXPECT_EQ(detail::ServedFileName(row.Stem, row.Kind), row.FileName);
        EXPECT_EQ(detail::ServedResourceName(row.Stem, row.Kind), row.Resource);
    }
}

}  // namespace
}  // namespace qvt
