#include "server/qvtWebSocket_HTTPResponse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace qvt {
namespace {

// Served-file classes of these tests. Their names are the tests' own, so that
// they never meet a real file's class in the process-wide registry.
class TProbeJS : public TqvtWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "RegistryProbe.js"; }
    std::string GetResponse() override { return "probe"; }
};

class TImpostorJS : public TqvtWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "registryprobe.JS"; }
    std::string GetResponse() override { return "impostor"; }
};

class TSpacedHTML : public TqvtWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "Spaced Name.html"; }
    std::string GetResponse() override { return "spaced"; }
};

class TProbeCSS : public TqvtWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "RegistryProbe.css"; }
    std::string GetResponse() override { return "p { }"; }
};

class TUmlautJS : public TqvtWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "\xC3\x84rger.js"; }  // "Ärger.js"
    std::string GetResponse() override { return "umlaut"; }
};

class TSelfTestJS : public TqvtWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "embed.selftest.js"; }
    std::string GetResponse() override { return GetResourceText("QVT_JS_EMBED_SELFTEST"); }
};

/// Names a resource that is not compiled in; counts its live instances.
class TMissingHTML : public TqvtWSHTTPResponse_Base {
public:
    static inline std::atomic<int> Live{0};
    TMissingHTML() { ++Live; }
    ~TMissingHTML() override { --Live; }
    static std::string GetFileName() { return "Missing.html"; }
    std::string GetResponse() override { return GetResourceText("QVT_HTML_NOT_COMPILED_IN"); }
};

// Registered once per process, whichever test runs first, as a unit's
// registration function does it.
void RegisterTestClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        TqvtWSHTTPResponse::RegisterFileName(HTTPResponseClassOf<TProbeJS>());
        TqvtWSHTTPResponse::RegisterFileName(HTTPResponseClassOf<TImpostorJS>());
        TqvtWSHTTPResponse::RegisterFileName(nullptr);
        TqvtWSHTTPResponse::RegisterFileName(HTTPResponseClassOf<TSpacedHTML>());
        TqvtWSHTTPResponse::RegisterFileName(HTTPResponseClassOf<TProbeCSS>());
        TqvtWSHTTPResponse::RegisterFileName(HTTPResponseClassOf<TUmlautJS>());
        TqvtWSHTTPResponse::RegisterFileName(HTTPResponseClassOf<TSelfTestJS>());
        TqvtWSHTTPResponse::RegisterFileName(HTTPResponseClassOf<TMissingHTML>());
        TqvtWSHTTPResponse::RegisterFileName(HTTPResponseClassOf<TProbeJS>());
    });
}

std::string ReadResourceFile(const std::string& name) {
    std::ifstream file(std::string(QVT_RESOURCE_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(file.is_open()) << name;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class TqvtWSHTTPResponseTest : public ::testing::Test {
protected:
    void SetUp() override { RegisterTestClasses(); }
};

// Only a-z and A-Z fold into each other; lengths and other bytes must match.
TEST_F(TqvtWSHTTPResponseTest, LookupFoldsOnlyAsciiLetters) {
    const struct {
        const char* Name;
        TqvtWSHTTPResponse_BaseClass Expected;
    } rows[] = {
        {"RegistryProbe.js", HTTPResponseClassOf<TProbeJS>()},
        {"registryprobe.js", HTTPResponseClassOf<TProbeJS>()},
        {"REGISTRYPROBE.JS", HTTPResponseClassOf<TProbeJS>()},
        {"RegistryProbe.css", HTTPResponseClassOf<TProbeCSS>()},
        {"RegistryProbe.js ", nullptr},
        {"RegistryProbe.j", nullptr},
        {"/RegistryProbe.js", nullptr},
        {"\xC3\x84rger.js", HTTPResponseClassOf<TUmlautJS>()},
        {"\xC3\xA4rger.js", nullptr},  // "ärger.js": not an ASCII letter
        {"\xC3\x84RGER.JS", HTTPResponseClassOf<TUmlautJS>()},
        {"", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(detail::GetResponseClass(row.Name), row.Expected);
    }
}

// Names separated by commas, each found file followed by CR LF, in the order
// asked; unknown names add nothing; the first registered class of a name wins.
TEST_F(TqvtWSHTTPResponseTest, ResponseMessageConcatenatesInOrder) {
    const struct {
        const char* Names;
        const char* Expected;
    } rows[] = {
        {"RegistryProbe.js", "probe\r\n"},
        {"registryprobe.JS", "probe\r\n"},
        {"RegistryProbe.js,RegistryProbe.js", "probe\r\nprobe\r\n"},
        {"Unknown.js,RegistryProbe.js", "probe\r\n"},
        {"RegistryProbe.css,RegistryProbe.js", "p { }\r\nprobe\r\n"},
        {"Spaced Name.html", "spaced\r\n"},
        {"Spaced Name.html,Unknown.js,RegistryProbe.css", "spaced\r\np { }\r\n"},
        {"Unknown.js", ""},
        {"", ""},
        {",", ""},
    };
    const TqvtWSHTTPResponse response;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Names);
        EXPECT_EQ(response.GetResponseMessage(row.Names), row.Expected);
    }
}

// A class whose resource is missing raises to the caller, and the temporary
// instance is freed on the way.
TEST_F(TqvtWSHTTPResponseTest, MissingResourceRaisesAndFreesTheInstance) {
    const TqvtWSHTTPResponse response;
    try {
        (void)response.GetResponseMessage("RegistryProbe.js,Missing.html");
        FAIL() << "no exception";
    } catch (const EResourceNotFound& error) {
        EXPECT_EQ(error.ResourceName(), "QVT_HTML_NOT_COMPILED_IN");
        EXPECT_NE(std::string(error.what()).find("QVT_HTML_NOT_COMPILED_IN"), std::string::npos);
    }
    EXPECT_EQ(TMissingHTML::Live.load(), 0);
}

// A served-file class reading its compiled-in resource serves the file's bytes.
TEST_F(TqvtWSHTTPResponseTest, ServesCompiledInResource) {
    const TqvtWSHTTPResponse response;
    EXPECT_EQ(response.GetResponseMessage("Embed.SelfTest.js"),
              ReadResourceFile("embed.selftest.js") + "\r\n");
}

// Resource names follow the file: kind prefix for scripts, pages and style
// sheets, the extension appended otherwise; letter case does not matter.
TEST(TqvtResources, TextIsTheFileUnchanged) {
    const std::string script = ReadResourceFile("embed.selftest.js");
    ASSERT_FALSE(script.empty());
    EXPECT_EQ(GetResourceText("QVT_JS_EMBED_SELFTEST"), script);
    EXPECT_EQ(GetResourceText("qvt_js_embed_selftest"), script);
    EXPECT_EQ(GetResourceText(""), "");
    EXPECT_THROW((void)GetResourceText("QVT_JS_EMBED.SELFTEST"), EResourceNotFound);
    EXPECT_THROW((void)GetResourceText("QVT_EMBED_SELFTEST_JS"), EResourceNotFound);
}

TEST(TqvtResources, MissingResourceNamesItself) {
    try {
        (void)GetResourceText("QVT_JS_NOWHERE");
        FAIL() << "no exception";
    } catch (const EResourceNotFound& error) {
        EXPECT_EQ(error.ResourceName(), "QVT_JS_NOWHERE");
        EXPECT_STREQ(error.what(), "Resource QVT_JS_NOWHERE not found");
    }
}

// Binary resources keep every byte: NUL, CR, LF and bytes above 0x7F.
TEST(TqvtResources, LoadsBinaryResourceIntoStream) {
    std::string everyByte;
    for (int b = 0; b < 256; ++b)
        everyByte.push_back(static_cast<char>(b));
    ASSERT_EQ(ReadResourceFile("EmbedSelfTest.bin"), everyByte);

    std::string stream(1000, 'x');  // longer than the resource: it must shrink
    EXPECT_TRUE(LoadResourceToStream("QVT_EMBEDSELFTEST_BIN", stream));
    EXPECT_EQ(stream, everyByte);
    EXPECT_EQ(GetResourceText("QVT_EMBEDSELFTEST_BIN"), everyByte);
}

TEST(TqvtResources, StreamUntouchedWithoutResource) {
    for (const char* name : {"", "QVT_NO_SUCH_BIN"}) {
        SCOPED_TRACE(name);
        std::string stream = "kept";
        EXPECT_FALSE(LoadResourceToStream(name, stream));
        EXPECT_EQ(stream, "kept");
    }
}

}  // namespace
}  // namespace qvt
