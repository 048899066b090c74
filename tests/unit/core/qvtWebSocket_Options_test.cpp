/*
 * Pins the default values of the option objects and the way Assign copies one object into another.
 * Defaults come from two places: a plainly constructed object, and static functions such as
 * ServerDefaults and ComponentDefaults, whose results can differ from it. The Assign tests take
 * the address of a nested object before the copy and compare it afterwards, so they check identity
 * as well as values. Code that keeps a pointer to a nested object can therefore read the new
 * settings through it after an Assign.
 */
#include "core/qvtWebSocket_Options.h"

#include <gtest/gtest.h>

namespace qvt {
namespace {

// Defaults that the components and the handshake rely on.
TEST(TqvtOptions, DefaultsThatMatter) {
    EXPECT_EQ(TqvtWSAuthentication_Token().AuthName, "Bearer");

    // A plain object turns on ConnectionsFree alone, while ServerDefaults below turns on
    // Connections and Channels as well, so the two ways to build the object are not
    // interchangeable.
    const TqvtWSOptimization_Options fresh;
    EXPECT_TRUE(fresh.ConnectionsFree.Enabled);
    EXPECT_EQ(fresh.ConnectionsFree.Interval, 60);
    EXPECT_FALSE(fresh.Connections.Enabled);
    EXPECT_FALSE(fresh.Channels.Enabled);

    const auto server = TqvtWSOptimization_Options::ServerDefaults();
    EXPECT_TRUE(server.Connections.Enabled);
    EXPECT_EQ(server.Connections.CacheSize, 100);
    EXPECT_EQ(server.Connections.GroupLevel, 1);
    EXPECT_TRUE(server.Channels.Enabled);
    EXPECT_TRUE(server.ConnectionsFree.Enabled);

    // The two watchdog types have different default intervals, 60 for the server and 10 for the
    // client, so one common value would fail a line here.
    EXPECT_EQ(TqvtWSWatchDogServer_Options().Interval, 60);
    EXPECT_EQ(TqvtWSWatchDogServer_Options().Monitor.TimeOut, 10);
    EXPECT_EQ(TqvtWSWatchDogClient_Options().Interval, 10);

    const auto keepAlive = TqvtTCPKeepAlive::ComponentDefaults();
    EXPECT_FALSE(keepAlive.Enabled);
    EXPECT_EQ(keepAlive.Interval, 1000);
    EXPECT_EQ(keepAlive.Time, 7200000);

    const auto heartBeat = TqvtWSHeartBeat_Options::ComponentDefaults();
    EXPECT_FALSE(heartBeat.Enabled);
    EXPECT_EQ(heartBeat.Interval, 300);
    EXPECT_EQ(heartBeat.Timeout, 0);

    // A bare object accepts nothing; a component accepts both handshakes.
    EXPECT_FALSE(TqvtWSSpecifications().RFC6455);
    // RFC8441 stays off even with the component defaults, so it has to be switched on explicitly.
    const auto specifications = TqvtWSSpecifications::ComponentDefaults();
    EXPECT_TRUE(specifications.RFC6455);
    EXPECT_TRUE(specifications.Drafts.Hixie76);
    EXPECT_FALSE(specifications.RFC8441);

    const TqvtWSQueueOptions queues;
    EXPECT_EQ(queues.Text.Level, qmNone);
    EXPECT_EQ(queues.Binary.Level, qmNone);
    EXPECT_EQ(queues.Ping.Level, qmNone);
}

// Assign copies the base's values, the nested objects and the ALPN list, and
// leaves the target's nested objects where they are.
TEST(TqvtOptions, AssignTLSCopiesEverythingInPlace) {
    TqvtWSTLS_Options source;
    source.CertFile = "server.pem";
    source.KeyFile = "server.key";
    source.Password = "secret";
    source.RootCertFile = "root.pem";
    source.VerifyCertificate = true;
    source.VerifyDepth = 4;
    source.Version = tls1_3;
    source.ALPNProtocols = {"h2", "http/1.1"};
    source.IOHandler = iohSChannel;
    source.OpenSSL_Options.APIVersion = oslAPI_1_1;

    TqvtWSTLS_Options target;
    // The old entry shows that Assign replaces the list: appending would give three entries
    // instead of the source's two.
    target.ALPNProtocols = {"stale"};
    const auto* nested = &target.OpenSSL_Options;
    target.Assign(source);

    EXPECT_EQ(target.CertFile, "server.pem");
    EXPECT_EQ(target.KeyFile, "server.key");
    EXPECT_EQ(target.Password, "secret");
    EXPECT_EQ(target.RootCertFile, "root.pem");
    EXPECT_TRUE(target.VerifyCertificate);
    EXPECT_EQ(target.VerifyDepth, 4);
    EXPECT_EQ(target.Version, tls1_3);
    EXPECT_EQ(target.ALPNProtocols, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_EQ(target.IOHandler, iohSChannel);
    EXPECT_EQ(target.OpenSSL_Options.APIVersion, oslAPI_1_1);
    EXPECT_EQ(&target.OpenSSL_Options, nested);

    // The copy is deep: changing the source later does not reach the target.
    source.ALPNProtocols.push_back("spdy");
    EXPECT_EQ(target.ALPNProtocols.size(), 2u);
}

TEST(TqvtOptions, AssignNestedObjectsKeepsOwnersObject) {
    TqvtWSWatchDogServer_Options watchDog;
    const auto* monitor = &watchDog.Monitor;
    TqvtWSWatchDogMonitorServer_Options given;
    given.Enabled = true;
    given.TimeOut = 3;
    watchDog.Monitor.Assign(given);
    EXPECT_EQ(&watchDog.Monitor, monitor);
    EXPECT_TRUE(monitor->Enabled);
    EXPECT_EQ(monitor->TimeOut, 3);

    TqvtWSWatchDogServer_Options other;
    other.Attempts = 5;
    other.Monitor.TimeOut = 7;
    // Monitor.Enabled was set to true above and is false in the new source, so the copy has to
    // write default values too. An Assign that skipped them would leave the monitor enabled.
    watchDog.Assign(other);
    EXPECT_EQ(watchDog.Attempts, 5);
    EXPECT_EQ(&watchDog.Monitor, monitor);
    EXPECT_EQ(monitor->TimeOut, 7);
    EXPECT_FALSE(monitor->Enabled);

    TqvtWSSpecifications specifications = TqvtWSSpecifications::ComponentDefaults();
    const auto* drafts = &specifications.Drafts;
    // Only RFC8441 is set here, while the target starts with RFC6455 and Hixie76 on. A full copy
    // has to clear both, the second one inside the nested Drafts object.
    TqvtWSSpecifications written;
    written.RFC8441 = true;
    specifications.Assign(written);
    EXPECT_EQ(&specifications.Drafts, drafts);
    EXPECT_FALSE(drafts->Hixie76);
    EXPECT_FALSE(specifications.RFC6455);
    EXPECT_TRUE(specifications.RFC8441);

    TqvtWSQueueOptions queues;
    TqvtWSQueueOptions levels;
    levels.Text.Level = qmLevel2;
    levels.Binary.Level = qmLevel0;
    queues.Assign(levels);
    EXPECT_EQ(queues.Text.Level, qmLevel2);
    EXPECT_EQ(queues.Binary.Level, qmLevel0);
    EXPECT_EQ(queues.Ping.Level, qmNone);
}

}  // namespace
}  // namespace qvt
