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
/// successfully.", and " Saved as SAVED." when it was stored under another name.
[[nodiscard]] std::string FileReceivedText(const std::string& aFileName,
                                           const std::string& aSavedFileName);

/// The part of a file name up to and with its last path separator.
[[nodiscard]] std::string ExtractFilePath(const std::string& aFileName);

/// The part of a file name after its last path separator.
[[nodiscard]] std::string ExtractFileName(const std::string& aFileName);

}  // namespace qvt::detail
