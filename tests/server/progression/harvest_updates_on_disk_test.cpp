// The harvest update builders over a real gameplay state in a temp folder,
// as the heartbeat will use them.
#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "server/progression/collectables_protocol.hpp"
#include "server/progression/community_score_projection.hpp"
#include "server/progression/feed_name_catalog.hpp"
#include "server/progression/harvest_reward_overlay.hpp"
#include "server/progression/scoring_events.hpp"
#include "server/progression/scoring_fixture.hpp"
#include "server/progression/vessaline_reward_policy.hpp"
#include "server/state/gameplay_ids.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/harvest_reward_domain.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace json = brackmoor::json;
namespace state = brackmoor::server::state;
namespace t = brackmoor::testing;
using json::Value;
using namespace brackmoor::server::progression;

// The session id is handed to of_session_id in fingerprint(), which dereferences the answer at
// once, so it has to stay a value that function accepts.
const std::string GAME_SESSION = "0123456789abcdef0123456789abcdef01234567";
// Parentheses matter here: they ask for 64 copies of the letter, while braces would build a
// two-character string from the list.
const std::string SUBJECT(64, 'C');

// Each test gets its own folder, state and policy, while config, registry and seed are loaded once
// and shared. A test that changed a shared object would change it for the tests after it.
class HarvestUpdatesOnDisk : public ::testing::Test {
protected:
    // Runs once before the first fixture object exists, which is why the policy member below can
    // copy an already filled registry.
    static void SetUpTestSuite() {
        const auto& demo = t::DemoScoringFiles::get();
        config = new StaticScoringConfig(load_static_scoring_config(demo.config_path()));
        registry = std::make_shared<ScoringProvenanceRegistry>(demo.pins());
        seed = new Value(json::parse(t::read_file(demo.config_path().parent_path() / "catalogue-seed.json")));
    }
    // The two raw pointers are owned by the suite and freed here, after the last test. The
    // registry only gives up the suite's own reference.
    static void TearDownTestSuite() {
        delete config;
        delete seed;
        registry.reset();
    }
    static inline StaticScoringConfig* config = nullptr;
    static inline std::shared_ptr<const ScoringProvenanceRegistry> registry;
    static inline Value* seed = nullptr;

    // Declaration order counts: the state file path is built from dir, and members are destroyed
    // in reverse, so the state goes away before its folder does.
    t::TempDir dir;
    state::GameplayState gameplay{dir / "state.json", SUBJECT};
    const VessalineHarvestRewardPolicy policy{VESSALINE_HARVEST_REWARD_POLICY_VERSION, registry};

    // Ownership is taken before each test body runs, so the bodies can record harvests, rewards
    // and collectables straight away.
    void SetUp() override { gameplay.acquire_ownership(); }

    std::string fingerprint() const {
        return state::gameplay_ids::HuntSessionFingerprint::of_session_id(GAME_SESSION)->text();
    }
};

TEST_F(HarvestUpdatesOnDisk, AStoredProjectionPaysOnce) {
    const Value rack = t::moose_rack();
    const auto projection = project_community_harvest_score(*config, 8, t::event7(8, 0, 400000), &rack, *registry);
    const auto outcome = gameplay.record_or_replay_harvest(GAME_SESSION, 5, projection.as_wire_result());
    ASSERT_TRUE(outcome.created);
    // The stored result carries the kill id between score and css.
    EXPECT_EQ(outcome.result.as_object().members()[6].first, "kill_id");
    // The policy sees both the projection and the stored result, not the projection alone. The
    // optional must hold a value before the next lines dereference it.
    const auto css = policy.authorized_css(&projection, true, Value(8), outcome.result);
    ASSERT_TRUE(css.has_value());
    EXPECT_EQ(*css, projection.css());

    // The operation key is derived from the stored kill id, so a retry for the same kill builds
    // the same key. A kill id of 1, for example, gives "harvest-reward:1".
    const std::int64_t kill = outcome.result.at("kill_id").as_int64();
    const std::string operation = "harvest-reward:" + std::to_string(kill);
    EXPECT_TRUE(gameplay.record_harvest_reward(operation, kill, *css));
    EXPECT_FALSE(gameplay.record_harvest_reward(operation, kill, *css));  // a replay: no second row
    const Value ledger = gameplay.harvest_rewards_snapshot();
    ASSERT_EQ(ledger.at("records").as_array().size(), 1U);
    // The ledger total is compared with the css after half-up rounding, not with the raw css, so a
    // fractional css would not match unrounded.
    EXPECT_EQ(reward_total_em(ledger), state::round_half_up_em(*css));

    // A replayed report answers with the stored result, which still pays
    // only as that projection.
    const auto replay = gameplay.record_or_replay_harvest(GAME_SESSION, 5, projection.as_wire_result());
    EXPECT_FALSE(replay.created);
    // Both sides are optionals. Since css was asserted to hold a value above, an empty answer for
    // the replay would fail here too.
    EXPECT_EQ(policy.authorized_css(&projection, true, Value(8), replay.result), css);
}

TEST_F(HarvestUpdatesOnDisk, AStoredNoScoreEarnsNothing) {
    const Value no_score = json::parse(
        R"({"individual":6,"trophy_shot":1,"score_text":"No score","update":6,"score_type":null,"score":0,"css":0.0})");
    // The unscored result is stored first, under the same number 6 that its "individual" field
    // carries, so that it is already on record when the projection below is computed.
    const auto outcome = gameplay.record_or_replay_harvest(GAME_SESSION, 6, no_score);
    // A projection computed later for the same animal cannot turn the
    // stored "No score" into currency.
    const auto projection = project_vessaline_weight_score(*config, *std::make_unique<StaticAnimalScoringBounds>(
                                                                         load_static_animal_scoring_bounds(
                                                                             t::DemoScoringFiles::get().bounds_path())),
                                                           8, 6, t::event7(8, 0, 20000, std::nullopt, 6), *registry);
    // The call has the same form as in the paying test, but the stored result has a null
    // score_type and zero css, so the optional must be empty.
    EXPECT_FALSE(policy.authorized_css(&projection, true, Value(8), outcome.result).has_value());
    EXPECT_EQ(gameplay.harvest_rewards_snapshot().at("records").as_array().size(), 0U);
}

TEST_F(HarvestUpdatesOnDisk, AShedAntlerRecordedTwiceIsOneFind) {
    const auto definitions = collectable_definitions(seed, config);
    t::Event22Spec s;
    s.left.points = {{0, 500}, {1, 200}};
    s.right.points = {{0, 480}, {1, 210}};
    json::Object event = t::trophy_measurements(s);
    // These fields are laid over the trophy measurements. insert_or_assign replaces a key that is
    // already there, so the values listed here win whatever the measurements contain.
    for (auto& [k, v] : json::Object{{"x", 4}, {"y", 5}, {"z", 6}, {"event", 36}, {"species_id", 3},
                                     {"antlers_seed", 9}, {"double_antler", true}, {"collectable_id", 12},
                                     {"antlers_score_percentage", 0.4}}) {
        event.insert_or_assign(k, v);
    }
    const auto pickup = parse_collectable_event(Value(event), definitions, config, registry.get());
    ASSERT_TRUE(pickup.has_value());
    const std::string session = fingerprint();
    // One record is built and used for both attempts, so the second call repeats the first
    // exactly. Designated initializers must keep the order in which the struct declares its
    // fields.
    const state::CollectablePickup record{.session_fingerprint = session,
                                          .collectable_id = pickup->collectable_id(),
                                          .type_id = pickup->definition().type_id,
                                          .category = pickup->definition().category,
                                          .measurement = pickup->measurement(),
                                          .display = pickup->display(),
                                          .collected_at = 1700000000,
                                          .species_id = pickup->definition().species_id,
                                          .double_antler = pickup->double_antler()};
    // The key joins session fingerprint and collectable id, so the same find reported again in
    // that session maps to the same operation.
    const std::string operation = "collectable:" + session + ":" + std::to_string(pickup->collectable_id());
    std::vector<Value> updates;
    for (int i = 0; i < 2; ++i) {
        const auto [stored, created] = gameplay.record_collectable(operation, record);
        EXPECT_EQ(created, i == 0);
        // An update is queued only when the row is new: pass 0 adds one, pass 1 finds the stored
        // row and adds none.
        if (created) updates.push_back(pickup->update());
    }
    ASSERT_EQ(updates.size(), 1U);
    EXPECT_EQ(updates[0].at("score").as_string(), pickup->display());
    EXPECT_EQ(gameplay.collectables_snapshot().at("records").as_array().size(), 1U);
}

TEST_F(HarvestUpdatesOnDisk, TheDemoSeedBindsItsCollectablesAndNames) {
    const auto definitions = collectable_definitions(seed, config);
    std::vector<std::string> categories;
    for (const auto& row : definitions.rows()) categories.push_back(row.category);
    // Vector equality checks order as well as content, so a new category in the demo seed or a
    // changed row order fails here.
    EXPECT_EQ(categories, (std::vector<std::string>{"ANTLER", "FEATHER", "MUSHROOM", "PUMPKIN"}));
    const CollectableDefinition* antler = definitions.antler_for_species(3);
    // This must be an ASSERT, because the next line reads through the pointer.
    ASSERT_NE(antler, nullptr);
    EXPECT_EQ(antler->base_species_id, 3);
    const auto pumpkin = parse_collectable_event(
        json::parse(R"({"x":0,"y":0,"z":0,"type":4,"event":24,"scale":2500,"collectable_id":1})"), definitions, config,
        registry.get());
    EXPECT_EQ(pumpkin->display(), "2 points");

    const auto names = FeedNameCatalog::from_seed(*seed);
    EXPECT_EQ(names.species_name(Value(3)), "Marsh Stag");
    // The id is taken from the third item of the seed itself, so the check holds if the demo ids
    // are renumbered.
    EXPECT_TRUE(names.item_name(Value(seed->at("items").at(std::size_t{2}).at("id"))).has_value());
}

}  // namespace
