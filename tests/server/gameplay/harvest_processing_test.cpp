/*
 * Runs harvests through process_harvest on a real state file and checks what is stored for each
 * verdict. A test first records telemetry for the session, then sends the harvest event, then
 * searches the stored document for operation keys such as "harvest-score:1", whose number is the
 * kill id. Telemetry must come first, since the verdict is drawn from what the cache holds at that
 * moment. The state revision serves as proof that a call wrote nothing.
 */
#include <gtest/gtest.h>

#include "common/json/writer.hpp"
#include "server/gameplay/gameplay_fixture.hpp"
#include "server/gameplay/harvest_processing.hpp"

namespace brackmoor::testing {
namespace {

using json::Array;
using json::Value;

// A fixed time passed to every call, so results do not depend on the clock.
constexpr std::int64_t NOW = 1800000000;

class HarvestProcessing : public ::testing::Test {
protected:
    // Records under SESSION, the same session that process uses unless told otherwise; a harvest
    // is judged by the telemetry of its own session.
    void observe(GameplayFixture& g, const Array& events) {
        for (const Value& event : events) g.telemetry->record_event(SESSION, event);
    }
    // The fixture is a parameter because several tests build their own, with other switches or one
    // per case, beside the shared f.
    gp::HarvestProcessingOutcome process(GameplayFixture& g, const Value& harvest, bool issued = true,
                                         const std::string& session = SESSION) {
        return gp::process_harvest(g.services, *g.state, session, issued, harvest, NOW);
    }
    // The stored rows of each kill-keyed credit domain.
    static std::size_t rows(const Value& domain, std::string_view key) {
        const Value* list = domain.find(key);
        return list == nullptr ? 0 : list->is_array() ? list->as_array().size() : list->as_object().size();
    }
    GameplayFixture f;
};

// The first call stores the kill and every credit that goes with it. The identical second call
// must find that record and add nothing.
TEST_F(HarvestProcessing, AVerifiedHarvestCreditsEachOnceAndAResendNothing) {
    // Two shots with different ammunition and distances, so the stored hits show that both are
    // kept, in the order in which they were fired.
    observe(f, {observation(5, 51, 3100), shot(5, 1, 7510, WEAPON, 3000), shot(5, 2, 7511, WEAPON, 4200)});
    const auto first = process(f, harvest_event(5, 51));
    ASSERT_TRUE(first.created);
    EXPECT_EQ(first.stored.at("kill_id"), Value(1));
    EXPECT_EQ(first.stored.at("score_type"), Value("A"));
    EXPECT_TRUE(first.reward_credited) << json::to_compact_json(first.stored);

    const Value document = f.state->document_snapshot().at("domains");
    const std::string text = json::to_compact_json(document);
    const Value& detail = document.at("huntDetails");
    EXPECT_NE(json::to_compact_json(detail).find(R"("hits":[{"distance":3000,"weaponId":77,"organ":4,"ammoId":7510},{"distance":4200,"weaponId":77,"organ":4,"ammoId":7511}])"),
              std::string::npos)
        << json::to_compact_json(detail);
    // Each credit is stored under its own operation key ending in the kill id. The search includes
    // the quotation marks, so kill 1 cannot be confused with kill 10.
    for (const char* operation : {"hunt-detail:1", "trophy-detail:1", "harvest-score:1", "leaderboard-range:1",
                                  "harvest-reward:1", "harvest:1", "harvest-stat:1", "harvest-wstat:1"})
        EXPECT_NE(text.find(std::string("\"") + operation + "\""), std::string::npos) << operation;
    // The trophy score row keeps the stored score and CSS.
    EXPECT_NE(json::to_compact_json(document.at("harvestScores")).find(json::to_compact_json(first.stored.at("css"))),
              std::string::npos);

    // An unchanged revision shows that the resend wrote nothing at all, which is stronger than
    // comparing the credits. It still returns the stored result, so the sender gets the same
    // answer twice.
    const auto revision = f.state->revision();
    const auto second = process(f, harvest_event(5, 51));
    EXPECT_FALSE(second.created);
    EXPECT_FALSE(second.reward_credited);
    EXPECT_EQ(second.stored, first.stored);
    EXPECT_EQ(f.state->revision(), revision);
}

TEST_F(HarvestProcessing, QuarantineSurvivesARestart) {
    observe(f, {observation(5, SPECIES), shot(5, 1, PERMITTED_AMMO)});
    // The same individual is now reported as species 13 instead of 12. The cache refuses the
    // event, and the harvest that follows is left without a score.
    EXPECT_THROW(f.telemetry->record_event(SESSION, observation(5, 13)), pr::TelemetryConflictError);
    const auto first = process(f, harvest_event(5, SPECIES));
    EXPECT_EQ(first.stored.at("score_text"), Value("No score"));
    const auto revision = f.state->revision();  // the record alone
    // Compared with a fixture that has processed nothing: the kill has its record but no hunt
    // detail.
    EXPECT_EQ(f.state->hunt_details_snapshot(), GameplayFixture().state->hunt_details_snapshot());

    // After a restart nothing is left of the telemetry; deciding again would
    // read "no telemetry" and accept the harvest.
    f.restart();
    // The answer has to come from the stored record, because the telemetry that led to it no
    // longer exists.
    const auto resent = process(f, harvest_event(5, SPECIES));
    EXPECT_FALSE(resent.created);
    EXPECT_EQ(resent.stored, first.stored);
    EXPECT_EQ(f.state->revision(), revision);
    EXPECT_EQ(json::to_compact_json(f.state->progression_snapshot()),
              json::to_compact_json(GameplayFixture().state->progression_snapshot()));
}

TEST_F(HarvestProcessing, TrophyRowWithoutTheSwitch) {
    // Only the last of the five switches is off.
    gp::GameplaySwitches switches{true, true, true, true, false};
    // Verified, scored "No score": a score row of 0.
    GameplayFixture verified(switches);
    observe(verified, {observation(5, SPECIES), shot(5, 1, PERMITTED_AMMO)});
    const auto outcome = process(verified, harvest_event(5, SPECIES));
    // A score of 0 is a real result and gets its row, unlike the unverifiable harvest further
    // down, which gets none. The ASSERT makes sure that the rows checked next belong to such a
    // zero score.
    ASSERT_EQ(outcome.stored.at("score"), Value(0));
    const std::string scores = json::to_compact_json(verified.state->harvest_scores_snapshot());
    EXPECT_NE(scores.find("\"harvest-score:1\""), std::string::npos) << scores;
    EXPECT_NE(scores.find("\"rawScore\":0"), std::string::npos) << scores;

    // Unverifiable (no telemetry): accepted, but no score row and no trophy.
    GameplayFixture unverifiable(switches);
    process(unverifiable, harvest_event(5, SPECIES));
    const std::string text = json::to_compact_json(unverifiable.state->document_snapshot());
    // The hunt detail and the harvest itself are kept with an empty list of hits, since no shot
    // was recorded that could fill it.
    EXPECT_NE(text.find("\"hunt-detail:1\""), std::string::npos);
    EXPECT_NE(text.find("\"hits\":[]"), std::string::npos);
    EXPECT_NE(text.find("\"harvest:1\""), std::string::npos);
    for (const char* absent : {"harvest-score:1", "trophy-detail:1", "harvest-stat:1", "harvest-reward:1"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    // The harvest was accepted, yet the reason it could not be verified is counted in the
    // diagnostics.
    EXPECT_TRUE(unverifiable.refused("harvest.unverifiable/no_animal_telemetry"));
}

TEST_F(HarvestProcessing, OutcomesByVerdict) {
    // The two flags are separate because a harvest may be accepted without being verified, as the
    // test above shows; a score row needs both.
    struct Case {
        const char* name;
        Array telemetry;
        std::int64_t individual;
        bool hunt_detail;   // accepted
        bool score_row;     // verified
    };
    // Ammunition 7000 belongs to another species, so that kill is disqualified despite complete
    // telemetry. Individuals 0 and -7 are not accepted either, although a positive individual
    // without telemetry is.
    const Case cases[] = {
        {"disqualified", {observation(5, SPECIES), shot(5, 1, FORBIDDEN_AMMO)}, 5, false, false},
        {"individual 0", {}, 0, false, false},
        {"individual -7", {}, -7, false, false},
        {"permitted", {observation(5, SPECIES), shot(5, 1, PERMITTED_AMMO)}, 5, true, true},
    };
    for (const Case& c : cases) {
        // A new fixture for each case keeps the kill id at 1, which the searched keys depend on.
        GameplayFixture g;
        observe(g, c.telemetry);
        const auto outcome = process(g, harvest_event(c.individual, SPECIES));
        // True even for the refused kills: a record is made for every verdict, so that a resend
        // can be recognised later.
        EXPECT_TRUE(outcome.created) << c.name;
        const std::string text = json::to_compact_json(g.state->document_snapshot());
        EXPECT_EQ(text.find("\"hunt-detail:1\"") != std::string::npos, c.hunt_detail) << c.name;
        EXPECT_EQ(text.find("\"harvest:1\"") != std::string::npos, c.hunt_detail) << c.name;
        EXPECT_EQ(text.find("\"harvest-score:1\"") != std::string::npos, c.score_row) << c.name;
        // No case earns a reward, not even the permitted one, so a verified kill is not enough by
        // itself.
        EXPECT_EQ(text.find("\"harvest-reward:1\""), std::string::npos) << c.name;
    }
}

TEST_F(HarvestProcessing, Rejections) {
    // Returns the stage named by the rejection, or "accepted" if nothing was thrown. Any other
    // exception type passes through and fails the test.
    const auto stage = [&](const Value& harvest, bool issued, const std::string& session) -> std::string {
        try {
            process(f, harvest, issued, session);
        } catch (const gp::HarvestRejected& rejected) {
            return rejected.stage();
        }
        return "accepted";
    };
    // The harvest is well formed each time except in the last case; what changes here is whether
    // the session was issued, and after that the shape of its id.
    EXPECT_EQ(stage(harvest_event(5, SPECIES), false, SESSION), "harvest_session");
    EXPECT_EQ(stage(harvest_event(5, SPECIES), true, "not-a-session"), "harvest_persistence");
    Value no_individual = harvest_event(5, SPECIES);
    no_individual.as_object().erase("individual");
    EXPECT_EQ(stage(no_individual, true, SESSION), "harvest_result");
    // Still 0 after three rejections, so each one happened before anything was written.
    EXPECT_EQ(f.state->revision(), 0);
}

}  // namespace
}  // namespace brackmoor::testing
