// The gameplay record writers on a real document: every idempotent writer
// commits once and replays as a no-op after a reopen, the movement credit
// through the heartbeat's fingerprint form, the writers' own rules, and the
// harvest record cap with a real huntSessions domain.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/ascii.hpp"
#include "server/state/dog_domain.hpp"
#include "server/state/gameplay_ids.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/profile_domain.hpp"
#include "state_test_support.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::state {
namespace {

namespace fs = std::filesystem;
using brackmoor::testing::TempDir;
using gameplay_ids::HuntSessionFingerprint;
using json::Array;
using json::Object;
using json::Value;
using testing::FINGERPRINT;
using testing::J;
using testing::message_of;
using brackmoor::testing::read_all;

// Drives the GameplayState record writers and checks what they return, what they store and how
// often they commit. idempotent_writers is a table of calls that build on one another: the replay
// test runs them in order on one document, calling each once on a fresh object and once more after
// reopening. The other tests use their own documents for movement totals, refused input and the
// choice of harvest record to drop. They share SESSION and its fingerprint F, since some writers
// take the raw id and others the fingerprint.
const std::string SESSION = "00112233445566778899aabbccddeeff01234567";
// Owns the two oldest kills in the harvest cap test, where its session is first open and then
// ended.
const std::string OTHER_SESSION = "ffeeddccbbaa99887766554433221100fedcba98";
// Constants in one file are initialised from top to bottom, so SESSION must stay above F. The
// dereference relies on SESSION being a valid id.
const std::string F = HuntSessionFingerprint::of_session_id(SESSION)->text();
constexpr std::int64_t LADDER[] = {1, 5};
constexpr std::int64_t VARIANTS[] = {101, 102};

// The name labels a failed check. The call returns true when the writer committed something and
// false when it found its work already done.
struct Writer {
    std::string name;
    std::function<bool(GameplayState&)> call;
};

// The order matters. Ending needs the started session, the delivery mark and the dog report need
// the purchase grant, and the slot and settings writers need lodge 1900000001. A new entry belongs
// after whatever it depends on.
std::vector<Writer> idempotent_writers() {
    HuntDetailRecord hunt{9, 1700000000, 12.5, 0.75, 3.0, {{1200, 101, 3, 44}}};
    const TrophyDetailRecord trophy = testing::trophy_detail(9);
    // The lambdas outlive this function, so this id, like hunt, trophy and slots, is captured by
    // copy; a reference would dangle once the table is returned.
    const std::string collectable_op = gameplay_ids::collectable_operation_id(*HuntSessionFingerprint::from_text(F), 3);
    const Value slots = J(R"([{"slot_id":2,"trophy_id":9,"pose_id":1,"is_skull":false,"rotation":12.5}])");
    return {
        {"start_hunt_session", [](GameplayState& s) { return s.start_hunt_session(SESSION, 1700000000000000, 4, false, std::nullopt); }},
        {"end_hunt_session", [](GameplayState& s) { return s.end_hunt_session(SESSION, 1700000900000000); }},
        {"apply_feeder_refill", [](GameplayState& s) { return s.apply_feeder_refill(FeederRefill{1, 198, 2, 300, 50, 0, 10, 10, 100}); }},
        {"grant_purchase", [](GameplayState& s) { return s.grant_purchase(Value("buy-1"), Value(77), Value(1), Value(2), Value("em"), Value(5.0)); }},
        {"mark_purchase_grants_delivered", [](GameplayState& s) { return s.mark_purchase_grants_delivered(SESSION, Value(1)); }},
        {"record_purchased_dog_report", [](GameplayState& s) {
             // 2 and 77 repeat numbers from the grant_purchase entry. Without a matching grant the
             // report is refused, as the rules test below shows.
             return s.record_purchased_dog_report(Value(2), Value(77), J(R"({"dog_name":"Rex","experience":1.0,"stamina":2.0,"stamina_time_stamp":100,"v":1})"));
         }},
        {"record_ethical_harvest_and_unlock", [](GameplayState& s) {
             return s.record_ethical_harvest_and_unlock(gameplay_ids::harvest_operation_id(9), LADDER, 100, 1700000000);
         }},
        {"record_symbol_ethical_harvest_and_unlock", [](GameplayState& s) {
             // Same harvest 9 as the entry before, but the id comes from another helper. With the
             // same id this call could pass for a replay of that one.
             return s.record_symbol_ethical_harvest_and_unlock(gameplay_ids::harvest_species_operation_id(9), LADDER, 100, 1700000000,
                                                               AchievementIds{7, 2, 1}, std::nullopt);
         }},
        {"record_collectable", [collectable_op](GameplayState& s) {
             // This writer returns the stored record together with a flag; the flag in second is
             // what fits the table's bool.
             return s.record_collectable(collectable_op, CollectablePickup{.session_fingerprint = F, .collectable_id = 3, .type_id = 4,
                                                                           .category = "FEATHER", .measurement = 1.5, .display = "Feather",
                                                                           .collected_at = 100})
                 .second;
         }},
        {"record_harvest_statistics_kill", [](GameplayState& s) { return s.record_harvest_statistics_kill(gameplay_ids::harvest_stat_operation_id(9), 12); }},
        {"record_harvest_statistics_weapon", [](GameplayState& s) {
             return s.record_harvest_statistics_weapon(gameplay_ids::harvest_wstat_operation_id(9), 101, 44, 1200);
         }},
        {"record_statistics_spot", [](GameplayState& s) {
             return s.record_statistics_spot(gameplay_ids::spot_operation_id(*HuntSessionFingerprint::from_text(F), 5), 12);
         }},
        {"record_statistics_track", [](GameplayState& s) {
             return s.record_statistics_track(gameplay_ids::track_operation_id(*HuntSessionFingerprint::from_text(F), 5), 12);
         }},
        {"record_statistics_miss", [](GameplayState& s) {
             return s.record_statistics_miss(gameplay_ids::miss_operation_id(*HuntSessionFingerprint::from_text(F), 8), 101, 44);
         }},
        {"record_statistics_movement", [](GameplayState& s) { return s.record_statistics_movement(F, 1, 2, 3, 600); }},
        {"record_harvest_reward", [](GameplayState& s) { return s.record_harvest_reward(gameplay_ids::harvest_reward_operation_id(9), 9, 57.5); }},
        {"record_taxidermy", [](GameplayState& s) {
             return s.record_taxidermy(gameplay_ids::taxidermy_operation_id(9), 9, "gold", "2026-01-01T00:00:00Z");
         }},
        {"record_hunt_detail", [hunt](GameplayState& s) { return s.record_hunt_detail(gameplay_ids::hunt_detail_operation_id(9), hunt); }},
        {"record_trophy_detail", [trophy](GameplayState& s) { return s.record_trophy_detail(gameplay_ids::trophy_detail_operation_id(9), trophy); }},
        {"create_lodge", [](GameplayState& s) { return s.create_lodge(Value(1900000001), Value("TROPHY_LODGE_TEXAS"), Value("Rook's Lodge #1")); }},
        {"replace_lodge_animal_slots", [slots](GameplayState& s) { return s.replace_lodge_animal_slots(Value(1900000001), slots); }},
        {"replace_lodge_slots", [](GameplayState& s) {
             return s.replace_lodge_slots(Value(1900000001), Value(), Value(false), J(R"([{"slot_id":0,"weapon_id":101,"rotation":1.0}])"), Value(true));
         }},
        {"write_lodge_settings", [](GameplayState& s) { return s.write_lodge_settings(Value(1900000001), Value("Den"), Value(true), Value(3)); }},
        {"record_weapon_skill_progress", [](GameplayState& s) {
             return s.record_weapon_skill_progress(gameplay_ids::shot_fired_operation_id(*HuntSessionFingerprint::from_text(F), 8), VARIANTS,
                                                   WEAPON_SKILL_PER_SHOT_FIRED);
         }},
        {"record_spotting_skill_progress", [](GameplayState& s) {
             // The same id as in record_statistics_spot above, yet the first call here must return
             // true. Statistics and skill progress therefore have to remember applied ids
             // separately. The tracking entry below repeats this with the track id.
             return s.record_spotting_skill_progress(gameplay_ids::spot_operation_id(*HuntSessionFingerprint::from_text(F), 5), 12);
         }},
        {"record_tracking_skill_progress", [](GameplayState& s) {
             return s.record_tracking_skill_progress(gameplay_ids::track_operation_id(*HuntSessionFingerprint::from_text(F), 5), 12);
         }},
        {"record_harvest_score", [](GameplayState& s) {
             return s.record_harvest_score(gameplay_ids::harvest_score_operation_id(9), HarvestScore{9, 5, 12, 32.4, 57.5, "G", "Gold 32.4", 1700000000});
         }},
        {"record_leaderboard_range", [](GameplayState& s) {
             return s.record_leaderboard_range(gameplay_ids::leaderboard_range_operation_id(9), 9, 12, 1200, 1700000000);
         }},
        {"set_profile_appearance", [](GameplayState& s) { return s.set_profile_appearance(resolve_avatar_appearance(Value(1001004))); }},
        {"set_license_accepted", [](GameplayState& s) { return s.set_license_accepted(); }},
    };
}

TEST(RecordOperations, IdempotentWritersReplay) {
    TempDir dir;
    const auto path = dir / "state.json";
    // Counts the commits expected so far. It goes up by one per table entry, so a writer that
    // commits twice, or not at all, fails under its own name.
    std::int64_t revision = 0;
    for (const Writer& writer : idempotent_writers()) {
        {
            // The object lives only for the first call. The replay then runs on a new one, which
            // can recognise the operation only from what was stored in the file.
            GameplayState state(path, FINGERPRINT);
            EXPECT_TRUE(writer.call(state)) << writer.name;
            EXPECT_EQ(state.document_snapshot().at("revision"), Value(revision + 1)) << writer.name;
        }
        // Raised after the first call and before the replay, so the reopened document must show
        // the same number both before and after the repeated write.
        ++revision;
        const std::string bytes = read_all(path);
        GameplayState reopened(path, FINGERPRINT);
        EXPECT_FALSE(writer.call(reopened)) << writer.name;
        EXPECT_EQ(reopened.document_snapshot().at("revision"), Value(revision)) << writer.name;
        // Equal bytes also rule out a replay that rewrites the file while leaving the revision
        // alone.
        EXPECT_EQ(read_all(path), bytes) << writer.name;
    }
    GameplayState last(path, FINGERPRINT);
    // The lodge was created as "Rook's Lodge #1"; "Den" shows that the later settings entry took
    // effect on the same lodge.
    EXPECT_EQ(last.trophy_lodges_snapshot().at("lodges").at(0).at("name"), Value("Den"));
    // The mark was given twice for one session and must not have left a second entry.
    EXPECT_EQ(last.purchase_delivery_snapshot().at("sessions").as_object().size(), 1u);
}

Value statistics_totals(const GameplayState& state) { return state.statistics_snapshot().at("totals"); }

TEST(RecordOperations, MovementThroughTheHeartbeatForm) {
    TempDir dir;
    GameplayState state(dir / "state.json", FINGERPRINT);
    // The first sample has nothing to measure from. It stores the position and time as the anchor,
    // and that counts as a write.
    EXPECT_TRUE(state.record_statistics_movement(F, 0, 0, 0, 600));
    // From the origin to (3, 4, 12) is the square root of 9 + 16 + 144, which is 13, and from 600
    // to 660 is 60. The lower-case form must meet the same anchor, or the totals would stay at
    // zero.
    EXPECT_TRUE(state.record_statistics_movement(ascii::to_lower(F), 3, 4, 12, 660));  // the same session
    EXPECT_EQ(statistics_totals(state), J(R"({"distance":13,"duration":60})"));
    EXPECT_FALSE(state.record_statistics_movement(F, 3, 4, 12, 660));  // an exact duplicate
    // In turn: a raw 40-digit session id, one digit too few, the right length with a letter
    // outside hex, and an empty string. This writer takes the fingerprint form and nothing else.
    for (const std::string& bad : {SESSION, std::string(63, 'A'), std::string(64, 'G'), std::string()}) {
        EXPECT_EQ(message_of<InvalidValueError>([&] { state.record_statistics_movement(bad, 0, 0, 0, 600); }), "harvest session is invalid");
    }
    // Two samples were accepted; the duplicate and the four refused calls added no commit.
    EXPECT_EQ(state.document_snapshot().at("revision"), Value(2));

    // An anchor stored under a raw id stays as it is and re-baselines once.
    Value statistics = state.statistics_snapshot();
    // Swaps the anchor's fingerprint for the raw session id, giving a document in which the two
    // forms no longer match as text.
    statistics.at("movement").at("session") = Value(SESSION);
    state.commit_domains({{"statistics", statistics}});
    // The anchor does not match F, so the sample becomes the new anchor. It returns true because
    // it is stored, but the jump to (100, 100, 100) adds nothing to the totals.
    EXPECT_TRUE(state.record_statistics_movement(F, 100, 100, 100, 700));
    EXPECT_EQ(statistics_totals(state), J(R"({"distance":13,"duration":60})"));
    // Measured from the new anchor the step is (3, 4, 12) again: distance goes from 13 to 26, and
    // duration from 60 to 90 because 700 to 730 adds 30.
    EXPECT_TRUE(state.record_statistics_movement(F, 103, 104, 112, 730));
    EXPECT_EQ(statistics_totals(state), J(R"({"distance":26,"duration":90})"));
}

TEST(RecordOperations, WritersOwnRules) {
    TempDir dir;
    GameplayState state(dir / "state.json", FINGERPRINT);
    // Ending a session that never started writes nothing.
    EXPECT_FALSE(state.end_hunt_session(SESSION, 1));
    // An unknown but well-formed session gives false; a malformed one throws.
    EXPECT_EQ(message_of<InvalidValueError>([&] { state.end_hunt_session(SESSION.substr(1), 1); }), "harvest session is invalid");
    // The licence flag commits on a document without settings, even false.
    EXPECT_TRUE(state.set_license_accepted(Value(false)));
    // The flag is now stored as false, so setting the same value again changes nothing.
    EXPECT_FALSE(state.set_license_accepted(Value(false)));
    // The refill accepted in the writer table differs from this one only in having 10 where this
    // has 101.
    EXPECT_EQ(message_of<InvalidValueError>([&] { state.apply_feeder_refill(FeederRefill{1, 198, 2, 300, 50, 0, 101, 101, 100}); }),
              "feeder refill mutation is invalid");
    // A dog report must name a grant of that GUID and item id.
    ASSERT_TRUE(state.grant_purchase(Value("dog-1"), Value(77), Value(1), Value(2), Value("em"), Value(5.0)));
    // The report itself is well formed, so both errors below come from the identity passed with
    // it.
    const Value dog = J(R"({"dog_name":"Rex","experience":1.0,"stamina":2.0,"stamina_time_stamp":100,"v":1})");
    EXPECT_EQ(message_of<DogDomainError>([&] { state.record_purchased_dog_report(Value(2), Value(78), dog); }),
              "dog report does not match a purchase grant");
    // A boolean is not taken as the number 1. It fails as an invalid identity, with a different
    // message from the one for a missing grant.
    EXPECT_EQ(message_of<DogDomainError>([&] { state.record_purchased_dog_report(Value(true), Value(77), dog); }),
              "purchased dog identity is invalid");
    // A collectable replay answers the first stored record.
    const CollectablePickup pickup{.session_fingerprint = F, .collectable_id = 3, .type_id = 4, .category = "FEATHER",
                                   .measurement = 1.5, .display = "Feather", .collected_at = 100};
    const auto first = state.record_collectable("collectable:x", pickup);
    CollectablePickup later = pickup;
    // Only the time differs, so the comparison below tells the stored record, with 100, from the
    // one passed in, with 200.
    later.collected_at = 200;
    const auto again = state.record_collectable("collectable:x", later);
    EXPECT_TRUE(first.second);
    EXPECT_FALSE(again.second);
    EXPECT_EQ(again.first, first.first);
    // A statistics id stored in the raw-session form still counts as
    // applied; the fingerprint form of the same event is another id.
    const std::string raw_op = "spot:" + SESSION + ":5";
    EXPECT_TRUE(state.record_statistics_spot(raw_op, 12));
    EXPECT_FALSE(state.record_statistics_spot(raw_op, 12));
    EXPECT_TRUE(state.record_statistics_spot(gameplay_ids::spot_operation_id(*HuntSessionFingerprint::from_text(F), 5), 12));
}

// At the cap of 10,000 harvest records, a new harvest drops a delivered
// record of an ended session, never one of a session that is still open.
TEST(RecordOperations, HarvestCapKeepsRecordsOfOpenHuntSessions) {
    TempDir dir;
    const auto path = dir / "state.json";
    const std::string third = "0000000000000000000000000000000000000003";
    Object records;
    // Fills the domain exactly to the cap, so the next harvest forces one record out. Kills 1 and
    // 2, the oldest, belong to the other session; kills 3 to 10000, 9,998 of them, belong to the
    // third.
    for (std::int64_t kill = 1; kill <= 10000; ++kill) {
        const std::string& session = kill <= 2 ? OTHER_SESSION : third;
        Object result{{"individual", kill}, {"trophy_shot", 1}, {"score_text", "Gold 32.4"}, {"update", 6},
                      {"score_type", "G"},  {"score", 32.4},    {"kill_id", kill},           {"css", 57.5}};
        // The key joins the session's fingerprint and the individual's number. That number equals
        // the kill id here, so kept can look a record up by its kill.
        records.insert_or_assign(HuntSessionFingerprint::of_session_id(session)->text() + ":" + std::to_string(kill),
                                 Value(Object{{"result", Value(std::move(result))}, {"pending", false}}));
    }
    // The next id follows the highest one stored, 10000.
    const Value harvest(Object{{"schemaVersion", 1}, {"nextKillId", 10001}, {"records", Value(std::move(records))}});
    // Carries no kill_id, unlike the stored results; a new harvest has yet to be given one.
    const Value new_result = J(R"({"individual":7,"trophy_shot":1,"score_text":"Gold 32.4","update":6,"score_type":"G","score":32.4,"css":57.5})");
    // The lookup is empty once the record has been dropped, so having a value means it was kept.
    auto kept = [&](GameplayState& state, std::int64_t kill, const std::string& session) {
        return state.harvest_kill_id(session, kill).has_value();
    };
    {
        GameplayState state(path, FINGERPRINT);
        // Goes in directly through commit_domains, which builds the full ledger in one commit
        // instead of 10,000 recorded harvests.
        state.commit_domains({{"harvest", harvest}});
        // The other session is open (started, never ended): its kills stay.
        ASSERT_TRUE(state.start_hunt_session(OTHER_SESSION, 1, std::nullopt, false, std::nullopt));
        ASSERT_TRUE(state.start_hunt_session(third, 2, std::nullopt, false, std::nullopt));
        // Ending the third session makes its records candidates for dropping. Both sessions'
        // states are then read back from the file by the next object.
        ASSERT_TRUE(state.end_hunt_session(third, 3));
    }
    {
        GameplayState state(path, FINGERPRINT);
        // created must be true: a replay would add no record and so put no pressure on the cap.
        ASSERT_TRUE(state.record_or_replay_harvest(SESSION, 7, new_result).created);
        // Kills 1 and 2 are older than kill 3 and would go first by age alone; the open session is
        // what protects them.
        EXPECT_TRUE(kept(state, 1, OTHER_SESSION));
        EXPECT_TRUE(kept(state, 2, OTHER_SESSION));
        EXPECT_FALSE(kept(state, 3, third));  // the oldest kill of the ended session went
        // One record in, one record out: the next oldest kill of the ended session is still there.
        EXPECT_TRUE(kept(state, 4, third));
        // Once the other session has ended, its records go first.
        ASSERT_TRUE(state.end_hunt_session(OTHER_SESSION, 4));
        // The individual has to change in the argument and in the result alike, so the result is
        // copied and adjusted before the call.
        ASSERT_TRUE(state.record_or_replay_harvest(SESSION, 8, [&] {
                        Value r = new_result;
                        r.at("individual") = Value(8);
                        return r;
                    }()).created);
        // With both sessions ended age decides again, so kill 1 goes, and kill 2 stays because a
        // single place was needed.
        EXPECT_FALSE(kept(state, 1, OTHER_SESSION));
        EXPECT_TRUE(kept(state, 2, OTHER_SESSION));
    }
    GameplayState reopened(path, FINGERPRINT);
    // Two harvests came in and two records went out, so the reopened file is back at exactly
    // 10,000.
    EXPECT_EQ(reopened.document_snapshot().at("domains").at("harvest").at("records").as_object().size(), 10000u);
}

}  // namespace
}  // namespace brackmoor::server::state
