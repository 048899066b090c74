// Channel subscriptions of one connection on a subscription protocol base:
// the time to subscribe N channels, to leave half of them one by one, and to
// drop the rest as a disconnect does, for growing N. Prints one line per N;
// the times grow about in proportion to N.
//
// Then the default protocol's handling of "qvt@publish" and "qvt@subscribe"
// messages as they arrive (read, dispatched, up to the broadcast, which has
// no server here and sends nothing), for a small and a 64 KiB message, with
// one parse of the same text by the JSON model as the peer in the same run:
// the ratio (handling time / parse time) is what compares across builds on
// a noisy machine.
//
// Usage: subscriptions [N ...]   (default: 1000 5000 20000 50000)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/codec/qvtJSON.h"
#include "protocols/qvtWebSocket_Protocol_Base_Server.h"
#include "protocols/qvtWebSocket_Protocol_qvt_Server.h"

namespace {

using qvt::TqvtWSConnection;
using Clock = std::chrono::steady_clock;

/// A connection without a socket: writes go nowhere.
class TSilentConnection : public TqvtWSConnection {
protected:
    bool GetActive() override { return true; }
    std::string GetIP() override { return "127.0.0.1"; }
    std::string GetLocalIP() override { return "127.0.0.1"; }
    std::int32_t GetLocalPort() override { return 0; }
    std::int32_t GetPort() override { return 0; }
    std::string GetURL() override { return "/"; }
    void DoWriteData(const std::string&, std::int32_t, qvt::TwsStreaming) override {}
    void DoWriteData(std::span<const std::byte>, std::int32_t, qvt::TwsStreaming) override {}
};

class TBenchProtocol : public qvt::TqvtWSProtocol_Subscription_Server_Base {
public:
    TBenchProtocol() : TqvtWSProtocol_Subscription_Server_Base("bench") {}
    ~TBenchProtocol() override { BeginDestroy(); }
};

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void Run(int count) {
    TBenchProtocol protocol;
    protocol.SetMaxSubscriptions(count);
    auto connection = std::make_shared<TSilentConnection>();
    connection->SetEnabled(true);
    auto other = std::make_shared<TSilentConnection>();
    other->SetEnabled(true);

    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const std::string channel = "channel" + std::to_string(i);
        if (!protocol.SubscribeConnection(connection, channel)) std::abort();
        // Another subscriber on every tenth channel, as a shared channel has.
        if (i % 10 == 0 && !protocol.SubscribeConnection(other, channel)) std::abort();
    }
    const double subscribe = MillisecondsSince(start);

    start = Clock::now();
    for (int i = 0; i < count; i += 2) {
        if (!protocol.UnSubscribeConnection(connection, "channel" + std::to_string(i)))
            std::abort();
    }
    const double leave = MillisecondsSince(start);

    start = Clock::now();
    protocol.UnSubscribeAll(connection);
    const double disconnect = MillisecondsSince(start);
    if (connection->SubscriptionCount() != 0) std::abort();

    std::printf("%6d channels: subscribe %9.1f ms  leave half %9.1f ms  disconnect %9.1f ms\n",
                count, subscribe, leave, disconnect);
}

/// Microseconds per call of `aStep`, over `aRounds` calls.
template <class TStep>
double MicrosecondsEach(int aRounds, TStep&& aStep) {
    const auto start = Clock::now();
    for (int i = 0; i < aRounds; ++i)
        aStep(i);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / aRounds;
}

std::string PublishText(const std::string& aMessage) {
    return R"({"jsonrpc":"2.0","method":"qvt@publish","params":{"channel":"news","message":")" +
           aMessage + R"("}})";
}

void RunMessages(const char* aName, const std::string& aMessage, int aRounds) {
    qvt::TqvtWSProtocol_qvt_Server protocol;
    auto connection = std::make_shared<TSilentConnection>();
    connection->SetEnabled(true);
    const std::string publish = PublishText(aMessage);
    const std::string subscribe =
        R"({"jsonrpc":"2.0","method":"qvt@subscribe","params":{"channel":"news"}})";
    const double parse = MicrosecondsEach(aRounds, [&](int) {
        qvt::TqvtJSON document;
        document.Read(publish);
    });
    const double handlePublish =
        MicrosecondsEach(aRounds, [&](int) { protocol.DoEventMessage(connection, publish); });
    const double handleSubscribe =
        MicrosecondsEach(aRounds, [&](int) { protocol.DoEventMessage(connection, subscribe); });
    std::printf(
        "%-6s publish: %9.2f us each (%5.2fx one parse of %9.2f us)  subscribe: %7.2f us each\n",
        aName, handlePublish, handlePublish / parse, parse, handleSubscribe);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i)
        counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {1000, 5000, 20000, 50000};
    for (const int count : counts) {
        if (count > 0) Run(count);
    }
    RunMessages("100 B", std::string(100, 'x'), 20000);
    RunMessages("64 KiB", std::string(64 * 1024, 'x'), 2000);
    return 0;
}
