// The engine's settings, the work units and the per-connection handler on a
// loopback socket: clamps, chunked writes, one read for two asks, sized
// reads, file writes, the scheduler check and the bound on queued writes.
#include "iocp/qvtIndy_IOCP_Engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "NetLoopback.h"
#include "iocp/qvtIndy_IOHandler_IOCP.h"
#include "iocp/qvtIndy_IOHandler_IOCP_Server.h"
#include "iocp/qvtIndy_IOHandler_IOCP_Server_OpenSSL.h"
#include "iocp/qvtIndy_IOHandler_IOCP_WorkOpUnits.h"
#include "iocp/qvtIndy_Scheduler_IOCP.h"
#include "support/IOCPLoopback.h"
#include "support/WaitUntil.h"

namespace qvt {
namespace {

TEST(IOCPEngine, SettingsReadWithTheirDefaultsAndClamps) {
    struct TCase {
        std::int32_t Stored;
        std::int32_t IOCPThreads;
        std::int32_t WorkOpThreads;
    };
    for (const TCase& row : {TCase{0, 8, 32}, TCase{100, 64, 64}, TCase{-5, 1, 1}, TCase{4, 4, 4},
                             TCase{64, 64, 64}, TCase{1, 1, 1}}) {
        SCOPED_TRACE(row.Stored);
        TqvtIndy_IOCP_Engine engine;
        engine.SetIOCPThreads(row.Stored);
        engine.SetWorkOpThreads(row.Stored);
        EXPECT_EQ(engine.IOCPThreads(), row.IOCPThreads);
        EXPECT_EQ(engine.WorkOpThreads(), row.WorkOpThreads);
    }
    TqvtIndy_IOCP_Engine engine;
    EXPECT_EQ(engine.TimeOut(), 10000);
    engine.SetTimeOut(250);
    EXPECT_EQ(engine.TimeOut(), 250);
}

TEST(IOCPEngine, StartsItsCompletionThreadsAndStopsThemWithoutWaitingForTheTimeOut) {
    TqvtIndy_IOCP_Engine engine;
    engine.SetIOCPThreads(3);
    engine.SetTimeOut(600000);  // a stop that waited for it would hang the test
    engine.Initialize();
    EXPECT_EQ(engine.CompletionThreadCount(), 3U);
    engine.Finalize();
    EXPECT_EQ(engine.CompletionThreadCount(), 0U);
}

// A unit that, once running, waits a while and then hands another unit to
// the engine: what a connection's step does when it writes or reads on.
class THandsOnWork : public TqvtIdWorkOpUnit {
public:
    std::atomic<bool> Running{false};
    std::atomic<bool> HandedOn{false};

    void Process() override {}

protected:
    void DoStart() override {
        Running.store(true);
        // Long enough for the engine's stop, started meanwhile, to reach
        // the workers.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto next = std::make_shared<THandsOnWork>();
        next->IOHandler = IOHandler;
        IOHandler->Engine()->AddWork(next);
        HandedOn.store(true);
    }
};

TEST(IOCPEngine, StopsWhileARunningUnitHandsOnWork) {
    TIOCPLoopback net;
    auto unit = std::make_shared<THandsOnWork>();
    unit->IOHandler = net.Handler;
    net.Engine->AddWork(unit);
    ASSERT_TRUE(test::WaitUntil([&] { return unit->Running.load(); }));
    net.Engine->Finalize();  // hung here when the unit's hand-on waited for it
    EXPECT_TRUE(unit->HandedOn.load());
}

// Records the chunks a buffer write hands to the socket.
class TRecordingWrite : public TqvtIdWorkOpUnitWriteBuffer {
public:
    using TqvtIdWorkOpUnitWriteBuffer::TqvtIdWorkOpUnitWriteBuffer;
    std::vector<std::size_t> Chunks;
    std::string Sent;

protected:
    std::size_t SendBuffer(std::span<const std::byte> chunk) override {
        Chunks.push_back(chunk.size());
        Sent.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return chunk.size();
    }
};

TEST(IOCPWorkOps, BufferWriteSendsItsCopyInChunksOf16384AndThenCompletes) {
    struct TCase {
        std::size_t Size;
        std::size_t Offset;
        std::vector<std::size_t> Chunks;
    };
    for (const TCase& row : {TCase{40000, 0, {16384, 16384, 7232}}, TCase{16384, 0, {16384}},
                             TCase{10, 3, {7}}, TCase{0, 0, {}}}) {
        SCOPED_TRACE(row.Size);
        std::string source(row.Size, '\0');
        for (std::size_t i = 0; i < source.size(); ++i)
            source[i] = static_cast<char>(i * 7);
        auto unit = std::make_shared<TRecordingWrite>(
            std::as_bytes(std::span(source.data(), source.size())), row.Offset, row.Size);
        bool completed = false;
        unit->OnCompleted = [&](TqvtIdWorkOpUnit&) { completed = true; };
        const std::string expected = source.substr(row.Offset);
        source.assign(source.size(), 'x');  // the unit keeps its own copy
        unit->Start();
        EXPECT_EQ(unit->Chunks, row.Chunks);
        EXPECT_TRUE(completed);
        EXPECT_EQ(unit->Size, 0U);
        EXPECT_TRUE(unit->Sent == expected);
    }
}

TEST(IOCPWorkOps, ProcessingAFileWriteIsRefused) {
    TqvtIdWorkOpUnitWriteFile unit("some.bin");
    unit.BytesCount = 10;
    try {
        unit.Process();
        ADD_FAILURE() << "a file write was processed";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Need to implement WriteFile, also add to a bubble");
    }
}

TEST(IOCPHandler, TwoAsksForDataBeforeTheFirstCompletesArmOneRead) {
    TIOCPLoopback net;
    EXPECT_FALSE(net.Handler->CheckForDataOnSource(1000));
    EXPECT_FALSE(net.Handler->CheckForDataOnSource(1000));
    EXPECT_EQ(net.Handler->PendingReads(), 1);
    net.PeerSend("abc");
    ASSERT_TRUE(net.Buffered(3));
    EXPECT_TRUE(test::WaitUntil([&] { return net.Handler->PendingReads() == 0; }));
    EXPECT_EQ(net.Handler->InputBuffer().AsString(), "abc");
}

TEST(IOCPHandler, SizedReadKeepsWhatIsBufferedAndLeavesTheSurplusBuffered) {
    TIOCPLoopback net;
    net.Handler->CheckForDataOnSource(0);
    net.PeerSend("abc");
    ASSERT_TRUE(net.Buffered(3));
    ASSERT_TRUE(test::WaitUntil([&] { return net.Handler->PendingReads() == 0; }));

    std::vector<std::byte> out;
    EXPECT_EQ(net.Handler->ReadBytes(out, 10), 0U) << "seven bytes are missing";
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(net.Handler->PendingReads(), 1);
    net.PeerSend("defghijklmno");  // five more than asked
    ASSERT_TRUE(net.Buffered(15));
    ASSERT_TRUE(test::WaitUntil([&] { return net.Handler->PendingReads() == 0; }));
    EXPECT_EQ(net.Handler->ReadBytes(out, 10), 10U);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()), "abcdefghij");
    EXPECT_EQ(net.Handler->InputBuffer().AsString(), "klmno");
}

// A count of -1 asks for whatever is buffered: a sized read of that many
// bytes would never complete and would buffer all the peer sends.
TEST(IOCPHandler, ReadOfAllBufferedTakesWhatIsHeldOrArmsOneRead) {
    struct TCase {
        std::string Held;
        bool Append;
        std::string Out;  // the buffer afterwards, which held "x" before
        int Armed;        // reads pending afterwards
    };
    const TCase rows[] = {
        {"abc", true, "xabc", 0},
        {"abc", false, "abc", 0},
        {"", true, "x", 1},
    };
    for (const TCase& row : rows) {
        SCOPED_TRACE(row.Held + (row.Append ? " appended" : " replaced"));
        TIOCPLoopback net;
        if (!row.Held.empty()) {
            net.Handler->CheckForDataOnSource(0);
            net.PeerSend(row.Held);
            ASSERT_TRUE(net.Buffered(row.Held.size()));
            ASSERT_TRUE(test::WaitUntil([&] { return net.Handler->PendingReads() == 0; }));
        }
        std::vector<std::byte> out{std::byte{'x'}};
        EXPECT_EQ(net.Handler->ReadBytes(out, TqvtIndy_IOHandler_IOCP::ReadAllBuffered, row.Append),
                  row.Held.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()), row.Out);
        EXPECT_TRUE(net.Handler->InputBuffer().IsEmpty());
        EXPECT_EQ(net.Handler->PendingReads(), row.Armed);
        if (row.Armed == 0) continue;
        // The read armed brings what comes next, and no more than one read's worth.
        net.PeerSend("next");
        ASSERT_TRUE(net.Buffered(4));
        EXPECT_TRUE(test::WaitUntil([&] { return net.Handler->PendingReads() == 0; }));
        EXPECT_EQ(net.Handler->InputBuffer().AsString(), "next");
    }
}

TEST(IOCPHandler, ZeroByteCompletionMarksTheConnectionClosed) {
    TIOCPLoopback net;
    net.Handler->CheckForDataOnSource(0);
    net.Peer.close();
    EXPECT_TRUE(test::WaitUntil([&] { return net.Handler->Disconnected(); }));
    EXPECT_FALSE(net.Handler->Connected());
    EXPECT_THROW(net.Handler->CheckForDisconnect(true, false), EqvtConnClosedGracefully);
}

TEST(IOCPHandler, WriteFileSendsNothingAndAnswersZero) {
    TIOCPLoopback net;
    EXPECT_EQ(net.Handler->WriteFile("/etc/hostname"), 0);
    net.Handler->Write(std::string_view("after"));
    EXPECT_EQ(test::ReceiveExactly(net.Peer, 5), "after");
}

// Writes in the writing thread (`WriteAsync` off, as the server runs) and
// handed to the connection's worker (on) behave alike: whole, in order, and
// bounded when the peer does not read.
TEST(IOCPHandler, WritesArriveWholeAndInOrderThroughTheQueue) {
    for (const bool writeAsync : {false, true}) {
        SCOPED_TRACE(writeAsync ? "WriteAsync" : "in the writing thread");
        TIOCPLoopback net;
        net.Handler->WriteAsync = writeAsync;
        std::string big(3 * 1024 * 1024 + 17, '\0');
        for (std::size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>(i % 251);
        std::string received;
        std::thread reader([&] { received = test::ReceiveUpTo(net.Peer, big.size() + 4); });
        net.Handler->Write(big);
        net.Handler->Write(std::string_view("tail"));
        reader.join();
        EXPECT_TRUE(received == big + "tail");
    }
}

TEST(IOCPHandler, WriterToAPeerThatNeverReadsIsBoundedAndTimesOut) {
    for (const bool writeAsync : {false, true}) {
        SCOPED_TRACE(writeAsync ? "WriteAsync" : "in the writing thread");
        TIOCPLoopback net;
        net.Handler->WriteAsync = writeAsync;
        net.Handler->SetSendTimeout(300);
        const std::string big(8 * 1024 * 1024, 'z');
        EXPECT_ANY_THROW(net.Handler->Write(big));
        EXPECT_TRUE(net.Handler->IsClosed());
        EXPECT_EQ(net.Handler->PendingWriteBytes(), 0U) << "the queue goes with the connection";
    }
}

TEST(IOCPHandler, PeerThatReadsSlowerThanTheWriterKeepsItsConnectionPastTheSendTimeOut) {
    // Small socket buffers keep the handler's queue non-empty for far longer
    // than the send time-out, but the peer takes bytes all the time: only a
    // queue that does not move may time out.
    TIOCPLoopback net(16 * 1024);
    net.Handler->SetSendTimeout(500);
    const std::string big(8 * 1024 * 1024, 'p');
    std::size_t received = 0;
    std::thread reader([&] {
        std::vector<char> slice(32 * 1024);
        asio::error_code error;
        while (received < big.size()) {
            const std::size_t count = net.Peer.read_some(asio::buffer(slice), error);
            if (error) return;
            received += count;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_NO_THROW(net.Handler->Write(big));
    reader.join();
    EXPECT_EQ(received, big.size());
    EXPECT_FALSE(net.Handler->IsClosed());
}

// The time-out is the point here: a pass on an idle port lasts all of it
// (a short upper bound elsewhere must not cut it).
TEST(IOCPEngine, CompletionPassWaitsTheWholeTimeOut) {
    TqvtIndy_IOCP_Engine engine;
    engine.SetIOCPThreads(1);
    engine.SetTimeOut(1500);
    engine.Initialize();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(engine.CompletionPass(0));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
}

// Runs `work` in one of the engine's workers, outside any connection's step
// (as a broadcast handled in another connection's step writes), and waits
// for it.
template <class TWork>
void RunInWorker(TIOCPLoopback& net, TWork work) {
    std::atomic<bool> done{false};
    auto unit = std::make_shared<TqvtIdWorkOpUnitExecuteTask>();
    unit->IOHandler = net.Handler;
    unit->OnCompleted = [&](TqvtIdWorkOpUnit&) {
        work();
        done.store(true);
    };
    net.Engine->AddWork(unit);
    ASSERT_TRUE(test::WaitUntil([&] { return done.load(); }));
}

TEST(IOCPHandler, WorkerWritesToAPeerFarBehindCloseItInsteadOfQueueingWithoutBound) {
    TIOCPLoopback net(64 * 1024);  // the peer reads nothing
    const std::string piece(256 * 1024, 'b');
    std::size_t written = 0;
    std::size_t mostQueued = 0;
    bool refused = false;
    RunInWorker(net, [&] {
        try {
            while (written < 64 * 1024 * 1024) {
                net.Handler->Write(piece);
                written += piece.size();
                mostQueued = std::max(mostQueued, net.Handler->PendingWriteBytes());
            }
        } catch (const std::exception&) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
    EXPECT_TRUE(net.Handler->IsClosed());
    EXPECT_LE(mostQueued, TqvtIndy_IOHandler_IOCP::WorkerWriteLimit + piece.size());
    EXPECT_EQ(net.Handler->PendingWriteBytes(), 0U) << "the queue goes with the connection";
}

// Stalled writes are looked for by the engine's timer, not by the completion
// threads between their waits: a long wait on the port must not keep a
// stalled connection open.
TEST(IOCPHandler, QueueStalledFromAWorkerIsClosedAtTheSendTimeOutWhateverTheEngineTimeOut) {
    TIOCPLoopback net(64 * 1024);
    net.Engine->SetTimeOut(600000);
    net.Handler->SetSendTimeout(300);
    RunInWorker(net, [&] { net.Handler->Write(std::string(2 * 1024 * 1024, 's')); });
    EXPECT_TRUE(test::WaitUntil([&] { return net.Handler->IsClosed(); }, std::chrono::seconds(10)));
}

TEST(IOCPServerHandler, RefusesASchedulerOfAnotherKind) {
    const std::shared_ptr<TqvtServerIOHandler> handlers[] = {
        std::make_shared<TqvtIdServerIOHandlerIOCP>(),
        std::make_shared<TqvtIdServerIOHandlerIOCPOpenSSL>(),
    };
    const std::shared_ptr<TqvtScheduler> others[] = {
        std::make_shared<TqvtSchedulerOfThread>(),
        std::make_shared<TqvtSchedulerOfThreadPool>(),
    };
    for (const auto& handler : handlers) {
        SCOPED_TRACE(typeid(*handler).name());
        for (const auto& other : others) {
            try {
                handler->SetScheduler(other);
                ADD_FAILURE() << "a scheduler of another kind was taken";
            } catch (const EqvtNetException& error) {
                EXPECT_STREQ(error.what(), "Scheduler not a IOCP scheduler");
            }
        }
        EXPECT_NO_THROW(handler->SetScheduler(std::make_shared<TqvtIdSchedulerOfIOCP>()));
        EXPECT_NO_THROW(handler->SetScheduler(nullptr));
    }
}

}  // namespace
}  // namespace qvt
