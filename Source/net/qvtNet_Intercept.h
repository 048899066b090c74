// Intercepts: objects that an I/O handler shows every byte it receives and
// sends. Two are here: a traffic log file and a bandwidth throttle. They watch
// the bytes and may delay them, but never change them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace qvt {

class TqvtIOHandlerSocket;

/**
 * Base of the intercepts. Intercepts form a chain through `Intercept`: the
 * handler calls the first, each calls the next after itself. A chain may be
 * shared by several handlers when each of its members is; the setters are
 * safe from any thread.
 */
class TqvtConnectionIntercept {
public:
    TqvtConnectionIntercept() = default;
    TqvtConnectionIntercept(const TqvtConnectionIntercept&) = delete;
    TqvtConnectionIntercept& operator=(const TqvtConnectionIntercept&) = delete;
    virtual ~TqvtConnectionIntercept() = default;

    /// The next intercept of the chain, or nullptr.
    [[nodiscard]] std::shared_ptr<TqvtConnectionIntercept> Intercept() const;
    void SetIntercept(std::shared_ptr<TqvtConnectionIntercept> next);

    /// Called by `handler` in the reading thread with bytes just received,
    /// before they enter its input buffer.
    void NotifyReceive(const TqvtIOHandlerSocket& handler, std::span<const std::byte> data);
    /// Called by `handler` in the writing thread with bytes about to be sent.
    void NotifySend(const TqvtIOHandlerSocket& handler, std::span<const std::byte> data);

protected:
    virtual void Receive(const TqvtIOHandlerSocket& handler, std::span<const std::byte> data);
    virtual void Send(const TqvtIOHandlerSocket& handler, std::span<const std::byte> data);

private:
    mutable std::mutex FLock;
    std::shared_ptr<TqvtConnectionIntercept> FNext;
};

/**
 * Appends every byte sent and received to a file, while active. One record per
 * piece of traffic, bytes as they are (CR LF included):
 *   `2024-05-01 12:00:00.123 Recv 127.0.0.1:50412 (5 bytes): hello` CR LF
 * The byte count tells where binary data ends. With `ReplaceCRLF` each
 * record stays on one line instead: a CR LF pair in the traffic is written
 * as "<EOL>", a lone CR as "<CR>", a lone LF as "<LF>". Thread-safe; one log
 * may serve every connection of a server.
 */
class TqvtInterceptLogFile : public TqvtConnectionIntercept {
public:
    explicit TqvtInterceptLogFile(std::string fileName = {});
    ~TqvtInterceptLogFile() override;

    /// The file opened at the next activation.
    [[nodiscard]] std::string FileName() const;
    void SetFileName(std::string fileName);

    /// Line breaks in the traffic written as markers (default false: as they are).
    [[nodiscard]] bool ReplaceCRLF() const;
    void SetReplaceCRLF(bool value);

    [[nodiscard]] bool Active() const;
    /// Activating opens the file for appending (creating it) and raises
    /// `EqvtNetException` when it cannot be opened; deactivating closes it.
    /// A write that fails later does not disturb the traffic.
    void SetActive(bool active);

protected:
    void Receive(const TqvtIOHandlerSocket& handler, std::span<const std::byte> data) override;
    void Send(const TqvtIOHandlerSocket& handler, std::span<const std::byte> data) override;

private:
    struct TFileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    void WriteRecord(const char* direction, const TqvtIOHandlerSocket& handler,
                     std::span<const std::byte> data);

    mutable std::mutex FLock;
    std::string FFileName;
    bool FReplaceCRLF = false;
    std::unique_ptr<std::FILE, TFileCloser> FFile;  // open exactly while active
};

/**
 * Limits each direction of a connection to `BitsPerSec` (0 or less: no limit)
 * by holding every piece of traffic back until the bytes before it would have
 * passed at that rate. Idle time earns no credit for a later burst. A wait
 * ends early when the handler is closed. Give each connection its own
 * throttle: the pace is per throttle object.
 */
class TqvtInterceptThrottler : public TqvtConnectionIntercept {
public:
    explicit TqvtInterceptThrottler(std::int32_t bitsPerSec = 0);

    [[nodiscard]] std::int32_t BitsPerSec() const;
    void SetBitsPerSec(std::int32_t bitsPerSec);

protected:
    void Receive(const TqvtIOHandlerSocket& handler, std::span<const std::byte> data) override;
    void Send(const TqvtIOHandlerSocket& handler, std::span<const std::byte> data) override;

private:
    using TClock = std::chrono::steady_clock;

    void Pace(const TqvtIOHandlerSocket& handler, TClock::time_point& due, std::size_t bytes);

    mutable std::mutex FLock;
    std::int32_t FBitsPerSec;
    TClock::time_point FReceiveDue{};  // when the bytes received so far have passed
    TClock::time_point FSendDue{};     // the same for bytes sent
};

}  // namespace qvt
