// The base of every JSON subprotocol message: it owns one JSON document,
// tracks a read phase and a write phase with two flags, and gives typed
// access to named members. Protocols keep one object per connection and kind
// (in the connection's protocol data) and reuse it for every message. Also
// the list of sent messages awaiting acknowledgment, with its resend timer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "core/codec/qvtJSON.h"
#include "core/qvtBase_Classes.h"
#include "core/qvtBase_Timer.h"
#include "core/qvtWebSocket_Connection.h"

namespace qvt {

/**
 * Phases: any `Clear` that acts leaves the write flag set, so a second read
 * with no write in between does not clear fields the first read set; a
 * writer that builds a fresh message calls `DoEnterWrite(true)` first, and
 * `Write` always ends in `DoLeaveWrite`, which empties every field.
 *
 * Not thread-safe: no operation takes the lock itself. Callers that share
 * one object between threads bracket their use with `DoEnterCS`/`DoLeaveCS`.
 */
class TqvtWSMessage_Base {
public:
    TqvtWSMessage_Base();
    TqvtWSMessage_Base(const TqvtWSMessage_Base&) = delete;
    TqvtWSMessage_Base& operator=(const TqvtWSMessage_Base&) = delete;
    virtual ~TqvtWSMessage_Base() = default;

    // Carried for the protocols; nothing here reads them.
    [[nodiscard]] std::uint32_t ThreadId() const { return FThreadId; }
    void SetThreadId(std::uint32_t value) { FThreadId = value; }
    [[nodiscard]] const std::string& ConnectionId() const { return FConnectionId; }
    void SetConnectionId(std::string value) { FConnectionId = std::move(value); }
    [[nodiscard]] bool EncodeBase64() const { return FEncodeBase64; }
    void SetEncodeBase64(bool value) { FEncodeBase64 = value; }

    [[nodiscard]] bool IsReading() const { return FIsReading; }
    [[nodiscard]] bool IsWriting() const { return FIsWriting; }

    virtual void DoEnterCS();
    virtual void DoLeaveCS();

    /// When neither phase is in progress, or when forced: empties the
    /// document and sets the write flag. Otherwise does nothing.
    virtual void Clear(bool aForceClear);

    /**
     * The named member of `aParent` (of the root document when null) as
     * text: an object or array gives its JSON text, a scalar its stored
     * text, a missing member or any failure the empty text. Never throws.
     */
    [[nodiscard]] virtual std::string DoReadJSONValue(
        const std::string& aName, const std::shared_ptr<IqvtObjectJSON>& aParent = nullptr);
    /// The root's item at `aIndex` as text; empty past the end or on failure.
    [[nodiscard]] virtual std::string DoReadJSONItem(std::size_t aIndex);

    /// Adds the pair to `aParent` (the root when null), or replaces the value
    /// of a member of that name; a string that begins with { or [ is JSON.
    virtual void DoWriteJSONValue(const std::string& aName, const std::string& aValue,
                                  const std::shared_ptr<IqvtObjectJSON>& aParent = nullptr);
    virtual void DoWriteJSONValue(const std::string& aName, std::int32_t aValue,
                                  const std::shared_ptr<IqvtObjectJSON>& aParent = nullptr);
    virtual void DoWriteJSONValue(const std::string& aName, std::int64_t aValue,
                                  const std::shared_ptr<IqvtObjectJSON>& aParent = nullptr);
    virtual void DoWriteJSONValue(const std::string& aName, double aValue,
                                  const std::shared_ptr<IqvtObjectJSON>& aParent = nullptr);
    virtual void DoWriteJSONValue(const std::string& aName, bool aValue,
                                  const std::shared_ptr<IqvtObjectJSON>& aParent = nullptr);
    /// Keeps a string literal from binding to the Boolean overload.
    void DoWriteJSONValue(const std::string& aName, const char* aValue,
                          const std::shared_ptr<IqvtObjectJSON>& aParent = nullptr) {
        DoWriteJSONValue(aName, std::string(aValue != nullptr ? aValue : ""), aParent);
    }

    /// The root's member `aName`: re-read from `aText` when present, else
    /// appended as an object with `aText` as content. Returns the member.
    std::shared_ptr<IqvtObjectJSON> DoWriteJSONObject(const std::string& aName,
                                                      const std::string& aText);

    /// The base only leaves the read phase; subclasses parse first and call it last.
    virtual void Read(const std::string& aMessage);
    /// The root document's text; leaves the write phase also when that fails.
    [[nodiscard]] virtual std::string Write();

    /// Starts a read: ignored while one is in progress; otherwise `Clear(false)`,
    /// the read flag, and the document parsed from `aText` (never throws on bad text).
    void DoEnterRead(const std::string& aText);
    /// Clears the read flag, then the document.
    void DoLeaveRead();
    /// When the write flag is clear or `aForceClear` is set: `Clear(aForceClear)`
    /// and the write flag. Otherwise nothing.
    void DoEnterWrite(bool aForceClear);
    /// Clears the write flag, then `Clear(false)`.
    void DoLeaveWrite();

protected:
    /// The root document, made through the JSON factory on first use (a
    /// `TqvtJSON` when the factory makes none).
    [[nodiscard]] IqvtJSON& JSON();
    [[nodiscard]] static std::shared_ptr<IqvtJSON> NewDocument();

private:
    TqvtCriticalSection FCS;
    std::shared_ptr<IqvtJSON> FJSON;
    bool FIsReading = false;
    bool FIsWriting = false;
    std::uint32_t FThreadId = 0;
    std::string FConnectionId;
    bool FEncodeBase64 = true;
};

// --- Acknowledgment list ------------------------------------------------------

/**
 * One message sent to a connection and not yet acknowledged. The connection
 * is only observed: an entry neither keeps it alive nor dangles once it is
 * freed. Set connection, text and ID before the entry is listed; afterwards
 * only `Date` changes (atomically, by the list's resend pass).
 */
class TqvtWSAckMessage {
public:
    using TConnection = std::shared_ptr<TqvtWSConnection>;

    TqvtWSAckMessage() = default;
    TqvtWSAckMessage(const TConnection& aConnection, std::string aText, std::string aID)
        : FConnection(aConnection), FText(std::move(aText)), FID(std::move(aID)) {}
    TqvtWSAckMessage(const TqvtWSAckMessage&) = delete;
    TqvtWSAckMessage& operator=(const TqvtWSAckMessage&) = delete;

    /// Where it was sent; null once that connection has been freed.
    [[nodiscard]] TConnection Connection() const { return FConnection.lock(); }
    void SetConnection(const TConnection& value) { FConnection = value; }
    /// Whether it was sent to `aConnection`. Compares ownership, so a new
    /// connection at a freed one's address is never taken for it.
    [[nodiscard]] bool SentTo(const TConnection& aConnection) const {
        return aConnection && !FConnection.owner_before(aConnection) &&
               !aConnection.owner_before(FConnection);
    }
    [[nodiscard]] const std::string& Text() const { return FText; }
    void SetText(std::string value) { FText = std::move(value); }
    /// When it was added or last sent again.
    [[nodiscard]] TqvtDateTime Date() const { return FDate.load(); }
    void SetDate(TqvtDateTime value) { FDate.store(value); }
    /// The identifier the acknowledgment will carry; compared exactly.
    [[nodiscard]] const std::string& ID() const { return FID; }
    void SetID(std::string value) { FID = std::move(value); }

private:
    std::weak_ptr<TqvtWSConnection> FConnection;
    std::string FText;
    std::atomic<TqvtDateTime> FDate{TqvtDateTime{}};
    std::string FID;
};

/**
 * Sent-but-unacknowledged messages with a resend timer. The protocol that
 * owns the list adds what it sends and deletes an entry when its
 * acknowledgment arrives; at each tick (every `Interval` seconds, from
 * `Start`) every entry older than `Timeout` whole seconds is handed to
 * `OnMessage` again and its `Date` renewed.
 *
 * Entries whose connection is gone or marked disconnected are dropped by the
 * tick without being sent. The tick collects what is due under the list's
 * lock and calls `OnMessage` after releasing it, so a handler may add or
 * delete entries; an entry acknowledged meanwhile may thus be sent once more.
 * A handler's exception does not keep the other due entries from being sent;
 * the first one then leaves the tick and reaches `OnException`.
 *
 * Threads: every operation may be called from any thread. Assign `OnMessage`
 * and `OnException` before `Start`. The tick runs by the timer's notify mode
 * (`neNoSync`, in the timer's thread: the list does not change it). A class
 * that overrides the tick or the clock calls `Stop` in its destructor.
 */
class TqvtWSAckMessageList : public TqvtThreadList<TqvtWSAckMessage> {
public:
    using TConnection = std::shared_ptr<TqvtWSConnection>;
    using TqvtThreadList::Delete;

    TqvtWSAckMessageList() = default;
    /// Stops the timer (waiting for a running tick), then frees the entries.
    ~TqvtWSAckMessageList() override;

    /// A failure of a tick (a handler's exception).
    TqvtTimerOnException OnException;
    /// An entry is due: send `Text` to `Connection` again. Called without the list's lock.
    TqvtWSMessageEvent OnMessage;

    /// Seconds between ticks; 60 when created. Read by `Start`.
    [[nodiscard]] std::int32_t Interval() const { return FInterval.load(); }
    void SetInterval(std::int32_t value) { FInterval.store(value); }
    /// Whole seconds an entry waits before it is sent again; 300 when created.
    [[nodiscard]] std::int32_t Timeout() const { return FTimeout.load(); }
    void SetTimeout(std::int32_t value) { FTimeout.store(value); }

    /**
     * Lists `aMessage` with `Date` set to now and returns true; returns false
     * and changes nothing when it is null or an entry with its `ID` is
     * already listed (the caller keeps it).
     */
    bool Add(const TItem& aMessage);
    /// Removes the first entry whose `ID` is exactly `aID`; nothing when none is.
    void Delete(const std::string& aID);
    /// Removes every entry sent to `aConnection` (it has disconnected).
    void DeleteConnection(const TConnection& aConnection);
    /// The first entry whose `ID` is exactly `aID`, else null.
    [[nodiscard]] TItem GetMessage(const std::string& aID) const;

    /**
     * Makes the timer on first use and sets its interval to `Interval`
     * seconds; enables it when that is above 0 (an `Interval` of 0 or less
     * leaves no timer running).
     */
    void Start();
    /**
     * Disables the timer. Called outside a tick of this list, it also waits
     * for a tick still running, so no handler of the list runs after it
     * returns; do not call it while holding the list's lock.
     */
    void Stop();
    /// The timer exists and is enabled.
    [[nodiscard]] bool Running() const;

protected:
    /// The resend pass of one tick.
    virtual void DoTimerEvent(TqvtTimer* Sender);
    /// Hands a tick's failure to `OnException`.
    virtual void DoTimerException(TqvtTimer* Sender, const std::exception& E);
    /// The clock of `Add` and of the resend pass.
    [[nodiscard]] virtual TqvtDateTime Now() const;

private:
    std::atomic<std::int32_t> FInterval{60};
    std::atomic<std::int32_t> FTimeout{300};
    mutable std::mutex FTimerLock;  // guards FTimer (never held while waiting for a tick)
    std::unique_ptr<TqvtTimer> FTimer;
};

}  // namespace qvt
