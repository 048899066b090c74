// The finished answers of the served files: built once per file and
// address with the placeholders filled in, and handed out again after.
#include "server/qvtWebSocket_HTTPResponse_Replies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "core/codec/qvtWebSocket_RequestTests.h"
#include "server/qvtWebSocket_HTTPResponse.h"

namespace qvt {
namespace {

/// A page with every placeholder; counts how often it is built.
class TRepliesProbeHTML : public TqvtWSHTTPResponse_Base {
public:
    static inline std::atomic<int> Built{0};
    static std::string GetFileName() { return "RepliesProbe.html"; }
    std::string GetResponse() override {
        ++Built;
        return "<script src=\"http{%ssl%}://{%host%}:{%port%}/a.js\"></script>";
    }
};

void RegisterProbe() {
    static std::once_flag once;
    std::call_once(once, [] {
        TqvtWSHTTPResponse::RegisterFileName(HTTPResponseClassOf<TRepliesProbeHTML>());
    });
}

TEST(FinishedServedFile, BuiltOncePerFileAndAddress) {
    RegisterProbe();
    const std::string name = TRepliesProbeHTML::GetFileName();
    struct TAddress {
        const char* Host;
        std::int32_t Port;
        bool IPv6;
        bool TLS;
    };
    const TAddress addresses[] = {
        {"10.0.0.1", 8080, false, false},
        {"10.0.0.1", 8443, false, true},
        {"::1", 8080, true, false},
    };
    for (const TAddress& a : addresses) {
        SCOPED_TRACE(std::string(a.Host) + ":" + std::to_string(a.Port));
        const int before = TRepliesProbeHTML::Built.load();
        const auto first = detail::FinishedServedFile(name, a.Host, a.Port, a.IPv6, a.TLS);
        ASSERT_TRUE(first);
        // The same text the registry and the substitution give, with the
        // registry's line end.
        EXPECT_EQ(*first, detail::ReplaceServedFilePlaceholders(
                              TqvtWSHTTPResponse().GetResponseMessage(name), a.Host, a.Port, a.IPv6,
                              a.TLS));
        EXPECT_EQ(first->find("{%"), std::string::npos);
        const int built = TRepliesProbeHTML::Built.load();
        const auto again = detail::FinishedServedFile(name, a.Host, a.Port, a.IPv6, a.TLS);
        EXPECT_EQ(again.get(), first.get());
        EXPECT_EQ(TRepliesProbeHTML::Built.load(), built);
        EXPECT_EQ(built - before, 2);  // once kept, once for the comparison
    }
}

/// Registered only by the test below, after a list naming it was answered.
class TRepliesLateJS : public TqvtWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "RepliesLate.js"; }
    std::string GetResponse() override { return "late();"; }
};

TEST(FinishedServedFile, AListAnsweredInPartIsWholeOnceItsMissingFileRegisters) {
    RegisterProbe();
    const std::string list = TRepliesProbeHTML::GetFileName() + "," + TRepliesLateJS::GetFileName();
    const auto part = detail::FinishedServedFile(list, "10.0.0.2", 80, false, false);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->find("late();"), std::string::npos);
    TqvtWSHTTPResponse::RegisterFileName(HTTPResponseClassOf<TRepliesLateJS>());
    const auto whole = detail::FinishedServedFile(list, "10.0.0.2", 80, false, false);
    ASSERT_TRUE(whole);
    EXPECT_NE(whole->find("late();"), std::string::npos);
}

TEST(FinishedServedFile, NoAnswerForANameNoFileCarries) {
    EXPECT_EQ(detail::FinishedServedFile("NoSuchFile.js", "h", 80, false, false), nullptr);
    EXPECT_EQ(detail::FinishedServedFile("", "h", 80, false, false), nullptr);
}

/// A file of 256 KiB: a few dozen fill the kept answers' bytes.
class TRepliesLargeJS : public TqvtWSHTTPResponse_Base {
public:
    static std::string GetFileName() { return "RepliesLarge.js"; }
    std::string GetResponse() override { return std::string(256 * 1024, 'x'); }
};

// One request names at most so many files; beyond, nothing is built.
TEST(FinishedServedFile, AListOfMoreNamesThanTheBoundIsNotBuilt) {
    RegisterProbe();
    const std::string name = TRepliesProbeHTML::GetFileName();
    std::string list = name;
    for (std::size_t i = 1; i < detail::MaxServedFileNames; ++i)
        list += "," + name;
    EXPECT_EQ(detail::ServedFileNameCount(list), detail::MaxServedFileNames);
    const auto whole = detail::FinishedServedFile(list, "10.0.0.3", 80, false, false);
    ASSERT_TRUE(whole);
    const int built = TRepliesProbeHTML::Built.load();
    EXPECT_EQ(detail::FinishedServedFile(list + "," + name, "10.0.0.3", 80, false, false), nullptr);
    EXPECT_FALSE(detail::BoundedResponseMessage(list + "," + name).has_value());
    EXPECT_EQ(TRepliesProbeHTML::Built.load(), built);
    EXPECT_EQ(detail::BoundedResponseMessage(list), TqvtWSHTTPResponse().GetResponseMessage(list));
}

// Distinct lists, each a new answer, keep no more than the bytes' bound;
// the answer asked for again and again stays kept throughout.
TEST(FinishedServedFile, KeptAnswersStayWithinTheirBytesLeastRecentlyUsedFirst) {
    static std::once_flag once;
    std::call_once(
        once, [] { TqvtWSHTTPResponse::RegisterFileName(HTTPResponseClassOf<TRepliesLargeJS>()); });
    const std::string large = TRepliesLargeJS::GetFileName();
    const auto favourite = detail::FinishedServedFile(large, "10.0.0.4", 80, false, false);
    ASSERT_TRUE(favourite);
    for (int i = 0; i < 200; ++i) {
        const std::string list = large + ",Missing" + std::to_string(i) + ".js";
        ASSERT_TRUE(detail::FinishedServedFile(list, "10.0.0.4", 80, false, false));
        EXPECT_EQ(detail::FinishedServedFile(large, "10.0.0.4", 80, false, false).get(),
                  favourite.get());
        const detail::TFinishedServedFilesUse use = detail::FinishedServedFilesUse();
        ASSERT_LE(use.Bytes, detail::MaxFinishedServedBytes);
        ASSERT_LE(use.Count, detail::MaxFinishedServedFiles);
    }
    EXPECT_GT(detail::FinishedServedFilesUse().Bytes, detail::MaxFinishedServedBytes / 2);
}

}  // namespace
}  // namespace qvt
