// The TCP server of the networking layer: it listens on its bindings with one
// listener thread each, gives every accepted socket a context and a thread of
// its scheduler, and raises the connection's events in that thread. What is
// said on the connections is left to the owner's events.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/qvtNet_Exception.h"
#include "net/qvtNet_IOHandler.h"
#include "net/qvtNet_Scheduler.h"
#include "net/qvtNet_SmallLock.h"
#include "net/qvtNet_Types.h"

namespace qvt {

class TqvtConnectionIntercept;
class TqvtTCPServer;

/// One address the server listens on.
struct TqvtSocketBinding {
    std::string IP;          // empty: every address of `IPVersion`
    std::uint16_t Port = 0;  // 0: the server's `DefaultPort` (and 0 there: the system picks)
    TqvtIPVersion IPVersion = TqvtIPVersion::IPv4;  // used when `IP` is empty

    friend bool operator==(const TqvtSocketBinding&, const TqvtSocketBinding&) = default;
};

/// Listening failed on one binding: the address is taken, not local, or not
/// allowed. `ErrorCode` is the system's error number.
class EqvtCouldNotBindSocket : public EqvtNetException {
public:
    EqvtCouldNotBindSocket(const std::string& ip, std::uint16_t port, int errorCode,
                           const std::string& reason);
    [[nodiscard]] int ErrorCode() const noexcept { return FErrorCode; }

private:
    int FErrorCode;
};

/**
 * Makes the I/O handler of each accepted socket. The default makes a plain
 * `TqvtIOHandlerSocket`; a transport (TLS, for one) derives and returns its own
 * handler. `Init` runs when the server starts, before it listens; `Shutdown`
 * when it has stopped, after every connection ended.
 */
class TqvtServerIOHandler {
public:
    TqvtServerIOHandler() = default;
    TqvtServerIOHandler(const TqvtServerIOHandler&) = delete;
    TqvtServerIOHandler& operator=(const TqvtServerIOHandler&) = delete;
    virtual ~TqvtServerIOHandler() = default;

    virtual void Init() {}
    /// The scheduler of the coming start, before `Init`; a transport that
    /// needs a scheduler of its own kind raises here.
    virtual void SetScheduler(const std::shared_ptr<TqvtScheduler>& /*scheduler*/) {}
    /// Called in a listener thread: it must not wait for the peer (handshakes
    /// belong to the connection's own thread). An exception drops the socket.
    virtual std::shared_ptr<TqvtIOHandlerSocket> MakeIOHandler(
        std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket);
    virtual void Shutdown() {}
};

/**
 * One accepted connection: its I/O handler, the binding that accepted it, the
 * thread that serves it, and a `Data` slot for the owner's object.
 *
 * Threads: every member is safe from any thread. The context lives while the
 * server lists it and as long as anyone holds it; its events run in its own
 * thread only.
 */
class TqvtTCPContext : public std::enable_shared_from_this<TqvtTCPContext> {
public:
    /// `binding` is the listening one's, shared by all its connections.
    TqvtTCPContext(std::shared_ptr<TqvtIOHandlerSocket> ioHandler,
                   std::shared_ptr<const TqvtSocketBinding> binding);
    TqvtTCPContext(const TqvtTCPContext&) = delete;
    TqvtTCPContext& operator=(const TqvtTCPContext&) = delete;

    [[nodiscard]] TqvtIOHandlerSocket& IOHandler() const { return *FIOHandler; }
    [[nodiscard]] const std::shared_ptr<TqvtIOHandlerSocket>& IOHandlerPtr() const {
        return FIOHandler;
    }
    /// The listening binding that accepted the socket (its actual port).
    [[nodiscard]] const TqvtSocketBinding& Binding() const { return *FBinding; }
    /// The thread that serves the connection; empty until it starts.
    [[nodiscard]] std::thread::id ThreadId() const;

    /// The owner's object. The server clears it when the context ends, after
    /// `OnDisconnect`, so that nothing the owner put here outlives it by
    /// accident (a connection that holds its context, for one).
    [[nodiscard]] std::shared_ptr<void> Data() const;
    void SetData(std::shared_ptr<void> data);
    /// Replaces the object and returns the one it held, in one step.
    std::shared_ptr<void> ExchangeData(std::shared_ptr<void> data = {});
    /// `Data` as the type the owner stored; the owner must ask for that type.
    template <class T>
    [[nodiscard]] std::shared_ptr<T> DataAs() const {
        return std::static_pointer_cast<T>(Data());
    }

    /// Closes the socket: a read or write in the context's thread returns, and
    /// the context ends once its current event returns.
    void Disconnect();

    /**
     * Between two `OnExecute` calls the server waits for bytes while the
     * input buffer is empty: without a limit, so a silent connection costs no
     * wake-ups; bytes, the peer's close, `Disconnect` and the stop end the
     * wait. An owner with timed work on a silent connection (a time-out to
     * enforce, say) sets here the longest wait in milliseconds before the next
     * `OnExecute` (0: none; below 0: no limit). It holds for the next wait
     * only, so set it in each `OnExecute` that needs it. Any thread.
     */
    void SetIdleWait(int milliseconds) { FIdleWait.store(milliseconds); }
    /// As `SetIdleWait`, keeping a shorter wait already set for the next one.
    void LimitIdleWait(int milliseconds) {
        int current = FIdleWait.load();
        while ((current < 0 || milliseconds < current) &&
               !FIdleWait.compare_exchange_weak(current, milliseconds)) {
        }
    }

private:
    friend class TqvtTCPServer;

    const std::shared_ptr<TqvtIOHandlerSocket> FIOHandler;
    const std::shared_ptr<const TqvtSocketBinding> FBinding;
    std::atomic<int> FIdleWait{-1};  // the next wait between events; reset after it
    // Guards the three members below; four bytes, as a context is kept per
    // connection.
    mutable TqvtSmallLock FLock;
    std::shared_ptr<void> FData;
    std::thread::id FThreadId;
    bool FStarted = false;  // its connect step ran: a disconnect event is due
};

/**
 * The server's list of live contexts, guarded by one re-entrant lock. A
 * context is listed from its accept until its thread has raised
 * `OnDisconnect`. Keep the lock short: the server takes it for every accept
 * and every end of a context.
 */
class TqvtContextList {
public:
    using TItems = std::vector<std::shared_ptr<TqvtTCPContext>>;

    /// Locks the list and returns its items; every call needs an `UnlockList`
    /// in the same thread. Prefer `Lock`.
    const TItems& LockList();
    void UnlockList();

    /// Holds the lock for its own life.
    class TLocked {
    public:
        explicit TLocked(TqvtContextList& list) : FList(list), FItems(list.LockList()) {}
        ~TLocked() { FList.UnlockList(); }
        TLocked(const TLocked&) = delete;
        TLocked& operator=(const TLocked&) = delete;
        [[nodiscard]] const TItems& Items() const { return FItems; }

    private:
        TqvtContextList& FList;
        const TItems& FItems;
    };
    [[nodiscard]] TLocked Lock() { return TLocked(*this); }

    [[nodiscard]] std::size_t Count() const;
    /// A copy of the items, taken under the lock.
    [[nodiscard]] TItems Snapshot() const;

private:
    friend class TqvtTCPServer;

    // Adds `context` unless `limit` (> 0) contexts are listed already.
    bool AddWithin(std::shared_ptr<TqvtTCPContext> context, int limit);
    void Remove(const TqvtTCPContext* context);

    mutable std::recursive_mutex FLock;
    TItems FItems;
};

/**
 * TCP server.
 *
 * Set up (bindings, port, scheduler, I/O handler, events) while inactive; it
 * takes effect at the next activation. `MaxConnections`, `UseNagle` and
 * `Intercept` apply at every accept.
 *
 * Events, all raised in the connection's own thread, never under a lock of the
 * server: `OnConnect` once, then `OnExecute` again and again while the
 * connection lasts (the owner reads there), then `OnDisconnect` once. When an
 * `OnExecute` leaves the input buffer empty, the next one waits until bytes
 * arrive or the socket closes (see `TqvtTCPContext::SetIdleWait`). The loop
 * ends when either side has closed the socket and the received bytes are
 * taken, when the server stops, or on an exception. An exception
 * from any of them, other than an `EqvtSilentException`, reaches `OnException`
 * and ends the connection; `OnDisconnect` still follows. A connection refused
 * by `MaxConnections` or by the scheduler raises no event: its socket is
 * closed at once. Assign the events before activation.
 *
 * Threads: `SetActive` (start and stop) from any thread that is not one of
 * the server's own (a listener, or a connection's thread inside an event),
 * which is refused with `EqvtNetException`: a stop waits for every
 * connection's thread, and a thread cannot wait for itself. From inside an
 * event, end the server from a thread of your own. The other members are safe
 * from any thread.
 *
 * Stopping closes every connection's socket, so reads and writes in the
 * connection threads return; the events must then return too. Once the stop
 * returns, every thread the server made has been joined and every socket it
 * owns is closed.
 */
class TqvtTCPServer {
public:
    TqvtTCPServer();
    TqvtTCPServer(const TqvtTCPServer&) = delete;
    TqvtTCPServer& operator=(const TqvtTCPServer&) = delete;
    /// Stops, raising `OnDisconnect` for each connection unless
    /// `DestroyWithoutEvents` is set. A derived class whose `Shutdown` adds
    /// work must stop in its own destructor. Must not run in one of the
    /// server's own threads (the process is ended: it cannot go on safely).
    virtual ~TqvtTCPServer();

    std::function<void(TqvtTCPContext&)> OnConnect;
    std::function<void(TqvtTCPContext&)> OnExecute;
    std::function<void(TqvtTCPContext&)> OnDisconnect;
    std::function<void(TqvtTCPContext&, const std::exception&)> OnException;

    [[nodiscard]] bool Active() const { return FActive.load(); }
    /**
     * True: listens on every binding (on IPv4 0.0.0.0 and IPv6 :: at
     * `DefaultPort` when none are set; the IPv6 one is left out when the
     * system has no IPv6) and starts the listener threads. Raises
     * `EqvtCouldNotBindSocket` when a binding cannot listen and
     * `EqvtNetException` without `OnExecute`; the server then stays inactive
     * with nothing left open. False: stops (see the class comment). Setting
     * the current value does nothing.
     */
    void SetActive(bool active);

    /// The bindings to listen on at the next activation (empty: the defaults).
    [[nodiscard]] std::vector<TqvtSocketBinding> Bindings() const;
    void SetBindings(std::vector<TqvtSocketBinding> bindings);
    /// Port of bindings that give none (80 at creation).
    [[nodiscard]] std::uint16_t DefaultPort() const;
    void SetDefaultPort(std::uint16_t port);
    /// What is listening now, with the actual addresses and ports; empty while
    /// inactive.
    [[nodiscard]] std::vector<TqvtSocketBinding> ListeningBindings() const;

    /// Most connections at once (0: no limit); one more is closed at accept.
    [[nodiscard]] int MaxConnections() const { return FMaxConnections.load(); }
    void SetMaxConnections(int maxConnections);
    /// Nagle's algorithm on accepted sockets (on at creation, as the system
    /// has it; off: small writes leave at once).
    [[nodiscard]] bool UseNagle() const { return FUseNagle.load(); }
    void SetUseNagle(bool useNagle) { FUseNagle.store(useNagle); }
    /// Intercept given to every accepted socket's I/O handler (nullptr: none).
    [[nodiscard]] std::shared_ptr<TqvtConnectionIntercept> Intercept() const;
    void SetIntercept(std::shared_ptr<TqvtConnectionIntercept> intercept);

    /// The scheduler of the next activation (nullptr: a thread per connection,
    /// made at activation). A scheduler serves one server at a time.
    [[nodiscard]] std::shared_ptr<TqvtScheduler> Scheduler() const;
    void SetScheduler(std::shared_ptr<TqvtScheduler> scheduler);
    /// The maker of I/O handlers of the next activation (nullptr: plain ones).
    [[nodiscard]] std::shared_ptr<TqvtServerIOHandler> IOHandler() const;
    void SetIOHandler(std::shared_ptr<TqvtServerIOHandler> ioHandler);

    [[nodiscard]] TqvtContextList& Contexts() { return FContexts; }

    /// When set, the destructor's stop raises no event at all.
    [[nodiscard]] bool DestroyWithoutEvents() const { return FDestroyWithoutEvents.load(); }
    void SetDestroyWithoutEvents(bool value) { FDestroyWithoutEvents.store(value); }

protected:
    /// Binds, listens and starts the listener threads. An override calls this
    /// first and adds its own start work after it.
    virtual void Startup();
    /// Stops (see the class comment). An override calls this and adds its own
    /// stop work after it.
    virtual void Shutdown();
    /// First step of a connection, in its thread: raises `OnConnect`.
    virtual void DoConnect(TqvtTCPContext& context);

private:
    struct TListener;
    struct TRun;
    class TSteps;

    void StopServing();
    void ListenLoop(TListener& listener);
    void HandleAccepted(TListener& listener, asio::ip::tcp::socket socket);
    void RunContext(const std::shared_ptr<TqvtTCPContext>& context);
    // The parts of RunContext, which a stepping scheduler runs one by one.
    bool BeginContext(const std::shared_ptr<TqvtTCPContext>& context);
    bool StepContext(TqvtTCPContext& context);
    void EndContext(const std::shared_ptr<TqvtTCPContext>& context);
    void RaiseException(TqvtTCPContext& context, const std::exception& error);
    [[nodiscard]] bool EventsEnabled() const { return FEventsEnabled.load(); }
    [[nodiscard]] bool IsOwnThread() const;

    std::mutex FActiveLock;  // one start or stop at a time
    std::atomic<bool> FActive{false};
    std::atomic<bool> FStopping{false};  // a stop has begun: no new connection starts
    std::atomic<bool> FEventsEnabled{true};
    std::atomic<bool> FDestroyWithoutEvents{false};
    std::atomic<int> FMaxConnections{0};
    std::atomic<bool> FUseNagle{true};

    mutable std::mutex FSettingsLock;  // guards the settings below
    std::vector<TqvtSocketBinding> FBindings;
    std::uint16_t FDefaultPort = 80;
    std::shared_ptr<TqvtConnectionIntercept> FIntercept;
    std::shared_ptr<TqvtScheduler> FScheduler;
    std::shared_ptr<TqvtServerIOHandler> FIOHandler;
    std::vector<TqvtSocketBinding> FListening;

    TqvtContextList FContexts;
    std::unique_ptr<TRun> FRun;  // what one activation holds; null while inactive
};

}  // namespace qvt
