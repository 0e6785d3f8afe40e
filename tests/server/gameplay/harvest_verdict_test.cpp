/*
 * Checks how recorded hunt telemetry and a harvest claim combine into an ammunition verdict, the
 * harvest result shown to the player, and a score projection. Each test records observations and
 * shots under one session, then asks the gameplay functions about a harvest event naming the same
 * individual. The verdict depends on the claimed species, the recorded evidence and the loaded
 * scoring configuration, and the start of the result text follows from it. Score formatting is
 * compared with Python's output, so rounding has a reference outside the C++ code.
 */
#include <gtest/gtest.h>

#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "common/numbers.hpp"
#include "server/gameplay/gameplay_fixture.hpp"
#include "server/gameplay/harvest_result.hpp"

namespace brackmoor::testing {
namespace {

using json::Array;
using json::Object;
using json::Value;

class HarvestVerdict : public ::testing::Test {
protected:
    // Stops at the first conflict, because record_event throws and nothing here catches it. It
    // suits telemetry that is expected to be consistent.
    void observe(const Array& events) {
        for (const Value& event : events) f.telemetry->record_event(SESSION, event);
    }
    // GoogleTest builds a new fixture object for each test, so a test may clear f.services.scoring
    // without affecting the others.
    GameplayFixture f;
};

TEST_F(HarvestVerdict, VerdictsAndReasons) {
    struct Case {
        const char* name;
        Array telemetry;
        std::int64_t individual;
        std::int64_t extended;
        std::string_view verdict;
        std::string_view reason;
        const char* shown;  // the demo scorer of this species projects no positive score
    };
    // Ammunition 0 stands for a shot without an identity. One such shot makes the harvest
    // unverifiable even beside a permitted shot, but a forbidden shot still disqualifies it: shots
    // 0 then FORBIDDEN_AMMO give nonpermitted_ammunition, while PERMITTED_AMMO then 0 gives
    // no_ammunition_identity.
    const Case cases[] = {
        {"absent identity, then forbidden", {observation(5, SPECIES), shot(5, 1, 0), shot(5, 2, FORBIDDEN_AMMO)}, 5,
         SPECIES, "disqualified", "nonpermitted_ammunition", "Disqualified "},
        {"permitted, then absent identity", {observation(5, SPECIES), shot(5, 1, PERMITTED_AMMO), shot(5, 2, 0)}, 5,
         SPECIES, "unverifiable", "no_ammunition_identity", "No score"},
        {"werewolf claimed", {observation(5, SPECIES), shot(5, 1, PERMITTED_AMMO)}, 5, 50, "disqualified",
         "suppressed_species", "Disqualified "},
        {"suppressed observation", {observation(5, 31), shot(5, 1, PERMITTED_AMMO)}, 5, SPECIES, "disqualified",
         "suppressed_species", "Disqualified "},
        {"no telemetry", {}, 5, SPECIES, "unverifiable", "no_animal_telemetry", "No score"},
        {"no shot", {observation(5, SPECIES)}, 5, SPECIES, "unverifiable", "no_shot_telemetry", "No score"},
        {"species outside the table", {observation(5, 200), shot(5, 1, PERMITTED_AMMO)}, 5, SPECIES, "unverifiable",
         "species_outside_permitted_table", "No score"},
        {"conflicting observations", {observation(5, SPECIES), observation(5, 13), shot(5, 1, PERMITTED_AMMO)}, 5,
         SPECIES, "unverifiable", "telemetry_quarantined", "No score"},
        {"individual 0", {}, 0, SPECIES, "unverifiable", "telemetry_quarantined", "No score"},
        {"every shot permitted", {observation(5, SPECIES), shot(5, 1, PERMITTED_AMMO), shot(5, 2, PERMITTED_AMMO + 1)},
         5, SPECIES, "permitted", "permitted", "No score"},
    };
    for (const Case& c : cases) {
        // Nearly all cases reuse individual 5 under the same session, so a shared fixture would
        // let one case's shots and conflicts decide the next.
        GameplayFixture g;
        for (const Value& event : c.telemetry) {
            // In the conflicting case the second observation throws, yet the shot after it must
            // still be offered. The verdict then shows that the animal stays quarantined after the
            // exception has been handled.
            try {
                g.telemetry->record_event(SESSION, event);
            } catch (const pr::TelemetryConflictError&) {
            }
        }
        const Value harvest = harvest_event(c.individual, c.extended);
        const auto verdict = gp::harvest_ammunition_verdict_detail(g.services, SESSION, harvest);
        EXPECT_EQ(verdict.verdict, c.verdict) << c.name;
        EXPECT_EQ(verdict.reason, c.reason) << c.name;
        const Value result = gp::harvest_result(g.services, SESSION, harvest);
        EXPECT_TRUE(result.at("score_text").as_string().starts_with(c.shown))
            << c.name << ": " << json::to_compact_json(result);
    }

    // Without a scoring configuration nothing can be verified.
    f.services.scoring = nullptr;
    // The same forbidden shot disqualifies when scoring is loaded, so the unverifiable verdict
    // below can only come from the missing configuration.
    observe({observation(5, SPECIES), shot(5, 1, FORBIDDEN_AMMO)});
    const auto verdict = gp::harvest_ammunition_verdict_detail(f.services, SESSION, harvest_event(5, SPECIES));
    EXPECT_EQ(verdict, (gp::AmmunitionVerdict{"unverifiable", "no_scoring_config"}));
    EXPECT_EQ(json::to_compact_json(gp::harvest_result(f.services, SESSION, harvest_event(5, SPECIES))),
              R"({"individual":5,"trophy_shot":1,"score_text":"No score","update":6,"score_type":null,"score":0,"css":0.0})");
}

TEST_F(HarvestVerdict, DisqualifiedScoreType) {
    // No telemetry is recorded here, so the claim of species 50 is enough to disqualify. The
    // result then carries score -1 and trophy_shot 0, whereas an unverifiable harvest has score 0
    // and trophy_shot 1.
    EXPECT_EQ(json::to_compact_json(gp::harvest_result(f.services, SESSION, harvest_event(5, 50))),
              R"({"individual":5,"trophy_shot":0,"score_text":"Disqualified ","update":6,"score_type":null,"score":-1,"css":0.0})");
    const std::pair<std::int64_t, Value> cases[] = {{8, Value()}, {51, Value("A")}, {300, Value("A")}};
    for (const auto& [extended, type] : cases)
        EXPECT_EQ(gp::disqualified_score_type(f.services, harvest_event(5, extended)), type) << extended;
    f.services.scoring = nullptr;
    // Species 8 gave null while the configuration was loaded; without one the answer falls back to
    // "A".
    EXPECT_EQ(gp::disqualified_score_type(f.services, harvest_event(5, 8)), Value("A"));
}

// The text stays the same whatever score is passed, so a test that sees another number in it knows
// the text was rebuilt from the score member.
Value projected(const Value& score) {
    return Object{{"individual", 5}, {"trophy_shot", 1}, {"score_text", "Local score: 3438.2992"}, {"update", 6},
                  {"score_type", Value()}, {"score", score}, {"css", 12.5}};
}

TEST_F(HarvestVerdict, AuthoritativePresentation) {
    // Only the text and the type may change: 3438.29921 is shown as 3438.2992, while the score
    // member keeps its fifth decimal and css stays 12.5.
    const Value relabelled = gp::apply_authoritative_presentation(f.services, harvest_event(5, 51), projected(3438.29921));
    EXPECT_EQ(json::to_compact_json(relabelled),
              R"({"individual":5,"trophy_shot":1,"score_text":"Score: 3438.2992 A","update":6,"score_type":"A","score":3438.29921,"css":12.5})");
    // Base species 9 has no proven presentation: the local text and the null type stay.
    EXPECT_EQ(gp::apply_authoritative_presentation(f.services, harvest_event(5, 9), projected(3438.29921)),
              projected(3438.29921));
    // The switch is turned off on a copy because the formatting loop below still needs it on in f.
    gp::GameplayServices off = f.services;
    off.switches.enable_authoritative_harvest_score = false;
    EXPECT_EQ(gp::apply_authoritative_presentation(off, harvest_event(5, 51), projected(3438.29921)),
              projected(3438.29921));

    // Four decimals correctly rounded from the double, against Python's %-format.
    const Value scores[] = {Value(126.33855), Value(0.00005), Value(2.00005), Value(1e9), Value(0.5),
                            Value(126), Value(3438.29921), Value(1.00015)};
    std::string input;
    // One JSON number per line lets Python read the same doubles. Several of them end in 5 at the
    // fifth decimal, such as 1.00015, where the result depends on which side of the tie the stored
    // double lies.
    for (const Value& score : scores) input += json::to_compact_json(score) + "\n";
    const auto expected = run_python(R"PY(
import sys, json
for line in open(sys.argv[1]):
    print('Score: %.4f' % json.loads(line))
)PY",
                                     input);
    // Must be an ASSERT, since the loop indexes expected by the position of the score.
    ASSERT_EQ(expected.size(), std::size(scores));
    for (std::size_t i = 0; i < std::size(scores); ++i) {
        // Species 8 has no score type, so no letter follows the number and the text can equal
        // Python's line exactly.
        const Value out = gp::apply_authoritative_presentation(f.services, harvest_event(5, 8), projected(scores[i]));
        EXPECT_EQ(out.at("score_text"), Value(expected[i]));
        EXPECT_TRUE(out.at("score_type").is_null());
    }
}

TEST_F(HarvestVerdict, ProjectionOnlyForCleanTelemetry) {
    observe({observation(5, 51, 3100), shot(5, 1, 7510)});
    const auto computed = gp::harvest_result_and_projection(f.services, SESSION, harvest_event(5, 51));
    ASSERT_TRUE(computed.projection.has_value()) << json::to_compact_json(computed.result);
    const Value& result = computed.result;
    EXPECT_EQ(result.at("score_type"), Value("A"));
    // The expected text is derived from the score actually returned, so this check holds whatever
    // number the scorer gives.
    const auto expected = run_python("import sys, json\nprint('Score: %.4f A' % json.loads(open(sys.argv[1]).read()))\n",
                                     json::to_compact_json(result.at("score")));
    EXPECT_EQ(result.at("score_text"), Value(expected.at(0)));

    // Quarantined telemetry projects nothing.
    EXPECT_THROW(f.telemetry->record_event(SESSION, observation(5, 13)), pr::TelemetryConflictError);
    // The same harvest was projected a moment ago; the conflicting species 13 alone takes the
    // projection away.
    EXPECT_FALSE(gp::community_harvest_score_projection(f.services, SESSION, harvest_event(5, 51)).has_value());
    EXPECT_EQ(gp::harvest_ammunition_verdict_detail(f.services, SESSION, harvest_event(5, 51)).reason,
              "telemetry_quarantined");
    EXPECT_TRUE(f.refused("harvest.unverifiable_telemetry/TelemetryConflictError"));
}

}  // namespace
}  // namespace brackmoor::testing
