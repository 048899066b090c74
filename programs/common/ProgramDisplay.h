// Display helpers shared by the program windows.
#pragma once

#include <cstdint>
#include <string>

namespace qvt::detail {

/// A progress bar's range and value for a 64-bit position in a 64-bit size:
/// both divided by one factor so that the size fits an int.
struct TProgressScale {
    int Max = 0;
    int Value = 0;
};
[[nodiscard]] TProgressScale ScaleProgress(std::int64_t aPosition, std::int64_t aSize);

/// The log line of a file received whole: "File NAME has been received
/// successfully.", then " Saved as PATH." with the path it was stored under.
[[nodiscard]] std::string FileReceivedText(const std::string& aFileName,
                                           const std::string& aSavedFileName);

/// What the buffer size setting means, shown next to its slider:
/// "10,000,000 bytes (9.54 MiB)", and what 0 or a size above `aLargest`
/// (the largest fragment the Files component sends) sends.
[[nodiscard]] std::string BufferSizeText(std::int64_t aSetting, std::int64_t aLargest);
/// "1,234,567": digits grouped by three.
[[nodiscard]] std::string GroupDigits(std::int64_t aValue);
/// The log line of a failure the transfer events do not report; a message
/// refused for its size says so in plain words. `aPeer`: "server" or "client".
[[nodiscard]] std::string FailureText(const std::string& aError, const std::string& aPeer);
/// "Transfer of NAME stopped at N of M bytes: REASON".
[[nodiscard]] std::string StoppedText(const std::string& aFileName, std::int64_t aPosition,
                                      std::int64_t aSize, const std::string& aReason);

/// The part of a file name up to and with its last path separator.
[[nodiscard]] std::string ExtractFilePath(const std::string& aFileName);

/// The part of a file name after its last path separator.
[[nodiscard]] std::string ExtractFileName(const std::string& aFileName);

}  // namespace qvt::detail
