// The launcher's account-client work per answer and per text: redaction of
// an error text, origin canonicalisation, catalogue validation at its
// largest, and the preferences file round trip.
#include <benchmark/benchmark.h>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/launch/preferences.hpp"
#include "launcher/launch/private_api/endpoint.hpp"
#include "launcher/launch/private_api/records.hpp"

namespace {

using namespace brackmoor;

void BM_SanitizeHelperOutput(benchmark::State& state) {
    std::string text;
    // Whole phrases are appended until the text reaches 4096 bytes. One phrase is 199 bytes, so 21
    // of them give 4179, with the connect link, both 40-character runs and the 43-character run
    // repeated throughout.
    while (text.size() < 4096) {
        text += "launch failed: bvx://connect/" + std::string(40, 'a') + "/access_token/" + std::string(40, 'b') +
                " token " + std::string(43, 'Z') + " plain words follow here; ";
    }
    for (auto _ : state) benchmark::DoNotOptimize(launcher::sanitize_helper_output(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SanitizeHelperOutput);

void BM_CanonicalOrigin(benchmark::State& state) {
    // Arg 1 takes the host with a non-ASCII letter and a port with a leading zero; Arg 0 takes a
    // plain ASCII host in mixed case. The literal is split after \x9C because a hex escape takes
    // in all following hex digits, and the C of CHER is one.
    const std::string input = state.range(0) ? "https://B\xC3\x9C" "CHER.example:08443/" : "HTTPS://Community.Example.org:8443/";
    // The endpoint is constructed inside the loop, so its handling of the input is timed along
    // with origin().
    for (auto _ : state) benchmark::DoNotOptimize(launcher::PrivateServerEndpoint(input).origin());
}
BENCHMARK(BM_CanonicalOrigin)->Arg(0)->Arg(1);

// The largest catalogue the client accepts: 128 reserves of 256 spawns.
void BM_LargestCatalog(benchmark::State& state) {
    json::Array reserves;
    for (int r = 0; r < 128; ++r) {
        json::Array spawns;
        for (int s = 0; s < 256; ++s) {
            spawns.push_back(json::Object{{"id", "spawn." + std::to_string(s)}, {"name", "Spawn point " + std::to_string(s)}});
        }
        // The row takes a copy of spawns, so the full catalogue holds 128 * 256 = 32,768 spawn
        // objects. Spawn ids restart at spawn.0 in each reserve.
        reserves.push_back(json::Object{{"id", "reserve." + std::to_string(r)}, {"name", "Reserve"}, {"spawns", spawns}});
    }
    const json::Value catalog = json::Object{{"client_build", "build-1"},
                                             {"reserves", reserves},
                                             {"loadouts", json::Array{json::Object{{"id", "l"}, {"name", "L"}}}},
                                             {"time_options", json::Array{json::Object{{"id", "t"}, {"name", "T"}}}}};
    const std::string text = json::to_compact_json(catalog);
    for (auto _ : state) {
        // Parsing sits inside the loop, so the time and the byte rate cover json::parse as well as
        // from_payload.
        benchmark::DoNotOptimize(launcher::LaunchCatalog::from_payload(json::parse(text)).reserves().size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LargestCatalog)->Unit(benchmark::kMillisecond);

void BM_PreferencesRoundTrip(benchmark::State& state) {
    // Encoding the defaults once up front gives the decoder well-formed input; a pass then times
    // one decode and one encode.
    const std::string bytes = launcher::encode_preferences(launcher::default_preferences());
    for (auto _ : state) {
        benchmark::DoNotOptimize(launcher::encode_preferences(launcher::decode_preferences(bytes)));
    }
}
BENCHMARK(BM_PreferencesRoundTrip);

}  // namespace

BENCHMARK_MAIN();
