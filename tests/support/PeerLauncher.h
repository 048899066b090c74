// Starts a peer program for an interop test (a Node or Python script, a
// browser, a command-line tool) in a process group of its own, captures its
// output line by line, and always ends the whole group. Every wait is
// bounded, so a peer that misbehaves fails the test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qvt::test {

/// What to start.
struct TPeerCommand {
    /// Program and arguments; a program name without "/" is looked up on PATH.
    std::vector<std::string> Argv;
    /// Variables set for the peer on top of (or in place of) the test's own.
    std::vector<std::pair<std::string, std::string>> Env;
    /// The peer's working folder; empty for the test's.
    std::filesystem::path WorkDir;
};

enum class TPeerStream : std::uint8_t { Stdout, Stderr };

struct TPeerLine {
    TPeerStream Stream;
    std::string Text;  // without the line end
};

/**
 * One running peer. Its standard input is a pipe fed by `Send`; standard
 * output and error are read by a thread of this object into lines. The
 * destructor ends the peer's process group (SIGTERM, then SIGKILL) on every
 * path, and the system kills the peer with SIGKILL when the thread that
 * started it ends first (a crashed test leaves no peer behind), so start it
 * on the thread that owns the object. Methods may be called from any thread.
 */
class TPeerLauncher {
public:
    static constexpr std::chrono::milliseconds DefaultBound{20000};

    /// Starts the peer; throws std::runtime_error (with the reason) when the
    /// program is not found, the working folder is missing or exec fails.
    explicit TPeerLauncher(const TPeerCommand& command);
    ~TPeerLauncher();
    TPeerLauncher(const TPeerLauncher&) = delete;
    TPeerLauncher& operator=(const TPeerLauncher&) = delete;

    [[nodiscard]] pid_t Pid() const { return FPid; }

    /// The first line so far, on either stream, that contains `text`; waits
    /// for one up to `bound`. nullopt at the bound, or as soon as the peer has
    /// ended (or closed its output) without printing such a line.
    [[nodiscard]] std::optional<std::string> WaitForLine(
        std::string_view text, std::chrono::milliseconds bound = DefaultBound);

    /**
     * The port announced by a line that matches `pattern`, in which "PORT"
     * stands for a decimal port ("ready PORT", "listening on
     * 127.0.0.1:PORT"); the rest of the pattern must appear as it stands.
     * nullopt as for `WaitForLine`, or when the number is not a valid port.
     */
    [[nodiscard]] std::optional<std::uint16_t> WaitForPort(
        std::string_view pattern, std::chrono::milliseconds bound = DefaultBound);

    /// Writes `bytes` to the peer's standard input, waiting for room up to
    /// `DefaultBound`; false when the peer no longer reads it or leaves no
    /// room in time. Never raises SIGPIPE in the test.
    bool Send(std::string_view bytes);
    /// Closes the peer's standard input (it reads end-of-file).
    void CloseInput();

    /// The exit code (128 + signal number when a signal ended it), or nullopt
    /// when the peer still runs at `bound`.
    [[nodiscard]] std::optional<int> WaitForExit(std::chrono::milliseconds bound = DefaultBound);

    /// Ends the process group now: SIGTERM, then SIGKILL for what is left
    /// after a grace period; returns once the peer is reaped. Idempotent.
    void Kill();

    /// The lines captured so far, in arrival order (output and error are
    /// ordered among themselves, not against each other).
    [[nodiscard]] std::vector<TPeerLine> Lines() const;
    [[nodiscard]] std::vector<std::string> Lines(TPeerStream stream) const;
    /// Every captured line, error lines marked "[err] ", for failure messages.
    [[nodiscard]] std::string Transcript() const;

    /// A TCP port on 127.0.0.1 that the system found free a moment ago. Prefer
    /// letting the peer bind port 0 and announce its port, which cannot race.
    [[nodiscard]] static std::uint16_t FreePort();
    /// The full path of `program` on PATH, then in the sbin folders (proxy
    /// daemons live there, and a user's PATH often lacks them); `program`
    /// itself when it contains "/" and is executable; empty when there is none.
    [[nodiscard]] static std::string Which(const std::string& program);

private:
    void ReadLoop();
    void TakeBytes(TPeerStream stream, std::string& pending, const char* data, std::size_t size);
    void FlushPartial(TPeerStream stream, std::string& pending);
    void SignalGroup(int signal) const;
    [[nodiscard]] std::optional<std::string> WaitForMatch(
        const std::function<bool(const std::string&)>& match, std::chrono::milliseconds bound);

    pid_t FPid = -1;  // also the process group's id
    int FInput = -1;  // write end of the peer's standard input
    int FOutput = -1;
    int FError = -1;
    int FWakeRead = -1;  // wakes the reader thread when the object ends
    int FWakeWrite = -1;

    std::mutex FInputLock;  // one writer at a time; CloseInput waits for it
    mutable std::mutex FLock;
    std::condition_variable FChanged;  // a line arrived, the output ended or the peer exited
    std::vector<TPeerLine> FLines;
    bool FOutputEnded = false;     // both output pipes reached end-of-file
    std::optional<int> FExitCode;  // set once the reader thread reaped the peer

    std::thread FReader;  // last: starts after every other member is ready
};

/// True when `python` runs and can import `module` (bounded wait).
[[nodiscard]] bool PythonHasModule(const std::string& python, const std::string& module);

}  // namespace qvt::test
