// What waits for a session's next heartbeat: the feed and wallet queues
// with their per-session and per-map bounds, and the ammunition a connect
// document supplied with the hunt floor.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json/reader.hpp"
#include "server/gameplay/push_queues.hpp"
#include "server/store/purchase_catalog.hpp"

namespace brackmoor::server::gameplay {
namespace {

using json::Value;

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
            for (int n = 0; n < 4; ++n) feed.queue(session(t), line(n));
        });
    }
    writers.clear();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(feed.drain(session(t)).size(), 4u);
}

store::PurchaseItem item(std::int64_t id, std::int64_t cat, std::set<std::int64_t> fits, std::optional<std::int64_t> units) {
    store::PurchaseItem out;
    out.item_id = id;
    out.define = "ITEM_" + std::to_string(id);
    out.cat = cat;
    out.fit_item_ids = std::move(fits);
    out.units = units;
    return out;
}

TEST(PushQueues, ConnectProvenanceNamesAmmunitionSuppliedWithTheFloor) {
    // Weapon 10 fits ammunition 20 (recorded on the weapon) and 21 (recorded
    // on the ammunition); 22 fits another weapon.
    std::unordered_map<std::int64_t, store::PurchaseItem> items;
    items.emplace(10, item(10, store::CATEGORY_WEAPON, {20}, std::nullopt));
    items.emplace(20, item(20, store::CATEGORY_AMMUNITION, {}, 30));
    items.emplace(21, item(21, store::CATEGORY_AMMUNITION, {10}, 30));
    items.emplace(22, item(22, store::CATEGORY_AMMUNITION, {11}, 30));
    const store::PurchaseCatalog catalogue(std::move(items), {});

    struct Case {
        const char* name;
        const char* items;
        std::optional<std::set<std::int64_t>> supplied;  // none: no entry
    };
    const Case cases[] = {
        {"floor reached over two rows", R"([{"item_id":10},{"item_id":20,"units":12},{"item_id":20,"units":18},)"
                                        R"({"item_id":21,"units":29},{"item_id":22,"units":90}])",
         std::set<std::int64_t>{20}},
        {"huge units do not overflow", R"([{"item_id":10},{"item_id":21,"units":9223372036854775807},)"
                                       R"({"item_id":21,"units":9223372036854775807}])",
         std::set<std::int64_t>{21}},
        {"no weapon", R"([{"item_id":20,"units":30}])", std::set<std::int64_t>{}},
        {"negative units", R"([{"item_id":10},{"item_id":20,"units":-1}])", std::nullopt},
        {"units not an integer", R"([{"item_id":10},{"item_id":20,"units":30.0}])", std::nullopt},
        {"item id text", R"([{"item_id":"10"}])", std::nullopt},
        {"row not an object", R"([10])", std::nullopt},
    };
    HuntAmmoProvenance provenance;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fault removes what an earlier connect of the session recorded.
        provenance.record(session(1), json::parse(R"({"inventory":{"items":[]}})"), catalogue);
        ASSERT_TRUE(provenance.for_session(session(1)));
        provenance.record(session(1), json::parse(std::string(R"({"inventory":{"items":)") + c.items + "}}"),
                          catalogue);
        EXPECT_EQ(provenance.for_session(session(1)), c.supplied);
    }
    provenance.record(session(2), json::parse(R"({"inventory":[]})"), catalogue);
    EXPECT_FALSE(provenance.for_session(session(2)));
    EXPECT_FALSE(provenance.for_session(session(3)));
}

}  // namespace
}  // namespace brackmoor::server::gameplay
