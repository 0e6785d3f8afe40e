// The heartbeat pipeline in process with its references measured in the
// same run: a harvest heartbeat on a 10,000-harvest account against one
// bare commit of the same document ("ratio"), a 1,024-event heartbeat of
// hits and movement, first sent against the bare commit and resent (its
// credits standing) against a strict parse of its bytes, and an honest
// hunter's heartbeats beside another account's client cycling sessions of
// 512 animals against the same heartbeats alone, and beside another
// account's clients that keep eight sessions of 512 animals pinned by
// heartbeats in flight, counting the refusals of each side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "common/first_party_hosts.hpp"
#include "common/json/reader.hpp"
#include "devdata/corpus_writer.hpp"
#include "server/app/contracts.hpp"
#include "server/app/issued_sessions.hpp"
#include "server/gameplay/gameplay_sessions.hpp"
#include "server/gameplay/heartbeat.hpp"
#include "server/progression/harvest_telemetry.hpp"
#include "server/progression/progression_diagnostics.hpp"
#include "server/state/settings_domain.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = brackmoor::json;
namespace server = brackmoor::server;
namespace gp = brackmoor::server::gameplay;
namespace st = brackmoor::server::state;
using brackmoor::bench::TempFolder;
using Clock = std::chrono::steady_clock;
using json::Value;

const std::string PATH = "/json/vur-01-00/Quarn_GameClient/heartbeat";

std::string host() { return brackmoor::FirstPartyHosts::defaults().host(brackmoor::HostRole::game_server); }

struct Service {
    explicit Service(bool long_lived) : folder("heartbeat"), writer(folder.path / "corpus") {
        writer.add({.sequence = 1, .method = "POST", .url = "https://api.brackmoor.test/v1/Me/me",
                    .response_body = R"({"id":77})", .request_body = std::string("{}")});
        writer.add({.sequence = 2, .method = "POST", .url = "https://" + host() + PATH,
                    .response_body = R"({"updates":[],"err":0})",
                    .response_headers = {{"Content-Type", "application/json"}}, .request_body = std::string("{}")});
        writer.write_manifest();
        contracts = std::make_unique<server::ContractStore>(server::ContractStore::load(writer.root()));
        state = std::make_unique<st::GameplayState>(folder.path / "a.json", std::string(64, 'A'));
        if (long_lived) brackmoor::bench::build_long_lived_account(*state);
        state->acquire_ownership();
        deps.contracts = contracts.get();
        deps.issued_sessions = &issued;
        deps.sessions = &sessions;
        deps.services.diagnostics = &diagnostics;
        deps.services.telemetry = &telemetry;
        deps.services.switches.statistics_enabled = true;
        deps.services.switches.skills_enabled = true;
        deps.now_seconds = [] { return std::int64_t{1'700'000'000}; };
    }

    void post(const std::string& session, const std::string& body, st::GameplayState* account = nullptr,
              const std::string& account_id = "hunter") {
        gp::HeartbeatContext context;
        context.state = account != nullptr ? account : state.get();
        context.session_id = server::SessionId::parse_any_case(session);
        context.account_id = account_id;
        const server::HeaderList headers = {{"X-Qrn-Session", session}};
        if (gp::heartbeat_with_context(deps, host(), PATH, headers, body, context, nullptr).status != 200) std::abort();
    }

    bool accepted = false;
    void bare_commit() {
        state->commit_domains(
            {{"settings", st::settings_domain_with_license(st::empty_settings_domain(), Value(accepted = !accepted))}});
    }

    TempFolder folder;
    brackmoor::devdata::CorpusWriter writer;
    std::unique_ptr<server::ContractStore> contracts;
    server::IssuedSessions issued{server::IssuedSessionsOptions{}};
    gp::GameplaySessions sessions;
    server::progression::ProgressionDiagnostics diagnostics;
    server::progression::HarvestTelemetryCache telemetry;
    std::unique_ptr<st::GameplayState> state;
    gp::HeartbeatDependencies deps;
};

void BM_HarvestHeartbeatOnALongLivedAccount(benchmark::State& bench) {
    Service service(true);
    const std::string session = brackmoor::bench::session_id(900000);
    service.issued.remember_issued_session(*server::SessionId::parse_any_case(session));
    std::int64_t individual = 0;
    Clock::duration heartbeats{};
    Clock::duration bare{};
    for (auto _ : bench) {
        const std::string body = R"({"events":[{"event":3,"extended_species":51,"individual":)" +
                                 std::to_string(++individual) + "}]}";
        const auto start = Clock::now();
        service.post(session, body);
        const auto posted = Clock::now();
        service.bare_commit();
        const auto committed = Clock::now();
        heartbeats += posted - start;
        bare += committed - posted;
        bench.SetIterationTime(std::chrono::duration<double>(posted - start).count());
    }
    bench.counters["bytes"] = static_cast<double>(fs::file_size(service.state->path()));
    bench.counters["bare_ms"] =
        std::chrono::duration<double, std::milli>(bare).count() / static_cast<double>(bench.iterations());
    bench.counters["ratio"] = std::chrono::duration<double>(heartbeats) / std::chrono::duration<double>(bare);
}
BENCHMARK(BM_HarvestHeartbeatOnALongLivedAccount)->Iterations(8)->Unit(benchmark::kMillisecond)->UseManualTime();

// 1,024 events: hits of 64 animals and world shots, plus the movement fields.
std::string hits_and_movement(int round) {
    std::string events;
    for (int i = 0; i < 1024; ++i) {
        if (!events.empty()) events += ",";
        const std::string shot = std::to_string(round * 10000 + i);
        if (i % 4 == 3) {
            events += R"({"event":21,"shot_id":)" + shot + R"(,"weapon_id":77,"ammunition_id":12})";
        } else {
            events += R"({"event":1,"has_license":true,"population_key":"Demo Ridge 4","ammunition_id":12,)"
                      R"("animal_state":2,"distance_cms":4520,"individual":)" + std::to_string(1 + i % 64) +
                      R"(,"location":3,"object_type":1,"organ1":4,"organ2":0,"pose":2,"shot_id":)" + shot +
                      R"(,"species":52,"weapon_id":77,"player_x":-120,"player_y":15,"player_z":33,)"
                      R"("x":-90,"y":14,"z":80,"scope_id":-1})";
        }
    }
    return R"({"events":[)" + events + R"(],"xpos":)" + std::to_string(round) + R"(,"ypos":2,"zpos":3,"time_of_day":600})";
}

void BM_HitsAndMovementHeartbeat(benchmark::State& bench) {
    Service service(false);
    int round = 0;
    Clock::duration first{};
    Clock::duration resent{};
    Clock::duration bare{};
    Clock::duration parse{};
    for (auto _ : bench) {
        // A session per round: the telemetry cache keeps at most 64 shots
        // of one animal, and these rounds would pass that on one session.
        const std::string body = hits_and_movement(++round);
        const std::string session = brackmoor::bench::session_id(round);
        service.issued.remember_issued_session(*server::SessionId::parse_any_case(session));
        const auto start = Clock::now();
        service.post(session, body);
        const auto sent = Clock::now();
        service.post(session, body);  // the resend: every credit stands
        const auto again = Clock::now();
        service.bare_commit();
        const auto committed = Clock::now();
        benchmark::DoNotOptimize(json::parse(body));
        const auto parsed = Clock::now();
        first += sent - start;
        resent += again - sent;
        bare += committed - again;
        parse += parsed - committed;
        bench.SetIterationTime(std::chrono::duration<double>(sent - start).count());
    }
    bench.counters["bytes"] = static_cast<double>(hits_and_movement(1).size());
    bench.counters["first_over_bare"] = std::chrono::duration<double>(first) / std::chrono::duration<double>(bare);
    bench.counters["resent_over_parse"] = std::chrono::duration<double>(resent) / std::chrono::duration<double>(parse);
}
BENCHMARK(BM_HitsAndMovementHeartbeat)->Iterations(20)->Unit(benchmark::kMillisecond)->UseManualTime();

// An observation of one animal, and a shot at it.
std::string observation(std::int64_t individual) {
    return R"({"x":1,"y":2,"z":-3,"event":7,"gender":0,"special":0,"species":51,"texture":2,"individual":)" +
           std::to_string(individual) + R"(,"population":1,"weight_grams":3100})";
}
std::string shot(std::int64_t individual, std::int64_t id) {
    return R"({"event":1,"has_license":true,"population_key":"Demo Ridge 4","ammunition_id":12,)"
           R"("animal_state":2,"distance_cms":4520,"individual":)" + std::to_string(individual) +
           R"(,"location":3,"object_type":1,"organ1":4,"organ2":0,"pose":2,"shot_id":)" + std::to_string(id) +
           R"(,"species":52,"weapon_id":77,"player_x":-120,"player_y":15,"player_z":33,)"
           R"("x":-90,"y":14,"z":80,"scope_id":-1})";
}

// One honest hunt per round on a session of its own: four animals observed
// and shot in one heartbeat, their four harvests, and the heartbeat that
// takes a result. Each heartbeat's time is kept; a refused one is counted
// when `refused` is given.
void hunt_rounds(Service& service, int rounds, int first_session, std::vector<double>& took,
                 std::int64_t* refused = nullptr) {
    for (int round = 0; round < rounds; ++round) {
        const std::string session = brackmoor::bench::session_id(first_session + round);
        service.issued.remember_issued_session(*server::SessionId::parse_any_case(session));
        std::string hunt;
        for (std::int64_t animal = 1; animal <= 4; ++animal) {
            hunt += (hunt.empty() ? "" : ",") + observation(animal) + "," + shot(animal, animal);
        }
        std::vector<std::string> bodies = {R"({"events":[)" + hunt + "]}"};
        for (std::int64_t animal = 1; animal <= 4; ++animal) {
            bodies.push_back(R"({"events":[{"event":3,"extended_species":51,"individual":)" + std::to_string(animal) +
                             "}]}");
        }
        bodies.emplace_back("{}");
        for (const std::string& body : bodies) {
            const auto start = Clock::now();
            try {
                service.post(session, body);
            } catch (const std::exception&) {
                if (refused == nullptr) throw;
                ++*refused;
            }
            took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// A heartbeat observing 512 animals, as many as one session may hold.
std::string observations_of_512_animals() {
    std::string many = R"({"events":[)";
    for (std::int64_t animal = 1; animal <= 512; ++animal) many += (animal > 1 ? "," : "") + observation(animal);
    return many + "]}";
}

// The owned document of another account beside the hunter's.
std::unique_ptr<st::GameplayState> another_account(Service& service, const std::string& file, char subject) {
    auto state = std::make_unique<st::GameplayState>(service.folder.path / file, std::string(64, subject));
    state->acquire_ownership();
    return state;
}

// The hunter alone, then beside a client of another account that sends one
// heartbeat of 512 observed animals on a new session after another, so
// the bounds of the whole telemetry cache (2,048 animals) give way all the
// time. Its heartbeats refused as capacity are counted.
void BM_HonestHunterBesideASessionCycler(benchmark::State& bench) {
    constexpr int ROUNDS = 100;
    Service service(false);
    const auto cycler = another_account(service, "cycler.json", 'B');
    st::GameplayState& cycler_state = *cycler;
    const std::string many = observations_of_512_animals();
    std::vector<double> alone;
    std::vector<double> crowded;
    std::int64_t cycles = 0;
    std::int64_t refused = 0;
    for (auto _ : bench) {
        hunt_rounds(service, ROUNDS, 1, alone);
        std::atomic<bool> stop = false;
        std::jthread cycler([&] {
            for (int i = 0; !stop; ++i) {
                const std::string session = brackmoor::bench::session_id(500000 + i);
                service.issued.remember_issued_session(*server::SessionId::parse_any_case(session));
                try {
                    service.post(session, many, &cycler_state, "cycler");
                    ++cycles;
                } catch (const std::exception&) {
                    ++refused;
                }
            }
        });
        hunt_rounds(service, ROUNDS, 1000, crowded);
        stop = true;
        cycler.join();
        bench.SetIterationTime(1);
    }
    bench.counters["alone_p50_ms"] = percentile(alone, 0.5);
    bench.counters["alone_max_ms"] = percentile(alone, 1.0);
    bench.counters["p50_ratio"] = percentile(crowded, 0.5) / percentile(alone, 0.5);
    bench.counters["max_ratio"] = percentile(crowded, 1.0) / percentile(alone, 1.0);
    bench.counters["cycled_sessions"] = static_cast<double>(cycles);
    bench.counters["cycler_refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_HonestHunterBesideASessionCycler)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// The hunter alone, then beside eight clients of one other account, each
// resending a heartbeat of the same 512 observed animals on a session of its
// own: their sessions (4,096 animals, twice the whole cache's bound) stay
// pinned while they wait for the account's writer. Counts the hunter's
// refused heartbeats (none is the aim), the attacker's answered and refused
// ones, and the most animals the cache was seen to hold.
void BM_HonestHunterBesideAPinningAttacker(benchmark::State& bench) {
    constexpr int ROUNDS = 100;
    constexpr int CLIENTS = 8;
    Service service(false);
    const auto attacker = another_account(service, "attacker.json", 'C');
    const std::string many = observations_of_512_animals();
    std::vector<double> times[2];  // alone, crowded
    std::int64_t honest_refused = 0;
    struct {
        std::atomic<std::int64_t> answered = 0;
        std::atomic<std::int64_t> refused = 0;
        std::atomic<std::size_t> most_animals = 0;
    } seen;
    for (auto _ : bench) {
        hunt_rounds(service, ROUNDS, 1, times[0], &honest_refused);
        std::atomic<bool> stop = false;
        std::vector<std::jthread> clients;
        for (int c = 0; c < CLIENTS; ++c) {
            const std::string session = brackmoor::bench::session_id(700000 + c);
            service.issued.remember_issued_session(*server::SessionId::parse_any_case(session));
            clients.emplace_back([&, session] {
                while (!stop) {
                    try {
                        service.post(session, many, attacker.get(), "attacker");
                        ++seen.answered;
                    } catch (const std::exception&) {
                        ++seen.refused;
                    }
                    const std::size_t held = service.telemetry.size();
                    std::size_t most = seen.most_animals.load();
                    while (held > most && !seen.most_animals.compare_exchange_weak(most, held)) {
                    }
                }
            });
        }
        hunt_rounds(service, ROUNDS, 2000, times[1], &honest_refused);
        stop = true;
        clients.clear();
        bench.SetIterationTime(1);
    }
    bench.counters["honest_heartbeats"] = static_cast<double>(times[0].size() + times[1].size());
    bench.counters["honest_refused"] = static_cast<double>(honest_refused);
    bench.counters["attacker_answered"] = static_cast<double>(seen.answered.load());
    bench.counters["attacker_refused"] = static_cast<double>(seen.refused.load());
    bench.counters["most_animals"] = static_cast<double>(seen.most_animals.load());
    bench.counters["p50_ratio"] = percentile(times[1], 0.5) / percentile(times[0], 0.5);
    bench.counters["max_ratio"] = percentile(times[1], 1.0) / percentile(times[0], 1.0);
}
BENCHMARK(BM_HonestHunterBesideAPinningAttacker)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
