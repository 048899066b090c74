// Work units of the completion-port transport: one object per operation on a
// connection's socket (a read, a write, a step of the connection's task). A
// unit has one owner at a time: the handler that posts it, the port while its
// read is armed, a worker's list, and the completion that releases it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "iocp/qvtIOCP_Port.h"

namespace qvt {

class TqvtIndy_IOHandler_IOCP;
class TIdYarnOfIOCP;

namespace IOCPText {
inline constexpr const char* SchedulerNotIOCP = "Scheduler not a IOCP scheduler";
inline constexpr const char* WriteFileNotImplemented =
    "Need to implement WriteFile, also add to a bubble";
inline constexpr const char* UnknownResult = "Unknown result code received from WSARecv";
inline constexpr const char* FallThrough = "Fall through error in ";
inline constexpr const char* MaxLineLengthExceeded = "MaxLineLength exceded";
}  // namespace IOCPText

/// Bytes one receive takes from the socket at most when they do not go
/// straight into the input buffer (TLS ciphertext).
inline constexpr std::size_t WorkOpReadSize = 16384;
/// Bytes one read takes from the socket in one pass at most before the
/// connection's step sees them; more wait for the next pass, which the
/// worker runs without asking the port again. Small enough that what a
/// pass receives is still in the core's cache when the step takes it from
/// the input buffer (passes of 256 KiB and more cost more per byte).
inline constexpr std::size_t WorkOpReadPass = 8 * WorkOpReadSize;
/// The same for a read of a given size, which must hold its bytes anyway.
inline constexpr std::size_t WorkOpSizedReadPass = 64 * WorkOpReadSize;
/// The same for a line read (a line over its maximum is found out after at
/// most this many bytes more), and for any read of a connection whose
/// queued writes near their high-water mark.
inline constexpr std::size_t WorkOpShortReadPass = 4 * WorkOpReadSize;
/// Bytes one send hands to the socket at most.
inline constexpr std::size_t WorkOpWriteChunk = 16384;

class TqvtIdWorkOpUnit;

/// The completion of a unit; `ASender` is the unit.
using TOnWorkOpUnitCompleted = std::function<void(TqvtIdWorkOpUnit& ASender)>;

/**
 * A completion a unit may carry instead of its handler's. Eight bytes: the
 * units a handler posts carry none (they complete to the handler), and an
 * armed read waits in every idle connection.
 */
class TqvtWorkOpUnitCompletedEvent {
public:
    TqvtWorkOpUnitCompletedEvent() = default;
    template <class TFunction>
    requires(!std::is_same_v<std::decay_t<TFunction>, TqvtWorkOpUnitCompletedEvent> &&
             !std::is_null_pointer_v<std::decay_t<TFunction>>) TqvtWorkOpUnitCompletedEvent&
    operator=(TFunction&& AFunction) {
        FFunction = std::make_unique<TOnWorkOpUnitCompleted>(std::forward<TFunction>(AFunction));
        return *this;
    }
    TqvtWorkOpUnitCompletedEvent& operator=(std::nullptr_t) {
        FFunction.reset();
        return *this;
    }
    explicit operator bool() const { return FFunction && *FFunction; }
    void operator()(TqvtIdWorkOpUnit& ASender) const { (*FFunction)(ASender); }

private:
    std::unique_ptr<TOnWorkOpUnitCompleted> FFunction;
};

/**
 * Base of the work units. `Start` begins the operation (for a read: arms it);
 * `Process` handles its result once a completion brought one (`BytesCount`).
 * Threads: one thread at a time uses a unit (its owner of the moment).
 */
class TqvtIdWorkOpUnit : public std::enable_shared_from_this<TqvtIdWorkOpUnit> {
public:
    TqvtIdWorkOpUnit() = default;
    TqvtIdWorkOpUnit(const TqvtIdWorkOpUnit&) = delete;
    TqvtIdWorkOpUnit& operator=(const TqvtIdWorkOpUnit&) = delete;
    virtual ~TqvtIdWorkOpUnit() = default;

    void Start() { DoStart(); }
    /// Raises the completion (`OnCompleted`, else the handler's
    /// `WorkOpCompleted`).
    virtual void Complete() { RaiseCompleted(); }
    virtual void MarkComplete() { Completed = true; }
    virtual void Process() = 0;

    [[nodiscard]] virtual bool IsRead() const { return false; }
    [[nodiscard]] virtual bool IsWrite() const { return false; }
    /// The worker index of the unit's connection (-1: none chosen yet).
    [[nodiscard]] std::int32_t ThreadId() const;

    std::int64_t BytesCount = 0;  // bytes of the last completion
    std::shared_ptr<TqvtIndy_IOHandler_IOCP> IOHandler;
    std::shared_ptr<TIdYarnOfIOCP> Yarn;
    TqvtWorkOpUnitCompletedEvent OnCompleted;
    int SocketHandle = -1;
    bool Completed = false;
    /// The last completion failed or found the peer gone.
    bool Failed = false;

protected:
    virtual void RaiseCompleted();
    virtual void DoStart() = 0;
};

/**
 * Base of the reads. Starting arms a read on the port, which holds no data
 * buffer while it waits; once the port reports the socket readable the unit
 * is started again, in the connection's worker, and reads there straight
 * into the connection's input buffer, on while the socket has bytes and the
 * unit wants more (up to `PassLimit` bytes a pass). `DataReceived` then
 * decides what follows.
 */
class TqvtIdWorkOpUnitRead : public TqvtIdWorkOpUnit {
public:
    [[nodiscard]] bool IsRead() const override { return true; }
    /// Reads what the socket holds and hands it on.
    void Process() override;

    /// The socket was reported readable: the next start reads instead of
    /// arming.
    bool Ready = false;
    /// The port told of the peer's end: that read goes on until it meets it.
    bool PeerEnded = false;

protected:
    void DoStart() override;
    /// Bytes one pass reads at most before the connection's next step.
    [[nodiscard]] virtual std::size_t PassLimit() const { return WorkOpReadPass; }
    /// `joined` bytes joined the input buffer (over TLS: plaintext).
    virtual void DataReceived(std::size_t joined) = 0;
};

/**
 * Base of the writes. The bytes go out through `SendBuffer` in the writing
 * thread; `BytesWrite` counts what the socket took.
 */
class TqvtIdWorkOpUnitWrite : public TqvtIdWorkOpUnit {
public:
    [[nodiscard]] bool IsWrite() const override { return true; }
    void Process() override { DataSent(static_cast<std::size_t>(BytesCount)); }

    std::int64_t BytesWrite = 0;

protected:
    /// Hands one chunk to the connection's socket; answers the bytes taken.
    virtual std::size_t SendBuffer(std::span<const std::byte> chunk);
    virtual void DataSent(std::size_t count) = 0;
};

}  // namespace qvt
