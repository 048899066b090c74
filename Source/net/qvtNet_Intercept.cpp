/*
 * Passes each piece of traffic down a linked chain of intercepts: the notify methods run an
 * object's own hook first, then hand the same bytes to the next link. The log hook formats a
 * header and appends header, bytes and line end to its file as one record. The throttle hook works
 * out when the bytes would have passed at the set rate and blocks the calling thread until then. A
 * delay therefore also holds up the links behind it, so a log placed after a throttle stamps its
 * records after the wait.
 */
#include "net/qvtNet_Intercept.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <stop_token>
#include <string>

#include "net/qvtNet_Const.h"
#include "net/qvtNet_Exception.h"
#include "net/qvtNet_IOHandler.h"

namespace qvt {

namespace {

// The traffic with its line breaks as markers, so that a record stays on one line.
std::string ReplaceLineBreaks(std::span<const std::byte> data) {
    // "a\r\nb\r" becomes "a<EOL>b<CR>". Each call sees one piece only, so a pair split between two
    // pieces shows as "<CR>" at the end of one record and "<LF>" at the start of the next.
    std::string text;
    text.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\r' && i + 1 < data.size() && static_cast<char>(data[i + 1]) == '\n') {
            text += "<EOL>";
            ++i;
        } else if (c == '\r') {
            text += "<CR>";
        } else if (c == '\n') {
            text += "<LF>";
        } else {
            text += c;
        }
    }
    return text;
}

}  // namespace

// --- TqvtConnectionIntercept -------------------------------------------------

std::shared_ptr<TqvtConnectionIntercept> TqvtConnectionIntercept::Intercept() const {
    // The caller gets its own reference, so the next link stays alive during a notification even
    // if another thread replaces it meanwhile.
    std::lock_guard guard(FLock);
    return FNext;
}

void TqvtConnectionIntercept::SetIntercept(std::shared_ptr<TqvtConnectionIntercept> next) {
    std::lock_guard guard(FLock);
    FNext = std::move(next);
}

void TqvtConnectionIntercept::NotifyReceive(const TqvtIOHandlerSocket& handler,
                                            std::span<const std::byte> data) {
    Receive(handler, data);
    // The lock is released before this call, so a slow link does not block the setter. The chain
    // must end in nullptr: one that led back to itself would recurse without end.
    if (const auto next = Intercept()) next->NotifyReceive(handler, data);
}

void TqvtConnectionIntercept::NotifySend(const TqvtIOHandlerSocket& handler,
                                         std::span<const std::byte> data) {
    Send(handler, data);
    if (const auto next = Intercept()) next->NotifySend(handler, data);
}

void TqvtConnectionIntercept::Receive(const TqvtIOHandlerSocket&, std::span<const std::byte>) {}

void TqvtConnectionIntercept::Send(const TqvtIOHandlerSocket&, std::span<const std::byte>) {}

// --- TqvtInterceptLogFile ----------------------------------------------------

TqvtInterceptLogFile::TqvtInterceptLogFile(std::string fileName) : FFileName(std::move(fileName)) {}

TqvtInterceptLogFile::~TqvtInterceptLogFile() = default;

std::string TqvtInterceptLogFile::FileName() const {
    std::lock_guard guard(FLock);
    return FFileName;
}

// An open log keeps writing to its old file; the new name counts only after deactivating and
// activating again.
void TqvtInterceptLogFile::SetFileName(std::string fileName) {
    std::lock_guard guard(FLock);
    FFileName = std::move(fileName);
}

bool TqvtInterceptLogFile::ReplaceCRLF() const {
    std::lock_guard guard(FLock);
    return FReplaceCRLF;
}

void TqvtInterceptLogFile::SetReplaceCRLF(bool value) {
    std::lock_guard guard(FLock);
    FReplaceCRLF = value;
}

bool TqvtInterceptLogFile::Active() const {
    std::lock_guard guard(FLock);
    return FFile != nullptr;
}

// Holding the lock throughout keeps the file from being closed in the middle of a record.
void TqvtInterceptLogFile::SetActive(bool active) {
    std::lock_guard guard(FLock);
    if (!active) {
        FFile.reset();
        return;
    }
    if (FFile) return;
    // "e": the descriptor is not inherited by programs the application starts.
    FFile.reset(std::fopen(FFileName.c_str(), "abe"));
    if (!FFile) {
        std::string text(FFileName.size() + 64, '\0');
        const int length =
            std::snprintf(text.data(), text.size(), NetText::LogFileOpenError, FFileName.c_str());
        // Cuts the unused zero bytes off the buffer; a negative result from snprintf gives an
        // empty text instead of a huge size.
        text.resize(static_cast<std::size_t>(std::max(length, 0)));
        throw EqvtNetException(text);
    }
}

void TqvtInterceptLogFile::Receive(const TqvtIOHandlerSocket& handler,
                                   std::span<const std::byte> data) {
    WriteRecord("Recv", handler, data);
}

void TqvtInterceptLogFile::Send(const TqvtIOHandlerSocket& handler,
                                std::span<const std::byte> data) {
    WriteRecord("Sent", handler, data);
}

void TqvtInterceptLogFile::WriteRecord(const char* direction, const TqvtIOHandlerSocket& handler,
                                       std::span<const std::byte> data) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // Milliseconds within the second: 1714564800123 % 1000 gives 123.
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);

    // An IPv6 address holds colons of its own; brackets keep the port apart.
    const std::string& ip = handler.PeerIP();
    const bool bracket = ip.find(':') != std::string::npos;
    char header[192];
    const int length = std::snprintf(
        header, sizeof header,
        "%04d-%02d-%02d %02d:%02d:%02d.%03d %s %s%s%s:%u (%zu bytes): ", local.tm_year + 1900,
        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
        static_cast<int>(millis), direction, bracket ? "[" : "", ip.c_str(), bracket ? "]" : "",
        static_cast<unsigned>(handler.PeerPort()), data.size());
    // The result is the length the header needed, not what fitted: at 200, the write below is held
    // to the 191 characters in the buffer.
    if (length <= 0) return;

    // One lock spans header, data and line end, so records from several threads cannot mix. The
    // file is tested under it because another thread may deactivate the log at any moment.
    std::lock_guard guard(FLock);
    if (!FFile) return;
    // Write failures (a full disk) are not the traffic's problem: ignored.
    std::fwrite(header, 1, std::min(static_cast<std::size_t>(length), sizeof header - 1),
                FFile.get());
    if (FReplaceCRLF) {
        // The header still counts the original bytes: "a\r\n" is logged as 3 bytes though 6
        // characters are written.
        const std::string text = ReplaceLineBreaks(data);
        std::fwrite(text.data(), 1, text.size(), FFile.get());
    } else {
        std::fwrite(data.data(), 1, data.size(), FFile.get());
    }
    std::fwrite("\r\n", 1, 2, FFile.get());
    std::fflush(FFile.get());
}

// --- TqvtInterceptThrottler --------------------------------------------------

TqvtInterceptThrottler::TqvtInterceptThrottler(std::int32_t bitsPerSec) : FBitsPerSec(bitsPerSec) {}

std::int32_t TqvtInterceptThrottler::BitsPerSec() const {
    std::lock_guard guard(FLock);
    return FBitsPerSec;
}

void TqvtInterceptThrottler::SetBitsPerSec(std::int32_t bitsPerSec) {
    std::lock_guard guard(FLock);
    FBitsPerSec = bitsPerSec;
}

void TqvtInterceptThrottler::Receive(const TqvtIOHandlerSocket& handler,
                                     std::span<const std::byte> data) {
    // Each direction has its own due time, so heavy receiving does not slow sending.
    Pace(handler, FReceiveDue, data.size());
}

void TqvtInterceptThrottler::Send(const TqvtIOHandlerSocket& handler,
                                  std::span<const std::byte> data) {
    Pace(handler, FSendDue, data.size());
}

void TqvtInterceptThrottler::Pace(const TqvtIOHandlerSocket& handler, TClock::time_point& due,
                                  std::size_t bytes) {
    TClock::time_point until;
    {
        std::lock_guard guard(FLock);
        // Also keeps a zero rate out of the division below.
        if (FBitsPerSec <= 0) return;
        const std::chrono::duration<double> transfer(static_cast<double>(bytes) * 8.0 /
                                                     static_cast<double>(FBitsPerSec));
        // At 8000 bits per second, 1000 bytes take 1 s: two such pieces at 0 s are due at 1 s and
        // 2 s. A third at 5 s starts from now, not from 2 s, and is due at 6 s.
        due = std::max(TClock::now(), due) + std::chrono::duration_cast<TClock::duration>(transfer);
        // Copied because other threads may move the due time once the lock is released; the wait
        // itself must not hold up the setter.
        until = due;
    }
    // Sleep until the bytes have had their time at the rate, or until the
    // handler is closed: a slow rate must not hold a closing connection.
    std::mutex lock;
    std::condition_variable_any wake;
    std::unique_lock hold(lock);
    // Nothing notifies this local condition, and the constant false predicate sends stray wake-ups
    // back to waiting, so only the time or the close token ends it.
    wake.wait_until(hold, handler.CloseToken(), until, [] { return false; });
}

}  // namespace qvt
