// The numbers of the heartbeat credit domains, bit for bit against python3:
// binary64 skill sums, binary32 narrowing of scores, EM rounding half up,
// six-decimal collectable sums, exact movement steps and the in-game clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/json_oracle.hpp"
#include "common/numbers.hpp"
#include "server/state/collectables_domain.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/harvest_reward_domain.hpp"
#include "server/state/harvest_score_domain.hpp"
#include "server/state/skills_domain.hpp"
#include "server/state/statistics_domain.hpp"
#include "state_test_support.hpp"

namespace brackmoor::server::state {
namespace {

using json::Value;
using numbers::python_repr;
using testing::message_of;

// One 64-character fingerprint serves the pickups, the movement readings and the hand-written
// stored anchor, so a second reading meets an anchor of its own session.
const std::string SESSION(64, 'C');

// A boolean passed as a CSS or a skill increment does not compile: it
// would otherwise convert to 1.0 or 0.0 and be paid or credited. Each call
// on its own, each also shown to compile with a double.
const std::int64_t IDS[] = {7};
// A requires-expression turns a call that does not compile into false instead of a build error,
// which is what lets the assertions below state a refusal. It has to depend on T: outside a
// template the same bad call would be a hard error.
template <class T>
concept RoundsCss = requires(T v) { round_half_up_em(v); };
template <class T>
concept RewardDomainCss = requires(T v) { harvest_reward_domain_with_reward(Value(), "r", 1, v); };
template <class T>
concept RecordsRewardCss = requires(T v, GameplayState& s) { s.record_harvest_reward("r", 1, v); };
template <class T>
concept WeaponDomainIncrement = requires(T v) { skills_domain_with_weapon_progress(Value(), "o", IDS, v); };
template <class T>
concept SpottingDomainIncrement = requires(T v) { skills_domain_with_spotting_progress(Value(), "o", 1, v); };
template <class T>
concept TrackingDomainIncrement = requires(T v) { skills_domain_with_tracking_progress(Value(), "o", 1, v); };
template <class T>
concept RecordsWeaponIncrement = requires(T v, GameplayState& s) { s.record_weapon_skill_progress("o", IDS, v); };
template <class T>
concept RecordsSpottingIncrement = requires(T v, GameplayState& s) { s.record_spotting_skill_progress("o", 1, v); };
template <class T>
concept RecordsTrackingIncrement = requires(T v, GameplayState& s) { s.record_tracking_skill_progress("o", 1, v); };
// The double half guards the bool half. If a function were renamed or its parameters changed, the
// concept would be false for both types and the negated check alone would still pass.
static_assert(RoundsCss<double> && !RoundsCss<bool>);
static_assert(RewardDomainCss<double> && !RewardDomainCss<bool>);
static_assert(RecordsRewardCss<double> && !RecordsRewardCss<bool>);
static_assert(WeaponDomainIncrement<double> && !WeaponDomainIncrement<bool>);
static_assert(SpottingDomainIncrement<double> && !SpottingDomainIncrement<bool>);
static_assert(TrackingDomainIncrement<double> && !TrackingDomainIncrement<bool>);
static_assert(RecordsWeaponIncrement<double> && !RecordsWeaponIncrement<bool>);
static_assert(RecordsSpottingIncrement<double> && !RecordsSpottingIncrement<bool>);
static_assert(RecordsTrackingIncrement<double> && !RecordsTrackingIncrement<bool>);

// Folds the increments through one domain, left to right, by feeding the result of each transition
// into the next, then reads back the accumulated binary64 value. The keys "3" and "7" are the text
// forms of the species and weapon family ids credited in the loop.
double skill_after(const std::vector<double>& increments, bool spotting) {
    Value domain = empty_skills_domain();
    const std::int64_t weapon[] = {7};
    for (std::size_t i = 0; i < increments.size(); ++i) {
        // A separate operation id per increment makes two equal increments, such as 0.03 and 0.03,
        // two credits.
        const std::string op = "op-" + std::to_string(i);
        domain = spotting ? skills_domain_with_spotting_progress(domain, op, 3, increments[i]).domain
                          : skills_domain_with_weapon_progress(domain, op, weapon, increments[i]).domain;
    }
    return domain.at(spotting ? "spotting" : "weapon").at(spotting ? "3" : "7").as_double();
}

// Records the measurements in order under one type id, so they land in a single statistics row,
// and returns that row's sum. The order matters because the sum is rounded while it accumulates.
double collectable_sum(const std::vector<double>& measurements) {
    Value domain = empty_collectables_domain();
    for (std::size_t i = 0; i < measurements.size(); ++i) {
        // The collectable id and the operation id both follow the index, so equal measurements
        // still count as different finds.
        CollectablePickup pickup{.session_fingerprint = SESSION,
                                 .collectable_id = static_cast<std::int64_t>(i),
                                 .type_id = 4,
                                 .category = "FEATHER",
                                 .measurement = measurements[i],
                                 .display = "find",
                                 .collected_at = 1};
        domain = collectables_domain_with_record(domain, "collectable-" + std::to_string(i), pickup).domain;
    }
    return collectable_statistics(domain).at("4").at("sum").as_double();
}

// Returns what the domain kept for the score, not what was handed in; the other fields are fixed
// fillers.
double stored_raw_score(double raw) {
    HarvestScore score{.kill_id = 1, .individual = 5, .raw_score = raw, .css = 1.0, .score_text = "x", .at = 1};
    return harvest_score_domain_with_record(empty_harvest_score_domain(), "harvest-score:1", score)
        .domain.at("records")
        .at(0)
        .at("rawScore")
        .as_double();
}

// Distance and duration credited by a second reading after a first.
std::pair<std::int64_t, std::int64_t> movement_credit(std::int64_t x0, std::int64_t y0, std::int64_t z0, std::int64_t c0,
                                                      std::int64_t x1, std::int64_t y1, std::int64_t z1, std::int64_t c1) {
    // The first reading into an empty domain only sets the anchor, so the totals after the second
    // are the credit of exactly one step. The fourth number of each reading is the clock.
    Value d = statistics_domain_with_movement(empty_statistics_domain(), SESSION, x0, y0, z0, c0).domain;
    d = statistics_domain_with_movement(d, SESSION, x1, y1, z1, c1).domain;
    return {d.at("totals").at("distance").as_int64(), d.at("totals").at("duration").as_int64()};
}

// Results are compared with python3's output, and most of those lines are also pinned to a
// literal, so a mistake in the script cannot quietly move the expectation.
TEST(HeartbeatCreditNumbers, TheFixedCasesMatchPython) {
    // Packing as '<f' rounds to the nearest binary32, and Decimal of a float is exact, so em
    // rounds the narrowed value itself rather than a printed form of it. isqrt works on integers
    // and brings in no floating-point error.
    const std::string script = R"(
import math, struct, sys
from decimal import Decimal, ROUND_HALF_UP
f32 = lambda x: struct.unpack('<f', struct.pack('<f', x))[0]
em = lambda x: int(Decimal(f32(x)).quantize(Decimal(1), rounding=ROUND_HALF_UP))
print(repr(0.03 + 0.03 + 0.015))
print(repr(0.027 + 0.027 + 0.027))
print(repr(f32(32.4)))
print(em(32.4), em(57.5), em(2.4999999), em(0.4))
print(repr(0.0078125), repr(round(0.0078125 + 0, 6)), repr(round(0.0234375 + 0, 6)))
print(math.isqrt(3**2 + 4**2 + 12**2), math.isqrt(3 * (2**32 - 1)**2))
)";
    const auto py = brackmoor::testing::run_python(script, "");
    // An assertion that stops the test, since the lines below index py up to 5.
    ASSERT_EQ(py.size(), 6U);

    EXPECT_EQ(python_repr(skill_after({0.03, 0.03, 0.015}, false)), py[0]);
    EXPECT_EQ(py[0], "0.075");
    EXPECT_EQ(python_repr(skill_after({0.027, 0.027, 0.027}, true)), py[1]);
    EXPECT_EQ(py[1], "0.081");

    EXPECT_EQ(python_repr(stored_raw_score(32.4)), py[2]);
    EXPECT_EQ(py[2], "32.400001525878906");
    // Narrowing a narrowed value changes nothing, so the same call replays.
    HarvestScore score{.kill_id = 1, .individual = 5, .raw_score = 32.4, .css = 1.0, .score_text = "x", .at = 1};
    // The stored score is already narrowed while the repeated call still carries 32.4, so the
    // comparison has to narrow first; otherwise a plain retry would look like a different score.
    const auto first = harvest_score_domain_with_record(empty_harvest_score_domain(), "harvest-score:1", score);
    EXPECT_FALSE(harvest_score_domain_with_record(first.domain, "harvest-score:1", score).changed);
    score.raw_score = stored_raw_score(32.4);
    EXPECT_FALSE(harvest_score_domain_with_record(first.domain, "harvest-score:1", score).changed);

    // Narrowing comes before rounding: binary32 values just below 2.5 are about 0.00000024 apart,
    // so 2.4999999 becomes 2.5 and pays 3, although the double alone would round to 2. 57.5 is
    // exact and its half goes up to 58.
    EXPECT_EQ(std::to_string(round_half_up_em(32.4)) + " " + std::to_string(round_half_up_em(57.5)) + " " +
                  std::to_string(round_half_up_em(2.4999999)) + " " + std::to_string(round_half_up_em(0.4)),
              py[3]);
    EXPECT_EQ(py[3], "32 58 3 0");
    // 2147483647 fits a 32-bit integer, but its nearest binary32 is 2147483648, one too many. 1e30
    // is turned down with the css message instead of the amount message.
    EXPECT_EQ(message_of<HarvestRewardDomainError>([] { round_half_up_em(2147483647.0); }),
              "harvest reward amount is out of range");
    EXPECT_EQ(message_of<HarvestRewardDomainError>([] { round_half_up_em(1e30); }), "harvest reward css is invalid");

    // A lone measurement is kept unrounded; adding a second, even 0.0, rounds the sum to six
    // decimals. Both inputs are multiples of 1/128 and so exact ties, which go to the even digit:
    // 0.0078125 to 0.007812, 0.0234375 to 0.023438.
    EXPECT_EQ(python_repr(collectable_sum({0.0078125})) + " " + python_repr(collectable_sum({0.0078125, 0.0})) + " " +
                  python_repr(collectable_sum({0.0234375, 0.0})),
              py[4]);
    EXPECT_EQ(py[4], "0.0078125 0.007812 0.023438");

    const std::int64_t MIN = -2147483648LL;
    const std::int64_t MAX = 2147483647LL;
    EXPECT_EQ(movement_credit(0, 0, 0, 0, 3, 4, 12, 0).first, 13);
    // The widest step differs by 2^32 - 1 on each axis. The three squares together exceed 64 bits,
    // so this fails if the sum is held in a 64-bit integer or the root is taken from a rounded
    // double.
    EXPECT_EQ(movement_credit(MIN, MIN, MIN, 0, MAX, MAX, MAX, 0).first, 7439101571);
    EXPECT_EQ(std::to_string(13) + " " + std::to_string(7439101571), py[5]);

    // The clock: across midnight, stale, a jump forward, a stored anchor of
    // another scale.
    EXPECT_EQ(movement_credit(0, 0, 0, 86340, 0, 0, 0, 60).second, 120);
    Value d = statistics_domain_with_movement(empty_statistics_domain(), SESSION, 0, 0, 0, 600).domain;
    // Going back from 600 to 540 could be read as 86340 seconds across midnight. It counts as
    // stale instead: the 5 of distance is credited, no time is, and the anchor stays at 600.
    d = statistics_domain_with_movement(d, SESSION, 5, 0, 0, 540).domain;
    EXPECT_EQ(d.at("totals"), testing::J(R"({"distance":5,"duration":0})"));
    EXPECT_EQ(d.at("movement").at("elapsed"), Value(600));
    // 4000 seconds past the anchor is too far to credit, yet the anchor moves to 4600, so later
    // readings are measured from there.
    d = statistics_domain_with_movement(d, SESSION, 5, 0, 0, 4600).domain;
    EXPECT_EQ(d.at("totals").at("duration"), Value(0));
    EXPECT_EQ(d.at("movement").at("elapsed"), Value(4600));
    Value stored = testing::J(R"({"schemaVersion":1,"animal":{},"appliedOps":[],
        "movement":{"session":")" + SESSION + R"(","x":0,"y":0,"z":0,"elapsed":100000}})");
    // The stored 100000 exceeds a day and is reduced first: 100000 - 86400 = 13600, and 14000 -
    // 13600 = 400. Against 40000 the gap is 26400, which credits nothing and moves the anchor.
    EXPECT_EQ(statistics_domain_with_movement(stored, SESSION, 0, 0, 0, 14000).domain.at("totals").at("duration"), Value(400));
    const Value reset = statistics_domain_with_movement(stored, SESSION, 0, 0, 0, 40000).domain;
    EXPECT_EQ(reset.at("totals").at("duration"), Value(0));
    EXPECT_EQ(reset.at("movement").at("elapsed"), Value(40000));
}

// Random doubles across the magnitudes these fields see, with their exact
// halves and binary32 ties mixed in.
std::vector<double> random_inputs(std::uint64_t seed, double scale) {
    // A fixed seed repeats the table on one standard library. The distributions may differ between
    // libraries, which does no harm because Python computes its answers from these same inputs.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> exponent(-12, 9);
    std::vector<double> out;
    for (int i = 0; i < 3000; ++i) {
        switch (i % 5) {
            // An odd multiple of 1/128 has exactly seven decimals, the last a 5, and is exact in
            // binary.
            case 4: out.push_back(static_cast<double>(rng() % 10000000) / 128.0); break;  // six-decimal ties
            case 0: out.push_back(unit(rng) * scale); break;
            case 1: out.push_back(unit(rng) * std::pow(10.0, exponent(rng))); break;
            // 0.0000005 has no exact binary form, so these fall close to a six-decimal tie,
            // usually just to one side.
            case 2: out.push_back(static_cast<double>(rng() % 2000000) / 1000000.0 + 0.0000005); break;
            // Whole numbers plus a half stay exact in binary32 at this size and exercise rounding
            // half up.
            default: out.push_back(std::floor(unit(rng) * 100000.0) + 0.5); break;
        }
    }
    return out;
}

TEST(HeartbeatCreditNumbers, RandomTablesMatchStructAndDecimal) {
    const auto inputs = random_inputs(20261214, 1e6);
    std::string text;
    // The shortest repr reads back to the same bits, so Python starts from the identical double.
    for (const double x : inputs) text += python_repr(x) + "\n";
    const std::string script = R"(
import struct, sys
from decimal import Decimal, ROUND_HALF_EVEN, ROUND_HALF_UP
for line in open(sys.argv[1]):
    x = float(line)
    f = struct.unpack('<f', struct.pack('<f', x))[0]
    em = Decimal(f).quantize(Decimal(1), rounding=ROUND_HALF_UP)
    six = float(Decimal(x).quantize(Decimal('0.000001'), rounding=ROUND_HALF_EVEN))
    assert six == round(x, 6)
    print(repr(f), str(int(em)) if em <= 2147483647 else 'range', repr(six))
)";
    const auto py = brackmoor::testing::run_python(script, text);
    ASSERT_EQ(py.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const double x = inputs[i];
        std::string em;
        // A refusal becomes the word the script prints for amounts above 2147483647, so both sides
        // compare as text.
        try {
            em = std::to_string(round_half_up_em(x));
        } catch (const HarvestRewardDomainError&) {
            em = "range";
        }
        // round_half_up_em gets the wide x while Python rounds the narrowed f, so agreement shows
        // that the function narrows by itself.
        EXPECT_EQ(python_repr(numbers::round_to_binary32(x)) + " " + em + " " +
                      python_repr(numbers::round_to_six_decimals(x)),
                  py[i])
            << python_repr(x);
    }
}

}  // namespace
}  // namespace brackmoor::server::state
