// The completion-port handler's line and stream reads, its refusal of the
// socket-level read, and the engine's hold on read units: lines split over
// many completions, lines over the maximum, peers that leave mid-line, sized
// and until-disconnect stream reads, and a line server on the TCP server.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "NetLoopback.h"
#include "iocp/qvtIndy_IOCP_Engine.h"
#include "iocp/qvtIndy_IOHandler_IOCP.h"
#include "iocp/qvtIndy_IOHandler_IOCP_Server.h"
#include "iocp/qvtIndy_IOHandler_IOCP_WorkOpUnits.h"
#include "iocp/qvtIndy_Scheduler_IOCP.h"
#include "net/qvtNet_TCPServer.h"
#include "support/IOCPLoopback.h"
#include "support/WaitUntil.h"

namespace qvt {
namespace {

// Sends each piece only once the handler has buffered the ones before, so
// every piece comes with a completion of its own.
void SendInPieces(TIOCPLoopback& net, const std::vector<std::string>& pieces) {
    std::size_t total = net.Handler->InputBuffer().Size();
    for (const auto& piece : pieces) {
        net.PeerSend(piece);
        total += piece.size();
        ASSERT_TRUE(net.Buffered(total)) << piece;
    }
}

TEST(IOCPHandlerReadLn, LinesSplitOverManyCompletionsJoinUp) {
    struct TCase {
        std::vector<std::string> Pieces;
        std::string Terminator;
        std::string Line;
        std::string Left;  // buffered after the line
    };
    const TCase rows[] = {
        {{"hel", "lo wo", "rld\r", "\n"}, "", "hello world", ""},
        {{"abc\r", "\ndef"}, "\r\n", "abc", "def"},  // the terminator itself is split
        {{"x", "xE", "N", "Dyy"}, "END", "xx", "yy"},
        {{"no cr", " here\nrest"}, "\n", "no cr here", "rest"},
        {{"keeps\r\r", "\n"}, "\r\n", "keeps\r", ""},
    };
    for (const TCase& row : rows) {
        SCOPED_TRACE(row.Line);
        TIOCPLoopback net;
        EXPECT_EQ(net.Handler->ReadLn(row.Terminator), std::nullopt);
        EXPECT_EQ(net.Handler->PendingReads(), 1);
        SendInPieces(net, row.Pieces);
        // The line read completes only once the terminator is in.
        ASSERT_TRUE(test::WaitUntil([&] { return net.Handler->PendingReads() == 0; }));
        EXPECT_EQ(net.Handler->ReadLn(row.Terminator), row.Line);
        EXPECT_FALSE(net.Handler->ReadLnSplit());
        EXPECT_EQ(net.Handler->InputBuffer().AsString(), row.Left);
    }
}

TEST(IOCPHandlerReadLn, LinesOverTheMaximumFailOrSplit) {
    struct TCase {
        std::string Sent;
        int Maximum;
        TqvtMaxLineAction Action;
        std::optional<std::string> Line;  // nullopt: "MaxLineLength exceded"
        std::string Left;
    };
    const TCase rows[] = {
        {"0123456789", 8, maException, std::nullopt, "0123456789"},
        {"0123456789\n", 8, maException, std::nullopt, "0123456789\n"},
        {"0123456789", 8, maSplit, "01234567", "89"},
        {"0123456789\nab", 8, maSplit, "01234567", "89\nab"},
        {"01234567\n", 8, maException, "01234567", ""},      // exactly the maximum
        {"0123456789\n", 0, maException, "0123456789", ""},  // no maximum
    };
    for (const TCase& row : rows) {
        SCOPED_TRACE(row.Sent + " / " + std::to_string(row.Maximum));
        TIOCPLoopback net;
        net.Handler->MaxLineLength = row.Maximum;
        net.Handler->MaxLineAction = row.Action;
        EXPECT_EQ(net.Handler->ReadLn(), std::nullopt);
        SendInPieces(net, {row.Sent});
        ASSERT_TRUE(test::WaitUntil([&] { return net.Handler->PendingReads() == 0; }));
        if (row.Line) {
            EXPECT_EQ(net.Handler->ReadLn(), *row.Line);
            EXPECT_EQ(net.Handler->ReadLnSplit(), row.Action == maSplit);
        } else {
            try {
                net.Handler->ReadLn();
                ADD_FAILURE() << "a line over the maximum was answered";
            } catch (const EqvtNetException& error) {
                EXPECT_STREQ(error.what(), "MaxLineLength exceded");
            }
        }
        EXPECT_EQ(net.Handler->InputBuffer().AsString(), row.Left);
    }
}

TEST(IOCPHandlerReadLn, APeerThatNeverEndsItsLineIsNotReadWithoutBound) {
    TIOCPLoopback net;
    net.Handler->MaxLineLength = 1000;
    EXPECT_EQ(net.Handler->ReadLn("\n", -1, -1), std::nullopt);
    const std::string endless(512 * 1024, 'e');
    std::thread peer([&] {
        asio::error_code error;
        asio::write(net.Peer, asio::buffer(endless), error);
    });
    // The line read stops once the line is over the maximum: no read is
    // armed again, so the rest stays with the peer.
    ASSERT_TRUE(test::WaitUntil([&] { return net.Handler->PendingReads() == 0; }));
    EXPECT_LE(net.Handler->InputBuffer().Size(), 1000 + 4 * WorkOpReadSize);
    EXPECT_THROW(net.Handler->ReadLn(), EqvtNetException);
    // Shut down, not closed, while the writer may still be in its send: a
    // descriptor closed under another thread's call could be reused.
    asio::error_code ignored;
    net.Peer.shutdown(asio::socket_base::shutdown_both, ignored);
    peer.join();
}

TEST(IOCPHandlerReadLn, APeerThatLeavesMidLineEndsTheConnectionWithoutALine) {
    TIOCPLoopback net;
    EXPECT_EQ(net.Handler->ReadLn(), std::nullopt);
    SendInPieces(net, {"half a li", "ne"});
    net.Peer.close();
    ASSERT_TRUE(test::WaitUntil([&] { return net.Handler->Disconnected(); }));
    ASSERT_TRUE(test::WaitUntil([&] { return net.Handler->PendingReads() == 0; }));
    EXPECT_THROW(net.Handler->ReadLn(), EqvtConnClosedGracefully);
    EXPECT_EQ(net.Handler->InputBuffer().AsString(), "half a line") << "nothing is lost";
}

TEST(IOCPHandlerReadStream, SizedReadsWriteTheBufferedBytesFirstAndLeaveTheSurplus) {
    struct TCase {
        std::string Buffered;  // before the read is asked for
        std::vector<std::string> Later;
        std::int64_t Count;
        std::string Streamed;
        std::string Left;
    };
    const TCase rows[] = {
        {"abc", {"defg", "hij"}, 8, "abcdefgh", "ij"},
        {"", {"12", "34", "5678"}, 6, "123456", "78"},
        {"whole", {}, 3, "who", "le"},  // all buffered: no read is armed
    };
    for (const TCase& row : rows) {
        SCOPED_TRACE(row.Streamed);
        TIOCPLoopback net;
        if (!row.Buffered.empty()) {
            net.Handler->CheckForDataOnSource(0);
            SendInPieces(net, {row.Buffered});
            ASSERT_TRUE(test::WaitUntil([&] { return net.Handler->PendingReads() == 0; }));
        }
        auto stream = std::make_shared<std::stringstream>();
        const std::size_t now = net.Handler->ReadStream(stream, row.Count);
        EXPECT_EQ(now, std::min(row.Buffered.size(), static_cast<std::size_t>(row.Count)));
        EXPECT_EQ(net.Handler->PendingReads(), row.Later.empty() ? 0 : 1);
        // The bytes go on to the stream, not to the buffer: the pieces are
        // paced instead, so that most come with a completion of their own.
        for (const auto& piece : row.Later) {
            net.PeerSend(piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(test::WaitUntil([&] { return net.Handler->PendingReads() == 0; }));
        EXPECT_EQ(stream->str(), row.Streamed);
        EXPECT_EQ(net.Handler->InputBuffer().AsString(), row.Left);
    }
}

TEST(IOCPHandlerReadStream, ReadUntilDisconnectTakesEverythingUntilThePeerLeaves) {
    TIOCPLoopback net;
    net.Handler->CheckForDataOnSource(0);
    SendInPieces(net, {"first "});
    ASSERT_TRUE(test::WaitUntil([&] { return net.Handler->PendingReads() == 0; }));
    auto stream = std::make_shared<std::stringstream>();
    EXPECT_EQ(net.Handler->ReadStream(stream, -1, true), 6U);
    std::string big(300 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i % 253);
    net.PeerSend(big);
    net.PeerSend("last");
    EXPECT_EQ(net.Handler->PendingReads(), 1);
    net.Peer.close();
    ASSERT_TRUE(test::WaitUntil([&] { return net.Handler->PendingReads() == 0; }));
    EXPECT_TRUE(stream->str() == "first " + big + "last");
    EXPECT_TRUE(net.Handler->InputBuffer().IsEmpty());
    EXPECT_TRUE(net.Handler->Disconnected());
}

TEST(IOCPHandler, TheSocketLevelReadFallsThrough) {
    TIOCPLoopback net;
    try {
        net.Handler->ReadFromSource();
        FAIL() << "the socket-level read ran";
    } catch (const EqvtNetException& error) {
        EXPECT_STREQ(error.what(), "Fall through error in TqvtIndy_IOHandler_IOCP");
    }
}

TEST(IOCPEnginePendingReads, HeldFromPostingUntilTheCompletionIsHandledOrTheConnectionCloses) {
    TIOCPLoopback net;
    EXPECT_EQ(net.Engine->PendingReadCount(), 0U);
    net.Handler->CheckForDataOnSource(0);
    net.Handler->CheckForDataOnSource(0);
    EXPECT_EQ(net.Engine->PendingReadCount(), 1U) << "one read for two asks";
    net.PeerSend("abc");
    ASSERT_TRUE(test::WaitUntil([&] { return net.Handler->PendingReads() == 0; }));
    EXPECT_EQ(net.Engine->PendingReadCount(), 0U);

    // A sized read stays held across the reads it arms again.
    std::vector<std::byte> out;
    net.Handler->ReadBytes(out, 10);
    SendInPieces(net, {"de"});
    EXPECT_EQ(net.Engine->PendingReadCount(), 1U);
    net.Handler->Close();
    EXPECT_EQ(net.Engine->PendingReadCount(), 0U) << "a closed connection's read goes with it";
}

// A unit that records where and in which order it ran.
class TRecordingUnit : public TqvtIdWorkOpUnit {
public:
    TRecordingUnit(int index, std::vector<int>& order, std::vector<std::thread::id>& threads,
                   bool fails)
        : FIndex(index), FOrder(order), FThreads(threads), FFails(fails) {}
    void Process() override {}

protected:
    void DoStart() override {
        FOrder.push_back(FIndex);
        FThreads.push_back(std::this_thread::get_id());
        if (FFails) throw std::runtime_error("the unit's work failed");
    }

private:
    int FIndex;
    std::vector<int>& FOrder;
    std::vector<std::thread::id>& FThreads;
    bool FFails;
};

TEST(IOCPWorkOpList, AConnectionsUnitsRunInOrderInOneWorkerAndAFailingOneClosesIt) {
    TIOCPLoopback net;
    auto yarn = std::make_shared<TIdYarnOfIOCP>(nullptr);
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    constexpr int Count = 200;
    for (int i = 0; i < Count; ++i) {
        auto unit = std::make_shared<TRecordingUnit>(i, order, threads, i == Count - 1);
        unit->Yarn = yarn;
        unit->IOHandler = net.Handler;
        net.Engine->AddWork(unit);
    }
    ASSERT_TRUE(test::WaitUntil([&] { return net.Handler->IsClosed(); }));
    ASSERT_EQ(order.size(), static_cast<std::size_t>(Count));
    for (int i = 0; i < Count; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    for (const auto& thread : threads)
        EXPECT_EQ(thread, threads.front());
    EXPECT_GE(yarn->ThreadId(), 0);
}

// The names of this process's threads.
std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

TEST(IOCPEngineThread, CompletionThreadsAreNamedAndEndWithTheEngine) {
    const auto named = [] {
        int count = 0;
        for (const auto& name : ThreadNames()) {
            if (name.rfind("Thread IOCP ", 0) == 0 && name != "Thread IOCP tim") ++count;
        }
        return count;
    };
    const int before = named();
    TqvtIndy_IOCP_Engine engine;
    engine.SetIOCPThreads(3);
    engine.Initialize();
    EXPECT_EQ(engine.CompletionThreadIds().size(), 3U);
    EXPECT_TRUE(test::WaitUntil([&] { return named() == before + 3; }));
    engine.Finalize();
    EXPECT_TRUE(engine.CompletionThreadIds().empty());
    EXPECT_EQ(named(), before);
}

// Workers start with their first unit, under the name "Thread WorkOp " and
// their index, and end with the engine.
TEST(IOCPEngineThread, WorkersStartNamedWithTheirFirstUnitAndEndWithTheEngine) {
    const auto workers = [] {
        std::vector<std::string> found;
        for (const auto& name : ThreadNames()) {
            if (name.rfind("Thread WorkOp ", 0) == 0) found.push_back(name);
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    const std::vector<std::string> before = workers();
    TIOCPLoopback net;  // two workers
    EXPECT_EQ(net.Engine->WorkOps().StartedCount(), 0);
    EXPECT_EQ(workers(), before);
    net.Handler->CheckForDataOnSource(0);
    net.PeerSend("a");
    ASSERT_TRUE(net.Buffered(1));
    EXPECT_EQ(net.Engine->WorkOps().StartedCount(), 1) << "one connection, one worker";
    // A unit without a yarn goes to the first worker.
    std::vector<std::string> expected = before;
    expected.push_back("Thread WorkOp 0");
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(test::WaitUntil([&] { return workers() == expected; }));
    net.Engine->Finalize();
    EXPECT_EQ(workers(), before);
}

// A line server on the TCP server: each step answers every whole line
// buffered, upper-cased, and leaves a partial one for a later step.
TEST(IOCPServerReadLn, ALineServerAnswersLinesSentAByteAtATime) {
    auto ioHandler = std::make_shared<TqvtIdServerIOHandlerIOCP>();
    ioHandler->IOCPThreads = 2;
    ioHandler->WorkOpThreads = 1;
    TqvtTCPServer server;
    server.SetBindings({{"127.0.0.1", 0, TqvtIPVersion::IPv4}});
    server.SetDefaultPort(0);
    server.SetIOHandler(ioHandler);
    server.SetScheduler(std::make_shared<TqvtIdSchedulerOfIOCP>());
    server.OnExecute = [](TqvtTCPContext& context) {
        auto& io = dynamic_cast<TqvtIndy_IOHandler_IOCP&>(context.IOHandler());
        io.MaxLineLength = 64;
        while (auto line = io.ReadLn()) {
            for (char& c : *line)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            io.WriteLn(*line);
        }
    };
    std::atomic<int> errors{0};
    server.OnException = [&](TqvtTCPContext&, const std::exception&) { ++errors; };
    server.SetActive(true);
    const std::uint16_t port = server.ListeningBindings().at(0).Port;

    asio::io_context context;
    asio::ip::tcp::socket client(context);
    client.connect({asio::ip::make_address("127.0.0.1"), port});
    client.set_option(asio::ip::tcp::no_delay(true));
    const std::string lines = "one\r\ntwo\nthree and more\r\n";
    for (const char c : lines) {
        asio::write(client, asio::buffer(&c, 1));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_EQ(test::ReceiveExactly(client, 26), "ONE\r\nTWO\r\nTHREE AND MORE\r\n");
    const auto engine = ioHandler->GetIOCPEngine();

    // A line over the maximum ends the connection with the handler's error.
    asio::write(client, asio::buffer(std::string(100, 'x') + "\n"));
    EXPECT_EQ(test::ReceiveUpTo(client, 1), "");
    EXPECT_TRUE(test::WaitUntil([&] { return errors.load() == 1; }));
    EXPECT_TRUE(test::WaitUntil([&] { return server.Contexts().Count() == 0; }));
    EXPECT_EQ(engine->PendingReadCount(), 0U) << "the ended connection's reads are let go";
    server.SetActive(false);
}

}  // namespace
}  // namespace qvt
