// One diagnostic line redacted, as its length grows to the 4,096-character
// limit, for text built to make a matcher backtrack: runs of labels,
// separators, quotes and escapes, and long token-like runs. Target: time
// linear in the length (the reported complexity is O(N)).
#include <benchmark/benchmark.h>

#include <string>

#include "launcher/support/support_bundle/redaction.hpp"

namespace {

namespace bl = brackmoor::launcher;

std::string hostile(std::size_t length, int kind) {
    static const char* pieces[] = {"token= ", "\"password\":\"\\\\\\\"", "a=b&", "Bearer ", "eyJ", "x.", "Zq8Tn3Vb5Lm7"};
    std::string out;
    for (std::size_t i = 0; out.size() < length; ++i) out += kind == 0 ? pieces[i % 7] : pieces[kind];
    out.resize(length);
    return out;
}

void BM_RedactHostileLine(benchmark::State& state, int kind) {
    const bl::SensitiveValues values({"Wren of Hollowmere", "wrenhollow", "1234567"});
    const std::string line = hostile(static_cast<std::size_t>(state.range(0)), kind);
    for (auto _ : state) benchmark::DoNotOptimize(bl::sanitize_diagnostic_text(line, values));
    state.SetComplexityN(state.range(0));
}
BENCHMARK_CAPTURE(BM_RedactHostileLine, mixed, 0)->RangeMultiplier(2)->Range(512, 4096)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_RedactHostileLine, json_escapes, 1)->RangeMultiplier(2)->Range(512, 4096)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_RedactHostileLine, query_pairs, 2)->RangeMultiplier(2)->Range(512, 4096)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_RedactHostileLine, token_run, 6)->RangeMultiplier(2)->Range(512, 4096)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
