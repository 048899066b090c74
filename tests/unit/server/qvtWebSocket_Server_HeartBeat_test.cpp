// The server's heartbeat, watchdog and self-monitor over loopback sockets:
// pings and the time-out of a silent peer, the application taking a
// connection's heartbeat over, restarts of a server stopped behind its back
// or deaf to upgrades, the attempt limit, the monitor's secret path, and no
// thread or descriptor left behind by restarts. Intervals are 1 s; every
// wait is bounded and only a fault reaches the bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ServerClient.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/qvtWebSocket_Helpers.h"
#include "server/qvtWebSocket_Server.h"
#include "support/ServerSetup.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;
using test::TRawClient;

/// The server with what the tests need to reach: its TCP server (to stop it
/// behind the component's back), its monitor secret and each monitor result.
class TWatchedServer : public TqvtWebSocketServer {
public:
    using TqvtWSServer_Indy_Base::IsMonitorRequest;
    using TqvtWSServer_Indy_Base::WatchDogMonitorSecret;

    // The watchdog's thread calls `DoMonitorCheck` below: it ends first.
    ~TWatchedServer() override { BeginDestroy(); }

    void StopBehindItsBack() { GetTCPServer().SetActive(false); }

    bool DoMonitorCheck() override {
        const bool answered = TqvtWebSocketServer::DoMonitorCheck();
        std::lock_guard guard(FLock);
        FChecks.push_back(answered);
        return answered;
    }

    /// The monitor results so far, in order.
    std::vector<bool> Checks() {
        std::lock_guard guard(FLock);
        return FChecks;
    }

private:
    std::mutex FLock;
    std::vector<bool> FChecks;
};

/// `OnException` reports, as "GUID: message" (no GUID without a connection).
class TExceptions {
public:
    void Attach(TqvtWebSocketServer& server) {
        server.OnException = [this](TqvtWSConnection* c, const std::exception& e) {
            {
                std::lock_guard guard(FLock);
                FItems.push_back((c ? c->Guid() : std::string()) + ": " + e.what());
            }
            FChanged.notify_all();
        };
    }
    std::vector<std::string> Wait(std::size_t count) {
        std::unique_lock guard(FLock);
        FChanged.wait_for(guard, test::ServerWaitBound, [&] { return FItems.size() >= count; });
        return FItems;
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<std::string> FItems;
};

/// A peer that reads every frame in a thread of its own and counts the
/// pings; it answers each with a pong unless told to stay silent.
class TPeer {
public:
    TPeer(std::unique_ptr<TRawClient> client, bool answer)
        : FClient(std::move(client)), FAnswer(answer) {
        FThread = std::thread([this] {
            while (const auto frame = FClient->ReadFrame()) {
                if (frame->First == 0x89) {
                    if (FAnswer && !FClient->Send(test::ClientFrame(0x8A, frame->Payload))) break;
                    std::lock_guard guard(FLock);
                    FPings.push_back(frame->Payload);
                } else {
                    std::lock_guard guard(FLock);
                    FOthers.push_back(frame->Payload);
                }
                FChanged.notify_all();
            }
            std::lock_guard guard(FLock);
            FClosed = true;
            FChanged.notify_all();
        });
    }
    ~TPeer() {
        if (FThread.joinable()) FThread.join();
    }
    TPeer(const TPeer&) = delete;
    TPeer& operator=(const TPeer&) = delete;

    /// The pings received, once there are `count` of them or the socket closed.
    std::vector<std::string> WaitPings(std::size_t count) {
        std::unique_lock guard(FLock);
        FChanged.wait_for(guard, test::ServerWaitBound,
                          [&] { return FPings.size() >= count || FClosed; });
        return FPings;
    }
    /// The frames that were no ping, once there are `count` of them or the socket closed.
    std::vector<std::string> WaitOthers(std::size_t count) {
        std::unique_lock guard(FLock);
        FChanged.wait_for(guard, test::ServerWaitBound,
                          [&] { return FOthers.size() >= count || FClosed; });
        return FOthers;
    }
    /// Whether the server closed the socket (waits for it up to the bound).
    bool WaitClosed() {
        std::unique_lock guard(FLock);
        return FChanged.wait_for(guard, test::ServerWaitBound, [&] { return FClosed; });
    }
    [[nodiscard]] bool Closed() {
        std::lock_guard guard(FLock);
        return FClosed;
    }

private:
    std::unique_ptr<TRawClient> FClient;
    const bool FAnswer;
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<std::string> FPings;
    std::vector<std::string> FOthers;
    bool FClosed = false;
    std::thread FThread;
};

class THeartBeatTest : public ::testing::Test {
protected:
    void SetUp() override {
        FServer = std::make_unique<TWatchedServer>();
        test::UseLoopbackBinding(*FServer);
        FServer->OnStartup = [this](TqvtWSServer_Indy_Base*) { ++FStartups; };
        FEvents.Attach(*FServer);
        FExceptions.Attach(*FServer);
    }
    void TearDown() override {
        // The peers' threads end when the server's sockets close.
        FServer.reset();
        FPeers.clear();
    }

    void Listen() {
        FServer->SetActive(true);
        FPort = FServer->ListeningBindings().at(0).Port;
    }

    /// A raw client past its handshake on `path`, and its 101 answer.
    std::unique_ptr<TRawClient> Handshake(const std::string& path = "/") {
        auto client = std::make_unique<TRawClient>(FPort);
        EXPECT_TRUE(client->Send(test::UpgradeRequest(path)));
        const auto head = client->ReadHead();
        EXPECT_TRUE(head && head->rfind("HTTP/1.1 101 ", 0) == 0) << head.value_or("(closed)");
        return client;
    }

    /// A peer past its handshake whose connect event was raised; its GUID.
    TPeer& Connect(bool answer, std::string& guid) {
        const std::size_t before = FEvents.Connects().size();
        auto client = Handshake();
        const auto connects = FEvents.WaitConnects(before + 1);
        EXPECT_EQ(connects.size(), before + 1);
        if (connects.size() > before) guid = connects.back();
        FPeers.push_back(std::make_unique<TPeer>(std::move(client), answer));
        return *FPeers.back();
    }

    void EnableHeartBeat(std::int32_t interval, std::int32_t timeout) {
        FServer->HeartBeat().Enabled = true;
        FServer->HeartBeat().Interval = interval;
        FServer->HeartBeat().Timeout = timeout;
    }

    test::TEventRecorder FEvents;  // outlive the server, whose threads record into them
    TExceptions FExceptions;
    std::atomic<int> FStartups{0};
    std::unique_ptr<TWatchedServer> FServer;
    std::vector<std::unique_ptr<TPeer>> FPeers;
    std::uint16_t FPort = 0;
};

bool IsTimeStamp(const std::string& text) {
    return text.size() == 17 && std::all_of(text.begin(), text.end(),
                                            [](unsigned char c) { return std::isdigit(c) != 0; });
}

// --- heartbeat ---------------------------------------------------------------------------

// A peer that never answers is dropped with the time-out text, once, while
// one that answers every ping keeps being pinged.
TEST_F(THeartBeatTest, SilentPeerIsDroppedOnceAndAnsweringPeerStays) {
    EnableHeartBeat(1, 2);
    Listen();
    std::string answeringGuid;
    std::string silentGuid;
    TPeer& answering = Connect(true, answeringGuid);
    TPeer& silent = Connect(false, silentGuid);

    const auto silentPings = silent.WaitPings(1);
    ASSERT_FALSE(silentPings.empty());
    EXPECT_TRUE(IsTimeStamp(silentPings.front())) << silentPings.front();
    ASSERT_TRUE(silent.WaitClosed());
    EXPECT_EQ(FEvents.WaitDisconnects(1), std::vector<std::string>{silentGuid});
    const std::string expected = silentGuid + ": " + MsgHeartBeatTimeout;
    EXPECT_EQ(FExceptions.Wait(1), std::vector<std::string>{expected});

    // Two more time-out checks pass (each follows a heartbeat by `Timeout`):
    // the answering peer is still pinged and nothing more is reported.
    const std::size_t seen = answering.WaitPings(0).size();
    const auto pings = answering.WaitPings(seen + 3);
    ASSERT_GE(pings.size(), seen + 3);
    EXPECT_TRUE(std::all_of(pings.begin(), pings.end(), IsTimeStamp));
    EXPECT_FALSE(answering.Closed());
    EXPECT_EQ(FExceptions.Wait(0), std::vector<std::string>{expected});
    EXPECT_EQ(FEvents.Disconnects(), std::vector<std::string>{silentGuid});
    const auto connection = FServer->GetConnectionByGuid(answeringGuid);
    ASSERT_TRUE(connection);
    EXPECT_FALSE(connection->Disconnected());
}

// With `Interval` above `Timeout` the age of the last ping decides.
TEST_F(THeartBeatTest, LongIntervalDropsOnTheAgeOfTheLastPing) {
    EnableHeartBeat(2, 1);
    Listen();
    std::string guid;
    TPeer& silent = Connect(false, guid);
    ASSERT_FALSE(silent.WaitPings(1).empty());
    ASSERT_TRUE(silent.WaitClosed());
    EXPECT_EQ(FExceptions.Wait(1), std::vector<std::string>{guid + ": " + MsgHeartBeatTimeout});
}

// `Timeout` 0: pings only, and no time-out timer at all.
TEST_F(THeartBeatTest, ZeroTimeoutOnlyPings) {
    EnableHeartBeat(1, 0);
    Listen();
    std::string guid;
    TPeer& silent = Connect(false, guid);
    EXPECT_EQ(silent.WaitPings(3).size(), 3U);
    EXPECT_FALSE(silent.Closed());
    EXPECT_TRUE(FServer->HeartBeatTimerState().Enabled);
    EXPECT_FALSE(FServer->HeartBeatTimeoutTimerState().Exists);
}

// A connection whose heartbeat the application handles is neither pinged
// nor timed out; the others are.
TEST_F(THeartBeatTest, HandledConnectionIsNeitherPingedNorTimedOut) {
    std::mutex lock;
    std::string handledGuid;
    std::atomic<int> handledCalls{0};
    FServer->OnBeforeHeartBeat = [&](TqvtWSComponent*, TqvtWSConnection* c, bool& handled) {
        std::lock_guard guard(lock);
        if (c->Guid() == handledGuid) {
            handled = true;
            ++handledCalls;
        }
    };
    EnableHeartBeat(1, 1);
    Listen();
    std::string guid;
    TPeer& handled = Connect(false, guid);
    {
        std::lock_guard guard(lock);
        handledGuid = guid;
    }
    std::string otherGuid;
    TPeer& other = Connect(false, otherGuid);
    ASSERT_TRUE(other.WaitClosed());
    EXPECT_EQ(FExceptions.Wait(1),
              std::vector<std::string>{otherGuid + ": " + MsgHeartBeatTimeout});
    ASSERT_TRUE(test::WaitUntil([&] { return handledCalls >= 3; }));

    // A message written now arrives as the first frame: no ping went before it.
    EXPECT_TRUE(FServer->WriteData(guid, "marker"));
    EXPECT_EQ(handled.WaitOthers(1), std::vector<std::string>{"marker"});
    EXPECT_TRUE(handled.WaitPings(0).empty());
    EXPECT_FALSE(handled.Closed());
    EXPECT_EQ(FExceptions.Wait(0).size(), 1U);
}

// --- watchdog ----------------------------------------------------------------------------

class TWatchDogTest : public THeartBeatTest, public ::testing::WithParamInterface<TwsNotifyEvent> {
protected:
    void SetUp() override {
        THeartBeatTest::SetUp();
        FServer->SetNotifyEvents(GetParam());
        FServer->WatchDog().Enabled = true;
        FServer->WatchDog().Interval = 1;
    }
    /// Waits for `condition`, serving the main-thread queue meanwhile (ticks
    /// are queued there in the modes other than `neNoSync`).
    template <class TCondition>
    bool Serve(TCondition&& condition) {
        return test::WaitUntil([&] {
            CheckSynchronize(1ms);
            return condition();
        });
    }
};

INSTANTIATE_TEST_SUITE_P(Modes, TWatchDogTest, ::testing::Values(neNoSync, neAsynchronous),
                         [](const auto& info) {
                             return info.param == neNoSync ? "NoSync" : "Asynchronous";
                         });

// A server whose TCP server stopped without the component knowing is started
// again and answers upgrades.
TEST_P(TWatchDogTest, RestartsAServerStoppedBehindItsBack) {
    Listen();
    ASSERT_EQ(FStartups, 1);
    FServer->StopBehindItsBack();
    EXPECT_FALSE(FServer->Active());
    ASSERT_TRUE(Serve([&] { return FStartups == 2 && FServer->Active(); }));
    FPort = FServer->ListeningBindings().at(0).Port;
    Handshake();
    EXPECT_TRUE(FServer->WatchDogTimerState().Enabled);
    // A stop of the application's own ends the watchdog with the server.
    FServer->SetActive(false);
    EXPECT_FALSE(FServer->WatchDogTimerState().Exists);
}

// Healthy ticks do not use up `Attempts`: after several passed checks a
// watchdog allowed one attempt still restarts a server stopped behind its back.
TEST_P(TWatchDogTest, HealthyTicksKeepTheAttempts) {
    FServer->WatchDog().Attempts = 1;
    FServer->WatchDog().Monitor.Enabled = true;
    Listen();
    ASSERT_TRUE(Serve([&] { return FServer->Checks().size() >= 3; }));
    EXPECT_EQ(FServer->WatchDogAttempts(), 0);
    EXPECT_TRUE(FServer->WatchDogTimerState().Exists);
    FServer->StopBehindItsBack();
    ASSERT_TRUE(Serve([&] { return FStartups == 2 && FServer->Active(); }));
}

// `Attempts` 2: two ticks try to start a server whose port is taken, then
// the watchdog stops.
TEST_P(TWatchDogTest, GivesUpAfterAttempts) {
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &size), 0);

    FServer->WatchDog().Attempts = 2;
    Listen();
    // The next activation wants the blocked port.
    FServer->SetBindings({{"127.0.0.1", ntohs(address.sin_port), TqvtIPVersion::IPv4}});
    FServer->StopBehindItsBack();
    ASSERT_TRUE(Serve([&] { return !FServer->WatchDogTimerState().Exists; }));
    EXPECT_EQ(FServer->WatchDogAttempts(), 2);
    // Each attempt's failure reaches OnException without a connection.
    const auto failures = FExceptions.Wait(2);
    EXPECT_EQ(failures.size(), 2U);
    for (const auto& failure : failures)
        EXPECT_EQ(failure.rfind(": ", 0), 0U) << failure;
    EXPECT_FALSE(FServer->Active());
    EXPECT_EQ(FStartups, 1);
    ::close(blocker);
}

/// A socket listening on 127.0.0.1:`port` (address reuse on, so that
/// connections of the port's former listener in TIME_WAIT do not stop it).
int ListenOnPort(std::uint16_t port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket, 1) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

// A restart of the monitor's whose listen fails (the port taken while the
// restart had it closed) leaves the watchdog on: its later ticks start the
// server again, and one does once the port is free.
TEST_P(TWatchDogTest, KeepsStartingAfterARestartWhoseListenFailed) {
    std::atomic<bool> refuse{false};
    FServer->OnTCPConnect = [&](TqvtWSConnection*, bool& accept) { accept = !refuse; };
    FServer->WatchDog().Attempts = 100;
    FServer->WatchDog().Monitor.Enabled = true;
    FServer->WatchDog().Monitor.TimeOut = 5;
    Listen();
    FServer->SetBindings({{"127.0.0.1", FPort, TqvtIPVersion::IPv4}});
    std::atomic<int> blocker{-1};
    FServer->OnShutdown = [&](TqvtWSServer_Indy_Base*) {
        if (refuse.exchange(false)) blocker = ListenOnPort(FPort);
    };
    refuse = true;
    // The restart could not listen, nor could at least one later start.
    ASSERT_TRUE(Serve([&] { return FExceptions.Wait(0).size() >= 2; }));
    ASSERT_GE(blocker, 0);
    EXPECT_FALSE(FServer->Active());
    ::close(blocker);
    ASSERT_TRUE(Serve([&] { return FServer->Active(); }));
    EXPECT_EQ(FStartups, 2);
    FPort = FServer->ListeningBindings().at(0).Port;
    Handshake();
}

// --- self-monitor ------------------------------------------------------------------------

// A healthy server passes the checks, and the monitor's connections raise
// no events; one that refuses upgrades is restarted, then passes again.
TEST_P(TWatchDogTest, MonitorRestartsAServerThatNoLongerAnswersUpgrades) {
    std::atomic<bool> refuse{false};
    FServer->OnTCPConnect = [&](TqvtWSConnection*, bool& accept) { accept = !refuse; };
    FServer->WatchDog().Monitor.Enabled = true;
    FServer->WatchDog().Monitor.TimeOut = 5;
    Listen();

    std::vector<bool> checks;
    const auto waitChecks = [&](auto pred) {
        return Serve([&] {
            checks = FServer->Checks();
            return pred(checks);
        });
    };
    ASSERT_TRUE(waitChecks([](const auto& c) { return c.size() >= 2; }));
    EXPECT_TRUE(std::all_of(checks.begin(), checks.end(), [](bool ok) { return ok; }));
    ASSERT_TRUE(Serve([&] { return FServer->Count() == 0; }));
    CheckSynchronize();
    EXPECT_TRUE(FEvents.Connects().empty());
    EXPECT_TRUE(FEvents.Disconnects().empty());
    EXPECT_EQ(FStartups, 1);

    refuse = true;
    ASSERT_TRUE(waitChecks([](const auto& c) { return !c.empty() && !c.back(); }));
    ASSERT_TRUE(Serve([&] { return FStartups >= 2 && FServer->Active(); }));
    refuse = false;
    const std::size_t before = checks.size();
    EXPECT_TRUE(waitChecks([&](const auto& c) { return c.size() > before && c.back(); }));
}

// A server listening on every IPv6 address (an IPv6-only socket) is
// monitored over ::1: its checks pass and it is never restarted.
TEST_P(TWatchDogTest, MonitorReachesAnIPv6AnyBindingOverItsLoopback) {
    FServer->SetBindings({{"::", 0, TqvtIPVersion::IPv6}});
    FServer->WatchDog().Monitor.Enabled = true;
    FServer->WatchDog().Monitor.TimeOut = 5;
    FServer->SetActive(true);
    ASSERT_TRUE(Serve([&] { return FServer->Checks().size() >= 2; }));
    const auto checks = FServer->Checks();
    EXPECT_TRUE(std::all_of(checks.begin(), checks.end(), [](bool ok) { return ok; }));
    EXPECT_EQ(FStartups, 1);
}

// Only the exact secret path makes a connection the monitor's own; the
// secret is a new GUID text at every start and none while stopped.
TEST_F(THeartBeatTest, OnlyTheExactSecretPathIsInternal) {
    FServer->WatchDog().Enabled = true;
    FServer->WatchDog().Interval = 3600;  // no tick during the test
    FServer->WatchDog().Monitor.Enabled = true;
    EXPECT_TRUE(FServer->WatchDogMonitorSecret().empty());
    Listen();
    const std::string secret = FServer->WatchDogMonitorSecret();
    ASSERT_EQ(secret.size(), 32U);
    EXPECT_EQ(secret.find_first_not_of("0123456789ABCDEF"), std::string::npos) << secret;
    std::string lower = secret;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

    struct TCase {
        const char* Name;
        std::string Path;
        bool Internal;
    };
    const TCase cases[] = {
        {"exact", "/" + secret, true},
        {"other letter case", "/" + lower, false},
        {"longer", "/" + secret + "x", false},
        {"deeper", "/x/" + secret, false},
        {"shorter", "/" + secret.substr(0, 31), false},
        {"with a query", "/" + secret + "?a=1", false},
        {"root", "/", false},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        auto client = Handshake(row.Path);
        ASSERT_EQ(FServer->Count(), 1U);
        const auto connection = FServer->GetConnectionByIndex(0);
        ASSERT_TRUE(connection);
        EXPECT_EQ(connection->IsInternal(), row.Internal);
        client.reset();
        ASSERT_TRUE(test::WaitUntil([&] { return FServer->Count() == 0; }));
    }
    // Disconnects are raised after the count drops; the user connections' all arrive.
    EXPECT_EQ(FEvents.WaitDisconnects(6).size(), 6U);
    EXPECT_EQ(FEvents.Connects().size(), 6U);

    // An empty secret never matches, not even an empty path item.
    FServer->SetActive(false);
    EXPECT_TRUE(FServer->WatchDogMonitorSecret().empty());
    EXPECT_FALSE(FServer->IsMonitorRequest({"GET / HTTP/1.1"}));
    EXPECT_FALSE(FServer->IsMonitorRequest({"GET /" + secret + " HTTP/1.1"}));
    Listen();
    EXPECT_NE(FServer->WatchDogMonitorSecret(), secret);
    EXPECT_FALSE(FServer->IsMonitorRequest({"GET /" + secret + " HTTP/1.1"}));
}

// Restarts by the watchdog and by the monitor leave no thread and no
// descriptor behind once the server is stopped.
TEST_F(THeartBeatTest, RestartsLeaveThreadAndDescriptorCountsAsBefore) {
    const std::size_t threads = test::ProcessThreadCount();
    const std::size_t descriptors = test::ProcessDescriptorCount();
    std::atomic<bool> refuse{false};
    FServer->OnTCPConnect = [&](TqvtWSConnection*, bool& accept) { accept = !refuse; };
    FServer->WatchDog().Enabled = true;
    FServer->WatchDog().Interval = 1;
    FServer->WatchDog().Monitor.Enabled = true;
    FServer->WatchDog().Monitor.TimeOut = 5;
    EnableHeartBeat(1, 1);
    Listen();
    for (int round = 0; round < 2; ++round) {
        const int startups = FStartups;
        FServer->StopBehindItsBack();
        ASSERT_TRUE(test::WaitUntil([&] { return FStartups > startups && FServer->Active(); }));
        refuse = true;
        ASSERT_TRUE(test::WaitUntil([&] { return FStartups > startups + 1; }));
        refuse = false;
        const std::size_t checks = FServer->Checks().size();
        ASSERT_TRUE(test::WaitUntil([&] {
            const auto now = FServer->Checks();
            return now.size() > checks && now.back();
        }));
    }
    FServer->SetActive(false);
    EXPECT_TRUE(test::WaitUntil([&] {
        return test::ProcessThreadCount() == threads &&
               test::ProcessDescriptorCount() == descriptors;
    })) << test::ProcessThreadCount()
        << " threads, " << test::ProcessDescriptorCount() << " descriptors";
}

}  // namespace
}  // namespace qvt
