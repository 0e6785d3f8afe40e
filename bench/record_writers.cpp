// The record writers that one accepted harvest drives, each on a synthetic
// long-lived account near the document ceiling, against a bare commit of
// the same document measured in the same loop ("ratio" is the writer's
// time over the bare commit's). "kills" is how many harvests' per-kill
// records fit under the ceiling.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "server/state/achievements_hunterscore_domain.hpp"
#include "server/state/gameplay_ids.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/harvest_domain.hpp"
#include "server/state/harvest_reward_domain.hpp"
#include "server/state/harvest_score_domain.hpp"
#include "server/state/hunt_detail_domain.hpp"
#include "server/state/leaderboard_range_domain.hpp"
#include "server/state/settings_domain.hpp"
#include "server/state/statistics_domain.hpp"
#include "server/state/trophy_detail_domain.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = brackmoor::json;
namespace st = brackmoor::server::state;
namespace ids = brackmoor::server::state::gameplay_ids;
using json::Array;
using json::Object;
using json::Value;
using st::GameplayState;

const std::string FINGERPRINT(64, 'A');
const std::vector<std::int64_t> ANIMAL_LADDER = {50, 250, 500, 1000, 2000, 4000, 8000, 16000, 32000};
const std::vector<std::int64_t> SPECIES_LADDER = {1, 5, 10, 25, 50, 100};

struct Folder {
    Folder() {
        char pattern[] = "/tmp/bm-bench-writers-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        path = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

std::string session_id(std::int64_t hunt) {
    char text[41];
    std::snprintf(text, sizeof text, "%040llx", static_cast<unsigned long long>(hunt + 1));
    return text;
}

Value harvest_result(std::int64_t individual, std::int64_t i) {
    return Value(Object{{"individual", individual}, {"trophy_shot", 1}, {"score_text", "Silver 24.4"}, {"update", 6},
                        {"score_type", "S"}, {"score", 20.4 + static_cast<double>(i % 40)}, {"css", 31.25 + static_cast<double>(i % 90)}});
}

st::HarvestScore score_of(std::int64_t kill) {
    return {.kill_id = kill, .individual = 1000 + kill % 100000, .base_species_id = 1 + kill % 40,
            .raw_score = 20.4 + static_cast<double>(kill % 40), .css = 31.25 + static_cast<double>(kill % 90),
            .score_type = "S", .score_text = "Silver 24.4", .at = 1700000000 + kill};
}

st::TrophyDetailRecord trophy_of(std::int64_t kill) {
    st::TrophyDetailRecord r;
    r.kill_id = kill;
    r.antlers_score_percentage = 0.875;
    r.antlers_seed = kill % 100000;
    r.base_texture = "deer_base_02";
    r.fur_texture = "deer_fur_04";
    r.gender = 1;
    r.reserve_id = 3;
    r.scale = 1.3;
    r.species = 1 + kill % 40;
    r.texture_id = 4;
    r.weight = 95000;
    return r;
}

st::HuntDetailRecord hunt_of(std::int64_t kill) {
    return {kill, 1700000000 + kill, 12.5, 0.75, 3.0, {{1200, 101, 3, 44}, {900, 101, 5, 44}}};
}

// The per-kill rows of one harvest, built by each domain's own transition.
void append_kill_rows(std::map<std::string, Value>& domains, std::int64_t kill) {
    auto first_row = [](const Value& domain) { return domain.at("records").at(0); };
    domains.at("harvestScores").at("records").as_array().push_back(first_row(
        st::harvest_score_domain_with_record(st::empty_harvest_score_domain(), ids::harvest_score_operation_id(kill), score_of(kill)).domain));
    domains.at("harvestRewards").at("records").as_array().push_back(first_row(
        st::harvest_reward_domain_with_reward(st::empty_harvest_reward_domain(), ids::harvest_reward_operation_id(kill), kill,
                                              31.25 + static_cast<double>(kill % 90)).domain));
    domains.at("trophyDetails").at("records").as_array().push_back(first_row(
        st::trophy_detail_domain_with_record(st::empty_trophy_detail_domain(), ids::trophy_detail_operation_id(kill), trophy_of(kill)).domain));
    domains.at("huntDetails").at("records").as_array().push_back(first_row(
        st::hunt_detail_domain_with_record(st::empty_hunt_detail_domain(), ids::hunt_detail_operation_id(kill), hunt_of(kill)).domain));
    domains.at("leaderboardRanges").at("records").as_array().push_back(first_row(
        st::leaderboard_range_domain_with_record(st::empty_leaderboard_range_domain(), ids::leaderboard_range_operation_id(kill), kill,
                                                 1 + kill % 40, 1000 + kill % 30000, 1700000000 + kill).domain));
}

std::map<std::string, Value> kill_domains(std::int64_t kills) {
    std::map<std::string, Value> domains;
    domains.emplace("harvestScores", st::empty_harvest_score_domain());
    domains.emplace("harvestRewards", st::empty_harvest_reward_domain());
    domains.emplace("trophyDetails", st::empty_trophy_detail_domain());
    domains.emplace("huntDetails", st::empty_hunt_detail_domain());
    domains.emplace("leaderboardRanges", st::empty_leaderboard_range_domain());
    for (std::int64_t kill = 1; kill <= kills; ++kill) append_kill_rows(domains, kill);
    return domains;
}

// The harvest records at their cap, delivered, ten per hunt.
Value full_harvest() {
    Value harvest = st::empty_harvest_domain();
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(st::HARVEST_MAX_RECORDS); ++i) {
        const auto session = *ids::HuntSessionFingerprint::of_session_id(session_id(i / 10));
        auto recorded = st::detail::harvest_normal_domain_with_record(std::move(harvest), session, 1000 + i,
                                                                      harvest_result(1000 + i, i), false, nullptr);
        harvest = std::move(recorded.domain);
        harvest.at("records").at(st::harvest_record_key(session, 1000 + i)).at("pending") = Value(false);
    }
    return harvest;
}

std::size_t text_size(const GameplayState& doc) { return json::to_document_json(doc.document_snapshot()).size(); }

// How many kills fit: the bytes of 1,000 kills' rows measured, the rest of
// the account (full harvest records) left in place, 1 MiB of headroom for
// the account's other domains; never more than the per-kill domains' cap.
struct Account {
    Folder folder;
    std::unique_ptr<GameplayState> doc;
    std::int64_t kills = 0;
};

Account& near_ceiling_account() {
    static Account account = [] {
        Account a;
        a.doc = std::make_unique<GameplayState>(a.folder.path / "a.json", FINGERPRINT);
        a.doc->commit_domains({{"harvest", full_harvest()}});
        const std::size_t base = text_size(*a.doc);
        {
            Folder probe_folder;
            GameplayState probe(probe_folder.path / "p.json", FINGERPRINT);
            probe.commit_domains(kill_domains(1000));
            const double per_kill = static_cast<double>(text_size(probe) - text_size(GameplayState(probe_folder.path / "q.json", FINGERPRINT))) / 1000.0;
            const double room = static_cast<double>(st::MAX_GAMEPLAY_STATE_BYTES - base - (1U << 20));
            a.kills = std::min<std::int64_t>(static_cast<std::int64_t>(room / per_kill), 200000 - 1000);
        }
        a.doc->commit_domains(kill_domains(a.kills));
        a.doc->acquire_ownership();
        return a;
    }();
    return account;
}

using Writer = std::function<void(GameplayState&, std::int64_t kill, std::int64_t tick)>;

struct NamedWriter {
    const char* name;
    Writer write;
};

const std::vector<NamedWriter>& writers() {
    static const std::vector<NamedWriter> list = {
        {"record_or_replay_harvest", [](GameplayState& d, std::int64_t, std::int64_t tick) {
             if (!d.record_or_replay_harvest(session_id(1000000 + tick), 7, harvest_result(7, tick)).created) std::abort();
         }},
        {"record_ethical_harvest_and_unlock", [](GameplayState& d, std::int64_t kill, std::int64_t) {
             d.record_ethical_harvest_and_unlock(ids::harvest_operation_id(kill), ANIMAL_LADDER, 100, 1700000000);
         }},
        {"record_symbol_ethical_harvest_and_unlock", [](GameplayState& d, std::int64_t kill, std::int64_t) {
             d.record_symbol_ethical_harvest_and_unlock(ids::harvest_species_operation_id(kill), SPECIES_LADDER, 100, 1700000000,
                                                        {5001, 3, 1}, std::nullopt);
         }},
        {"record_harvest_statistics_kill", [](GameplayState& d, std::int64_t kill, std::int64_t) {
             d.record_harvest_statistics_kill(ids::harvest_stat_operation_id(kill), 12);
         }},
        {"record_harvest_statistics_weapon", [](GameplayState& d, std::int64_t kill, std::int64_t) {
             d.record_harvest_statistics_weapon(ids::harvest_wstat_operation_id(kill), 101, 44, 1200);
         }},
        {"record_harvest_score", [](GameplayState& d, std::int64_t kill, std::int64_t) {
             d.record_harvest_score(ids::harvest_score_operation_id(kill), score_of(kill));
         }},
        {"record_leaderboard_range", [](GameplayState& d, std::int64_t kill, std::int64_t) {
             d.record_leaderboard_range(ids::leaderboard_range_operation_id(kill), kill, 12, 1200, 1700000000);
         }},
        {"record_harvest_reward", [](GameplayState& d, std::int64_t kill, std::int64_t) {
             d.record_harvest_reward(ids::harvest_reward_operation_id(kill), kill, 57.5);
         }},
        {"record_trophy_detail", [](GameplayState& d, std::int64_t kill, std::int64_t) {
             d.record_trophy_detail(ids::trophy_detail_operation_id(kill), trophy_of(kill));
         }},
        {"record_hunt_detail", [](GameplayState& d, std::int64_t kill, std::int64_t) {
             d.record_hunt_detail(ids::hunt_detail_operation_id(kill), hunt_of(kill));
         }},
    };
    return list;
}

void BM_HarvestWriter(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    Account& account = near_ceiling_account();
    GameplayState& doc = *account.doc;
    const NamedWriter& writer = writers().at(static_cast<std::size_t>(state.range(0)));
    state.SetLabel(writer.name);
    static std::int64_t next_kill = 300000;
    static std::int64_t tick = 0;
    Clock::duration writes{};
    Clock::duration bare{};
    bool accepted = false;
    for (auto _ : state) {
        const auto start = Clock::now();
        writer.write(doc, ++next_kill, ++tick);
        const auto written = Clock::now();
        // The bare commit: the same document, one small domain replaced.
        doc.commit_domains({{"settings", st::settings_domain_with_license(st::empty_settings_domain(), Value(accepted = !accepted))}});
        const auto committed = Clock::now();
        writes += written - start;
        bare += committed - written;
        state.SetIterationTime(std::chrono::duration<double>(written - start).count());
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["kills"] = static_cast<double>(account.kills);
    state.counters["bytes"] = static_cast<double>(fs::file_size(doc.path()));
    state.counters["bare_ms"] = std::chrono::duration<double, std::milli>(bare).count() / iterations;
    state.counters["ratio"] = std::chrono::duration<double>(writes) / std::chrono::duration<double>(bare);
}
BENCHMARK(BM_HarvestWriter)->DenseRange(0, 9)->Iterations(8)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
