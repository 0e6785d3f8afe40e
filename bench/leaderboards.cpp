// Leaderboard views over 10,000 hunters with 10 harvest scores each (100,000
// board entries) from real gameplay-state documents: the snapshot build, and
// per view the ranking from the cached snapshot. `summary(1)` with its
// public body and encoding is compared with a plain std::sort of the same
// rows by (species, score descending, lower-case username) in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "bench_support.hpp"
#include "common/clock.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/text.hpp"
#include "server/accounts/account_service.hpp"
#include "server/accounts/game_identity.hpp"
#include "server/community/leaderboards.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/store/purchase_catalog.hpp"

namespace {

namespace accounts = brackmoor::server::accounts;
namespace community = brackmoor::server::community;
namespace json = brackmoor::json;
namespace state = brackmoor::server::state;

constexpr int HUNTERS = 10000;
constexpr int SCORES = 10;
// Has to be at least SCORES, or a hunter's rows would repeat a species. With these sizes each
// species gets 100,000 / 20 = 5,000 entries.
constexpr int SPECIES = 20;

// Pads the number to 32 lower-case hex digits, so 1 ends in 01 and 5000 ends in 1388. The buffer
// has room for the digits and the terminating null.
std::string account_id(long n) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%032lx", n);
    return buffer;
}

// A repository double: the account list is all it offers.
class ListedAccounts final : public accounts::AccountRepository, public accounts::PublicAccountListing {
public:
    using UtcTime = accounts::UtcTime;
    using Hash = accounts::detail::PasswordHash;
    explicit ListedAccounts(std::vector<accounts::PublicAccountIdentity> listed) : listed_(std::move(listed)) {}
    // Returns a copy of the first `limit` accounts. The limit is cut to the list's size so the end
    // iterator stays in range: 20,000 asked of 10,000 gives 10,000.
    std::vector<accounts::PublicAccountIdentity> active_public_accounts(std::int64_t limit) override {
        return {listed_.begin(), listed_.begin() + std::min<std::int64_t>(limit, std::ssize(listed_))};
    }
    std::optional<accounts::PublicAccountIdentity> active_public_account(const std::string&) override { unused(); }
    std::optional<accounts::PublicAccountIdentity> active_public_account_for_veltane_user_id(std::int64_t) override {
        unused();
    }
    std::optional<accounts::PublicAccountIdentity> active_public_account_for_username_key(const std::string&) override {
        unused();
    }
    // Does nothing instead of throwing, so a caller that marks an account as seen gets through.
    void mark_account_seen(const std::string&, UtcTime) override {}

    // Being noreturn, it lets overrides with a result type have no return statement. A benchmark
    // that strays into another repository call gets an exception, not an invented answer.
    [[noreturn]] static void unused() { throw std::logic_error("not offered by the benchmark double"); }
    accounts::Account create_account(const std::string&, const std::string&, const std::string&, const std::string&,
                                     const Hash&, UtcTime) override { unused(); }
    accounts::Account create_account_with_session(const std::string&, const std::string&, const std::string&,
                                                  const std::string&, const Hash&, UtcTime, const std::string&,
                                                  UtcTime, const std::optional<std::string>&) override { unused(); }
    std::optional<accounts::detail::AccountCredential> credential_for_username(const std::string&) override { unused(); }
    std::optional<accounts::GameIdentity> game_identity_for_account(const std::string&) override { unused(); }
    std::optional<accounts::AccountSeedPolicyReference> seed_policy_for_account(const std::string&) override { unused(); }
    bool replace_password_hash(const std::string&, const Hash&, const Hash&) override { unused(); }
    bool replace_password_hash_and_revoke_sessions(const std::string&, const Hash&, const Hash&, UtcTime) override {
        unused();
    }
    void create_session(const std::string&, const std::string&, UtcTime, UtcTime,
                        const std::optional<std::string>&) override { unused(); }
    std::optional<accounts::Account> account_for_session(const std::string&, UtcTime) override { unused(); }
    std::optional<accounts::ActiveAccountSession> active_session(const std::string&, UtcTime) override { unused(); }
    std::optional<accounts::ActiveAccountSession> renew_active_session(const std::string&, UtcTime, UtcTime) override {
        unused();
    }
    bool revoke_session(const std::string&, UtcTime) override { unused(); }
    bool revoke_session_and_game_sessions(const std::string&, UtcTime, bool) override { unused(); }
    void create_persistent_session(const std::string&, const std::string&, UtcTime,
                                   const std::optional<std::string>&) override {
        unused();
    }
    bool revoke_persistent_sessions_minted_by(const std::string&, UtcTime) override { unused(); }
    std::optional<accounts::Account> account_for_persistent_session(const std::string&, UtcTime) override { unused(); }
    bool revoke_persistent_session(const std::string&, UtcTime) override { unused(); }
    void create_game_session(const std::string&, const std::string&, const std::string&, const std::string&, UtcTime,
                             UtcTime, UtcTime, const std::string&) override { unused(); }
    std::optional<accounts::GameSessionRecord> game_session(const std::string&, UtcTime) override { unused(); }
    bool connect_game_session(const std::string&, UtcTime) override { unused(); }
    bool revoke_game_session(const std::string&, const std::string&, UtcTime) override { unused(); }

private:
    std::vector<accounts::PublicAccountIdentity> listed_;
};

// Builds the species rows in a loop and adds them to a fixed remainder. Ids 0 to 19 are the values
// the harvest records use as baseSpeciesId, and the rank's value names SPECIES_0, the define of id
// 0. Names run from "Species 100" to "Species 119", all three digits long, so alphabetical and
// numeric order agree.
json::Value catalogue_seed() {
    json::Array species;
    for (int s = 0; s < SPECIES; ++s) {
        species.push_back(json::Value(json::Object{
            {"id", s}, {"define", "SPECIES_" + std::to_string(s)}, {"name", "Species " + std::to_string(100 + s)}}));
    }
    json::Value seed = json::parse(R"({"items": [{"id": 12, "define": "RIFLE_A", "name": "Rifle", "description": "",
        "type": 1, "cat": 1, "price": 1000}], "bundles": [], "collectables": [{"id": 1, "define": "FEATHER_GOLD"}],
        "ranks": {"hunting": {"id": 1, "ranks": [{"id": 11, "value": "animal.SPECIES_0.ethical_kills"}]}}})");
    seed.as_object().insert_or_assign("species", json::Value(std::move(species)));
    return seed;
}

// Holds the service under test with its inputs, and the same scores as plain tuples for the
// baseline. Members are destroyed in reverse order: `boards` goes before the clock, catalogue,
// registry and account service it was built from, and the folder goes last.
struct World {
    brackmoor::bench::TempFolder folder{"leaderboards"};
    std::shared_ptr<ListedAccounts> repository;
    std::unique_ptr<accounts::AccountService> service;
    std::unique_ptr<state::AccountGameplayStateRegistry> registry;
    brackmoor::server::store::PurchaseCatalog catalog = brackmoor::server::store::PurchaseCatalog::from_seed(catalogue_seed());
    brackmoor::ManualClock clock;
    std::unique_ptr<community::LeaderboardService> boards;
    // (species, score, lower-case name) of every board entry, for the baseline.
    std::vector<std::tuple<std::int64_t, double, std::string>> rows;

    World() {
        std::vector<accounts::PublicAccountIdentity> listed;
        const auto created = accounts::UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
        registry = std::make_unique<state::AccountGameplayStateRegistry>(folder.path, 64);
        // A xorshift generator with a fixed seed, so names and scores are the same in every run
        // and timings can be compared. The seed must not be zero, since xorshift turns zero into
        // zero for ever. The lambda holds it by reference, so each call moves it on.
        std::uint64_t seed = 88172645463325252ULL;
        auto next = [&seed] {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            return seed;
        };
        // Counts from 1, as n is also the ordinal given to the game identity. The benchmarks ask
        // for accounts 1 and 5000, so HUNTERS must not fall below 5000.
        for (long n = 1; n <= HUNTERS; ++n) {
            const std::string id = account_id(n);
            // Drawn from 100,000 values, so two hunters can share a name; the account id is what
            // tells them apart.
            const std::string name = "Hunter" + std::to_string(next() % 100000);
            listed.emplace_back(accounts::Account(id, name, name, created),
                                accounts::detail::game_identity_for_ordinal(id, n));
            json::Array records;
            for (int k = 0; k < SCORES; ++k) {
                // Unique over all hunters, because k stays below SCORES: hunter 1 has kills 10 to
                // 19, hunter 2 has 20 to 29.
                const std::int64_t kill = n * SCORES + k;
                // A distinct species per row, so every row is an entry.
                const std::int64_t species = (n + k) % SPECIES;
                // Ranges from 1.0 to 1563.484375 in steps of 1/64, which a double holds exactly,
                // so the boards and the baseline compare identical values.
                const double raw = 1.0 + static_cast<double>(next() % 100000) / 64.0;
                records.push_back(json::Value(json::Object{{"operationId", "op" + std::to_string(kill)},
                                                           {"killId", kill},
                                                           {"individual", k + 1},
                                                           {"baseSpeciesId", species},
                                                           {"rawScore", raw},
                                                           {"css", raw},
                                                           {"scoreType", "gold"},
                                                           {"scoreText", "Gold"},
                                                           {"at", 1700000000}}));
                // Gives the baseline the same species and score as the record. The name is lowered
                // here, so the sort does not pay for it in its timing.
                rows.emplace_back(species, raw, brackmoor::text::lower(name));
            }
            // The lease ends with this pass of the loop, so setup never holds more than one
            // account's lease at a time.
            auto lease = registry->lease(id);
            lease->commit_domains(
                {{"harvestScores", json::Value(json::Object{{"schemaVersion", 1}, {"records", json::Value(records)}})}});
        }
        repository = std::make_shared<ListedAccounts>(std::move(listed));
        service = std::make_unique<accounts::AccountService>(repository);
        // The 60.0 belongs together with the 61-second step in BM_SnapshotBuild; raising it
        // without raising the step would let that benchmark answer from the cached snapshot.
        boards = std::make_unique<community::LeaderboardService>(*service, *registry, catalog, clock, 60.0);
    }
};

// Built at the first call and shared by the benchmarks, including its clock and whatever snapshot
// the boards hold. Each benchmark fetches it before its timed loop, so the setup of 10,000 hunters
// is not counted.
World& world() {
    static World w;
    return w;
}

void BM_SnapshotBuild(benchmark::State& st) {
    World& w = world();
    for (auto _ : st) {
        // The clock is manual, so no real time is spent. Going past the 60.0 given to the service
        // makes the held snapshot too old, and the query that follows has to build a new one. The
        // result is the build plus one rank lookup.
        w.clock.advance(std::chrono::seconds(61));
        benchmark::DoNotOptimize(w.boards->rank_for_account(account_id(1)));
    }
}
// A fixed count of three, so the library does not repeat this slow build while searching for an
// iteration count.
BENCHMARK(BM_SnapshotBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

// The clock stands still here, so the timed passes rank from the snapshot taken by the first call.
// A pass covers the ranking, the public body and its JSON text, which is the work to set against
// BM_SortBaseline.
void BM_SummaryPublicAnswer(benchmark::State& st) {
    World& w = world();
    w.boards->summary(1);  // the snapshot is built once, outside the timing
    for (auto _ : st) {
        benchmark::DoNotOptimize(json::to_answer_json(community::public_body(w.boards->summary(1))));
    }
}
BENCHMARK(BM_SummaryPublicAnswer)->Unit(benchmark::kMillisecond);

void BM_SortBaseline(benchmark::State& st) {
    World& w = world();
    for (auto _ : st) {
        // Each pass needs rows in their unsorted order, as sorting an already sorted vector would
        // cost something else. The copy of 100,000 tuples, strings included, is therefore part of
        // the measured time.
        auto rows = w.rows;
        // Species ascending, then the higher score first, then the name. Within one species 20.5
        // comes before 18.0; at equal scores "hunter12" comes before "hunter9", since names
        // compare as text. Fully equal rows give false both ways, as std::sort requires.
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
            if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
            if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) > std::get<1>(b);
            return std::get<2>(a) < std::get<2>(b);
        });
        benchmark::DoNotOptimize(rows.data());
    }
}
BENCHMARK(BM_SortBaseline)->Unit(benchmark::kMillisecond);

// Leaves the clock alone, so a snapshot left by an earlier benchmark of the run stays in use. The
// time covers the query, its public body and the encoding.
void BM_Details(benchmark::State& st) {
    World& w = world();
    for (auto _ : st) {
        benchmark::DoNotOptimize(json::to_answer_json(community::public_body(w.boards->details(1, 0))));
    }
}
BENCHMARK(BM_Details)->Unit(benchmark::kMillisecond);

// Account 5000 lies within the ids set up and has ten scores, one for each of ten species.
void BM_HunterScores(benchmark::State& st) {
    World& w = world();
    for (auto _ : st) {
        benchmark::DoNotOptimize(
            json::to_answer_json(community::public_body(w.boards->hunter_scores(account_id(5000), 0, 30))));
    }
}
BENCHMARK(BM_HunterScores)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
