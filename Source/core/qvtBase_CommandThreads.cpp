#include "core/qvtBase_CommandThreads.h"

#include <utility>

#include "core/qvtWebSocket_Helpers.h"

namespace qvt {

TqvtCommandThreads::TqvtCommandThreads(TWork aWork, std::function<bool()> aRefuse)
    : FWork(std::move(aWork)), FRefuse(std::move(aRefuse)) {}

bool TqvtCommandThreads::Run(TqvtThreadCommand aCommand) {
    std::vector<TThread> finished;
    {
        std::lock_guard guard(FLock);
        std::erase_if(FThreads, [&](TThread& entry) {
            if (!entry.Done->load()) return false;
            finished.push_back(std::move(entry));
            return true;
        });
    }
    // Threads that finished are joined here, so that none lingers; they end
    // at once, so no main-thread queue needs serving meanwhile.
    for (auto& entry : finished)
        entry.Thread.join();
    std::lock_guard guard(FLock);
    if (FRefuse && FRefuse()) return false;
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread holds its own copy of the work: one that ends its component
    // (and so this list) from inside still returns from it safely.
    std::thread thread([work = FWork, aCommand, done] {
        work(aCommand);
        done->store(true);
    });
    FThreads.push_back({std::move(thread), std::move(done)});
    return true;
}

void TqvtCommandThreads::JoinAll() {
    std::vector<TThread> threads;
    {
        std::lock_guard guard(FLock);
        threads.swap(FThreads);
    }
    Join(threads);
}

void TqvtCommandThreads::Join(std::vector<TThread>& aThreads) {
    for (auto& entry : aThreads) {
        if (entry.Thread.get_id() == std::this_thread::get_id()) {
            // A command that stops its own component ends on its own.
            entry.Thread.detach();
            continue;
        }
        // A stop thread waits for connection threads that may be waiting for
        // the main thread: in the main thread the queue is served meanwhile.
        try {
            WaitForThread(entry.Thread);
        } catch (...) {
            // A queued method of the application failed meanwhile; the
            // threads are joined all the same, and nobody is left to tell.
        }
    }
}

}  // namespace qvt
