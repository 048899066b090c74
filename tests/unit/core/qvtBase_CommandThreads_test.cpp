/*
 * Checks how thread commands are classified and that a command handed to the runner executes on a
 * thread of its own. The runner tests pass in a callback that records what ran, call Run, and read
 * the record only after JoinAll or after a flag set by the callback. The recorded state is shared
 * between threads, so it is atomic or guarded by a mutex, and it is declared before the runner so
 * that it outlives the threads using it.
 */
#include "core/qvtBase_CommandThreads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qvt {
namespace {

TEST(TqvtThreadCommand, SaysWhatEachCommandDoes) {
    // The three answers are independent: a restart both stops and starts, and the watchdog
    // variants answer like their plain counterparts with the third flag added.
    struct TRow {
        TqvtThreadCommand Command;
        bool Starts;
        bool Stops;
        bool WatchDog;
    } const rows[] = {
        {TqvtThreadCommand::Start, true, false, false},
        {TqvtThreadCommand::Stop, false, true, false},
        {TqvtThreadCommand::Restart, true, true, false},
        {TqvtThreadCommand::WatchDogStart, true, false, true},
        {TqvtThreadCommand::WatchDogRestart, true, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.Command));
        EXPECT_EQ(CommandStarts(row.Command), row.Starts);
        EXPECT_EQ(CommandStops(row.Command), row.Stops);
        EXPECT_EQ(IsWatchDogCommand(row.Command), row.WatchDog);
    }
}

// Each command runs once, in a thread other than the caller's; JoinAll
// returns only after all of them ran.
TEST(TqvtCommandThreads, RunsEachCommandOnceInAThreadOfItsOwn) {
    std::mutex lock;
    std::vector<TqvtThreadCommand> ran;
    bool inCaller = false;
    const auto caller = std::this_thread::get_id();
    TqvtCommandThreads threads([&](TqvtThreadCommand aCommand) {
        std::lock_guard guard(lock);
        ran.push_back(aCommand);
        inCaller = inCaller || std::this_thread::get_id() == caller;
    });
    const TqvtThreadCommand commands[] = {TqvtThreadCommand::Start, TqvtThreadCommand::Stop,
                                          TqvtThreadCommand::Restart};
    for (const auto command : commands)
        EXPECT_TRUE(threads.Run(command));
    threads.JoinAll();
    std::lock_guard guard(lock);
    EXPECT_EQ(ran.size(), 3u);
    // The threads may run in any order, so the check counts each command instead of comparing
    // sequences.
    for (const auto command : commands)
        EXPECT_EQ(std::count(ran.begin(), ran.end(), command), 1);
    EXPECT_FALSE(inCaller);
}

// Once the owner says it is going away, no thread starts.
TEST(TqvtCommandThreads, StartsNoThreadOnceRefused) {
    std::atomic<int> runs{0};
    std::atomic<bool> closing{false};
    TqvtCommandThreads threads([&](TqvtThreadCommand) { ++runs; }, [&] { return closing.load(); });
    EXPECT_TRUE(threads.Run(TqvtThreadCommand::Start));
    // The first command was accepted before this point, so it still runs even if its thread gets
    // going only after the flag is set.
    closing = true;
    EXPECT_FALSE(threads.Run(TqvtThreadCommand::Stop));
    threads.JoinAll();
    EXPECT_EQ(runs.load(), 1);
}

// A command whose work ends its own list (a component destroyed from its
// own stop thread) neither deadlocks nor outlives what it uses.
TEST(TqvtCommandThreads, AThreadThatEndsItsOwnListReturns) {
    std::atomic<bool> finished{false};
    // The callback holds this pointer by value, so the slot it empties stays valid while it runs.
    auto owner = std::make_shared<std::unique_ptr<TqvtCommandThreads>>();
    std::mutex ownerLock;
    {
        // Held until Run has returned. Without it the new thread could destroy the list while Run
        // is still using it.
        std::lock_guard guard(ownerLock);
        *owner = std::make_unique<TqvtCommandThreads>([&, owner](TqvtThreadCommand) {
            std::unique_ptr<TqvtCommandThreads> self;
            {
                std::lock_guard guard(ownerLock);
                // Only the move needs the lock; the list is destroyed after the lock is released.
                self = std::move(*owner);
            }
            self.reset();  // joins every thread but this one
            finished = true;
        });
        (*owner)->Run(TqvtThreadCommand::Stop);
    }
    // The list is gone by the time the flag is set, so there is nothing to join. The bound turns a
    // deadlock into a failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!finished && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace qvt
