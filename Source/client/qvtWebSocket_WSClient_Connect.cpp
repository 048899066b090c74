// The steps of the client's connect sequence that ask another endpoint
// before the TCP connect: the session request, the load-balancer lookup and
// the wait for an OAuth token.
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/qvtHTTP_Client.h"
#include "client/qvtHTTP_OAuth_Client.h"
#include "client/qvtWebSocket_WSClient.h"
#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/codec/qvtWebSocket_LoadBalancer_Message.h"
#include "core/codec/qvtWebSocket_SessionAnswer.h"
#include "core/qvtWebSocket_Helpers.h"

namespace qvt {

namespace {

using namespace std::chrono_literals;

constexpr std::int32_t HTTPReadTimeout = 10000;  // ms
constexpr int ServerPicks = 10;

/// A uniform index below `count` (> 0), from a generator seeded once per
/// thread by the system's random source.
std::size_t RandomIndex(std::size_t count) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

std::string HTTPScheme(bool tls) {
    return tls ? "https" : "http";
}

}  // namespace

/// The OAuth component may deliver from any thread, also while this client
/// goes: a delivery holds the lock, and a destroyed client leaves no owner.
struct TqvtWSClient::TOAuthLink {
    std::mutex Lock;
    TqvtWSClient* Owner = nullptr;

    /// Runs `deliver` on the owner while the link and its owner live.
    template <class TDeliver>
    static void Deliver(const std::weak_ptr<TOAuthLink>& weak, TDeliver&& deliver) {
        const auto held = weak.lock();
        if (!held) return;
        std::lock_guard guard(held->Lock);
        if (held->Owner) deliver(*held->Owner);
    }
};

void TqvtWSClient::SetUpHTTPClient(TqvtIdHTTP& http) {
    if (FProxy.Enabled) {
        TqvtHTTPProxyParams& proxy = http.ProxyParams();
        proxy.ProxyServer = FProxy.Host;
        proxy.ProxyPort = FProxy.Port;
        proxy.ProxyUsername = FProxy.Username;
        proxy.ProxyPassword = FProxy.Password;
    }
    http.SetTLSOptions(TLSOptions());
    http.SetReadTimeout(HTTPReadTimeout);
    http.Request().UserAgent = MsgHTTPUserAgent;
}

// --- session request ---------------------------------------------------------------

bool TqvtWSClient::DoSessionRequest() {
    TqvtIdHTTP http;
    SetUpHTTPClient(http);
    // The URL carries the credentials: this HTTP client keeps no log, and
    // its failures name no URL.
    // The body stays unsent: a GET carries none.
    static_cast<void>(GetSessionBody());
    return DoParseSession(http.Get(GetSessionURL()));
}

std::string TqvtWSClient::GetSessionURL() {
    return HTTPScheme(TLS()) + "://" + Host() + ":" + std::to_string(Port()) +
           "/qvt/req/auth/session/" + FAuthentication.User + "/" + FAuthentication.Password;
}

std::string TqvtWSClient::GetSessionBody() {
    return {};
}

bool TqvtWSClient::DoParseSession(const std::string& answer) {
    TqvtWSSessionAnswer session;
    const bool result = ParseSessionAnswer(answer, session);
    // An identifier is good for one connection: a failed request keeps
    // none of an earlier one.
    FAuthentication.Session.ID = session.ID;
    FAuthentication.Session.Extensions = session.Extensions;
    FAuthentication.Session.Protocols = session.Protocols;
    return result;
}

// --- load-balancer lookup ------------------------------------------------------------

bool TqvtWSClient::DoLoadBalancerGetServer() {
    try {
        TqvtIdHTTP http;
        SetUpHTTPClient(http);
        const std::string answer =
            http.Get(HTTPScheme(TLS()) + "://" + FLoadBalancer.Host + ":" +
                     std::to_string(FLoadBalancer.Port) + "/qvt@lb@client@get@binding");
        if (!answer.empty()) {
            TqvtWSLoadBalancerServerBinding binding;
            binding.Read(answer);
            // An answer of another shape must not send the client nowhere.
            if (binding.Host.empty()) {
                throw TqvtWSException(
                    detail::FormatText(MsgLoadBalancerNoServer, answer.substr(0, 200).c_str()));
            }
            SetHost(binding.Host);
            SetPort(binding.Port);
            SetTLS(binding.SSL);
            return true;
        }
    } catch (const std::exception& e) {
        if (OnLoadBalancerError) OnLoadBalancerError(this, e.what());
    }

    const std::vector<std::string> servers = FLoadBalancer.Servers;
    if (servers.empty()) return false;
    for (int pick = 0; pick < ServerPicks; ++pick) {
        std::string host;
        int port = 0;
        bool tls = false;
        if (ParseHostPortURL(servers[RandomIndex(servers.size())], host, port, tls)) {
            SetHost(host);
            SetPort(port);
            SetTLS(tls);
            return true;
        }
    }
    return false;
}

// --- OAuth token ---------------------------------------------------------------------

void TqvtWSClient::RequestOAuthToken(const std::shared_ptr<TqvtWSCustomClient>& client) {
    const std::shared_ptr<TqvtHTTPComponentClient_OAuth> oauth = FAuthentication.Token.OAuth;
    std::shared_ptr<TOAuthLink> link;
    {
        std::lock_guard guard(FStateLock);
        // The prepared client waits for the token as the current one.
        FTCPClient = client;
        if (!FOAuthLink) {
            FOAuthLink = std::make_shared<TOAuthLink>();
            FOAuthLink->Owner = this;
        }
        link = FOAuthLink;
    }
    const std::weak_ptr<TOAuthLink> weak = link;
    oauth->SetAuthTokenEvents(
        [weak](TqvtHTTPComponentClient_OAuth* sender, const std::string& tokenType,
               const std::string& token, const std::string& data) {
            TOAuthLink::Deliver(weak, [&](TqvtWSClient& owner) {
                owner.OnAuthTokenEvent(sender, tokenType, token, data);
            });
        },
        [weak](TqvtHTTPComponentClient_OAuth* sender, const std::string& error,
               const std::string& description, const std::string& data) {
            TOAuthLink::Deliver(weak, [&](TqvtWSClient& owner) {
                owner.OnAuthTokenErrorEvent(sender, error, description, data);
            });
        });
    FAwaitingToken.store(true);
    oauth->Start();
}

void TqvtWSClient::OnAuthTokenEvent(TqvtHTTPComponentClient_OAuth* Sender,
                                    const std::string& TokenType, const std::string& Token,
                                    const std::string& Data) {
    if (IsDestroying()) return;
    if (Token.empty()) {
        OnAuthTokenErrorEvent(Sender, MsgOAuthError, MsgOAuthTokenEmpty, Data);
        return;
    }
    if (!FAwaitingToken.exchange(false)) return;
    try {
        FAuthentication.Token.AuthName = TokenType;
        FAuthentication.Token.AuthToken = Token;
        const auto client = TCPClient();
        if (client && !client->Connected()) ConnectTCPClient(*client);
    } catch (const std::exception& e) {
        ConnectFailed(&e);
    } catch (...) {
        ConnectFailed(nullptr);
    }
}

void TqvtWSClient::OnAuthTokenErrorEvent(TqvtHTTPComponentClient_OAuth* /*Sender*/,
                                         const std::string& Error,
                                         const std::string& ErrorDescription,
                                         const std::string& /*Data*/) {
    if (IsDestroying() || !FAwaitingToken.exchange(false)) return;
    try {
        throw TqvtWSException(std::string(detail::TrimBlanks(Error + " " + ErrorDescription)));
    } catch (const std::exception& e) {
        ConnectFailed(&e);
    }
}

void TqvtWSClient::StopOAuthToken() {
    FAwaitingToken.store(false);
    if (const auto oauth = FAuthentication.Token.OAuth) oauth->Stop();
}

void TqvtWSClient::EndOAuthLink() {
    std::shared_ptr<TOAuthLink> link;
    {
        std::lock_guard guard(FStateLock);
        link = FOAuthLink;
    }
    if (!link) return;
    // A delivery in progress may wait for a handler synchronized with the
    // main thread: a main thread that waits here keeps serving its queue.
    while (!link->Lock.try_lock()) {
        if (IsMainThread()) {
            CheckSynchronize(1ms);
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    link->Owner = nullptr;
    link->Lock.unlock();
}

}  // namespace qvt
