// 1,024 heartbeat telemetry events (events 1, 7 and 22 over 64 animals)
// validated and recorded into a fresh cache, against a strict parse of the
// same heartbeat bytes. The recording should cost at most 1.5x the parse.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "server/progression/harvest_telemetry.hpp"

namespace json = brackmoor::json;
using json::Array;
using json::Object;
using json::Value;
using brackmoor::server::progression::HarvestTelemetryCache;

namespace {

// EVENTS should stay a multiple of ANIMALS: 1024 / 64 gives 16 full rounds in which each animal
// gets one event per round.
constexpr int ANIMALS = 64;
constexpr int EVENTS = 1024;
const std::string SESSION = "0123456789abcdef0123456789ABCDEF01234567";

// The seed shifts the lengths so that antlers differ: seed 1 gives lengths 101, 108, up to 136,
// and a first circumference of 121. The two counts, 1 brow point and 5 others, must add up to the
// 6 points built by the loop.
Value antler(int seed) {
    Array points;
    for (int p = 0; p < 6; ++p) points.push_back(Object{{"length", 100 + seed + p * 7}, {"type", p % 2}});
    return Object{{"points", std::move(points)},
                  {"palm_width", 0},
                  {"palm_length", 0},
                  {"average_radius", 21},
                  {"top_palm_width", 0},
                  {"brow_palm_width", 0},
                  {"nof_brow_points", 1},
                  {"top_palm_length", 0},
                  {"circumference_h1", 120 + seed},
                  {"circumference_h2", 110},
                  {"circumference_h3", 100},
                  {"circumference_h4", 90},
                  {"nof_points_excluding_brows", 5},
                  {"right_most_root_joint_pos_x", -14}};
}

Value event(int i) {
    // The index splits into an animal, numbered from 1, and a round. Index 0 is animal 1 in round
    // 0, index 64 is animal 1 again in round 1, and index 130 is animal 3 in round 2. All animals
    // therefore have their event 7 before the first event 22 or shot arrives.
    const int animal = 1 + i % ANIMALS;
    const int round = i / ANIMALS;  // 16 rounds: event 7, event 22, then 14 shots
    if (round == 0) {
        return Object{{"x", 100 + animal}, {"y", 20},           {"z", -300},        {"event", 7},
                      {"gender", animal % 2}, {"special", 0},    {"species", animal % 59},
                      {"texture", 3},      {"individual", animal}, {"population", 2}, {"weight_grams", 45000 + animal * 37}};
    }
    // The sides get seeds three apart, so left and right are never equal: animal 5 has first
    // circumferences of 125 and 128.
    if (round == 1) {
        return Object{{"tail", 0},        {"beard", 0},        {"color", 2},          {"event", 22},
                      {"volume", 0},      {"weight", 0},       {"coronets", 0},       {"pearling", 0},
                      {"age_rings", 0},   {"left_spur", 0},    {"horn_curve", 0},     {"individual", animal},
                      {"right_spur", 0},  {"left_antler", antler(animal)}, {"right_antler", antler(animal + 3)},
                      {"greatest_spread", 540}, {"tip_to_tip_spread", 320}, {"inside_spread_of_main_beams", 470}};
    }
    // The round doubles as the shot id, so one animal gets the distinct shots 2 to 15, at
    // distances from 4020 to 4150. Different animals share these ids, which makes a shot unique
    // only together with its individual.
    return Object{{"event", 1},          {"has_license", true},   {"population_key", "Demo Ridge North 4"},
                  {"ammunition_id", 12}, {"animal_state", 2},     {"distance_cms", 4000 + round * 10},
                  {"individual", animal}, {"location", 3},        {"object_type", 1},
                  {"organ1", 4},         {"organ2", 0},           {"pose", 2},
                  {"shot_id", round},    {"species", 52},         {"weapon_id", 77},
                  {"player_x", -120},    {"player_y", 15},        {"player_z", 33},
                  {"x", -90},            {"y", 14},               {"z", 80},
                  {"scope_id", -1},      {"animal_effects", Array{Value(1), Value(4)}}};
}

// The text is built on the first call and kept for the life of the program, so both benchmarks
// work from identical bytes and the returned reference stays valid.
const std::string& heartbeat_bytes() {
    static const std::string bytes = [] {
        Array events;
        for (int i = 0; i < EVENTS; ++i) events.push_back(event(i));
        return json::to_compact_json(Value(Object{{"events", std::move(events)}, {"sequence", 41}}));
    }();
    return bytes;
}

void BM_StrictParseOfHeartbeat(benchmark::State& state) {
    const std::string& bytes = heartbeat_bytes();
    for (auto _ : state) {
        // The parsed value is destroyed at the end of each pass, so the figure covers freeing the
        // tree as well as building it.
        Value v = json::parse(bytes);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_StrictParseOfHeartbeat)->Unit(benchmark::kMicrosecond);

void BM_ValidateAndRecordIntoFreshCache(benchmark::State& state) {
    const Value heartbeat = json::parse(heartbeat_bytes());
    // This is a reference into the parsed heartbeat, which has to outlive the loop. Parsing
    // happens once, before the timing, so only validation and recording are measured.
    const Array& events = heartbeat.at("events").as_array();
    for (auto _ : state) {
        // A new cache per pass keeps entries of an earlier pass from changing the work. Its
        // construction and destruction are part of the measured time.
        HarvestTelemetryCache cache;
        std::size_t stored = 0;
        for (const Value& e : events) stored += cache.record_event(SESSION, e) ? 1 : 0;
        // A rejected event could cost less than a stored one and flatter the result, so the run is
        // reported as an error unless all 1,024 were stored.
        if (stored != EVENTS) state.SkipWithError("an event was not stored");
        benchmark::DoNotOptimize(stored);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * EVENTS);
}
BENCHMARK(BM_ValidateAndRecordIntoFreshCache)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
