// The four connect launch steps (connect variant, reserve population, tent
// spawn, hunt time) plus connect species suppression on a decoded synthetic
// connect document of about 1 MiB, against a strict parse of the same bytes;
// the last benchmark times both in one loop and reports their ratio.
#include "server/launch/launch_steps.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "server/launch/species_suppression.hpp"

namespace {

namespace json = brackmoor::json;
namespace launch = brackmoor::server::launch;
using json::Array;
using json::Object;
using json::Value;

// Times the launch steps on a decoded connect document and sets the cost against parsing the same
// bytes. connect_bytes() builds the document, and Fixture holds it together with a variant store,
// a reserve store and a selection whose keys point into those stores. The benchmarks share one
// constant Fixture; each iteration parses its own copy of the document, because steps() changes it
// in place. BM_StrictParse and BM_ConnectStepsAndSuppression measure the two parts alone, and
// BM_StepsOverParse measures both in one loop to give a ratio.
constexpr std::size_t TARGET_BYTES = 1U << 20;
constexpr int POPULATIONS = 220;

// Spreads the values by seed without a random generator, so the bytes are the same on each run.
// The remainder takes the sign of its left side, so pos_x stays within 0 to 3999 and pos_z within
// -2999 to 0: seed 100 gives 3700 and -2300.
Value group(int seed) {
    return Object{{"males", seed % 3},
                  {"females", 2 + seed % 4},
                  {"wounded", 0},
                  {"health", 100},
                  {"radius", 40},
                  {"enabled", 1},
                  {"feature", nullptr},
                  {"pos_x", seed * 37 % 4000},
                  {"pos_z", -seed * 53 % 3000},
                  {"max_weight", 180},
                  {"min_weight", 60},
                  {"texture_id", nullptr},
                  {"smell_sense_scale", 100},
                  {"vision_sense_scale", 100},
                  {"hearing_sense_scale", 100}};
}

// Builds one table of 220 populations with six groups each. The salt shifts the group seeds, so
// the tables made with 1, 2 and 3 for the document, the variant and the reserve snapshot have the
// same shape but different numbers.
Value populations(std::int64_t reserve, int salt) {
    Array out;
    for (int i = 0; i < POPULATIONS; ++i) {
        Array groups;
        for (int g = 0; g < 6; ++g) groups.push_back(group(i * 7 + g + salt));
        // Entry 11 gets index 810 in place of 9011. Since 11 is not a multiple of 5, its reserve
        // field below stays 9 and does not become -1; both halves of the identity are needed for a
        // match.
        const bool werewolf = i == 11 && reserve == 9;  // the suppressed identity (9, 810)
        out.push_back(Object{{"key", "pop-" + std::to_string(reserve) + "-" + std::to_string(i)},
                             {"index", werewolf ? 810 : reserve * 1000 + i},
                             {"animal", werewolf ? "werewolf" : "marsh_stag"},
                             {"groups", std::move(groups)},
                             {"reserve", i % 5 == 0 ? -1 : reserve},
                             {"active_end", nullptr},
                             {"endangered", false},
                             {"density_map", "dm_marsh_stag"},
                             {"active_start", nullptr},
                             {"random_groups", nullptr},
                             {"spawn_license", 1}});
    }
    return out;
}

Value species_ammo() {
    Array out;
    for (int s = 0; s < 60; ++s)
        out.push_back(Object{{"ammo", Array{2102, 2103, 2200 + s}}, {"species_id", std::to_string(s)}});
    return out;
}

std::string connect_bytes() {
    Array ethical;
    Array licenses;
    Array species;
    // The three arrays run in step: position s in each describes species s, and species_ammo()
    // covers the same 60 ids as strings. A changed count has to be changed there too.
    for (int s = 0; s < 60; ++s) {
        ethical.push_back(Array{2102, 2103, 2200 + s, 2300 + s});
        licenses.push_back(1);
        species.push_back(Object{{"variant_id", s}, {"base_id", s}, {"animal", "species_" + std::to_string(s)}});
    }
    Array descriptions;
    // The ids 990 to 1009 include 1000, the lodge number used by the variant in Fixture.
    for (int id = 990; id < 1010; ++id) {
        descriptions.push_back(Object{{"id", id}, {"description", "A lodge with a view of the marsh."}});
    }
    Object doc{{"err", 0},
               {"expedition", Object{{"lodge", 100},
                                     {"x", 1520.5},
                                     {"y", 12.0},
                                     {"z", -830.25},
                                     {"dir_x", 600},
                                     {"dir_z", 800},
                                     {"start_time", 480},
                                     {"end_time", 1200}}},
               {"populations", populations(9, 1)},
               {"species_ammo", species_ammo()},
               {"ethical", std::move(ethical)},
               {"spawn_licenses", std::move(licenses)},
               {"species", std::move(species)},
               {"locations_descr", std::move(descriptions)}};
    Array items;
    std::string bytes;
    // Grows the inventory until the text is long enough; the return inside is the one way out of
    // this loop.
    for (int i = 0;; ++i) {
        items.push_back(Object{{"id", 100000 + i},
                               {"item_id", 2000 + i % 400},
                               {"slot", i % 40},
                               {"units", i % 90},
                               {"meta", Object{{"condition", 0.75}, {"name", "Item " + std::to_string(i)}}}});
        // A trial copies and writes out the whole document, so the length is checked once per 256
        // items and not for each. The first check sees 1 item, the next 257, and the result passes
        // the target by less than one such batch.
        if (i % 256 == 0) {
            // Works on a copy so that doc stays without an inventory and items can go on growing
            // for the next trial.
            Object trial = doc;
            trial.insert_or_assign("inventory", Object{{"items", items}});
            bytes = json::to_answer_json(trial);
            if (bytes.size() >= TARGET_BYTES) return bytes;
        }
    }
}

// The stores are built once and steps() passes their addresses on, so the Fixture has to stay
// alive while steps run. get() ensures that with a static object.
struct Fixture {
    std::string bytes = connect_bytes();
    launch::ExpeditionVariantStore variants;
    launch::CapturedReservePopulationStore reserves;
    launch::FixedLaunchSelection selection;

    static launch::ExpeditionVariantStore make_variants() {
        Value projection =
            Object{{"expedition",
                    Object{{"x", -2040.5}, {"y", 38}, {"z", 911}, {"dir_x", 700}, {"dir_z", 700}, {"lodge", 1000}}},
                   {"populations", populations(9, 2)},
                   {"species_ammo", species_ammo()}};
        launch::ExpeditionVariantStore::Variant variant;
        // The projection is normalized and written out first, then parsed back from those bytes,
        // so the stored value and the stored bytes describe the same content. The order of these
        // two lines matters.
        variant.projection_bytes = json::to_digest_json(launch::normalize_connect_projection(projection));
        variant.projection = json::parse(variant.projection_bytes);
        variant.source_connect_sha256 = std::string(64, 'A');
        std::map<std::string, launch::ExpeditionVariantStore::Variant> map;
        // The key has to equal selection.connect_variant, which is set in the constructor.
        map.emplace("captured.hollow", std::move(variant));
        return launch::ExpeditionVariantStore(std::string(64, 'A'), std::string(64, 'B'), std::move(map));
    }

    static launch::CapturedReservePopulationStore make_reserves() {
        Value snapshot = Object{{"populations", populations(9, 3)}, {"species_ammo", species_ammo()}};
        launch::CapturedReservePopulationStore::Reserve reserve;
        // Written and parsed back as for the variant, but without the normalizing step.
        reserve.projection_bytes = json::to_digest_json(snapshot);
        reserve.projection = json::parse(reserve.projection_bytes);
        reserve.source_connect_sha256 = std::string(64, 'C');
        std::map<std::int64_t, launch::CapturedReservePopulationStore::Reserve> map;
        // The key has to equal selection.world_reserve_id.
        map.emplace(9, std::move(reserve));
        return launch::CapturedReservePopulationStore(std::string(64, 'D'), std::string(64, 'E'), std::move(map));
    }

    Fixture() : variants(make_variants()), reserves(make_reserves()) {
        selection.client_build = "1.42.0";
        selection.reserve_id = "reserve.hollow";
        selection.spawn_id = "spawn.account-tent.x";
        selection.loadout_id = "loadout.kit";
        selection.time_id = "time.0600";
        selection.language = "en_US";
        selection.connect_variant = "captured.hollow";
        selection.world_reserve_id = 9;
        // The tent is completed in stages: its position is projected first, the result becomes
        // spawn_position, and then the tent goes into the selection. Assigning it to the selection
        // earlier would leave that copy without the projected position. The vector 0, 0, 1000
        // appears here and in the call below and must be the same in both.
        launch::CatalogWorldItemSpawn tent{7001, 135, "TENT", {-2036400, 38100, 915000}, {0, 0, 1000}, std::nullopt};
        const launch::TentSpawnProjection p =
            launch::project_tent_spawn(std::array<std::int64_t, 3>{tent.position.x, tent.position.y, tent.position.z},
                                       std::array<std::int64_t, 3>{0, 0, 1000});
        tent.spawn_position = launch::CatalogVector{p.position[0], p.position[1], p.position[2]};
        selection.world_item_spawn = tent;
    }

    // Suppression runs second, so it works on the populations as the selection left them. The
    // document, the variant and the reserve snapshot each contain the (9, 810) entry, so there is
    // one to find whichever table ends up in place.
    void steps(Value& connect) const {
        launch::apply_launch_selection(selection, {&variants, &reserves, nullptr}, connect);
        launch::apply_connect_species_suppression(connect);
    }

    static const Fixture& get() {
        // Built on the first call. The benchmarks fetch it before their loop, which keeps this
        // work out of the timing.
        static const Fixture fixture;
        return fixture;
    }
};

void BM_StrictParse(benchmark::State& state) {
    const Fixture& f = Fixture::get();
    for (auto _ : state) {
        // The value is destroyed at the end of each iteration, so this figure includes freeing the
        // document as well as parsing it.
        Value v = json::parse(f.bytes);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
    state.counters["bytes"] = static_cast<double>(f.bytes.size());
}

void BM_ConnectStepsAndSuppression(benchmark::State& state) {
    const Fixture& f = Fixture::get();
    for (auto _ : state) {
        // The steps alter the document, so a fresh one is parsed for each iteration with the clock
        // stopped.
        state.PauseTiming();
        Value connect = json::parse(f.bytes);
        state.ResumeTiming();
        f.steps(connect);
        benchmark::DoNotOptimize(connect);
        // Without this pause and the assignment below, the destructor would free the document at
        // the end of the scope, after the clock had been started again.
        state.PauseTiming();
        connect = Value();  // freeing the document is not part of the steps
        state.ResumeTiming();
    }
}

// Parse and steps timed in the same loop; reports steps / parse.
void BM_StepsOverParse(benchmark::State& state) {
    const Fixture& f = Fixture::get();
    using clock = std::chrono::steady_clock;
    clock::duration parse{};
    clock::duration steps{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        Value connect = json::parse(f.bytes);
        const auto t1 = clock::now();
        f.steps(connect);
        const auto t2 = clock::now();
        benchmark::DoNotOptimize(connect);
        parse += t1 - t0;
        steps += t2 - t1;
    }
    // Divides the sums, not the single iterations, so one odd iteration has little weight. With 8
    // ms of parsing and 2 ms of steps per iteration the counter shows 0.25.
    state.counters["steps_over_parse"] =
        std::chrono::duration<double>(steps).count() / std::chrono::duration<double>(parse).count();
}

}  // namespace

BENCHMARK(BM_StrictParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectStepsAndSuppression)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StepsOverParse)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
