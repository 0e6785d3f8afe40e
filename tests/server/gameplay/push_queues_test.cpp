// What waits for a session's next heartbeat: the feed and wallet queues
// with their per-session and per-map bounds, and the ammunition a connect
// document supplied with the hunt floor.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/json/reader.hpp"
#include "server/gameplay/push_queues.hpp"

namespace brackmoor::server::gameplay {
namespace {

using json::Value;

// Left-pads the number with 'a' to 40 characters, so session(17) is 38 letters followed by "17"
// and different numbers give different ids of equal length.
std::string session(int n) {
    std::string id = std::to_string(n);
    return std::string(40 - id.size(), 'a') + id;
}

Value line(int n) { return Value(json::Object{{"update", 3}, {"text", "line " + std::to_string(n)}}); }

TEST(PushQueues, FeedQueueKeepsTheNewestSixteenLinesInOrder) {
    FeedQueue queue;
    for (int n = 1; n <= 17; ++n) queue.queue(session(1), line(n));
    queue.queue(session(2), line(100));
    const auto drained = queue.drain(session(1));
    ASSERT_EQ(drained.size(), MAX_PENDING_FEED_MESSAGES);
    for (std::size_t i = 0; i < drained.size(); ++i) EXPECT_EQ(drained[i], line(static_cast<int>(i) + 2));
    EXPECT_TRUE(queue.drain(session(1)).empty());  // drained lists stay empty
    EXPECT_EQ(queue.drain(session(2)), std::vector<Value>{line(100)});
    EXPECT_TRUE(queue.drain(session(3)).empty());
}

TEST(PushQueues, WalletQueueHoldsEachCurrencyOnceInFirstQueuedOrder) {
    WalletPushQueue queue;
    for (const char* currency : {"gm", "em", "gm", "em", "em"}) queue.queue(session(1), currency);
    EXPECT_EQ(queue.drain(session(1)), (std::vector<std::string>{"gm", "em"}));
    EXPECT_TRUE(queue.drain(session(1)).empty());
    // Codes match by exact case, so "EM" is refused although "em" is accepted. The drain below
    // shows that a refused code leaves no entry behind.
    for (const char* refused : {"EM", "", "silver"}) {
        EXPECT_THROW(queue.queue(session(1), refused), std::invalid_argument) << refused;
    }
    EXPECT_TRUE(queue.drain(session(1)).empty());
}

TEST(PushQueues, The257thSessionEvictsTheLeastRecentlyUsed) {
    FeedQueue feed;
    WalletPushQueue wallet;
    for (int n = 0; n < static_cast<int>(MAX_ISSUED_SESSIONS); ++n) {
        feed.queue(session(n), line(n));
        wallet.queue(session(n), "em");
    }
    // Session 0 is used again, so session 1 is now the least recently used.
    feed.queue(session(0), line(1000));
    // This must be a currency other than "em", since a repeat would be merged and the later count
    // of 2 could not tell a kept session from a recreated one.
    wallet.queue(session(0), "gm");
    feed.queue(session(999), line(999));
    wallet.queue(session(999), "em");
    EXPECT_TRUE(feed.drain(session(1)).empty());
    EXPECT_TRUE(wallet.drain(session(1)).empty());
    EXPECT_EQ(feed.drain(session(0)).size(), 2u);
    EXPECT_EQ(wallet.drain(session(0)).size(), 2u);
    EXPECT_EQ(feed.drain(session(2)).size(), 1u);
}

TEST(PushQueues, ConcurrentQueueingLosesNothingWithinTheBound) {
    FeedQueue feed;
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&feed, t] {
            // Four lines per session stay below the limit of sixteen, so a missing line can only
            // mean a lost update between threads.
            for (int n = 0; n < 4; ++n) feed.queue(session(t), line(n));
        });
    }
    // Destroying the jthreads joins them, so the drains below start after the last write.
    writers.clear();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(feed.drain(session(t)).size(), 4u);
}

}  // namespace
}  // namespace brackmoor::server::gameplay
