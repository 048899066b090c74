// One background thread that runs a window's long jobs in the order they
// were posted, so that network writes never hold up the window's own thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qvt {

class TProgramWorker {
public:
    TProgramWorker();
    /// `Stop`.
    ~TProgramWorker();
    TProgramWorker(const TProgramWorker&) = delete;
    TProgramWorker& operator=(const TProgramWorker&) = delete;

    /// Runs `aJob` after the jobs posted before it; nothing once stopped. A
    /// job reports its own failures: an exception that leaves it is dropped.
    void Post(std::function<void()> aJob);
    /// Drops the jobs not yet started and waits for the one running.
    void Stop();

private:
    void Run();

    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<std::function<void()>> FJobs;  // under FLock
    bool FStopping = false;                   // under FLock
    std::thread FThread;
};

}  // namespace qvt
