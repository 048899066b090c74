#include "core/qvtBase_SharedEvent.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qvt {
namespace {

using TTextEvent = std::function<void(const std::string& aText, std::string& aSeen)>;

// A slot reads like a `std::function` member: empty, set, called, cleared.
TEST(TqvtSharedEvent, SetTestedCalledAndClearedLikeAFunction) {
    TqvtSharedEvent<TTextEvent> slot;
    EXPECT_FALSE(slot);
    slot = TTextEvent();  // an empty function sets nothing
    EXPECT_FALSE(slot);
    slot = [](const std::string& aText, std::string& aSeen) { aSeen = "got " + aText; };
    ASSERT_TRUE(slot);
    std::string seen;
    slot("a", seen);
    EXPECT_EQ(seen, "got a");
    slot = nullptr;
    EXPECT_FALSE(slot);
}

// Copies share one handler; setting one slot on its own leaves the others
// with the shared one, and the handler lives while any slot holds it.
TEST(TqvtSharedEvent, CopiesShareAndASlotSetOnItsOwnKeepsItToItself) {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    TqvtSharedEvent<TTextEvent> shared = [alive](const std::string&, std::string& aSeen) {
        aSeen = "shared";
    };
    alive.reset();
    TqvtSharedEvent<TTextEvent> first = shared;
    TqvtSharedEvent<TTextEvent> second = shared;
    EXPECT_TRUE(first.SharesWith(second));
    second = [](const std::string&, std::string& aSeen) { aSeen = "own"; };
    EXPECT_FALSE(first.SharesWith(second));
    std::string seen;
    first("", seen);
    EXPECT_EQ(seen, "shared");
    second("", seen);
    EXPECT_EQ(seen, "own");
    shared = nullptr;
    EXPECT_FALSE(watch.expired());  // `first` still holds it
    first = nullptr;
    EXPECT_TRUE(watch.expired());
}

// Slots that share a handler are copied, called and dropped on many threads.
TEST(TqvtSharedEvent, ThreadsCopyCallAndDropSharedSlots) {
    TqvtSharedEvent<TTextEvent> shared = [](const std::string& aText, std::string& aSeen) {
        aSeen = aText;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&shared] {
            for (int i = 0; i < 1000; ++i) {
                const TqvtSharedEvent<TTextEvent> copy = shared;
                std::string seen;
                copy("x", seen);
                EXPECT_EQ(seen, "x");
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
}

}  // namespace
}  // namespace qvt
