// The TCP client of the networking layer: resolves a host, connects within a
// time-out, directly or through an HTTP CONNECT or SOCKS tunnel, and hands the
// connected socket to an I/O handler. It reads nothing by itself; the owner
// reads through the handler (TqvtIdTCPClient adds a read thread for that).
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "net/qvtNet_Exception.h"
#include "net/qvtNet_IOHandler.h"
#include "net/qvtNet_Types.h"

namespace qvt {

class TqvtConnectionIntercept;

/// The tunnel a proxy opens. SOCKS4a and SOCKS5Hostname hand the target's
/// name to the proxy, which resolves it; SOCKS4 and SOCKS5 resolve it here.
/// What `OnStatus` tells of a connection.
enum TqvtStatus : std::uint8_t { hsConnected, hsDisconnected };

enum class TqvtProxyKind : std::uint8_t { None, HTTP, SOCKS4, SOCKS4a, SOCKS5, SOCKS5Hostname };

/// A proxy to tunnel through. With an empty `Username` no credentials are
/// offered; SOCKS4 and SOCKS4a send `Username` as their user id and have no
/// password.
struct TqvtTCPProxy {
    TqvtProxyKind Kind = TqvtProxyKind::None;
    std::string Host;
    std::uint16_t Port = 0;
    std::string Username;
    std::string Password;
};

/// Base of the failures of a connect; `ErrorCode` is the system's error number
/// when the system gave one, else 0.
class EqvtConnectError : public EqvtNetException {
public:
    explicit EqvtConnectError(const std::string& message, int errorCode = 0)
        : EqvtNetException(message), FErrorCode(errorCode) {}
    [[nodiscard]] int ErrorCode() const noexcept { return FErrorCode; }

private:
    int FErrorCode;
};

/// The connect (or the proxy's answer) did not come within the time-out.
class EqvtConnectTimeout : public EqvtConnectError {
public:
    using EqvtConnectError::EqvtConnectError;
};

/// The target (or the proxy) refused the connection.
class EqvtConnectRefused : public EqvtConnectError {
public:
    using EqvtConnectError::EqvtConnectError;
};

/// The host (or the proxy's host) has no address, or is no valid host name.
class EqvtHostNotFound : public EqvtConnectError {
public:
    using EqvtConnectError::EqvtConnectError;
};

/// The proxy answered but opened no tunnel: credentials refused, target
/// unreachable from the proxy, or a broken answer.
class EqvtProxyError : public EqvtConnectError {
public:
    using EqvtConnectError::EqvtConnectError;
};

/// `Connect` while the previous connection is still open.
class EqvtAlreadyConnected : public EqvtNetException {
public:
    EqvtAlreadyConnected();
};

/// Makes the I/O handler over a newly connected socket (a TLS layer puts its
/// own handler here); it owns the socket and keeps `context` alive.
using TqvtIOHandlerFactory = std::function<std::shared_ptr<TqvtIOHandlerSocket>(
    std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket)>;

/**
 * One outgoing TCP connection at a time.
 *
 * Threads: the settings and `Connect` belong to one thread at a time (the
 * owner's connecting thread); `Connect` blocks until the connection is made or
 * has failed, and a `Disconnect` from another thread does not cut it short.
 * `Disconnect`, `CheckForDisconnect`, `Connected` and `IOHandler` may be
 * called from any thread.
 *
 * Callbacks: `OnConnected` runs inside `Connect`, in the connecting thread,
 * once the I/O handler is in place (the owner writes its first bytes there).
 * `OnDisconnected` runs at most once per connection, in the thread that ended
 * it: `Disconnect`, or `CheckForDisconnect` finding that the peer closed.
 * `OnStatus` follows each of them in the same thread, with `hsConnected` or
 * `hsDisconnected`. None runs under a lock of the client, so all may call
 * back into it.
 */
class TqvtTCPClient {
public:
    TqvtTCPClient();
    TqvtTCPClient(const TqvtTCPClient&) = delete;
    TqvtTCPClient& operator=(const TqvtTCPClient&) = delete;
    /// Closes the socket without raising `OnDisconnected`.
    virtual ~TqvtTCPClient();

    std::function<void()> OnConnected;
    std::function<void()> OnDisconnected;
    std::function<void(TqvtStatus)> OnStatus;

    [[nodiscard]] const std::string& Host() const { return FHost; }
    void SetHost(std::string host) { FHost = std::move(host); }
    [[nodiscard]] std::uint16_t Port() const { return FPort; }
    void SetPort(std::uint16_t port) { FPort = port; }
    [[nodiscard]] TqvtIPVersion IPVersion() const { return FIPVersion; }
    void SetIPVersion(TqvtIPVersion version) { FIPVersion = version; }
    /// Milliseconds that the connect, with the proxy's handshake, may take;
    /// 0 or less leaves the limit to the system. Name resolution counts
    /// against it but is not cut short: the system resolver keeps its own.
    [[nodiscard]] int ConnectTimeout() const { return FConnectTimeout; }
    void SetConnectTimeout(int milliseconds) { FConnectTimeout = milliseconds; }
    [[nodiscard]] bool UseNagle() const { return FUseNagle; }
    void SetUseNagle(bool useNagle) { FUseNagle = useNagle; }
    [[nodiscard]] const TqvtTCPProxy& Proxy() const { return FProxy; }
    void SetProxy(const TqvtTCPProxy& proxy) { FProxy = proxy; }
    /// The intercept chain given to each new I/O handler before `OnConnected`.
    [[nodiscard]] const std::shared_ptr<TqvtConnectionIntercept>& Intercept() const {
        return FIntercept;
    }
    void SetIntercept(std::shared_ptr<TqvtConnectionIntercept> intercept) {
        FIntercept = std::move(intercept);
    }
    /// Empty: a plain `TqvtIOHandlerSocket`.
    void SetIOHandlerFactory(TqvtIOHandlerFactory factory) {
        FIOHandlerFactory = std::move(factory);
    }

    /**
     * Connects to `Host`:`Port`, through `Proxy` when its kind is not None,
     * makes a new I/O handler over the socket (Nagle and the intercept set) and
     * runs `OnConnected`. A handler left from an earlier connection is
     * replaced, and what its input buffer still held is dropped.
     *
     * Raises `EqvtAlreadyConnected` while the earlier socket is open;
     * `EqvtHostNotFound`, `EqvtConnectRefused`, `EqvtConnectTimeout`,
     * `EqvtProxyError` or `EqvtConnectError` when no connection is made (the
     * client then holds its earlier handler); and whatever `OnConnected`
     * raises, after closing the new socket.
     */
    virtual void Connect();

    /**
     * Closes the socket (a reader waiting in the handler returns) and, when
     * this ends the connection, runs `OnDisconnected`. The handler stays, with
     * what its input buffer holds, until the next `Connect`. Plain TCP has no
     * farewell to send, so `notifyPeer` changes nothing here; it is kept for
     * owners that override this. Nothing happens when never connected.
     */
    virtual void Disconnect(bool notifyPeer = true);

    /**
     * When the peer has closed or the socket is closed: closes the socket,
     * runs `OnDisconnected` if the connection had not yet ended, and - when
     * `raiseIfDisconnected` is set and the input buffer is empty (or
     * `ignoreBuffer` is set) - raises `EqvtConnClosedGracefully`. Otherwise,
     * and without a handler, does nothing.
     */
    void CheckForDisconnect(bool raiseIfDisconnected = true, bool ignoreBuffer = false);

    /// The socket is open and the peer has not closed, or received bytes
    /// still wait in the input buffer.
    [[nodiscard]] bool Connected() const;
    /// The handler of the current (or last) connection; nullptr before the
    /// first connect.
    [[nodiscard]] std::shared_ptr<TqvtIOHandlerSocket> IOHandler() const;

private:
    void NotifyDisconnected();

    std::string FHost;
    std::uint16_t FPort = 0;
    TqvtIPVersion FIPVersion = TqvtIPVersion::IPv4;
    int FConnectTimeout = 0;
    bool FUseNagle = true;
    TqvtTCPProxy FProxy;
    std::shared_ptr<TqvtConnectionIntercept> FIntercept;
    TqvtIOHandlerFactory FIOHandlerFactory;

    mutable std::mutex FLock;  // guards the two members below
    std::shared_ptr<TqvtIOHandlerSocket> FIOHandler;
    std::uint64_t FGeneration = 0;  // counts connects; pairs a close with its connection
    std::atomic<std::uint64_t> FEndedGeneration{0};  // the last connection whose end was told
};

}  // namespace qvt
