/*
 * Runs posted jobs one at a time on a thread of its own. Post queues a job under the lock and
 * wakes Run, which moves it out and runs it with the lock released, so posting does not wait for a
 * running job and a job may post others. Stop sets the flag, empties the queue and joins the
 * thread.
 */
#include "ProgramWorker.h"

#include <utility>

namespace qvt {

// FThread is the last member declared, so the lock, queue and flag exist before Run uses them.
TProgramWorker::TProgramWorker() : FThread([this] { Run(); }) {}

TProgramWorker::~TProgramWorker() {
    Stop();
}

void TProgramWorker::Post(std::function<void()> aJob) {
    {
        std::lock_guard guard(FLock);
        if (FStopping) return;
        FJobs.push_back(std::move(aJob));
    }
    FChanged.notify_one();
}

void TProgramWorker::Stop() {
    {
        std::lock_guard guard(FLock);
        FStopping = true;
        FJobs.clear();
    }
    FChanged.notify_one();
    // The check lets the destructor call Stop again after an earlier one. A job must not call
    // Stop, as the thread would then join itself.
    if (FThread.joinable()) FThread.join();
}

void TProgramWorker::Run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(FLock);
            FChanged.wait(lock, [this] { return FStopping || !FJobs.empty(); });
            if (FStopping) return;
            job = std::move(FJobs.front());
            FJobs.pop_front();
        }
        try {
            job();
        } catch (...) {  // NOLINT(bugprone-empty-catch): the job reports its own failures
        }
    }
}

}  // namespace qvt
