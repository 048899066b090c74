/*
 * Exercises queues that find items by ID, the registry that spreads items over cached buckets, and
 * the lists of named queues that serve as channels. An item gets its ID from SetID or from its
 * connection's GUID, and that ID then drives every look-up and deletion. The registry cuts the ID
 * to a leading key, picks the bucket for it and keeps recent hits in that bucket's cache, so a
 * deletion has to reach both places. The channel list can be asked by channel name or by
 * connection ID, and both views must agree after each change. The last test runs registry and
 * channels together on several threads.
 */
#include "core/qvtWebSocket_Queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/qvtWebSocket_Connection.h"
#include "support/RecordingConnection.h"

namespace qvt {
namespace {

// The registry and the channels only need a connection's GUID.
std::shared_ptr<TqvtWSConnection> NewConnection() {
    return test::TRecordingConnection::Make();
}

// Makes an item that carries only an ID, which is all that the plain queues and the buckets need
// to find or delete it.
std::shared_ptr<TqvtQueueItemBase> Item(const std::string& id) {
    auto item = std::make_shared<TqvtQueueItemBase>();
    item->SetID(id);
    return item;
}

// Both values are needed before AddItem: the queue name decides which channel the item joins, and
// the connection supplies the ID, as the tests later find and delete these items by the
// connection's GUID.
std::shared_ptr<TqvtQueueItemChannel> Subscription(const std::string& channel,
                                                   const std::shared_ptr<TqvtWSConnection>& c) {
    auto item = std::make_shared<TqvtQueueItemChannel>();
    item->SetQueue(channel);
    item->SetConnection(c);
    return item;
}

// Index 0 is the oldest item, so the result follows the order of insertion. Count and
// GetItemByIndex are separate calls, so use this only while no other thread changes the queue.
std::vector<std::string> IDs(const TqvtQueueBase& queue) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < queue.Count(); ++i)
        ids.push_back(queue.GetItemByIndex(i)->ID());
    return ids;
}

// Exposes the buckets of a registry for inspection.
std::vector<std::shared_ptr<TqvtCacheQueue>> Buckets(TqvtCacheQueueListBase& list) {
    // The vector is copied before the TLocked object goes out of scope, so the caller gets a
    // snapshot of the list. The shared pointers in it still refer to the live buckets.
    TqvtCacheQueueListBase::TLocked buckets(list);
    return *buckets;
}

// Searches the snapshot and returns null for a key without a bucket. GetItem on the list would not
// do for this, because it makes the missing bucket.
std::shared_ptr<TqvtCacheQueue> BucketNamed(TqvtCacheQueueListBase& list, const std::string& key) {
    for (const auto& bucket : Buckets(list)) {
        if (bucket->QueueName() == key) return bucket;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------

// Keys are exact and case-sensitive; two items may share an ID and the first wins.
TEST(TqvtQueue, FirstMatchWinsAndOutOfRangeIsNoError) {
    TqvtQueue queue;
    const auto first = Item("a");
    queue.AddItem(first);
    queue.AddItem(Item("a"));
    queue.AddItem(Item("B"));
    // A null item is dropped without an error, so the count below is 3 and not 4.
    queue.AddItem(nullptr);
    EXPECT_EQ(queue.Count(), 3u);
    EXPECT_EQ(queue.GetItem("a"), first);
    EXPECT_EQ(queue.GetItem("b"), nullptr);
    // With three items the valid indexes are 0 to 2, so 3 is the first one out of range. The
    // explicit std::size_t in the next call picks deletion by index.
    EXPECT_EQ(queue.GetItem(3), nullptr);
    EXPECT_FALSE(queue.DeleteItem(std::size_t{3}));

    // Deleting by ID removes a single match. From a, a, B the first a goes, and the second one is
    // found under the same ID from then on.
    EXPECT_TRUE(queue.DeleteItem("a"));
    EXPECT_NE(queue.GetItem("a"), first);
    EXPECT_EQ(IDs(queue), (std::vector<std::string>{"a", "B"}));
    EXPECT_TRUE(queue.DeleteItem(std::size_t{0}));
    EXPECT_EQ(IDs(queue), (std::vector<std::string>{"B"}));
    EXPECT_FALSE(queue.DeleteItem("a"));
}

// A removed item stays valid for whoever still holds it.
TEST(TqvtQueue, HolderKeepsRemovedItem) {
    TqvtQueue queue;
    // Even with this setting on, Clear only gives up the queue's own reference. The shared pointer
    // in held keeps the item alive.
    queue.SetOwnObjects(true);
    queue.AddItem(Item("x"));
    auto held = queue.GetItem("x");
    queue.Clear();
    EXPECT_EQ(queue.Count(), 0u);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->ID(), "x");
}

TEST(TqvtFIFOQueue, MaxItemsKeepsTheNewest) {
    struct TRow {
        const char* Name;
        std::int32_t MaxItems;
        std::vector<std::string> Expected;
    };
    const TRow rows[] = {
        {"unbounded", 0, {"a", "b", "c"}},    {"negative is unbounded", -1, {"a", "b", "c"}},
        {"one keeps the last", 1, {"c"}},     {"two keep the last two", 2, {"b", "c"}},
        {"room for all", 3, {"a", "b", "c"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TqvtFIFOQueue queue;
        queue.SetMaxItems(row.MaxItems);
        // The limit is applied while items are added: with a limit of 2, a and b fill the queue
        // and c pushes out a.
        for (const char* id : {"a", "b", "c"})
            queue.AddItem(Item(id));
        EXPECT_EQ(IDs(queue), row.Expected);
    }
}

// ---------------------------------------------------------------------------

// The bucket key is the first GroupLevel characters, the whole ID when
// shorter, and empty for GroupLevel 0 or less.
TEST(TqvtCacheQueueListBase, BucketsByLeadingCharacters) {
    struct TRow {
        const char* Name;
        std::int32_t GroupLevel;
        std::vector<std::string> IDs;
        std::vector<std::string> Buckets;
    };
    const TRow rows[] = {
        {"level 0: one bucket", 0, {"AB", "CD", ""}, {""}},
        {"negative: one bucket", -2, {"AB", "CD"}, {""}},
        {"level 1", 1, {"AB", "AC", "BD"}, {"A", "B"}},
        {"short ID is its own key", 3, {"AB", "ABCD", "ABCE"}, {"AB", "ABC"}},
        {"case-sensitive keys", 1, {"ab", "AB"}, {"a", "A"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TqvtCacheQueueListBase list;
        list.SetGroupLevel(row.GroupLevel);
        for (const auto& id : row.IDs)
            list.AddItem(Item(id));
        std::vector<std::string> names;
        for (const auto& bucket : Buckets(list))
            names.push_back(bucket->QueueName());
        // Buckets stand in the order of their creation. At level 1, AB makes bucket A, AC joins it
        // and BD makes bucket B, so three items give two names.
        EXPECT_EQ(names, row.Buckets);
        EXPECT_EQ(list.Count(), row.IDs.size());
        // A look-up must cut the ID in the same way as AddItem did. At level 3, AB is searched in
        // bucket AB and ABCE in bucket ABC, where the full ID tells it from ABCD.
        for (const auto& id : row.IDs) {
            ASSERT_NE(list.GetItem(id), nullptr);
            EXPECT_EQ(list.GetItem(id)->ID(), id);
        }
    }
}

// Even a failed DeleteItem or GetItem leaves a bucket behind. The default level uses one leading
// character, so A1, F9 and E0 give the buckets A, F and E in the order of the calls, and only A
// holds an item.
TEST(TqvtCacheQueueListBase, LookupOrDeleteOfUnknownKeyMakesEmptyBucket) {
    TqvtCacheQueueListBase list;
    list.AddItem(Item("A1"));
    EXPECT_FALSE(list.DeleteItem("F9"));
    EXPECT_EQ(list.GetItem("E0"), nullptr);
    const auto buckets = Buckets(list);
    ASSERT_EQ(buckets.size(), 3u);
    EXPECT_EQ(buckets[1]->QueueName(), "F");
    EXPECT_EQ(buckets[1]->Count(), 0u);
    EXPECT_EQ(buckets[2]->QueueName(), "E");
    EXPECT_EQ(list.Count(), 1u);
}

TEST(TqvtCacheQueueListBase, CacheHoldsTheLastHits) {
    for (const std::int32_t cacheSize : {0, 2}) {
        SCOPED_TRACE(cacheSize);
        TqvtCacheQueueListBase list;
        list.SetCacheSize(cacheSize);
        for (const char* id : {"K1", "K2", "K3"})
            list.AddItem(Item(id));
        // Each hit enters the bucket's cache. With room for two, K1 and K2 go in and K3 then
        // pushes out K1, while a size of 0 caches nothing.
        for (const char* id : {"K1", "K2", "K3"})
            ASSERT_NE(list.GetItem(id), nullptr);
        auto bucket = BucketNamed(list, "K");
        ASSERT_NE(bucket, nullptr);
        EXPECT_EQ(bucket->CacheSize(), cacheSize);
        const auto& cache = bucket->Cache();
        if (cacheSize == 0) {
            EXPECT_EQ(cache.Count(), 0u);
        } else {
            EXPECT_EQ(IDs(cache), (std::vector<std::string>{"K2", "K3"}));
        }
        EXPECT_EQ(bucket->Count(), 3u);  // eviction from the cache never removes an item
    }
}

// A bucket takes the cache size in force when it is made. A exists before the change and keeps 0,
// while B is made afterwards and gets 5. To cover all buckets, set the size before the first item,
// look-up or deletion.
TEST(TqvtCacheQueueListBase, CacheSizeAppliesToNewBucketsOnly) {
    TqvtCacheQueueListBase list;
    list.AddItem(Item("A1"));
    list.SetCacheSize(5);
    list.AddItem(Item("B1"));
    EXPECT_EQ(BucketNamed(list, "A")->CacheSize(), 0);
    EXPECT_EQ(BucketNamed(list, "B")->CacheSize(), 5);
}

TEST(TqvtCacheQueueListBase, DeletingCachedItemRemovesItEverywhere) {
    TqvtCacheQueueListBase list;
    list.SetCacheSize(4);
    list.AddItem(Item("C1"));
    list.AddItem(Item("C2"));
    ASSERT_NE(list.GetItem("C1"), nullptr);  // now cached
    // The item is now in the cache and in the main queue, and the deletion must clear both. A
    // reference left in the cache would make the next look-up find C1 again.
    EXPECT_TRUE(list.DeleteItem("C1"));
    EXPECT_EQ(list.GetItem("C1"), nullptr);
    auto bucket = BucketNamed(list, "C");
    EXPECT_EQ(bucket->Cache().Count(), 0u);
    EXPECT_EQ(bucket->Count(), 1u);
    EXPECT_FALSE(list.DeleteItem("C1"));
}

// Regression: a look-up that missed the cache and found the item in the main
// queue could cache it after a concurrent DeleteItem had already cleaned the
// cache, so the deleted item was still found afterwards.
TEST(TqvtCacheQueue, ConcurrentLookupNeverResurrectsDeletedItem) {
    TqvtCacheQueue bucket;
    // One place in the cache is enough, because all threads ask for the same ID.
    bucket.SetCacheSize(1);
    constexpr int Rounds = 20000;
    std::atomic<bool> done{false};
    std::vector<std::thread> lookers;
    for (int i = 0; i < 3; ++i) {
        lookers.emplace_back([&] {
            while (!done.load())
                (void)bucket.GetItem("X");
        });
    }
    int resurrected = 0;
    for (int round = 0; round < Rounds; ++round) {
        // Only this thread adds and deletes X. Once DeleteItem has returned true, a hit can only
        // be a stale reference that one of the look-up threads put back into the cache.
        bucket.AddItem(Item("X"));
        (void)bucket.GetItem("X");
        ASSERT_TRUE(bucket.DeleteItem("X"));
        if (bucket.GetItem("X") != nullptr) ++resurrected;
    }
    // The look-up threads leave their loops only on this flag, so it has to be set before the
    // joins.
    done.store(true);
    for (auto& looker : lookers)
        looker.join();
    EXPECT_EQ(resurrected, 0);
    EXPECT_EQ(bucket.Cache().Count(), 0u);
}

// ---------------------------------------------------------------------------

TEST(TqvtCacheQueueListConnections, FindsConnectionByGuid) {
    TqvtCacheQueueListConnections registry;
    registry.SetCacheSize(100);
    const auto connection = NewConnection();
    auto item = std::make_shared<TqvtQueueItemConnection>();
    // The connection must be set before AddItem, because its GUID becomes the item's ID and the ID
    // decides the bucket.
    item->SetConnection(connection);
    EXPECT_EQ(item->ID(), connection->Guid());
    registry.AddItem(item);

    EXPECT_EQ(registry.GetConnection(connection->Guid()), connection);
    EXPECT_EQ(registry.GetConnection(connection->Guid()), connection);  // from the cache
    EXPECT_EQ(registry.Count(), 1u);

    // Keys are exact: the lower-case text is another key.
    std::string lower = connection->Guid();
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A GUID without upper-case letters equals its lower-case form and would be found, so the
    // check runs only when the two texts differ.
    if (lower != connection->Guid()) {
        EXPECT_EQ(registry.GetConnection(lower), nullptr);
    }

    EXPECT_TRUE(registry.DeleteItem(connection->Guid()));
    // The look-ups above had put the item into the cache, so null here also shows that the
    // deletion cleaned the cache.
    EXPECT_EQ(registry.GetConnection(connection->Guid()), nullptr);
    EXPECT_EQ(registry.Count(), 0u);
}

// ---------------------------------------------------------------------------

TEST(TqvtQueueNameListBase, SecondItemWithSameIDIsRefused) {
    // An ID has to be unique within one named queue, not across the list: G1 is taken once in news
    // and once in sport, and only the second G1 in news is refused.
    TqvtQueueNameListBase list;
    auto first = std::make_shared<TqvtQueueNameItemBase>();
    first->SetID("G1");
    first->SetQueue("news");
    auto second = std::make_shared<TqvtQueueNameItemBase>();
    second->SetID("G1");
    second->SetQueue("news");
    auto elsewhere = std::make_shared<TqvtQueueNameItemBase>();
    elsewhere->SetID("G1");
    elsewhere->SetQueue("sport");

    EXPECT_TRUE(list.AddItem(first));
    EXPECT_FALSE(list.AddItem(second));
    EXPECT_FALSE(list.AddItem(nullptr));
    EXPECT_TRUE(list.AddItem(elsewhere));
    EXPECT_EQ(list.GetQueueByName("news")->Count(), 1u);
    EXPECT_EQ(list.GetQueueByName("news")->GetItem("G1"), first);
    EXPECT_EQ(list.Count(), 2u);

    // By name: true whenever the queue exists; no queue is made for an unknown name.
    EXPECT_TRUE(list.DeleteItem("news", "nobody"));
    EXPECT_FALSE(list.DeleteItem("weather", "G1"));
    // The queue made last comes first. The failed deletion from weather has left no queue of that
    // name.
    EXPECT_EQ(list.GetQueuesDelimitedText(), "sport,news");

    // By ID alone: from every queue; the emptied queues go.
    list.DeleteItem("G1");
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(list.GetQueuesDelimitedText(), "");
}

TEST(TqvtQueueNameListBase, DelimitedTextQuotesLikeAStringList) {
    struct TRow {
        const char* Name;
        std::vector<std::string> Queues;  // in the order of creation
        std::string Expected;
    };
    // Blanks, commas, quotes and control characters cause quoting, and inner quotes are doubled. A
    // single empty name is written as two quotes, which keeps it apart from an empty list. Among
    // other names it stays bare, so an empty name followed by a gives a and a comma.
    const TRow rows[] = {
        {"empty list", {}, ""},
        {"only queue has an empty name", {""}, "\"\""},
        {"last created comes first", {"a", "b", "c"}, "c,b,a"},
        {"empty name among others", {"", "a"}, "a,"},
        {"blank", {"x y"}, "\"x y\""},
        {"comma", {"a,b", "c"}, "c,\"a,b\""},
        {"quotes doubled", {"say \"hi\""}, "\"say \"\"hi\"\"\""},
        {"control character", {"tab\there"}, "\"tab\there\""},
        {"other characters as they stand", {"caf\xC3\xA9;x=1"}, "caf\xC3\xA9;x=1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TqvtQueueNameListBase list;
        // GetQueueByName makes the queue when the name is new, so the call alone sets up the row
        // and its result is not needed.
        for (const auto& name : row.Queues)
            (void)list.GetQueueByName(name);
        EXPECT_EQ(list.GetQueuesDelimitedText(), row.Expected);
    }
}

// ---------------------------------------------------------------------------

class TqvtQueueListChannelsTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so every test starts with an empty
    // channel list.
    TqvtQueueListChannels FChannels;
};

// Channel names are the clients' choice: asking for one nobody holds makes
// no queue for it.
TEST_F(TqvtQueueListChannelsTest, UnknownChannelGivesNobodyAndMakesNoQueue) {
    std::vector<std::shared_ptr<TqvtWSConnection>> connections;
    FChannels.GetConnections("test", connections);
    EXPECT_TRUE(connections.empty());
    EXPECT_EQ(FChannels.GetQueuesDelimitedText(), "");
}

// A channel goes with its last subscriber, however it leaves, and the list
// closes up the places of channels that went: a connection that takes
// thousands of names and leaves keeps nothing behind.
TEST_F(TqvtQueueListChannelsTest, ChannelsGoWithTheirLastSubscriber) {
    const auto one = NewConnection();
    const auto two = NewConnection();
    constexpr int Channels = 1000;
    // (Appended rather than "c" + text: g++ 12 warns wrongly on that here.)
    const auto name = [](int i) {
        std::string text = "c";
        text += std::to_string(i);
        return text;
    };
    for (int i = 0; i < Channels; ++i) {
        ASSERT_TRUE(FChannels.AddItem(Subscription(name(i), one)));
    }
    // This gives c500 a second subscriber, so it is the one channel that must outlive the
    // departure of the first connection.
    ASSERT_TRUE(FChannels.AddItem(Subscription("c500", two)));
    // Leaving one by one by name, then the rest by ID.
    for (int i = 0; i < Channels; i += 2) {
        EXPECT_TRUE(FChannels.DeleteItem(name(i), one->Guid()));
    }
    // The loop removed the 500 even names, and this call removes the 500 odd ones that the
    // connection still holds.
    FChannels.DeleteItem(one->Guid());
    EXPECT_EQ(FChannels.GetQueuesDelimitedText(), "c500");  // two still holds it
    EXPECT_FALSE(FChannels.DeleteItem("c1", one->Guid()));  // gone
    std::vector<std::shared_ptr<TqvtWSConnection>> subscribers;
    FChannels.GetConnections("c500", subscribers);
    EXPECT_EQ(subscribers, (std::vector<std::shared_ptr<TqvtWSConnection>>{two}));
    {
        TqvtQueueListChannels::TLocked queues(FChannels);
        // One channel is left of 1000. The limit of 100 allows some unused places but fails if the
        // list never shrinks. The inner scope ends this access before FChannels is used again.
        EXPECT_LT(queues->size(), 100U) << "the places of the channels that went stay";
    }
    FChannels.DeleteItem(two->Guid());
    EXPECT_EQ(FChannels.GetQueuesDelimitedText(), "");
    EXPECT_EQ(FChannels.Count(), 0U);
    // Taken again, a name gets a queue of its own as before.
    ASSERT_TRUE(FChannels.AddItem(Subscription("c1", two)));
    EXPECT_EQ(FChannels.GetQueuesDelimitedText(), "c1");
    EXPECT_TRUE(FChannels.Holds("c1", two->Guid()));
}

TEST_F(TqvtQueueListChannelsTest, ChannelsAndSubscribersFromLastToFirst) {
    const auto one = NewConnection();
    const auto two = NewConnection();
    for (const char* channel : {"a", "b", "c"}) {
        ASSERT_TRUE(FChannels.AddItem(Subscription(channel, one)));
    }
    ASSERT_TRUE(FChannels.AddItem(Subscription("b", two)));
    // The connection already holds b, so the second subscription is refused and b keeps two
    // subscribers.
    ASSERT_FALSE(FChannels.AddItem(Subscription("b", two)));

    std::vector<std::shared_ptr<TqvtQueueItemChannel>> items;
    FChannels.GetChannels(one->Guid(), items);
    std::vector<std::string> names;
    for (const auto& item : items) {
        names.push_back(item->Queue());
        EXPECT_EQ(item->Connection(), one);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"c", "b", "a"}));

    std::vector<std::shared_ptr<TqvtWSConnection>> subscribers;
    FChannels.GetConnections("b", subscribers);
    // The first connection joined b before the second, so the newest subscriber comes first here,
    // just as the newest channel does above.
    EXPECT_EQ(subscribers, (std::vector<std::shared_ptr<TqvtWSConnection>>{two, one}));

    // Unsubscribing everywhere leaves the other connection's subscription.
    FChannels.DeleteItem(one->Guid());
    // Emptied first, so that what is compared below can only come from the next call.
    subscribers.clear();
    FChannels.GetConnections("b", subscribers);
    EXPECT_EQ(subscribers, (std::vector<std::shared_ptr<TqvtWSConnection>>{two}));
    // Four subscriptions were accepted and three of them belonged to the first connection, which
    // leaves one.
    EXPECT_EQ(FChannels.Count(), 1u);
}

// Which queues hold an ID is known without visiting the others, in the
// order the queues were made, also after some were left and taken again;
// `Clear` forgets it all.
TEST_F(TqvtQueueListChannelsTest, KnowsTheChannelsOfAConnection) {
    const auto one = NewConnection();
    const auto two = NewConnection();
    for (const char* channel : {"a", "b", "c", "d"}) {
        ASSERT_TRUE(FChannels.AddItem(Subscription(channel, one)));
    }
    ASSERT_TRUE(FChannels.AddItem(Subscription("c", two)));
    EXPECT_EQ(FChannels.CountOf(one->Guid()), 4U);
    EXPECT_EQ(FChannels.CountOf(two->Guid()), 1U);
    EXPECT_EQ(FChannels.CountOf("nobody"), 0U);
    EXPECT_TRUE(FChannels.Holds("c", two->Guid()));
    EXPECT_FALSE(FChannels.Holds("a", two->Guid()));
    // A channel that does not exist gives the same answer as one that the connection does not
    // hold.
    EXPECT_FALSE(FChannels.Holds("zzz", two->Guid()));

    EXPECT_TRUE(FChannels.DeleteItem("b", one->Guid()));
    EXPECT_FALSE(FChannels.Holds("b", one->Guid()));
    // "b" went with its last subscriber: taken again, it is the newest channel.
    ASSERT_TRUE(FChannels.AddItem(Subscription("b", one)));
    const auto names = [&](const std::shared_ptr<TqvtWSConnection>& connection) {
        std::vector<std::shared_ptr<TqvtQueueItemChannel>> items;
        FChannels.GetChannels(connection->Guid(), items);
        std::vector<std::string> result;
        for (const auto& item : items)
            result.push_back(item->Queue());
        return result;
    };
    // After b was left and taken again the order of creation is a, c, d, b, and GetChannels
    // returns it from last to first.
    EXPECT_EQ(names(one), (std::vector<std::string>{"b", "d", "c", "a"}));

    FChannels.DeleteItem(one->Guid());
    EXPECT_EQ(FChannels.CountOf(one->Guid()), 0U);
    EXPECT_TRUE(names(one).empty());
    EXPECT_EQ(names(two), std::vector<std::string>{"c"});

    // Clear has to empty the queues and also forget which channels each connection holds. If that
    // record stayed, CountOf would still give 1, and the new subscription below could be refused
    // or listed wrongly.
    FChannels.Clear();
    EXPECT_EQ(FChannels.CountOf(two->Guid()), 0U);
    EXPECT_EQ(FChannels.GetQueuesDelimitedText(), "");
    ASSERT_TRUE(FChannels.AddItem(Subscription("c", two)));
    EXPECT_EQ(names(two), std::vector<std::string>{"c"});
}

// Connections come and go through the registry and the channel list while
// another thread broadcasts over the channels; run under the sanitizers this
// shows any unguarded access. Afterwards nothing may be left, not even a
// cached reference.
TEST(TqvtQueues, RegistryAndChannelsUnderConcurrency) {
    TqvtCacheQueueListConnections registry;
    // A cache of two places and keys of one character make connections of different workers share
    // buckets and push each other out of the cache during the look-ups.
    registry.SetCacheSize(2);
    registry.SetGroupLevel(1);
    TqvtQueueListChannels channels;
    const std::vector<std::string> names = {"test", "news", "sport"};

    constexpr int Workers = 4;
    constexpr int PerWorker = 300;
    // The threads count problems in an atomic, and the main thread checks the total after all of
    // them have joined.
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};

    std::thread walker([&] {
        while (!done.load()) {
            for (const auto& name : names) {
                // The vector holds shared pointers, so a connection stays valid during the check
                // even if its worker removes it from the channels meanwhile. The check expects a
                // GUID text of 32 characters.
                std::vector<std::shared_ptr<TqvtWSConnection>> subscribers;
                channels.GetConnections(name, subscribers);
                for (const auto& connection : subscribers) {
                    if (!connection || connection->Guid().size() != 32) ++failures;
                }
            }
            (void)channels.GetQueuesDelimitedText();
            (void)channels.Count();
            (void)registry.Count();
        }
    });

    std::vector<std::thread> workers;
    for (int w = 0; w < Workers; ++w) {
        workers.emplace_back([&] {
            for (int i = 0; i < PerWorker; ++i) {
                const auto connection = NewConnection();
                const std::string guid = connection->Guid();
                auto item = std::make_shared<TqvtQueueItemConnection>();
                item->SetConnection(connection);
                registry.AddItem(item);
                for (const auto& name : names) {
                    if (!channels.AddItem(Subscription(name, connection))) ++failures;
                }
                if (registry.GetConnection(guid) != connection) ++failures;
                // The second call repeats the look-up after a hit, so it can be answered from the
                // cache and must give the same connection.
                if (registry.GetConnection(guid) != connection) ++failures;

                std::vector<std::shared_ptr<TqvtQueueItemChannel>> mine;
                channels.GetChannels(guid, mine);
                // Each worker uses a new connection of its own, so the count is exactly three
                // whatever the other workers do at the same time.
                if (mine.size() != names.size()) ++failures;

                // The owner's order at a disconnect: channels, then the registry.
                channels.DeleteItem(guid);
                if (!registry.DeleteItem(guid)) ++failures;
                if (registry.GetConnection(guid) != nullptr) ++failures;
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    // Set only after the workers have joined, so the walker keeps reading during all their changes
    // and ends only then.
    done.store(true);
    walker.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(registry.Count(), 0u);
    EXPECT_EQ(channels.Count(), 0u);
}

}  // namespace
}  // namespace qvt
