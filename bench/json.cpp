// Reader and writers on a 1 MiB heartbeat-like body and a 4 MiB
// pretty-printed gameplay-state-like document, with Boost.JSON on the same
// input for comparison: each of ours also runs Boost's in the same loop and
// prints the ratio of the two.
#include <benchmark/benchmark.h>

#include <boost/json/src.hpp>
#include <time.h>

#include <chrono>
#include <random>
#include <string>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace json = brackmoor::json;
using json::Array;
using json::Object;
using json::Value;

namespace {

// Times JSON parsing and writing on two generated texts and compares the cost with Boost.JSON. A
// make function builds a document from a record count, sized() finds the count that gives the
// wanted length, and heartbeat() and state() keep the finished text for the benchmarks that share
// it. parse_ours and write_ours run both libraries in each iteration, read the thread's CPU clock
// around each half and report their own half as manual time. parse_boost and write_boost run Boost
// alone under the benchmark library's own timer.
constexpr std::size_t HEARTBEAT_BYTES = 1U << 20;
constexpr std::size_t STATE_BYTES = 4U << 20;

const char* const SPECIES[] = {"whitetail_deer", "moose", "black_bear", "grey_wolf", "roe_deer", "wild_boar"};
const char* const WEAPONS[] = {"rifle_308", "bow_compound", "shotgun_12ga", "rifle_270", "handgun_44"};

// Draws from rng happen in the order written, because a braced list is evaluated left to right;
// moving a field that draws changes the values after it. Each 11th event carries a note with
// non-ASCII letters, quotes and a newline, so the writers meet characters that need escaping as
// well as plain text.
Value heartbeat_event(std::mt19937& rng, int i) {
    std::uniform_real_distribution<double> coord(-4096.0, 4096.0);
    return Object{
        {"type", i % 7 == 0 ? "harvest" : "shot"},
        {"killId", static_cast<std::int64_t>(100000 + i)},
        {"species", SPECIES[rng() % 6]},
        {"weapon", WEAPONS[rng() % 5]},
        {"distance", coord(rng) / 20.0},
        {"hit", rng() % 2 == 0},
        {"position", Array{coord(rng), coord(rng), coord(rng) / 8.0}},
        {"timestamp", static_cast<std::int64_t>(1765000000000LL + i * 250)},
        {"note", i % 11 == 0 ? "Lodge \xC3\xA9t\xC3\xA9 \"north\"\n" : "ok"},
    };
}

std::string make_heartbeat(int count) {
    // A fixed seed on each call makes the text repeatable and makes a longer document start with
    // the same events as a shorter one. sized() relies on this when it subtracts two lengths.
    std::mt19937 rng(1);
    Array events;
    for (int i = 0; i < count; ++i) events.push_back(heartbeat_event(rng, i));
    const Value doc = Object{
        {"sessionId", "3f2a9c0d5e7b41a8b6c4d2e0f1a3b5c7d9e1f3a5"}, {"sequence", 4711}, {"events", std::move(events)}};
    return json::to_answer_json(doc);
}

std::string make_state(int count) {
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> score(50.0, 250.0);
    Object rows;
    Object items;
    // The 4,000 inventory items do not depend on count, so they are a fixed part of the length.
    // They also draw from rng before the score rows do, which keeps the first rows the same for
    // any count.
    for (int i = 0; i < 4000; ++i) {
        // Keys run from 1000 to 4999 without repeats, so no insert replaces an earlier item;
        // itemId does repeat, after 300 items.
        items.insert_or_assign(std::to_string(1000 + i), Object{{"itemId", 500 + i % 300},
                                                                {"quantity", static_cast<int>(rng() % 99) + 1},
                                                                {"slot", i % 46},
                                                                {"metadata", Object{{"fill", i % 3}}}});
    }
    Object domains{{"inventory", Object{{"version", 3}, {"items", std::move(items)}}}};
    for (int i = 0; i < count; ++i) {
        rows.insert_or_assign(std::to_string(200000 + i),
                              Object{{"species", SPECIES[rng() % 6]},
                                     {"score", score(rng)},
                                     {"weight", score(rng) * 1.75},
                                     {"ethical", rng() % 4 != 0},
                                     {"operationId", "harvest:" + std::to_string(200000 + i)},
                                     {"session", "9C1E0A7F3B5D2C4E6A8B0D1F3E5C7A9B1D3F5E7C9A0B2D4F6E8C0A1B3D5F7E9C"}});
    }
    domains.insert_or_assign("harvest_scores", Object{{"version", 1}, {"rows", std::move(rows)}});
    const Value doc = Object{{"schemaVersion", 2}, {"revision", 918}, {"domains", std::move(domains)}};
    return json::to_document_json(doc);
}

// Scales the record count from a sample so the text has about `bytes`.
template <typename Make>
std::string sized(Make make, std::size_t bytes) {
    const auto small = static_cast<double>(make(1000).size());
    // Subtracting the two samples cancels the fixed part of the document. If 1,000 records took
    // 200,000 bytes and 2,000 took 398,000, a record would cost 198 bytes, and a target of
    // 1,048,576 would give 1000 + 848,576 / 198, cut to 5,285 records. The result is approximate,
    // since records vary in length.
    const double per_record = (static_cast<double>(make(2000).size()) - small) / 1000;
    return make(static_cast<int>(1000 + (static_cast<double>(bytes) - small) / per_record));
}

const std::string& heartbeat() {
    // Built on the first call and then shared. The benchmarks call this while passing arguments,
    // before their loop starts, so building the text is not timed.
    static const std::string text = sized(make_heartbeat, HEARTBEAT_BYTES);
    return text;
}

const std::string& state() {
    static const std::string text = sized(make_state, STATE_BYTES);
    return text;
}

// The CPU time of this thread: on a machine shared with other work, wall
// time mostly measures the others.
struct Clock {
    using duration = std::chrono::nanoseconds;
    // Returns a duration instead of a time point; just differences between two readings on the
    // same thread have a meaning.
    static std::chrono::nanoseconds now() {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Ours and Boost.JSON one after the other in every iteration, so that load
// from elsewhere on the machine falls on both alike. The time is ours, in
// CPU time of the thread; "ratio" is our time per byte over Boost's (at
// most 1 means at least as many bytes per second).
void parse_ours(benchmark::State& st, const std::string& text) {
    Clock::duration ours{};
    Clock::duration theirs{};
    for (auto _ : st) {
        const auto start = Clock::now();
        {
            // The inner block destroys the value before the next clock reading, so freeing the
            // document counts as part of parsing. The Boost half is scoped the same way.
            Value v = json::parse(text);
            benchmark::DoNotOptimize(v);
        }
        // One reading ends our half and starts Boost's, so no time falls between the two.
        const auto parsed = Clock::now();
        {
            boost::json::value v = boost::json::parse(text);
            benchmark::DoNotOptimize(v);
        }
        const auto done = Clock::now();
        ours += parsed - start;
        theirs += done - parsed;
        // Feeds the manual timer, which must be set in each iteration of a benchmark registered
        // with UseManualTime.
        st.SetIterationTime(seconds(parsed - start));
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
    // Both halves read the same text, so the byte counts cancel and the plain time ratio is
    // enough: 4 ms against 5 ms gives 0.8.
    st.counters["ratio"] = seconds(ours) / seconds(theirs);
}

void parse_boost(benchmark::State& st, const std::string& text) {
    for (auto _ : st) benchmark::DoNotOptimize(boost::json::parse(text));
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

template <typename Write>
void write_ours(benchmark::State& st, const std::string& text, Write write) {
    // Both values are parsed from the same text before the loop, so the timed halves contain
    // writing and the freeing of the output string, but no parsing.
    const Value value = json::parse(text);
    const boost::json::value reference = boost::json::parse(text);
    std::size_t bytes = 0;
    std::size_t reference_bytes = 0;
    Clock::duration ours{};
    Clock::duration theirs{};
    for (auto _ : st) {
        const auto start = Clock::now();
        {
            const std::string out = write(value);
            // The value does not change between iterations, so the length kept from the last one
            // holds for the whole run.
            bytes = out.size();
            benchmark::DoNotOptimize(out.data());
        }
        const auto written = Clock::now();
        {
            const std::string out = boost::json::serialize(reference);
            reference_bytes = out.size();
            benchmark::DoNotOptimize(out.data());
        }
        const auto done = Clock::now();
        ours += written - start;
        theirs += done - written;
        st.SetIterationTime(seconds(written - start));
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
    // The two outputs can differ in length, for instance when ours is indented, so each time is
    // divided by its own size first. 10 ms for 4 MB against 6 ms for 3 MB is 2.5 against 2.0 ms
    // per MB, a ratio of 1.25. The times are sums over the run, but the iteration count cancels.
    st.counters["ratio"] = (seconds(ours) / static_cast<double>(bytes)) /
                           (seconds(theirs) / static_cast<double>(reference_bytes));
}

void write_boost(benchmark::State& st, const std::string& text) {
    const boost::json::value value = boost::json::parse(text);
    std::size_t bytes = 0;
    for (auto _ : st) {
        const std::string out = boost::json::serialize(value);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}

void BM_ParseHeartbeat_Ours(benchmark::State& st) { parse_ours(st, heartbeat()); }
void BM_ParseHeartbeat_Boost(benchmark::State& st) { parse_boost(st, heartbeat()); }
void BM_ParseState_Ours(benchmark::State& st) { parse_ours(st, state()); }
void BM_ParseState_Boost(benchmark::State& st) { parse_boost(st, state()); }
// The writer is passed in as a function, so the variants share one timing loop and differ just in
// the output format.
void BM_WriteHeartbeatAnswer_Ours(benchmark::State& st) { write_ours(st, heartbeat(), json::to_answer_json); }
void BM_WriteHeartbeatDigest_Ours(benchmark::State& st) { write_ours(st, heartbeat(), json::to_digest_json); }
void BM_WriteHeartbeat_Boost(benchmark::State& st) { write_boost(st, heartbeat()); }
void BM_WriteStateDocument_Ours(benchmark::State& st) { write_ours(st, state(), json::to_document_json); }
void BM_WriteStateAsciiLine_Ours(benchmark::State& st) {
    write_ours(st, state(), json::to_ascii_canonical_json_line);
}
void BM_WriteState_Boost(benchmark::State& st) { write_boost(st, state()); }

// UseManualTime belongs with the functions that call SetIterationTime. Without it the reported
// time would include the Boost half of each iteration.
BENCHMARK(BM_ParseHeartbeat_Ours)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ParseHeartbeat_Boost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseState_Ours)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ParseState_Boost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteHeartbeatAnswer_Ours)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_WriteHeartbeatDigest_Ours)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_WriteHeartbeat_Boost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteStateDocument_Ours)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_WriteStateAsciiLine_Ours)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_WriteState_Boost)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
