#include "net/qvtNet_TCPServer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "NetLoopback.h"
#include "net/qvtNet_Intercept.h"
#include "support/ProcessThreads.h"

namespace qvt {
namespace {

using test::Pattern;
using test::WaitUntil;

std::size_t ThreadCount() {
    return test::ProcessThreadCount();
}
std::size_t DescriptorCount() {
    return test::ProcessDescriptorCount();
}

bool HasIPv6Loopback() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io);
    asio::error_code error;
    probe.open(asio::ip::tcp::v6(), error);
    if (!error) probe.bind({asio::ip::address_v6::loopback(), 0}, error);
    return !error;
}

/// A plain client socket; every wait is bounded.
struct TClient {
    asio::ip::tcp::socket Socket;

    TClient(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint) : Socket(io) {
        Socket.connect(endpoint);
    }

    void Send(std::string_view data) { asio::write(Socket, asio::buffer(data)); }

    /// Exactly `count` bytes, or fewer when the stream ends or the bound runs out.
    std::string Receive(std::size_t count) { return test::ReceiveUpTo(Socket, count); }

    /// True when the server ends the stream (or resets it) within the bound.
    bool SeesEnd() { return test::SeesEnd(Socket); }

    bool Echoes(const std::string& data) {
        Send(data);
        return Receive(data.size()) == data;
    }
};

/// Sends back whatever arrives. Waits without a limit: a stop must wake it.
void Echo(TqvtTCPContext& context) {
    auto& io = context.IOHandler();
    if (io.InputBuffer().IsEmpty()) io.CheckForDataOnSource(-1);
    std::string data;
    io.ReadBytes(data, io.InputBuffer().Size());
    if (!data.empty()) io.Write(data);
    io.CheckForDisconnect();
}

/// Stops the server when a test leaves, also through a failed assertion, so
/// that no event runs into the test's locals once they are gone. Declare it
/// after the locals that the events use.
class TStopAtExit {
public:
    explicit TStopAtExit(TqvtTCPServer& server) : FServer(server) {}
    ~TStopAtExit() { FServer.SetActive(false); }
    TStopAtExit(const TStopAtExit&) = delete;
    TStopAtExit& operator=(const TStopAtExit&) = delete;

private:
    TqvtTCPServer& FServer;
};

/// What the test keeps in a context's Data slot.
struct TRecord {
    std::thread::id Thread;
};

enum class TSchedulerKind { ThreadPerConnection, Pool };

std::string KindName(const testing::TestParamInfo<TSchedulerKind>& info) {
    return info.param == TSchedulerKind::Pool ? "Pool" : "ThreadPerConnection";
}

class TqvtTCPServerTest : public testing::Test {
protected:
    // Declared before the server, so that events raised by its destructor
    // still find them.
    std::atomic<int> FConnects{0};
    std::atomic<int> FExecutesBeforeConnect{0};
    std::atomic<int> FDisconnects{0};
    std::atomic<int> FWrongThread{0};  // an event outside the context's own thread
    std::mutex FLock;
    std::vector<std::string> FExceptions;
    asio::io_context FClientIO;
    std::unique_ptr<TqvtTCPServer> FServer = std::make_unique<TqvtTCPServer>();

    void SetUp() override {
        // Port 0 in a binding means DefaultPort; 0 there lets the system pick.
        FServer->SetDefaultPort(0);
        FServer->SetBindings({{"127.0.0.1", 0, TqvtIPVersion::IPv4}});
        FServer->OnConnect = [this](TqvtTCPContext& context) {
            context.SetData(std::make_shared<TRecord>(TRecord{std::this_thread::get_id()}));
            ++FConnects;
        };
        FServer->OnExecute = [this](TqvtTCPContext& context) {
            CheckThread(context);
            Echo(context);
        };
        FServer->OnDisconnect = [this](TqvtTCPContext& context) {
            CheckThread(context);
            ++FDisconnects;
        };
        FServer->OnException = [this](TqvtTCPContext&, const std::exception& error) {
            std::lock_guard guard(FLock);
            FExceptions.emplace_back(error.what());
        };
    }

    void CheckThread(TqvtTCPContext& context) {
        const auto record = context.DataAs<TRecord>();
        if (!record) {
            ++FExecutesBeforeConnect;
            return;
        }
        if (record->Thread != std::this_thread::get_id() ||
            context.ThreadId() != std::this_thread::get_id()) {
            ++FWrongThread;
        }
    }

    void UseScheduler(TSchedulerKind kind, int poolSize = 8, int maxThreads = 0) {
        if (kind == TSchedulerKind::Pool) {
            auto pool = std::make_shared<TqvtSchedulerOfThreadPool>();
            pool->SetPoolSize(poolSize);
            pool->SetMaxThreads(maxThreads);
            FServer->SetScheduler(pool);
        } else {
            FServer->SetScheduler(nullptr);
        }
    }

    asio::ip::tcp::endpoint Endpoint(std::size_t index = 0) const {
        const auto bindings = FServer->ListeningBindings();
        EXPECT_LT(index, bindings.size());
        return {asio::ip::make_address(bindings.at(index).IP), bindings.at(index).Port};
    }

    std::unique_ptr<TClient> Connect(std::size_t index = 0) {
        return std::make_unique<TClient>(FClientIO, Endpoint(index));
    }

    std::vector<std::string> Exceptions() {
        std::lock_guard guard(FLock);
        return FExceptions;
    }
};

class TqvtTCPServerSchedulers : public TqvtTCPServerTest,
                                public testing::WithParamInterface<TSchedulerKind> {};

// Every client gets its own bytes back while all of them are connected at
// once, and each connection is served by one thread from connect to
// disconnect.
TEST_P(TqvtTCPServerSchedulers, EchoesToManyConcurrentClients) {
    constexpr int Clients = 200;
    UseScheduler(GetParam());
    FServer->SetActive(true);
    ASSERT_TRUE(FServer->Active());

    std::vector<std::unique_ptr<TClient>> clients;
    for (int i = 0; i < Clients; ++i)
        clients.push_back(Connect());
    ASSERT_TRUE(WaitUntil([&] { return FConnects.load() == Clients; }));
    EXPECT_EQ(FServer->Contexts().Count(), static_cast<std::size_t>(Clients));

    // Small enough to sit in the socket buffers, so one thread can drive all.
    for (int i = 0; i < Clients; ++i)
        clients[i]->Send(Pattern(1000 + i, i + 1));
    for (int i = 0; i < Clients; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(clients[i]->Receive(1000 + i), Pattern(1000 + i, i + 1));
    }

    clients.clear();
    ASSERT_TRUE(WaitUntil([&] { return FDisconnects.load() == Clients; }));
    ASSERT_TRUE(WaitUntil([&] { return FServer->Contexts().Count() == 0; }));
    EXPECT_EQ(FWrongThread.load(), 0);
    EXPECT_EQ(FExecutesBeforeConnect.load(), 0);
    EXPECT_TRUE(Exceptions().empty()) << Exceptions().front();

    if (GetParam() == TSchedulerKind::Pool) {
        // The threads made beyond the pool end with their connection.
        const auto pool = std::static_pointer_cast<TqvtSchedulerOfThreadPool>(FServer->Scheduler());
        EXPECT_TRUE(WaitUntil([&] { return pool->ThreadCount() == 8; }));
    }
    FServer->SetActive(false);
    EXPECT_FALSE(FServer->Active());
}

// Stopping closes every socket, so a handler blocked in a read without a
// limit returns, and so does one blocked writing to a client that never
// reads, and one reading a client that keeps sending.
TEST_P(TqvtTCPServerSchedulers, StopEndsEveryConnection) {
    UseScheduler(GetParam());
    const auto flood = Pattern(64 * 1024);
    const TStopAtExit stop(*FServer);
    FServer->OnExecute = [&](TqvtTCPContext& context) {
        auto& io = context.IOHandler();
        if (io.InputBuffer().IsEmpty()) io.CheckForDataOnSource(-1);
        std::string data;
        io.ReadBytes(data, io.InputBuffer().Size());
        if (data.starts_with("flood")) {
            for (;;)
                io.Write(flood);  // blocks once the client's buffers are full
        }
        io.CheckForDisconnect();
    };
    FServer->SetActive(true);

    auto idle = Connect();
    auto reader = Connect();  // the server floods it; it never reads
    reader->Send("flood");
    auto sender = Connect();
    std::atomic<bool> senderFailed{false};
    std::thread sending([&] {
        const auto chunk = Pattern(16 * 1024);
        asio::error_code error;
        while (!error)
            asio::write(sender->Socket, asio::buffer(chunk), error);
        senderFailed = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return FConnects.load() == 3; }));

    FServer->SetActive(false);
    EXPECT_FALSE(FServer->Active());
    EXPECT_EQ(FDisconnects.load(), 3);
    EXPECT_EQ(FServer->Contexts().Count(), 0u);
    EXPECT_TRUE(FServer->ListeningBindings().empty());
    EXPECT_TRUE(idle->SeesEnd());
    sending.join();
    EXPECT_TRUE(senderFailed.load());
}

// Start, serve and stop leave as many threads and descriptors as there were
// before; the thread check waits for the system to drop threads just joined.
TEST_P(TqvtTCPServerSchedulers, StartStopCyclesLeaveNoThreadOrDescriptor) {
    UseScheduler(GetParam(), 4);
    {
        // The clients' I/O context makes its own descriptors at first use.
        asio::ip::tcp::socket warm(FClientIO);
        warm.open(asio::ip::tcp::v4());
    }
    const auto threadsBefore = ThreadCount();
    const auto descriptorsBefore = DescriptorCount();
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        FServer->SetActive(true);
        std::vector<std::unique_ptr<TClient>> clients;
        for (int i = 0; i < 6; ++i) {
            clients.push_back(Connect());
            EXPECT_TRUE(clients.back()->Echoes(Pattern(100, i + 1)));
        }
        FServer->SetActive(false);  // with every client still connected
        clients.clear();
        EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threadsBefore; }))
            << ThreadCount() << " threads, " << threadsBefore << " before";
        EXPECT_EQ(DescriptorCount(), descriptorsBefore);
    }
    EXPECT_EQ(FDisconnects.load(), 18);
}

INSTANTIATE_TEST_SUITE_P(, TqvtTCPServerSchedulers,
                         testing::Values(TSchedulerKind::ThreadPerConnection, TSchedulerKind::Pool),
                         KindName);

// A connection beyond MaxConnections is closed at accept without any event;
// the ones already served are not disturbed, and a place that frees up is
// taken by the next client.
TEST_F(TqvtTCPServerTest, MaxConnectionsRefusesTheExtraClientCleanly) {
    FServer->SetMaxConnections(2);
    FServer->SetActive(true);
    auto first = Connect();
    auto second = Connect();
    ASSERT_TRUE(WaitUntil([&] { return FConnects.load() == 2; }));

    auto extra = Connect();  // the system completes the handshake; the server closes it
    EXPECT_TRUE(extra->SeesEnd());
    EXPECT_EQ(FConnects.load(), 2);
    EXPECT_TRUE(first->Echoes("still here"));
    EXPECT_TRUE(second->Echoes("me too"));

    first.reset();
    ASSERT_TRUE(WaitUntil([&] { return FServer->Contexts().Count() == 1; }));
    auto next = Connect();
    EXPECT_TRUE(next->Echoes("my turn"));
    EXPECT_EQ(FConnects.load(), 3);
    EXPECT_TRUE(Exceptions().empty());
}

// A pool with MaxThreads refuses a connection for which it has no thread, the
// way MaxConnections does; a thread whose connection ended serves the next.
TEST_F(TqvtTCPServerTest, PoolServesWithinMaxThreadsAndReusesItsThreads) {
    auto pool = std::make_shared<TqvtSchedulerOfThreadPool>();
    pool->SetPoolSize(1);
    pool->SetMaxThreads(2);
    FServer->SetScheduler(pool);
    std::mutex lock;
    std::vector<std::thread::id> served;
    const TStopAtExit stop(*FServer);
    FServer->OnConnect = [&](TqvtTCPContext& context) {
        std::lock_guard guard(lock);
        served.push_back(std::this_thread::get_id());
        ++FConnects;
        context.SetData(std::make_shared<TRecord>(TRecord{std::this_thread::get_id()}));
    };
    FServer->SetActive(true);
    EXPECT_EQ(pool->ThreadCount(), 1u);  // ready before any client

    auto first = Connect();
    auto second = Connect();
    EXPECT_TRUE(first->Echoes("a"));
    EXPECT_TRUE(second->Echoes("b"));
    auto third = Connect();
    EXPECT_TRUE(third->SeesEnd());
    EXPECT_EQ(FConnects.load(), 2);

    // Both end; one thread stays in the pool, and it serves the next client.
    first.reset();
    second.reset();
    ASSERT_TRUE(WaitUntil([&] { return pool->ThreadCount() == 1 && pool->IdleCount() == 1; }));
    auto fourth = Connect();
    EXPECT_TRUE(fourth->Echoes("c"));
    std::lock_guard guard(lock);
    ASSERT_EQ(served.size(), 3u);
    EXPECT_NE(served[0], served[1]);
    EXPECT_TRUE(served[2] == served[0] || served[2] == served[1]);
}

// An exception from an event reaches OnException and ends the connection;
// OnDisconnect follows all the same. A silent one ends it without a report.
TEST_F(TqvtTCPServerTest, EventExceptionsReachOnExceptionAndEndTheConnection) {
    struct TCase {
        const char* Name;
        bool FromOnConnect;
        bool Silent;
        int Reports;
    };
    const TCase cases[] = {
        {"OnExecute throws", false, false, 1},
        {"OnConnect throws", true, false, 1},
        {"OnExecute ends quietly", false, true, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        FServer = std::make_unique<TqvtTCPServer>();
        FConnects = FDisconnects = 0;
        FExceptions.clear();
        SetUp();
        std::atomic<int> executes{0};
        const auto fail = [&row] {
            if (row.Silent) throw EqvtSilentException("quiet");
            throw std::runtime_error("handler failed");
        };
        const TStopAtExit stop(*FServer);
        FServer->OnConnect = [&](TqvtTCPContext&) {
            ++FConnects;
            if (row.FromOnConnect) fail();
        };
        FServer->OnExecute = [&](TqvtTCPContext& context) {
            ++executes;
            auto& io = context.IOHandler();
            if (io.InputBuffer().IsEmpty()) io.CheckForDataOnSource(-1);
            if (io.InputBuffer().AsString() == "fail") fail();
            io.CheckForDisconnect();
        };
        FServer->SetActive(true);

        auto client = Connect();
        if (!row.FromOnConnect) client->Send("fail");
        EXPECT_TRUE(client->SeesEnd());
        ASSERT_TRUE(WaitUntil([&] { return FDisconnects.load() == 1; }));
        EXPECT_EQ(FConnects.load(), 1);
        const auto reports = Exceptions();
        EXPECT_EQ(static_cast<int>(reports.size()), row.Reports);
        if (row.Reports == 1) {
            EXPECT_EQ(reports.front(), "handler failed");
        }
        if (row.FromOnConnect) {
            EXPECT_EQ(executes.load(), 0);
        }
        EXPECT_TRUE(WaitUntil([&] { return FServer->Contexts().Count() == 0; }));
        FServer->SetActive(false);
    }
}

// IPv4 and IPv6 bindings listen side by side; each context knows the binding
// that accepted it. Without bindings the server listens on 0.0.0.0 and ::,
// and v6-only lets the two share one port.
TEST_F(TqvtTCPServerTest, ListensOnIPv4AndIPv6Bindings) {
    if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this system";
    std::mutex lock;
    std::vector<TqvtSocketBinding> accepted;
    const TStopAtExit stop(*FServer);
    FServer->OnConnect = [&](TqvtTCPContext& context) {
        std::lock_guard guard(lock);
        accepted.push_back(context.Binding());
    };
    FServer->SetBindings({{"127.0.0.1", 0, TqvtIPVersion::IPv4}, {"::1", 0, TqvtIPVersion::IPv6}});
    FServer->SetActive(true);
    const auto listening = FServer->ListeningBindings();
    ASSERT_EQ(listening.size(), 2u);
    EXPECT_EQ(listening[0].IP, "127.0.0.1");
    EXPECT_EQ(listening[1].IP, "::1");
    EXPECT_EQ(listening[1].IPVersion, TqvtIPVersion::IPv6);
    EXPECT_NE(listening[0].Port, 0);
    {
        auto overIPv4 = Connect(0);
        EXPECT_TRUE(overIPv4->Echoes("four"));
        auto overIPv6 = Connect(1);
        EXPECT_TRUE(overIPv6->Echoes("six"));
        std::lock_guard guard(lock);
        ASSERT_EQ(accepted.size(), 2u);
        EXPECT_EQ(accepted[0], listening[0]);
        EXPECT_EQ(accepted[1], listening[1]);
    }
    const std::uint16_t released = listening[0].Port;
    FServer->SetActive(false);

    // Defaults on the port just released: both families on the same port.
    // Tests running beside this one may take that port meanwhile: then a
    // port the system offers now is tried instead, a few times.
    std::uint16_t port = released;
    FServer->SetBindings({});
    for (int attempt = 0;; ++attempt) {
        FServer->SetDefaultPort(port);
        try {
            FServer->SetActive(true);
            break;
        } catch (const EqvtCouldNotBindSocket&) {
            if (attempt == 4) throw;
            asio::ip::tcp::acceptor probe(FClientIO, {asio::ip::address_v4::any(), 0});
            port = probe.local_endpoint().port();
        }
    }
    const auto defaults = FServer->ListeningBindings();
    ASSERT_EQ(defaults.size(), 2u);
    EXPECT_EQ(defaults[0], (TqvtSocketBinding{"0.0.0.0", port, TqvtIPVersion::IPv4}));
    EXPECT_EQ(defaults[1], (TqvtSocketBinding{"::", port, TqvtIPVersion::IPv6}));
    TClient overIPv4(FClientIO, {asio::ip::address_v4::loopback(), port});
    EXPECT_TRUE(overIPv4.Echoes("four"));
    TClient overIPv6(FClientIO, {asio::ip::address_v6::loopback(), port});
    EXPECT_TRUE(overIPv6.Echoes("six"));
}

// A binding that cannot listen fails the activation with the address, the
// port and the system's reason; bindings opened before it are released and
// no thread is left.
TEST_F(TqvtTCPServerTest, PortInUseFailsActiveWithClearError) {
    asio::ip::tcp::acceptor taken(FClientIO, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t busy = taken.local_endpoint().port();
    const std::vector<std::vector<TqvtSocketBinding>> cases = {
        {{"127.0.0.1", busy, TqvtIPVersion::IPv4}},
        {{"127.0.0.1", 0, TqvtIPVersion::IPv4}, {"127.0.0.1", busy, TqvtIPVersion::IPv4}},
    };
    const auto threadsBefore = ThreadCount();
    const auto descriptorsBefore = DescriptorCount();
    for (const auto& bindings : cases) {
        SCOPED_TRACE(bindings.size());
        FServer->SetBindings(bindings);
        try {
            FServer->SetActive(true);
            ADD_FAILURE() << "a port in use was taken";
        } catch (const EqvtCouldNotBindSocket& error) {
            EXPECT_EQ(error.ErrorCode(), EADDRINUSE);
            const std::string text = error.what();
            EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
            EXPECT_NE(text.find(std::to_string(busy)), std::string::npos) << text;
        }
        EXPECT_FALSE(FServer->Active());
        EXPECT_TRUE(FServer->ListeningBindings().empty());
        EXPECT_EQ(DescriptorCount(), descriptorsBefore);
        EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threadsBefore; }));
    }
    // Bad settings fail the same way, with nothing left open.
    FServer->SetBindings({{"not-an-address", 0, TqvtIPVersion::IPv4}});
    EXPECT_THROW(FServer->SetActive(true), EqvtNetException);
    FServer->SetBindings({{"127.0.0.1", 0, TqvtIPVersion::IPv4}});
    FServer->OnExecute = nullptr;
    EXPECT_THROW(FServer->SetActive(true), EqvtNetException);
    EXPECT_FALSE(FServer->Active());
    EXPECT_EQ(DescriptorCount(), descriptorsBefore);
}

// A stop from inside an event would wait for its own thread: it is refused,
// and the connection goes on.
TEST_F(TqvtTCPServerTest, StopFromAConnectionThreadIsRefused) {
    std::atomic<int> refused{0};
    const TStopAtExit stop(*FServer);
    FServer->OnExecute = [&](TqvtTCPContext& context) {
        auto& io = context.IOHandler();
        if (io.InputBuffer().IsEmpty()) io.CheckForDataOnSource(-1);
        if (io.InputBuffer().AsString() == "stop") {
            io.InputBuffer().Clear();
            try {
                FServer->SetActive(false);
            } catch (const EqvtNetException&) {
                ++refused;
            }
            io.Write("refused");
        }
        io.CheckForDisconnect();
    };
    FServer->SetActive(true);
    auto client = Connect();
    client->Send("stop");
    EXPECT_EQ(client->Receive(7), "refused");
    EXPECT_EQ(refused.load(), 1);
    EXPECT_TRUE(FServer->Active());
    FServer->SetActive(false);
    EXPECT_TRUE(client->SeesEnd());
}

// The destructor stops the server; with DestroyWithoutEvents it raises
// nothing, else every connection still gets its OnDisconnect.
TEST_F(TqvtTCPServerTest, DestructionStopsWithOrWithoutEvents) {
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent);
        FServer = std::make_unique<TqvtTCPServer>();
        FConnects = FDisconnects = 0;
        SetUp();
        FServer->SetDestroyWithoutEvents(silent);
        FServer->SetActive(true);
        auto first = Connect();
        auto second = Connect();
        ASSERT_TRUE(WaitUntil([&] { return FConnects.load() == 2; }));
        FServer.reset();
        EXPECT_EQ(FDisconnects.load(), silent ? 0 : 2);
        EXPECT_TRUE(first->SeesEnd());
        EXPECT_TRUE(second->SeesEnd());
    }
    FServer = std::make_unique<TqvtTCPServer>();  // for TearDown's peace of mind
}

// The owner's object in Data is released when the context ends, even when it
// holds the context itself; the server's intercept sees every accepted
// socket's bytes.
TEST_F(TqvtTCPServerTest, ReleasesDataAndAppliesTheIntercept) {
    struct TOwnerObject {
        std::shared_ptr<TqvtTCPContext> Context;  // a cycle the server must break
    };
    class TCountingIntercept : public TqvtConnectionIntercept {
    public:
        std::atomic<std::size_t> Received{0};

    protected:
        void Receive(const TqvtIOHandlerSocket&, std::span<const std::byte> data) override {
            Received += data.size();
        }
    };
    auto intercept = std::make_shared<TCountingIntercept>();
    FServer->SetIntercept(intercept);
    std::mutex lock;
    std::weak_ptr<TOwnerObject> owned;
    const TStopAtExit stop(*FServer);
    FServer->OnConnect = [&](TqvtTCPContext& context) {
        auto object = std::make_shared<TOwnerObject>(TOwnerObject{context.shared_from_this()});
        std::lock_guard guard(lock);
        owned = object;
        context.SetData(object);
    };
    FServer->OnExecute = Echo;
    FServer->OnDisconnect = [&](TqvtTCPContext&) { ++FDisconnects; };
    FServer->SetActive(true);
    auto client = Connect();
    EXPECT_TRUE(client->Echoes("twelve bytes"));
    EXPECT_EQ(intercept->Received.load(), 12u);
    client.reset();
    ASSERT_TRUE(WaitUntil([&] { return FDisconnects.load() == 1; }));
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard guard(lock);
        return owned.expired();
    }));
}

/// Counts every wait-or-read the handlers it makes begin on their sockets.
class TCountingServerIOHandler : public TqvtServerIOHandler {
public:
    std::atomic<int> Calls{0};

    std::shared_ptr<TqvtIOHandlerSocket> MakeIOHandler(std::shared_ptr<asio::io_context> context,
                                                       asio::ip::tcp::socket socket) override {
        return std::make_shared<THandler>(Calls, std::move(context), std::move(socket));
    }

private:
    class THandler : public TqvtIOHandlerSocket {
    public:
        THandler(std::atomic<int>& calls, std::shared_ptr<asio::io_context> context,
                 asio::ip::tcp::socket socket)
            : TqvtIOHandlerSocket(std::move(context), std::move(socket)), FCalls(calls) {}

    protected:
        bool Readable(int timeoutMs) override {
            ++FCalls;
            return TqvtIOHandlerSocket::Readable(timeoutMs);
        }
        std::optional<std::size_t> ReadDataFromSource(std::span<std::byte> buffer,
                                                      int timeoutMs) override {
            ++FCalls;
            return TqvtIOHandlerSocket::ReadDataFromSource(buffer, timeoutMs);
        }

    private:
        std::atomic<int>& FCalls;
    };
};

// Regression: an idle connection's thread woke every 10 ms (its owner's read
// time-out) and polled again, so thousands of idle connections kept cores
// busy. Between events it now waits in the kernel until bytes come or the
// socket closes; data, the peer's close and the stop still wake it.
TEST_P(TqvtTCPServerSchedulers, AnIdleConnectionWakesOnlyForDataCloseOrStop) {
    UseScheduler(GetParam());
    auto counting = std::make_shared<TCountingServerIOHandler>();
    FServer->SetIOHandler(counting);
    std::atomic<int> executes{0};
    const TStopAtExit stop(*FServer);
    FServer->OnExecute = [&](TqvtTCPContext& context) {
        ++executes;
        auto& io = context.IOHandler();
        // Reads as the WebSocket server does: a short gathering wait.
        if (io.InputBuffer().IsEmpty()) io.CheckForDataOnSource(10);
        std::string data;
        io.ReadBytes(data, io.InputBuffer().Size());
        if (!data.empty()) io.Write(data);
        io.CheckForDisconnect();
    };
    FServer->SetActive(true);

    auto leaving = Connect();
    auto staying = Connect();
    ASSERT_TRUE(leaving->Echoes("one"));
    ASSERT_TRUE(staying->Echoes("two"));
    // Give both threads time to finish the 10 ms gathering wait and settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int callsBefore = counting->Calls.load();
    const int executesBefore = executes.load();
    // Over 300 ms, polling every 10 ms would make some 60 calls for the two.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(counting->Calls.load() - callsBefore, 4);
    EXPECT_LE(executes.load() - executesBefore, 2);

    EXPECT_TRUE(staying->Echoes("still served after the pause"));
    leaving.reset();  // the peer's close wakes its thread
    EXPECT_TRUE(WaitUntil([&] { return FDisconnects.load() == 1; }));

    // The stop wakes the idle one.
    auto stopping = std::async(std::launch::async, [&] { FServer->SetActive(false); });
    ASSERT_EQ(stopping.wait_for(test::WaitBound), std::future_status::ready);
    EXPECT_EQ(FDisconnects.load(), 2);
    EXPECT_TRUE(staying->SeesEnd());
}

// An owner with timed work on a silent connection bounds the next wait, once.
TEST_F(TqvtTCPServerTest, SetIdleWaitBoundsTheNextWaitOnly) {
    std::atomic<int> executes{0};
    std::atomic<bool> keepWaking{true};
    const TStopAtExit stop(*FServer);
    FServer->OnExecute = [&](TqvtTCPContext& context) {
        ++executes;
        if (keepWaking.load()) context.SetIdleWait(5);
    };
    FServer->SetActive(true);
    auto silent = Connect();
    ASSERT_TRUE(WaitUntil([&] { return executes.load() >= 5; }));
    keepWaking = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the last bounded wait ends
    const int settled = executes.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(executes.load() - settled, 2);
    silent.reset();
    EXPECT_TRUE(WaitUntil([&] { return FDisconnects.load() == 1; }));
}

}  // namespace
}  // namespace qvt
