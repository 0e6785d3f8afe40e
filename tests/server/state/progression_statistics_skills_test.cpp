// The counter domains a heartbeat credits: progression (achievement counts
// and unlocks), statistics (species, weapons, movement) and skills.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/json/writer.hpp"

#include "server/state/achievements_hunterscore_domain.hpp"
#include "server/state/skills_domain.hpp"
#include "server/state/statistics_domain.hpp"
#include "state_test_support.hpp"

namespace brackmoor::server::state {
namespace {

using json::Array;
using json::Object;
using json::Value;
using testing::J;
using testing::message_of;
using testing::Refusal;

// A 64-character session name, used both inside operation ids and as the movement session.
const std::string SESSION(64, 'D');

// Entries run from prefix1 to prefix<count>, so the front is the oldest and the back the newest,
// the order the trimming test relies on.
Array ledger_of(int count, const std::string& prefix) {
    Array out;
    for (int i = 1; i <= count; ++i) out.push_back(Value(prefix + std::to_string(i)));
    return out;
}

// ---- progression ----------------------------------------------------------

const std::vector<std::int64_t> ANIMAL_LADDER = {50, 250, 500, 1000, 2000, 4000, 8000, 16000, 32000};

// Each input is refused with one exact message. Where an input breaks two rules, the expected
// message fixes which check comes first.
TEST(ProgressionDomain, NormalisationRefusesInOrder) {
    // A valid row, with value equal to threshold. Used twice in one list, it can fail only as a
    // duplicate.
    const std::string unlock = R"({"id":1,"category_id":2,"group_id":3,"threshold":5,"value":5,"at":9,"reward":100})";
    // Splices extra members in before the closing brace, so the argument must be empty or start
    // with a comma.
    auto with = [](const std::string& members) {
        return R"({"schemaVersion":1,"harvestCount":0,"operations":[],"unlocks":[])" + members + "}";
    };
    // Several inputs sit just past a limit: 9223372036854775808 is one above the signed 64-bit
    // maximum, 2147483648 one above the 32-bit one, and value 4 is one short of threshold 5. The
    // count 1.0 is refused for its type although it is a whole number. Symbol keys may not have a
    // leading zero, and a stored symbol count may not be 0.
    const Refusal cases[] = {
        {R"({"schemaVersion":1,"harvestCount":0,"operations":[]})", "progression state has an unsupported shape"},
        {with(R"(,"extra":1)"), "progression state has an unsupported shape"},
        {R"({"schemaVersion":2,"harvestCount":0,"operations":[],"unlocks":[]})", "progression state has an unsupported schema version"},
        {R"({"schemaVersion":1,"harvestCount":1.0,"operations":[],"unlocks":[]})", "progression harvest count is invalid"},
        {R"({"schemaVersion":1,"harvestCount":true,"operations":[],"unlocks":[]})", "progression harvest count is invalid"},
        {R"({"schemaVersion":1,"harvestCount":9223372036854775808,"operations":[],"unlocks":[]})", "progression harvest count is invalid"},
        {R"({"schemaVersion":1,"harvestCount":0,"operations":["a b"],"unlocks":[]})", "progression operation id is invalid"},
        {R"({"schemaVersion":1,"harvestCount":0,"operations":["a","a"],"unlocks":[]})", "progression state contains a duplicate operation id"},
        // The first failure in ledger order wins.
        {R"({"schemaVersion":1,"harvestCount":0,"operations":["a","a","b c"],"unlocks":[]})", "progression state contains a duplicate operation id"},
        {R"({"schemaVersion":1,"harvestCount":0,"operations":["a","b c","a"],"unlocks":[]})", "progression operation id is invalid"},
        {R"({"schemaVersion":1,"harvestCount":0,"operations":[],"unlocks":{}})", "progression state has an unsupported unlock collection"},
        {R"({"schemaVersion":1,"harvestCount":0,"operations":[],"unlocks":[{"id":1}]})", "progression unlock has an unsupported shape"},
        {R"({"schemaVersion":1,"harvestCount":0,"operations":[],"unlocks":[{"id":1,"category_id":2,"group_id":3,"threshold":5,"value":4,"at":9,"reward":100}]})", "progression unlock value is invalid"},
        {R"({"schemaVersion":1,"harvestCount":0,"operations":[],"unlocks":[{"id":2147483648,"category_id":2,"group_id":3,"threshold":5,"value":5,"at":9,"reward":100}]})", "progression unlock id is invalid"},
        {R"({"schemaVersion":1,"harvestCount":0,"operations":[],"unlocks":[{"id":1,"category_id":2,"group_id":3,"threshold":5,"value":5,"at":-1,"reward":100}]})", "progression unlock timestamp is invalid"},
        {R"({"schemaVersion":1,"harvestCount":0,"operations":[],"unlocks":[{"id":1,"category_id":2,"group_id":3,"threshold":5,"value":5,"at":9,"reward":2147483648}]})", "progression reward is invalid"},
        {R"({"schemaVersion":1,"harvestCount":0,"operations":[],"unlocks":[)" + unlock + "," + unlock + "]}", "progression state contains a duplicate unlock"},
        {with(R"(,"symbolCounts":[])"), "progression symbol counters are invalid"},
        {with(R"(,"symbolCounts":{"01":1})"), "progression symbol counter key is invalid"},
        {with(R"(,"symbolCounts":{"1":0})"), "progression symbol counter is invalid"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of<ProgressionDomainError>([&] { normalize_progression_domain(J(c.input)); }), c.message) << c.input;
    }
    // Optional counters stay as given: absent, or an empty object.
    EXPECT_FALSE(normalize_progression_domain(J(with(""))).as_object().contains("symbolCounts"));
    EXPECT_EQ(normalize_progression_domain(J(with(R"(,"symbolCounts":{})"))).at("symbolCounts"), J("{}"));
    // The minimal document equals the empty domain, so symbolCounts is absent until something
    // needs it.
    EXPECT_EQ(normalize_progression_domain(J(with(""))), empty_progression_domain());
}

TEST(ProgressionDomain, AllAnimalsCountUnlocksEachThresholdOnce) {
    const std::vector<std::int64_t> ladder = {3, 1, 2, 2};  // out of order and repeated
    Value d = empty_progression_domain();
    for (int i = 1; i <= 3; ++i) {
        // The count goes 1, 2, 3 and each step reaches one threshold. At count 2 the ladder lists
        // 2 twice but only one unlock is written, stamped 1002. The ladder's order does not
        // matter: 3 comes first in it yet unlocks last.
        auto next = progression_domain_with_ethical_harvest(d, "harvest:" + std::to_string(i), ladder, 100, 1000 + i);
        EXPECT_TRUE(next.changed);
        d = std::move(next.domain);
    }
    // The unlock rows carry zero ids because this call takes no achievement ids, and each row
    // keeps the count, time and reward of the harvest that earned it.
    EXPECT_EQ(d.at("harvestCount"), Value(3));
    EXPECT_EQ(d.at("unlocks"),
              J(R"([{"id":0,"category_id":0,"group_id":0,"threshold":1,"value":1,"at":1001,"reward":100},
                    {"id":0,"category_id":0,"group_id":0,"threshold":2,"value":2,"at":1002,"reward":100},
                    {"id":0,"category_id":0,"group_id":0,"threshold":3,"value":3,"at":1003,"reward":100}])"));
    EXPECT_FALSE(d.as_object().contains("symbolCounts"));

    // A replay changes nothing, but its arguments are still checked.
    const auto replay = progression_domain_with_ethical_harvest(d, "harvest:2", ladder, 100, 5);
    EXPECT_FALSE(replay.changed);
    EXPECT_EQ(replay.domain, d);
    // harvest:2 is already in the ledger, so an error here shows that the ladder is checked before
    // the replay is recognised. Equal entries alone are no fault, as the ladder above repeats 2,
    // which leaves the length of 33 as the cause.
    const std::vector<std::int64_t> too_many(33, 1);
    EXPECT_EQ(message_of<ProgressionDomainError>([&] { progression_domain_with_ethical_harvest(d, "harvest:2", too_many, 100, 5); }),
              "progression thresholds are invalid");
    EXPECT_EQ(message_of<ProgressionDomainError>([&] { progression_domain_with_ethical_harvest(d, "harvest:2", ladder, 100, -1); }),
              "progression timestamp is invalid");
    // A threshold of 0 is refused, so thresholds start at 1.
    const std::vector<std::int64_t> zero = {0};
    EXPECT_EQ(message_of<ProgressionDomainError>([&] { progression_domain_with_ethical_harvest(d, "harvest:9", zero, 100, 5); }),
              "progression threshold is invalid");
    EXPECT_EQ(message_of<ProgressionDomainError>([&] { progression_domain_with_ethical_harvest(d, "harvest 9", ladder, 100, 5); }),
              "progression operation id is invalid");

    // A ladder that grew below the count unlocks its low steps at once; an
    // empty ladder only counts.
    const std::vector<std::int64_t> grown = {1, 2, 3, 4, 50};
    // The count becomes 4. Thresholds 1, 2 and 3 are already unlocked and are not written again, 4
    // is new, and 50 is still out of reach, which gives four rows.
    d = progression_domain_with_ethical_harvest(d, "harvest:4", grown, 100, 2000).domain;
    EXPECT_EQ(d.at("unlocks").as_array().size(), 4U);
    EXPECT_EQ(d.at("unlocks").at(3).at("threshold"), Value(4));
    EXPECT_EQ(d.at("unlocks").at(3).at("value"), Value(4));
    // Without thresholds the count still goes from 4 to 5 and the existing unlocks stay as they
    // are.
    const auto counted = progression_domain_with_ethical_harvest(d, "harvest:5", {}, 100, 2001);
    EXPECT_EQ(counted.domain.at("harvestCount"), Value(5));
    EXPECT_EQ(counted.domain.at("unlocks"), d.at("unlocks"));
}

// The next symbol count is the larger of the stored count plus one and the optional reached count.
// The three harvests below trace it: the larger of 1 and 24 gives 24, then 24 + 1 gives 25, then
// the larger of 26 and 3 gives 26.
TEST(ProgressionDomain, SymbolCountersReachAndCap) {
    const std::vector<std::int64_t> ladder = {1, 5, 10, 25, 50};
    // The achievement id, written as a string, becomes the key in symbolCounts, here "77".
    const AchievementIds species{.achievement_id = 77, .category_id = 4, .group_id = 2};
    Value d = empty_progression_domain();
    // One operation jumps the counter from nothing to 24 and so passes 1, 5 and 10 together, while
    // 25 stays locked.
    d = progression_domain_with_symbol_ethical_harvest(d, "harvest-species:1", ladder, 100, 10, species, 24).domain;
    EXPECT_EQ(d.at("symbolCounts"), J(R"({"77":24})"));
    std::vector<std::int64_t> unlocked;
    for (const Value& row : d.at("unlocks").as_array()) unlocked.push_back(row.at("threshold").as_int64());
    EXPECT_EQ(unlocked, (std::vector<std::int64_t>{1, 5, 10}));
    // The row for threshold 10 stores 24, the count at the time of the unlock, and not the
    // threshold.
    EXPECT_EQ(d.at("unlocks").at(2).at("value"), Value(24));
    // No reached count is passed, so the counter grows by one to 25, exactly the next threshold.
    d = progression_domain_with_symbol_ethical_harvest(d, "harvest-species:2", ladder, 100, 11, species).domain;
    EXPECT_EQ(d.at("symbolCounts").at("77"), Value(25));
    EXPECT_EQ(d.at("unlocks").at(3).at("threshold"), Value(25));
    // Symbol harvests leave the count for all animals alone. A caller that wants both has to make
    // both calls.
    EXPECT_EQ(d.at("harvestCount"), Value(0));
    // A reached count below the next count is ignored; -1 fails only when the
    // operation is new.
    d = progression_domain_with_symbol_ethical_harvest(d, "harvest-species:3", ladder, 100, 12, species, 3).domain;
    EXPECT_EQ(d.at("symbolCounts").at("77"), Value(26));
    // A replay returns before the reached count is looked at, unlike the thresholds and timestamp,
    // which the all-animals test shows being checked even on replays.
    EXPECT_FALSE(progression_domain_with_symbol_ethical_harvest(d, "harvest-species:3", ladder, 100, 12, species, -1).changed);
    EXPECT_EQ(message_of<ProgressionDomainError>([&] {
                  progression_domain_with_symbol_ethical_harvest(d, "harvest-species:4", ladder, 100, 12, species, -1);
              }),
              "progression reached count is invalid");

    // 4,096 counters: a new one is refused, an existing one still counts.
    Object counters;
    // The keys are "0" to "4095", so id 4096 would need a new counter while 4095 already has one.
    for (int i = 0; i < 4096; ++i) counters.insert_or_assign(std::to_string(i), 1);
    Value full = empty_progression_domain();
    full.as_object().insert_or_assign("symbolCounts", Value(std::move(counters)));
    EXPECT_EQ(message_of<ProgressionDomainError>([&] {
                  progression_domain_with_symbol_ethical_harvest(full, "harvest-weapon:1", ladder, 100, 1, {.achievement_id = 4096});
              }),
              "progression symbol counter capacity is exhausted");
    // The existing counter goes from 1 to 2 although the map is full, because capacity limits new
    // keys and not increments.
    EXPECT_EQ(progression_domain_with_symbol_ethical_harvest(full, "harvest-weapon:1", ladder, 100, 1, {.achievement_id = 4095})
                  .domain.at("symbolCounts")
                  .at("4095"),
              Value(2));
}

// Loading and writing have different limits: a ledger of 20,000 ids still loads, but the next
// operation trims it to 4,000.
TEST(ProgressionDomain, LedgerKeepsTheNewestFourThousand) {
    Value d = empty_progression_domain();
    d.at("operations") = Value(ledger_of(20000, "harvest:"));
    ASSERT_NO_THROW(normalize_progression_domain(d));
    const Value next = progression_domain_with_ethical_harvest(d, "harvest:20001", {}, 100, 1).domain;
    // Adding one id makes 20,001 entries, and keeping the last 4,000 drops the first 16,001, so
    // the front is harvest:16002.
    const Array& ops = next.at("operations").as_array();
    ASSERT_EQ(ops.size(), 4000U);
    EXPECT_EQ(ops.front(), Value("harvest:16002"));
    EXPECT_EQ(ops.back(), Value("harvest:20001"));
    // An id that left the window counts again.
    EXPECT_TRUE(progression_domain_with_ethical_harvest(next, "harvest:1", {}, 100, 1).changed);
    // The update above returned a new domain and left d with its 20,000 ids, so this push makes
    // 20,001, one more than loading accepts.
    d.at("operations").as_array().push_back(Value("harvest:x"));
    EXPECT_EQ(message_of<ProgressionDomainError>([&] { normalize_progression_domain(d); }),
              "progression state has an unsupported operation ledger");
}

// ---- statistics -----------------------------------------------------------

TEST(StatisticsDomain, CountersPerSpeciesAndWeapon) {
    // The spot and the track for species 9 end in the same suffix, but their prefixes make them
    // separate ledger ids, so both are credited to the one row.
    Value d = empty_statistics_domain();
    d = statistics_domain_with_harvest_kill(d, "harvest-stat:1", 10).domain;
    d = statistics_domain_with_harvest_kill(d, "harvest-stat:2", 9).domain;
    d = statistics_domain_with_spot(d, "spot:" + SESSION + ":5", 9).domain;
    d = statistics_domain_with_track(d, "track:" + SESSION + ":5", 9).domain;
    // Repeating the spot with the same id reports no change and returns an equal domain, so spots
    // stays at 1.
    const auto again = statistics_domain_with_spot(d, "spot:" + SESSION + ":5", 9);
    EXPECT_FALSE(again.changed);
    EXPECT_EQ(again.domain, d);
    // Species 10 was written first, yet 9 comes out first. Keys are in numeric order, since
    // neither insertion nor plain string order would give this.
    EXPECT_EQ(json::to_compact_json(d.at("animal")),
              R"({"9":{"kills":1,"ethical_kills":1,"spots":1,"tracks":1},"10":{"kills":1,"ethical_kills":1,"spots":0,"tracks":0}})");

    // The weapon row keeps the longest distance and not a sum: after 20000 and 15000 it still
    // holds 20000, while kills and hits go to 2.
    d = statistics_domain_with_weapon_harvest(d, "harvest-wstat:1", 300, 40, 20000).domain;
    d = statistics_domain_with_weapon_harvest(d, "harvest-wstat:2", 300, 40, 15000).domain;
    // A miss with ammunition 41 creates its own row under the same weapon, with every counter but
    // misses at zero.
    d = statistics_domain_with_weapon_miss(d, "miss:" + SESSION + ":1", 300, 41).domain;
    EXPECT_EQ(json::to_compact_json(d.at("weapon")),
              R"({"300":{"40":{"kills":2,"ethical_kills":2,"hits":2,"misses":0,"distance":20000},)"
              R"("41":{"kills":0,"ethical_kills":0,"hits":0,"misses":1,"distance":0}}})");

    // Pairs a call with its expected message so that functions with different parameters can share
    // one loop. The lambdas capture d by reference and run while it is still in scope.
    struct ArgCase {
        std::function<void()> call;
        const char* message;
    };
    // 2147483648 is one above the signed 32-bit maximum, and 86400 is one past the last second of
    // a day, 86399.
    const ArgCase args[] = {
        {[&] { statistics_domain_with_spot(d, "", 1); }, "statistics operation id is invalid"},
        {[&] { statistics_domain_with_spot(d, "s", -1); }, "statistics species id is invalid"},
        {[&] { statistics_domain_with_weapon_miss(d, "m", 2147483648, 1); }, "statistics weapon id is invalid"},
        {[&] { statistics_domain_with_weapon_miss(d, "m", 1, -1); }, "statistics ammunition id is invalid"},
        {[&] { statistics_domain_with_weapon_harvest(d, "h", 1, 1, -1); }, "statistics distance is invalid"},
        {[&] { statistics_domain_with_movement(d, SESSION, 2147483648, 0, 0, 0); }, "statistics movement x is invalid"},
        {[&] { statistics_domain_with_movement(d, SESSION, 0, 0, 0, 86400); }, "statistics movement clock seconds is invalid"},
        {[&] { statistics_domain_with_movement(d, "a b", 0, 0, 0, 0); }, "statistics session id is invalid"},
    };
    for (const auto& c : args) EXPECT_EQ(message_of<StatisticsDomainError>(c.call), c.message);

    // 4,096 species: a new one is refused, one already present still counts.
    Object animal;
    // Rows are complete with all four counters, and the keys are "0" to "4095", so species 4096 is
    // the first that needs a new row.
    for (int i = 0; i < 4096; ++i) animal.insert_or_assign(std::to_string(i), J(R"({"kills":0,"ethical_kills":0,"spots":0,"tracks":0})"));
    Value full = empty_statistics_domain();
    full.at("animal") = Value(std::move(animal));
    EXPECT_EQ(message_of<StatisticsDomainError>([&] { statistics_domain_with_harvest_kill(full, "harvest-stat:1", 4096); }),
              "statistics species capacity is exhausted");
    EXPECT_EQ(statistics_domain_with_harvest_kill(full, "harvest-stat:1", 4095).domain.at("animal").at("4095").at("kills"), Value(1));
    // kills already holds the signed 64-bit maximum. One more must be refused, since signed
    // overflow is undefined behaviour in C++.
    Value exhausted = J(R"({"schemaVersion":1,"animal":{"1":{"kills":9223372036854775807,"ethical_kills":0,"spots":0,"tracks":0}},"appliedOps":[]})");
    EXPECT_EQ(message_of<StatisticsDomainError>([&] { statistics_domain_with_harvest_kill(exhausted, "k", 1); }),
              "statistics species counter is exhausted");
}

TEST(StatisticsDomain, MovementFollowsOneSessionAtATime) {
    // The first report has nothing to measure from. It only stores position and clock as the
    // anchor and leaves both totals at 0, but it still counts as a change because the anchor is
    // new.
    auto first = statistics_domain_with_movement(empty_statistics_domain(), SESSION, 10, 20, 30, 100);
    EXPECT_TRUE(first.changed);
    // appliedOps stays empty, so movement is not guarded by operation ids. A repeated report is
    // recognised by comparing it with the stored anchor.
    EXPECT_EQ(json::to_compact_json(first.domain),
              R"({"schemaVersion":1,"animal":{},"totals":{"distance":0,"duration":0},)"
              R"("movement":{"session":")" + SESSION + R"(","x":10,"y":20,"z":30,"elapsed":100},"appliedOps":[]})");
    // The same session, position and clock as the anchor leave nothing to credit or store.
    EXPECT_FALSE(statistics_domain_with_movement(first.domain, SESSION, 10, 20, 30, 100).changed);
    // Another session re-baselines without credit, however far it moved.
    const std::string other(64, 'E');
    // The jump in x and the 100 seconds since the old anchor are not credited, as they belong to
    // no single session. The new session takes over the anchor, and its later reports are measured
    // from there.
    const auto moved = statistics_domain_with_movement(first.domain, other, 1000000, 0, 0, 200);
    EXPECT_EQ(moved.domain.at("totals"), first.domain.at("totals"));
    EXPECT_EQ(moved.domain.at("movement").at("session"), Value(other));
}

// schemaVersion, animal and appliedOps are required. weapon, totals and movement may be missing,
// but are checked in full when present.
TEST(StatisticsDomain, NormalisationRefusesInOrder) {
    // A valid row of zeros, so the case using it can fail only on its key "-1".
    const std::string row = R"({"kills":0,"ethical_kills":0,"spots":0,"tracks":0})";
    const Refusal cases[] = {
        {R"({"schemaVersion":1,"animal":{}})", "statistics state has an unsupported shape"},
        {R"({"schemaVersion":1,"animal":{},"appliedOps":[],"other":1})", "statistics state has an unsupported shape"},
        {R"({"schemaVersion":"1","animal":{},"appliedOps":[]})", "statistics state has an unsupported schema version"},
        {R"({"schemaVersion":1,"animal":[],"appliedOps":[]})", "statistics state has an unsupported animal map"},
        {R"({"schemaVersion":1,"animal":{"-1":)" + row + R"(},"appliedOps":[]})", "statistics species key is invalid"},
        {R"({"schemaVersion":1,"animal":{"1":{"kills":0}},"appliedOps":[]})", "statistics animal row has an unsupported shape"},
        {R"({"schemaVersion":1,"animal":{"1":{"kills":0,"ethical_kills":-1,"spots":0,"tracks":0}},"appliedOps":[]})", "statistics ethical kills is invalid"},
        {R"({"schemaVersion":1,"animal":{},"appliedOps":["x","x"]})", "statistics state contains a duplicate operation id"},
        {R"({"schemaVersion":1,"animal":{},"appliedOps":[],"weapon":{"1":[]}})", "statistics state has an unsupported ammunition map"},
        {R"({"schemaVersion":1,"animal":{},"appliedOps":[],"weapon":{"01":{}}})", "statistics item key is invalid"},
        {R"({"schemaVersion":1,"animal":{},"appliedOps":[],"weapon":{"1":{"2":{"kills":0}}}})", "statistics weapon row has an unsupported shape"},
        {R"({"schemaVersion":1,"animal":{},"appliedOps":[],"totals":{"distance":0}})", "statistics totals have an unsupported shape"},
        {R"({"schemaVersion":1,"animal":{},"appliedOps":[],"totals":{"distance":0,"duration":1.5}})", "statistics total duration is invalid"},
        {R"({"schemaVersion":1,"animal":{},"appliedOps":[],"movement":{"session":"","x":0,"y":0,"z":0,"elapsed":0}})", "statistics session id is invalid"},
        {R"({"schemaVersion":1,"animal":{},"appliedOps":[],"movement":{"session":"s","x":0,"y":0,"z":0,"elapsed":-1}})", "statistics movement clock anchor is invalid"},
    };
    // The input is printed on failure, because several cases share a message and could not be told
    // apart by it.
    for (const auto& c : cases) {
        EXPECT_EQ(message_of<StatisticsDomainError>([&] { normalize_statistics_domain(J(c.input)); }), c.message) << c.input;
    }
    // A ledger entry naming a raw 40-hex session loads and stays.
    const std::string legacy = "spot:" + std::string(40, 'a') + ":3";
    // The empty weapon map is kept as given and not dropped, just like the optional counters in
    // progression.
    const Value d = normalize_statistics_domain(J(R"({"schemaVersion":1,"animal":{},"appliedOps":[")" + legacy + R"("],"weapon":{}})"));
    EXPECT_EQ(d.at("weapon"), J("{}"));
    // A new spot is appended behind the old entry, which stays at the front unchanged.
    EXPECT_EQ(statistics_domain_with_spot(d, "spot:x:1", 2).domain.at("appliedOps").at(0), Value(legacy));
}

// ---- skills ---------------------------------------------------------------

TEST(SkillsDomain, WeaponFanOutAndSpeciesMaps) {
    // The four ids stand for variants that are credited together by one operation.
    const std::vector<std::int64_t> family = {11, 12, 13, 14};
    Value d = empty_skills_domain();
    // Each id receives the full increment of 0.03; it is not split among the four. One ledger id
    // covers the whole fan-out, so a replay cannot credit some of them again.
    d = skills_domain_with_weapon_progress(d, "shot-fired:" + SESSION + ":1", family, WEAPON_SKILL_PER_SHOT_FIRED).domain;
    for (const auto id : family) EXPECT_EQ(d.at("weapon").at(std::to_string(id)), Value(0.03));
    // The optional species maps are absent until a spot or track first writes to them.
    EXPECT_FALSE(d.as_object().contains("spotting"));
    const auto replay = skills_domain_with_weapon_progress(d, "shot-fired:" + SESSION + ":1", family, 0.03);
    EXPECT_FALSE(replay.changed);
    // The operation id is already applied, so these errors show that the increment is checked
    // before the replay is recognised. It must be finite, above zero and at most 1,000,000.
    for (const double bad : {0.0, -0.5, 1000000.5, std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(message_of<SkillsDomainError>([&] { skills_domain_with_weapon_progress(d, "shot-fired:" + SESSION + ":1", family, bad); }),
                  "skills increment is invalid");
    }
    const std::vector<std::int64_t> none;
    const std::vector<std::int64_t> too_many(257, 1);
    // The two 1s are not neighbours, so a check of adjacent ids alone would miss the duplicate.
    const std::vector<std::int64_t> repeated = {1, 2, 1};
    const std::vector<std::int64_t> negative = {-1};
    EXPECT_EQ(message_of<SkillsDomainError>([&] { skills_domain_with_weapon_progress(d, "o", none, 0.03); }), "skills weapon variant ids are invalid");
    EXPECT_EQ(message_of<SkillsDomainError>([&] { skills_domain_with_weapon_progress(d, "o", too_many, 0.03); }), "skills weapon variant ids are invalid");
    EXPECT_EQ(message_of<SkillsDomainError>([&] { skills_domain_with_weapon_progress(d, "o", repeated, 0.03); }), "skills weapon variant ids contain a duplicate");
    EXPECT_EQ(message_of<SkillsDomainError>([&] { skills_domain_with_weapon_progress(d, "o", negative, 0.03); }), "skills weapon variant id is invalid");

    // Spots of a species outside the client's slots accrue; the same id
    // credits each map once.
    d = skills_domain_with_spotting_progress(d, "spot:" + SESSION + ":9", 2000000000).domain;
    // The caller passes no amount: a spot is worth 0.027 and a track 0.024, and each goes to its
    // own map under the species id.
    d = skills_domain_with_tracking_progress(d, "track:" + SESSION + ":9", 2000000000).domain;
    EXPECT_EQ(d.at("spotting"), J(R"({"2000000000":0.027})"));
    EXPECT_EQ(d.at("tracking"), J(R"({"2000000000":0.024})"));
    EXPECT_EQ(message_of<SkillsDomainError>([&] { skills_domain_with_spotting_progress(d, "s", -1); }),
              "skills spotting species id is invalid");
    // An empty spotting map stays; an integer value reads as binary64.
    const Value stored = normalize_skills_domain(J(R"({"schemaVersion":1,"weapon":{"10":2,"9":0.5},"spotting":{},"appliedOps":[]})"));
    // Numeric key order puts 9 before 10 although the input has them the other way round, and the
    // integer 2 is written back as 2.0.
    EXPECT_EQ(json::to_compact_json(stored), R"({"schemaVersion":1,"weapon":{"9":0.5,"10":2.0},"spotting":{},"appliedOps":[]})");
}

TEST(SkillsDomain, NormalisationAndCapacity) {
    // The value 1e10 is above the ceiling for stored skills, while the last check in this test
    // loads 1000000000.0 and fails only when adding to it. The final case is 1 followed by 400
    // zeros, far beyond what a double can hold, so it must be refused and not turned into
    // infinity.
    const Refusal cases[] = {
        {R"({"schemaVersion":1,"weapon":{}})", "skills state has an unsupported shape"},
        {R"({"schemaVersion":1,"weapon":{},"appliedOps":[],"dogs":{}})", "skills state has an unsupported shape"},
        {R"({"schemaVersion":2,"weapon":{},"appliedOps":[]})", "skills state has an unsupported schema version"},
        {R"({"schemaVersion":1,"weapon":[],"appliedOps":[]})", "skills state has an unsupported weapon map"},
        {R"({"schemaVersion":1,"weapon":{"x":1.0},"appliedOps":[]})", "skills weapon key is invalid"},
        {R"({"schemaVersion":1,"weapon":{"1":-0.5},"appliedOps":[]})", "skills weapon skill value is invalid"},
        {R"({"schemaVersion":1,"weapon":{"1":1e10},"appliedOps":[]})", "skills weapon skill value is invalid"},
        {R"({"schemaVersion":1,"weapon":{"1":true},"appliedOps":[]})", "skills weapon skill value is invalid"},
        {R"({"schemaVersion":1,"weapon":{},"appliedOps":[1]})", "skills operation id is invalid"},
        {R"({"schemaVersion":1,"weapon":{},"appliedOps":[],"tracking":{"1":"0.5"}})", "skills tracking skill value is invalid"},
        {R"({"schemaVersion":1,"weapon":{},"appliedOps":[],"spotting":{"1":1)" + std::string(400, '0') + "}}",
         "skills spotting skill value is invalid"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of<SkillsDomainError>([&] { normalize_skills_domain(J(c.input)); }), c.message) << c.input;
    }
    // A fan-out that would cross 8,192 weapon keys halfway credits none.
    Object weapon;
    // Fills keys "0" to "8189", which leaves room for exactly two more.
    for (int i = 0; i < 8190; ++i) weapon.insert_or_assign(std::to_string(i), 1.0);
    Value full = empty_skills_domain();
    full.at("weapon") = Value(std::move(weapon));
    // Id 1 already exists and the other three are new, which would make 8,193 keys. The whole call
    // is refused, so id 1 is not credited either.
    const std::vector<std::int64_t> family = {1, 9000, 9001, 9002};
    EXPECT_EQ(message_of<SkillsDomainError>([&] { skills_domain_with_weapon_progress(full, "shot-hit:x:1", family, 0.015); }),
              "skills weapon capacity is exhausted");
    // With two new ids the map ends at exactly 8,192, which is still allowed. The existing key 1
    // goes from 1.0 to 1.015 in the same operation.
    const std::vector<std::int64_t> fits = {1, 9000, 9001};
    const auto credited = skills_domain_with_weapon_progress(full, "shot-hit:x:1", fits, 0.015).domain;
    EXPECT_EQ(credited.at("weapon").as_object().size(), 8192U);
    EXPECT_EQ(credited.at("weapon").at("1"), Value(1.015));
    // The stored value sits at the ceiling, so adding even a valid increment is refused and not
    // clamped.
    Value top = J(R"({"schemaVersion":1,"weapon":{"1":1000000000.0},"appliedOps":[]})");
    const std::vector<std::int64_t> one = {1};
    EXPECT_EQ(message_of<SkillsDomainError>([&] { skills_domain_with_weapon_progress(top, "o", one, 1.0); }),
              "skills weapon value is exhausted");
}

}  // namespace
}  // namespace brackmoor::server::state
