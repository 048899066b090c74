// TLS over OpenSSL for the networking layer: option holder, shared context,
// per-connection session, a client/peer I/O handler whose reads and writes go
// through the session, and the server-side handler maker. It neither listens
// nor connects TCP sockets itself; the TCP server and client hand it sockets.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/qvtWebSocket_Types.h"
#include "net/qvtNet_IOHandler.h"
#include "net/qvtNet_TCPClient.h"
#include "net/qvtNet_TCPServer.h"
#include "tls/qvtIdSSLAsync.h"
#include "tls/qvtIdSSLIOHandlerSocketBase.h"
#include "tls/qvtIdSSLX509.h"

namespace qvt {

enum TIdSSLVersion : std::uint8_t {
    sslvSSLv2,
    sslvSSLv23,
    sslvSSLv3,
    sslvTLSv1,
    sslvTLSv1_1,
    sslvTLSv1_2,
    sslvTLSv1_3
};
/// Set of `TIdSSLVersion`: bit N stands for the value N.
using TIdSSLVersions = std::uint8_t;
[[nodiscard]] constexpr TIdSSLVersions SSLVersionBit(TIdSSLVersion version) {
    return static_cast<TIdSSLVersions>(1u << version);
}
inline constexpr TIdSSLVersions SSLAllVersions = 0x7F;
/// The method for a component's TLS version; `tlsUndefined` negotiates
/// (`sslvSSLv23`).
[[nodiscard]] TIdSSLVersion SSLMethodOf(TwsTLSVersions version);
/// OpenSSL's protocol number for one version (`TLS1_2_VERSION` for
/// `sslvTLSv1_2`); 0 for `sslvSSLv23`, which stands for no single version,
/// and for SSL 2, which the linked library lacks.
[[nodiscard]] int SSLProtocolVersion(TIdSSLVersion version);

enum TIdSSLMode : std::uint8_t { sslmUnassigned, sslmClient, sslmServer, sslmBoth };
enum TIdSSLVerifyMode : std::uint8_t { sslvrfPeer, sslvrfFailIfNoPeerCert, sslvrfClientOnce };
/// Set of `TIdSSLVerifyMode`; its bits are OpenSSL's verify flags (1, 2, 4).
using TIdSSLVerifyModeSet = std::uint8_t;
[[nodiscard]] constexpr TIdSSLVerifyModeSet SSLVerifyBit(TIdSSLVerifyMode mode) {
    return static_cast<TIdSSLVerifyModeSet>(1u << mode);
}
enum TIdSSLCtxMode : std::uint8_t { sslCtxClient, sslCtxServer };

// --- process-wide state --------------------------------------------------------

/// The API generation the next contexts follow. Written by a component just
/// before it makes a handler; any thread may read it.
void SetOpenSSLAPI(TwsOpenSSLAPI api);
[[nodiscard]] TwsOpenSSLAPI OpenSSLAPI();
/// Initialises the library once per process; false when it cannot. Later
/// calls answer at once.
bool LoadOpenSSLLibrary();
/// `OpenSSL_version_num` as read at the first load under API 1.1; 0 before.
[[nodiscard]] unsigned long OpenSSLVersionNumber();

// --- failures --------------------------------------------------------------------

/// Base of the TLS layer's failures. `LibraryError` holds the text of
/// OpenSSL's error queue at the time, when there was one.
class EIdOpenSSLError : public EqvtNetException {
public:
    explicit EIdOpenSSLError(const std::string& message, std::string libraryError = {});
    [[nodiscard]] const std::string& LibraryError() const noexcept { return FLibraryError; }

private:
    std::string FLibraryError;
};

#define QVT_TLS_ERROR(Name)                     \
    class Name : public EIdOpenSSLError {       \
    public:                                     \
        using EIdOpenSSLError::EIdOpenSSLError; \
    };
QVT_TLS_ERROR(EIdOSSLCouldNotLoadSSLLibrary)
QVT_TLS_ERROR(EIdOSSLModeNotSet)
QVT_TLS_ERROR(EIdOSSLGetMethodError)
QVT_TLS_ERROR(EIdOSSLCreatingContextError)
QVT_TLS_ERROR(EIdOSSLLoadingRootCertError)
QVT_TLS_ERROR(EIdOSSLLoadingCertError)
QVT_TLS_ERROR(EIdOSSLLoadingKeyError)
QVT_TLS_ERROR(EIdOSSLLoadingDHParamsError)
QVT_TLS_ERROR(EIdOSSLSettingCipherError)
QVT_TLS_ERROR(EIdOSSLCreatingSessionError)
QVT_TLS_ERROR(EIdOSSLDataBindingError)
QVT_TLS_ERROR(EIdOSSLFDSetError)
QVT_TLS_ERROR(EIdOSSLConnectError)
QVT_TLS_ERROR(EIdOSSLAcceptError)
#undef QVT_TLS_ERROR

/// A read or write failed inside the session; `ErrorCode` is `SSL_get_error`'s.
class EIdOpenSSLAPISSLError : public EIdOpenSSLError {
public:
    EIdOpenSSLAPISSLError(int errorCode, const std::string& libraryError);
    [[nodiscard]] int ErrorCode() const noexcept { return FErrorCode; }

private:
    int FErrorCode;
};

// --- cipher ----------------------------------------------------------------------------

/// The current cipher of a session.
struct TIdSSLCipher {
    std::string Name;
    std::string Description;  // at most 1024 bytes
    int Bits = 0;
    std::string Version;
};

// --- options -----------------------------------------------------------------------

/// TLS settings of a handler. `Method` and `SSLVersions` keep each other
/// consistent through their setters; the rest are plain values.
class TIdSSLOptions {
public:
    virtual ~TIdSSLOptions() = default;
    TIdSSLOptions() = default;
    TIdSSLOptions(const TIdSSLOptions&) = default;
    TIdSSLOptions& operator=(const TIdSSLOptions&) = default;

    std::string RootCertFile;
    std::string CertFile;
    std::string KeyFile;
    std::string DHParamsFile;
    TIdSSLMode Mode = sslmUnassigned;
    TIdSSLVerifyModeSet VerifyMode = 0;
    int VerifyDepth = 0;
    std::string VerifyDirs;
    std::string CipherList;

    [[nodiscard]] TIdSSLVersion Method() const { return FMethod; }
    /// `sslvSSLv23` allows every other version; any other method only itself.
    void SetMethod(TIdSSLVersion method);
    [[nodiscard]] TIdSSLVersions SSLVersions() const { return FSSLVersions; }
    /// One version sets `Method` to it; any other set means `sslvSSLv23`
    /// (which the set itself never holds; holding only it means all others).
    void SetSSLVersions(TIdSSLVersions versions);
    /// Copies every value, `Method` before `SSLVersions`.
    void Assign(const TIdSSLOptions& source);

private:
    TIdSSLVersion FMethod = sslvTLSv1;
    TIdSSLVersions FSSLVersions = SSLVersionBit(sslvTLSv1);
};

class IIdSSLOpenSSLCallbackHelper;

/// The options a handler makes for itself, which remember that handler. An
/// accepted handler drops its own and shares its server handler's instead
/// (`ShareSSLOptions`); the last holder frees them.
class TIdSSLOptions_Internal : public TIdSSLOptions {
public:
    explicit TIdSSLOptions_Internal(const IIdSSLOpenSSLCallbackHelper* owner) : FOwner(owner) {}
    [[nodiscard]] const IIdSSLOpenSSLCallbackHelper* Owner() const { return FOwner; }

private:
    const IIdSSLOpenSSLCallbackHelper* FOwner;
};

// --- callbacks -----------------------------------------------------------------------

/// What a context asks of the handler that made it (or of the server handler,
/// for accepted sessions). Called in the thread that runs the handshake or
/// loads the files; each kind is serialised process-wide.
class IIdSSLOpenSSLCallbackHelper {
public:
    virtual ~IIdSSLOpenSSLCallbackHelper() = default;
    virtual std::string GetPassword(bool isWrite) = 0;
    virtual void StatusInfo(const SSL* ssl, int where, int ret, const std::string& text) = 0;
    virtual bool VerifyPeer(TIdX509& certificate, bool ok, int depth, int error) = 0;
};

class TIdSSLSocket;

/// The server name a client handler asks for: the host of `uriToCheck`, else
/// of the last enabled proxy of `proxyChain`, else `host` (an IPv6 literal
/// without its brackets).
[[nodiscard]] std::string TLSServerName(std::string_view uriToCheck,
                                        const std::vector<TqvtTCPProxy>& proxyChain,
                                        std::string_view host);

/// (AMsg): a line on the session's progress.
using TCallbackEvent = std::function<void(const std::string& msg)>;
/// (ASender; AsslSocket; AWhere; Aret; AType; AMsg): OpenSSL's own report.
using TCallbackExEvent = std::function<void(void* sender, const SSL* ssl, int where, int ret,
                                            const std::string& type, const std::string& msg)>;
/// (var Password): the private key's password.
using TPasswordEvent = std::function<void(std::string& password)>;
/// (ASender; var VPassword; AIsWrite).
using TPasswordEventEx = std::function<void(void* sender, std::string& password, bool isWrite)>;
/// (Certificate; AOk; ADepth; AError): the verdict on one certificate of the
/// peer's chain; OpenSSL's own verdict is `AOk`.
using TVerifyPeerEvent = std::function<bool(TIdX509& certificate, bool ok, int depth, int error)>;

namespace detail {
/// The events both handlers raise. Assign them before the context is made:
/// its switches are taken then.
struct TIdSSLOpenSSLEvents {
    TCallbackEvent OnStatusInfo;
    TCallbackExEvent OnStatusInfoEx;
    TPasswordEvent OnGetPassword;
    TPasswordEventEx OnGetPasswordEx;
    TVerifyPeerEvent OnVerifyPeer;
};
}  // namespace detail

// --- context -------------------------------------------------------------------------

/**
 * One OpenSSL context. Threads: prepared by one thread; afterwards read-only
 * and shared by every session that uses it (OpenSSL allows that).
 */
class TIdSSLContext {
public:
    /// Takes the files, verification, ciphers, method and mode of `options`.
    void TakeOptions(const TIdSSLOptions& options);

    TIdSSLVersion Method = sslvTLSv1;
    TIdSSLVersions SSLVersions = SSLVersionBit(sslvTLSv1);
    TIdSSLMode Mode = sslmUnassigned;
    std::string RootCertFile;
    std::string CertFile;
    std::string KeyFile;
    std::string DHParamsFile;
    int VerifyDepth = 0;
    TIdSSLVerifyModeSet VerifyMode = 0;
    std::string VerifyDirs;
    std::string CipherList;
    bool StatusInfoOn = false;
    bool VerifyOn = false;
    std::vector<std::string> ALPNProtocols;  // offered by a client context
    std::weak_ptr<IIdSSLOpenSSLCallbackHelper> Parent;

    /// Loads the library; raises `EIdOSSLCouldNotLoadSSLLibrary` when it cannot.
    TIdSSLContext();
    ~TIdSSLContext();
    TIdSSLContext(const TIdSSLContext&) = delete;
    TIdSSLContext& operator=(const TIdSSLContext&) = delete;

    /// A new context with the switches, versions, mode, file names and verify
    /// settings of this one, not prepared.
    [[nodiscard]] std::shared_ptr<TIdSSLContext> Clone() const;

    /// Makes the OpenSSL context from the values above (a prepared one is
    /// replaced). Raises the failure of the step that failed.
    void PrepareContext(TIdSSLCtxMode ctxMode);
    [[nodiscard]] SSL_CTX* Handle() const { return FContext.get(); }
    [[nodiscard]] TIdSSLCtxMode CtxMode() const { return FCtxMode; }

    /// The method by `Method` and `Mode` (under API 1.1 the SSL 2/3 and
    /// negotiable methods mean TLS 1.2). `fixedVersion` receives the one
    /// protocol version the method allows, or 0 for any.
    const SSL_METHOD* SelectMethod(int& fixedVersion);
    void UpdateALPNProtocols();
    bool LoadRootCert();
    bool LoadCert();
    bool LoadKey();
    bool LoadDHParams();

private:
    struct TFreeCtx {
        void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
    };
    std::unique_ptr<SSL_CTX, TFreeCtx> FContext;
    TIdSSLCtxMode FCtxMode = sslCtxClient;
};

// --- session -------------------------------------------------------------------------

using TALPNSelectEvent = std::function<void(void* sender, const std::vector<std::string>& protocols,
                                            std::string& protocol)>;

/**
 * One TLS session over a socket descriptor. Threads: one reader and any
 * number of writers at a time; the session's own lock covers each OpenSSL
 * call, and waits for the socket happen outside it, so a reader waiting for
 * bytes never holds up a writer. Once the handshake is done only the reader
 * takes bytes from the socket (one receive per burst, fed to the session),
 * and each `Send` leaves in as few socket writes as its records fit.
 */
class TIdSSLSocket {
public:
    explicit TIdSSLSocket(std::weak_ptr<IIdSSLOpenSSLCallbackHelper> parent);
    /// Shuts the session down (a close alert) and frees it.
    ~TIdSSLSocket();
    TIdSSLSocket(const TIdSSLSocket&) = delete;
    TIdSSLSocket& operator=(const TIdSSLSocket&) = delete;

    std::shared_ptr<TIdSSLContext> Context;
    std::string HostName;  // the server name a client sends
    TALPNSelectEvent OnALPNSelect;
    /**
     * Memory-buffer mode, for a server session whose transport moves the
     * bytes itself: `Accept` then only sets the session up, the handshake
     * runs inside `Recv` as ciphertext arrives, and everything the
     * session writes goes out through `OnSSLAsyncSend` (see `TIdSSLAsyncMode`).
     * Set it before `Accept`.
     */
    bool Asynchronous = false;
    TSSLAsyncSendEvent OnSSLAsyncSend;

    /// Run the handshake on `fd`, waiting up to `timeoutMs` for the peer in
    /// all. Raise `EIdOSSLConnectError` / `EIdOSSLAcceptError` on failure.
    void Connect(int fd, int timeoutMs);
    void Accept(int fd, int timeoutMs);

    /// Memory-buffer mode: `TIdSSLAsyncMode::Recv` / `Send` of this session
    /// (-1 before `Accept`): `ABuffer` comes in holding ciphertext and goes
    /// out holding the plaintext it completes; `Send` encrypts and hands the
    /// ciphertext to `OnSSLAsyncSend`.
    int Recv(std::vector<std::byte>& ABuffer);
    /// `Recv` with the ciphertext apart, the plaintext at the front of a
    /// room the caller keeps (`TIdSSLAsyncMode::Recv`).
    int Recv(std::span<const std::byte> ACipher, std::vector<std::byte>& ARoom);
    int Send(std::span<const std::byte> ABuffer, std::size_t AOffset, std::size_t ALength);
    /// Memory-buffer mode: the handshake has completed.
    [[nodiscard]] bool AsyncHandshakeDone();
    /// Memory-buffer mode: the peer's close alert or an error ended the
    /// session after plaintext that was handed on.
    [[nodiscard]] bool AsyncEnded();

    /// One receive of ciphertext from the socket into the room given, waiting
    /// up to the time given (0: not at all; below 0: no limit): nullopt when
    /// nothing came in time, 0 at the end of the stream.
    using TCiphertextSource =
        std::function<std::optional<std::size_t>(std::span<std::byte> room, int timeoutMs)>;
    /**
     * Up to `buffer.size()` decrypted bytes, waiting up to `timeoutMs` (0: no
     * wait; below 0: no limit): nullopt when none came in time, 0 when the
     * peer ended the session or the connection. When the session holds too
     * little, `source` receives more into a room of this call's own (reader's
     * thread only).
     * Raises `EIdOpenSSLAPISSLError`.
     */
    std::optional<std::size_t> Recv(std::span<std::byte> buffer, int timeoutMs,
                                    const TCiphertextSource& source);
    /// Writes all of `data`; raises `EIdOpenSSLAPISSLError`, or `EqvtSocketError`
    /// (ETIMEDOUT) when the socket's send time-out passes without progress.
    void Send(std::span<const std::byte> data);
    /// A read would return decrypted bytes (or the session's end) at once:
    /// part of a record held is not enough.
    [[nodiscard]] bool HasPending();
    /// Sends a close alert once (without waiting for the peer's).
    void Shutdown();

    [[nodiscard]] SSL* Handle() const { return FSSL.get(); }
    [[nodiscard]] std::string GetALPNProtocol();
    [[nodiscard]] std::string GetSSLVersion();
    /// The session identifier's bytes; empty without a session.
    [[nodiscard]] std::vector<std::uint8_t> GetSessionID();
    [[nodiscard]] std::string GetSessionIDAsString();
    /// Does nothing: the cipher list is the context's (`CipherList` of the
    /// options), set when the context is made.
    void SetCipherList(const std::string& /*cipherList*/) {}
    /// The library resumed an earlier session in the last handshake.
    [[nodiscard]] bool SessionReused();
    /// The peer's certificate; nullptr when it sent none.
    [[nodiscard]] std::shared_ptr<TIdX509> PeerCert();
    [[nodiscard]] std::optional<TIdSSLCipher> Cipher();
    [[nodiscard]] const std::weak_ptr<IIdSSLOpenSSLCallbackHelper>& Parent() const {
        return FParent;
    }

    /// The protocol the server chose; OpenSSL points into it after selecting.
    std::string ALPNProtocol;

private:
    // Runs a memory-buffer receive; tells the parent the cipher once the
    // handshake it completes is done.
    int AsyncReceived(const std::function<int()>& AReceive);
    void Open(int fd, bool server);
    /// A client session made for a clone resumes the session of the handler
    /// it was cloned from.
    void ResumeParentSession();
    void Handshake(int fd, int timeoutMs, bool server);
    /// Ciphertext for the session to read (empty: the end of the stream).
    /// Lock held.
    void FeedInput(std::span<const std::byte> ciphertext);
    /// What the socket holds, without waiting (the handshake's reads). Lock held.
    void FeedFromSocket();
    [[nodiscard]] std::string CipherStatusText();

    struct TFreeSSL {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    std::weak_ptr<IIdSSLOpenSSLCallbackHelper> FParent;
    // One OpenSSL call on FSSL at a time; re-entered by handlers that the
    // handshake's callbacks raise.
    std::recursive_mutex FLock;
    std::unique_ptr<SSL, TFreeSSL> FSSL;
    std::unique_ptr<TIdSSLAsyncMode> FAsync;  // goes before the session it uses
    TSSLCipherInput* FInput = nullptr;        // socket mode: the session's read side
    bool FShutdown = false;
    int FFd = -1;
};

// --- client / peer handler -------------------------------------------------------------

class TIdSSLIOHandlerSocketOpenSSL;
/// (ASender): the client handler is about to start TLS.
using TIOHandlerNotify = std::function<void(TIdSSLIOHandlerSocketOpenSSL& sender)>;

/**
 * I/O handler whose reads and writes go through a TLS session. It starts in
 * pass-through (plain TCP); `ConnectClient` (client) or `AfterAccept`
 * (server peer) runs the handshake, after which every byte is encrypted.
 * Threads as for `TqvtIOHandlerSocket`; the handshake belongs to the reading
 * thread. Hold it by `std::shared_ptr` (the context's callbacks find it
 * through a weak reference).
 */
class TIdSSLIOHandlerSocketOpenSSL
    : public TIdSSLIOHandlerSocketBase,
      public IIdSSLOpenSSLCallbackHelper,
      public detail::TIdSSLOpenSSLEvents,
      public std::enable_shared_from_this<TIdSSLIOHandlerSocketOpenSSL> {
public:
    TIdSSLIOHandlerSocketOpenSSL(std::shared_ptr<asio::io_context> context,
                                 asio::ip::tcp::socket socket);
    ~TIdSSLIOHandlerSocketOpenSSL() override;

    TIOHandlerNotify OnBeforeConnect;

    [[nodiscard]] TIdSSLOptions& SSLOptions() { return *FSSLOptions; }
    [[nodiscard]] const std::shared_ptr<TIdSSLOptions>& SSLOptionsPtr() const {
        return FSSLOptions;
    }
    /// Shares another handler's options (a server's accepted connections do).
    void ShareSSLOptions(std::shared_ptr<TIdSSLOptions> options);
    [[nodiscard]] std::vector<std::string>& ALPNProtocols() { return FALPNProtocols; }
    void SetALPNProtocols(const std::vector<std::string>& protocols) { FALPNProtocols = protocols; }
    /// The host connected to; the last choice for the server name a client sends.
    [[nodiscard]] const std::string& Host() const { return FHost; }
    void SetHost(std::string host) { FHost = std::move(host); }
    /// The URI the connection is for; its host is the first choice for the server name.
    std::string URIToCheck;
    /// Proxies the connection goes through, in order; a proxy of kind `None`
    /// is switched off and ends the chain. The last one's host is the second
    /// choice for the server name.
    std::vector<TqvtTCPProxy> ProxyChain;
    /// The server name the next handshake sends: the host of `URIToCheck`,
    /// else of the last proxy of the chain, else `Host`. An IP literal is
    /// never sent.
    [[nodiscard]] std::string ServerName() const;
    /// Handshake time-out in ms; below 1 means 30000.
    [[nodiscard]] int ReadTimeout() const { return FReadTimeout; }
    void SetReadTimeout(int ms) { FReadTimeout = ms; }
    [[nodiscard]] bool IsPeer() const { return FIsPeer; }
    void SetIsPeer(bool isPeer) { FIsPeer = isPeer; }

    /// `PassThrough`: a client handler starts with it on; an accepted one
    /// off, its handshake pending. True ends an open session (close alert)
    /// and goes back to plain TCP (an accepted handler then skips its
    /// pending handshake); false opens a session at once when a context
    /// exists, else leaves that to the connect step or the accept.
    void SetPassThrough(bool passThrough) override;

    /// The context in use: made by the connect step or shared by the server
    /// handler; none after `Close`.
    [[nodiscard]] std::shared_ptr<TIdSSLContext> SSLContext() const;
    void SetSSLContext(std::shared_ptr<TIdSSLContext> context);
    [[nodiscard]] std::shared_ptr<TIdSSLSocket> SSLSocket() const { return FSSLSocket; }
    void SetSSLSocket(std::shared_ptr<TIdSSLSocket> session) { FSSLSocket = std::move(session); }

    /// Client: makes the context, raises `OnBeforeConnect` and starts TLS
    /// unless pass-through. The TCP socket is connected already (the TCP
    /// client made it).
    void ConnectClient();
    /// Server peer: makes the context when it has none and starts TLS; on
    /// failure closes the handler and raises again. Runs at most once; the
    /// first read or write runs it when the owner did not.
    void AfterAccept();
    /// Unless pass-through, opens the TLS session.
    void StartSSL();
    /// Makes the client context from the options (nothing when one exists).
    void CreateContext();

    /// The protocol ALPN selected; empty without a session or a selection.
    [[nodiscard]] std::string GetALPNProtocol() const;
    [[nodiscard]] std::string GetSSLVersion() const;

    /// A new client handler over `socket` with options assigned from this
    /// one; its status, password and verify events forward here, and its
    /// session resumes this handler's session when it has one.
    [[nodiscard]] std::shared_ptr<TIdSSLIOHandlerSocketOpenSSL> Clone(
        std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket);

    /// Sends the close alert, closes the socket and lets the context go
    /// (freed when it is this handler's own). Any thread.
    void Close() override;

    // IIdSSLOpenSSLCallbackHelper
    std::string GetPassword(bool isWrite) override;
    void StatusInfo(const SSL* ssl, int where, int ret, const std::string& text) override;
    bool VerifyPeer(TIdX509& certificate, bool ok, int depth, int error) override;

protected:
    /// An accepted handler whose owner did not run `AfterAccept` runs it now.
    void BeforeIO() override { EnsureAccepted(); }
    bool ReadableTLS(int timeoutMs) override;
    /// The session's read of up to `buffer`'s size of plaintext, decrypting
    /// what the socket brings within `timeoutMs`: the bytes, 0 at the end of
    /// the stream (and without a session), nothing when the socket is gone.
    std::optional<std::size_t> RecvDecrypted(std::span<std::byte> buffer, int timeoutMs) override;
    /// The session's encrypt and send of all of `data`; raises when the
    /// socket is closed or the send fails.
    void SendEncrypted(std::span<const std::byte> data) override;

private:
    friend class TIdServerIOHandlerSSLOpenSSL;  // marks an accepted handler's handshake pending

    void OpenTLSSession();
    void EnsureAccepted();
    /// A session has been started on this handler's current session object.
    [[nodiscard]] bool SessionOpen() const;
    [[nodiscard]] int HandshakeTimeout() const { return FReadTimeout < 1 ? 30000 : FReadTimeout; }

    std::shared_ptr<TIdSSLOptions> FSSLOptions;
    mutable std::mutex FContextLock;  // guards FSSLContext: Close lets it go from any thread
    std::shared_ptr<TIdSSLContext> FSSLContext;
    std::shared_ptr<TIdSSLSocket> FSSLSocket;
    std::vector<std::string> FALPNProtocols;
    std::string FHost;
    int FReadTimeout = 0;
    bool FIsPeer = false;
    std::mutex FAcceptLock;  // the deferred server handshake runs once
    bool FAcceptPending = false;
    bool FAcceptDone = false;
};

// --- server handler --------------------------------------------------------------------

/**
 * Makes a TLS peer handler for each socket a TCP server accepts; all share one
 * context, made by `Init` and freed by `Shutdown`, and this object's options.
 * The handshake itself runs later in the connection's thread (`AfterAccept`
 * or its first read), never in the listener thread. Hold it by `std::shared_ptr`.
 */
class TIdServerIOHandlerSSLOpenSSL
    : public TqvtServerIOHandler,
      public IIdSSLOpenSSLCallbackHelper,
      public detail::TIdSSLOpenSSLEvents,
      public std::enable_shared_from_this<TIdServerIOHandlerSSLOpenSSL> {
public:
    TIdServerIOHandlerSSLOpenSSL();

    /// Chooses the protocol from a client's list; `sender` is this handler.
    /// Leaving `protocol` empty answers without ALPN. Runs in the handshake's thread.
    TALPNSelectEvent OnALPNSelect;

    [[nodiscard]] TIdSSLOptions& SSLOptions() { return *FSSLOptions; }
    [[nodiscard]] std::shared_ptr<TIdSSLContext> SSLContext() const;

    /// Makes and prepares the shared context; raises when one exists already.
    void Init() override;
    /// A peer handler over `socket` that shares the context and options.
    std::shared_ptr<TqvtIOHandlerSocket> MakeIOHandler(std::shared_ptr<asio::io_context> context,
                                                       asio::ip::tcp::socket socket) override;
    /// The same, typed; requires `Init`.
    std::shared_ptr<TIdSSLIOHandlerSocketOpenSSL> Accept(std::shared_ptr<asio::io_context> context,
                                                         asio::ip::tcp::socket socket);
    /// A new session for a connection this handler accepted: its events
    /// reach this handler, the ALPN choice through `OnALPNSelect`.
    [[nodiscard]] std::shared_ptr<TIdSSLSocket> NewPeerSession();
    /// A client handler in pass-through with options copied from this handler.
    std::shared_ptr<TIdSSLIOHandlerSocketOpenSSL> MakeClientIOHandler(
        std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket);
    /// Handlers for a file-transfer data connection: peers in `sslmBoth`
    /// mode; the port one shares this handler's context, the passive one
    /// makes its own.
    std::shared_ptr<TIdSSLIOHandlerSocketOpenSSL> MakeFTPSvrPort(
        std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket);
    std::shared_ptr<TIdSSLIOHandlerSocketOpenSSL> MakeFTPSvrPasv(
        std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket);
    void Shutdown() override;

    std::string GetPassword(bool isWrite) override;
    void StatusInfo(const SSL* ssl, int where, int ret, const std::string& text) override;
    bool VerifyPeer(TIdX509& certificate, bool ok, int depth, int error) override;

private:
    std::shared_ptr<TIdSSLOptions> FSSLOptions;
    mutable std::mutex FLock;  // guards FSSLContext
    std::shared_ptr<TIdSSLContext> FSSLContext;
};

// --- registry ---------------------------------------------------------------------------

/// How to make the handlers of one TLS implementation.
struct TIdSSLImplementation {
    std::function<std::shared_ptr<TqvtIOHandlerSocket>(std::shared_ptr<asio::io_context>,
                                                       asio::ip::tcp::socket)>
        MakeClientIOHandler;
    std::function<std::shared_ptr<TqvtServerIOHandler>()> MakeServerIOHandler;
};
/// Implementations by name; this unit registers itself as "OpenSSL" at start.
void RegisterSSLImplementation(const std::string& name, TIdSSLImplementation implementation);
[[nodiscard]] std::optional<TIdSSLImplementation> FindSSLImplementation(const std::string& name);

}  // namespace qvt
