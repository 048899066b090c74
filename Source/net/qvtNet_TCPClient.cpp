/*
 * Opens a TCP connection, directly or through a proxy by way of libcurl, and hands the socket in
 * blocking mode to an I/O handler. Connect obtains the socket and sets the handler up before it
 * installs the handler under FLock with a new generation number, so a failure up to that point
 * leaves the earlier handler in place. The callbacks run after that, outside the lock. Disconnect
 * and CheckForDisconnect both end in NotifyDisconnected, which compares generation numbers so that
 * the end of one connection is told once, whichever thread gets there first.
 */
#include "net/qvtNet_TCPClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "net/qvtNet_Const.h"

namespace qvt {

namespace {

using TClock = std::chrono::steady_clock;

// Measures the text with a first vsnprintf pass and writes it with a second, so no length limit
// applies; an empty or failed measurement gives an empty string.
__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list measure;
    // The measuring pass uses up its argument list, so it works on a copy and leaves args fresh
    // for the writing pass.
    va_copy(measure, args);
    const int size = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string out;
    if (size > 0) {
        out.resize(static_cast<std::size_t>(size));
        // The size passed includes the terminating null, which falls on the string's own
        // terminator. For "ab" size is 2 and 3 is passed; passing 2 would cut the "b".
        std::vsnprintf(out.data(), out.size() + 1, format, args);
    }
    va_end(args);
    return out;
}

std::string SystemText(int errorCode) {
    return std::system_category().message(errorCode);
}

/// The end of the connect time-out; none when the time-out is 0 or less.
class TDeadline {
public:
    explicit TDeadline(int timeoutMs) {
        if (timeoutMs > 0) FAt = TClock::now() + std::chrono::milliseconds(timeoutMs);
    }
    [[nodiscard]] bool Passed() const { return FAt && TClock::now() >= *FAt; }
    /// What is left, for poll(): -1 without a deadline.
    [[nodiscard]] int PollWait() const {
        if (!FAt) return -1;
        // Rounding up keeps poll from waking just before the deadline: 0.4 ms left becomes 1, not
        // 0. A deadline already past gives a negative count, which is raised to 0 because poll
        // takes a negative wait as endless.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*FAt - TClock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }

private:
    std::optional<TClock::time_point> FAt;
};

// --- direct connect ------------------------------------------------------------

std::vector<asio::ip::tcp::endpoint> Resolve(asio::io_context& context, const std::string& host,
                                             std::uint16_t port, TqvtIPVersion version) {
    asio::error_code error;
    const auto literal = asio::ip::make_address(host, error);
    // A literal address skips the resolver and is used in its own family, whatever version says.
    if (!error) return {asio::ip::tcp::endpoint(literal, port)};

    asio::ip::tcp::resolver resolver(context);
    const auto protocol =
        version == TqvtIPVersion::IPv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    const auto results = resolver.resolve(protocol, host, std::to_string(port),
                                          asio::ip::tcp::resolver::numeric_service, error);
    std::vector<asio::ip::tcp::endpoint> endpoints;
    if (!error) {
        for (const auto& entry : results)
            endpoints.push_back(entry.endpoint());
    }
    // A failed lookup and an empty answer both raise, so the caller always has at least one
    // endpoint to try.
    if (endpoints.empty()) {
        const std::string reason =
            error ? error.message() : std::string("no address of the requested family");
        throw EqvtHostNotFound(Format(NetText::HostNotFound, host.c_str(), reason.c_str()));
    }
    return endpoints;
}

/// Waits for a non-blocking connect to finish; the socket's error code (0 on
/// success), or nullopt when the deadline passed first.
std::optional<int> AwaitConnect(int fd, const TDeadline& deadline) {
    for (;;) {
        // The wait is worked out anew on each pass, so a signal that interrupts poll does not
        // restart the full time-out.
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, deadline.PollWait());
        if (ready == 0) return std::nullopt;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        int error = 0;
        socklen_t size = sizeof error;
        // poll reports the socket ready for a failed connect as well as for a successful one;
        // SO_ERROR tells them apart.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
        return error;
    }
}

asio::ip::tcp::socket ConnectDirect(asio::io_context& context, const std::string& host,
                                    std::uint16_t port, TqvtIPVersion version, int timeoutMs) {
    // The clock starts before the name is resolved, so a slow lookup uses up part of the limit.
    // With a limit of 5000 ms and a lookup of 6000 ms, the loop below raises the time-out before
    // its first connect.
    const TDeadline deadline(timeoutMs);
    const auto timedOut = [&] {
        return EqvtConnectTimeout(Format(NetText::ConnectTimedOut, host.c_str(), port, timeoutMs),
                                  ETIMEDOUT);
    };
    const auto endpoints = Resolve(context, host, port, version);
    int lastError = 0;
    // Each address in turn, as the resolver ordered them; the time-out covers
    // all of them together.
    for (const auto& endpoint : endpoints) {
        if (deadline.Passed()) throw timedOut();
        asio::ip::tcp::socket socket(context);
        asio::error_code error;
        socket.open(endpoint.protocol(), error);
        // Non-blocking mode makes connect return at once, so that AwaitConnect can bound the wait
        // with the deadline.
        if (!error) socket.native_non_blocking(true, error);
        if (error) {
            lastError = error.value();
            continue;
        }
        const int fd = socket.native_handle();
        int result = 0;
        if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
            result = errno;
            // EINTR leaves the connect running, like EINPROGRESS.
            if (result == EINPROGRESS || result == EINTR) {
                const auto outcome = AwaitConnect(fd, deadline);
                // The deadline is shared, so running out here ends the whole attempt, even with
                // addresses left to try.
                if (!outcome) throw timedOut();
                result = *outcome;
            }
        }
        if (result == 0) {
            // Handed over in blocking mode, as every handler expects it.
            socket.native_non_blocking(false, error);
            return socket;
        }
        // The failed socket closes as it leaves scope. Only the last address's error picks the
        // exception: refused first and unreachable second raises EqvtConnectError, not
        // EqvtConnectRefused.
        lastError = result;
    }
    if (lastError == ECONNREFUSED) {
        throw EqvtConnectRefused(Format(NetText::ConnectRefused, host.c_str(), port), lastError);
    }
    throw EqvtConnectError(
        Format(NetText::ConnectFailed, host.c_str(), port, SystemText(lastError).c_str()),
        lastError);
}

// --- connect through a proxy ---------------------------------------------------

struct TCurlEasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct TCurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TCurlTextDeleter {
    // libcurl allocated the text, so it has to go back through curl_free, not delete.
    void operator()(char* text) const { curl_free(text); }
};
using TCurlEasy = std::unique_ptr<CURL, TCurlEasyDeleter>;
using TCurlUrl = std::unique_ptr<CURLU, TCurlUrlDeleter>;
using TCurlText = std::unique_ptr<char, TCurlTextDeleter>;

void CurlGlobalInit() {
    // Once per process and before any easy handle; the magic static makes the
    // first call safe from any thread.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    // The static keeps the first result, so a failed initialisation is not retried and raises
    // again on each later call.
    if (result != CURLE_OK) throw EqvtConnectError(curl_easy_strerror(result));
}

const char* KindName(TqvtProxyKind kind) {
    switch (kind) {
        case TqvtProxyKind::HTTP:
            return "HTTP";
        case TqvtProxyKind::SOCKS4:
            return "SOCKS4";
        case TqvtProxyKind::SOCKS4a:
            return "SOCKS4a";
        case TqvtProxyKind::SOCKS5:
            return "SOCKS5";
        case TqvtProxyKind::SOCKS5Hostname:
            return "SOCKS5 (remote names)";
        case TqvtProxyKind::None:
            break;
    }
    return "no";
}

struct TCurlProxyType {
    const char* Scheme;
    long Type;
};

// The scheme and the type name the same protocol in the two forms that the proxy options take.
// None shares the HTTP answer, but Connect sends that kind to ConnectDirect and does not come here
// with it.
TCurlProxyType CurlProxyType(TqvtProxyKind kind) {
    switch (kind) {
        case TqvtProxyKind::SOCKS4:
            return {"socks4", CURLPROXY_SOCKS4};
        case TqvtProxyKind::SOCKS4a:
            return {"socks4a", CURLPROXY_SOCKS4A};
        case TqvtProxyKind::SOCKS5:
            return {"socks5", CURLPROXY_SOCKS5};
        case TqvtProxyKind::SOCKS5Hostname:
            return {"socks5h", CURLPROXY_SOCKS5_HOSTNAME};
        case TqvtProxyKind::HTTP:
        case TqvtProxyKind::None:
            break;
    }
    return {"http", CURLPROXY_HTTP};
}

/// The host as curl's URL parser accepts and normalises it (an IPv6 literal
/// in brackets). Rejects what is no host name, so that no URL syntax (a path,
/// user info, a second port) slips into the tunnel request.
std::string UrlHost(CURLU* url, const std::string& host) {
    std::string given = host;
    asio::error_code error;
    const auto literal = asio::ip::make_address(host, error);
    // Without brackets the colons of an IPv6 literal would clash with the one that separates a
    // port.
    if (!error && literal.is_v6()) given = "[" + host + "]";
    const CURLUcode set = curl_url_set(url, CURLUPART_HOST, given.c_str(), 0);
    char* normalised = nullptr;
    if (set != CURLUE_OK || curl_url_get(url, CURLUPART_HOST, &normalised, 0) != CURLUE_OK) {
        // When setting the host worked but reading it back did not, there is no error code in set,
        // so the text for a bad host name is used.
        throw EqvtHostNotFound(
            Format(NetText::HostNotFound, host.c_str(),
                   curl_url_strerror(set != CURLUE_OK ? set : CURLUE_BAD_HOSTNAME)));
    }
    // Takes charge of curl's buffer, which is freed once its text has been copied into the result.
    const TCurlText owned(normalised);
    return owned.get();
}

// Turns a curl result into the client's exception classes, so that callers handle direct and
// proxied connects alike. What fits no narrower class becomes EqvtProxyError.
[[noreturn]] void RaiseProxyFailure(CURL* easy, CURLcode result, const char* errorText,
                                    const TqvtTCPProxy& proxy, const std::string& host,
                                    std::uint16_t port) {
    // The error buffer holds the more precise text when curl wrote one; the general text for the
    // result code fills in otherwise.
    const std::string reason = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
    const std::string message =
        Format(NetText::ProxyFailed, KindName(proxy.Kind), proxy.Host.c_str(), proxy.Port,
               host.c_str(), port, reason.c_str());
    long osError = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
    switch (result) {
        case CURLE_OPERATION_TIMEDOUT:
            throw EqvtConnectTimeout(message, ETIMEDOUT);
        case CURLE_COULDNT_RESOLVE_PROXY:
        // This can concern the target as well as the proxy, since SOCKS4 and SOCKS5 resolve the
        // target's name on this side.
        case CURLE_COULDNT_RESOLVE_HOST:
            throw EqvtHostNotFound(message);
        case CURLE_COULDNT_CONNECT:
            // curl has one code for all failed connects; the system's error number singles out a
            // refusal.
            if (osError == ECONNREFUSED) throw EqvtConnectRefused(message, ECONNREFUSED);
            break;
        default:
            break;
    }
    throw EqvtProxyError(message, static_cast<int>(osError));
}

/// Opens the tunnel with libcurl and takes its socket over: curl connects,
/// talks to the proxy and stops (CONNECT_ONLY); a duplicate of its descriptor
/// then carries the tunnel, and curl closes only its own.
asio::ip::tcp::socket ConnectThroughProxy(asio::io_context& context, const std::string& host,
                                          std::uint16_t port, TqvtIPVersion version, int timeoutMs,
                                          const TqvtTCPProxy& proxy) {
    if (proxy.Host.empty()) throw EqvtHostNotFound(NetText::NoProxyHost);
    CurlGlobalInit();
    const auto outOfMemory = [] {
        return EqvtConnectError(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    };

    // Only the host and port of this URL reach the proxy (CONNECT host:port, or
    // the SOCKS request); its scheme just has to be one that curl tunnels.
    const TCurlUrl target(curl_url());
    // A second URL handle checks the proxy's host, so that doing so does not overwrite the
    // target's.
    const TCurlUrl proxyUrl(curl_url());
    if (!target || !proxyUrl) throw outOfMemory();
    // The returned text is not needed here: the call is made for the host it checks and leaves set
    // in target.
    UrlHost(target.get(), host);
    const std::string portText = std::to_string(port);
    if (curl_url_set(target.get(), CURLUPART_SCHEME, "http", 0) != CURLUE_OK ||
        curl_url_set(target.get(), CURLUPART_PORT, portText.c_str(), 0) != CURLUE_OK) {
        throw outOfMemory();
    }
    const auto type = CurlProxyType(proxy.Kind);
    // The scheme is written out, so that nothing else decides the proxy's kind.
    const std::string proxyAddress = std::string(type.Scheme) + "://" +
                                     UrlHost(proxyUrl.get(), proxy.Host) + ":" +
                                     std::to_string(proxy.Port);

    const TCurlEasy easy(curl_easy_init());
    if (!easy) throw outOfMemory();
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(handle, CURLOPT_CURLU, target.get());
    curl_easy_setopt(handle, CURLOPT_CONNECT_ONLY, 1L);
    // Keeps curl from using signals, which act on the whole process and do not suit a program with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROXY, proxyAddress.c_str());
    curl_easy_setopt(handle, CURLOPT_PROXYTYPE, type.Type);
    // Without this a no_proxy variable in the environment could send the
    // connection around the configured proxy.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
    // For an http target curl would otherwise send the proxy an ordinary request instead of
    // CONNECT. The SOCKS kinds tunnel by nature and need no such option.
    if (proxy.Kind == TqvtProxyKind::HTTP) curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, 1L);
    if (!proxy.Username.empty()) {
        curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, proxy.Username.c_str());
        curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, proxy.Password.c_str());
    }
    asio::error_code literalError;
    asio::ip::make_address(proxy.Host, literalError);
    // The IP version narrows the lookup only when the proxy is given by name; a literal address
    // already fixes its family.
    if (literalError) {
        curl_easy_setopt(handle, CURLOPT_IPRESOLVE,
                         version == TqvtIPVersion::IPv6 ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_V4);
    }
    // With no positive time-out the option stays unset and curl's own default applies.
    if (timeoutMs > 0)
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));

    const CURLcode result = curl_easy_perform(handle);
    if (result != CURLE_OK) RaiseProxyFailure(handle, result, errorText, proxy, host, port);

    curl_socket_t active = CURL_SOCKET_BAD;
    // A successful result without a live socket leaves nothing to take over, so it is reported as
    // a failed connect.
    if (curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &active) != CURLE_OK ||
        active == CURL_SOCKET_BAD) {
        RaiseProxyFailure(handle, CURLE_COULDNT_CONNECT, errorText, proxy, host, port);
    }
    // The duplicate refers to the same connection, which therefore outlives curl's descriptor. The
    // close-on-exec flag keeps it from leaking into programs this process starts.
    const int fd = ::fcntl(active, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        // Saved at once, because the calls that build the message may change errno.
        const int error = errno;
        throw EqvtConnectError(
            Format(NetText::ConnectFailed, host.c_str(), port, SystemText(error).c_str()), error);
    }
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    // The family is that of the connection to the proxy, not of the target: an IPv6 target behind
    // an IPv4 proxy gives v4 here. If the address cannot be read, v4 is assumed.
    const bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
                    local.ss_family == AF_INET6;
    asio::ip::tcp::socket socket(context);
    asio::error_code error;
    socket.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, error);
    // The non-blocking flag belongs to the open connection and is shared by duplicates, so the
    // mode curl worked in would otherwise carry over to the handler.
    if (!error) socket.native_non_blocking(false, error);
    if (error) {
        // If assign failed, the socket never took the descriptor and it must be closed here. If
        // only the mode change failed, the socket owns it and closes it itself; closing it here
        // too would be a double close.
        if (!socket.is_open()) ::close(fd);
        throw EqvtConnectError(
            Format(NetText::ConnectFailed, host.c_str(), port, error.message().c_str()),
            error.value());
    }
    return socket;  // curl's own descriptor closes with `easy`
}

}  // namespace

EqvtAlreadyConnected::EqvtAlreadyConnected() : EqvtNetException(NetText::AlreadyConnected) {}

// --- TqvtTCPClient ---------------------------------------------------------------

TqvtTCPClient::TqvtTCPClient() = default;

TqvtTCPClient::~TqvtTCPClient() {
    // No callbacks from an object on its way out.
    if (FIOHandler) FIOHandler->Close();
}

void TqvtTCPClient::Connect() {
    std::shared_ptr<TqvtIOHandlerSocket> previous = IOHandler();
    // A handler whose peer has closed counts as ended even if its own socket is still open; it is
    // closed further down, once replaced.
    if (previous && !previous->IsClosed() && !previous->ClosedGracefully()) {
        throw EqvtAlreadyConnected();
    }
    if (FHost.empty()) throw EqvtHostNotFound(NetText::NoHost);

    // Created before the socket and so destroyed after it, since an asio socket must not outlive
    // its context.
    auto context = std::make_shared<asio::io_context>();
    asio::ip::tcp::socket socket =
        FProxy.Kind == TqvtProxyKind::None
            ? ConnectDirect(*context, FHost, FPort, FIPVersion, FConnectTimeout)
            : ConnectThroughProxy(*context, FHost, FPort, FIPVersion, FConnectTimeout, FProxy);
    std::shared_ptr<TqvtIOHandlerSocket> handler =
        FIOHandlerFactory ? FIOHandlerFactory(context, std::move(socket))
                          : std::make_shared<TqvtIOHandlerSocket>(context, std::move(socket));
    // A factory may return null, which is refused before anything is installed.
    if (!handler) throw std::invalid_argument(NetText::BadSocket);
    try {
        handler->SetUseNagle(FUseNagle);
        handler->SetIntercept(FIntercept);
    } catch (...) {
        handler->Close();
        throw;
    }

    std::uint64_t generation = 0;
    {
        // The handler and its number change under one lock, so no thread can see the new handler
        // paired with the old count.
        std::lock_guard guard(FLock);
        previous = std::exchange(FIOHandler, handler);
        generation = ++FGeneration;
    }
    // Closed after the lock is released, so that threads calling IOHandler do not wait for the
    // close.
    if (previous) previous->Close();
    try {
        if (OnConnected) OnConnected();
        if (OnStatus) OnStatus(hsConnected);
    } catch (...) {
        // The owner never saw this connection working: it has nothing to end.
        FEndedGeneration.store(generation);
        // The generation is marked as ended before the close, so a thread that notices the closed
        // socket finds the end already told and does not run OnDisconnected.
        handler->Close();
        throw;
    }
}

void TqvtTCPClient::Disconnect(bool /*notifyPeer*/) {
    const auto handler = IOHandler();
    if (!handler) return;
    // Closing comes first, so OnDisconnected finds the handler closed. The local shared pointer
    // keeps the handler alive if a Connect replaces it meanwhile.
    handler->Close();
    NotifyDisconnected();
}

void TqvtTCPClient::CheckForDisconnect(bool raiseIfDisconnected, bool ignoreBuffer) {
    const auto handler = IOHandler();
    if (!handler) return;
    if (!handler->ClosedGracefully() && !handler->IsClosed()) return;
    // This first call must not raise, or the exception would leave before OnDisconnected had run.
    // The raising call comes last, after the callbacks.
    handler->CheckForDisconnect(false);
    NotifyDisconnected();
    handler->CheckForDisconnect(raiseIfDisconnected, ignoreBuffer);
}

bool TqvtTCPClient::Connected() const {
    const auto handler = IOHandler();
    return handler && handler->Connected();
}

// Returns a copy made under the lock; the caller's share keeps the handler alive even after a
// later Connect has replaced it.
std::shared_ptr<TqvtIOHandlerSocket> TqvtTCPClient::IOHandler() const {
    std::lock_guard guard(FLock);
    return FIOHandler;
}

void TqvtTCPClient::NotifyDisconnected() {
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(FLock);
        generation = FGeneration;
    }
    // Generation 0 means never connected. The exchange lets one caller through: after a second
    // connect with only the first end told, FEndedGeneration goes from 1 to 2 and that caller
    // continues, while the next one gets 2 back and returns.
    if (generation == 0 || FEndedGeneration.exchange(generation) == generation) return;
    if (OnDisconnected) OnDisconnected();
    if (OnStatus) OnStatus(hsDisconnected);
}

}  // namespace qvt
