// The purchase push over a real gameplay-state file: registration at
// connect, the durable claim, which grants become instances, the automatic
// ammunition units and the wallet echo.
#include "server/app/purchase_push_delivery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "server/progression/progression_diagnostics.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/store/purchase_fixtures.hpp"
#include "server/store/purchase_push.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server {
namespace {

using json::Value;

const std::string SESSION = "00112233445566778899aabbccddeeff01234567";
const std::string AUTO_AMMO = "hunt-ammo-v1-0123456789abcdef0123456789abcdef";

class PushFixture {
public:
    PushFixture() : state_(dir_ / "state.json", std::string(64, 'A')) {
        settings.purchase_push_enabled = true;
        settings.purchase_catalog = &catalogue_;
        settings.native_definitions = &authority_;
        settings.diagnostics = &diagnostics;
    }
    void buy(const std::string& operation, std::int64_t item, std::int64_t guid, double price) {
        ASSERT_TRUE(state_.grant_purchase(Value(operation), Value(item), Value(guid + 1000), Value(guid), Value("em"),
                                          Value(price)));
    }
    void connect() { register_purchase_delivery_session(settings, state_, SESSION, state_.purchases_snapshot()); }
    std::vector<Value> drain() { return drain_purchase_push(settings, state_, SESSION); }

    PurchasePushSettings settings;
    progression::ProgressionDiagnostics diagnostics;

private:
    brackmoor::testing::TempDir dir_;
    store::PurchaseCatalog catalogue_ = brackmoor::testing::purchase_test_catalog();
    store::NativeInventoryDefinitionAuthority authority_ = brackmoor::testing::purchase_test_authority();
    state::GameplayState state_;
};

std::vector<std::int64_t> instance_items(const Value& update) {
    std::vector<std::int64_t> out;
    for (const Value& instance : update.at("items").at("items").as_array()) out.push_back(instance.at("item_id").as_int64());
    return out;
}

TEST(PushQueues, PurchasesBetweenTwoHeartbeatsLeaveTogetherWithOneEcho) {
    PushFixture f;
    f.buy("buy-1", 12, 11, 1000);  // projected by the connect document
    f.connect();
    EXPECT_TRUE(f.drain().empty());
    f.buy("buy-2", 15, 12, 40);
    f.buy("buy-3", 70, 13, 100);
    f.buy("buy-4", 746, 14, 5000);  // a lodge product: echoed, never an instance
    f.buy(AUTO_AMMO, 40, 15, 0);
    f.buy("buy-6", 12, 16, 1000);  // a second rifle: unique and owned
    const auto updates = f.drain();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].at("update"), Value(10));
    EXPECT_EQ(instance_items(updates[0]), (std::vector<std::int64_t>{15, 70, 40}));
    EXPECT_EQ(updates[0].at("items").at("items").as_array()[2].at("units"), Value(30));  // the hunt floor
    EXPECT_EQ(json::to_compact_json(updates[1]), R"({"amount":-6140.0,"type":"em","update":15})");
    // The claim was durable: nothing is pushed twice.
    EXPECT_TRUE(f.drain().empty());
}

TEST(PushQueues, PushNeedsARegisteredSessionAndEchoesOnlyWhenAsked) {
    PushFixture f;
    f.buy("buy-1", 15, 11, 40);
    EXPECT_TRUE(f.drain().empty());  // never registered
    f.settings.purchase_push_enabled = false;
    f.connect();
    EXPECT_TRUE(f.drain().empty());  // push off
    f.settings.purchase_push_enabled = true;
    f.connect();
    f.settings.purchase_push_wallet_echo = false;
    f.buy("buy-2", 746, 12, 5000);
    EXPECT_TRUE(f.drain().empty());  // a lodge alone, without the echo: nothing
    f.buy("buy-3", 60, 13, 250);
    const auto updates = f.drain();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(instance_items(updates[0]), std::vector<std::int64_t>{60});
}

TEST(PushQueues, ABatchThatCannotBeBuiltIsNotedAndNeverPushedAgain) {
    PushFixture f;
    f.connect();
    f.buy("buy-1", 12, 11, 1000);  // a weapon needs the native definitions
    f.settings.native_definitions = nullptr;
    EXPECT_TRUE(f.drain().empty());
    EXPECT_EQ(f.diagnostics.refusal_counts().count("purchase_push.payload/PurchasePushError"), 1u);
    f.settings.native_definitions = nullptr;
    EXPECT_TRUE(f.drain().empty());
}

}  // namespace
}  // namespace brackmoor::server
