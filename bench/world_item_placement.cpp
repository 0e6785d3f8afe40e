// BM_WorldItemPlacementOnCrowdedAccount: one placement through the world-item
// placement unit of work over the durable gameplay-state adapter, on an
// account with 10,000 placed items, against a bare commit of the same
// document's world items in the same loop. Counters: the document's bytes,
// the mean time of each and their ratio (target 1.5).
//
// 8,000 items carry full records (position, direction, reserve) and 2,000
// keep their captured placement (a slot record only): a snapshot of the
// account stays within the unit-of-work contract's 100,000-value bound.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/unit_of_work/gameplay_state_repository.hpp"
#include "server/store/world_item_placement.hpp"

namespace {

namespace json = brackmoor::json;
namespace state = brackmoor::server::state;
namespace store = brackmoor::server::store;
using json::Array;
using json::Object;
using json::Value;

const std::string ACCOUNT = "0123456789abcdef0123456789abcdef";

Value vector(std::int64_t x, std::int64_t y, std::int64_t z) { return Value(Object{{"x", x}, {"y", y}, {"z", z}}); }

Value crowded_world_items() {
    Object items;
    for (std::int64_t guid = 1; guid <= 10000; ++guid) {
        if (guid <= 8000) {
            items.insert_or_assign(std::to_string(guid), Value(Object{{"slot", 23},
                                                                      {"position", vector(guid, -guid, 7)},
                                                                      {"direction", vector(0, 0, 1000)},
                                                                      {"reserveId", 3}}));
        } else {
            items.insert_or_assign(std::to_string(guid), Value(Object{{"slot", 23}}));
        }
    }
    return Value(Object{{"schemaVersion", 1}, {"items", Value(std::move(items))}});
}

void BM_WorldItemPlacementOnCrowdedAccount(benchmark::State& s) {
    brackmoor::bench::TempFolder folder("world-items");
    auto registry = std::make_shared<state::AccountGameplayStateRegistry>(folder.path);
    const Value world_items = crowded_world_items();
    registry->lease(ACCOUNT)->commit_domains({{"worldItems", world_items}});
    const store::WorldItemPlacementUnitOfWork unit(std::make_shared<state::GameplayStateUnitOfWorkRepository>(registry));

    using Clock = std::chrono::steady_clock;
    Clock::duration placement{};
    Clock::duration bare{};
    std::int64_t x = 0;
    for (auto _ : s) {
        ++x;
        const Value patch(Array{Value(Object{{"guid", 20001},
                                            {"slot", 23},
                                            {"position", vector(x, 2, 3)},
                                            {"direction", vector(0, 1000, 0)},
                                            {"reserveId", 3}})});
        auto start = Clock::now();
        unit.set_absolute_placements(ACCOUNT, Value(Object{}), patch);
        placement += Clock::now() - start;

        auto lease = registry->lease(ACCOUNT);
        Value same = *lease->stored_domain("worldItems");
        start = Clock::now();
        lease->commit_domains({{"worldItems", std::move(same)}});
        bare += Clock::now() - start;
    }
    const double iterations = static_cast<double>(s.iterations());
    const double placement_ms = std::chrono::duration<double, std::milli>(placement).count() / iterations;
    const double bare_ms = std::chrono::duration<double, std::milli>(bare).count() / iterations;
    std::filesystem::path document;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path)) {
        if (entry.is_regular_file() && entry.path().extension() == ".json") document = entry.path();
    }
    s.counters["document_bytes"] = static_cast<double>(std::filesystem::file_size(document));
    s.counters["placement_ms"] = placement_ms;
    s.counters["bare_commit_ms"] = bare_ms;
    s.counters["ratio"] = placement_ms / bare_ms;
}
BENCHMARK(BM_WorldItemPlacementOnCrowdedAccount)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
