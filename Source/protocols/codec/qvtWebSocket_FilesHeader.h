// The wire format of the Files subprotocol: one binary message is a ten-digit
// header length, the header text (twelve fields joined by "|", UTF-8) and the
// raw file bytes of a data fragment. This unit reads and writes that format;
// opening files and the transfer exchanges belong to the protocol objects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/qvtWebSocket_Types.h"

namespace qvt {

/// The names of `TwsStreaming` and `TwsQoS` as they stand in a header.
inline constexpr std::array<const char*, 5> StreamingNames = {"stmNone", "stmFirst", "stmContinue",
                                                              "stmLast", "stmContinueAndLast"};
inline constexpr std::array<const char*, 3> QoSNames = {"qosLevel0", "qosLevel1", "qosLevel2"};

[[nodiscard]] const char* StreamingName(TwsStreaming value);
[[nodiscard]] const char* QoSName(TwsQoS value);
/// The value a header name stands for; empty for a text that names none.
[[nodiscard]] std::optional<TwsStreaming> StreamingFromName(std::string_view name);
[[nodiscard]] std::optional<TwsQoS> QoSFromName(std::string_view name);

// Methods of the Files subprotocol (header field 10).
inline constexpr char FilesMethodFile[] = "qvt@file";
inline constexpr char FilesMethodAcknowledgment[] = "qvt@acknowledgment";
inline constexpr char FilesMethodFileRec[] = "qvt@filerec";
inline constexpr char FilesMethodFileReceived[] = "qvt@file_received";
inline constexpr char FilesMethodFileSentError[] = "qvt@file_sent_error";
inline constexpr char FilesMethodFileReceivedError[] = "qvt@file_received_error";

/**
 * One Files message header. Fields are plain values; `ConnectionId`,
 * `ThreadId` and `SavedFileName` are carried for the application and never
 * written. A new
 * object has every field empty or 0; `Clear` sets "stmNone" and "qosLevel0".
 * Not locked: one thread at a time.
 */
class TqvtWSMessageFile {
public:
    /// Number of "|"-separated fields in a header text.
    static constexpr std::size_t FieldCount = 12;

    [[nodiscard]] std::int32_t BufferSize() const { return FBufferSize; }
    void SetBufferSize(std::int32_t value) { FBufferSize = value; }
    [[nodiscard]] const std::string& Channel() const { return FChannel; }
    void SetChannel(std::string value) { FChannel = std::move(value); }
    [[nodiscard]] const std::string& ConnectionId() const { return FConnectionId; }
    void SetConnectionId(std::string value) { FConnectionId = std::move(value); }
    [[nodiscard]] const std::string& Method() const { return FMethod; }
    void SetMethod(std::string value) { FMethod = std::move(value); }
    [[nodiscard]] const std::string& Data() const { return FData; }
    void SetData(std::string value) { FData = std::move(value); }
    [[nodiscard]] const std::string& FileName() const { return FFileName; }
    void SetFileName(std::string value) { FFileName = std::move(value); }
    [[nodiscard]] std::int64_t FilePosition() const { return FFilePosition; }
    void SetFilePosition(std::int64_t value) { FFilePosition = value; }
    [[nodiscard]] std::int64_t FileSize() const { return FFileSize; }
    void SetFileSize(std::int64_t value) { FFileSize = value; }
    [[nodiscard]] const std::string& FileId() const { return FFileId; }
    void SetFileId(std::string value) { FFileId = std::move(value); }
    [[nodiscard]] const std::string& Id() const { return FId; }
    void SetId(std::string value) { FId = std::move(value); }
    [[nodiscard]] const std::string& QoS() const { return FQoS; }
    void SetQoS(std::string value) { FQoS = std::move(value); }
    [[nodiscard]] const std::string& Streaming() const { return FStreaming; }
    void SetStreaming(std::string value) { FStreaming = std::move(value); }
    [[nodiscard]] const std::string& Text() const { return FText; }
    void SetText(std::string value) { FText = std::move(value); }
    [[nodiscard]] std::uint32_t ThreadId() const { return FThreadId; }
    void SetThreadId(std::uint32_t value) { FThreadId = value; }
    /// On the receiving side's events of a whole file: the path it was
    /// stored under (another name than `FileName` when that was taken).
    [[nodiscard]] const std::string& SavedFileName() const { return FSavedFileName; }
    void SetSavedFileName(std::string value) { FSavedFileName = std::move(value); }

    /**
     * The header text: Id, FileId, FileName, FileSize, FilePosition,
     * BufferSize, Data, Streaming, QoS, Method, Text, Channel joined by "|",
     * numbers in plain decimal. A value that contains "|" or begins with a
     * double quote is written quoted (inner quotes doubled), which `Read`
     * undoes; every other value is written as it stands.
     */
    [[nodiscard]] std::string Write() const;

    /**
     * Reads a header text. Fields are split at every "|" (blanks belong to
     * the field); a field that begins with a double quote runs to its
     * closing quote, a doubled quote standing for one. Throws
     * `TqvtWSException` ("Error decoding message.") unless there are exactly
     * twelve fields, and `EConvertError` for a size or position that is not
     * a 64-bit integer or a buffer size that is not a 32-bit one. On any
     * failure the object is left unchanged.
     */
    void Read(std::string_view aText);

    /// Empties the texts, zeroes the numbers, "stmNone" and "qosLevel0";
    /// `ConnectionId`, `ThreadId` and `SavedFileName` stay.
    void Clear();

    /// Copies the twelve header fields of `source` (not `ConnectionId`,
    /// `ThreadId`, `SavedFileName`).
    void AssignHeader(const TqvtWSMessageFile& source);

private:
    std::int32_t FBufferSize = 0;  // fragment size the sender chose; 0: the whole rest
    std::string FChannel;
    std::string FConnectionId;
    std::string FMethod;
    std::string FData;
    std::string FFileName;
    std::int64_t FFilePosition = 0;  // data fragment: offset just after its bytes
    std::int64_t FFileSize = 0;
    std::string FFileId;
    std::string FId;
    std::string FQoS;
    std::string FStreaming;
    std::string FText;
    std::uint32_t FThreadId = 0;
    std::string FSavedFileName;
};

/**
 * Room that a fragment's message keeps for its ten-digit length and header:
 * a fragment of N bytes travels in a message of at most N +
 * `FilesHeaderReserve` bytes, whatever its file name (a header that needs
 * more, with a long `Data` text say, takes what it needs). A side that
 * accepts messages of M bytes takes fragments of M - `FilesHeaderReserve`.
 */
inline constexpr std::int64_t FilesHeaderReserve = 4096;

/// Bytes beside the payload in the message of any data fragment of the
/// transfer `header` describes: `FilesHeaderReserve`, or more for a longer
/// header.
[[nodiscard]] std::int64_t FilesFragmentRoom(const TqvtWSMessageFile& header);

/// The largest fragment of that transfer that fits a message of
/// `maxMessageSize` bytes (at least 1).
[[nodiscard]] std::int64_t FilesLargestFragment(std::uint64_t maxMessageSize,
                                                const TqvtWSMessageFile& header);

/**
 * The fragment size a send of `fileSize` bytes uses, and announces, when
 * asked for `bufferSize` (0 or less: the whole file in one fragment) and a
 * fragment may carry at most `largest` bytes: `bufferSize` when it fits, 0
 * when the whole file fits one fragment, else `largest` (so a file too large
 * for one message goes in fragments of the largest size accepted).
 */
[[nodiscard]] std::int32_t FilesEffectiveBufferSize(std::int32_t bufferSize, std::int64_t fileSize,
                                                    std::int64_t largest);

/**
 * A whole Files binary message: the ten-digit length, the header text of
 * `header`, then `payload`. Throws std::length_error for a header of 2^31
 * bytes or more.
 */
[[nodiscard]] std::string WriteFilesMessage(const TqvtWSMessageFile& header,
                                            std::string_view payload = {});

/**
 * Takes the header off a received Files binary message into `header` and
 * leaves only the payload in `stream`. Throws `EReadError` when the stream is
 * shorter than its declared header, `TqvtWSException` ("Error decoding
 * message.") for a header without exactly twelve fields (also a missing or
 * non-numeric length), and `EConvertError` for a bad number. On failure
 * `header` is unchanged; `stream` too, unless the length prefix was valid and
 * only the header text was bad (it then holds the payload).
 */
void ReadFilesMessage(std::string& stream, TqvtWSMessageFile& header);
/// The same on a view, which stays as it is: returns where the payload
/// starts in `stream`.
std::size_t ReadFilesMessage(std::string_view stream, TqvtWSMessageFile& header);

}  // namespace qvt
