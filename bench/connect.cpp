// The game connect through the service core: a launch issued, the connect
// answered by `handle` over a real account database and real gameplay-state
// documents, the launch revoked; only the connect is timed. Fresh accounts
// connect from 64 threads at once; one long-lived account of 10,000
// harvests connects from one, since its document serialises its commits.
// The reference, measured in the same run: a strict parse of the same
// answer's bytes plus the durable write of the account's document bytes,
// which the connect's hunt-session start rewrites.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "devdata/demo_corpus.hpp"
#include "server/accounts/account_service.hpp"
#include "server/accounts/sqlite_account_repository.hpp"
#include "server/composition/application.hpp"
#include "server/app/issued_sessions.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/state/account_gameplay_state_registry.hpp"

namespace {

using namespace brackmoor;
using bench::TempFolder;
using Clock = std::chrono::steady_clock;
namespace server = brackmoor::server;

constexpr const char* CONNECT = "/json/vur-01-00/Quarn_GameClient/connect";

struct Service {
    TempFolder folder{"connect"};
    devdata::DemoCorpus corpus = devdata::write_demo_corpus(folder.path / "demo");
    std::shared_ptr<server::accounts::AccountService> accounts = std::make_shared<server::accounts::AccountService>(
        std::make_shared<server::accounts::SQLiteAccountRepository>((folder.path / "accounts.db").string()));
    std::shared_ptr<server::state::AccountGameplayStateRegistry> registry =
        std::make_shared<server::state::AccountGameplayStateRegistry>(folder.path / "state");
    std::unique_ptr<server::CompatibilityApplication> app;
    server::launch::FixedLaunchSelection selection{"build-1",   "reserve.hollow", "spawn.hollow-lodge",
                                                   "loadout.1", server::launch::hunt_time_option(540).option_id,
                                                   "en_US"};

    Service() {
        server::ConstructorArguments arguments;
        arguments.account_service = accounts;
        arguments.account_state_registry = registry;
        app = std::make_unique<server::CompatibilityApplication>(server::ContractStore::load(corpus.root),
                                                                 std::move(arguments));
    }

    // A registered account signed in: the bearer its launches go under.
    server::accounts::ActiveAccountSession signed_in(const std::string& name, const std::string& display_name) {
        const server::accounts::IssuedSession issued =
            accounts->register_with_session(name, "correct horse battery", display_name);
        return *accounts->active_session_for_token(issued.token());
    }

    // One launch, its connect (timed) and its revocation; the answer's body.
    std::string connect_once(const server::accounts::ActiveAccountSession& bearer, Clock::duration& took) {
        const server::accounts::Account& account = bearer.account();
        const server::LaunchTokens tokens = app->issued_sessions()->issue_private_launch(bearer, selection);
        const server::HeaderList headers{{"X-Qrn-Session", tokens.session}};
        const auto start = Clock::now();
        server::Response answer = app->handle("POST", "game.brackmoor.test", CONNECT, headers, "{}");
        took = Clock::now() - start;
        if (answer.status != 200) std::abort();
        app->issued_sessions()->revoke_private_launch(account.account_id(), *server::SessionId::parse(tokens.session));
        return std::move(answer.body);
    }

    // A strict parse of the answer plus the durable write of the document.
    Clock::duration reference(const std::string& body, const server::accounts::Account& account) {
        const std::string document = json::to_document_json(registry->lease(account.account_id())->document_snapshot());
        TempFolder floor("connect-floor");
        const auto start = Clock::now();
        benchmark::DoNotOptimize(json::parse(body));
        bench::durable_write(floor.path, document);
        return Clock::now() - start;
    }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(benchmark::State& state, std::vector<Clock::duration> times, Clock::duration reference) {
    std::sort(times.begin(), times.end());
    const double p50 = ms(times[times.size() / 2]);
    const double p99 = ms(times[std::min(times.size() - 1, times.size() * 99 / 100)]);
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    state.counters["reference_ms"] = ms(reference);
    state.counters["p50_over_reference"] = p50 / ms(reference);
    state.counters["connects"] = static_cast<double>(times.size());
}

// Fresh accounts, 64 at once, each connecting in turn.
void BM_ConnectFreshAccounts(benchmark::State& state) {
    constexpr int THREADS = 64;
    constexpr int PER_THREAD = 8;
    Service service;
    std::vector<server::accounts::ActiveAccountSession> accounts;
    for (int i = 0; i < THREADS; ++i) accounts.push_back(service.signed_in("hunter" + std::to_string(i), "Hunter"));
    std::vector<Clock::duration> times;
    std::string body;
    for (auto _ : state) {
        std::mutex guard;
        std::vector<std::jthread> threads;
        const auto start = Clock::now();
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < PER_THREAD; ++i) {
                    Clock::duration took{};
                    std::string answer = service.connect_once(accounts[static_cast<std::size_t>(t)], took);
                    std::lock_guard lock(guard);
                    times.push_back(took);
                    if (body.empty()) body = std::move(answer);
                }
            });
        }
        threads.clear();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    Clock::duration reference{};
    constexpr int REFERENCE_RUNS = 16;
    for (int i = 0; i < REFERENCE_RUNS; ++i) reference += service.reference(body, accounts.front().account());
    report(state, std::move(times), reference / REFERENCE_RUNS);
}
BENCHMARK(BM_ConnectFreshAccounts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// One account of 10,000 harvests, one connection; each connect is followed
// by its reference so that load elsewhere falls on both alike.
void BM_ConnectLongLivedAccount(benchmark::State& state) {
    Service service;
    const server::accounts::ActiveAccountSession bearer = service.signed_in("veteran", "Veteran");
    const server::accounts::Account& account = bearer.account();
    bench::build_long_lived_account(*service.registry->lease(account.account_id()));
    std::vector<Clock::duration> times;
    Clock::duration references{};
    for (auto _ : state) {
        Clock::duration took{};
        const std::string body = service.connect_once(bearer, took);
        times.push_back(took);
        references += service.reference(body, account);
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    report(state, std::move(times), references / static_cast<int>(state.iterations()));
    state.counters["document_bytes"] = static_cast<double>(
        json::to_document_json(service.registry->lease(account.account_id())->document_snapshot()).size());
}
BENCHMARK(BM_ConnectLongLivedAccount)->Iterations(40)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
