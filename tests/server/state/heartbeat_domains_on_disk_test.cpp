// The heartbeat credit domains in a real document: the byte form against
// Python's json module, binary64 bits across a close and reopen, a stored
// domain that fails failing the whole document, and refused commits that
// leave file, memory and kill ids as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "server/state/achievements_hunterscore_domain.hpp"
#include "server/state/collectables_domain.hpp"
#include "server/state/gameplay_ids.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/harvest_reward_domain.hpp"
#include "server/state/harvest_score_domain.hpp"
#include "server/state/skills_domain.hpp"
#include "server/state/statistics_domain.hpp"
#include "state_test_support.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::state {
namespace {

namespace fs = std::filesystem;
namespace ids = gameplay_ids;
using brackmoor::testing::TempDir;
using brackmoor::testing::read_all;
using brackmoor::testing::write_all;
using json::Object;
using json::Value;
using testing::FINGERPRINT;
using testing::J;
using testing::message_of;

// A session id of 40 characters, not a fingerprint: the harvest calls take it as it is, while
// credit_harvest derives the fingerprint that the other domains store.
const std::string SESSION = "00112233445566778899aabbccddeeff01234567";

// The result has no kill_id; the state adds one to its answer. The dash in score_text is not
// ASCII, which gives the byte comparison with Python some UTF-8 to check.
Value result_for(std::int64_t individual) {
    return J(R"({"individual":)" + std::to_string(individual) +
             R"(,"trophy_shot":1,"score_text":"Gold – 32.4","update":6,"score_type":"G","score":32.4,"css":57.5})");
}

// Names the .tmp files lying directly in the folder, the trace an abandoned write would leave.
std::vector<std::string> temporaries(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
    }
    return out;
}

// One harvest with every credit the heartbeat gives it, committed as the
// record operations will: each domain's transition over the stored value.
void credit_harvest(GameplayState& state) {
    const auto session = *ids::HuntSessionFingerprint::of_session_id(SESSION);
    // Recording comes first because it commits by itself and hands out the kill id from which the
    // operation ids below are built.
    const auto kill = state.record_or_replay_harvest(SESSION, 5, result_for(5)).result.at("kill_id").as_int64();
    const std::vector<std::int64_t> ladder = {1, 5, 10};
    const std::vector<std::int64_t> family = {7};
    const std::vector<std::int64_t> other = {8};

    // From here on the work is done on snapshots: each transition's result feeds the next, and the
    // state sees none of it until commit_domains. Skipping a reassignment would silently drop that
    // credit.
    Value stats = state.statistics_snapshot();
    // Species 9 here and 10 in the spot below give keys whose numeric and text orders differ,
    // which the round-trip test relies on.
    stats = statistics_domain_with_harvest_kill(stats, ids::harvest_stat_operation_id(kill), 9).domain;
    stats = statistics_domain_with_spot(stats, ids::spot_operation_id(session, 6), 10).domain;
    stats = statistics_domain_with_weapon_harvest(stats, ids::harvest_wstat_operation_id(kill), 300, 40, 12345).domain;
    stats = statistics_domain_with_movement(stats, session.text(), 0, 0, 0, 600).domain;
    // From the anchor set one line earlier this credits a distance of 13, the root of 9 + 16 +
    // 144, and 660 - 600 = 60 of duration.
    stats = statistics_domain_with_movement(stats, session.text(), 3, 4, 12, 660).domain;

    Value progression = state.progression_snapshot();
    progression = progression_domain_with_ethical_harvest(progression, ids::harvest_operation_id(kill), ladder, 100, 1700000000).domain;
    progression = progression_domain_with_symbol_ethical_harvest(progression, ids::harvest_species_operation_id(kill), ladder,
                                                                 100, 1700000000, {.achievement_id = 10, .category_id = 2}, 1)
                      .domain;

    Value skills = state.skills_snapshot();
    // Shot 2 is credited twice, once as fired and once as hit, under ids from different functions,
    // so family 7 ends at 0.03 + 0.03 + 0.015.
    skills = skills_domain_with_weapon_progress(skills, ids::shot_fired_operation_id(session, 1), family, 0.03).domain;
    skills = skills_domain_with_weapon_progress(skills, ids::shot_fired_operation_id(session, 2), family, 0.03).domain;
    skills = skills_domain_with_weapon_progress(skills, ids::shot_hit_operation_id(session, 2), family, 0.015).domain;
    // 0.1 + 0.2 is not the double nearest to 0.3, so family 8 shows whether the file keeps the
    // last bit.
    skills = skills_domain_with_weapon_progress(skills, "bonus-1", other, 0.1).domain;
    skills = skills_domain_with_weapon_progress(skills, "bonus-2", other, 0.2).domain;
    // With no increment given the default applies, which the script below expects to be 0.027.
    // Species 10 goes in before 9, so insertion order cannot pass for numeric order.
    skills = skills_domain_with_spotting_progress(skills, ids::spot_operation_id(session, 6), 10).domain;
    skills = skills_domain_with_spotting_progress(skills, ids::spot_operation_id(session, 7), 9).domain;

    CollectablePickup pickup{.session_fingerprint = session.text(), .collectable_id = 3, .type_id = 4, .category = "ANTLER",
                             .measurement = 0.0078125, .display = "Bois – 0,0078", .collected_at = 1700000000,
                             .species_id = 9, .double_antler = true};
    Value collectables =
        collectables_domain_with_record(state.collectables_snapshot(), ids::collectable_operation_id(session, 3), pickup).domain;

    HarvestScore score{.kill_id = kill, .individual = 5, .base_species_id = 2, .raw_score = 32.4, .css = 57.5,
                       .score_type = "G", .score_text = "Gold – 32.4", .at = 1700000000};
    Value scores = harvest_score_domain_with_record(state.harvest_scores_snapshot(), ids::harvest_score_operation_id(kill), score).domain;
    Value rewards = harvest_reward_domain_with_reward(state.harvest_rewards_snapshot(), ids::harvest_reward_operation_id(kill), kill, 57.5).domain;

    // Two commits of three domains each; with the harvest domain, already written by the recording
    // above, that makes seven.
    state.commit_domains({{"statistics", stats}, {"progression", progression}, {"skills", skills}});
    state.commit_domains({{"collectables", collectables}, {"harvestScores", scores}, {"harvestRewards", rewards}});
}

TEST(HeartbeatDomainsOnDisk, SevenDomainsRoundTripByteForByte) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    Value written;
    {
        // The block ends this state's life before the file is opened again, so the second state
        // has only the disk to read from. The snapshot is taken before close as the value to
        // compare with.
        GameplayState state(path, FINGERPRINT);
        state.acquire_ownership();
        credit_harvest(state);
        written = state.document_snapshot();
        state.close();
    }
    GameplayState reopened(path, FINGERPRINT);
    EXPECT_EQ(reopened.document_snapshot(), written);

    // Snapshots keep numeric key order; the file sorts keys as text.
    const Value statistics = reopened.statistics_snapshot();
    const Value skills = reopened.skills_snapshot();
    std::vector<std::string> species;
    for (const auto& [key, row] : statistics.at("animal").as_object()) species.push_back(key);
    EXPECT_EQ(species, (std::vector<std::string>{"9", "10"}));
    std::vector<std::string> spotted;
    for (const auto& [key, row] : skills.at("spotting").as_object()) spotted.push_back(key);
    EXPECT_EQ(spotted, (std::vector<std::string>{"9", "10"}));
    const std::string text = read_all(path);
    // As text "10" sorts before "9" because '1' is less than '9'. The brace in the pattern passes
    // over the skills rows, whose values are plain numbers.
    EXPECT_LT(text.find("\"10\": {"), text.find("\"9\": {"));

    // The first line printed re-encodes the parsed document with two-space indent, sorted keys,
    // raw UTF-8 and a final newline, and compares bytes. The second checks single values; the type
    // test is there because 2 == 2.0 would hold in Python and hide an id written as a float.
    const std::string script = R"(
import json, struct, sys
raw = open(sys.argv[1], 'rb').read()
d = json.loads(raw.decode('utf-8'))
print(json.dumps(d, indent=2, sort_keys=True, ensure_ascii=False).encode('utf-8') + b'\n' == raw)
dom = d['domains']
f32 = lambda x: struct.unpack('<f', struct.pack('<f', x))[0]
print(dom['skills']['weapon']['7'] == 0.03 + 0.03 + 0.015, dom['skills']['weapon']['8'] == 0.1 + 0.2,
      dom['skills']['spotting']['9'] == 0.027, dom['harvestScores']['records'][0]['rawScore'] == f32(32.4),
      dom['collectables']['statistics']['4']['sum'] == 0.0078125, type(dom['harvest']['nextKillId']) is int,
      dom['statistics']['totals'] == {'distance': 13, 'duration': 60}, dom['harvestRewards']['records'][0]['emAwarded'])
)";
    const auto py = brackmoor::testing::run_python(script, text);
    ASSERT_EQ(py.size(), 2U);
    EXPECT_EQ(py[0], "True");
    // Seven checks, then the reward: a css of 57.5 rounds half up to 58.
    EXPECT_EQ(py[1], "True True True True True True True 58");

    // Every binary64 value keeps its bits.
    EXPECT_EQ(skills.at("weapon").at("8").as_double(), 0.1 + 0.2);
    EXPECT_EQ(skills.at("weapon").at("7").as_double(), 0.03 + 0.03 + 0.015);
    EXPECT_EQ(reopened.harvest_scores_snapshot().at("records").at(0).at("rawScore").as_double(), 32.400001525878906);
}

TEST(HeartbeatDomainsOnDisk, AStoredDomainThatFailsFailsTheDocument) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    // The prefix is a valid document left open after the inventory domain, so each case adds one
    // domain and the closing braces, and that domain alone decides the outcome.
    const std::string prefix = R"({"schemaVersion":2,"subjectFingerprint":")" + FINGERPRINT +
                               R"(","revision":3,"domains":{"inventory":{"schemaVersion":2,"mapping":[],"clonedItems":[]},)";
    const std::pair<std::string, const char*> cases[] = {
        {R"("skills":{"schemaVersion":1,"weapon":{"1":-0.5},"appliedOps":[]})", "skills weapon skill value is invalid"},
        {R"("harvest":{"schemaVersion":1,"nextKillId":0,"records":{}})", "harvest state has an invalid next kill ID"},
        {R"("harvestRewards":{"schemaVersion":3,"records":[]})", "harvest reward state has an unsupported schema version"},
        {R"("progression":{"schemaVersion":1,"harvestCount":true,"operations":[],"unlocks":[]})", "progression harvest count is invalid"},
        {R"("statistics":{"schemaVersion":1,"animal":{"x":{}},"appliedOps":[]})", "statistics species key is invalid"},
        {R"("collectables":{"schemaVersion":1,"nextRecordId":0,"records":[]})", "collectable next record id is invalid"},
        {R"("harvestScores":{"schemaVersion":1,"records":[],"x":1})", "harvest score state has an unsupported shape"},
    };
    for (const auto& [domain, message] : cases) {
        write_all(path, prefix + domain + "}}");
        // Reading happens in the constructor, so building the object is the whole test. The
        // domain's own sentence has to come through unchanged under the document's error type.
        EXPECT_EQ(message_of<InvalidValueError>([&] { GameplayState(path, FINGERPRINT); }), message) << domain;
    }
    // A version-1 reward ledger reads as version 2 and is written so by the
    // next commit of any domain.
    write_all(path, prefix + R"("harvestRewards":{"schemaVersion":1,"records":[{"operationId":"harvest-reward:1","killId":1,"gmAwarded":54}]}}})");
    GameplayState state(path, FINGERPRINT);
    // In memory the old gmAwarded already reads as emAwarded, while the next line shows that
    // opening alone leaves the file untouched.
    EXPECT_EQ(state.harvest_rewards_snapshot().at("records").at(0).at("emAwarded"), Value(54));
    EXPECT_NE(read_all(path).find("gmAwarded"), std::string::npos);
    // A harvest commit does not touch the rewards, yet the old name disappears from the file: a
    // commit writes the whole document, with every domain in its current form.
    state.record_or_replay_harvest(SESSION, 5, result_for(5));
    EXPECT_EQ(read_all(path).find("gmAwarded"), std::string::npos);
}

TEST(HeartbeatDomainsOnDisk, RefusedCommitsLeaveFileMemoryAndKillIds) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    {
        GameplayState state(path, FINGERPRINT);
        state.record_or_replay_harvest(SESSION, 5, result_for(5));
    }
    // A ceiling of exactly the current size: the file reads, and every
    // commit that grows it is refused.
    const std::string before = read_all(path);
    // The third argument is the largest document size in bytes. Any lower and the existing file
    // itself would be over the limit.
    GameplayState state(path, FINGERPRINT, before.size());
    const Value document = state.document_snapshot();
    EXPECT_THROW(state.record_or_replay_harvest(SESSION, 6, result_for(6)), GameplayStateTooLargeError);
    // Delivering writes "false" over "true": one byte more, refused, and the
    // result stays pending for a later heartbeat.
    EXPECT_THROW(state.consume_next_pending_harvest(SESSION), GameplayStateTooLargeError);
    EXPECT_EQ(read_all(path), before);
    EXPECT_EQ(state.document_snapshot(), document);
    // The next id is still 2, so the refused harvest for individual 6 has not used it up; no .tmp
    // file remains either.
    EXPECT_EQ(document.at("domains").at("harvest").at("nextKillId"), Value(2));
    EXPECT_TRUE(temporaries(dir.path()).empty());
    // A replay needs no commit and still answers.
    EXPECT_EQ(state.record_or_replay_harvest(SESSION, 5, result_for(5)).result.at("kill_id"), Value(1));

    // With 4096 bytes to spare the same two calls succeed on the same file. The harvest gets kill
    // id 2, and the delivery returns kill 1, still pending after the refusal and handed out before
    // the newer one.
    GameplayState roomy(path, FINGERPRINT, before.size() + 4096);
    EXPECT_EQ(roomy.record_or_replay_harvest(SESSION, 6, result_for(6)).result.at("kill_id"), Value(2));
    EXPECT_EQ(roomy.consume_next_pending_harvest(SESSION)->at("kill_id"), Value(1));
}

}  // namespace
}  // namespace brackmoor::server::state
