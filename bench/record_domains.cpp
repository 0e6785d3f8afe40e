// A long-lived account built from the record-keeping domains' per-kill
// rows: for every harvest a hunt detail with one hit, a trophy detail and a
// leaderboard range, a taxidermy for one kill in ten, and an ended hunt
// session for every five harvests. Reports the document's bytes per harvest
// and times two commits against the floor of writing the same bytes
// durably (files::replace_durably), one after the other in every iteration
// so that load from elsewhere on the machine falls on both alike:
//   BM_RecordDomainsCommit  a small change (the settings flag) on top;
//   BM_RecordDomainsHarvest one more hunt detail row, read, transitioned and
//                           committed as its writer does.
// "ratio" is the commit's time over the floor's; "serialise_ms" is the share
// of one commit that the shared JSON writer alone takes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/writer.hpp"
#include "common/numbers.hpp"
#include "server/state/gameplay_ids.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/hunt_detail_domain.hpp"
#include "server/state/settings_domain.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using brackmoor::bench::TempFolder;
namespace json = brackmoor::json;
namespace state = brackmoor::server::state;
namespace ids = brackmoor::server::state::gameplay_ids;
using json::Array;
using json::Object;
using json::Value;

const std::string FINGERPRINT(64, 'A');
// Large enough for every account measured here.
constexpr std::size_t CEILING = 256U << 20;

// The row depends on the kill number alone, so runs build identical data. Kill 1 gives distance
// 9001, weaponId 101 and confirmedAt 1700000600; the remainders keep values in a fixed range while
// varying them from row to row.
Value hunt_detail(std::int64_t kill) {
    Array hits{Value(Object{{"distance", 9000 + kill % 20000}, {"weaponId", 100 + kill % 30}, {"organ", kill % 9},
                            {"ammoId", 200 + kill % 15}})};
    return Value(Object{{"operationId", ids::hunt_detail_operation_id(kill)},
                        {"killId", kill},
                        {"confirmedAt", 1700000000 + kill * 600},
                        {"harvestValue", 1234.5678 + static_cast<double>(kill % 1000)},
                        {"trophyIntegrity", 0.87},
                        {"woundTime", 12.25},
                        {"hits", Value(std::move(hits))}});
}

Value trophy_detail(std::int64_t kill) {
    using brackmoor::numbers::round_to_binary32;
    // The two fractions are rounded to 32-bit floats, which affects how many digits they take in
    // the document and so its size. Before rounding, the score runs from 0.5 to 0.999 and the
    // scale from 0.9 to 1.199. The seed is reduced modulo 2147483648, so it fits in 31 bits.
    return Value(Object{{"operationId", ids::trophy_detail_operation_id(kill)},
                        {"killId", kill},
                        {"antlersScorePercentage", round_to_binary32(0.5 + static_cast<double>(kill % 500) / 1000.0)},
                        {"antlersSeed", (kill * 7919) % 2147483648},
                        {"baseTexture", "animals/deer/base_" + std::to_string(kill % 12)},
                        {"furTexture", "animals/deer/fur_" + std::to_string(kill % 17)},
                        {"gender", kill % 2},
                        {"holed", 0},
                        {"reserveId", 1 + kill % 12},
                        {"scale", round_to_binary32(0.9 + static_cast<double>(kill % 300) / 1000.0)},
                        {"species", 10 + kill % 40},
                        {"textureId", kill % 8},
                        {"weight", 65000 + kill % 50000}});
}

// Distance and time use the same formulas as hunt_detail, and the species the same as
// trophy_detail, so the three rows of one kill agree.
Value leaderboard_range(std::int64_t kill) {
    return Value(Object{{"operationId", ids::leaderboard_range_operation_id(kill)},
                        {"killId", kill},
                        {"baseSpeciesId", 10 + kill % 40},
                        {"distanceCm", 9000 + kill % 20000},
                        {"at", 1700000000 + kill * 600}});
}

// account() calls this for multiples of ten only, so silver and gold alternate: kill 10 costs 2000
// silver and kill 20 costs 10 gold. Every third mount is a skull, starting with kill 30.
Value taxidermy(std::int64_t kill) {
    const bool gold = kill % 20 == 0;
    return Value(Object{{"operationId", ids::taxidermy_operation_id(kill)},
                        {"killId", kill},
                        {"currency", gold ? "gold" : "silver"},
                        {"price", gold ? 10 : 2000},
                        {"isSkull", kill % 30 == 0},
                        {"timestamp", "2025-06-01T12:00:00Z"}});
}

// Times are in microseconds. Sessions start 3000 seconds apart, the span of five kills at 600
// seconds each, and last 2700 seconds, so one ends 300 seconds before the next starts.
Value hunt_session(std::int64_t n) {
    const std::int64_t start = 1700000000000000 + n * 3000000000;
    return Value(Object{{"startedAtUs", start}, {"endedAtUs", start + 2700000000}, {"reserveId", 1 + n % 12},
                        {"multiplayer", false}, {"isHost", Value()}});
}

// Wraps rows in the shape shared by the list-like domains. The version must suit the domain:
// account() passes 2 for taxidermy and leaves the default of 1 for the others.
Value records(Array rows, std::int64_t version = 1) {
    return Value(Object{{"schemaVersion", version}, {"records", Value(std::move(rows))}});
}

// Builds the domains in memory without touching a document. With 1000 harvests it yields 1000 rows
// in each of the three per-kill lists, 100 mounts and 200 sessions.
std::map<std::string, Value> account(std::int64_t harvests) {
    Array details, trophies, ranges, mounts;
    Object sessions;
    for (std::int64_t kill = 1; kill <= harvests; ++kill) {
        details.push_back(hunt_detail(kill));
        trophies.push_back(trophy_detail(kill));
        ranges.push_back(leaderboard_range(kill));
        if (kill % 10 == 0) mounts.push_back(taxidermy(kill));
        if (kill % 5 == 0) {
            // Sessions are keyed by a digest in upper-case hex, 64 characters long, so the key
            // adds noticeably to the bytes of a session. The kill number in the hashed text keeps
            // keys distinct.
            const std::string key = brackmoor::crypto::sha256_hex("session " + std::to_string(kill), brackmoor::crypto::HexCase::upper);
            sessions.insert_or_assign(key, hunt_session(kill / 5));
        }
    }
    std::map<std::string, Value> domains;
    domains.emplace("huntDetails", records(std::move(details)));
    domains.emplace("trophyDetails", records(std::move(trophies)));
    domains.emplace("leaderboardRanges", records(std::move(ranges)));
    domains.emplace("taxidermy", records(std::move(mounts), 2));
    domains.emplace("huntSessions", Value(Object{{"schemaVersion", 1}, {"sessions", Value(std::move(sessions))}}));
    domains.emplace("settings", state::empty_settings_domain());
    return domains;
}

// A long-lived account's document, committed once and owned.
struct Account {
    // Members are initialised in declaration order, so folder must stay declared before doc, whose
    // path is built from it. Destruction runs the other way, and doc goes before the folder does.
    explicit Account(std::int64_t harvests) : harvests(harvests), doc(folder.path / "a.json", FINGERPRINT, CEILING) {
        // The empty size has to be taken before the commit below, because report() subtracts it to
        // leave only the bytes that the records add.
        empty_bytes = json::to_document_json(doc.document_snapshot()).size();
        doc.commit_domains(account(harvests));
        doc.acquire_ownership();
    }
    void report(benchmark::State& s, std::chrono::steady_clock::duration commits, std::chrono::steady_clock::duration floors) const {
        // The size is read from the file on disk after the loop, so it reflects the last commit.
        const auto bytes = fs::file_size(doc.path());
        s.counters["bytes"] = static_cast<double>(bytes);
        s.counters["bytes_per_harvest"] = static_cast<double>(bytes - empty_bytes) / static_cast<double>(harvests);
        s.counters["floor_ms"] = std::chrono::duration<double, std::milli>(floors).count() / static_cast<double>(s.iterations());
        // This divides total by total instead of averaging per-pass ratios, so one slow pass
        // weighs only by its own duration. A ratio of 3 means a commit took three times as long as
        // the plain durable write.
        s.counters["ratio"] = std::chrono::duration<double>(commits) / std::chrono::duration<double>(floors);
    }
    TempFolder folder{"records"};
    std::int64_t harvests;
    state::GameplayState doc;
    std::size_t empty_bytes = 0;
};

// The floor goes to its own file beside the account's document, so both writes land in the same
// folder and the document itself is left alone.
void floor_write(const fs::path& folder, const std::string& bytes) {
    brackmoor::files::replace_durably(folder / "floor.json", bytes);
}

void BM_RecordDomainsCommit(benchmark::State& s) {
    using Clock = std::chrono::steady_clock;
    Account account(s.range(0));
    // What the shared JSON writer alone costs of a commit.
    const Value snapshot = account.doc.document_snapshot();
    // The snapshot is taken before the clock starts, so only the writer is timed. This is a single
    // sample from before the loop, not an average, and the resulting bytes also serve as the
    // floor's payload in all passes.
    const auto serialising = Clock::now();
    const std::string bytes = json::to_document_json(snapshot);
    s.counters["serialise_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - serialising).count();
    bool accepted = false;
    Clock::duration commits{};
    Clock::duration floors{};
    for (auto _ : s) {
        // Flipping the flag makes each commit carry a different value from the one before it: true
        // on the first pass, false on the second.
        accepted = !accepted;
        const auto start = Clock::now();
        account.doc.commit_domains({{"settings", state::settings_domain_with_license(state::empty_settings_domain(), accepted)}});
        const auto committed = Clock::now();
        floor_write(account.folder.path, bytes);
        const auto written = Clock::now();
        // The middle timestamp closes the commit and opens the floor, so the two spans meet
        // without overlap.
        commits += committed - start;
        floors += written - committed;
        // Only the commit is reported as iteration time, which is why the benchmark is registered
        // with UseManualTime; the floor shows up through the counters alone.
        s.SetIterationTime(std::chrono::duration<double>(committed - start).count());
    }
    account.report(s, commits, floors);
}
BENCHMARK(BM_RecordDomainsCommit)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_RecordDomainsHarvest(benchmark::State& s) {
    using Clock = std::chrono::steady_clock;
    Account account(s.range(0));
    // Counting starts at the last kill already stored and is raised before use, so with 1000
    // harvests the first new row is kill 1001. The id is never reused, and the document grows by
    // one row per pass.
    std::int64_t kill = s.range(0);
    Clock::duration commits{};
    Clock::duration floors{};
    for (auto _ : s) {
        ++kill;
        const auto start = Clock::now();
        {
            // The lock is held from reading the snapshot until the commit is done, so no other
            // holder of it can change the domain in between and have its row overwritten. The
            // inner braces release it before the commit's end time is taken.
            auto lock = account.doc.writer_lock();
            state::HuntDetailRecord record{kill, 1700000000 + kill * 600, 1234.5, 0.87, 12.25, {{9000, 100, 3, 200}}};
            auto next = state::hunt_detail_domain_with_record(account.doc.hunt_details_snapshot(),
                                                              ids::hunt_detail_operation_id(kill), record);
            // Only the hunt details are handed over; the new domain is moved, since next is not
            // needed afterwards.
            account.doc.commit_domains({{"huntDetails", std::move(next.domain)}});
        }
        const auto committed = Clock::now();
        // The floor writes what the commit wrote.
        const std::string bytes = json::to_document_json(account.doc.document_snapshot());
        // This extra timestamp keeps building the floor's bytes out of both sums: commits stop at
        // committed and floors start here. The bytes must be rebuilt on each pass because the
        // document has just gained a row.
        const auto serialised = Clock::now();
        floor_write(account.folder.path, bytes);
        const auto written = Clock::now();
        commits += committed - start;
        floors += written - serialised;
        // As the manual time covers the locked section only, neither the snapshot for the floor
        // nor the floor write counts towards the reported time.
        s.SetIterationTime(std::chrono::duration<double>(committed - start).count());
    }
    account.report(s, commits, floors);
}
BENCHMARK(BM_RecordDomainsHarvest)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
