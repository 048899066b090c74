// The threads that start, stop and restart a component on its behalf, so
// that the caller returns at once; one type for the servers and the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qvt {

/// What one command thread does; the watchdog's own give way to a stop.
enum class TqvtThreadCommand : std::uint8_t {
    Start,
    Stop,
    Restart,
    WatchDogStart,
    WatchDogRestart
};

/// Started by the watchdog rather than by the application.
[[nodiscard]] constexpr bool IsWatchDogCommand(TqvtThreadCommand aCommand) {
    return aCommand == TqvtThreadCommand::WatchDogStart ||
           aCommand == TqvtThreadCommand::WatchDogRestart;
}

/// Ends with the component active (every command but a stop).
[[nodiscard]] constexpr bool CommandStarts(TqvtThreadCommand aCommand) {
    return aCommand != TqvtThreadCommand::Stop;
}

/// Stops the component first (a stop and both restarts).
[[nodiscard]] constexpr bool CommandStops(TqvtThreadCommand aCommand) {
    return aCommand == TqvtThreadCommand::Stop || aCommand == TqvtThreadCommand::Restart ||
           aCommand == TqvtThreadCommand::WatchDogRestart;
}

/**
 * Runs each command in a thread of its own with the work given at
 * construction. Finished threads are joined when the next one starts, the
 * rest by `JoinAll` (and the destructor); a thread that joins its own kind
 * leaves itself to end on its own. Any thread may run a command.
 */
class TqvtCommandThreads {
public:
    using TWork = std::function<void(TqvtThreadCommand)>;
    /**
     * `aRefuse`, when given, is asked under the list's lock before a thread
     * starts: a component that is going away starts none, and `JoinAll`
     * after it said so finds every thread that did start.
     */
    explicit TqvtCommandThreads(TWork aWork, std::function<bool()> aRefuse = {});
    ~TqvtCommandThreads() { JoinAll(); }
    TqvtCommandThreads(const TqvtCommandThreads&) = delete;
    TqvtCommandThreads& operator=(const TqvtCommandThreads&) = delete;

    /// Starts the thread of `aCommand` and returns at once; false when refused.
    bool Run(TqvtThreadCommand aCommand);
    /// Waits for every thread; in the main thread it serves the main-thread queue meanwhile.
    void JoinAll();

private:
    struct TThread {
        std::thread Thread;
        std::shared_ptr<std::atomic<bool>> Done;
    };
    static void Join(std::vector<TThread>& aThreads);

    TWork FWork;
    std::function<bool()> FRefuse;
    std::mutex FLock;
    std::vector<TThread> FThreads;  // under FLock
};

}  // namespace qvt
