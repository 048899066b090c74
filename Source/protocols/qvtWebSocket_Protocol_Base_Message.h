// The base of every JSON subprotocol message: it owns one JSON document,
// tracks a read phase and a write phase with two flags, and gives typed
// access to named members. Protocols keep one object per connection and kind
// (in the connection's protocol data) and reuse it for every message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/codec/qvtJSON.h"
#include "core/qvtBase_Classes.h"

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

}  // namespace qvt
