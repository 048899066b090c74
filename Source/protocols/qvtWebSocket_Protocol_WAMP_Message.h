// The WAMP version 1 message: a JSON array whose first item is the type id.
// The text work is in protocols/codec (qvtWebSocket_WAMPMessage); this class
// adds the read and write phases of the subprotocol message base.
#pragma once

#include <cstdint>
#include <string>

#include "protocols/codec/qvtWebSocket_WAMPMessage.h"
#include "protocols/qvtWebSocket_Protocol_Base_Message.h"

namespace qvt {

/**
 * Reading fills every field from a message text (positions a message lacks
 * read as empty); writing turns the fields into the array of their type and
 * then empties them. Field texts are held in the JSON model's form: string
 * values escaped as on the wire, objects and arrays as their JSON text. Not
 * thread-safe (see `TqvtWSMessage_Base`).
 */
class TqvtWSMessageWAMP : public TqvtWSMessage_Base {
public:
    /// Makes the root document an array.
    TqvtWSMessageWAMP();

    /// -1 after reading a text whose first item is not a JSON integer.
    [[nodiscard]] std::int32_t TypeId() const { return FFields.FTypeId; }
    void SetTypeId(std::int32_t value) { FFields.FTypeId = value; }
    [[nodiscard]] const std::string& SessionId() const { return FFields.FSessionId; }
    void SetSessionId(std::string value) { FFields.FSessionId = std::move(value); }
    /// Read from a WELCOME; never written (a WELCOME always carries 1).
    [[nodiscard]] const std::string& ProtocolVersion() const { return FFields.FProtocolVersion; }
    void SetProtocolVersion(std::string value) { FFields.FProtocolVersion = std::move(value); }
    /// Read from a WELCOME; never written (a WELCOME carries the library's identity).
    [[nodiscard]] const std::string& ServerIdent() const { return FFields.FServerIdent; }
    void SetServerIdent(std::string value) { FFields.FServerIdent = std::move(value); }
    [[nodiscard]] const std::string& Prefix() const { return FFields.FPrefix; }
    void SetPrefix(std::string value) { FFields.FPrefix = std::move(value); }
    [[nodiscard]] const std::string& PrefixURI() const { return FFields.FPrefixURI; }
    void SetPrefixURI(std::string value) { FFields.FPrefixURI = std::move(value); }
    [[nodiscard]] const std::string& CallId() const { return FFields.FCallId; }
    void SetCallId(std::string value) { FFields.FCallId = std::move(value); }
    [[nodiscard]] const std::string& ProcUri() const { return FFields.FProcUri; }
    void SetProcUri(std::string value) { FFields.FProcUri = std::move(value); }
    /// The first argument of a CALL; further arguments are not read.
    [[nodiscard]] const std::string& Arguments() const { return FFields.FArguments; }
    void SetArguments(std::string value) { FFields.FArguments = std::move(value); }
    [[nodiscard]] const std::string& CallResult() const { return FFields.FCallResult; }
    void SetCallResult(std::string value) { FFields.FCallResult = std::move(value); }
    [[nodiscard]] const std::string& ErrorURI() const { return FFields.FErrorURI; }
    void SetErrorURI(std::string value) { FFields.FErrorURI = std::move(value); }
    [[nodiscard]] const std::string& ErrorDesc() const { return FFields.FErrorDesc; }
    void SetErrorDesc(std::string value) { FFields.FErrorDesc = std::move(value); }
    /// Written only when not empty.
    [[nodiscard]] const std::string& ErrorDetails() const { return FFields.FErrorDetails; }
    void SetErrorDetails(std::string value) { FFields.FErrorDetails = std::move(value); }
    [[nodiscard]] const std::string& TopicUri() const { return FFields.FTopicUri; }
    void SetTopicUri(std::string value) { FFields.FTopicUri = std::move(value); }
    [[nodiscard]] const std::string& Event() const { return FFields.FEvent; }
    void SetEvent(std::string value) { FFields.FEvent = std::move(value); }
    [[nodiscard]] const std::string& Exclude() const { return FFields.FExclude; }
    void SetExclude(std::string value) { FFields.FExclude = std::move(value); }
    [[nodiscard]] const std::string& Eligible() const { return FFields.FEligible; }
    void SetEligible(std::string value) { FFields.FEligible = std::move(value); }

    /// While neither phase is in progress, or when forced: empties every
    /// text, sets `TypeId` 0, then the base `Clear`.
    void Clear(bool aForceClear) override;

    /**
     * Parses `aMessage` into the fields. Throws `TqvtWSException` ("Error
     * decoding message.") when the text is not one JSON value; the fields
     * then stay as they were and the read phase ends.
     */
    void Read(const std::string& aMessage) override;
    /// The message text of the fields; afterwards every field is empty.
    [[nodiscard]] std::string Write() override;

private:
    detail::TWAMPFields FFields;
};

}  // namespace qvt
