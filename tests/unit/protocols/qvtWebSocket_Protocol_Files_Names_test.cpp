/*
 * Checks the naming rules for files on disk: which names are accepted, how partial and numbered
 * names are formed, which candidate wins and when a name counts as taken. Most of it is pure
 * string work, with the chooser asking a caller's predicate about each candidate. Only the last
 * test touches the disk, inside a folder of its own.
 */
#include "protocols/qvtWebSocket_Protocol_Files_Names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "core/codec/qvtBase_Helpers.h"
#include "support/FileBytes.h"

namespace qvt::detail {
namespace {

namespace fs = std::filesystem;

TEST(TFilesNames, OnlyPlainNamesThatAreNotPartialNamesAreAccepted) {
    struct TCase {
        std::string Name;
        bool Accepted;
    };
    // The partial suffix counts only at the very end and in lower case, so "x.QVTPART" passes and
    // "x.qvtpart" does not. Separators of both styles are refused on every platform. The embedded
    // zero byte needs the explicit length 3, or the string would end at "a".
    const TCase cases[] = {
        {"report.pdf", true},
        {"a b (1).txt", true},
        {".hidden", true},
        {"\xC3\xA9t\xC3\xA9.txt", true},  // bytes above ASCII are a name's own
        {"x.qvtpart.txt", true},
        {"x.QVTPART", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../escape", false},
        {"a/b", false},
        {"/etc/passwd", false},
        {"..\\escape", false},
        {"a\\b", false},
        {"a\nb", false},
        {std::string("a\0b", 3), false},
        {"a\x1F", false},
        {"a\x7F", false},
        {"x.qvtpart", false},
        {".qvtpart", false},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(IsAcceptableFileName(c.Name), c.Accepted) << '"' << c.Name << '"';
    }
}

TEST(TFilesNames, PartialAndNumberedNames) {
    EXPECT_EQ(PartialFileName("/save/a.txt"), "/save/a.txt.qvtpart");
    struct TCase {
        std::string Requested;
        int N;
        std::string Expected;
    };
    // The number goes before the last extension only, a leading dot does not start an extension,
    // and 0 leaves the name as it is.
    const TCase cases[] = {
        {"/save/a.txt", 0, "/save/a.txt"},           {"/save/a.txt", 1, "/save/a (1).txt"},
        {"/save/a.tar.gz", 2, "/save/a.tar (2).gz"}, {"/save/noext", 3, "/save/noext (3)"},
        {"/save/.hidden", 1, "/save/.hidden (1)"},   {"a.txt", 12, "a (12).txt"},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(NumberedFileName(c.Requested, c.N), c.Expected) << c.Requested << ' ' << c.N;
    }
}

TEST(TFilesNames, TheFirstNameNotTakenIsChosen) {
    struct TCase {
        std::set<std::string> Taken;
        std::optional<std::string> Expected;
    };
    // The third row has a gap: 1 and 3 are taken, so 2 is chosen rather than a number after the
    // highest.
    const TCase cases[] = {
        {{}, "/s/a.txt"},
        {{"/s/a.txt"}, "/s/a (1).txt"},
        {{"/s/a.txt", "/s/a (1).txt", "/s/a (3).txt"}, "/s/a (2).txt"},
        {{"/s/a (1).txt"}, "/s/a.txt"},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(FirstFreeFileName(
                      "/s/a.txt", [&](const std::string& name) { return c.Taken.contains(name); }),
                  c.Expected);
    }
    // With every name taken the search must give up; the count includes the plain, unnumbered
    // name.
    int asked = 0;
    EXPECT_EQ(FirstFreeFileName("/s/a.txt",
                                [&](const std::string&) {
                                    ++asked;
                                    return true;
                                }),
              std::nullopt);
    EXPECT_EQ(asked, MaxNameCandidates);
}

// A partial file of the name may be resumed, so it does not take the name;
// anything else under the partial name (a folder, a link) does.
TEST(TFilesNames, ANameIsInUseByWhateverIsOnDiskUnderIt) {
    const fs::path dir = fs::temp_directory_path() / ("qvt-names-" + NewGuidText());
    fs::create_directories(dir);
    const auto at = [&dir](const char* name) { return (dir / name).string(); };
    test::WriteWholeFile(dir / "file", "x");
    fs::create_directory(dir / "folder");
    // The target does not exist, so a check that followed links would report this name as free.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    test::WriteWholeFile(dir / "resumable.qvtpart", "x");
    fs::create_directory(dir / "partfolder.qvtpart");
    // Points at a regular file, so following the link would make it look like a resumable partial
    // file.
    fs::create_symlink(dir / "file", dir / "partlink.qvtpart");
    struct TCase {
        const char* Name;
        bool InUse;
    };
    const TCase cases[] = {
        {"free", false},      {"file", true},       {"folder", true},   {"dangling", true},
        {"resumable", false}, {"partfolder", true}, {"partlink", true},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(FileNameInUse(at(c.Name)), c.InUse) << c.Name;
    }
    // The overload with an error code keeps a failed cleanup from throwing out of the test.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace qvt::detail
