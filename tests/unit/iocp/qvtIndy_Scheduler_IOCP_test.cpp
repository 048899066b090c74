// The completion-port scheduler and its yarns, without sockets: the order of
// a task's steps, the count of yarns whose task is not over, and a shutdown
// that waits for the last of them.
#include "iocp/qvtIndy_Scheduler_IOCP.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "net/qvtNet_Scheduler.h"
#include "support/WaitUntil.h"

namespace qvt {
namespace {

// A task that answers its steps from a script and writes down each one:
// "B" before-run, "R" run, "A" after-run.
class TScriptedTask : public TqvtSteppedTask {
public:
    TScriptedTask(bool starts, int runs) : FStarts(starts), FRuns(runs) {}

    bool BeforeRun() override {
        Log += "B";
        return FStarts;
    }
    bool Run() override {
        Log += "R";
        return --FRuns > 0;
    }
    void AfterRun() override { Log += "A"; }
    [[nodiscard]] std::shared_ptr<TqvtIOHandlerSocket> IOHandler() const override {
        return nullptr;
    }

    std::string Log;

private:
    bool FStarts;
    int FRuns;  // runs until the task is over
};

TEST(IOCPYarn, FirstCallStartsTheTaskEachCallRunsOneStepAndTheEndComesOnce) {
    struct TCase {
        const char* Name;
        bool Starts;
        int Runs;
        int Calls;
        std::string Log;
    };
    const TCase rows[] = {
        {"three steps", true, 3, 5, "BRRRA"},
        {"one step", true, 1, 1, "BRA"},
        {"steps left", true, 10, 3, "BRRR"},
        {"ends before its first step", false, 3, 4, "BA"},
    };
    for (const TCase& row : rows) {
        SCOPED_TRACE(row.Name);
        TqvtIdSchedulerOfIOCP scheduler;
        scheduler.Init();
        const auto yarn = scheduler.AcquireYarn();
        ASSERT_NE(yarn, nullptr);
        EXPECT_EQ(yarn->ThreadId(), -1) << "no worker before the first unit";
        auto task = std::make_shared<TScriptedTask>(row.Starts, row.Runs);
        scheduler.StartYarn(yarn, task);
        EXPECT_EQ(task->Log, "") << "starting a yarn runs nothing";
        for (int i = 0; i < row.Calls; ++i)
            yarn->ExecuteTask();
        EXPECT_EQ(task->Log, row.Log);
        const bool over = row.Log.back() == 'A';
        EXPECT_EQ(yarn->Finished(), over);
        EXPECT_EQ(yarn->Task() == nullptr, over) << "an ended yarn lets its task go";
        EXPECT_EQ(scheduler.ActiveYarns(), over ? 0U : 1U);
        if (!over) scheduler.TerminateYarn(yarn);
        EXPECT_EQ(scheduler.ActiveYarns(), 0U);
    }
}

TEST(IOCPYarn, WithoutATaskAStepDoesNothing) {
    TqvtIdSchedulerOfIOCP scheduler;
    const auto yarn = scheduler.AcquireYarn();
    yarn->ExecuteTask();
    EXPECT_FALSE(yarn->Finished());
    // The task that comes later still gets its first step.
    auto task = std::make_shared<TScriptedTask>(true, 2);
    scheduler.StartYarn(yarn, task);
    yarn->ExecuteTask();
    EXPECT_EQ(task->Log, "BR");
    scheduler.TerminateYarn(yarn);
}

TEST(IOCPScheduler, RunsNoThreadsAndShutdownWaitsForTheLastTask) {
    TqvtIdSchedulerOfIOCP scheduler;
    scheduler.Init();
    EXPECT_TRUE(scheduler.RunsSteps());
    EXPECT_FALSE(scheduler.Schedule([] {})) << "whole-thread tasks are not run here";
    EXPECT_FALSE(scheduler.ScheduleSteps(std::make_shared<TScriptedTask>(true, 1)))
        << "a task without a completion-port handler";

    const auto first = scheduler.AcquireYarn();
    const auto second = scheduler.AcquireYarn();
    auto task = std::make_shared<TScriptedTask>(true, 2);
    scheduler.StartYarn(first, task);
    EXPECT_EQ(scheduler.ActiveYarns(), 2U);
    scheduler.TerminateYarn(second);
    scheduler.TerminateYarn(second);
    EXPECT_EQ(scheduler.ActiveYarns(), 1U) << "a yarn is let go once";

    std::atomic<bool> stopped{false};
    auto shutdown = std::async(std::launch::async, [&] {
        scheduler.Shutdown();
        stopped.store(true);
    });
    // No yarn is made once the shutdown began; one made before it is let go
    // at once, so the shutdown does not wait for it.
    ASSERT_TRUE(test::WaitUntil([&] {
        const auto yarn = scheduler.AcquireYarn();
        if (!yarn) return true;
        scheduler.TerminateYarn(yarn);
        return false;
    }));
    EXPECT_FALSE(stopped.load());
    first->ExecuteTask();
    first->ExecuteTask();  // the task's last step
    shutdown.get();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(task->Log, "BRRA");

    scheduler.Init();
    const auto again = scheduler.AcquireYarn();
    EXPECT_NE(again, nullptr) << "a new start makes yarns again";
    scheduler.TerminateYarn(again);
}

}  // namespace
}  // namespace qvt
