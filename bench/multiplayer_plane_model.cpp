// The model-based run of the multiplayer plane and its alias registry, far
// longer than the test suite's: many seeds of many steps, each checked step
// by step against the reference model (tests/server/multiplayer/
// plane_model.hpp). Exits non-zero with the seed, step and rule when the
// plane broke one; the time per step is its cost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "server/multiplayer/plane_model.hpp"

namespace model = brackmoor::server::multiplayer::testing::model;

namespace {

std::string found;
std::uint64_t next_seed = 100'000;

// range(0): steps of one seed; range(1): 1 for the wider plane, 2 for the crowded one.
void BM_PlaneModelSeed(benchmark::State& state) {
    const int steps = static_cast<int>(state.range(0));
    std::int64_t done = 0;
    for (auto _ : state) {
        const std::uint64_t seed = next_seed++;
        const model::Bounds bounds =
            state.range(1) == 1 ? model::wider() : state.range(1) == 2 ? model::crowded() : model::Bounds{};
        model::PlaneModel run(seed, bounds);
        const std::string fault = run.run(steps);
        if (!fault.empty() && found.empty()) found = "seed " + std::to_string(seed) + ": " + fault;
        done += steps;
    }
    state.SetItemsProcessed(done);
}
BENCHMARK(BM_PlaneModelSeed)->Args({2000, 0})->Args({2000, 1})->Args({2000, 2})->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!found.empty()) {
        std::fprintf(stderr, "the plane broke a rule of the model: %s\n", found.c_str());
        return 1;
    }
    return 0;
}
