/*
 * Runs one child program with its standard output on a pipe, without a thread of its own. Output
 * is read only inside ReadLine, into FPending, and the exit is noticed only inside WaitExit or
 * Kill, whichever first reaps the child and stores FExitCode. No lock guards this state, so calls
 * must not overlap. The destructor kills a child not yet reaped, then closes the pipe.
 */
#include "PeerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace qvt::test {

namespace {

std::optional<int> DecodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return std::nullopt;
}

}  // namespace

TPeerProcess::TPeerProcess(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("TPeerProcess: no program");
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    // Built before fork: the child may only make async-signal-safe calls.
    std::vector<char*> args;
    // These point into `argv`, which outlives the fork; execv takes non-const pointers but does
    // not change the strings.
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // The peer must not outlive a test that crashed or was killed.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, and then no death signal would come.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    FPid = pid;
    FOutput = pipeEnds[0];
}

TPeerProcess::~TPeerProcess() {
    Kill();
    if (FOutput >= 0) ::close(FOutput);
}

std::optional<std::string> TPeerProcess::ReadLine(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
        // Buffered text is searched before the time left is checked, so a line already there is
        // returned even with a zero bound. From "a\r\nb" it returns "a" and keeps "b".
        const auto end = FPending.find('\n');
        if (end != std::string::npos) {
            std::string line = FPending.substr(0, end);
            FPending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd entry{FOutput, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t got = ::read(FOutput, chunk, sizeof chunk);
        if (got <= 0) return std::nullopt;
        FPending.append(chunk, static_cast<std::size_t>(got));
    }
}

std::optional<int> TPeerProcess::WaitExit(std::chrono::milliseconds bound) {
    // A child can be reaped only once, so a known code is answered from FExitCode.
    if (FExitCode || FPid < 0) return FExitCode;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(FPid, &status, WNOHANG);
        if (done == FPid) {
            FExitCode = DecodeStatus(status);
            return FExitCode;
        }
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void TPeerProcess::Kill() {
    // After the reaping the system may give the number to another process, so it must not be
    // signalled again.
    if (FPid < 0 || FExitCode) return;
    ::kill(FPid, SIGKILL);
    int status = 0;
    while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    FExitCode = DecodeStatus(status);
}

bool PythonHasModule(const std::string& python, const std::string& module) {
    if (::access(python.c_str(), X_OK) != 0) return false;
    TPeerProcess probe({python, "-c", "import " + module});
    // A failed import makes the interpreter exit with 1; a probe still running at the bound gives
    // nullopt and is killed by its destructor.
    const auto code = probe.WaitExit(std::chrono::seconds(30));
    return code && *code == 0;
}

}  // namespace qvt::test
