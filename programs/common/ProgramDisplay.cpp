#include "ProgramDisplay.h"

#include <limits>

namespace qvt::detail {

TProgressScale ScaleProgress(std::int64_t aPosition, std::int64_t aSize) {
    if (aSize <= 0) return {1, aPosition > 0 ? 1 : 0};
    if (aPosition < 0) aPosition = 0;
    if (aPosition > aSize) aPosition = aSize;
    constexpr std::int64_t intMax = std::numeric_limits<int>::max();
    // Smallest divisor that brings the size into the int range; 1 up to 2 GiB - 1.
    const std::int64_t divisor = (aSize - 1) / intMax + 1;
    return {static_cast<int>(aSize / divisor), static_cast<int>(aPosition / divisor)};
}

std::string FileReceivedText(const std::string& aFileName, const std::string& aSavedFileName) {
    std::string text = "File " + aFileName + " has been received successfully.";
    const std::string saved = ExtractFileName(aSavedFileName);
    if (!saved.empty() && saved != aFileName) text += " Saved as " + saved + ".";
    return text;
}

std::string ExtractFilePath(const std::string& aFileName) {
    const auto separator = aFileName.find_last_of('/');
    return separator == std::string::npos ? std::string() : aFileName.substr(0, separator + 1);
}

std::string ExtractFileName(const std::string& aFileName) {
    const auto separator = aFileName.find_last_of('/');
    return separator == std::string::npos ? aFileName : aFileName.substr(separator + 1);
}

}  // namespace qvt::detail
