// The reward ledger folded into the starting balance, and the all-animals
// unlock parameters.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "shared/achievements_skills/achievements_hunterscore_catalog.hpp"
#include "server/progression/harvest_reward_overlay.hpp"

namespace brackmoor::server::progression {
namespace {

using json::Value;

std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const HarvestRewardOverlayError& e) {
        return e.what();
    }
    return "<none>";
}

TEST(HarvestRewardOverlay, ReconciledStartingBalance) {
    // With no records the ledger adds nothing, so the checks that use it show what happens to the
    // balance alone.
    const Value empty = json::parse(R"({"schemaVersion":2,"records":[]})");
    EXPECT_EQ(reward_total_em(empty), 0);
    // em passes through with its fraction, while gm comes back as 0.0 even though 7.0 went in.
    EXPECT_EQ(reconciled_starting_balance(json::parse(R"({"em":1000.5,"gm":7.0})"), empty), json::parse(R"({"em":1000.5,"gm":0.0})"));
    // A schema-1 ledger's gmAwarded counts as EM.
    const Value v1 = json::parse(R"({"schemaVersion":1,"records":[{"operationId":"harvest-reward:1","killId":1,"gmAwarded":58},
                                                                   {"operationId":"harvest-reward:2","killId":2,"gmAwarded":32}]})");
    // 58 + 32 = 90.
    EXPECT_EQ(reward_total_em(v1), 90);
    // A negative start is allowed: -500 + 90 = -410, returned as a double.
    EXPECT_EQ(reconciled_starting_balance(json::parse(R"({"em":-500,"gm":0})"), v1).at("em"), Value(-410.0));
    // A boolean is not taken as a number.
    EXPECT_EQ(message_of([&] { reconciled_starting_balance(json::parse(R"({"em":true,"gm":0})"), empty); }), "starting balance em is invalid");
    // gm is still checked for type, even though its value does not reach the result.
    EXPECT_EQ(message_of([&] { reconciled_starting_balance(json::parse(R"({"em":1,"gm":"0"})"), empty); }), "starting balance gm is invalid");
    // Versions 1 and 2 are read above; 3 is refused even with no records.
    EXPECT_EQ(message_of([&] { reward_total_em(json::parse(R"({"schemaVersion":3,"records":[]})")); }),
              "harvest reward state has an unsupported schema version");
}

TEST(HarvestRewardOverlay, AllAnimalsUnlockParameters) {
    EXPECT_EQ(ANIMAL_ALL_UNLOCK_PARAMS.achievement_id(), 0);
    EXPECT_EQ(ANIMAL_ALL_UNLOCK_PARAMS.category_id(), 0);
    EXPECT_EQ(ANIMAL_ALL_UNLOCK_PARAMS.group_id(), 0);
    // The comparison covers order and length as well as the nine values.
    EXPECT_EQ(ANIMAL_ALL_UNLOCK_PARAMS.thresholds(),
              (std::vector<std::int64_t>{50, 250, 500, 1000, 2000, 4000, 8000, 16000, 32000}));
    EXPECT_EQ(ACHIEVEMENT_HUNTERSCORE_REWARD, 100);
}

}  // namespace
}  // namespace brackmoor::server::progression
