// One diagnostic line redacted, as its length grows to the 4,096-character
// limit, for text built to make a matcher backtrack: runs of labels,
// separators, quotes and escapes, and long token-like runs. Target: time
// linear in the length (the reported complexity is O(N)).
#include <benchmark/benchmark.h>

#include <iterator>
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

// Values that a label reads to their close, never closed: brackets and
// quotes of every kind, options, escaped separators.
std::string unclosed(std::size_t length) {
    static const char* pieces[] = {"token: {", "\"a\": [", "`", "\u201C", "password=(", "salt=&'", "-Password ",
                                   "&#61;", "%253D", "Cookie: x", "\\x3D", "Basic Qk9i"};
    std::string out;
    for (std::size_t i = 0; out.size() < length; ++i) out += pieces[i % std::size(pieces)];
    out.resize(length);
    return out;
}

void BM_RedactUnclosedValues(benchmark::State& state) {
    const bl::SensitiveValues values({"Wren of Hollowmere", "wrenhollow", "1234567"});
    const std::string line = unclosed(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(bl::sanitize_diagnostic_text(line, values));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RedactUnclosedValues)->RangeMultiplier(2)->Range(512, 4096)->Complexity(benchmark::oN);

// A 64 KiB log snapshot of such text cut into lines of the given length
// (one line, 4 KiB lines, the 240 lines of a tail): target well under 0.3 s.
void BM_HostileLogTail(benchmark::State& state) {
    const bl::SensitiveValues values({"Wren of Hollowmere", "wrenhollow", "1234567"});
    const std::size_t line = static_cast<std::size_t>(state.range(0));
    std::string log;
    for (int i = 0; log.size() < 65'536; ++i) log += (i % 2 == 0 ? unclosed(line) : hostile(line, 0)) + "\n";
    log.resize(65'536);
    for (auto _ : state) benchmark::DoNotOptimize(bl::log_tail(log, false, values));
}
BENCHMARK(BM_HostileLogTail)->Arg(65'535)->Arg(4'095)->Arg(272)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
