#include "core/codec/qvtWebSocket_RequestHead.h"

#include <algorithm>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"

namespace qvt::detail {

namespace {

// RFC 9110 §5.6.2: token characters of methods and field names.
bool IsTokenChar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// RFC 9112 §2.3: "HTTP/" DIGIT "." DIGIT, a "d" standing for a digit.
constexpr std::string_view HttpVersionForm = "HTTP/d.d";

bool IsToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return IsTokenChar(static_cast<unsigned char>(c));
    });
}

}  // namespace

const char* RequestHeadErrorText(TRequestHeadError error) {
    switch (error) {
        case TRequestHeadError::None:
            return "";
        case TRequestHeadError::HeadTooLarge:
            return MsgRequestHeadTooLarge;
        case TRequestHeadError::BadRequestLine:
            return MsgBadRequestLine;
        case TRequestHeadError::BadHeaderLine:
            return MsgBadHeaderLine;
        case TRequestHeadError::BadContentLength:
            return MsgBadContentLength;
        case TRequestHeadError::ConflictingContentLength:
            return MsgConflictingContentLength;
        case TRequestHeadError::BodyTooLarge:
            return MsgRequestBodyTooLarge;
        case TRequestHeadError::TransferEncodingNotSupported:
            return MsgTransferEncodingNotSupported;
    }
    return "";
}

TRequestHeadStatus TRequestHeadReader::Status() const {
    switch (FState) {
        case TState::Complete:
            return TRequestHeadStatus::Complete;
        case TState::Failed:
            return TRequestHeadStatus::Error;
        default:
            return TRequestHeadStatus::NeedMore;
    }
}

TRequestHeadResult TRequestHeadReader::Fail(TRequestHeadError error, std::size_t consumed) {
    FState = TState::Failed;
    FError = error;
    return {consumed, TRequestHeadStatus::Error, error};
}

TRequestHeadResult TRequestHeadReader::Feed(std::string_view input) {
    if (FState == TState::Complete) return {0, TRequestHeadStatus::Complete, FError};
    if (FState == TState::Failed) return {0, TRequestHeadStatus::Error, FError};

    std::size_t pos = 0;
    while (pos < input.size()) {
        if (FState == TState::Body) {
            const std::size_t take = static_cast<std::size_t>(
                std::min<std::uint64_t>(FBodyRemaining, input.size() - pos));
            FBody.append(input.substr(pos, take));
            pos += take;
            FBodyRemaining -= take;
            if (FBodyRemaining == 0) FState = TState::Complete;
        } else {
            // Take the rest of the line, but never more than the head may still hold.
            const std::size_t lineEnd = input.find('\n', pos);
            std::size_t stop = lineEnd == std::string_view::npos ? input.size() : lineEnd + 1;
            const std::size_t room = FLimits.MaxHeadSize - std::min(FHeadSize, FLimits.MaxHeadSize);
            const bool overflow = stop - pos > room;
            if (overflow) stop = pos + room;
            const bool lineDone = !overflow && lineEnd != std::string_view::npos;
            const std::size_t textEnd = lineDone ? stop - 1 : stop;

            if (FState == TState::RequestLine) {
                // Checked byte by byte so that the policy request ends at its NUL
                // and bytes that no request line may hold (a TLS hello on the
                // plain port, a binary protocol) fail at once, without waiting
                // for a line end that may never come.
                for (std::size_t i = pos; i < textEnd; ++i) {
                    const std::size_t index = FLine.size() + (i - pos);
                    if (FPolicyCandidate) {
                        if (index < PolicyRequest.size() && input[i] == PolicyRequest[index]) {
                            if (index + 1 == PolicyRequest.size()) {
                                FHeadSize += i + 1 - pos;
                                FLine.clear();
                                FKind = TRequestKind::FlashPolicy;
                                FState = TState::Complete;
                                return {i + 1, TRequestHeadStatus::Complete, FError};
                            }
                            continue;
                        }
                        FPolicyCandidate = false;
                        // A request line cannot begin with the policy's "<".
                        if (index > 0) return Fail(TRequestHeadError::BadRequestLine, i + 1);
                    }
                    if (!TakeRequestLineByte(static_cast<unsigned char>(input[i]))) {
                        return Fail(TRequestHeadError::BadRequestLine, i + 1);
                    }
                }
            }

            FLine.append(input.substr(pos, textEnd - pos));
            FHeadSize += stop - pos;
            pos = stop;
            if (overflow) return Fail(TRequestHeadError::HeadTooLarge, pos);
            if (lineDone) {
                if (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
                const TRequestHeadError error =
                    FState == TState::RequestLine ? TakeRequestLine() : TakeFieldLine();
                FLine.clear();
                if (error != TRequestHeadError::None) return Fail(error, pos);
            }
        }
        if (FState == TState::Complete) return {pos, TRequestHeadStatus::Complete, FError};
    }
    return {pos, TRequestHeadStatus::NeedMore, FError};
}

// RFC 9112 §3: request-line = method SP request-target SP HTTP-version,
// single blanks, a CR only before the line's LF. Returns false at the first
// byte that no request line can continue with.
bool TRequestHeadReader::TakeRequestLineByte(unsigned char c) {
    switch (FLinePart) {
        case TLinePart::Method:
        case TLinePart::Target:
            // One blank ends a part that is not empty.
            if (c == ' ' && FPartSize > 0) {
                FLinePart = FLinePart == TLinePart::Method ? TLinePart::Target : TLinePart::Version;
                FPartSize = 0;
                return true;
            }
            ++FPartSize;
            // Bytes above 0x7F may stand in the target; blanks and controls may not.
            return FLinePart == TLinePart::Method ? IsTokenChar(c) : c != ' ' && !IsControl(c);
        case TLinePart::Version: {
            if (FPartSize == HttpVersionForm.size()) {
                FLinePart = TLinePart::CR;
                return c == '\r';
            }
            const char expected = HttpVersionForm[FPartSize++];
            return expected == 'd' ? c >= '0' && c <= '9'
                                   : c == static_cast<unsigned char>(expected);
        }
        case TLinePart::CR:
            return false;
    }
    return false;
}

// The bytes of the line passed `TakeRequestLineByte`; at its end the version
// must be whole.
TRequestHeadError TRequestHeadReader::TakeRequestLine() {
    const bool whole = FLinePart == TLinePart::CR ||
                       (FLinePart == TLinePart::Version && FPartSize == HttpVersionForm.size());
    if (!whole) return TRequestHeadError::BadRequestLine;
    const std::string_view line = FLine;
    const std::size_t first = line.find(' ');
    const std::size_t second = line.find(' ', first + 1);
    FMethod = line.substr(0, first);
    FTarget = line.substr(first + 1, second - first - 1);
    FVersion = line.substr(second + 1);
    FState = TState::FieldLine;
    return TRequestHeadError::None;
}

// RFC 9112 §5: field-line = field-name ":" OWS field-value OWS.
TRequestHeadError TRequestHeadReader::TakeFieldLine() {
    const std::string_view line = FLine;
    if (line.empty()) {
        EndHead();
        return TRequestHeadError::None;
    }
    // RFC 9112 §5.2: obsolete line folding is refused rather than unfolded.
    if (line.front() == ' ' || line.front() == '\t') return TRequestHeadError::BadHeaderLine;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return TRequestHeadError::BadHeaderLine;
    // RFC 9112 §5.1: no whitespace between the name and the colon.
    const std::string_view name = line.substr(0, colon);
    if (!IsToken(name)) return TRequestHeadError::BadHeaderLine;
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (IsControl(b) && b != '\t') return TRequestHeadError::BadHeaderLine;
    }
    if (SameTextCI(name, "Content-Length")) {
        const TRequestHeadError error = TakeContentLength(value);
        if (error != TRequestHeadError::None) return error;
    } else if (SameTextCI(name, "Transfer-Encoding")) {
        // A chunked body would be left in the input and read as frames.
        return TRequestHeadError::TransferEncodingNotSupported;
    }
    FFields.push_back({std::string(name), std::string(value)});
    return TRequestHeadError::None;
}

// RFC 9110 §8.6: Content-Length = 1*DIGIT. A sign, a list or anything else is
// refused; a repeat must carry the same value.
TRequestHeadError TRequestHeadReader::TakeContentLength(std::string_view value) {
    if (value.empty()) return TRequestHeadError::BadContentLength;
    std::uint64_t length = 0;
    bool huge = false;
    for (const char c : value) {
        if (c < '0' || c > '9') return TRequestHeadError::BadContentLength;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (length > (UINT64_MAX - digit) / 10) huge = true;
        if (!huge) length = length * 10 + digit;
    }
    if (FHasContentLength && (huge || length != FContentLength)) {
        return TRequestHeadError::ConflictingContentLength;
    }
    if (huge || length > FLimits.MaxBodySize) return TRequestHeadError::BodyTooLarge;
    FHasContentLength = true;
    FContentLength = length;
    return TRequestHeadError::None;
}

void TRequestHeadReader::EndHead() {
    if (FHasContentLength) {
        FBodyRemaining = FContentLength;
    } else if (Find("Sec-WebSocket-Key1") != nullptr && Find("Sec-WebSocket-Key2") != nullptr) {
        // draft-hixie-thewebsocketprotocol-76 §4.1: the eight key bytes follow
        // the blank line without a Content-Length.
        FBodyRemaining = Hixie76KeySize;
    }
    FState = FBodyRemaining == 0 ? TState::Complete : TState::Body;
}

const std::string* TRequestHeadReader::Find(std::string_view name) const {
    for (const TRequestField& field : FFields) {
        if (SameTextCI(field.Name, name)) return &field.Value;
    }
    return nullptr;
}

std::vector<std::string_view> TRequestHeadReader::FindAll(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const TRequestField& field : FFields) {
        if (SameTextCI(field.Name, name)) values.emplace_back(field.Value);
    }
    return values;
}

}  // namespace qvt::detail
