// Helpers shared by the benchmarks.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "server/state/collectables_domain.hpp"
#include "server/state/gameplay_ids.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/harvest_domain.hpp"
#include "server/state/harvest_reward_domain.hpp"
#include "server/state/harvest_score_domain.hpp"
#include "server/state/skills_domain.hpp"
#include "server/state/statistics_domain.hpp"

namespace brackmoor::bench {

// A fresh folder /tmp/bm-bench-<name>-XXXXXX, removed with all it holds when
// the benchmark ends.
struct TempFolder {
    // `mkdtemp` writes the final name over the six X's in place, so it needs the string's own
    // mutable buffer, and `path` is taken only once the folder exists. A failure aborts, so a
    // constructed object always has a folder.
    explicit TempFolder(const std::string& name) {
        std::string pattern = "/tmp/bm-bench-" + name + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    // The `error_code` overload reports a failed removal instead of throwing, since an exception
    // leaving a destructor would end the process.
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    // Two copies would hold the same path, and the first one destroyed would delete the folder
    // under the other.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::filesystem::path path;
};

// The physical floor: bytes through open, write, fsync, rename and a
// folder fsync, nothing else.
inline void durable_write(const std::filesystem::path& folder, const std::string& bytes) {
    // Both names lie in the same folder, so the rename stays on one filesystem and replaces an
    // earlier `raw.json` in one step.
    const std::filesystem::path target = folder / "raw.json";
    const std::filesystem::path temp = folder / "raw.json.tmp";
    // `O_EXCL` makes a leftover temporary file an error. Repeated calls on one folder still work,
    // because each rename frees the temporary name for the next.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    // `write` may take fewer bytes than asked, so the loop resumes at `done` until all are out.
    // Empty input skips it and leaves an empty file.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    // The order matters: the contents are synced before the rename, so the final name never refers
    // to bytes that have yet to reach the disk. The first step to fail stops the chain and aborts.
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) std::abort();
    // The rename changes the folder's entry, not the file's contents, so the folder gets a sync of
    // its own.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
}

namespace st = brackmoor::server::state;
namespace ids = brackmoor::server::state::gameplay_ids;
using json::Object;
using json::Value;

// A game session id per hunt of ten harvests: 40 hex digits.
inline std::string session_id(int hunt) {
    // 40 digits and the terminating null. Zero padding fixes the length, and adding one keeps hunt
    // 0 from giving all zeros: hunt 9 ends in "00a".
    char text[41];
    std::snprintf(text, sizeof text, "%040x", hunt + 1);
    return text;
}

// Every varying field derives from `i`, so runs are repeatable. For `i` = 43 the trophy flag is 0,
// the score 23.4 with the text "Silver 23.4", and `css` 74.25.
inline json::Value harvest_result(std::int64_t individual, int i) {
    Object r;
    r.insert_or_assign("individual", individual);
    r.insert_or_assign("trophy_shot", i % 3 == 0 ? 1 : 0);
    r.insert_or_assign("score_text", "Silver " + std::to_string(20 + i % 40) + ".4");
    r.insert_or_assign("update", 6);
    r.insert_or_assign("score_type", "S");
    r.insert_or_assign("score", 20.4 + i % 40);
    r.insert_or_assign("css", 31.25 + i % 90);
    return Value(std::move(r));
}

// 10,000 harvests of ten per hunt, each with the credits a heartbeat gives
// it (its record, delivered; statistics kill and weapon; all-animals and
// species progression; two shots and a hit of weapon skill; score; reward)
// and a shed pickup every fourth, through the domains' own transitions and
// committed in batches of 500. Per-kill rows of a batch are credited into
// that batch's rows and appended: the rows are the same, and the setup does
// not revalidate every earlier row per credit.
inline void build_long_lived_account(server::state::GameplayState& doc) {
    // `HARVESTS` must stay a multiple of `BATCH`, as the inner loop always runs a full batch;
    // these values give 20 commits.
    constexpr int HARVESTS = 10000;
    constexpr int BATCH = 500;
    // Forty species share the harvests evenly, 250 each, which is past the last species entry of
    // 100; the last two animal entries lie above the 10,000 total.
    const std::vector<std::int64_t> animal_ladder = {50, 250, 500, 1000, 2000, 4000, 8000, 16000, 32000};
    const std::vector<std::int64_t> species_ladder = {1, 5, 10, 25, 50, 100};
    Value harvest = st::empty_harvest_domain();
    Value statistics = st::empty_statistics_domain();
    Value progression = st::empty_progression_domain();
    Value skills = st::empty_skills_domain();
    Value collectables = st::empty_collectables_domain();
    Value scores = st::empty_harvest_score_domain();
    Value rewards = st::empty_harvest_reward_domain();
    for (int start = 0; start < HARVESTS; start += BATCH) {
        Value batch_scores = st::empty_harvest_score_domain();
        Value batch_rewards = st::empty_harvest_reward_domain();
        for (int i = start; i < start + BATCH; ++i) {
            const auto session = *ids::HuntSessionFingerprint::of_session_id(session_id(i / 10));
            const std::int64_t individual = 1000 + i;
            // The domain is moved in and must be taken back from `recorded.domain` before its next
            // use. `recorded.result` stays readable, since only the other member is moved out.
            auto recorded = st::detail::harvest_normal_domain_with_record(std::move(harvest), session, individual,
                                                                          harvest_result(individual, i), false, nullptr);
            harvest = std::move(recorded.domain);
            harvest.at("records").at(st::harvest_record_key(session, individual)).at("pending") = Value(false);
            const std::int64_t kill = recorded.result.at("kill_id").as_int64();
            // `ethical` is the running count for this species. For `i` = 85 the species is 6, the
            // weapon 101 and the count 3, after harvests 5 and 45.
            const std::int64_t species = 1 + i % 40;
            const std::int64_t weapon = 100 + i % 12;
            const std::int64_t ethical = i / 40 + 1;

            statistics = st::statistics_domain_with_harvest_kill(statistics, ids::harvest_stat_operation_id(kill), species).domain;
            statistics = st::statistics_domain_with_weapon_harvest(statistics, ids::harvest_wstat_operation_id(kill), weapon,
                                                                   500 + i % 3, 1000 + i % 30000).domain;
            progression = st::progression_domain_with_ethical_harvest(progression, ids::harvest_operation_id(kill),
                                                                      animal_ladder, 100, 1700000000 + i).domain;
            progression = st::progression_domain_with_symbol_ethical_harvest(
                              progression, ids::harvest_species_operation_id(kill), species_ladder, 100, 1700000000 + i,
                              {.achievement_id = 5000 + species, .category_id = 3, .group_id = 1}, ethical)
                              .domain;
            const std::vector<std::int64_t> family = {weapon, weapon + 1000};
            // Shot numbers 2i and 2i + 1 never repeat across harvests. The hit reuses the second
            // one: harvest 85 fires shots 170 and 171, and 171 hits.
            skills = st::skills_domain_with_weapon_progress(skills, ids::shot_fired_operation_id(session, 2 * i), family,
                                                            st::WEAPON_SKILL_PER_SHOT_FIRED).domain;
            skills = st::skills_domain_with_weapon_progress(skills, ids::shot_fired_operation_id(session, 2 * i + 1), family,
                                                            st::WEAPON_SKILL_PER_SHOT_FIRED).domain;
            skills = st::skills_domain_with_weapon_progress(skills, ids::shot_hit_operation_id(session, 2 * i + 1), family,
                                                            st::WEAPON_SKILL_PER_HIT).domain;
            // The score and `css` repeat the formulas of `harvest_result` for the same `i`, so
            // both rows agree; change them together.
            st::HarvestScore score{.kill_id = kill, .individual = individual, .base_species_id = species,
                                   .raw_score = 20.4 + i % 40, .css = 31.25 + i % 90, .score_type = "S",
                                   .score_text = "Silver", .at = 1700000000 + i};
            batch_scores = st::harvest_score_domain_with_record(batch_scores, ids::harvest_score_operation_id(kill), score).domain;
            batch_rewards = st::harvest_reward_domain_with_reward(batch_rewards, ids::harvest_reward_operation_id(kill), kill,
                                                                  31.25 + i % 90).domain;
            // This gives 2,500 pickups, every second one a double antler, with measurements from
            // 1.5 to 3.0.
            if (i % 4 == 0) {
                st::CollectablePickup shed{.session_fingerprint = session.text(), .collectable_id = i, .type_id = 7,
                                           .category = "ANTLER", .measurement = 1.5 + (i % 7) * 0.25,
                                           .display = "Shed antler", .collected_at = 1700000000 + i,
                                           .species_id = species, .double_antler = i % 8 == 0};
                collectables = st::collectables_domain_with_record(collectables, ids::collectable_operation_id(session, i),
                                                                   shed).domain;
            }
        }
        // Appending batch by batch keeps the rows in harvest order. They can be moved out because
        // the batch domains are rebuilt on the next pass.
        for (auto& row : batch_scores.at("records").as_array()) scores.at("records").as_array().push_back(std::move(row));
        for (auto& row : batch_rewards.at("records").as_array()) rewards.at("records").as_array().push_back(std::move(row));
        // The domains are passed without a move because the next batch extends them, so each
        // commit carries everything so far: 1,500 harvests at the third.
        doc.commit_domains({{"harvest", harvest}, {"statistics", statistics}, {"progression", progression},
                            {"skills", skills}, {"collectables", collectables}, {"harvestScores", scores},
                            {"harvestRewards", rewards}});
    }
}

}  // namespace brackmoor::bench
