/*
 * Pins the behaviour of the server's option objects without starting a server: each test builds
 * them as locals, sets or assigns values and reads them back. Defaults come from plain
 * construction or, for authentication and the thread pool, from ServerDefaults(). The read
 * time-out goes through a setter and getter because it has a lower limit, while the other values
 * are plain fields. A new option needs a line in the defaults test and a pair in the Assign test,
 * since nothing here notices a field that was left out.
 */
#include "server/qvtWebSocket_Server_Options.h"

#include <gtest/gtest.h>

#include <memory>

namespace qvt {
namespace {

/// A reference to an authorization server that is never dereferenced: only
/// its identity is compared, so the class may stay incomplete here.
std::shared_ptr<TqvtHTTPComponentServer_OAuth2> SomeOAuth2Server() {
    // Static, so that every call names the same address and the int outlives each caller's copy.
    static auto owner = std::make_shared<int>(0);
    // The aliasing constructor: the result shares ownership of the int but get() gives the cast
    // pointer. The last release deletes the int as an int, so no destructor of the incomplete
    // class is needed.
    return {owner, reinterpret_cast<TqvtHTTPComponentServer_OAuth2*>(owner.get())};
}

// Defaults that the dispatcher, the handshake and the server program rely on.
TEST(TqvtServerOptions, DefaultsThatMatter) {
    const TqvtWSOptionsServer options;
    EXPECT_EQ(options.ReadTimeOut(), 10);
    // Bounded, so that a peer that stops reading cannot stall a broadcast.
    EXPECT_EQ(options.WriteTimeOut, 10000);
    EXPECT_TRUE(options.HTMLFiles);
    EXPECT_TRUE(options.JavascriptFiles);
    EXPECT_TRUE(options.RaiseDisconnectExceptions);
    EXPECT_FALSE(options.CleanDisconnect);
    EXPECT_FALSE(options.ValidateUTF8);
    EXPECT_EQ(options.FragmentedMessages, frgOnlyBuffer);

    // The switches are off but the details behind them are already filled in, so turning on
    // Enabled alone gives a complete setting, such as Retry 3000.
    const TqvtWSFallBack_Options fallBack;
    EXPECT_FALSE(fallBack.Flash.Enabled);
    EXPECT_EQ(fallBack.Flash.Domain, "*");
    EXPECT_EQ(fallBack.Flash.Ports, "*");
    EXPECT_FALSE(fallBack.ServerSentEvents.Enabled);
    EXPECT_EQ(fallBack.ServerSentEvents.Retry, 3000);

    EXPECT_TRUE(TqvtWSSecurity_Options().OriginsAllowed.empty());

    // With this starting value, setting Enabled alone leaves URL and Session on and Basic off.
    const auto authentication = TqvtWSAuthenticationServer_Options::ServerDefaults();
    EXPECT_FALSE(authentication.Enabled);
    EXPECT_FALSE(authentication.AllowNonAuth);
    EXPECT_TRUE(authentication.URL.Enabled);
    EXPECT_TRUE(authentication.Session.Enabled);
    EXPECT_FALSE(authentication.Basic.Enabled);
    EXPECT_EQ(authentication.OAuth.OAuth2, nullptr);
    EXPECT_TRUE(authentication.AuthUsers.empty());

    const auto pool = TqvtWSThreadPool_Options::ServerDefaults();
    EXPECT_EQ(pool.PoolSize, 32);
    EXPECT_EQ(pool.MaxThreads, 0);

    const TqvtWSIOHandler_Options ioHandler;
    EXPECT_EQ(ioHandler.IOHandlerType, iohDefault);
    EXPECT_EQ(ioHandler.IOCP.IOCPThreads, 8);
    EXPECT_EQ(ioHandler.IOCP.TimeOut, 10000);
    EXPECT_EQ(ioHandler.IOCP.WorkOpThreads, 32);

    const TqvtWSSSL_Options ssl;
    EXPECT_EQ(ssl.Port, 0);
    EXPECT_EQ(ssl.OpenSSL_Options.APIVersion, oslAPI_1_0);
    EXPECT_FALSE(ssl.OpenSSL_Options.ECDHE);
    EXPECT_EQ(ssl.Version, tlsUndefined);

    const TqvtWSHTTP2Server_Options http2;
    EXPECT_FALSE(http2.Enabled);
    EXPECT_FALSE(http2.Events.OnConnect);
    EXPECT_FALSE(http2.Events.OnDisconnect);
    EXPECT_FALSE(http2.Settings.EnableConnectProtocol);
    EXPECT_TRUE(http2.Settings.EnablePush);
    // The sizes are HTTP/2's own initial values. 2147483647 is the largest 32-bit signed integer
    // and fills the two limits that the protocol leaves unbounded by default.
    EXPECT_EQ(http2.Settings.HeaderTableSize, 4096);
    EXPECT_EQ(http2.Settings.InitialWindowSize, 65535);
    EXPECT_EQ(http2.Settings.MaxConcurrentStreams, 2147483647);
    EXPECT_EQ(http2.Settings.MaxFrameSize, 16384);
    EXPECT_EQ(http2.Settings.MaxHeaderListSize, 2147483647);

    const TqvtWSLoadBalancerServer_Options balancer;
    EXPECT_FALSE(balancer.Enabled);
    EXPECT_EQ(balancer.AutoRestart, 0);
    EXPECT_EQ(balancer.Port, 0);
}

// A read time-out of 0 or less would make the first-request wait spin; it
// reads back as 1.
TEST(TqvtServerOptions, ReadTimeOutIsNeverBelowOne) {
    TqvtWSOptionsServer options;
    // The last value is the smallest int. It is written as a subtraction because 2147483648 does
    // not fit an int, and a wider type would break the deduction of the list.
    for (const int value : {0, -1, -2147483647 - 1}) {
        SCOPED_TRACE(value);
        options.SetReadTimeOut(value);
        EXPECT_EQ(options.ReadTimeOut(), 1);
    }
    // A value above the limit passes unchanged, also after earlier calls were raised to 1.
    options.SetReadTimeOut(250);
    EXPECT_EQ(options.ReadTimeOut(), 250);
}

// Assign copies every value, the write time-out and the read time-out included,
// and leaves nested objects where they are.
TEST(TqvtServerOptions, AssignCopiesEveryValueInPlace) {
    // Every value set here differs from its default, so a field that Assign forgets shows up in
    // the target: a missed WriteTimeOut would read 10000, not 7.
    TqvtWSOptionsServer source;
    source.CleanDisconnect = true;
    source.FragmentedMessages = frgAll;
    source.HTMLFiles = false;
    source.JavascriptFiles = false;
    source.SetReadTimeOut(42);
    source.WriteTimeOut = 7;
    source.RaiseDisconnectExceptions = false;
    source.ValidateUTF8 = true;
    TqvtWSOptionsServer target;
    target.Assign(source);
    EXPECT_TRUE(target.CleanDisconnect);
    EXPECT_EQ(target.FragmentedMessages, frgAll);
    EXPECT_FALSE(target.HTMLFiles);
    EXPECT_FALSE(target.JavascriptFiles);
    EXPECT_EQ(target.ReadTimeOut(), 42);
    EXPECT_EQ(target.WriteTimeOut, 7);
    EXPECT_FALSE(target.RaiseDisconnectExceptions);
    EXPECT_TRUE(target.ValidateUTF8);

    // The OAuth 2 server is a reference: both options name the same object.
    const auto oauth2 = SomeOAuth2Server();
    // Session.Enabled is not set below; the true expected of the target comes from these defaults.
    auto authSource = TqvtWSAuthenticationServer_Options::ServerDefaults();
    authSource.Enabled = true;
    authSource.AllowNonAuth = true;
    authSource.AuthUsers = {"alice=secret", "bob=hunter2"};
    authSource.URL.Enabled = false;
    authSource.Basic.Enabled = true;
    authSource.OAuth.OAuth2 = oauth2;
    TqvtWSAuthenticationServer_Options auth;
    // Taken before Assign and compared after it: code that kept a pointer to the nested object
    // must still see the live one.
    const auto* session = &auth.Session;
    auth.Assign(authSource);
    EXPECT_TRUE(auth.Enabled);
    EXPECT_TRUE(auth.AllowNonAuth);
    EXPECT_EQ(auth.AuthUsers, authSource.AuthUsers);
    EXPECT_FALSE(auth.URL.Enabled);
    EXPECT_TRUE(auth.Session.Enabled);
    EXPECT_TRUE(auth.Basic.Enabled);
    // Compares addresses only; the pointer refers to an int and must not be followed.
    EXPECT_EQ(auth.OAuth.OAuth2.get(), oauth2.get());
    EXPECT_EQ(&auth.Session, session);

    TqvtWSFallBack_Options fallBack;
    TqvtWSFallBack_Options otherFallBack;
    otherFallBack.Flash.Enabled = true;
    otherFallBack.Flash.Domain = "example.com";
    otherFallBack.Flash.Ports = "8750";
    otherFallBack.ServerSentEvents.Enabled = true;
    otherFallBack.ServerSentEvents.Retry = 3;
    fallBack.Assign(otherFallBack);
    EXPECT_TRUE(fallBack.Flash.Enabled);
    EXPECT_EQ(fallBack.Flash.Domain, "example.com");
    EXPECT_EQ(fallBack.Flash.Ports, "8750");
    EXPECT_TRUE(fallBack.ServerSentEvents.Enabled);
    EXPECT_EQ(fallBack.ServerSentEvents.Retry, 3);

    TqvtWSLoadBalancerServer_Options balancer;
    TqvtWSLoadBalancerServer_Options otherBalancer;
    otherBalancer.AutoRegisterBindings = true;
    otherBalancer.AutoRestart = 30;
    otherBalancer.Enabled = true;
    otherBalancer.Host = "balancer";
    otherBalancer.Port = 9000;
    otherBalancer.Bindings = {"ws:10.0.0.1:8750"};
    // The Guid is copied like any other value, so after Assign both options carry the same one.
    otherBalancer.Guid = "0123456789ABCDEF0123456789ABCDEF";
    balancer.Assign(otherBalancer);
    EXPECT_TRUE(balancer.AutoRegisterBindings);
    EXPECT_EQ(balancer.AutoRestart, 30);
    EXPECT_TRUE(balancer.Enabled);
    EXPECT_EQ(balancer.Host, "balancer");
    EXPECT_EQ(balancer.Port, 9000);
    EXPECT_EQ(balancer.Bindings, otherBalancer.Bindings);
    EXPECT_EQ(balancer.Guid, otherBalancer.Guid);
}

}  // namespace
}  // namespace qvt
