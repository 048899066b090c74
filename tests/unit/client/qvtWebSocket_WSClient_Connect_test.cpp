// The client's own reading of what the steps before the TCP connect bring:
// the session URL, the session answer, and the server picked from the list
// when the balancer cannot be asked.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ClientFixtures.h"
#include "client/qvtWebSocket_WSClient.h"
#include "core/codec/qvtWebSocket_Exception.h"

namespace qvt {
namespace {

/// Opens the steps to the test.
class TStepsClient : public TqvtWebSocketClient {
public:
    using TqvtWSClient::DoLoadBalancerGetServer;
    using TqvtWSClient::DoParseSession;
    using TqvtWSClient::GetSessionBody;
    using TqvtWSClient::GetSessionURL;
};

TEST(TqvtWSClientSteps, SessionURLCarriesSchemeAddressAndCredentials) {
    TStepsClient client;
    client.SetHost("example.test");
    client.SetPort(8080);
    client.Authentication().User = "alice";
    client.Authentication().Password = "pw";
    EXPECT_EQ(client.GetSessionURL(), "http://example.test:8080/qvt/req/auth/session/alice/pw");
    client.SetTLS(true);
    client.SetPort(443);
    EXPECT_EQ(client.GetSessionURL(), "https://example.test:443/qvt/req/auth/session/alice/pw");
    EXPECT_EQ(client.GetSessionBody(), "");
}

TEST(TqvtWSClientSteps, SessionAnswerFillsTheSessionOrEmptiesIt) {
    TStepsClient client;
    auto& session = client.Authentication().Session;
    EXPECT_TRUE(client.DoParseSession("id1\r\npermessage-deflate\r\nchat\r\n"));
    EXPECT_EQ(session.ID, "id1");
    EXPECT_EQ(session.Extensions, "permessage-deflate");
    EXPECT_EQ(session.Protocols, "chat");
    // The identifier of an earlier answer is not kept by a failed one.
    EXPECT_FALSE(client.DoParseSession("id2\r\next\r\n"));
    EXPECT_EQ(session.ID, "");
    EXPECT_EQ(session.Extensions, "");
    EXPECT_EQ(session.Protocols, "");
}

// The balancer does not answer (nothing listens on its port), so each case
// reports that once and then picks from the list.
TEST(TqvtWSClientSteps, ServerListEntriesArePickedByTheirThreeParts) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Servers;
        bool Result;
        const char* Host;  // the host afterwards
        int Port;
        bool TLS;
    };
    const TCase cases[] = {
        {"wss", {"wss://h:443"}, true, "h", 443, true},
        {"WSS in capitals", {"WSS://h:443"}, true, "h", 443, true},
        {"ws", {"ws://h2:8080"}, true, "h2", 8080, false},
        {"slashes anywhere in the host", {"tcp://a/b:9"}, true, "ab", 9, false},
        {"two parts only", {"h:443"}, false, "start", 1, false},
        {"four parts", {"ws://h:1:2", "x"}, false, "start", 1, false},
        {"empty list", {}, false, "start", 1, false},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        TStepsClient client;
        int errors = 0;
        client.OnLoadBalancerError = [&](TqvtWSClient*, const std::string&) { ++errors; };
        client.SetHost("start");
        client.SetPort(1);
        client.LoadBalancer().Host = "127.0.0.1";
        client.LoadBalancer().Port = test::UnusedPort();
        client.LoadBalancer().Servers = row.Servers;
        EXPECT_EQ(client.DoLoadBalancerGetServer(), row.Result);
        EXPECT_EQ(errors, 1);
        EXPECT_EQ(client.Host(), row.Host);
        EXPECT_EQ(client.Port(), row.Port);
        EXPECT_EQ(client.TLS(), row.TLS);
    }
}

// A port that is no number is an invalid entry: it fails the lookup (and so
// the connect) instead of being skipped.
TEST(TqvtWSClientSteps, EntryWithAPortThatIsNoNumberRaises) {
    TStepsClient client;
    client.LoadBalancer().Host = "127.0.0.1";
    client.LoadBalancer().Port = test::UnusedPort();
    client.LoadBalancer().Servers = {"ws://h:eighty"};
    EXPECT_THROW(static_cast<void>(client.DoLoadBalancerGetServer()), EConvertError);
}

// Enabled in the connect sequence, a lookup that yields no server leaves the
// address as it was, and the connect goes there.
TEST(TqvtWSClientSteps, ConnectGoesToTheGivenAddressWhenNoServerIsNamed) {
    test::TRawServer server;
    test::TClientEvents events;  // outlives the client's threads
    TStepsClient client;
    events.Attach(client);
    std::vector<std::string> errors;
    client.OnLoadBalancerError = [&](TqvtWSClient*, const std::string& e) { errors.push_back(e); };
    client.SetHost("127.0.0.1");
    client.SetPort(server.Port());
    client.LoadBalancer().Enabled = true;
    client.LoadBalancer().Host = "127.0.0.1";
    client.LoadBalancer().Port = test::UnusedPort();
    client.LoadBalancer().Servers = {"no-port-here"};
    client.SetActive(true);
    auto peer = server.AcceptPeer();
    ASSERT_TRUE(peer) << events.Show();
    EXPECT_EQ(errors.size(), 1u);
    client.SetActive(false);
    while (CheckSynchronize()) {
    }
}

// A session request that fails fails the connect through OnException, and
// the watchdog tries again until its attempts are used up.
TEST(TqvtWSClientSteps, FailedSessionRequestIsReportedAndRetriedByTheWatchDog) {
    test::TClientEvents events;  // outlives the client's threads
    TStepsClient client;
    events.Attach(client);
    client.SetHost("127.0.0.1");
    client.SetPort(test::UnusedPort());
    client.Authentication().Enabled = true;
    client.Authentication().Session.Enabled = true;
    client.WatchDog().Enabled = true;
    client.WatchDog().Interval = 1;
    client.WatchDog().Attempts = 2;
    client.SetActive(true);
    const auto deadline = std::chrono::steady_clock::now() + test::WaitBound;
    while ((events.Count("exception:") < 3 || client.WatchDogTimerState().Enabled) &&
           std::chrono::steady_clock::now() < deadline) {
        CheckSynchronize(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(events.Count("exception:"), 3u) << events.Show();
    EXPECT_FALSE(client.WatchDogTimerState().Enabled);
    client.SetActive(false);
    while (CheckSynchronize()) {
    }
}

}  // namespace
}  // namespace qvt
