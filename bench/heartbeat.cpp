// The heartbeat pipeline in process with its references measured in the
// same run: a harvest heartbeat on a 10,000-harvest account against one
// bare commit of the same document ("ratio"), and a 1,024-event heartbeat
// of hits and movement, first sent against the bare commit and resent (its
// credits standing) against a strict parse of its bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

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

    void post(const std::string& session, const std::string& body) {
        gp::HeartbeatContext context;
        context.state = state.get();
        context.session_id = server::SessionId::parse_any_case(session);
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

}  // namespace

BENCHMARK_MAIN();
