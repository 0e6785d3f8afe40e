// End to end on real files: credit domains committed to a gameplay-state
// document in a temp folder, the document reopened, and every read model
// projected from its snapshots.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "read_model_fixture.hpp"
#include "shared/achievements_skills/achievements_hunterscore_catalog.hpp"
#include "shared/achievements_skills/achievements_hunterscore_overlay.hpp"
#include "server/progression/hunterscore.hpp"
#include "shared/achievements_skills/skills_overlay.hpp"
#include "server/progression/statistics_overlay.hpp"
#include "shared/achievements_skills/weapon_family_catalog.hpp"
#include "server/state/achievements_hunterscore_domain.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/skills_domain.hpp"
#include "server/state/statistics_domain.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::progression {
namespace {

namespace fs = std::filesystem;
using brackmoor::testing::J;
using brackmoor::testing::TempDir;
using json::Value;
using state::GameplayState;

// Passed both when a document is written and when it is reopened, so the second GameplayState
// presents the same 64 characters as the first.
const std::string FINGERPRINT(64, 'C');

// A test seed: species 9 and 10, two weapons, a collectable, four ranks.
const HunterScoreCatalog& seed_ranks() {
    // Held in a function-local static, so the seed is parsed on first use and shared by the tests.
    // The hunting ranks are listed as 20 then 10, and the gear ranks sit in an object instead of
    // an array, so both container shapes are read and the order of the output rows cannot simply
    // be the order of the seed.
    static const HunterScoreCatalog catalog = HunterScoreCatalog::from_seed(J(R"({
        "species":[{"define":"DEMO_NINE","id":9},{"define":"DEMO_TEN","id":10}],
        "items":[{"define":"DEMO_RIFLE","id":300},{"define":"DEMO_BOW","id":368}],
        "collectables":[{"define":"DEMO_FEATHER","id":13}],
        "ranks":{"hunting":{"id":1,"ranks":[{"id":20,"value":"animal.DEMO_TEN.ethical_kills"},
                                            {"id":10,"value":"animal.DEMO_NINE.ethical_kills"}]},
                 "gear":{"id":2,"ranks":{"a":{"id":30,"value":"weapon.[DEMO_BOW].*.ethical_kills"},
                                         "b":{"id":40,"value":"collectable.DEMO_FEATHER.collected"}}}}})"));
    return catalog;
}

// Connect as the fresh-account projection leaves it.
Value fresh_connect() {
    // Adjacent raw strings join into one JSON text. The inner user_stats object sits inside an
    // outer one of the same name, and its distance and duration start at 0, which a later test
    // relies on to see that the overlay leaves them alone.
    return J(
        R"({"account":{"hunterscore":0},"skills":{"weapon":{},"spotting":[],"tracking":[]},)"
        R"("user_stats":{"achievement_stats":[],"bust_through_score":0,"first_time":true,"lane_bandit_score":0,)"
        R"("user_stats":{"animal":{},"collectables":{},"daily_missions":{},"distance":0,"duration":0,"weapon":{}}}})");
}

// Every overlay of connect, in the pipeline's order, from the reopened
// document's snapshots.
Value project_connect(const GameplayState& state) {
    // Works on a local copy of the skeleton. The statistics and collectables snapshots are kept in
    // named locals because the overlays take their addresses, so both must outlive the calls
    // below.
    Value connect = fresh_connect();
    const Value statistics = state.statistics_snapshot();
    const Value collectables = state.collectables_snapshot();
    apply_achievements_to_connect(connect, state.progression_snapshot(), {.statistics_state = &statistics});
    apply_statistics_to_connect(connect, statistics, &collectables);
    // The score is computed here from the total read model, so it follows from the committed
    // statistics and collectables and not from a stored number.
    connect.at("account").at("hunterscore") =
        Value(seed_ranks().hunter_score(project_statistics_total_read(statistics, &collectables)));
    apply_skills_to_connect(connect, state.skills_snapshot());
    return connect;
}

TEST(ProgressionReadModels, AnEmptyAccountReadsZeroedModels) {
    TempDir dir;
    {
        // The writer lives in its own block and is closed there, so the instance opened afterwards
        // gets its data from the file and not from memory shared with the writer.
        GameplayState state(dir / "account.json", FINGERPRINT);
        // Ownership is taken before the commit. The reopened instances below just read snapshots
        // and do not take it.
        state.acquire_ownership();
        // The three empty domains go into one commit, so this case covers domains that are present
        // but hold nothing.
        state.commit_domains({{"statistics", state::empty_statistics_domain()},
                              {"skills", state::empty_skills_domain()},
                              {"progression", state::empty_progression_domain()}});
        state.close();
    }
    const GameplayState state(dir / "account.json", FINGERPRINT);
    const Value statistics = state.statistics_snapshot();
    const Value collectables = state.collectables_snapshot();
    const Value total = project_statistics_total_read(statistics, &collectables);
    // Compared as text, so the order of the keys counts as well as the values, and the four maps
    // must appear even when empty.
    EXPECT_EQ(json::to_answer_json(total),
              R"({"data":{"animal":{},"collectables":{},"daily_missions":{},"weapon":{}},"distance":0,"duration":0})");

    // Each id is followed by a comma, which leaves an empty piece after the last one; the script's
    // "if x" filter drops it.
    std::string ids;
    for (const std::int64_t id : known_weapon_ids()) ids += std::to_string(id) + ",";
    // Python builds the expected text independently: 59 levels of 1.0 for spotting and for
    // tracking, then 1.0 for each weapon id. It sorts the ids as integers, so the order in which
    // known_weapon_ids lists them does not matter, while the order in the projected text does.
    const auto oracle = brackmoor::testing::run_python(
        "import json,sys\nids=sorted(int(x) for x in open(sys.argv[1]).read().split(',') if x)\n"
        "print(json.dumps({'spotting':[1.0]*59,'tracking':[1.0]*59,'weapon':{str(i):1.0 for i in ids}},"
        "separators=(',',':')))\n",
        ids);
    // An assertion that stops the test, because oracle[0] is read next and would be out of bounds
    // on an empty result.
    ASSERT_EQ(oracle.size(), 1U);
    EXPECT_EQ(json::to_answer_json(project_skill_list_read(state.skills_snapshot())), oracle[0]);
    EXPECT_EQ(json::to_answer_json(
                  project_achievement_stats_read(state.progression_snapshot(), {.statistics_state = &statistics})),
              "[]");
    for (const RankRow& row : seed_ranks().rank_rows(total)) EXPECT_EQ(row.value, 0) << row.id;

    const Value connect = project_connect(state);
    EXPECT_EQ(connect.at("account").at("hunterscore"), Value(0));
    // Same 59 slots as in the list read, but compared as values against an integer 1 instead of as
    // text containing 1.0.
    EXPECT_EQ(connect.at("skills").at("spotting"), Value(json::Array(59, Value(1))));
    EXPECT_EQ(connect.at("skills").at("tracking"), Value(json::Array(59, Value(1))));
    // The size check is needed beside the loop below, which would pass without comparing anything
    // if the weapon object were empty.
    EXPECT_EQ(connect.at("skills").at("weapon").as_object().size(), WEAPON_SKILL_ID_COUNT);
    for (const auto& [key, level] : connect.at("skills").at("weapon").as_object()) EXPECT_EQ(level, Value(1)) << key;
    EXPECT_EQ(connect.at("user_stats").at("achievement_stats"), J("[]"));
}

TEST(ProgressionReadModels, TwoThousandFiveHundredKillsOfOneSpecies) {
    TempDir dir;
    {
        GameplayState state(dir / "account.json", FINGERPRINT);
        state.acquire_ownership();
        Value stats = state.statistics_snapshot();
        // Each call returns a new domain that becomes the input of the next, so dropping the
        // reassignment would lose the count. The ids run from harvest-stat:1 to harvest-stat:2500,
        // one per kill.
        for (int kill = 1; kill <= 2500; ++kill) {
            stats =
                state::statistics_domain_with_harvest_kill(stats, "harvest-stat:" + std::to_string(kill), 10).domain;
        }
        // Gives species 9 an entry without a kill, so rank 10 must read 0 although the species is
        // present, and the key order of 9 and 10 can be checked.
        stats = state::statistics_domain_with_spot(stats, "spot-1", 9).domain;
        // Key 120 is recorded before key 98 on purpose: the projected text must put 98 first,
        // which neither insertion order nor plain string order would do.
        stats = state::statistics_domain_with_weapon_harvest(stats, "wstat-1", 300, 120, 8000).domain;
        stats = state::statistics_domain_with_weapon_miss(stats, "wstat-2", 300, 98).domain;
        // Two samples of one session. From (0, 0) at 1000 to (600, 800) at 1900 the distance is
        // sqrt(360000 + 640000) = 1000 and the duration 1900 - 1000 = 900.
        stats = state::statistics_domain_with_movement(stats, "session-1", 0, 0, 0, 1000).domain;
        stats = state::statistics_domain_with_movement(stats, "session-1", 600, 800, 0, 1900).domain;
        state.commit_domains({{"statistics", stats}});
        state.close();
    }
    const GameplayState state(dir / "account.json", FINGERPRINT);
    const Value statistics = state.statistics_snapshot();
    // Called without collectables this time; the collectable rank 40 still gets a row, with value
    // 0.
    const Value total = project_statistics_total_read(statistics);
    const std::vector<RankRow> rows = seed_ranks().rank_rows(total);
    // Rows are group id, rank id and value, ordered by group and then by rank, so 10 precedes 20
    // although the seed lists them the other way round.
    EXPECT_EQ(rows, (std::vector<RankRow>{{1, 10, 0}, {1, 20, 2500}, {2, 30, 0}, {2, 40, 0}}));
    // Rank 20 is the sole rank with a value, and its 2500 kills give 1000 points, so the score is
    // not the plain sum of the rank values.
    EXPECT_EQ(seed_ranks().hunter_score(total), 1000);

    const std::string text = json::to_answer_json(total);
    // A missing "9": key would make the first find return npos, the largest size, and fail the
    // comparison. String order would put 10 before 9.
    EXPECT_LT(text.find(R"("9":)"), text.find(R"("10":)"));
    EXPECT_LT(text.find(R"("98":)"), text.find(R"("120":)"));
    EXPECT_EQ(total.at("distance"), Value(1000));
    EXPECT_EQ(total.at("duration"), Value(900));

    const Value connect = project_connect(state);
    EXPECT_EQ(connect.at("account").at("hunterscore"), Value(1000));
    const Value& inner = connect.at("user_stats").at("user_stats");
    EXPECT_EQ(inner.at("animal"), total.at("data").at("animal"));
    EXPECT_EQ(inner.at("weapon"), total.at("data").at("weapon"));
    // The animal and weapon maps are copied into connect, but distance and duration keep their
    // starting 0 even though the total read reports 1000 and 900.
    EXPECT_EQ(inner.at("distance"), Value(0));
    EXPECT_EQ(inner.at("duration"), Value(0));
}

TEST(ProgressionReadModels, ThreeHundredKillsWithAchievementZeroUnlocked) {
    TempDir dir;
    // Kill n is stamped T0 + n, so a trigger's timestamp tells which kill crossed its threshold.
    constexpr std::int64_t T0 = 1700000000;
    {
        GameplayState state(dir / "account.json", FINGERPRINT);
        state.acquire_ownership();
        Value stats = state.statistics_snapshot();
        Value progression = state.progression_snapshot();
        for (int kill = 1; kill <= 300; ++kill) {
            const std::string id = std::to_string(kill);
            // Odd kills go to species 9 and even ones to 10, 150 each. The achievement below still
            // reads 300, so it counts across species.
            stats = state::statistics_domain_with_harvest_kill(stats, "harvest-stat:" + id, kill % 2 ? 9 : 10).domain;
            progression = state::progression_domain_with_ethical_harvest(
                              progression, "harvest:" + id, ANIMAL_ALL_UNLOCK_PARAMS.thresholds(),
                              ACHIEVEMENT_HUNTERSCORE_REWARD, T0 + kill, ANIMAL_ALL_UNLOCK_PARAMS.ids())
                              .domain;
        }
        state.commit_domains({{"statistics", stats}, {"progression", progression}});
        state.close();
    }
    const GameplayState state(dir / "account.json", FINGERPRINT);
    const Value statistics = state.statistics_snapshot();
    // Thresholds 50 and 250 carry the stamps of the 50th and 250th kills, 1700000050 and
    // 1700000250, and later kills must not move them. The value goes on counting to 300 after the
    // last trigger shown.
    EXPECT_EQ(json::to_answer_json(
                  project_achievement_stats_read(state.progression_snapshot(), {.statistics_state = &statistics})),
              R"([{"triggers":{"50":1700000050,"250":1700000250},"category_id":0,"group_id":0,"value":300,"id":0}])");
    const Value connect = project_connect(state);
    // The connect overlay and the standalone read must give the same rows for the same snapshots.
    EXPECT_EQ(connect.at("user_stats").at("achievement_stats"),
              project_achievement_stats_read(state.progression_snapshot(), {.statistics_state = &statistics}));
}

}  // namespace
}  // namespace brackmoor::server::progression
