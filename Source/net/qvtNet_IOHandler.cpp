#include "net/qvtNet_IOHandler.h"

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "net/qvtNet_Const.h"
#include "net/qvtNet_Intercept.h"
#include "net/qvtNet_Linger.h"
#include "net/qvtNet_SendTimeout.h"

namespace qvt {

namespace {

std::span<const std::byte> AsBytes(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

}  // namespace

// --- TqvtInputBuffer ---------------------------------------------------------

std::size_t TqvtInputBuffer::Size() const {
    std::lock_guard guard(FLock);
    return FEnd - FStart;
}

std::size_t TqvtInputBuffer::Capacity() const {
    std::lock_guard guard(FLock);
    return FCapacity;
}

void TqvtInputBuffer::Rewind() {
    // While a fill writes after FEnd the offsets must stay: its bytes land there.
    if (FStart == FEnd && !FFilling) FStart = FEnd = 0;
}

std::string_view TqvtInputBuffer::BeginConsume(std::size_t count) {
    std::lock_guard guard(FLock);
    if (FLending) throw std::logic_error(NetText::OverlappingConsume);
    const std::size_t held = std::min(count, FEnd - FStart);
    if (held == 0) return {};
    FLending = true;
    return {reinterpret_cast<const char*>(FStorage.get() + FStart), held};
}

std::size_t TqvtInputBuffer::EndConsume(std::size_t count) {
    std::lock_guard guard(FLock);
    FLending = false;
    const std::size_t dropped = std::min(count, FEnd - FStart);
    FStart += dropped;
    Rewind();
    return dropped;
}

void TqvtInputBuffer::Clear() {
    std::lock_guard guard(FLock);
    FStart = FEnd;
    Rewind();
}

std::string TqvtInputBuffer::AsString() const {
    std::lock_guard guard(FLock);
    if (FStart == FEnd) return {};
    return std::string(reinterpret_cast<const char*>(FStorage.get() + FStart), FEnd - FStart);
}

void TqvtInputBuffer::Remove(std::size_t count) {
    std::lock_guard guard(FLock);
    FStart += std::min(count, FEnd - FStart);
    Rewind();
}

template <class TOut>
std::size_t TqvtInputBuffer::DoExtract(TOut& out, std::size_t count) {
    using TElement = typename TOut::value_type;
    std::lock_guard guard(FLock);
    const std::size_t taken = std::min(count, FEnd - FStart);
    if (taken == 0) return 0;
    const auto* first = reinterpret_cast<const TElement*>(FStorage.get() + FStart);
    out.insert(out.end(), first, first + taken);
    FStart += taken;
    Rewind();
    return taken;
}

std::size_t TqvtInputBuffer::ExtractTo(std::vector<std::byte>& out, std::size_t count) {
    return DoExtract(out, count);
}

std::size_t TqvtInputBuffer::ExtractTo(std::string& out, std::size_t count) {
    return DoExtract(out, count);
}

void TqvtInputBuffer::Append(std::span<const std::byte> data) {
    if (data.empty()) return;
    Fill(data.size(), [&](std::span<std::byte> room) {
        std::copy(data.begin(), data.end(), room.begin());
        return data.size();
    });
}

std::span<std::byte> TqvtInputBuffer::BeginFill(std::size_t count) {
    std::lock_guard guard(FLock);
    if (FFilling) throw std::logic_error(NetText::OverlappingFill);
    if (FLending) throw std::logic_error(NetText::OverlappingConsume);
    const std::size_t held = FEnd - FStart;
    if (FCapacity - FEnd < count) {
        if (FCapacity - held >= count && held <= FStart) {
            // Enough room once the taken front is dropped, and no more bytes
            // move than were taken since the last move: each byte moves at
            // most once more on average.
            std::memmove(FStorage.get(), FStorage.get() + FStart, held);
        } else {
            // Grows geometrically with bursts; no zero fill, so room that no
            // read reaches stays unresident.
            const std::size_t capacity = std::max(held + count, FCapacity * 2);
            auto storage = std::make_unique_for_overwrite<std::byte[]>(capacity);
            if (held > 0) std::memcpy(storage.get(), FStorage.get() + FStart, held);
            FStorage = std::move(storage);
            FCapacity = capacity;
        }
        FStart = 0;
        FEnd = held;
    }
    FFilling = true;
    return {FStorage.get() + FEnd, count};
}

void TqvtInputBuffer::EndFill(std::size_t count) {
    std::lock_guard guard(FLock);
    FEnd += count;
    FFilling = false;
    Rewind();
}

void TqvtInputBuffer::Release() {
    std::lock_guard guard(FLock);
    if (FFilling || FLending || FStart != FEnd) return;
    FStorage.reset();
    FCapacity = FStart = FEnd = 0;
}

// --- TqvtIOHandlerSocket ---------------------------------------------------

TqvtIOHandlerSocket::TSocketUse::TSocketUse(const TqvtIOHandlerSocket& owner) : FOwner(owner) {
    std::lock_guard guard(owner.FStateLock);
    FActive = !owner.FClosing;
    if (FActive) ++owner.FUsers;
}

TqvtIOHandlerSocket::TSocketUse::~TSocketUse() {
    if (!FActive) return;
    std::lock_guard guard(FOwner.FStateLock);
    if (--FOwner.FUsers == 0) FOwner.NotifyStateChanged();
}

std::condition_variable_any& TqvtIOHandlerSocket::StateChanged() const {
    if (!FStateChanged) FStateChanged = std::make_unique<std::condition_variable_any>();
    return *FStateChanged;
}

std::stop_token TqvtIOHandlerSocket::CloseToken() const {
    std::lock_guard guard(FStateLock);
    if (!FCloseSource.stop_possible()) {
        FCloseSource = std::stop_source();
        // A close that began before saw no source to stop: this one is
        // stopped here (nobody waits on a new source yet).
        if (FClosing) FCloseSource.request_stop();
    }
    return FCloseSource.get_token();
}

void TqvtIOHandlerSocket::NotifyStateChanged() const {
    if (FStateChanged) FStateChanged->notify_all();
}

TqvtIOHandlerSocket::TqvtIOHandlerSocket(const std::shared_ptr<asio::io_context>& context,
                                         asio::ip::tcp::socket socket) {
    // The socket must belong to the context it comes with, as any Asio socket.
    if (!context || !socket.is_open() ||
        &asio::query(socket.get_executor(), asio::execution::context) != context.get()) {
        throw std::invalid_argument(NetText::BadSocket);
    }
    // Reads wait inside recv (under the receive time-out), and writes rely on
    // a blocking send that honours the send time-out.
    asio::error_code ignored;
    socket.non_blocking(false, ignored);
    socket.native_non_blocking(false, ignored);

    try {
        asio::error_code error;
        const auto peer = socket.remote_endpoint(error);
        if (!error) FPeer = TqvtSocketAddress(peer.address(), peer.port());
        const auto local = socket.local_endpoint(error);
        if (!error) FLocal = TqvtSocketAddress(local.address(), local.port());
    } catch (const std::exception&) {
        // The addresses stay empty; a handler without them is still usable.
    }
    // Every call on the socket is a system call on its descriptor: the handler
    // keeps only that, so no reactor keeps state for it and the context need
    // not outlive it. Without the descriptor the socket closes with `socket`.
    asio::error_code error;
    FHandle = socket.release(error);
    if (error) throw EqvtSocketError(error.value());
}

TqvtIOHandlerSocket::~TqvtIOHandlerSocket() {
    CloseSocket(TCloseMode::AtOnce);
}

bool TqvtIOHandlerSocket::IsClosed() const {
    std::lock_guard guard(FStateLock);
    return FClosing;
}

void TqvtIOHandlerSocket::Close() {
    // A handler that reads in steps runs in threads that must not wait: the
    // linger is handed over.
    CloseSocket(ReadsInSteps() ? TCloseMode::HandOver : TCloseMode::Linger);
}

void TqvtIOHandlerSocket::LimitLinger(std::chrono::steady_clock::time_point until) {
    std::lock_guard guard(FStateLock);
    FLingerLimit = until;
}

void TqvtIOHandlerSocket::CloseAtOnce() {
    {
        std::lock_guard guard(FStateLock);
        FLingerOff = true;
    }
    Close();
}

void TqvtIOHandlerSocket::CloseSocket(TCloseMode mode) {
    std::unique_lock lock(FStateLock);
    if (FClosing) {
        StateChanged().wait(lock, [this] { return FReleased; });
        return;
    }
    FClosing = true;
    if (FLingerOff) mode = TCloseMode::AtOnce;
    const auto deadline = LingerDeadline(FLingerLimit);
    if (FCloseSource.stop_possible()) {
        // Ends throttle waits; their wake-ups run outside the lock. A source
        // made from now on is stopped when it is made.
        std::stop_source source = FCloseSource;
        lock.unlock();
        source.request_stop();
        lock.lock();
    }
    if (mode == TCloseMode::HandOver) {
        // Nothing here waits: the users are system calls that return at once.
        StateChanged().wait(lock, [this] { return FUsers == 0; });
        FReleased = true;
        NotifyStateChanged();
        lock.unlock();
        // No write adds to the unsent bytes any more: they go out first.
        TqvtLingeringCloser::Hand(FHandle, TakeUnsent(), deadline);
        return;
    }
    if (mode == TCloseMode::Linger) {
        // New users are refused from here on; one that waits in a read meanwhile
        // may take some of what the peer still sends, which is dropped all the same.
        lock.unlock();
        LingerBeforeClose(FHandle, deadline);
        lock.lock();
    }
    // shutdown() wakes a reader in poll() and fails a send() blocked on a full
    // socket; the descriptor itself is released only when no system call uses
    // it, so that no thread touches a number the system may already reuse.
    ::shutdown(FHandle, SHUT_RDWR);
    StateChanged().wait(lock, [this] { return FUsers == 0; });
    ::close(FHandle);
    FReleased = true;
    NotifyStateChanged();
}

bool TqvtIOHandlerSocket::Readable(int timeoutMs) {
    TSocketUse use(*this);
    if (!use) return false;
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(std::max(timeoutMs, 0));
    pollfd entry{FHandle, POLLIN, 0};
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
            wait = static_cast<int>(std::max<decltype(left)>(left, 0));
        }
        const int result = ::poll(&entry, 1, wait);
        if (result > 0) return true;  // data, end of stream or an error: the read tells
        if (result == 0) return false;
        if (errno != EINTR) throw EqvtSocketError(errno);
    }
}

void TqvtIOHandlerSocket::SetReceiveTimeout(int timeoutMs) {
    const int ms = std::max(timeoutMs, 0);  // 0 is the system's "no limit"
    if (ms == FReceiveTimeout) return;
    timeval value{};
    value.tv_sec = ms / 1000;
    value.tv_usec = (ms % 1000) * 1000;
    if (::setsockopt(FHandle, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) {
        throw EqvtSocketError(errno);
    }
    FReceiveTimeout = ms;
}

std::optional<std::size_t> TqvtIOHandlerSocket::ReadDataFromSource(std::span<std::byte> buffer,
                                                                   int timeoutMs) {
    TSocketUse use(*this);
    if (!use) return std::nullopt;
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(std::max(timeoutMs, 0));
    for (int wait = timeoutMs;;) {
        // The receive itself waits, so a busy connection makes one system call
        // per read; Close's shutdown() ends the wait with the end of stream.
        if (wait != 0) SetReceiveTimeout(wait);
        const ssize_t count =
            ::recv(FHandle, buffer.data(), buffer.size(), wait == 0 ? MSG_DONTWAIT : 0);
        if (count >= 0) return static_cast<std::size_t>(count);
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) return std::nullopt;  // time-out
        if (error != EINTR) throw EqvtSocketError(error);
        if (timeoutMs > 0) {
            // A signal cut the wait short: wait for the rest only.
            const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
            if (left <= 0) return std::nullopt;
            wait = static_cast<int>(left);
        }
    }
}

bool TqvtIOHandlerSocket::CheckForDataOnSource(int timeoutMs) {
    if (FClosedGracefully.load() || IsClosed()) return false;
    int wait = timeoutMs;
    if (wait < 0 && FInputBuffer.IsEmpty()) {
        // A wait without limit is a silent connection's: it holds no receive
        // storage while it waits, and reads only once bytes are there.
        FInputBuffer.Release();
        FReadSize = RecvStartSize;
        if (!Readable(-1)) return false;
        wait = 0;
    }
    std::optional<std::size_t> count;
    FInputBuffer.Fill(FReadSize, [&](std::span<std::byte> room) {
        count = ReadDataFromSource(room, wait);
        if (count && *count > 0) {
            if (const auto intercept = Intercept()) {
                intercept->NotifyReceive(*this, room.first(*count));
            }
        }
        return count.value_or(0);
    });
    if (!count) {
        // The burst is over: give back what it made the buffer grow to.
        FInputBuffer.Release();
        FReadSize = RecvStartSize;
        return false;
    }
    if (*count == 0) {
        // After our own shutdown() the stream also ends; that is no peer close.
        if (!IsClosed()) FClosedGracefully.store(true);
        return false;
    }
    // A read that filled all the room offered is part of a burst: offer more.
    if (*count == FReadSize) FReadSize = std::min(FReadSize * 2, RecvBufferSize);
    return true;
}

std::size_t TqvtIOHandlerSocket::ReadBytes(std::vector<std::byte>& buffer, std::size_t count,
                                           bool append) {
    if (!append) buffer.clear();
    return FInputBuffer.ExtractTo(buffer, count);
}

std::size_t TqvtIOHandlerSocket::ReadBytes(std::string& buffer, std::size_t count, bool append) {
    if (!append) buffer.clear();
    return FInputBuffer.ExtractTo(buffer, count);
}

void TqvtIOHandlerSocket::CheckForDisconnect(bool raiseIfDisconnected, bool ignoreBuffer) {
    if (!FClosedGracefully.load() && !IsClosed()) return;
    Close();
    if (raiseIfDisconnected && (ignoreBuffer || FInputBuffer.IsEmpty())) {
        throw EqvtConnClosedGracefully();
    }
}

bool TqvtIOHandlerSocket::Connected() const {
    return (!FClosedGracefully.load() && !IsClosed()) || !FInputBuffer.IsEmpty();
}

void TqvtIOHandlerSocket::Write(std::span<const std::byte> data) {
    if (data.empty()) return;
    {
        std::lock_guard guard(FWriteBufferLock);
        if (FWriteBufferOpen) {
            FWriteBuffer.insert(FWriteBuffer.end(), data.begin(), data.end());
            return;
        }
    }
    std::lock_guard send(FSendLock);
    SendAll(data);
}

void TqvtIOHandlerSocket::Write(std::string_view text) {
    Write(AsBytes(text));
}

void TqvtIOHandlerSocket::WriteLn(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 2);
    line.append(text).append("\r\n");
    Write(AsBytes(line));
}

void TqvtIOHandlerSocket::SendAll(std::span<const std::byte> data) {
    // Caller holds FSendLock.
    const auto intercept = Intercept();
    while (!data.empty()) {
        if (IsClosed()) throw EqvtClosedSocket();
        const auto piece = data.first(std::min(data.size(), SendPieceSize()));
        try {
            if (intercept) intercept->NotifySend(*this, piece);
            WriteDataToTarget(piece);
        } catch (...) {
            // Part of a message may be out: nothing may follow it.
            CloseAtOnce();
            throw;
        }
        data = data.subspan(piece.size());
    }
}

void TqvtIOHandlerSocket::WriteDataToTarget(std::span<const std::byte> data) {
    TSocketUse use(*this);
    if (!use) throw EqvtClosedSocket();
    while (!data.empty()) {
        const ssize_t count = ::send(FHandle, data.data(), data.size(), MSG_NOSIGNAL);
        if (count >= 0) {
            data = data.subspan(static_cast<std::size_t>(count));
            continue;
        }
        const int error = errno;
        if (error == EINTR) continue;
        // A send failing because Close shut the socket down is a closed socket,
        // not a network fault.
        if (IsClosed()) throw EqvtClosedSocket();
        // A blocking send answers EAGAIN only when the send time-out expired.
        throw EqvtSocketError(error == EAGAIN || error == EWOULDBLOCK ? ETIMEDOUT : error);
    }
}

void TqvtIOHandlerSocket::WriteBufferOpen() {
    std::lock_guard guard(FWriteBufferLock);
    FWriteBufferOpen = true;
}

void TqvtIOHandlerSocket::WriteBufferFlush() {
    std::lock_guard send(FSendLock);
    std::vector<std::byte> pending;
    {
        std::lock_guard guard(FWriteBufferLock);
        if (!FWriteBufferOpen) return;
        pending.swap(FWriteBuffer);
    }
    SendAll(pending);
}

void TqvtIOHandlerSocket::WriteBufferClose() {
    std::lock_guard send(FSendLock);
    std::vector<std::byte> pending;
    {
        std::lock_guard guard(FWriteBufferLock);
        if (!FWriteBufferOpen) return;
        pending.swap(FWriteBuffer);
        FWriteBufferOpen = false;
    }
    SendAll(pending);
}

void TqvtIOHandlerSocket::WriteBufferClear() {
    std::lock_guard guard(FWriteBufferLock);
    FWriteBuffer.clear();
}

bool TqvtIOHandlerSocket::WriteBufferingActive() const {
    std::lock_guard guard(FWriteBufferLock);
    return FWriteBufferOpen;
}

void TqvtIOHandlerSocket::SetIntOption(int level, int name, int value) {
    TSocketUse use(*this);
    if (!use) throw EqvtClosedSocket();
    if (::setsockopt(FHandle, level, name, &value, sizeof value) != 0) throw EqvtSocketError(errno);
}

void TqvtIOHandlerSocket::SetSendTimeout(int milliseconds) {
    TSocketUse use(*this);
    if (!use) throw EqvtClosedSocket();
    const int ms = std::max(milliseconds, 0);
    timeval value{};
    value.tv_sec = ms / 1000;
    value.tv_usec = (ms % 1000) * 1000;
    if (::setsockopt(FHandle, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0) {
        throw EqvtSocketError(errno);
    }
}

int SocketSendTimeoutMs(int fd) {
    timeval value{};
    socklen_t size = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, &size) != 0) return 0;
    return static_cast<int>(value.tv_sec * 1000 + (value.tv_usec + 999) / 1000);
}

void TqvtIOHandlerSocket::SetKeepAlive(bool enabled, std::int32_t timeMs, std::int32_t intervalMs) {
    // Linux counts in whole seconds and refuses idle times above 32767 s.
    constexpr std::int32_t MaxSeconds = 32767;
    const auto seconds = [](std::int32_t ms) {
        const std::int64_t whole = (std::max<std::int64_t>(ms, 1) + 999) / 1000;
        return static_cast<int>(std::min<std::int64_t>(whole, MaxSeconds));
    };
    SetIntOption(SOL_SOCKET, SO_KEEPALIVE, enabled ? 1 : 0);
    if (!enabled) return;
    SetIntOption(IPPROTO_TCP, TCP_KEEPIDLE, seconds(timeMs));
    SetIntOption(IPPROTO_TCP, TCP_KEEPINTVL, seconds(intervalMs));
}

void TqvtIOHandlerSocket::SetUseNagle(bool useNagle) {
    SetIntOption(IPPROTO_TCP, TCP_NODELAY, useNagle ? 0 : 1);
}

std::shared_ptr<TqvtConnectionIntercept> TqvtIOHandlerSocket::Intercept() const {
    std::lock_guard guard(FStateLock);
    return FIntercept;
}

void TqvtIOHandlerSocket::SetIntercept(std::shared_ptr<TqvtConnectionIntercept> intercept) {
    {
        std::lock_guard guard(FStateLock);
        FIntercept.swap(intercept);
    }
    // The one replaced is dropped here, outside the lock.
}

}  // namespace qvt
