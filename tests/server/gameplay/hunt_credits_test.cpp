/*
 * Checks how the events of a hunt turn into spots, weapon skill, misses and feed lines. Batches
 * mostly go through a helper that stores part of the events in telemetry, asks for credits, then
 * remembers what that call returned for the session. Sightings and shots carry an individual
 * number but no species, so the species has to come from an observation, and several tests turn on
 * which of the two arrives first. Results are read back from state snapshots, the feed and the
 * state's revision, which must stay put when a batch is resent.
 */
#include <gtest/gtest.h>

#include "common/json/writer.hpp"
#include "server/gameplay/gameplay_fixture.hpp"
#include "server/gameplay/hunt_credits.hpp"

namespace brackmoor::testing {
namespace {

using json::Array;
using json::Value;

class HuntCredits : public ::testing::Test {
protected:
    // Events of kinds 1 and 7 go into telemetry before the crediting call, so an observation can
    // name the species of a sighting in the same batch. The other kinds reach only the crediting
    // call. When that call returns nothing, there is nothing to remember and the second step is
    // skipped.
    void heartbeat(const Array& events, const std::string& session = SESSION) {
        for (const Value& event : events) {
            const auto kind = event.at("event").as_int64();
            if (kind == 1 || kind == 7) f.telemetry->record_event(session, event);
        }
        if (auto heard = gp::credit_hunt_events(*f.sessions, f.services, *f.state, session, Value(events), std::nullopt))
            gp::remember_hunt_events(*f.sessions, session, *heard);
    }
    // Gives a null value when the species has no row yet, which spots() reads as zero; callers
    // that use at() on the result need a credited species.
    Value animal_row(std::int64_t species) const {
        const Value statistics = f.state->statistics_snapshot();
        const Value* row = statistics.at("animal").find(std::to_string(species));
        return row ? *row : Value();
    }
    std::int64_t spots(std::int64_t species) const {
        const Value row = animal_row(species);
        return row.is_null() ? 0 : row.at("spots").as_int64();
    }
    // Googletest builds a new object for each test, so the exact revisions and feed sizes below
    // start from a fresh world.
    GameplayFixture f;
};

TEST_F(HuntCredits, ThirtyEighthSpotOfAFreshSpeciesQueuesOneLevelUpLine) {
    Array first;
    for (std::int64_t i = 1; i <= 37; ++i) {
        first.push_back(observation(i, SPECIES));
        first.push_back(sighting(11, i));
    }
    heartbeat(first);
    EXPECT_EQ(spots(SPECIES), 37);
    EXPECT_TRUE(f.feed.empty());
    EXPECT_EQ(gp::species_skill_level(*f.state, "spotting", SPECIES), 1);

    // The level rises exactly here: 37 distinct individuals leave the species at level 1 with an
    // empty feed, and number 38 brings level 2 and one line.
    const Array thirty_eighth{observation(38, SPECIES), sighting(11, 38)};
    heartbeat(thirty_eighth);
    ASSERT_EQ(f.feed.size(), 1u);
    EXPECT_EQ(f.feed[0].first, SESSION);
    EXPECT_NE(json::to_compact_json(f.feed[0].second).find("Demo Elk Spotting"), std::string::npos)
        << json::to_compact_json(f.feed[0].second);
    EXPECT_EQ(gp::species_skill_level(*f.state, "spotting", SPECIES), 2);

    // Taken after the credit, so an equal revision later shows that the resend wrote nothing at
    // all, not merely that the count held.
    const auto revision = f.state->revision();
    heartbeat(thirty_eighth);  // resent
    EXPECT_EQ(f.feed.size(), 1u);
    EXPECT_EQ(spots(SPECIES), 38);
    EXPECT_EQ(f.state->revision(), revision);
}

TEST_F(HuntCredits, ASpotWaitsForItsObservationAndCountsOnce) {
    // Two kinds of sighting of one individual: once the species is known, 11 adds to spots and 12
    // to tracks, so each ends at 1.
    heartbeat({sighting(11, 5), sighting(12, 5)});
    EXPECT_EQ(spots(SPECIES), 0);
    heartbeat({observation(5, SPECIES)});  // the spot itself is not resent
    EXPECT_EQ(spots(SPECIES), 1);
    EXPECT_EQ(animal_row(SPECIES).at("tracks").as_int64(), 1);
    for (int i = 0; i < 10; ++i) heartbeat({sighting(11, 5)});
    EXPECT_EQ(spots(SPECIES), 1);
    // Another session's spot of the same individual number is another spot.
    heartbeat({observation(5, SPECIES), sighting(11, 5)}, OTHER_SESSION);
    EXPECT_EQ(spots(SPECIES), 2);
}

TEST_F(HuntCredits, ShotsHitsAndMisses) {
    // The events for shot 1 arrive as a hit and as a world shot, which must not count as two
    // shots. Individual 6 is observed as species 50, the one that earns nothing.
    heartbeat({observation(5, SPECIES), shot(5, 1, PERMITTED_AMMO), world_shot(1), world_shot(2),
               observation(6, 50), shot(6, 3, PERMITTED_AMMO)});
    const Value statistics = f.state->statistics_snapshot();
    const std::string text = json::to_compact_json(statistics);
    // Shot 1 is a hit (reported by both events), shot 2 a miss, shot 3 at a
    // werewolf earns nothing.
    const Value skills = f.state->skills_snapshot();
    // Each shot fired gives 0.03 and a hit a further 0.015: shot 1 gives 0.045 and shot 2 gives
    // 0.03, so 0.075 in total.
    const double weapon = skills.at("weapon").at(std::to_string(WEAPON)).as_double();
    EXPECT_DOUBLE_EQ(weapon, 0.03 + 0.015 + 0.03) << json::to_compact_json(skills);
    EXPECT_NE(text.find("\"misses\":1"), std::string::npos) << text;

    // A shot first reported as a world shot and later hit is no longer a
    // pending miss; the miss already credited stays.
    heartbeat({shot(5, 2, PERMITTED_AMMO)});
    // An empty batch still runs the crediting step, giving a wrongly pending miss the chance to
    // show up as a second one.
    heartbeat({});
    EXPECT_NE(json::to_compact_json(f.state->statistics_snapshot()).find("\"misses\":1"), std::string::npos);
}

// Outside a heartbeat's batch, a heartbeat of a thousand shots still lands
// one skills and one statistics transition, and its resend none.
TEST_F(HuntCredits, AThousandShotsLandOneTransitionPerDomain) {
    // Fifty animals: the telemetry cache keeps at most 64 shots of one.
    Array events;
    for (std::int64_t individual = 1; individual <= 50; ++individual) events.push_back(observation(individual, SPECIES));
    for (std::int64_t shot_id = 1; shot_id <= 1000; ++shot_id) {
        // Multiples of four become the 250 misses and the other 750 ids hits. The remainder by 50
        // spreads the hits over individuals 1 to 50, at 10 or 20 each, well under the cache limit.
        events.push_back(shot_id % 4 == 0 ? world_shot(shot_id) : shot(1 + shot_id % 50, shot_id, PERMITTED_AMMO));
    }
    const auto revision = f.state->revision();
    heartbeat(events);
    EXPECT_EQ(f.state->revision(), revision + 2);
    const Value skills = f.state->skills_snapshot();
    // 1,000 shots fired (0.03) and 750 hits (0.015), summed in credit order.
    double expected = 0.0;
    // Added up one by one because the comparison is exact; 1000 * 0.03 could round differently
    // from a thousand additions.
    for (int i = 0; i < 1000; ++i) expected += 0.03;
    for (int i = 0; i < 750; ++i) expected += 0.015;
    EXPECT_EQ(skills.at("weapon").at(std::to_string(WEAPON)), Value(expected));
    // One entry for each credit: 1000 shots fired plus 750 hits.
    EXPECT_EQ(skills.at("appliedOps").as_array().size(), 1750u);
    EXPECT_EQ(f.state->statistics_snapshot().at("weapon").at(std::to_string(WEAPON)).at(std::to_string(PERMITTED_AMMO))
                  .at("misses"),
              Value(250));
    heartbeat(events);
    EXPECT_EQ(f.state->revision(), revision + 2);
}

TEST_F(HuntCredits, SwitchesChooseTheCredits) {
    // The first switch governs the statistics (spots and misses), the second the skills. Each case
    // expects its own side to be credited and the other to stay untouched.
    struct Case {
        gp::GameplaySwitches switches;
        std::int64_t spots;
        bool skill;
        bool miss;
    };
    for (const Case& c : {Case{{false, true}, 0, true, false}, Case{{true, false}, 1, false, true},
                          Case{{false, false}, 0, false, false}}) {
        GameplayFixture g(c.switches);
        g.telemetry->record_event(SESSION, observation(5, SPECIES));
        gp::MovementReading movement{10, 0, 0, 100};
        gp::credit_hunt_events(*g.sessions, g.services, *g.state, SESSION,
                               Value(Array{sighting(11, 5), world_shot(9)}), movement);
        const std::string statistics = json::to_compact_json(g.state->statistics_snapshot());
        EXPECT_EQ(statistics.find("\"spots\":1") != std::string::npos, c.spots == 1) << statistics;
        EXPECT_EQ(statistics.find("\"misses\":1") != std::string::npos, c.miss) << statistics;
        EXPECT_EQ(g.state->skills_snapshot().find("spotting") != nullptr, c.skill);
    }
    // Without a hunt session nothing is credited.
    gp::credit_hunt_events(*f.sessions, f.services, *f.state, std::nullopt, Value(Array{sighting(11, 5)}),
                           std::nullopt);
    // The loop worked on its own fixtures, so this one has seen only the call without a session
    // and is still at revision 0.
    EXPECT_EQ(f.state->revision(), 0);
}

TEST_F(HuntCredits, UnpermittedHitLineOnlyOnceTheAnimalIsObserved) {
    const Array before{shot(5, 1, FORBIDDEN_AMMO)};
    f.telemetry->record_event(SESSION, before[0]);
    gp::note_unpermitted_hits(f.services, SESSION, Value(before));
    EXPECT_TRUE(f.feed.empty());

    f.telemetry->record_event(SESSION, observation(5, SPECIES));
    // Shot 1 can produce its line now because the earlier attempt, made before the species was
    // known, produced none. The permitted ammo and ammo 0 add no line, hence a feed of one.
    const Array hits{shot(5, 1, FORBIDDEN_AMMO), shot(5, 2, PERMITTED_AMMO), shot(5, 3, 0)};
    gp::note_unpermitted_hits(f.services, SESSION, Value(hits));
    ASSERT_EQ(f.feed.size(), 1u);
    const std::string line = json::to_compact_json(f.feed[0].second);
    EXPECT_NE(line.find("Demo Slug"), std::string::npos) << line;
    EXPECT_NE(line.find("Demo Elk"), std::string::npos) << line;

    // A name the catalogue lacks drops the line with one diagnostic.
    f.telemetry->record_event(SESSION, observation(6, 13));
    gp::note_unpermitted_hits(f.services, SESSION, Value(Array{shot(6, 4, FORBIDDEN_AMMO)}));
    EXPECT_EQ(f.feed.size(), 1u);
    EXPECT_TRUE(f.refused("feed.unresolved_name/species"));
}

TEST_F(HuntCredits, ProgressIsBoundedPerSessionAndAcrossSessions) {
    gp::BoundedIdSet set;
    // The bound is inclusive, so this inserts one id more than the set holds and pushes out
    // exactly one, id 0. Id 1 is therefore still present, and inserting it again returns false.
    for (std::int64_t id = 0; id <= static_cast<std::int64_t>(gp::MAX_HUNT_EVENTS_PER_SET); ++id) set.insert(id);
    EXPECT_EQ(set.size(), gp::MAX_HUNT_EVENTS_PER_SET);
    EXPECT_FALSE(set.contains(0));  // the oldest went
    EXPECT_TRUE(set.contains(gp::MAX_HUNT_EVENTS_PER_SET));
    EXPECT_FALSE(set.insert(1));

    gp::HuntEventProgressMap map;
    // Fills the map exactly. Touching s0 again leaves s1 as the least recently used, so the new
    // session displaces s1 and the size does not grow.
    for (std::size_t i = 0; i < gp::MAX_ISSUED_SESSIONS; ++i) map.touch("s" + std::to_string(i));
    map.touch("s0");  // now the most recently used
    map.touch("new");
    EXPECT_EQ(map.size(), gp::MAX_ISSUED_SESSIONS);
    EXPECT_TRUE(map.contains("s0"));
    EXPECT_FALSE(map.contains("s1"));
}

}  // namespace
}  // namespace brackmoor::testing
