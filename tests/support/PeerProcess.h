// A peer program for interop tests (a Python or Node script, a command-line
// client), started by the test and always ended by it: the destructor kills
// it, and the system kills it too when the thread that started it ends.
// Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qvt::test {

class TPeerProcess {
public:
    /**
     * Starts `argv[0]` (a path, not searched) with the arguments. Its standard
     * output is a pipe read by `ReadLine`; its standard error is the test's.
     * Throws std::runtime_error when the program cannot be started.
     */
    explicit TPeerProcess(const std::vector<std::string>& argv);
    ~TPeerProcess();
    TPeerProcess(const TPeerProcess&) = delete;
    TPeerProcess& operator=(const TPeerProcess&) = delete;

    /// The next line of the peer's output without its line end, or nullopt
    /// when none came within `bound` (or the output ended).
    [[nodiscard]] std::optional<std::string> ReadLine(std::chrono::milliseconds bound);

    /// The exit code (128 + signal number when a signal ended it), or nullopt
    /// when the peer still runs after `bound`.
    [[nodiscard]] std::optional<int> WaitExit(std::chrono::milliseconds bound);

    /// Ends the peer now (SIGKILL) and reaps it; no-op once it has exited.
    void Kill();

private:
    pid_t FPid = -1;
    int FOutput = -1;      // read end of the peer's standard output
    std::string FPending;  // output read past the last line returned
    std::optional<int> FExitCode;
};

/// True when `python` runs and can import `module` (bounded wait).
[[nodiscard]] bool PythonHasModule(const std::string& python, const std::string& module);

}  // namespace qvt::test
