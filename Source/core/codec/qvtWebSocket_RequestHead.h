// Incremental reader of a connection's first request: an HTTP/1.x request
// head (request line and header fields) with the body that Content-Length
// announces, or the Flash policy request. Bytes in, a parsed request out; it
// does not classify the request or answer it, that is the dispatcher's job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvt::detail {

enum class TRequestHeadStatus : std::uint8_t {
    NeedMore,  // all input consumed, the request is not complete yet
    Complete,  // the request ended; bytes after it were left unconsumed
    Error      // see `TRequestHeadError`; sticky
};

enum class TRequestHeadError : std::uint8_t {
    None,
    HeadTooLarge,              // no end of the header block within the head limit
    BadRequestLine,            // the bytes cannot begin "method SP target SP HTTP/d.d" CRLF
    BadHeaderLine,             // no colon, bad name, blank before the colon, folding, control byte
    BadContentLength,          // Content-Length not plain decimal digits (sign, list, empty)
    ConflictingContentLength,  // Content-Length repeated with another value
    BodyTooLarge,              // Content-Length above the body limit (however many digits)
    TransferEncodingNotSupported  // bodies are delimited by Content-Length only
};

/// The message text of `error` (empty for `None`).
[[nodiscard]] const char* RequestHeadErrorText(TRequestHeadError error);

enum class TRequestKind : std::uint8_t {
    Http,        // request line and header fields
    FlashPolicy  // "<policy-file-request/>" and a NUL, nothing else
};

struct TRequestHeadLimits {
    /// Most bytes of the request line, the fields and the blank line, line
    /// ends included.
    std::size_t MaxHeadSize = std::size_t{64} * 1024;
    /// Largest Content-Length accepted.
    std::uint64_t MaxBodySize = std::uint64_t{1024} * 1024;
};

struct TRequestField {
    std::string Name;   // as received
    std::string Value;  // without the blanks around it
};

struct TRequestHeadResult {
    std::size_t Consumed;  // bytes of the input taken (on `Error`: those examined)
    TRequestHeadStatus Status;
    TRequestHeadError Error;
};

/**
 * Reads one request from bytes fed in pieces of any size. The request line
 * is checked byte by byte: `BadRequestLine` comes at the first byte that no
 * request line could continue with (so "HELLO" and a line end, or a binary
 * protocol's first byte, are refused at once, without waiting for more),
 * and it means that the bytes are not an HTTP request at all. The header block
 * ends at an empty line; lines end with CR LF or a bare LF. The body is as
 * long as Content-Length says; a request that carries both Hixie-76 keys
 * (Sec-WebSocket-Key1 and -Key2) and no Content-Length has the draft's eight
 * key bytes as its body. Nothing is allocated by an announced length: the
 * body grows only as its bytes arrive, so memory stays within the limits.
 * One thread at a time.
 */
class TRequestHeadReader {
public:
    static constexpr std::string_view PolicyRequest{"<policy-file-request/>\0", 23};
    static constexpr std::uint64_t Hixie76KeySize = 8;

    explicit TRequestHeadReader(const TRequestHeadLimits& limits = {}) : FLimits(limits) {}

    /**
     * Consumes a prefix of `input`, stopping where the request ends; call
     * again with more bytes while the status is `NeedMore`. After `Complete`
     * or `Error` every later call returns the same status and consumes
     * nothing.
     */
    [[nodiscard]] TRequestHeadResult Feed(std::string_view input);

    [[nodiscard]] TRequestHeadStatus Status() const;
    [[nodiscard]] TRequestHeadError Error() const { return FError; }

    // The parts below are meaningful once the status is `Complete` (the
    // request line and the fields read so far are also kept while reading).
    [[nodiscard]] TRequestKind Kind() const { return FKind; }
    [[nodiscard]] const std::string& Method() const { return FMethod; }
    [[nodiscard]] const std::string& Target() const { return FTarget; }
    /// The version token as sent, e.g. "HTTP/1.1".
    [[nodiscard]] const std::string& Version() const { return FVersion; }
    /// Every field in the order received, repeated names included.
    [[nodiscard]] const std::vector<TRequestField>& Fields() const { return FFields; }
    /// Value of the first field named `name` (ASCII case ignored), or null.
    [[nodiscard]] const std::string* Find(std::string_view name) const;
    /// Values of every field named `name` (ASCII case ignored), in order;
    /// the views live as long as the reader.
    [[nodiscard]] std::vector<std::string_view> FindAll(std::string_view name) const;
    /// Bytes of the request line, the fields and the blank line (or of the
    /// policy request); the body starts there.
    [[nodiscard]] std::size_t HeadSize() const { return FHeadSize; }
    [[nodiscard]] const std::string& Body() const { return FBody; }

private:
    enum class TState : std::uint8_t { RequestLine, FieldLine, Body, Complete, Failed };

    // Where the request line stands, byte by byte: in the method, the
    // target, the version (`FVersionAt` bytes of it), or after its CR.
    enum class TLinePart : std::uint8_t { Method, Target, Version, CR };

    TRequestHeadResult Fail(TRequestHeadError error, std::size_t consumed);
    bool TakeRequestLineByte(unsigned char c);
    TRequestHeadError TakeRequestLine();
    TRequestHeadError TakeFieldLine();
    TRequestHeadError TakeContentLength(std::string_view value);
    void EndHead();

    TRequestHeadLimits FLimits;
    TState FState = TState::RequestLine;
    TRequestHeadError FError = TRequestHeadError::None;
    TRequestKind FKind = TRequestKind::Http;
    bool FPolicyCandidate = true;  // the request line so far is a prefix of `PolicyRequest`
    TLinePart FLinePart = TLinePart::Method;
    std::size_t FPartSize = 0;  // bytes of the method or target so far, or of the version
    bool FHasContentLength = false;
    std::uint64_t FContentLength = 0;
    std::uint64_t FBodyRemaining = 0;  // body bytes still due
    std::size_t FHeadSize = 0;         // head bytes taken so far, line ends included
    std::string FLine;                 // the line being read, without its LF
    std::string FMethod;
    std::string FTarget;
    std::string FVersion;
    std::vector<TRequestField> FFields;
    std::string FBody;
};

}  // namespace qvt::detail
