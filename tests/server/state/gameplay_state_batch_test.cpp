// One commit for a heartbeat's writers, on real files: the harvest and its
// credits land under one revision, later writers see earlier ones, a
// refused writer takes back only its own change, an all-replay writes
// nothing, and a commit that fails (a child process under a file-size
// limit, as on a full disk) keeps nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "server/state/gameplay_ids.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/gameplay_state_batch.hpp"
#include "server/state/profile_domain.hpp"
#include "server/state/skills_domain.hpp"
#include "server/state/statistics_domain.hpp"
#include "state_test_support.hpp"
#include "support/child_process.hpp"
#include "support/file_helpers.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::state {
namespace {

namespace fs = std::filesystem;
using brackmoor::testing::TempDir;
using brackmoor::testing::exit_code_in_child;
using brackmoor::testing::read_all;
using gameplay_ids::HuntSessionFingerprint;
using json::Object;
using json::Value;
using testing::FINGERPRINT;

const std::string SESSION = "00112233445566778899aabbccddeeff01234567";
// Dereferenced without a check, which holds because SESSION is 40 hex digits. SESSION must stay
// above this line: objects in one source file are initialised in the order they are written.
const HuntSessionFingerprint F = *HuntSessionFingerprint::of_session_id(SESSION);
constexpr std::int64_t LADDER[] = {1, 5};
constexpr std::int64_t VARIANTS[] = {101, 102};

// The record carries no kill_id. The store adds that to the result it returns, which is where
// harvest_and_credits reads it.
Value result_for(std::int64_t individual) {
    Object r;
    r.insert_or_assign("individual", individual);
    r.insert_or_assign("trophy_shot", 1);
    r.insert_or_assign("score_text", "Gold 32.4");
    r.insert_or_assign("update", 6);
    r.insert_or_assign("score_type", "G");
    r.insert_or_assign("score", 32.4);
    r.insert_or_assign("css", 57.5);
    return Value(std::move(r));
}

std::int64_t revision_of(const GameplayState& s) { return s.revision(); }

// A harvest of `individual` with every credit it earns, then the hunt credits
// of a spot, a track and two shots: each later writer reads the kill id the
// harvest allocated in the same batch.
void harvest_and_credits(GameplayState& s, std::int64_t individual) {
    // For a session and individual already stored this returns the earlier result with its earlier
    // kill id. The operation ids below are built from that id, so on a resend they come out the
    // same and every credit is recognised as a replay.
    const auto harvest = s.record_or_replay_harvest(SESSION, individual, result_for(individual));
    const std::int64_t kill = harvest.result.at("kill_id").as_int64();
    // A fatal assertion needs a function that returns void, and it leaves only this helper: the
    // calling test carries on after a failure here.
    ASSERT_EQ(s.harvest_kill_id(SESSION, individual), kill);
    s.record_ethical_harvest_and_unlock(gameplay_ids::harvest_operation_id(kill), LADDER, 100, 1700000000);
    s.record_harvest_statistics_kill(gameplay_ids::harvest_stat_operation_id(kill), 12);
    s.record_harvest_statistics_weapon(gameplay_ids::harvest_wstat_operation_id(kill), 101, 44, 1200);
    s.record_hunt_detail(gameplay_ids::hunt_detail_operation_id(kill),
                         HuntDetailRecord{kill, 1700000000, 12.5, 0.75, 3.0, {{1200, 101, 3, 44}, {900, 101, 3, 44}}});
    s.record_trophy_detail(gameplay_ids::trophy_detail_operation_id(kill), testing::trophy_detail(kill));
    s.record_harvest_score(gameplay_ids::harvest_score_operation_id(kill),
                           HarvestScore{kill, individual, 12, 32.4, 57.5, "G", "Gold 32.4", 1700000000});
    s.record_leaderboard_range(gameplay_ids::leaderboard_range_operation_id(kill), kill, 12, 1200, 1700000000);
    s.record_harvest_reward(gameplay_ids::harvest_reward_operation_id(kill), kill, 57.5);
    s.record_statistics_spot(gameplay_ids::spot_operation_id(F, individual), 12);
    // The same operation id as the statistics write above. Statistics and skills each remember
    // their own applied ids, so the second write is not mistaken for a replay of the first.
    s.record_spotting_skill_progress(gameplay_ids::spot_operation_id(F, individual), 12);
    s.record_statistics_track(gameplay_ids::track_operation_id(F, individual), 12);
    s.record_tracking_skill_progress(gameplay_ids::track_operation_id(F, individual), 12);
    s.record_weapon_skill_progress(gameplay_ids::shot_fired_operation_id(F, 8), VARIANTS, WEAPON_SKILL_PER_SHOT_FIRED);
    s.record_statistics_miss(gameplay_ids::miss_operation_id(F, 9), 101, 44);
    // Movement is keyed by the session fingerprint and carries its figures, with no operation id.
    // Sending the same figures twice has to leave the document as it was, or the all-replay test
    // below would see a change.
    s.record_statistics_movement(F.text(), 1, 2, 3, 600);
}

TEST(GameplayStateBatch, AHarvestAndAllItsCreditsRaiseTheRevisionByOne) {
    TempDir dir;
    GameplayState state(dir / "a.json", FINGERPRINT);
    state.acquire_ownership();
    Value staged;
    {
        auto batch = state.batch();
        harvest_and_credits(batch.state(), 5);
        // Later reads of the batch see the staged document; nothing is on disk.
        EXPECT_EQ(state.harvest_rewards_snapshot().at("records").as_array().size(), 1u);
        // Reads through the store already show the staged harvest, but the revision moves only
        // when the commit lands.
        EXPECT_EQ(revision_of(state), 0);
        EXPECT_FALSE(fs::exists(dir / "a.json"));
        staged = state.document_snapshot();
        EXPECT_TRUE(batch.commit());
        EXPECT_FALSE(batch.open());
    }
    EXPECT_EQ(revision_of(state), 1);
    // The snapshot was taken before the commit and still holds revision 0. Setting that one member
    // to 1 must give the committed document exactly, which shows that the commit itself alters
    // nothing else.
    Value expected = staged;
    expected.at("revision") = Value(1);
    EXPECT_EQ(state.document_snapshot(), expected);
    // The file holds the whole batch.
    EXPECT_EQ(GameplayState(dir / "a.json", FINGERPRINT).document_snapshot(), expected);

    // Outside a batch every writer is a batch of one again.
    state.record_statistics_spot(gameplay_ids::spot_operation_id(F, 6), 12);
    EXPECT_EQ(revision_of(state), 2);
}

TEST(GameplayStateBatch, AllReplayWritesNothing) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    GameplayState state(path, FINGERPRINT);
    state.acquire_ownership();
    {
        auto batch = state.batch();
        harvest_and_credits(batch.state(), 5);
        ASSERT_TRUE(batch.commit());
    }
    const std::string before = read_all(path);
    // Equal bytes alone would not reveal a file rewritten with the same content, so the
    // modification time is compared as well.
    const auto written = fs::last_write_time(path);
    auto batch = state.batch();
    harvest_and_credits(batch.state(), 5);  // the resend decides the same way
    // A batch in which each writer found its work already done counts as unchanged. Its commit
    // then returns false instead of throwing, and the revision stays at 1.
    EXPECT_FALSE(batch.changed());
    EXPECT_FALSE(batch.commit());
    EXPECT_EQ(revision_of(state), 1);
    EXPECT_EQ(read_all(path), before);
    EXPECT_EQ(fs::last_write_time(path), written);
}

TEST(GameplayStateBatch, A4097thSpeciesSkipsItself) {
    TempDir dir;
    GameplayState state(dir / "a.json", FINGERPRINT);
    state.acquire_ownership();
    Value statistics = empty_statistics_domain();
    Object animal;
    // Fills the species table to its limit with ids counted from 0. Species 7 therefore has a row
    // that can still be credited, while 5000 would need one row more than the table may hold.
    for (std::int64_t species = 0; species < static_cast<std::int64_t>(STATISTICS_MAX_SPECIES); ++species) {
        Object row;
        for (const char* key : {"kills", "ethical_kills", "spots", "tracks"}) row.insert_or_assign(key, std::int64_t{0});
        animal.insert_or_assign(std::to_string(species), Value(std::move(row)));
    }
    statistics.as_object().insert_or_assign("animal", Value(std::move(animal)));
    // This commit is revision 1 and the batch below is revision 2, whatever number of writers the
    // batch holds.
    state.commit_domains({{"statistics", statistics}});

    auto batch = state.batch();
    EXPECT_TRUE(batch->record_statistics_spot(gameplay_ids::spot_operation_id(F, 1), 7));
    // The exception comes from this writer alone and the batch stays open. The spot staged before
    // it and the track and reward staged after it must all reach the file.
    EXPECT_THROW(batch->record_statistics_spot(gameplay_ids::spot_operation_id(F, 2), 5000), StatisticsDomainError);
    EXPECT_TRUE(batch->record_statistics_track(gameplay_ids::track_operation_id(F, 3), 7));
    EXPECT_TRUE(batch->record_harvest_reward(gameplay_ids::harvest_reward_operation_id(1), 1, 20.0));
    EXPECT_TRUE(batch.commit());

    EXPECT_EQ(revision_of(state), 2);
    // A second store opened on the path reads what was written to disk, not what the first one
    // holds in memory.
    const Value stored = GameplayState(dir / "a.json", FINGERPRINT).document_snapshot().at("domains");
    const Value& row = stored.at("statistics").at("animal").at("7");
    EXPECT_EQ(row.at("spots"), Value(1));
    EXPECT_EQ(row.at("tracks"), Value(1));
    EXPECT_EQ(stored.at("statistics").at("animal").find("5000"), nullptr);
    EXPECT_EQ(stored.at("statistics").at("animal").as_object().size(), STATISTICS_MAX_SPECIES);
    EXPECT_EQ(stored.at("harvestRewards").at("records").as_array().size(), 1u);
}

TEST(GameplayStateBatch, AnUncommittedBatchKeepsNothing) {
    TempDir dir;
    GameplayState state(dir / "a.json", FINGERPRINT);
    state.record_statistics_spot(gameplay_ids::spot_operation_id(F, 1), 7);
    const Value before = state.document_snapshot();
    {
        auto batch = state.batch();
        harvest_and_credits(batch.state(), 5);
        // The refused second batch must not disturb the first, which still reports its staged
        // changes on the next line. Leaving the scope without a commit is what discards them.
        EXPECT_THROW(state.batch(), std::logic_error);  // not re-entrant
        EXPECT_TRUE(batch.changed());
    }
    EXPECT_EQ(state.document_snapshot(), before);
    EXPECT_EQ(GameplayState(dir / "a.json", FINGERPRINT).document_snapshot(), before);
}

// The child may write at most one byte per file: the commit fails, and the
// staged domains, the revision and the file are all as before the batch.
TEST(GameplayStateBatch, AFailedCommitKeepsNothing) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    {
        // Creates the file at revision 1. The scope closes this store before the child opens the
        // same path and acquires ownership of it.
        GameplayState state(path, FINGERPRINT);
        state.record_statistics_spot(gameplay_ids::spot_operation_id(F, 1), 7);
    }
    const std::string before = read_all(path);
    // A file-size limit applies to a whole process, so a child takes it and the parent's own
    // output is not cut short. Expectations that fail in a child are lost to the parent, hence the
    // distinct exit codes: 0 is success, and each later check runs only while the code is still 0.
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 0;
        try {
            GameplayState state(path, FINGERPRINT);
            state.acquire_ownership();
            const Value snapshot = state.document_snapshot();
            {
                // Declared before the batch, so it is destroyed after it: the batch is wound up
                // while the limit still holds, and both are gone before the checks and the retry
                // that follow the scope.
                brackmoor::testing::FileSizeLimit limit(1);
                auto batch = state.batch();
                harvest_and_credits(batch.state(), 5);
                try {
                    batch.commit();
                    code = 11;
                } catch (const StateIoError&) {
                }
                // A commit that throws also ends its batch. Were it still open, starting the retry
                // below would be refused, as batches do not nest.
                if (code == 0 && batch.open()) code = 12;
            }
            if (code == 0 && read_all(path) != before) code = 16;
            if (code == 0 && !(state.document_snapshot() == snapshot)) code = 13;
            // The state still works: the same batch lands once space returns.
            if (code == 0) {
                auto batch = state.batch();
                harvest_and_credits(batch.state(), 5);
                // The retry must land as exactly one revision above the snapshot, so the failed
                // attempt may not use up a number.
                if (!batch.commit() || state.revision() != snapshot.at("revision").as_int64() + 1) code = 14;
            }
        } catch (...) {
            code = 15;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Writing past a file-size limit raises SIGXFSZ, which by default kills the process. A child
    // that died from a signal has no exit code to read, so this is checked first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    GameplayState after(path, FINGERPRINT);
    // One revision from the spot recorded at the start and one from the child's retry.
    EXPECT_EQ(after.revision(), 2);
    // The first attempt had already allocated a kill id before it failed. Getting 1 here shows
    // that the allocation was taken back too, leaving no gap.
    EXPECT_EQ(after.harvest_kill_id(SESSION, 5), 1);
}

// Credits change full ledger domains in place inside a batch (the oldest
// ids roll off, new members such as "spotting" and "totals" appear); a
// failed commit puts every byte back, member and ledger order included,
// also where a whole-domain writer and a second in-place batch came after.
// Committed afterwards, the domains are exactly the pure transitions'.
TEST(GameplayStateBatch, AFailedCommitAfterInPlaceCreditsRestoresEveryByte) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    const auto weapon = [](std::int64_t shot) {
        return SkillCredit{SkillBranch::weapon, gameplay_ids::shot_fired_operation_id(F, shot), {101, 102},
                           WEAPON_SKILL_PER_SHOT_FIRED};
    };
    const auto miss = [](std::int64_t shot) {
        return StatisticsCredit{StatisticsCounter::weapon_miss, gameplay_ids::miss_operation_id(F, shot), 101, 44};
    };
    {
        // Both ledgers at their retention, so every new id rolls one off.
        std::vector<SkillCredit> skills;
        std::vector<StatisticsCredit> statistics;
        // Shots 0 upwards fill both ledgers, shot 0 being the oldest. The shots from 9000 on used
        // below are meant to be new to them.
        for (std::int64_t shot = 0; shot < static_cast<std::int64_t>(SKILLS_RETAINED_OPERATIONS); ++shot) {
            skills.push_back(weapon(shot));
            statistics.push_back(miss(shot));
        }
        GameplayState state(path, FINGERPRINT);
        state.record_skill_credits(skills);
        state.record_statistics_credits(statistics);
    }
    // The three new ids push out shots 0, 1 and 2, so shot 5 is still remembered when its turn
    // comes and earns nothing. A replayed shot must be one the ledger still holds; an id that has
    // rolled off would look new.
    std::vector<SkillCredit> skills{weapon(9000), weapon(9001),
                                    {SkillBranch::spotting, gameplay_ids::spot_operation_id(F, 3), {12}, 0.027},
                                    weapon(5)};  // a replay among them
    const std::vector<StatisticsCredit> first_misses{miss(9000), miss(9001)};
    const std::vector<StatisticsCredit> more_misses{miss(9002), miss(7), miss(9003)};
    // The order is the point of the test. Skills are changed in place and then replaced as a
    // whole; statistics are changed in place, moved by another writer and changed in place again.
    // Undoing all this has to lead back to the stored domains, not to some stage in between.
    const auto stage = [&](GameplayState& s) {
        s.record_skill_credits(skills);
        s.record_statistics_credits(first_misses);
        s.record_statistics_movement(F.text(), 1, 2, 3, 600);
        s.record_tracking_skill_progress(gameplay_ids::track_operation_id(F, 4), 12);  // the whole skills domain
        s.record_statistics_credits(more_misses);
    };
    const std::string before = read_all(path);
    EXPECT_EQ(exit_code_in_child([&] {
                  GameplayState state(path, FINGERPRINT);
                  state.acquire_ownership();
                  // Compared as serialised text, so that members or ledger entries put back in
                  // another order show up as a difference.
                  const std::string text = json::to_document_json(state.document_snapshot());
                  // Taken before the batch, as the starting point for the pure transitions that
                  // compute the expected result further down.
                  const Value stored_skills = state.skills_snapshot();
                  const Value stored_statistics = state.statistics_snapshot();
                  {
                      brackmoor::testing::FileSizeLimit limit(1);
                      auto batch = state.batch();
                      stage(batch.state());
                      // Three new skill credits and one tracking credit have gone in, yet the
                      // ledger is no longer than before: each new id displaced an old one.
                      if (batch.state().skills_snapshot().at("appliedOps").as_array().size() !=
                          SKILLS_RETAINED_OPERATIONS)
                          return 21;
                      try {
                          batch.commit();
                          return 11;
                      } catch (const StateIoError&) {
                      }
                      if (batch.open()) return 12;
                  }
                  if (read_all(path) != before) return 13;
                  if (json::to_document_json(state.document_snapshot()) != text) return 14;
                  // Staging the same credits again also tests the rollback. Had an id such as shot
                  // 9000 stayed in a ledger, its credit would now be skipped as a replay and the
                  // domains would differ from the expected ones.
                  auto batch = state.batch();
                  stage(batch.state());
                  if (!batch.commit()) return 15;
                  // What the pure transitions make of the stored domains.
                  Value skills_after = skills_domain_with_credits(stored_skills, skills).domain;
                  skills_after =
                      skills_domain_with_tracking_progress(skills_after, gameplay_ids::track_operation_id(F, 4), 12)
                          .domain;
                  Value statistics_after = statistics_domain_with_credits(stored_statistics, first_misses).domain;
                  statistics_after = statistics_domain_with_movement(statistics_after, F.text(), 1, 2, 3, 600).domain;
                  statistics_after = statistics_domain_with_credits(statistics_after, more_misses).domain;
                  if (json::to_document_json(state.skills_snapshot()) != json::to_document_json(skills_after)) return 16;
                  if (json::to_document_json(state.statistics_snapshot()) != json::to_document_json(statistics_after))
                      return 17;
                  return 0;
              }),
              0);
}

// What the leaderboards read of an account changes with harvests and a few
// other writers, never with a heartbeat's movement or skills: only those
// changes are counted, once landed (a batch's at its commit, a discarded or
// failed one not at all).
TEST(GameplayStateStanding, CountsLandedChangesOfWhatTheBoardsRead) {
    // One write and the number of counted changes it should cause, the same whether it is made
    // alone or in a batch.
    struct Case {
        const char* name;
        std::function<void(GameplayState&)> write;
        std::uint64_t counted;
    };
    // The expected counts depend on what the loop below stores first: a spot of species 12,
    // movement for the session, and the score under "score-1". Changing that setup changes which
    // of these writes are new.
    const std::vector<Case> cases = {
        {"movement", [](GameplayState& s) { s.record_statistics_movement(F.text(), 40, 2, 3, 700); }, 0},
        {"skills", [](GameplayState& s) { s.record_spotting_skill_progress(gameplay_ids::spot_operation_id(F, 2), 12); }, 0},
        {"world items", [](GameplayState& s) { s.apply_world_item_patches(testing::J(R"([{"guid":5,"slot":1}])")); }, 0},
        {"replayed score",
         [](GameplayState& s) {
             // Operation id and record are those already stored, so nothing changes and nothing is
             // counted.
             s.record_harvest_score("score-1", HarvestScore{1, 1, 12, 32.4, 57.5, "G", "Gold 32.4", 1700000000});
         },
         0},
        // The boards sum ethical kills only: a spot of a species already
        // counted changes none; a weapon row that appears may.
        {"spot", [](GameplayState& s) { s.record_statistics_spot(gameplay_ids::spot_operation_id(F, 2), 12); }, 0},
        {"miss", [](GameplayState& s) { s.record_statistics_miss(gameplay_ids::miss_operation_id(F, 3), 101, 44); }, 1},
        {"kill",
         [](GameplayState& s) {
             const StatisticsCredit kill{StatisticsCounter::kill, "kill-2", 12};
             // Wraps the single credit as a span of one without copying it; the local outlives the
             // call.
             s.record_statistics_credits(std::span(&kill, 1));
         },
         1},
        {"score",
         [](GameplayState& s) {
             s.record_harvest_score("score-2", HarvestScore{2, 2, 12, 40.0, 57.5, "G", "Gold 40", 1700000000});
         },
         1},
        {"range", [](GameplayState& s) { s.record_leaderboard_range("range-2", 2, 12, 1500, 1700000000); }, 1},
        {"trophy", [](GameplayState& s) { s.record_trophy_detail("trophy-2", testing::trophy_detail(2)); }, 1},
        {"collectable",
         [](GameplayState& s) {
             s.record_collectable("find-2", CollectablePickup{.session_fingerprint = F.text(), .collectable_id = 3,
                                                              .type_id = 4, .category = "FEATHER", .measurement = 1.5,
                                                              .display = "Feather", .collected_at = 100});
         },
         1},
        {"profile", [](GameplayState& s) { s.set_profile_appearance(resolve_avatar_appearance(Value(1001004))); }, 1},
    };
    TempDir dir;
    for (const Case& c : cases) {
        for (const bool batched : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (batched ? " in a batch" : ""));
            // Each case and mode gets its own file, so an operation id used in one run is not a
            // replay in the next.
            const fs::path path = dir / (std::string(c.name) + (batched ? "-batch.json" : ".json"));
            GameplayState state(path, FINGERPRINT);
            state.acquire_ownership();
            // A stored statistics domain (movement then changes it in place)
            // and a stored score to replay.
            state.record_statistics_spot(gameplay_ids::spot_operation_id(F, 1), 12);
            state.record_statistics_movement(F.text(), 1, 2, 3, 600);
            state.record_harvest_score("score-1", HarvestScore{1, 1, 12, 32.4, 57.5, "G", "Gold 32.4", 1700000000});
            auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
            // Attached after the setup writes, which would otherwise be counted too.
            state.count_standing_changes(counter);
            if (!batched) {
                c.write(state);
            } else {
                {
                    // The same write is staged, dropped and then staged again. If the dropped
                    // batch left its operation id behind, the second try would be a replay and the
                    // count would stay at 0 where 1 is expected.
                    auto discarded = state.batch();
                    c.write(discarded.state());
                    EXPECT_EQ(counter->load(), 0u);  // staged is not landed
                }
                EXPECT_EQ(counter->load(), 0u);
                auto batch = state.batch();
                c.write(batch.state());
                EXPECT_EQ(counter->load(), 0u);
                // The result is not checked, since it depends on the case: the replayed score
                // leaves nothing to commit.
                batch.commit();
            }
            EXPECT_EQ(counter->load(), c.counted);
        }
    }
    // A commit the disk refuses lands nothing and counts nothing.
    const fs::path path = dir / "full.json";
    EXPECT_EQ(exit_code_in_child([&] {
                  GameplayState state(path, FINGERPRINT);
                  state.acquire_ownership();
                  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
                  state.count_standing_changes(counter);
                  brackmoor::testing::FileSizeLimit limit(1);
                  try {
                      state.record_leaderboard_range("range-1", 1, 12, 1500, 1700000000);
                      return 11;
                  } catch (const StateIoError&) {
                  }
                  try {
                      auto batch = state.batch();
                      // Repeats the id that has just failed. Had the failed write been kept in
                      // memory, this would be a replay, the commit would have nothing to write,
                      // and the child would return 12 instead of seeing a second error.
                      batch->record_leaderboard_range("range-1", 1, 12, 1500, 1700000000);
                      batch.commit();
                      return 12;
                  } catch (const StateIoError&) {
                  }
                  return counter->load() == 0 ? 0 : 13;
              }),
              0);
}

}  // namespace
}  // namespace brackmoor::server::state
