// A heartbeat's credits land as one transition per domain; the result must
// be exactly what crediting them one at a time leaves, byte for byte,
// refusals and replays included.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "server/state/skills_domain.hpp"
#include "server/state/statistics_domain.hpp"
#include "state_test_support.hpp"

namespace brackmoor::server::state {
namespace {

using json::Array;
using json::Object;
using json::Value;

std::string op(const std::string& kind, int n) { return kind + ":" + std::string(64, 'E') + ":" + std::to_string(n); }

// A ledger a few entries short of the retained count, so the batch rolls it.
Array ledger_near_retention(std::size_t retained) {
    Array ledger;
    for (std::size_t i = 0; i + 3 < retained; ++i) ledger.emplace_back(op("old", static_cast<int>(i)));
    return ledger;
}

std::string message(const std::exception_ptr& refusal) {
    try {
        std::rethrow_exception(refusal);
    } catch (const std::exception& error) {
        return error.what();
    }
}

// Folds the credits one batch of one at a time: each a fresh transition.
template <class Transition, class Credit>
std::pair<Value, std::vector<std::string>> one_at_a_time(Value domain, const std::vector<Credit>& credits,
                                                         Transition transition) {
    std::vector<std::string> refusals;
    for (const Credit& credit : credits) {
        auto next = transition(domain, std::span<const Credit>(&credit, 1));
        refusals.push_back(next.outcomes.front().refusal ? message(next.outcomes.front().refusal) : "");
        if (next.changed) domain = std::move(next.domain);
    }
    return {domain, refusals};
}

TEST(CreditBatches, SkillCreditsInOneTransitionEqualThemOneAtATime) {
    Value start = empty_skills_domain();
    start.at("appliedOps") = Value(ledger_near_retention(SKILLS_RETAINED_OPERATIONS));
    Object weapon;
    for (int i = 0; i < 8190; ++i) weapon.insert_or_assign(std::to_string(i), 1.0);
    weapon.insert_or_assign("8190", SKILLS_MAX_VALUE - 0.01);
    start.at("weapon") = Value(std::move(weapon));
    start = normalize_skills_domain(start);

    using B = SkillBranch;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<SkillCredit> credits = {
        {B::weapon, op("shot-fired", 1), {10, 20}, WEAPON_SKILL_PER_SHOT_FIRED},
        {B::weapon, op("shot-fired", 2), {9000, 9001, 9002}, 0.03},  // crosses 8,192 keys halfway: none
        {B::weapon, op("shot-fired", 3), {9000}, 0.03},              // the last free key
        {B::weapon, op("shot-fired", 4), {9001}, 0.03},              // now full
        {B::weapon, op("shot-fired", 5), {8190}, 1.0},               // value exhausted
        {B::weapon, op("old", 5), {10}, 0.03},                       // in the stored ledger
        {B::weapon, op("shot-fired", 1), {10, 20}, 0.03},            // a replay within the batch
        {B::weapon, "not an id", {10}, 0.03},
        {B::weapon, op("shot-hit", 6), {10, 10}, 0.015},
        {B::weapon, op("shot-hit", 7), {10}, nan},
        {B::spotting, op("spot", 8), {31}, SPOTTING_SKILL_PER_SPOT},
        {B::spotting, op("spot", 9), {31}, 0.98},
        {B::tracking, op("track", 8), {-1}, TRACKING_SKILL_PER_TRACK},
        {B::tracking, op("track", 9), {7}, TRACKING_SKILL_PER_TRACK},
        {B::weapon, op("old", 0), {10}, 0.03},  // rolled out of the ledger by now: credits again
    };
    const auto batch = skills_domain_with_credits(start, credits);
    const auto [expected, refusals] = one_at_a_time(start, credits, skills_domain_with_credits);
    ASSERT_TRUE(batch.changed);
    EXPECT_EQ(json::to_answer_json(batch.domain), json::to_answer_json(expected));
    ASSERT_EQ(batch.outcomes.size(), credits.size());
    for (std::size_t i = 0; i < credits.size(); ++i) {
        EXPECT_EQ(batch.outcomes[i].refusal ? message(batch.outcomes[i].refusal) : "", refusals[i]) << i;
    }
    EXPECT_EQ(refusals[1], "skills weapon capacity is exhausted");
    EXPECT_EQ(refusals[3], "skills weapon capacity is exhausted");
    EXPECT_EQ(refusals[4], "skills weapon value is exhausted");
    EXPECT_FALSE(batch.outcomes[5].credited);
    EXPECT_FALSE(batch.outcomes[6].credited);
    EXPECT_TRUE(batch.outcomes[14].credited);
    // The species values around each credit give the level-up lines.
    EXPECT_DOUBLE_EQ(batch.outcomes[11].before, SPOTTING_SKILL_PER_SPOT);
    EXPECT_DOUBLE_EQ(batch.outcomes[11].after, SPOTTING_SKILL_PER_SPOT + 0.98);
    EXPECT_EQ(batch.domain.at("appliedOps").as_array().size(), SKILLS_RETAINED_OPERATIONS);

    // A resend of the whole batch changes nothing.
    const auto again = skills_domain_with_credits(batch.domain, credits);
    EXPECT_FALSE(again.changed);
    EXPECT_EQ(json::to_answer_json(again.domain), json::to_answer_json(batch.domain));
}

TEST(CreditBatches, StatisticsCreditsInOneTransitionEqualThemOneAtATime) {
    Value start = testing::J(R"({"schemaVersion":1,"animal":{"3":{"kills":0,"ethical_kills":0,"spots":1,)"
                             R"("tracks":9223372036854775807}},"appliedOps":[]})");
    start.at("appliedOps") = Value(ledger_near_retention(STATISTICS_RETAINED_OPERATIONS));
    start = normalize_statistics_domain(start);

    using C = StatisticsCounter;
    const std::vector<StatisticsCredit> credits = {
        {C::weapon_miss, op("miss", 1), 77, 12},
        {C::spot, op("spot", 2), 3},
        {C::track, op("track", 3), 3},  // counter exhausted
        {C::kill, op("harvest-stat", 4), 10},
        {C::weapon_kill, op("harvest-wstat", 5), 77, 12, 4520},
        {C::weapon_miss, op("miss", 1), 77, 12},  // a replay within the batch
        {C::weapon_miss, op("miss", 6), 77, -1},
        {C::spot, op("spot", 7), 4096},
        {C::weapon_miss, op("miss", 8), 5, 12},
        {C::spot, op("old", 0), 3},  // rolled out of the ledger by now
    };
    const auto batch = statistics_domain_with_credits(start, credits);
    const auto [expected, refusals] = one_at_a_time(start, credits, statistics_domain_with_credits);
    ASSERT_TRUE(batch.changed);
    EXPECT_EQ(json::to_answer_json(batch.domain), json::to_answer_json(expected));
    for (std::size_t i = 0; i < credits.size(); ++i) {
        EXPECT_EQ(batch.outcomes[i].refusal ? message(batch.outcomes[i].refusal) : "", refusals[i]) << i;
    }
    EXPECT_EQ(refusals[2], "statistics species counter is exhausted");
    EXPECT_EQ(refusals[6], "statistics ammunition id is invalid");
    EXPECT_EQ(batch.domain.at("weapon").at("77").at("12").at("misses"), Value(1));
    EXPECT_EQ(batch.domain.at("appliedOps").as_array().size(), STATISTICS_RETAINED_OPERATIONS);
    EXPECT_FALSE(statistics_domain_with_credits(batch.domain, credits).changed);
}

TEST(CreditBatches, AStoredDomainOutOfShapeRefusesEveryCredit) {
    const Value broken = testing::J(R"({"schemaVersion":2,"weapon":{},"appliedOps":[]})");
    const std::vector<SkillCredit> credits = {{SkillBranch::weapon, op("shot-fired", 1), {10}, 0.03},
                                              {SkillBranch::spotting, op("spot", 1), {3}, 0.027}};
    const auto batch = skills_domain_with_credits(broken, credits);
    EXPECT_FALSE(batch.changed);
    for (const auto& outcome : batch.outcomes) {
        EXPECT_EQ(message(outcome.refusal), "skills state has an unsupported schema version");
    }
}

}  // namespace
}  // namespace brackmoor::server::state

namespace brackmoor::server::state {
namespace {

// The ledger's index through many roll-overs: tombstones and regrowth keep
// exactly the retained ids, and the result is the rolled ledger in order.
TEST(CreditBatches, WorkingLedgerRollsOverManyTimesExactly) {
    const json::Array stored = {json::Value(op("old", 1)), json::Value(op("old", 2))};
    detail::WorkingLedger ledger(stored);  // no room reserved: the index must grow
    constexpr int RETAINED = 100;
    constexpr int APPENDS = 10000;
    for (int i = 0; i < APPENDS; ++i) {
        ASSERT_FALSE(ledger.contains(op("new", i))) << i;
        ledger.append(op("new", i), RETAINED);
        ASSERT_TRUE(ledger.contains(op("new", i))) << i;
    }
    EXPECT_FALSE(ledger.contains(op("old", 1)));
    EXPECT_FALSE(ledger.contains(op("new", APPENDS - RETAINED - 1)));
    EXPECT_TRUE(ledger.contains(op("new", APPENDS - RETAINED)));
    json::Array expected = stored;
    for (int i = 0; i < APPENDS; ++i) detail::append_to_rolling_ledger(expected, op("new", i), RETAINED);
    EXPECT_EQ(json::Value(ledger.take_array()), json::Value(expected));
}

}  // namespace
}  // namespace brackmoor::server::state
