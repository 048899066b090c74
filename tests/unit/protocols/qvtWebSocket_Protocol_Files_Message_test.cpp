/*
 * Checks the Files message header and the types built around it: copies of a header into a stream
 * record and a QoS item, the keyed list of records, and the option structs. Both copy tests start
 * from one filled header and compare its serialized text. The list tests rest on shared ownership:
 * a record obtained from the list can outlive its entry, and its file closes when the last holder
 * lets go.
 */
#include "protocols/qvtWebSocket_Protocol_Files_Message.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace qvt {
namespace {

// Gives each field a non-empty value, so that a field lost in a copy shows as a gap in the text
// from `Write`. The connection id and thread id are set as well, although that text does not carry
// them.
TqvtWSMessageFile FullHeader() {
    TqvtWSMessageFile m;
    m.SetId("ID");
    m.SetFileId("FILEID");
    m.SetFileName("a.txt");
    m.SetFileSize(10);
    m.SetFilePosition(4);
    m.SetBufferSize(4);
    m.SetData("d");
    m.SetStreaming("stmContinue");
    m.SetQoS("qosLevel2");
    m.SetMethod("qvt@file");
    m.SetText("t");
    m.SetChannel("c");
    m.SetConnectionId("CONN");
    m.SetThreadId(3);
    return m;
}

// The record keeps its own transfer id; everything else on the wire is copied.
TEST(TqvtWSFileStream, CopyingAHeaderKeepsTheRecordsFileId) {
    TqvtWSFileStream record;
    record.SetMessageFile(FullHeader());
    EXPECT_EQ(record.MessageFile().FileId(), "");
    // The empty second slot is the record's own file id, never set here; the other eleven values
    // arrive in order.
    EXPECT_EQ(record.MessageFile().Write(),
              "ID||a.txt|10|4|4|d|stmContinue|qosLevel2|qvt@file|t|c");
    // Not part of the serialized text, so it needs a check of its own.
    EXPECT_EQ(record.MessageFile().ConnectionId(), "");
}

TEST(TqvtWSFilesQoSItem, CopiesAllTwelveFields) {
    TqvtWSFilesQoSItem item;
    item.SetMessageFile(FullHeader());
    EXPECT_EQ(item.MessageFile().Write(), FullHeader().Write());
}

TEST(TqvtWSFileStreams, KeyedRecords) {
    TqvtWSFileStreams list;
    EXPECT_EQ(list.Item("x"), nullptr);

    const auto before = std::chrono::system_clock::now();
    auto made = list.GetById("x");  // not listed: added, without a file
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->Id(), "x");
    EXPECT_EQ(made->Stream(), nullptr);
    EXPECT_GE(made->Last(), before);
    EXPECT_EQ(list.Count(), 1u);

    // Moves the time back to the epoch; otherwise the value set at creation would already satisfy
    // the check below.
    made->SetLast({});
    EXPECT_EQ(list.GetById("x"), made);  // found: only touched
    EXPECT_GE(made->Last(), before);
    EXPECT_EQ(list.Count(), 1u);

    list.Add("x");  // a second record under the same id: lookups find the first
    EXPECT_EQ(list.Item("x"), made);
    EXPECT_EQ(list.Item("X"), nullptr);  // ids compare exactly
    list.Delete("x");
    // Only the first of the two duplicates goes, so the second becomes the one that lookups find.
    EXPECT_EQ(list.Count(), 1u);
    EXPECT_NE(list.Item("x"), made);
    list.Delete("missing");
    EXPECT_EQ(list.Count(), 1u);
    // An index past the end yields null.
    EXPECT_EQ(list.Items(5), nullptr);
}

// A record handed out stays usable after it is deleted; its file closes with it.
TEST(TqvtWSFileStreams, DeletedRecordClosesItsFileWhenReleased) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("qvt_files_record_" + std::to_string(::getpid()) + ".bin");
    TqvtWSFileStreams list;
    std::weak_ptr<TqvtWSFileStream> watch;
    {
        auto record = list.GetById("f");
        auto file = std::make_unique<TqvtFileStream>(path, std::ios::out | std::ios::binary);
        ASSERT_TRUE(file->is_open());
        record->SetStream(std::move(file));
        watch = record;
        // From here `record` is the only owner, and the end of the block releases it.
        list.Delete("f");
        ASSERT_FALSE(watch.expired());
        *record->Stream() << "abc";  // still usable by its holder
    }
    EXPECT_TRUE(watch.expired());
    // Closing flushed the bytes.
    EXPECT_EQ(std::filesystem::file_size(path), 3u);
    std::filesystem::remove(path);
}

TEST(TqvtWSFiles_Options, DefaultsAndSaveDirectory) {
    TqvtWSFiles_Options options;
    EXPECT_EQ(options.BufferSize, 0);
    EXPECT_TRUE(options.ClearReceivedStreamsOnDisconnect);
    EXPECT_TRUE(options.ClearSentStreamsOnDisconnect);
    EXPECT_EQ(options.SaveDirectory(), "");
    options.SetSaveDirectory("/tmp/in");
    // The missing trailing separator is added, and one already there is not doubled.
    EXPECT_EQ(options.SaveDirectory(), "/tmp/in/");
    options.SetSaveDirectory("/tmp/in/");
    EXPECT_EQ(options.SaveDirectory(), "/tmp/in/");

    TqvtWSFilesQoS_Options qos;
    EXPECT_EQ(qos.Interval, 60);
    EXPECT_EQ(qos.Level, qosLevel0);
    EXPECT_EQ(qos.Timeout, 300);
    TqvtWSFilesQoS_Options other{5, qosLevel2, 9};
    qos = other;
    EXPECT_EQ(qos.Interval, 5);
    EXPECT_EQ(qos.Level, qosLevel2);
    EXPECT_EQ(qos.Timeout, 9);
}

}  // namespace
}  // namespace qvt
