// Commit latency of gameplay-state documents of about 4 KiB, 256 KiB, 1 MiB
// and 4 MiB against the physical floor of writing the same bytes durably
// (temporary file, fsync, rename, folder fsync), also interleaved with it in
// one loop for their ratio, the size and commit time of a long-lived
// account's document with this build's domains at their caps, a new
// harvest of an account that has reached the harvest record cap, and one on
// an account near the document ceiling.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "server/state/achievements_hunterscore_domain.hpp"
#include "server/state/collectables_domain.hpp"
#include "server/state/feeder_refill_domain.hpp"
#include "server/state/gameplay_ids.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/harvest_domain.hpp"
#include "server/state/harvest_reward_domain.hpp"
#include "server/state/harvest_score_domain.hpp"
#include "server/state/inventory_domain.hpp"
#include "server/state/skills_domain.hpp"
#include "server/state/statistics_domain.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using brackmoor::bench::TempFolder;
namespace json = brackmoor::json;
namespace st = brackmoor::server::state;
namespace ids = brackmoor::server::state::gameplay_ids;
using brackmoor::server::state::GameplayState;
using brackmoor::server::state::MAX_GAMEPLAY_STATE_BYTES;
using json::Array;
using json::Object;
using json::Value;

const std::string FINGERPRINT(64, 'A');

Value vector3(int x, int y, int z) { return Value(Object{{"x", x}, {"y", y}, {"z", z}}); }

// A placed item as heartbeats leave it: slot, orientation, reserve and a
// little metadata with a label of `label_bytes`.
Value world_item(int i, std::size_t label_bytes) {
    Object metadata;
    metadata.insert_or_assign("bait_amount", i % 50);
    metadata.insert_or_assign("label", std::string(label_bytes, 'a' + i % 26));
    Object entry;
    entry.insert_or_assign("slot", 23);
    entry.insert_or_assign("position", vector3(i * 1000, 12000 + i, -i * 700));
    entry.insert_or_assign("direction", vector3(0, 0, 1000));
    entry.insert_or_assign("reserveId", 1 + i % 12);
    entry.insert_or_assign("metadata", Value(std::move(metadata)));
    return Value(std::move(entry));
}

Value world_items(int count, std::size_t label_bytes) {
    Object items;
    items.reserve(static_cast<std::size_t>(count));
    for (int i = 1; i <= count; ++i) items.insert_or_assign(std::to_string(i), world_item(i, label_bytes));
    return Value(Object{{"schemaVersion", 1}, {"items", Value(std::move(items))}});
}

Value inventory(int count) {
    Array mapping;
    for (int i = 1; i <= count; ++i) mapping.push_back(Value(Object{{"item_guid", 100000 + i}, {"slot_id", i % 60}}));
    return Value(Object{{"schemaVersion", 2}, {"mapping", Value(std::move(mapping))}, {"clonedItems", Value(Array{})}});
}

Value testing_grant(int count) {
    Array items;
    for (int i = 1; i <= count; ++i) {
        items.push_back(Value(Object{{"guid", std::to_string(500000 + i)}, {"item_id", i}, {"metadata", Value(Object{})},
                                     {"slot", i % 60}, {"units", i % 3 == 0 ? Value(30) : Value()}}));
    }
    return Value(Object{
        {"schemaVersion", 2},
        {"policy", Value(Object{{"schema", "brackmoor-veltane-new-account-testing-policy/v1"}, {"policyId", "bench"},
                                {"digestFormat", "sha256-canonical-json-v1"}, {"contentSha256", std::string(64, 'B')}})},
        {"catalogue", Value(Object{{"schema", "brackmoor-veltane-testing-grant-catalogue/v1"},
                                   {"digestFormat", "sha256-canonical-json-v1"}, {"contentSha256", std::string(64, 'C')}})},
        {"inventory", Value(Object{{"schemaVersion", 2}, {"guidAllocator", "positive-signed-int32-sha256-v2"},
                                   {"items", Value(std::move(items))}})}});
}

Value feeder_refills() {
    Object feeders;
    Object sources;
    for (int i = 1; i <= 256; ++i) feeders.insert_or_assign(std::to_string(i), Value(Object{{"itemId", 900}, {"baitAmount", 40}}));
    for (int i = 1; i <= 2048; ++i) {
        sources.insert_or_assign(std::to_string(10000 + i), Value(Object{{"itemId", 901}, {"baseline", 50}, {"remaining", 10}}));
    }
    return Value(Object{{"schemaVersion", 1}, {"feeders", Value(std::move(feeders))}, {"sources", Value(std::move(sources))}});
}

// A small change that forces a full commit: copy, normalise, write.
Value touch_patch(std::int64_t tick) {
    Array batch{Value(Object{{"guid", 1}, {"metadata", Value(Object{{"tick", tick}})}})};
    return Value(std::move(batch));
}

// Item counts that give documents of about 4 KiB, 256 KiB, 1 MiB and 4 MiB
// (the last just under the ceiling).
int items_for(std::int64_t label) {
    switch (label) {
        case 4: return 6;
        case 256: return 386;
        case 1024: return 1545;
        default: return 5900;
    }
}

using brackmoor::bench::durable_write;

void BM_Commit(benchmark::State& state) {
    TempFolder folder("state");
    GameplayState doc(folder.path / "a.json", FINGERPRINT);
    doc.commit_domains({{"worldItems", world_items(items_for(state.range(0)), 300)}});
    doc.acquire_ownership();
    std::int64_t tick = 0;
    for (auto _ : state) doc.apply_world_item_patches(touch_patch(++tick));
    state.counters["bytes"] = static_cast<double>(fs::file_size(doc.path()));
}
BENCHMARK(BM_Commit)->Arg(4)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor for the same bytes.
void BM_RawDurableWrite(benchmark::State& state) {
    TempFolder folder("state");
    std::string bytes;
    {
        GameplayState doc(folder.path / "a.json", FINGERPRINT);
        doc.commit_domains({{"worldItems", world_items(items_for(state.range(0)), 300)}});
        bytes = json::to_document_json(doc.document_snapshot());
    }
    for (auto _ : state) durable_write(folder.path, bytes);
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_RawDurableWrite)->Arg(4)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

// A commit and the floor for the same bytes, one after the other in every
// iteration, so that load from elsewhere on the machine falls on both alike.
// The time is the commit's; "floor_ms" is the floor's and "ratio" the
// commit's time over it.
void BM_CommitAgainstFloor(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    TempFolder folder("state");
    GameplayState doc(folder.path / "a.json", FINGERPRINT);
    doc.commit_domains({{"worldItems", world_items(items_for(state.range(0)), 300)}});
    doc.acquire_ownership();
    const std::string bytes = json::to_document_json(doc.document_snapshot());
    std::int64_t tick = 0;
    Clock::duration commits{};
    Clock::duration floors{};
    for (auto _ : state) {
        const auto start = Clock::now();
        doc.apply_world_item_patches(touch_patch(++tick));
        const auto committed = Clock::now();
        durable_write(folder.path, bytes);
        const auto written = Clock::now();
        commits += committed - start;
        floors += written - committed;
        state.SetIterationTime(std::chrono::duration<double>(committed - start).count());
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["bytes"] = static_cast<double>(bytes.size());
    state.counters["floor_ms"] = std::chrono::duration<double, std::milli>(floors).count() / iterations;
    state.counters["ratio"] = std::chrono::duration<double>(commits) / std::chrono::duration<double>(floors);
}
BENCHMARK(BM_CommitAgainstFloor)->Arg(4)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseManualTime();

// A long-lived account with this build's domains at their caps: a full
// inventory mapping and starter grant (20,000 each), every feeder and bait
// source slot used, and 20,000 placed world items. Measured with the
// ceiling lifted so the size itself can be reported; "fits" says whether
// the default ceiling would accept it.
void BM_LongLivedAccountAtCaps(benchmark::State& state) {
    TempFolder folder("state");
    GameplayState doc(folder.path / "a.json", FINGERPRINT, 64U << 20);
    std::map<std::string, Value> domains;
    domains.emplace("inventory", inventory(20000));
    domains.emplace("testingGrant", testing_grant(20000));
    domains.emplace("feederRefills", feeder_refills());
    domains.emplace("worldItems", world_items(20000, static_cast<std::size_t>(state.range(0))));
    // What each domain adds to the document's text.
    const std::size_t empty = json::to_document_json(doc.document_snapshot()).size();
    for (const auto& [key, value] : domains) {
        Value alone = doc.document_snapshot();
        alone.at("domains").as_object().insert_or_assign(key, value);
        state.counters[key + "_bytes"] = static_cast<double>(json::to_document_json(alone).size() - empty);
    }
    doc.commit_domains(std::move(domains));
    doc.acquire_ownership();
    std::int64_t tick = 0;
    for (auto _ : state) doc.apply_world_item_patches(touch_patch(++tick));
    const auto bytes = fs::file_size(doc.path());
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["fits"] = bytes <= MAX_GAMEPLAY_STATE_BYTES ? 1 : 0;
}
BENCHMARK(BM_LongLivedAccountAtCaps)->Arg(0)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

using brackmoor::bench::build_long_lived_account;
using brackmoor::bench::harvest_result;
using brackmoor::bench::session_id;

// A new harvest per iteration, timed against the floor of writing the same
// bytes durably, one after the other in each iteration.
void time_harvests(benchmark::State& state, GameplayState& doc) {
    using Clock = std::chrono::steady_clock;
    TempFolder floor_folder("floor");
    int hunt = 100000;
    Clock::duration commits{};
    Clock::duration floors{};
    for (auto _ : state) {
        const std::string session = session_id(++hunt);
        const auto start = Clock::now();
        const auto outcome = doc.record_or_replay_harvest(session, 7, harvest_result(7, hunt));
        const auto committed = Clock::now();
        if (!outcome.created) std::abort();
        const std::string bytes = json::to_document_json(doc.document_snapshot());
        const auto floor_start = Clock::now();
        durable_write(floor_folder.path, bytes);
        const auto written = Clock::now();
        commits += committed - start;
        floors += written - floor_start;
        state.SetIterationTime(std::chrono::duration<double>(committed - start).count());
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["bytes"] = static_cast<double>(fs::file_size(doc.path()));
    state.counters["commit_ms"] = std::chrono::duration<double, std::milli>(commits).count() / iterations;
    state.counters["floor_ms"] = std::chrono::duration<double, std::milli>(floors).count() / iterations;
    state.counters["ratio"] = std::chrono::duration<double>(commits) / std::chrono::duration<double>(floors);
}

// The long-lived account's document, built once per process (its
// transitions take far longer than the commits measured) and copied for
// every run, so each repetition starts from the same bytes.
const fs::path& long_lived_seed() {
    static TempFolder folder("seed");
    static const fs::path file = [] {
        GameplayState doc(folder.path / "long-lived.json", FINGERPRINT);
        build_long_lived_account(doc);
        return doc.path();
    }();
    return file;
}

// A fresh copy of a seed document in `folder`, as "a.json".
fs::path copy_of(const fs::path& seed, const TempFolder& folder) {
    const fs::path copy = folder.path / "a.json";
    fs::copy_file(seed, copy, fs::copy_options::overwrite_existing);
    return copy;
}

// A new harvest of an account at the harvest record cap (the oldest
// delivered record of a closed hunt makes room).
void BM_LongLivedAccountHarvests(benchmark::State& state) {
    TempFolder folder("state");
    GameplayState doc(copy_of(long_lived_seed(), folder), FINGERPRINT);
    doc.acquire_ownership();
    const Value built = doc.document_snapshot();
    const std::size_t empty = json::to_document_json(st::detail::empty_document(FINGERPRINT)).size();
    for (const auto& [key, value] : built.at("domains").as_object()) {
        if (key == "inventory") continue;
        Value alone = st::detail::empty_document(FINGERPRINT);
        alone.at("domains").as_object().insert_or_assign(key, value);
        state.counters[key + "_bytes_per_harvest"] = static_cast<double>(json::to_document_json(alone).size() - empty) / 10000.0;
    }
    time_harvests(state, doc);
    const double bytes = state.counters["bytes"];
    state.counters["bytes_per_harvest"] = bytes / 10000.0;
    state.counters["records"] = static_cast<double>(doc.document_snapshot().at("domains").at("harvest").at("records").as_object().size());
}
BENCHMARK(BM_LongLivedAccountHarvests)->Iterations(40)->Unit(benchmark::kMillisecond)->UseManualTime();

// Placed items whose metadata carries `notes` texts of the longest kind.
Value noted_world_items(int notes) {
    Value domain = world_items(static_cast<int>(st::WORLD_ITEMS_MAX_ITEMS), 32);
    int i = 0;
    for (auto& [key, entry] : domain.at("items").as_object()) {
        Object& metadata = entry.at("metadata").as_object();
        for (int n = 0; n < notes; ++n) {
            metadata.insert_or_assign("note_" + std::to_string(n), std::string(500, static_cast<char>('a' + (i + n) % 26)));
        }
        ++i;
    }
    return domain;
}

// The long-lived account whose placed items bring its document near the
// default ceiling, built once per process.
const fs::path& ceiling_seed() {
    static TempFolder folder("ceiling-seed");
    static const fs::path file = [] {
        GameplayState doc(copy_of(long_lived_seed(), folder), FINGERPRINT);
        doc.commit_domains({{"worldItems", noted_world_items(4)}});
        return doc.path();
    }();
    return file;
}

// One harvest of the long-lived account near the default ceiling.
void BM_CommitAtCeiling(benchmark::State& state) {
    TempFolder folder("state");
    GameplayState doc(copy_of(ceiling_seed(), folder), FINGERPRINT);
    doc.acquire_ownership();
    time_harvests(state, doc);
    state.counters["ceiling_share"] = state.counters["bytes"] / static_cast<double>(MAX_GAMEPLAY_STATE_BYTES);
}
BENCHMARK(BM_CommitAtCeiling)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
