// A local-route launch through the launch bridge (preflight with the router's
// live identity, mint on a loopback account API, guarded start) up to the
// stub game's first record, against spawning the stub game alone, in the
// same run. Sign-in and the post-exit cleanup are untimed.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "common/crypto.hpp"
#include "launcher/launch/core/thread_list.hpp"
#include "launcher/launch/launch_bridge.hpp"
#include "platform/process_info.hpp"
#include "platform/spawned_process.hpp"
#include "support/launch_world.hpp"
#include "support/recording_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brackmoor;
using namespace brackmoor::launcher;

// Compares the time a full launch needs to reach the stub game's first record with the time a bare
// spawn needs. Both benchmarks start the clock with no record file present, start the stub and
// wait for that file to appear, then stop the clock for cleanup. The launch benchmark puts a
// loopback HTTP server, answered by account_api, behind both the router and the bridge, and reuses
// one world and one bridge for its iterations. Its cleanup has to bring the bridge to rest before
// the next launch.
const std::string CATALOG =
    R"({"client_build":"build-1.0","reserves":[{"id":"reserve.a","name":"Alder","spawns":[{"id":"spawn.a1","name":"North"}]}],"loadouts":[{"id":"loadout.1","name":"Rifle"}],"time_options":[{"id":"time.0900","name":"09:00"}]})";

// Answers by exact request target. A launch calls token_hex anew for each of its three tokens; a
// target not named here still gets a 200 with an ok status.
testing::ScriptedAnswer account_api(const testing::RecordedRequest& request) {
    const auto json = [](std::string body) {
        return testing::ScriptedAnswer{200, {{"Content-Type", "application/json; charset=utf-8"}}, std::move(body), std::nullopt};
    };
    if (request.target == "/vessaline/v1/catalog") return json(CATALOG);
    if (request.target == "/vessaline/v1/launch") {
        return json(R"({"status":"ok","session":")" + crypto::token_hex(20) + R"(","access_token":")" +
                    crypto::token_hex(20) + R"(","refresh_token":")" + crypto::token_hex(20) + "\"}");
    }
    return json(R"({"status":"ok"})");
}

void BM_SpawnStubAlone(benchmark::State& state) {
    testing::LaunchWorld world;
    world.install_stub_game();
    const std::string exe = (world.game_host() / "Brackmoor.exe").string();
    for (auto _ : state) {
        // A record left from the previous round would end the wait below at once. Removing a file
        // that is not there is no error, so the first round needs no special case.
        fs::remove(world.stub_record());
        platform::SpawnOptions options;
        options.working_directory = world.game_host();
        auto stub = platform::SpawnedProcess::start({exe, "/connect:hunt://x/" + std::string(40, 'a')}, options);
        testing::eventually([&] { return fs::exists(world.stub_record()); });
        state.PauseTiming();
        stub->wait();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SpawnStubAlone)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_LaunchToFirstRecord(benchmark::State& state) {
    // Declared first and so destroyed last: the router and the bridge are given its port and must
    // not outlive it.
    testing::RecordingHttpServer service(account_api);
    testing::LaunchWorld world;
    world.install_stub_game();
    world.set_stub_mode("wait");
    world.start_router(service.port());
    LaunchBridgeOptions options;
    options.game_directory = testing::LaunchWorld::GAME_DIRECTORY;
    LaunchBridge bridge(world.resource_root(), "http://localhost:" + std::to_string(service.port()), options,
                        world.effects());
    const LaunchRequest request{"tok_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklm", "0123456789abcdef0123456789abcdef",
                                "hunter.one", "Hunter One", std::nullopt, std::nullopt, std::nullopt};
    // Reads ready.json of the first session folder it meets and looks for the exact text, without
    // spaces around the colon. An empty sessions folder counts as not bound yet.
    const auto bound = [&] {
        for (const auto& entry : fs::directory_iterator(world.routing_dir() / "sessions")) {
            return testing::read_whole_file(entry.path() / "ready.json").find("\"bindingActive\":true") != std::string::npos;
        }
        return false;
    };
    for (auto _ : state) {
        const LaunchReply reply = bridge.launch(request);
        if (!reply.ok) {
            state.SkipWithError(reply.message.c_str());
            // Leaving the loop early is allowed after SkipWithError, and the join below still
            // runs.
            break;
        }
        testing::eventually([&] { return fs::exists(world.stub_record()); });
        state.PauseTiming();
        // The session has to be bound before the stub is released, or the game could end while the
        // launch is still being set up.
        testing::eventually(bound);
        world.release_stub();
        // Waits until the status is neither running nor finalizing, so that the next launch does
        // not overlap this one's cleanup.
        testing::eventually([&] { return bridge.status().status != "running" && bridge.status().status != "finalizing"; });
        fs::remove(world.stub_record());
        fs::remove(world.game_host() / "stub-game-release");
        fs::remove(world.game_host() / "stub-game-session");
        state.ResumeTiming();
    }
    // Runs while bridge, world and service are still alive, since the launch threads may be using
    // them.
    join_launch_threads();
}
BENCHMARK(BM_LaunchToFirstRecord)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
