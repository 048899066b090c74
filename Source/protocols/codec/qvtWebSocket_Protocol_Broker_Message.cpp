/*
 * Builds and takes apart the two broker envelopes. The text form is put together in a new string
 * and read back into the ID and text fields; the binary form is edited in place in the caller's
 * buffer by the stream header helpers. Both writes take the ID from its field, so it has to be set
 * first.
 */
#include "protocols/codec/qvtWebSocket_Protocol_Broker_Message.h"

#include <algorithm>
#include <cstdio>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_Exception.h"
#include "core/codec/qvtWebSocket_UTF8.h"

namespace qvt {

namespace {
constexpr std::size_t LengthDigits = 3;
}  // namespace

std::string TqvtWSBrokerMessage::Write() const {
    const std::size_t length = Utf16Length(FID);
    // Four digits would be read back as a shorter ID and misroute the message.
    if (length > MaxIDLength) throw TqvtWSException(MsgBrokerIDTooLong);
    char digits[LengthDigits + 1];
    std::snprintf(digits, sizeof digits, "%03u", static_cast<unsigned>(length));
    std::string out;
    out.reserve(LengthDigits + FID.size() + FText.size());
    out.append(digits, LengthDigits).append(FID).append(FText);
    return out;
}

void TqvtWSBrokerMessage::Read(std::string_view aMessage) {
    const std::string_view digits = aMessage.substr(0, LengthDigits);
    const std::int64_t n = TextToInt64(digits);
    if (n < 0) throw EConvertError(detail::InvalidIntegerText(digits));
    // A message of fewer than three bytes gives fewer digits, and cutting at 3 would then throw:
    // "12" gives n = 12 and an empty rest.
    const std::string_view rest = aMessage.substr(digits.size());
    const std::size_t idBytes = detail::Utf16PrefixBytes(rest, static_cast<std::size_t>(n));
    FID.assign(rest.substr(0, idBytes));
    FText.assign(rest.substr(idBytes));
}

void TqvtWSBrokerBinary::Write(std::string& aData) const {
    WriteStreamTextHeader(FID, aData);
}

void TqvtWSBrokerBinary::Read(std::string& aStream) {
    ReadStreamTextHeader(aStream, FID);
}

}  // namespace qvt
