/*
 * Runs a peer as a child process and turns its output into lines that several threads can wait
 * for. The constructor builds all strings and pipes, forks, and learns over a separate pipe
 * whether exec worked; then a reader thread takes over. That thread alone reads the output and,
 * after construction, reaps the child: it adds to FLines and sets FOutputEnded and FExitCode under
 * FLock, then signals FChanged, on which the waiting methods sleep. Input takes its own path,
 * under FInputLock. Kill relies on the reader to see the exit, so the destructor kills first and
 * joins after.
 */
#include "PeerLauncher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qvt::test {

namespace {

constexpr std::size_t MaxLineSize = 1 << 20;  // a longer run without a line end is cut here
constexpr int ExitPollMs = 20;                // how often the reader looks for the peer's exit
constexpr auto TermGrace = std::chrono::seconds(3);
constexpr auto KillBound = std::chrono::seconds(10);
constexpr auto ProbeBound = std::chrono::seconds(60);  // an interpreter start on a busy machine

std::string Errno(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

/// A descriptor closed on every path unless released.
class TFd {
public:
    TFd() = default;
    explicit TFd(int fd) : FFd(fd) {}
    ~TFd() { Reset(); }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    [[nodiscard]] int Get() const { return FFd; }
    int Release() { return std::exchange(FFd, -1); }
    // Closes what it held before taking the new one, so `fd` must not be the descriptor already
    // held.
    void Reset(int fd = -1) {
        if (FFd >= 0) ::close(FFd);
        FFd = fd;
    }

private:
    int FFd = -1;
};

/// A close-on-exec descriptor numbered 3 or more: with the test's own
/// standard streams closed (CI may run without standard input), a pipe end
/// could otherwise be 0, 1 or 2 and be overwritten by the child's dup2.
int HighFd(int fd) {
    if (fd >= 3) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    ::close(fd);
    if (moved < 0) throw std::runtime_error(Errno("fcntl", error));
    return moved;
}

// Both ends get an owner before either is renumbered, so a throw from HighFd leaves none open.
// Release comes first because HighFd closes the number it was given when it moves the pipe end.
void MakePipe(TFd& readEnd, TFd& writeEnd) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(Errno("pipe2", errno));
    readEnd.Reset(ends[0]);
    writeEnd.Reset(ends[1]);
    readEnd.Reset(HighFd(readEnd.Release()));
    writeEnd.Reset(HighFd(writeEnd.Release()));
}

void SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        throw std::runtime_error(Errno("fcntl", errno));
    }
}

// Only for a status from waitpid without WUNTRACED, where the child either exited or was ended by
// a signal. An exit with 3 gives 3, SIGKILL (9) gives 128 + 9 = 137.
int DecodeStatus(int status) {
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

/// The digits of a port at `text`[`at`...], and where they end.
std::optional<std::pair<std::uint16_t, std::size_t>> ParsePort(std::string_view text,
                                                               std::size_t at) {
    std::size_t end = at;
    unsigned long value = 0;
    while (end < text.size() && end - at < 6 && text[end] >= '0' && text[end] <= '9') {
        value = value * 10 + static_cast<unsigned long>(text[end] - '0');
        ++end;
    }
    // No digit at all, port 0, 65536 and above, and six digits are refused; leading zeros count as
    // digits, so 00080 is port 80 but 000080 is refused.
    if (end == at || end - at > 5 || value == 0 || value > 65535) return std::nullopt;
    if (end < text.size() && text[end] >= '0' && text[end] <= '9') return std::nullopt;
    return std::make_pair(static_cast<std::uint16_t>(value), end);
}

/// The port in `line` where `prefix`, a port and `suffix` follow each other.
std::optional<std::uint16_t> MatchPort(std::string_view line, std::string_view prefix,
                                       std::string_view suffix) {
    // A prefix with no port behind it does not end the search. With the prefix "on " and an empty
    // suffix, "on host, on 8080" fails at the first "on " and finds 8080 at the second.
    for (std::size_t from = 0; (from = line.find(prefix, from)) != std::string_view::npos; ++from) {
        const auto port = ParsePort(line, from + prefix.size());
        if (port && line.substr(port->second, suffix.size()) == suffix) return port->first;
    }
    return std::nullopt;
}

}  // namespace

TPeerLauncher::TPeerLauncher(const TPeerCommand& command) {
    if (command.Argv.empty()) throw std::invalid_argument("TPeerLauncher: no program");
    const std::string program = Which(command.Argv.front());
    if (program.empty()) {
        throw std::runtime_error("TPeerLauncher: program not found: " + command.Argv.front());
    }
    if (!command.WorkDir.empty() && !std::filesystem::is_directory(command.WorkDir)) {
        throw std::runtime_error("TPeerLauncher: no such folder: " + command.WorkDir.string());
    }

    // Everything the child needs is built before fork: between fork and exec
    // it may only make async-signal-safe calls.
    std::vector<std::string> envText;
    // An inherited variable that Env also sets is left out, so the peer does not get both values.
    // The entry "LANG=C" has the name "LANG".
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [key, value] : command.Env)
            replaced = replaced || key == name;
        if (!replaced) envText.emplace_back(text);
    }
    for (const auto& [key, value] : command.Env)
        envText.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& text : envText)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText = command.Argv;
    std::vector<char*> argv;
    for (auto& text : argText)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    const std::string workDir = command.WorkDir.string();

    // TFd owns the ends while the constructor can still throw, because a throw there skips the
    // class's own destructor.
    TFd inRead, inWrite, outRead, outWrite, errRead, errWrite, wakeRead, wakeWrite, failRead,
        failWrite;
    MakePipe(inRead, inWrite);
    MakePipe(outRead, outWrite);
    MakePipe(errRead, errWrite);
    MakePipe(wakeRead, wakeWrite);
    MakePipe(failRead, failWrite);  // carries errno when exec fails; closes on exec
    // Only this side's ends are switched. The peer's ends stay blocking, as programs expect of
    // their standard streams, while ReadLoop can empty a pipe and Send can keep its deadline.
    SetNonBlocking(inWrite.Get());
    SetNonBlocking(outRead.Get());
    SetNonBlocking(errRead.Get());
    // Taken before the fork so the child can tell whether its parent died before the death signal
    // was set; that signal would then never come.
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(Errno("fork", errno));
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::setpgid(0, 0);
        // Signal state is inherited through exec: give the peer the defaults.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal)
            ::sigaction(signal, &byDefault, nullptr);
        int error = 0;
        // dup2 leaves close-on-exec off on the copies, so 0, 1 and 2 survive exec while the
        // original pipe ends close.
        if (::dup2(inRead.Get(), STDIN_FILENO) < 0 || ::dup2(outWrite.Get(), STDOUT_FILENO) < 0 ||
            ::dup2(errWrite.Get(), STDERR_FILENO) < 0 ||
            (!workDir.empty() && ::chdir(workDir.c_str()) != 0)) {
            error = errno;
        } else {
            ::execve(program.c_str(), argv.data(), envp.data());
            error = errno;
        }
        [[maybe_unused]] const auto written = ::write(failWrite.Get(), &error, sizeof error);
        ::_exit(127);
    }

    // Both sides set the group, so it exists before either signals it.
    ::setpgid(pid, pid);
    FPid = pid;
    // The child's ends must close here as well: a copy of outWrite or errWrite left open would
    // hold off end-of-file for ever, and one of failWrite would block the read below.
    inRead.Reset();
    outWrite.Reset();
    errWrite.Reset();
    failWrite.Reset();
    int childError = 0;
    ssize_t got = 0;
    do {
        // Blocks until the child runs or fails. A successful exec closes the last write end and
        // gives 0 bytes; a failed step gives the whole int.
        got = ::read(failRead.Get(), &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof childError)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw std::runtime_error(Errno("TPeerLauncher: cannot start " + program, childError));
    }

    FInput = inWrite.Release();
    FOutput = outRead.Release();
    FError = errRead.Release();
    FWakeRead = wakeRead.Release();
    FWakeWrite = wakeWrite.Release();
    try {
        FReader = std::thread([this] { ReadLoop(); });
    } catch (...) {
        ::kill(-pid, SIGKILL);
        // No destructor runs for a half-built object, and there is no reader to reap the child, so
        // all of it is undone by hand.
        int status = 0;
        ::waitpid(pid, &status, 0);
        for (const int fd : {FInput, FOutput, FError, FWakeRead, FWakeWrite})
            ::close(fd);
        throw;
    }
}

TPeerLauncher::~TPeerLauncher() {
    // The order matters. Kill needs the reader still running to report the exit, the wake byte
    // ends the reader even when a process outside the group holds the output pipes open, and the
    // join comes before the closes so that no descriptor is closed while poll or read uses it.
    Kill();
    CloseInput();
    const char wake = 1;
    [[maybe_unused]] const auto written = ::write(FWakeWrite, &wake, 1);
    FReader.join();
    for (const int fd : {FOutput, FError, FWakeRead, FWakeWrite})
        ::close(fd);
}

void TPeerLauncher::ReadLoop() {
    std::string outPending, errPending;
    bool outOpen = true, errOpen = true, exited = false;
    char chunk[65536];

    // Reads what is there now; false once the pipe reached end-of-file.
    const auto drain = [&](int fd, TPeerStream stream, std::string& pending) {
        while (true) {
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got > 0) {
                TakeBytes(stream, pending, chunk, static_cast<std::size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            FlushPartial(stream, pending);
            return false;
        }
    };

    while (true) {
        pollfd fds[3] = {{outOpen ? FOutput : -1, POLLIN, 0},
                         {errOpen ? FError : -1, POLLIN, 0},
                         {FWakeRead, POLLIN, 0}};
        // The exit of a child does not wake poll, hence the short timeout. After the reaping there
        // is no exit left to look for, and the wait lasts until output or the wake byte comes.
        const int ready = ::poll(fds, 3, exited ? -1 : ExitPollMs);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && fds[2].revents != 0) break;  // the object is ending
        if (outOpen && fds[0].revents != 0)
            outOpen = drain(FOutput, TPeerStream::Stdout, outPending);
        if (errOpen && fds[1].revents != 0)
            errOpen = drain(FError, TPeerStream::Stderr, errPending);
        // The peer may close both streams and go on running. This releases the line waits while
        // WaitForExit keeps waiting.
        if (!outOpen && !errOpen) {
            const std::lock_guard lock(FLock);
            if (!FOutputEnded) {
                FOutputEnded = true;
                FChanged.notify_all();
            }
        }
        if (!exited) {
            int status = 0;
            if (::waitpid(FPid, &status, WNOHANG) == FPid) {
                exited = true;
                // What the peer wrote before it ended is in the pipes now:
                // take it before its exit is seen, so it is never missed.
                if (outOpen) outOpen = drain(FOutput, TPeerStream::Stdout, outPending);
                if (errOpen) errOpen = drain(FError, TPeerStream::Stderr, errPending);
                // A surviving helper can keep a pipe open, so an unfinished last line is handed
                // over now. This has to precede the lock below, because FlushPartial takes FLock
                // itself and the mutex is not recursive.
                FlushPartial(TPeerStream::Stdout, outPending);
                FlushPartial(TPeerStream::Stderr, errPending);
                const std::lock_guard lock(FLock);
                FExitCode = DecodeStatus(status);
                FOutputEnded = FOutputEnded || (!outOpen && !errOpen);
                FChanged.notify_all();
            }
        }
        if (exited && !outOpen && !errOpen) break;
    }
}

void TPeerLauncher::TakeBytes(TPeerStream stream, std::string& pending, const char* data,
                              std::size_t size) {
    // `pending` belongs to the reader thread and needs no lock. With "rea" pending, the bytes "dy
    // 80\r\nx" give the line "ready 80" and leave "x" for the next call.
    pending.append(data, size);
    std::vector<TPeerLine> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string text = pending.substr(start, end - start);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        lines.push_back({stream, std::move(text)});
    }
    pending.erase(0, start);
    // Checked after the complete lines are out, so it bounds only an unfinished one; the cut piece
    // becomes a line of its own and may exceed the limit by up to one chunk.
    if (pending.size() >= MaxLineSize) {
        lines.push_back({stream, std::move(pending)});
        pending.clear();
    }
    if (lines.empty()) return;
    const std::lock_guard lock(FLock);
    for (auto& line : lines)
        FLines.push_back(std::move(line));
    FChanged.notify_all();
}

void TPeerLauncher::FlushPartial(TPeerStream stream, std::string& pending) {
    if (pending.empty()) return;
    const std::lock_guard lock(FLock);
    FLines.push_back({stream, std::move(pending)});
    pending.clear();
    FChanged.notify_all();
}

// Looks at the lines captured earlier too, so two calls with the same match find the same line.
// `match` runs under FLock and must not call back into a method that takes it.
std::optional<std::string> TPeerLauncher::WaitForMatch(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds bound) {
    std::unique_lock lock(FLock);
    std::size_t scanned = 0;
    std::optional<std::string> found;
    FChanged.wait_for(lock, bound, [&] {
        for (; scanned < FLines.size(); ++scanned) {
            if (match(FLines[scanned].Text)) {
                found = FLines[scanned].Text;
                return true;
            }
        }
        // Tested after the lines, so a match in the peer's last output wins over its end.
        return FOutputEnded || FExitCode.has_value();
    });
    return found;
}

std::optional<std::string> TPeerLauncher::WaitForLine(std::string_view text,
                                                      std::chrono::milliseconds bound) {
    return WaitForMatch(
        [text](const std::string& line) { return line.find(text) != std::string::npos; }, bound);
}

std::optional<std::uint16_t> TPeerLauncher::WaitForPort(std::string_view pattern,
                                                        std::chrono::milliseconds bound) {
    const auto at = pattern.find("PORT");
    if (at == std::string_view::npos) {
        throw std::invalid_argument("WaitForPort: the pattern has no PORT");
    }
    // The pattern "ready PORT!" gives the prefix "ready " and the suffix "!". An empty suffix
    // accepts whatever text follows the port.
    const auto prefix = pattern.substr(0, at);
    const auto suffix = pattern.substr(at + 4);
    const auto line = WaitForMatch(
        [&](const std::string& text) { return MatchPort(text, prefix, suffix).has_value(); },
        bound);
    if (!line) return std::nullopt;
    return MatchPort(*line, prefix, suffix);
}

bool TPeerLauncher::Send(std::string_view bytes) {
    // Held during the whole write, so the bytes of two senders do not mix. The reader does not use
    // this lock and goes on emptying the output; otherwise a peer blocked on its own output might
    // never read.
    const std::lock_guard inputLock(FInputLock);
    if (FInput < 0) return false;
    // A peer that closed its input would raise SIGPIPE, which ends the test
    // program: keep it blocked in this thread and take it back if it came.
    sigset_t pipeOnly, previous;
    ::sigemptyset(&pipeOnly);
    ::sigaddset(&pipeOnly, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    const auto deadline = std::chrono::steady_clock::now() + DefaultBound;
    bool ok = true;
    while (ok && !bytes.empty()) {
        const ssize_t put = ::write(FInput, bytes.data(), bytes.size());
        if (put > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(put));
        } else if (put < 0 && errno == EINTR) {
            continue;
        } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The peer reads slowly; wait for room, but not for ever.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd entry{FInput, POLLOUT, 0};
            // A poll that times out leaves `ok` true; if the next write still finds the pipe full,
            // no time is left and the call fails.
            ok = left.count() > 0 && ::poll(&entry, 1, static_cast<int>(left.count())) >= 0;
        } else {
            ok = false;
        }
    }
    const timespec now{0, 0};
    // The zero timeout only collects what is pending. It has to run before the old mask returns,
    // or a pending SIGPIPE could be delivered then.
    while (::sigtimedwait(&pipeOnly, nullptr, &now) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

void TPeerLauncher::CloseInput() {
    const std::lock_guard inputLock(FInputLock);
    if (FInput >= 0) ::close(FInput);
    // The -1 makes a second call do nothing and later calls of Send return false.
    FInput = -1;
}

std::optional<int> TPeerLauncher::WaitForExit(std::chrono::milliseconds bound) {
    std::unique_lock lock(FLock);
    FChanged.wait_for(lock, bound, [this] { return FExitCode.has_value(); });
    return FExitCode;
}

void TPeerLauncher::SignalGroup(int signal) const {
    // The group outlives its leader while any member is left, and its id is
    // not handed out again until it is empty.
    ::kill(-FPid, signal);
}

void TPeerLauncher::Kill() {
    if (!WaitForExit(std::chrono::milliseconds(0))) {
        SignalGroup(SIGTERM);
        if (!WaitForExit(TermGrace)) {
            SignalGroup(SIGKILL);
            (void)WaitForExit(KillBound);
        }
    }
    // Members that outlived the leader (a browser's helpers, a shell's jobs).
    SignalGroup(SIGKILL);
}

std::vector<TPeerLine> TPeerLauncher::Lines() const {
    const std::lock_guard lock(FLock);
    return FLines;
}

std::vector<std::string> TPeerLauncher::Lines(TPeerStream stream) const {
    const std::lock_guard lock(FLock);
    std::vector<std::string> result;
    for (const auto& line : FLines) {
        if (line.Stream == stream) result.push_back(line.Text);
    }
    return result;
}

std::string TPeerLauncher::Transcript() const {
    const std::lock_guard lock(FLock);
    std::string text;
    for (const auto& line : FLines) {
        text += line.Stream == TPeerStream::Stderr ? "[err] " : "";
        text += line.Text;
        text += '\n';
    }
    return text;
}

std::uint16_t TPeerLauncher::FreePort() {
    const TFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) throw std::runtime_error(Errno("socket", errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error(Errno("bind 127.0.0.1:0", errno));
    }
    return ntohs(address.sin_port);
}

std::string TPeerLauncher::Which(const std::string& program) {
    const auto runnable = [](const std::string& path) {
        // Folders can pass the X_OK test as well, so the path must also be a regular file; stat
        // follows symbolic links.
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
               ::access(path.c_str(), X_OK) == 0;
    };
    if (program.find('/') != std::string::npos) return runnable(program) ? program : std::string();
    const char* path = std::getenv("PATH");
    std::string list = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    // Added at the end, so a program found on the user's PATH comes first.
    list += ":/usr/local/sbin:/usr/sbin:/sbin";
    std::stringstream folders(list);
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (folder.empty()) continue;
        const std::string candidate = folder + "/" + program;
        if (runnable(candidate)) return candidate;
    }
    return {};
}

bool PythonHasModule(const std::string& python, const std::string& module) {
    if (TPeerLauncher::Which(python).empty()) return false;
    TPeerLauncher probe({{python, "-c", "import " + module}, {}, {}});
    // At the bound the result is nullopt, which does not equal 0, and the destructor ends the
    // probe.
    return probe.WaitForExit(ProbeBound) == 0;
}

}  // namespace qvt::test
