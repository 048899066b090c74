/*
 * Turns sizes, positions, file names and errors into what a window shows: a progress scale that
 * fits an int, log lines, and the two parts of a path. No function here keeps state between calls.
 * The size texts join an exact byte count from GroupDigits with a rounded figure from MiBText.
 */
#include "ProgramDisplay.h"

#include "ProgramFilesLimits.h"

#include <cstdio>
#include <limits>

#include "core/codec/qvtWebSocket_Const.h"
#include "core/codec/qvtWebSocket_MessageReader.h"

namespace qvt::detail {

TProgressScale ScaleProgress(std::int64_t aPosition, std::int64_t aSize) {
    // With no size to measure against, the range is 1 and the bar is either empty or full.
    if (aSize <= 0) return {1, aPosition > 0 ? 1 : 0};
    // Holding the position within 0 and the size keeps Value between 0 and Max.
    if (aPosition < 0) aPosition = 0;
    if (aPosition > aSize) aPosition = aSize;
    constexpr std::int64_t intMax = std::numeric_limits<int>::max();
    // Smallest divisor that brings the size into the int range; 1 up to 2 GiB - 1.
    const std::int64_t divisor = (aSize - 1) / intMax + 1;
    // One divisor for both keeps the proportion, and Value reaches Max exactly at the end. For a
    // size of 5,000,000,000 the divisor is 3, so Max is 1,666,666,666, and a position of
    // 2,500,000,000 gives 833,333,333.
    return {static_cast<int>(aSize / divisor), static_cast<int>(aPosition / divisor)};
}

std::string FileReceivedText(const std::string& aFileName, const std::string& aSavedFileName) {
    std::string text = "File " + aFileName + " has been received successfully.";
    if (!aSavedFileName.empty()) text += " Saved as " + aSavedFileName + ".";
    return text;
}

namespace {

constexpr double MiB = 1024.0 * 1024.0;

std::string MiBText(std::int64_t aBytes) {
    // The longest text, for the lowest 64-bit value, is "-8796093022208.00 MiB" with 21
    // characters, so it is not cut short.
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(aBytes) / MiB);
    return text;
}

}  // namespace

std::string BufferSizeText(std::int64_t aSetting, std::int64_t aLargest) {
    if (aSetting <= 0) {
        return "0: each file in one message; a file over " + MiBText(aLargest) +
               " in fragments of " + GroupDigits(aLargest) + " bytes";
    }
    std::string text = GroupDigits(aSetting) + " bytes (" + MiBText(aSetting) + ")";
    // A setting equal to the largest is sent as it stands and gets no note.
    if (aSetting > aLargest) {
        text += ": sent as " + GroupDigits(aLargest) + " bytes (" + MiBText(aLargest) +
                "), the most the receiver accepts";
    }
    return text;
}

std::string GroupDigits(std::int64_t aValue) {
    std::string digits = std::to_string(aValue < 0 ? -aValue : aValue);
    // Works from the right, so that a comma put in does not shift the places still to come:
    // 1234567 gets one at 4, then at 1. The index is signed because it ends at or below 0; "123"
    // starts at 0 and gets no comma. The sign is added afterwards, else -123 would count as four
    // characters.
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), 1, ',');
    }
    return aValue < 0 ? "-" + digits : digits;
}

std::string FailureText(const std::string& aError, const std::string& aPeer) {
    // A single frame over the limit is refused by its header, a fragmented
    // message once its fragments add up to more.
    if (aError == MsgMessageTooBig || aError == MsgFrameTooBig) {
        return "Refused a message from the " + aPeer + ": larger than the " +
               MiBText(static_cast<std::int64_t>(ProgramMaxMessageSize)) +
               " this program accepts; the connection was closed.";
    }
    return "Error: " + aError;
}

std::string StoppedText(const std::string& aFileName, std::int64_t aPosition, std::int64_t aSize,
                        const std::string& aReason) {
    return "Transfer of " + aFileName + " stopped at " + std::to_string(aPosition) + " of " +
           std::to_string(aSize) + " bytes: " + aReason;
}

std::string ExtractFilePath(const std::string& aFileName) {
    const auto separator = aFileName.find_last_of('/');
    // The separator stays with the path, so path and name joined give the input again: "a/b.txt"
    // splits into "a/" and "b.txt". Only '/' separates; a backslash is part of the name.
    return separator == std::string::npos ? std::string() : aFileName.substr(0, separator + 1);
}

std::string ExtractFileName(const std::string& aFileName) {
    const auto separator = aFileName.find_last_of('/');
    return separator == std::string::npos ? aFileName : aFileName.substr(separator + 1);
}

}  // namespace qvt::detail
