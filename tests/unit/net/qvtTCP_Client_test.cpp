#include "net/qvtTCP_Client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "TcpPeer.h"

namespace qvt {
namespace {

using test::TTcpListener;
using test::WaitBound;

/// What the read thread's callbacks saw, with a bounded wait for a condition.
struct TRecorder {
    std::mutex Lock;
    std::condition_variable Changed;
    std::string Read;                     // bytes the read callback took
    std::vector<std::string> Exceptions;  // type and text of each exception
    int Silent = 0;                       // how many were graceful closes
    int Passes = 0;
    int Ends = 0;

    template <class P>
    bool WaitUntil(P condition) {
        std::unique_lock lock(Lock);
        return Changed.wait_for(lock, WaitBound, condition);
    }
    void Touch() { Changed.notify_all(); }
};

/// A client bound to a recorder and a listener; the read callback takes
/// every byte that waits.
struct TReadFixture {
    TTcpListener Listener;
    std::unique_ptr<TqvtIdTCPClient> Client = std::make_unique<TqvtIdTCPClient>();
    TRecorder Seen;
    asio::io_context Context;
    asio::ip::tcp::socket Peer{Context};  // replaced by the accepted connection

    explicit TReadFixture(TqvtTCPMode mode = tcpmDefault) {
        Client->SetTCPMode(mode);
        Client->SetHost("127.0.0.1");
        Client->SetPort(Listener.Port());
        Client->OnRead = [this](TqvtIdTCPClient* sender) {
            std::string bytes;
            sender->IOHandler()->ReadBytes(bytes, 1 << 20);
            std::lock_guard guard(Seen.Lock);
            Seen.Read += bytes;
            Seen.Touch();
        };
        Client->OnThread = [this](TqvtIdTCPClient*) {
            std::lock_guard guard(Seen.Lock);
            ++Seen.Passes;
            Seen.Touch();
        };
        Client->OnReadException = [this](const std::exception& e) {
            std::lock_guard guard(Seen.Lock);
            Seen.Exceptions.push_back(e.what());
            if (dynamic_cast<const EqvtConnClosedGracefully*>(&e)) ++Seen.Silent;
            Seen.Touch();
        };
        Client->OnDisconnected = [this] {
            std::lock_guard guard(Seen.Lock);
            ++Seen.Ends;
            Seen.Touch();
        };
    }

    // The read thread reports into the members below: it must end first.
    ~TReadFixture() { Client.reset(); }

    void Connect() {
        Client->Connect();
        Peer = Listener.Accept();
        ASSERT_TRUE(Peer.is_open());
    }

    void PeerSend(std::string_view text) { asio::write(Peer, asio::buffer(text)); }

    bool WaitForRead(const std::string& expected) {
        return Seen.WaitUntil([&] { return Seen.Read == expected; });
    }

    /// Waits, bounded, for the read thread to end.
    static bool Ends(const std::shared_ptr<TqvtTCPReadThread>& thread) {
        auto waiting = std::async(std::launch::async, [thread] { thread->WaitFor(); });
        return waiting.wait_for(WaitBound) == std::future_status::ready;
    }
};

TEST(TqvtIdTCPClient, ReadThreadHandsEachBatchToTheOwner) {
    TReadFixture fixture;
    fixture.Connect();
    const auto thread = fixture.Client->ReadThread();
    ASSERT_TRUE(thread);
    EXPECT_TRUE(thread->ReadSocket());
    EXPECT_TRUE(fixture.Seen.WaitUntil([&] { return fixture.Seen.Passes >= 3; }))
        << "the thread callback does not run on every pass";

    fixture.PeerSend("first ");
    EXPECT_TRUE(fixture.WaitForRead("first "));
    const std::string big = test::Pattern(300 * 1024);
    fixture.PeerSend(big);
    EXPECT_TRUE(fixture.WaitForRead("first " + big));

    // Writing goes on from other threads while the read thread reads.
    fixture.Client->IOHandler()->Write(std::string_view("answer"));
    EXPECT_EQ(test::ReceiveExactly(fixture.Peer, 6), "answer");
}

// The read callback may leave an incomplete piece in the buffer (a frame cut
// in two); the rest must still come in and be offered.
TEST(TqvtIdTCPClient, BytesLeftInTheBufferAreOfferedAgainWithWhatFollows) {
    TReadFixture fixture;
    fixture.Client->OnRead = [&](TqvtIdTCPClient* sender) {
        auto& buffer = sender->IOHandler()->InputBuffer();
        if (buffer.Size() < 4) return;  // wait for a whole four-byte record
        std::string record;
        sender->IOHandler()->ReadBytes(record, 4);
        std::lock_guard guard(fixture.Seen.Lock);
        fixture.Seen.Read += record + "|";
        fixture.Seen.Touch();
    };
    fixture.Connect();
    fixture.PeerSend("ab");
    EXPECT_TRUE(fixture.Seen.WaitUntil([&] { return fixture.Seen.Passes >= 5; }));
    fixture.PeerSend("cdefgh");
    EXPECT_TRUE(fixture.WaitForRead("abcd|efgh|"));
}

// The peer's close ends the thread with one graceful-close exception and one
// end of connection.
TEST(TqvtIdTCPClient, PeerCloseEndsTheThreadQuietlyOnce) {
    TReadFixture fixture;
    fixture.Connect();
    const auto thread = fixture.Client->ReadThread();
    fixture.PeerSend("last words");
    fixture.Peer.close();
    EXPECT_TRUE(fixture.WaitForRead("last words"));
    ASSERT_TRUE(TReadFixture::Ends(thread));
    EXPECT_TRUE(thread->Terminated());
    std::lock_guard guard(fixture.Seen.Lock);
    EXPECT_EQ(fixture.Seen.Exceptions.size(), 1u);
    EXPECT_EQ(fixture.Seen.Silent, 1);
    EXPECT_EQ(fixture.Seen.Ends, 1);
}

// A failing read callback: the default thread ends; the commands thread only
// stops reading and lives on for the next connection.
TEST(TqvtIdTCPClient, FailingReadCallbackEndsOrPausesByMode) {
    for (const auto mode : {tcpmDefault, tcpmCommands}) {
        SCOPED_TRACE(mode == tcpmDefault ? "default" : "commands");
        TReadFixture fixture(mode);
        fixture.Client->OnRead = [](TqvtIdTCPClient*) { throw std::runtime_error("bad frame"); };
        fixture.Connect();
        const auto thread = fixture.Client->ReadThread();
        fixture.PeerSend("x");
        ASSERT_TRUE(fixture.Seen.WaitUntil([&] { return !fixture.Seen.Exceptions.empty(); }));
        {
            std::lock_guard guard(fixture.Seen.Lock);
            EXPECT_EQ(fixture.Seen.Exceptions.front(), "bad frame");
        }
        if (mode == tcpmDefault) {
            EXPECT_TRUE(TReadFixture::Ends(thread));
        } else {
            EXPECT_FALSE(thread->ReadSocket());
            EXPECT_FALSE(thread->Terminated());
            int passes = 0;
            {
                std::lock_guard guard(fixture.Seen.Lock);
                passes = fixture.Seen.Passes;
            }
            EXPECT_TRUE(fixture.Seen.WaitUntil([&] { return fixture.Seen.Passes > passes + 2; }))
                << "the commands thread stopped making passes";
        }
    }
}

TEST(TqvtIdTCPClient, DisconnectEndsTheDefaultThreadAndAReconnectStartsANewOne) {
    TReadFixture fixture;
    fixture.Connect();
    const auto first = fixture.Client->ReadThread();
    fixture.PeerSend("held");
    EXPECT_TRUE(fixture.WaitForRead("held"));

    fixture.Client->Disconnect();
    EXPECT_TRUE(first->Terminated());
    EXPECT_TRUE(TReadFixture::Ends(first));
    EXPECT_TRUE(test::SeesEnd(fixture.Peer));
    EXPECT_TRUE(fixture.Client->IOHandler()->InputBuffer().IsEmpty());

    fixture.Connect();
    const auto second = fixture.Client->ReadThread();
    EXPECT_NE(second, first);
    EXPECT_TRUE(first->Finished());
    fixture.PeerSend(" again");
    EXPECT_TRUE(fixture.WaitForRead("held again"));
}

TEST(TqvtIdTCPClient, CommandsModeKeepsOneThreadAcrossConnections) {
    TReadFixture fixture(tcpmCommands);
    fixture.Connect();
    const auto thread = fixture.Client->ReadThread();
    fixture.PeerSend("one");
    EXPECT_TRUE(fixture.WaitForRead("one"));

    fixture.Client->Disconnect();
    EXPECT_FALSE(thread->ReadSocket());
    EXPECT_FALSE(thread->Terminated());
    EXPECT_TRUE(test::SeesEnd(fixture.Peer));

    fixture.Connect();
    EXPECT_EQ(fixture.Client->ReadThread(), thread);
    EXPECT_TRUE(thread->ReadSocket());
    fixture.PeerSend(" two");
    EXPECT_TRUE(fixture.WaitForRead("one two"));

    fixture.Client.reset();  // ends the thread
    EXPECT_TRUE(thread->Finished());
}

// Regression: a failure of the old connection that the commands thread
// handled after a reconnect switched reading off for the new connection.
TEST(TqvtIdTCPClient, CommandsModeLateFailureOfOldConnectionKeepsNewOneReading) {
    TReadFixture fixture(tcpmCommands);
    std::atomic<int> calls{0};
    std::atomic<bool> inRead{false};
    std::atomic<bool> reconnected{false};
    const auto takeAll = fixture.Client->OnRead;
    fixture.Client->OnRead = [&](TqvtIdTCPClient* sender) {
        if (++calls == 1) {
            inRead = true;
            fixture.Seen.Touch();
            const auto deadline = std::chrono::steady_clock::now() + WaitBound;
            while (!reconnected && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            throw std::runtime_error("old connection failed");
        }
        takeAll(sender);
    };
    fixture.Connect();
    fixture.PeerSend("old");
    ASSERT_TRUE(fixture.Seen.WaitUntil([&] { return inRead.load(); }));
    fixture.Client->Disconnect();
    fixture.Connect();
    reconnected = true;
    ASSERT_TRUE(fixture.Seen.WaitUntil([&] { return !fixture.Seen.Exceptions.empty(); }));
    fixture.PeerSend("new");
    EXPECT_TRUE(fixture.WaitForRead("new"));
    EXPECT_TRUE(fixture.Client->ReadThread()->ReadSocket());
}

// A disconnect from the read thread's own callback must not wait for that
// thread (it would wait for itself).
TEST(TqvtIdTCPClient, DisconnectFromOwnCallbackReturns) {
    TReadFixture fixture;
    std::atomic<bool> returned{false};
    fixture.Client->OnRead = [&](TqvtIdTCPClient* sender) {
        sender->Disconnect();
        returned = true;
        fixture.Seen.Touch();
    };
    fixture.Connect();
    const auto thread = fixture.Client->ReadThread();
    fixture.PeerSend("quit");
    EXPECT_TRUE(fixture.Seen.WaitUntil([&] { return returned.load(); }));
    EXPECT_TRUE(TReadFixture::Ends(thread));
    EXPECT_TRUE(test::SeesEnd(fixture.Peer));
}

// A stop asked before the thread's first pass is not lost: the first pass
// still runs, and then the thread ends, so a waiter is not left hanging.
TEST(TqvtTCPReadThread, StopBeforeTheFirstPassEndsAfterIt) {
    TqvtIdTCPClient client;
    auto thread = std::make_shared<TqvtTCPReadThread>(client, tcpmDefault);
    std::atomic<int> passes{0};
    thread->OnReadThread = [&] { ++passes; };
    thread->Terminate();
    EXPECT_FALSE(thread->Terminated()) << "a stop before the first pass took effect at once";
    thread->Start();
    ASSERT_TRUE(TReadFixture::Ends(thread));
    EXPECT_TRUE(thread->Executed());
    EXPECT_GE(passes.load(), 1);
    EXPECT_TRUE(thread->Terminated());
}

// While a thread waits for the read thread to end it keeps serving others
// (OnWaiting): a read callback that needs the waiter still finishes.
TEST(TqvtIdTCPClient, WaiterKeepsServingWhileTheReadThreadFinishes) {
    TReadFixture fixture;
    std::atomic<bool> served{false};
    std::atomic<bool> inCallback{false};
    fixture.Client->OnRead = [&](TqvtIdTCPClient*) {
        inCallback = true;
        fixture.Seen.Touch();
        const auto deadline = std::chrono::steady_clock::now() + WaitBound;
        while (!served && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    };
    fixture.Client->OnWaiting = [&] { served = true; };
    fixture.Connect();
    const auto thread = fixture.Client->ReadThread();
    fixture.PeerSend("x");
    ASSERT_TRUE(fixture.Seen.WaitUntil([&] { return inCallback.load(); }));
    fixture.Client.reset();
    EXPECT_TRUE(served.load()) << "the waiter did not serve while it waited";
    EXPECT_TRUE(thread->Finished());
}

}  // namespace
}  // namespace qvt
