/*
 * Drives the log and throttle intercepts over a loopback connection, checking both what reaches
 * the far end and what lands in the log file. A test creates a temporary file and a link, attaches
 * an intercept to the link's handler, and moves bytes with Write and PeerSend. The log is then
 * read back from disk and cut into records whose direction, peer and data are compared with the
 * traffic. Intercepts can be chained, so one test puts a log behind a throttle and rebuilds both
 * streams from the records.
 */
#include "net/qvtNet_Intercept.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <sstream>
#include <thread>

#include "NetLoopback.h"
#include "net/qvtNet_IOHandler.h"

namespace qvt {
namespace {

using test::Pattern;
using test::TLoopback;
using test::WaitBound;

/// A file name in a folder of its own, removed with the folder.
class TTempFile {
public:
    TTempFile() {
        // Shared by all instances, so each object in this process gets its own number; the process
        // id keeps test processes running at the same time apart.
        static std::atomic<int> counter{0};
        FFolder = std::filesystem::temp_directory_path() /
                  ("qvt_net_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(FFolder);
    }
    ~TTempFile() {
        // The error_code overload reports a failed removal here instead of throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(FFolder, ignored);
    }
    [[nodiscard]] std::string Name() const { return (FFolder / "traffic.log").string(); }
    [[nodiscard]] std::string Folder() const { return FFolder.string(); }
    // Reads in binary mode so CR LF and NUL bytes come back unchanged. A file that does not exist
    // gives an empty string.
    [[nodiscard]] std::string Content() const {
        std::ifstream in(Name(), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    std::filesystem::path FFolder;
};

struct TRecord {
    std::string Direction, Peer, Data;
};

/// Parses the log strictly: a time stamp, the direction, the peer, the byte
/// count, exactly that many bytes, CR LF. Fails the test on anything else.
std::vector<TRecord> ParseLog(const std::string& log) {
    std::vector<TRecord> records;
    std::size_t at = 0;
    while (at < log.size()) {
        TRecord record;
        const std::size_t stampEnd = at + 23;  // "YYYY-MM-DD HH:MM:SS.mmm"
        EXPECT_LT(stampEnd + 6, log.size());
        // EXPECT only records a failure and runs on, and ASSERT cannot be used in a function that
        // returns a value. The explicit breaks therefore keep the indexing and substr calls below
        // inside the string.
        if (stampEnd + 6 >= log.size()) break;
        EXPECT_EQ(log[at + 4], '-');
        EXPECT_EQ(log[at + 10], ' ');
        EXPECT_EQ(log[at + 19], '.');
        EXPECT_EQ(log[stampEnd], ' ');
        record.Direction = log.substr(stampEnd + 1, 4);
        const std::size_t open = log.find(" (", stampEnd + 6);
        const std::size_t close = log.find(" bytes): ", open);
        EXPECT_NE(open, std::string::npos);
        EXPECT_NE(close, std::string::npos);
        if (open == std::string::npos || close == std::string::npos) break;
        record.Peer = log.substr(stampEnd + 6, open - stampEnd - 6);
        const std::size_t count = std::stoul(log.substr(open + 2, close - open - 2));
        const std::size_t data = close + 9;
        EXPECT_LE(data + count + 2, log.size());
        if (data + count + 2 > log.size()) break;
        // The data is cut by its count, not by searching for a line end, because logged bytes may
        // themselves contain CR LF.
        record.Data = log.substr(data, count);
        EXPECT_EQ(log.substr(data + count, 2), "\r\n");
        records.push_back(record);
        at = data + count + 2;
    }
    return records;
}

// The peer's local endpoint is the remote end as the handler sees it, which is the address the log
// records.
std::string PeerText(const TLoopback& link) {
    return "127.0.0.1:" + std::to_string(link.Peer.local_endpoint().port());
}

TEST(TqvtInterceptLogFile, RecordsWhatIsSentAndReceivedAsItIs) {
    TTempFile file;
    TLoopback link;
    auto log = std::make_shared<TqvtInterceptLogFile>(file.Name());
    log->SetActive(true);
    link.Handler->SetIntercept(log);

    link.Handler->WriteLn("ping");
    EXPECT_EQ(link.PeerReceive(6), "ping\r\n");
    // The explicit length is needed because the leading NUL would otherwise end the string at
    // once.
    const std::string binary("\0\x81\r\n\xff", 5);
    link.PeerSend(binary);
    EXPECT_EQ(link.HandlerReceive(5), binary);

    const auto records = ParseLog(file.Content());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Direction, "Sent");
    EXPECT_EQ(records[0].Peer, PeerText(link));
    EXPECT_EQ(records[0].Data, "ping\r\n");
    EXPECT_EQ(records[1].Direction, "Recv");
    EXPECT_EQ(records[1].Peer, PeerText(link));
    EXPECT_EQ(records[1].Data, binary);
}

// With ReplaceCRLF every record is one line: line breaks become markers.
TEST(TqvtInterceptLogFile, ReplaceCRLFKeepsEachRecordOnOneLine) {
    struct TRow {
        const char* Name;
        std::string Sent;
        bool Replace;
        std::string Logged;
    } const rows[] = {
        {"off: bytes as they are", "a\r\nb\rc\nd", false, "a\r\nb\rc\nd"},
        {"on: pair, lone CR, lone LF", "a\r\nb\rc\nd", true, "a<EOL>b<CR>c<LF>d"},
        {"on: LF CR is no pair", "\n\r", true, "<LF><CR>"},
        {"on: CR at the end", "x\r", true, "x<CR>"},
        {"on: nothing to replace", "plain", true, "plain"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TTempFile file;
        TLoopback link;
        auto log = std::make_shared<TqvtInterceptLogFile>(file.Name());
        EXPECT_FALSE(log->ReplaceCRLF());
        log->SetReplaceCRLF(row.Replace);
        EXPECT_EQ(log->ReplaceCRLF(), row.Replace);
        log->SetActive(true);
        link.Handler->SetIntercept(log);
        link.Handler->Write(row.Sent);
        // The markers belong to the log alone; the bytes on the wire must stay as they were sent.
        EXPECT_EQ(link.PeerReceive(row.Sent.size()), row.Sent);
        log->SetActive(false);
        const std::string content = file.Content();
        const std::string marker = " bytes): ";
        const std::size_t data = content.find(marker);
        ASSERT_NE(data, std::string::npos);
        // Compares everything up to the end of the file, so a second record or a stray byte would
        // fail too. The byte count before the marker is not checked here.
        EXPECT_EQ(content.substr(data + marker.size()), row.Logged + "\r\n");
    }
}

TEST(TqvtInterceptLogFile, LogsOnlyWhileActiveAndAppends) {
    TTempFile file;
    { std::ofstream(file.Name(), std::ios::binary) << "earlier\r\n"; }
    TLoopback link;
    auto log = std::make_shared<TqvtInterceptLogFile>();
    log->SetFileName(file.Name());
    link.Handler->SetIntercept(log);

    // The intercept is attached but not active, so the bytes must pass through without touching
    // the file.
    link.Handler->Write("unlogged");
    EXPECT_EQ(link.PeerReceive(8), "unlogged");
    EXPECT_EQ(file.Content(), "earlier\r\n");

    log->SetActive(true);
    EXPECT_TRUE(log->Active());
    link.Handler->Write("logged");
    log->SetActive(false);
    link.Handler->Write("unlogged");
    EXPECT_EQ(link.PeerReceive(14), "loggedunlogged");

    const std::string content = file.Content();
    ASSERT_EQ(content.rfind("earlier\r\n", 0), 0u) << "activation must not truncate";
    // Skips the 9 bytes of "earlier" and its CR LF, which ParseLog would reject as a record.
    const auto records = ParseLog(content.substr(9));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Data, "logged");
}

TEST(TqvtInterceptLogFile, ActivationFailsWhenTheFileCannotBeOpened) {
    TTempFile file;
    // The temporary folder exists but the folders below it do not, so opening the file for writing
    // fails.
    TqvtInterceptLogFile log(file.Folder() + "/missing/folder/traffic.log");
    EXPECT_THROW(log.SetActive(true), EqvtNetException);
    EXPECT_FALSE(log.Active());
}

// The throttle delays but never alters: everything arrives intact, in order,
// both ways, and a log chained behind it sees every byte.
TEST(TqvtInterceptThrottler, DeliversEverythingIntactBothWays) {
    TTempFile file;
    TLoopback link;
    auto throttle = std::make_shared<TqvtInterceptThrottler>(4'000'000);
    auto log = std::make_shared<TqvtInterceptLogFile>(file.Name());
    log->SetActive(true);
    throttle->SetIntercept(log);
    link.Handler->SetIntercept(throttle);
    EXPECT_EQ(throttle->BitsPerSec(), 4'000'000);

    const std::string outgoing = Pattern(200'000, 7);
    const std::string incoming = Pattern(150'000, 9);
    // Both senders have their own threads because a large write can block until the other end
    // reads, and the reading happens in this thread.
    std::thread writer([&] { link.Handler->Write(outgoing); });
    std::thread peerWriter([&] { link.PeerSend(incoming); });
    const std::string atPeer = link.PeerReceive(outgoing.size());
    const std::string atHandler = link.HandlerReceive(incoming.size());
    writer.join();
    peerWriter.join();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing hundreds of kilobytes.
    EXPECT_TRUE(atPeer == outgoing);
    EXPECT_TRUE(atHandler == incoming);

    // One write may be logged as several records, and the two directions may interleave, so the
    // data is joined per direction before comparing.
    std::string sent, received;
    for (const auto& record : ParseLog(file.Content())) {
        (record.Direction == "Sent" ? sent : received) += record.Data;
    }
    EXPECT_TRUE(sent == outgoing);
    EXPECT_TRUE(received == incoming);
}

// A rate of a few bits per second would hold a write for many minutes; closing
// the handler must end that wait.
TEST(TqvtInterceptThrottler, ClosingTheHandlerEndsAThrottledWrite) {
    TLoopback link;
    link.Handler->SetIntercept(std::make_shared<TqvtInterceptThrottler>(8));
    std::latch started(1);
    auto writer = std::async(std::launch::async, [&] {
        started.count_down();
        // 1024 bytes are 8192 bits, about 17 minutes at 8 bits per second, far longer than the
        // test is meant to wait.
        link.Handler->Write(std::string(1024, 'x'));
    });
    // The latch shows only that the thread is running. Close may come before or during Write, and
    // either way the write must end with EqvtClosedSocket.
    started.wait();
    link.Handler->Close();
    ASSERT_EQ(writer.wait_for(WaitBound), std::future_status::ready);
    // The future carries the exception out of the writer thread, and get rethrows it here.
    EXPECT_THROW(writer.get(), EqvtClosedSocket);
}

}  // namespace
}  // namespace qvt
