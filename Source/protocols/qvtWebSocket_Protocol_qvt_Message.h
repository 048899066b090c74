// The JSON-RPC 2.0 message of the default publish/subscribe and RPC protocol;
// the Files protocol uses it for its text messages. Field texts are held as
// the JSON model holds them (string values in their escaped JSON form). Also
// the default protocol's list of sent messages awaiting acknowledgment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "protocols/codec/qvtWebSocket_JSONRPC.h"
#include "protocols/qvtWebSocket_Protocol_Base_Message.h"

namespace qvt {

/**
 * Reading fills the fields from a message text; writing turns the fields
 * into one (see the phase rules of `TqvtWSMessage_Base`: a reused object
 * keeps fields between reads, and a write empties them). Not thread-safe.
 */
class TqvtWSMessage : public TqvtWSMessage_Base {
public:
    TqvtWSMessage() = default;

    [[nodiscard]] std::int32_t errorcode() const { return FFields.Ferrorcode; }
    void Seterrorcode(std::int32_t value) { FFields.Ferrorcode = value; }
    [[nodiscard]] const std::string& errordata() const { return FFields.Ferrordata; }
    void Seterrordata(std::string value) { FFields.Ferrordata = std::move(value); }
    [[nodiscard]] const std::string& errormessage() const { return FFields.Ferrormessage; }
    void Seterrormessage(std::string value) { FFields.Ferrormessage = std::move(value); }
    /// The connection GUID the message is meant for; never written to JSON.
    [[nodiscard]] const std::string& Guid() const { return FFields.FGuid; }
    void SetGuid(std::string value) { FFields.FGuid = std::move(value); }
    [[nodiscard]] const std::string& id() const { return FFields.Fid; }
    void Setid(std::string value) { FFields.Fid = std::move(value); }
    [[nodiscard]] const std::string& method() const { return FFields.Fmethod; }
    void Setmethod(std::string value) { FFields.Fmethod = std::move(value); }
    /// The params member as JSON text; a message read keeps its params as
    /// read and writes them out as text on the first call.
    [[nodiscard]] const std::string& params() const;
    void Setparams(std::string value) {
        FParams.reset();
        FFields.Fparams = std::move(value);
    }
    [[nodiscard]] const std::string& result() const { return FFields.Fresult; }
    void Setresult(std::string value) { FFields.Fresult = std::move(value); }
    /// The "message" value.
    [[nodiscard]] const std::string& Text() const { return FFields.FText; }
    void SetText(std::string value) { FFields.FText = std::move(value); }
    [[nodiscard]] const std::string& version() const { return FFields.Fversion; }
    void Setversion(std::string value) { FFields.Fversion = std::move(value); }
    /// "qosLevel0", "qosLevel1" or "qosLevel2".
    [[nodiscard]] const std::string& QoS() const { return FFields.FQoS; }
    void SetQoS(std::string value) { FFields.FQoS = std::move(value); }
    /// "queueLevel1", "queueLevel2", or anything else for no retention.
    [[nodiscard]] const std::string& Queue() const { return FFields.FQueue; }
    void SetQueue(std::string value) { FFields.FQueue = std::move(value); }
    [[nodiscard]] const std::string& Channel() const { return FFields.FChannel; }
    void SetChannel(std::string value) { FFields.FChannel = std::move(value); }
    /// A result document built by the caller, made on first use; written as
    /// the "result" object when it has members.
    [[nodiscard]] IqvtJSON& JSONResult();

    /// While neither phase is in progress, or when forced: empties every field
    /// but `version`, sets `errorcode` 0, clears `JSONResult` and the document.
    void Clear(bool aForceClear) override;

    /**
     * Parses `aMessage` into the fields. Throws `TqvtWSException` ("Error
     * decoding message.") when "jsonrpc" is not "2.0"; the object then stays
     * in the read phase, so it refuses later texts the same way (a protocol
     * drops the connection on the first failure). Throws `EConvertError`
     * when "error"."code" is not an integer.
     */
    void Read(const std::string& aMessage) override;
    /**
     * The message text of the fields; afterwards every field is empty. On an
     * object in neither phase (new, or after `DoLeaveWrite`) the write phase
     * starts by clearing the fields: fill a fresh message after
     * `DoEnterWrite(true)`, or answer a message just read.
     */
    [[nodiscard]] std::string Write() override;
    /// Copies the members of `params` that `method` defines into the fields.
    virtual void DecodeParams();

private:
    mutable detail::TJSONRPCFields FFields;
    // The params of the message read, until `params` writes them into FFields.
    mutable std::shared_ptr<IqvtObjectJSON> FParams;
    std::shared_ptr<IqvtJSON> FJSONResult;
};

/**
 * One message the default protocol sent to a connection and keeps until the
 * connection acknowledges its id. Fill it before it is listed; it does not
 * change afterwards (resends keep `Date`, so a due item stays due).
 */
class TqvtWSQoSItem {
public:
    /// The connection's GUID text.
    [[nodiscard]] const std::string& Guid() const { return FGuid; }
    void SetGuid(std::string value) { FGuid = std::move(value); }
    /// When it was first sent.
    [[nodiscard]] TqvtDateTime Date() const { return FDate; }
    void SetDate(TqvtDateTime value) { FDate = value; }
    /// The message id the acknowledgment carries; compared exactly.
    [[nodiscard]] const std::string& ID() const { return FID; }
    void SetID(std::string value) { FID = std::move(value); }
    /// The message text as sent.
    [[nodiscard]] const std::string& Text() const { return FText; }
    void SetText(std::string value) { FText = std::move(value); }

private:
    std::string FGuid;
    TqvtDateTime FDate{};
    std::string FID;
    std::string FText;
};

/// Owns the items, in the order they were sent; every operation takes the list's lock.
class TqvtWSQoSList : public TqvtThreadList<TqvtWSQoSItem> {
public:
    using TqvtThreadList::Delete;

    /// Removes every item of that connection with that id.
    void Delete(const std::string& aGuid, const std::string& aID);
    /// Removes every item of that connection.
    void DeleteGuid(const std::string& aGuid);
    /// The number of items of that connection.
    [[nodiscard]] std::size_t CountOf(const std::string& aGuid) const;
    [[nodiscard]] std::size_t Count() const;
};

}  // namespace qvt
