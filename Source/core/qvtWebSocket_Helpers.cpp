#include "core/qvtWebSocket_Helpers.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/codec/qvtBase_Helpers.h"
#include "core/codec/qvtWebSocket_Const.h"
#include "net/qvtNet_ThreadWait.h"

namespace qvt {

namespace {

/// A synchronized call's completion, shared by the waiting caller and the
/// main thread that runs it.
struct TSyncResult {
    bool Done = false;  // guarded by TMainQueue::FMutex
    std::exception_ptr Error;
};

struct TQueued {
    TThreadMethod Method;
    std::shared_ptr<TSyncResult> Sync;  // null for a queued (fire-and-forget) call
};

class TMainQueue {
public:
    TMainQueue() : FMainThread(std::this_thread::get_id()) {}

    [[nodiscard]] bool IsMain() const { return std::this_thread::get_id() == FMainThread; }

    /// Appends a call; runs the wake hook (outside the lock) when the queue was empty.
    void Push(TQueued entry) {
        std::function<void()> hook;
        {
            std::lock_guard guard(FMutex);
            const bool wasEmpty = FQueue.empty();
            FQueue.push_back(std::move(entry));
            if (wasEmpty) hook = FWakeHook;
        }
        FCond.notify_all();
        if (hook) hook();
    }

    void WaitDone(const std::shared_ptr<TSyncResult>& sync) {
        std::unique_lock lock(FMutex);
        FDoneCond.wait(lock, [&sync] { return sync->Done; });
    }

    /**
     * Main thread: waits until a call is queued, `stop()` holds (checked under
     * the lock) or `deadline` passes, then runs the calls that were queued at
     * that moment, one at a time from the front, so that the order holds even
     * when a call re-enters `CheckSynchronize`. Returns whether any ran. An
     * exception of a queued call leaves the rest queued and propagates.
     */
    template <class TStop>
    bool Serve(std::chrono::steady_clock::time_point deadline, TStop stop) {
        std::size_t pending = 0;
        {
            std::unique_lock lock(FMutex);
            FCond.wait_until(lock, deadline, [&] { return !FQueue.empty() || stop(); });
            pending = FQueue.size();
        }
        bool ran = false;
        for (; pending > 0; --pending) {
            TQueued entry;
            {
                std::lock_guard guard(FMutex);
                if (FQueue.empty()) break;
                entry = std::move(FQueue.front());
                FQueue.pop_front();
            }
            ran = true;
            if (!entry.Sync) {
                entry.Method();
                continue;
            }
            std::exception_ptr error;
            try {
                entry.Method();
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard guard(FMutex);
                entry.Sync->Error = error;
                entry.Sync->Done = true;
            }
            FDoneCond.notify_all();
        }
        return ran;
    }

    /// Wakes a main thread waiting in `Serve` so that it re-checks its stop test.
    void Wake() {
        { std::lock_guard guard(FMutex); }
        FCond.notify_all();
    }

    std::mutex& Mutex() { return FMutex; }

    void SetWakeHook(std::function<void()> hook) {
        std::lock_guard guard(FMutex);
        FWakeHook = std::move(hook);
    }

private:
    const std::thread::id FMainThread;
    std::mutex FMutex;
    std::condition_variable FCond;      // queue became non-empty, or a stop test changed
    std::condition_variable FDoneCond;  // a synchronized call finished
    std::deque<TQueued> FQueue;
    std::function<void()> FWakeHook;
};

TMainQueue& MainQueue() {
    static TMainQueue queue;
    return queue;
}

// Built during static initialisation, which runs in the main thread: that is
// how the queue learns which thread is the main one.
[[maybe_unused]] const bool GMainQueueReady = (MainQueue(), true);

/// The networking layer's waits for its threads, in the main thread: the
/// queue is served until `done` holds. An exception of a queued method has
/// no caller to go to in the middle of a stop; it is queued again, to reach
/// the main thread's next `CheckSynchronize`.
void ServeMainUntil(const std::function<bool()>& done) {
    TMainQueue& queue = MainQueue();
    std::exception_ptr firstError;
    while (!done()) {
        try {
            // The bound only keeps the deadline arithmetic finite; the
            // networking layer wakes us as soon as `done` may hold.
            queue.Serve(std::chrono::steady_clock::now() + std::chrono::seconds(1), done);
        } catch (...) {
            if (!firstError) firstError = std::current_exception();
        }
    }
    if (firstError) queue.Push({[firstError] { std::rethrow_exception(firstError); }, nullptr});
}

[[maybe_unused]] const bool GThreadWaiterReady =
    (SetThreadWaiter(
         {[] { return MainQueue().IsMain(); }, ServeMainUntil, [] { MainQueue().Wake(); }}),
     true);

}  // namespace

std::uint64_t GetTicks() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint32_t TicksElapsed(std::uint32_t start, std::uint32_t now) {
    // Unsigned subtraction is modulo 2^32: it measures across a wrap as well.
    return now - start;
}

bool IsMainThread() {
    return MainQueue().IsMain();
}

void QueueToMainThread(TThreadMethod method) {
    TMainQueue& queue = MainQueue();
    if (queue.IsMain()) {
        method();
        return;
    }
    queue.Push({std::move(method), nullptr});
}

void SynchronizeWithMainThread(TThreadMethod method) {
    TMainQueue& queue = MainQueue();
    if (queue.IsMain()) {
        method();
        return;
    }
    auto sync = std::make_shared<TSyncResult>();
    queue.Push({std::move(method), sync});
    queue.WaitDone(sync);
    if (sync->Error) std::rethrow_exception(sync->Error);
}

bool CheckSynchronize(std::chrono::milliseconds timeout) {
    TMainQueue& queue = MainQueue();
    if (!queue.IsMain()) throw std::logic_error(MsgNotMainThread);
    const auto deadline = std::chrono::steady_clock::now() + std::max(timeout, timeout.zero());
    return queue.Serve(deadline, [] { return false; });
}

void SetMainThreadWakeHook(std::function<void()> hook) {
    MainQueue().SetWakeHook(std::move(hook));
}

void WaitForThread(std::thread& thread) {
    if (!thread.joinable()) return;
    TMainQueue& queue = MainQueue();
    if (!queue.IsMain()) {
        thread.join();
        return;
    }
    // std::thread has no timed join, so a helper joins and signals; the main
    // thread serves the queue until then. The helper is joined before we
    // return, also when a queued call throws.
    bool finished = false;  // guarded by the queue's mutex
    std::thread joiner([&] {
        thread.join();
        {
            std::lock_guard guard(queue.Mutex());
            finished = true;
        }
        queue.Wake();
    });
    std::exception_ptr firstError;
    for (;;) {
        {
            std::lock_guard guard(queue.Mutex());
            if (finished) break;
        }
        try {
            // The bound only keeps the deadline arithmetic finite; the joiner
            // wakes us as soon as it is done.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            queue.Serve(deadline, [&finished] { return finished; });
        } catch (...) {
            if (!firstError) firstError = std::current_exception();
        }
    }
    joiner.join();
    if (firstError) std::rethrow_exception(firstError);
}

namespace detail {

std::string LocalTimeMillisText(const char* format, const char* separator) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return FormatText("%s%s%03d", text, separator, static_cast<int>(millis));
}

std::string PingTimeStampText() {
    return LocalTimeMillisText("%Y%m%d%H%M%S");
}

}  // namespace detail

}  // namespace qvt
