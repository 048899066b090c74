#include "core/qvtBase_Classes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace qvt {
namespace {

struct TItem {
    int Value = 0;
};

using TList = TqvtThreadList<TItem>;

TEST(TqvtCriticalSection, IsReentrantAndExcludesOtherThreads) {
    TqvtCriticalSection section;
    section.Acquire();
    section.Acquire();
    ASSERT_TRUE(section.TryAcquire());  // held by this thread: enters again
    auto otherTry = [&section] {
        bool entered = true;
        std::thread other([&] {
            entered = section.TryAcquire();
            if (entered) section.Release();
        });
        other.join();
        return entered;
    };
    section.Release();
    section.Release();
    EXPECT_FALSE(otherTry());  // still held once
    section.Release();
    EXPECT_TRUE(otherTry());
}

TEST(TqvtThreadList, AddFollowsTheDuplicatesPolicy) {
    struct Row {
        const char* Name;
        TDuplicates Policy;
        std::size_t CountAfter;
        bool Throws;
    };
    const Row rows[] = {
        {"default ignores", dupIgnore, 1, false},
        {"accept keeps both", dupAccept, 2, false},
        {"error refuses", dupError, 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TList list;
        if (row.Policy != dupIgnore) list.Duplicates = row.Policy;
        auto item = std::make_shared<TItem>();
        list.Add(item);
        if (row.Throws) {
            char address[32];
            std::snprintf(address, sizeof address, "%" PRIXPTR,
                          reinterpret_cast<std::uintptr_t>(item.get()));
            try {
                list.Add(item);
                ADD_FAILURE() << "no EListError";
            } catch (const EListError& e) {
                EXPECT_EQ(e.what(),
                          "List does not allow duplicates ($0" + std::string(address) + ")");
            }
        } else {
            list.Add(item);
        }
        auto& items = list.LockList();
        EXPECT_EQ(items.size(), row.CountAfter);
        list.UnlockList();
        // A different item is never a duplicate.
        list.Add(std::make_shared<TItem>());
        EXPECT_EQ(list.LockList().size(), row.CountAfter + 1);
        list.UnlockList();
    }
}

TEST(TqvtThreadList, DeleteRemoveAndTheKeyedFormsAgree) {
    TList list;
    auto a = std::make_shared<TItem>(TItem{1});
    auto b = std::make_shared<TItem>(TItem{2});
    auto c = std::make_shared<TItem>(TItem{3});
    list.AddKey(a, "ka");
    list.Add(b);
    list.AddKey(c, "kc");
    EXPECT_EQ(list.GetValue("ka"), nullptr);  // the key is never stored
    EXPECT_EQ(list.GetValue("missing"), nullptr);

    list.DeleteKey(1, "ignored");
    {
        TList::TLocked items(list);
        ASSERT_EQ(items->size(), 2u);
        EXPECT_EQ((*items)[0], a);
        EXPECT_EQ((*items)[1], c);
    }
    for (std::size_t bad : {std::size_t{2}, std::size_t{100}}) {
        SCOPED_TRACE(bad);
        try {
            list.Delete(bad);
            ADD_FAILURE() << "no EListError";
        } catch (const EListError& e) {
            EXPECT_EQ(e.what(), "List index out of bounds (" + std::to_string(bad) + ")");
        }
        EXPECT_THROW(list.DeleteKey(bad, "k"), EListError);
    }
    list.Remove(b.get());  // absent: no error
    list.Remove(a.get());
    EXPECT_FALSE(list.IsEmpty());
    list.Delete(0);
    EXPECT_TRUE(list.IsEmpty());
    // The list never owned the items.
    EXPECT_EQ(a->Value, 1);
    EXPECT_EQ(c.use_count(), 1);
}

TEST(TqvtThreadList, RemoveTakesTheFirstOfDuplicates) {
    TList list;
    list.Duplicates = dupAccept;
    auto a = std::make_shared<TItem>();
    auto b = std::make_shared<TItem>();
    list.Add(a);
    list.Add(b);
    list.Add(a);
    list.Remove(a.get());
    TList::TLocked items(list);
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0], b);
    EXPECT_EQ((*items)[1], a);
}

TEST(TqvtThreadList, ListTypeReadsOnlyThreadWhateverIsWritten) {
    TList list;
    for (TqvtThreadListType type : {tdlThreadDictionary, tdlOnlyThread, tdlOnlyDictionary}) {
        list.SetListType(type);
        EXPECT_EQ(list.ListType(), tdlOnlyThread);
    }
}

TEST(TqvtThreadList, ClearEmptiesAndIsEmptyFollowsLockedChanges) {
    TList list;
    EXPECT_TRUE(list.IsEmpty());
    list.Add(std::make_shared<TItem>());
    list.Add(std::make_shared<TItem>());
    EXPECT_FALSE(list.IsEmpty());
    list.Clear();
    EXPECT_TRUE(list.IsEmpty());
    list.LockList().push_back(std::make_shared<TItem>());  // changed directly
    list.UnlockList();
    EXPECT_FALSE(list.IsEmpty());
}

// Code that holds LockList may call the list's own operations (the lock is
// re-entrant) while other threads stay out until UnlockList.
TEST(TqvtThreadList, LockListIsReentrantAndExcludesOtherThreads) {
    TList list;
    auto& items = list.LockList();
    list.Add(std::make_shared<TItem>());
    list.Add(std::make_shared<TItem>());
    EXPECT_EQ(items.size(), 2u);
    list.Delete(0);
    EXPECT_EQ(items.size(), 1u);

    std::atomic<bool> otherEntered{true};
    std::thread other([&] {
        otherEntered = list.Lock().TryAcquire();
        if (otherEntered) list.Lock().Release();
    });
    other.join();
    EXPECT_FALSE(otherEntered);
    list.UnlockList();

    std::thread after([&] { list.Add(std::make_shared<TItem>()); });
    after.join();
    EXPECT_EQ(list.LockList().size(), 2u);
    list.UnlockList();
}

}  // namespace
}  // namespace qvt
