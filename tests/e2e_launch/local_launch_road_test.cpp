// The local route end to end: the launch bridge with real children (the
// stub game started as Brackmoor.exe, the stand-in router running from the
// pinned mitmdump path) and the real brackmoor-compat on 127.0.0.1 with
// its account database in a temp folder.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "launcher/launch/core/local_route.hpp"
#include "launcher/launch/core/thread_list.hpp"
#include "launcher/launch/launch_bridge.hpp"
#include "launcher/launch/private_api/client.hpp"
#include "support/child_process.hpp"
#include "support/launch_world.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::launcher {
// Failures show the bridge's answer rather than its bytes.
inline void PrintTo(const LaunchReply& r, std::ostream* os) {
    *os << "{" << r.ok << ", " << r.status << ", " << r.message << "}";
}
inline void PrintTo(const LaunchStatus& s, std::ostream* os) { *os << "{" << s.status << ", " << s.message << "}"; }
}  // namespace brackmoor::launcher

namespace brackmoor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace launcher;
using namespace brackmoor::testing;

bool is_lower_hex40(const std::string& text) {
    return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class LocalLaunchRoad : public ::testing::Test {
protected:
    void SetUp() override {
        service_arguments = account_service_arguments(service_dir.path());
        service = std::make_unique<RunningService>(service_arguments);
        ASSERT_NE(service->port, 0) << service->process.error_output();
        origin = "http://localhost:" + std::to_string(service->port);
        world.install_stub_game();
        world.set_stub_mode("wait");
        const PrivateServerClient client(PrivateServerEndpoint(origin), world.effects().opener);
        account.emplace(client.register_account("hunter.one", "correct horse battery", "Hunter One"));
    }
    void TearDown() override {
        world.release_stub();
        join_launch_threads();
        world.stop_router();
    }

    // The first column of the first row of `sql` on the service's database.
    std::string accounts_query(const std::string& sql) {
        return sqlite_first_column(service_dir / "data" / "accounts.db", sql);
    }
    int revokes() {
        return std::stoi(accounts_query("SELECT count(*) FROM game_sessions WHERE revoked_at_us IS NOT NULL"));
    }
    int mints() { return std::stoi(accounts_query("SELECT count(*) FROM game_sessions")); }

    std::unique_ptr<LaunchBridge> bridge() {
        LaunchBridgeOptions options;
        options.game_directory = LaunchWorld::GAME_DIRECTORY;
        options.diagnostic_sink = [this](const LaunchDiagnosticSnapshot& snapshot) {
            std::lock_guard lock(mutex);
            stages.push_back(snapshot);
        };
        return std::make_unique<LaunchBridge>(world.resource_root(), origin, options, world.effects());
    }
    LaunchReply play(LaunchBridge& bridge) {
        const Account& who = account->account();
        return bridge.launch({account->token(), who.account_id(), who.username(), who.display_name(), std::nullopt,
                              std::nullopt, std::nullopt});
    }
    // The running router's own session (earlier routers' sessions stay in
    // the folder): the one its routing-state.json names.
    json::Value ready_json() {
        const fs::path state = world.routing_dir() / "routing-state.json";
        if (!fs::exists(state)) return {};
        const std::string session = json::parse(testing::read_whole_file(state)).find("sessionId")->as_string();
        return json::parse(testing::read_whole_file(world.routing_dir() / "sessions" / session / "ready.json"));
    }
    bool router_bound() {
        const json::Value ready = ready_json();
        return ready.is_object() && ready.find("bindingActive")->as_bool();
    }
    // Starts a hunt and waits until the router has bound its session.
    std::unique_ptr<LaunchBridge> start_hunt(const std::string& router_mode = "release") {
        world.start_router(service->port, router_mode);
        auto b = bridge();
        EXPECT_EQ(play(*b), (LaunchReply{true, "launching", "Starting the hunt..."}));
        EXPECT_TRUE(testing::eventually([&] { return fs::exists(world.stub_record()); }));
        EXPECT_TRUE(testing::eventually([&] { return router_bound(); }));
        return b;
    }

    testing::TempDir service_dir;
    std::vector<std::string> service_arguments;
    std::unique_ptr<RunningService> service;
    std::string origin;
    std::optional<AccountSession> account;
    LaunchWorld world;
    std::mutex mutex;
    std::vector<LaunchDiagnosticSnapshot> stages;
};

TEST_F(LocalLaunchRoad, HuntRunsAndCleansUp) {
    auto b = start_hunt();
    EXPECT_EQ(b->status(), (LaunchStatus{"running", "The hunt is running."}));

    const json::Value record = json::parse(testing::read_whole_file(world.stub_record()));
    const json::Array& argv = record.find("argv")->as_array();
    const std::string uri = argv.at(1).as_string();
    const std::string prefix = "/connect:hunt://" + FirstPartyHosts::defaults().host(HostRole::game_server) + "/";
    ASSERT_EQ(uri.rfind(prefix, 0), 0u);
    const std::string rest = uri.substr(prefix.size());
    ASSERT_EQ(rest.size(), 40u + 25 + 40 + 15 + 40);
    const std::string session = rest.substr(0, 40);
    EXPECT_TRUE(is_lower_hex40(session));
    EXPECT_EQ(rest.substr(40, 25), "/lang/en_US/access_token/");
    EXPECT_TRUE(is_lower_hex40(rest.substr(65, 40)));
    EXPECT_EQ(rest.substr(105, 15), "/refresh_token/");
    EXPECT_TRUE(is_lower_hex40(rest.substr(120, 40)));
    const auto switches = default_graphics_settings().to_argv();
    ASSERT_EQ(argv.size(), 2 + switches.size());
    for (std::size_t i = 0; i < switches.size(); ++i) EXPECT_EQ(argv.at(2 + i).as_string(), switches[i]);
    std::vector<std::string> steam;
    for (const auto& entry : record.find("environment")->as_array()) {
        if (entry.as_string().rfind("Steam", 0) == 0) steam.push_back(entry.as_string());
    }
    std::sort(steam.begin(), steam.end());
    EXPECT_EQ(steam, (std::vector<std::string>{"SteamAppId=618404", "SteamGameId=618404", "SteamOverlayGameId=618404"}));
    std::vector<std::int64_t> fds;
    for (const auto& fd : record.find("descriptors")->as_array()) fds.push_back(fd.as_int64());
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(fs::path(record.find("cwd")->as_string()), world.game_host());

    world.release_stub();
    ASSERT_TRUE(testing::eventually([&] { return b->status().status == "done"; }));
    // The service minted one launch session and holds it revoked.
    EXPECT_EQ(mints(), 1);
    EXPECT_EQ(revokes(), 1);
    const json::Value ready = ready_json();
    EXPECT_FALSE(ready.find("bindingActive")->as_bool());
    EXPECT_EQ(ready.find("bindingGeneration")->as_int64(), 1);

    // One request, its proof checked by python3's hmac.
    const std::string requests = world.router_requests();
    ASSERT_EQ(std::count(requests.begin(), requests.end(), '\n'), 1);
    const json::Value request = json::parse(requests);
    const std::string script = "import hmac, hashlib, json, sys\n"
                               "doc = json.loads(sys.stdin.read())\n"
                               "msg = '\\0'.join(['" + std::string(BINDING_RESET_REQUEST_TAG) + "', '" +
                               ready.find("nonceSha256")->as_string() +
                               "', doc['challenge'], str(doc['expectedBindingGeneration'])]).encode()\n"
                               "ok = doc['proof'] == hmac.new(b'" + session +
                               "', msg, hashlib.sha256).hexdigest().upper()\n"
                               "print('ok' if ok and doc['expectedBindingGeneration'] == 0 else 'bad')\n";
    testing::write_host_file(world.tree().temp() / "check.py", script);
    testing::write_host_file(world.tree().temp() / "request.json", requests);
    FILE* pipe = ::popen(("python3 " + (world.tree().temp() / "check.py").string() + " < " +
                          (world.tree().temp() / "request.json").string())
                             .c_str(),
                         "r");
    ASSERT_NE(pipe, nullptr);
    char line[16] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    EXPECT_TRUE(read);
    EXPECT_EQ(std::string(line), "ok\n");

    std::lock_guard lock(mutex);
    ASSERT_EQ(stages.size(), 4u);
    EXPECT_EQ(stages[2].fields().return_code_class, "zero");
    EXPECT_EQ(stages[3].fields().terminal_stage, "finalized");
    EXPECT_EQ(stages[3].fields().cleanup_outcome, "succeeded");
}

TEST_F(LocalLaunchRoad, SecondLaunchIsBusy) {
    auto b = start_hunt();
    EXPECT_EQ(play(*b).status, "busy");
    const LaunchSession preissued(std::string(40, '9'), std::string(40, 'b'), std::string(40, 'c'));
    EXPECT_EQ(b->launch_preissued_reply(*account, preissued).status, "busy");
    world.release_stub();
    EXPECT_TRUE(testing::eventually([&] { return b->status().status == "done"; }, std::chrono::seconds(20)))
        << b->status().message << " requests=" << world.router_requests() << " ready=" << json::to_compact_json(ready_json())
        << " revokes=" << revokes();
}

TEST_F(LocalLaunchRoad, SecondProcessHoldsTheGuard) {
    world.start_router(service->port);
    // Another process holds the guard.
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    const fs::path lock = world.config().game_launch_guard_file(world.effects());
    const pid_t holder = testing::start_child([&](auto ready) {
        auto guard = acquire_game_launch_guard(lock);
        ready();
        char c;
        (void)::read(release[0], &c, 1);
    });
    auto b = bridge();
    EXPECT_EQ(play(*b), (LaunchReply{false, "error", "Another preserved game launch is already active."}));
    EXPECT_EQ(b->status(), (LaunchStatus{"idle", "Another preserved game launch is already active."}));
    EXPECT_FALSE(fs::exists(world.stub_record()));
    ASSERT_EQ(::write(release[1], "x", 1), 1);
    EXPECT_TRUE(testing::exited_cleanly(holder));
    ::close(release[0]);
    ::close(release[1]);

    // A Brackmoor.exe left running by a crashed launcher.
    auto orphan = platform::PidfdProcess::spawn({(world.game_host() / "Brackmoor.exe").string()},
                                                {world.tree().temp(), -1, -1, -1, std::nullopt});
    testing::write_host_file(world.tree().temp() / "stub-game-mode", "wait");
    EXPECT_EQ(play(*b), (LaunchReply{false, "error", "Another preserved game process is already running."}));
    testing::write_host_file(world.tree().temp() / "stub-game-release", "");
    orphan.wait_for(std::chrono::seconds(60));

    // The started record keeps only placeholders after the executable.
    const LaunchSession session(std::string(40, 'a'), std::string(40, 'b'), std::string(40, 'c'));
    auto game = std::dynamic_pointer_cast<LocalGameProcess>(start_game_process(b->config(), session, world.effects()));
    ASSERT_NE(game, nullptr);
    const auto args = game->process()->arguments();
    ASSERT_GE(args.size(), 2u);
    for (std::size_t i = 1; i < args.size(); ++i) EXPECT_EQ(args[i], std::string(REDACTED_GAME_ARGUMENT));
    EXPECT_EQ(game->held_guard()->closed(), false);
    world.release_stub();
    game->wait();
    EXPECT_TRUE(testing::eventually([&] { return game->held_guard() == nullptr; }));
}

TEST_F(LocalLaunchRoad, ACleanupFailureSaysWhatToDo) {
    for (const bool service_stops : {false, true}) {
        SCOPED_TRACE(service_stops ? "service stops" : "router rejects");
        if (service_stops) {
            TearDown();
            fs::remove(world.stub_record());
            fs::remove(world.game_host() / "stub-game-release");
            fs::remove(world.game_host() / "stub-game-session");
        }
        auto b = start_hunt(service_stops ? "release" : "reject");
        if (service_stops) {
            service->process.send_signal(SIGTERM);
            EXPECT_EQ(service->process.wait(), 0) << service->process.error_output();
        }
        const std::string requests_before = world.router_requests();
        world.release_stub();
        ASSERT_TRUE(testing::eventually([&] { return b->status().status == "cleanup-failed"; }));
        if (service_stops) {
            // Three revokes failed: no release was asked.
            EXPECT_EQ(world.router_requests(), requests_before);
            EXPECT_TRUE(router_bound());
        }
        // The router that refused the release needs routing restarted; a
        // session the stopped service did not end is ended by the next Play
        // once it answers again, and each Play says so meanwhile.
        const std::string said = service_stops
                                     ? "The previous hunt's private game session could not be ended at the private "
                                       "server. Make sure the private server is running, then choose Play again: the "
                                       "launcher ends that session first."
                                     : "Routing must be restarted before launching again.";
        for (int i = 0; i < 2; ++i) EXPECT_EQ(play(*b), (LaunchReply{false, "cleanup-failed", said}));
        b->update_graphics(graphics_preset(GraphicsPreset::LOW));
        EXPECT_EQ(b->config().graphics(), graphics_preset(GraphicsPreset::LOW));
        if (!service_stops) {
            // Routing restarted, as the sentence says: the next Play starts.
            world.stop_router();
            fs::remove(world.stub_record());
            fs::remove(world.game_host() / "stub-game-release");
            fs::remove(world.game_host() / "stub-game-session");
            world.start_router(service->port);
            EXPECT_EQ(play(*b), (LaunchReply{true, "launching", "Starting the hunt..."}));
            ASSERT_TRUE(testing::eventually([&] { return fs::exists(world.stub_record()); }));
            world.release_stub();
            EXPECT_TRUE(testing::eventually([&] { return b->status().status == "done"; }));
        }
    }
}

// The road of a kept session end: the service is down as her hunt ends, so
// its session's end is kept, and each Play meanwhile says so in one
// sentence. Once the service is back she signs out (which ends her game
// sessions there too) and in again; another hunter's Play in between says
// whose end it is and leaves it hers; her own next Play ends it with her new
// sign-in, releases the router's binding and starts the next hunt.
TEST_F(LocalLaunchRoad, AKeptSessionEndIsHersAndHerNextPlayAfterASignOutAndInStartsTheHunt) {
    auto b = start_hunt();
    const std::uint16_t port = service->port;
    service->process.send_signal(SIGTERM);
    ASSERT_EQ(service->process.wait(), 0) << service->process.error_output();
    world.release_stub();
    ASSERT_TRUE(testing::eventually([&] { return b->status().status == "cleanup-failed"; }));
    const std::string kept =
        "The previous hunt's private game session could not be ended at the private server. Make sure the private "
        "server is running, then choose Play again: the launcher ends that session first.";
    EXPECT_EQ(b->status(), (LaunchStatus{"cleanup-failed", kept}));
    EXPECT_EQ(play(*b), (LaunchReply{false, "cleanup-failed", kept}));
    EXPECT_TRUE(router_bound());
    {
        std::lock_guard lock(mutex);
        ASSERT_FALSE(stages.empty());
        // One remedy: the record calls the kept end pending, not a failed
        // cleanup that routing must repair.
        EXPECT_EQ(stages.back().fields().cleanup_outcome, "pending");
    }

    std::vector<std::string> again = service_arguments;
    again.insert(again.end(), {"--port", std::to_string(port)});
    service = std::make_unique<RunningService>(again);
    ASSERT_EQ(service->port, port) << service->process.error_output();
    const PrivateServerClient client(PrivateServerEndpoint(origin), world.effects().opener);
    client.logout(*account);
    EXPECT_EQ(revokes(), 1);  // her sign-out ended her game session at the service

    const AccountSession other = client.register_account("hunter.two", "another horse battery", "Hunter Two");
    const Account& who = other.account();
    EXPECT_EQ(b->launch({other.token(), who.account_id(), who.username(), who.display_name()}),
              (LaunchReply{false, "cleanup-failed",
                           "The previous hunt's private game session was started by a hunter whose sign-in has ended "
                           "since. She signs in and chooses Play: the launcher ends that session first; or restart "
                           "routing, and the next Play starts."}));
    EXPECT_TRUE(router_bound());

    account.emplace(client.login("hunter.one", "correct horse battery"));
    fs::remove(world.stub_record());
    fs::remove(world.game_host() / "stub-game-release");
    fs::remove(world.game_host() / "stub-game-session");
    EXPECT_EQ(play(*b), (LaunchReply{true, "launching", "Starting the hunt..."}));
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(world.stub_record()); }));
    // The router freed the first hunt's binding (generation 1) and bound the new one.
    ASSERT_TRUE(testing::eventually([&] { return router_bound(); }));
    EXPECT_EQ(ready_json().find("bindingGeneration")->as_int64(), 1);
    world.release_stub();
    ASSERT_TRUE(testing::eventually([&] { return b->status().status == "done"; }));
    // No game session of hers is left live at the service (a new one prunes
    // the ended ones, so they are not counted).
    EXPECT_EQ(revokes(), mints());
    EXPECT_FALSE(router_bound());
}

// The other remedy the sentence names: with her sign-in ended, another
// hunter restarts routing, and his next Play starts.
TEST_F(LocalLaunchRoad, AKeptSessionEndOfAnEndedSignInLetsAnotherHuntStartOnceRoutingRestarts) {
    auto b = start_hunt();
    const std::uint16_t port = service->port;
    service->process.send_signal(SIGTERM);
    ASSERT_EQ(service->process.wait(), 0) << service->process.error_output();
    world.release_stub();
    ASSERT_TRUE(testing::eventually([&] { return b->status().status == "cleanup-failed"; }));
    std::vector<std::string> again = service_arguments;
    again.insert(again.end(), {"--port", std::to_string(port)});
    service = std::make_unique<RunningService>(again);
    ASSERT_EQ(service->port, port) << service->process.error_output();
    const PrivateServerClient client(PrivateServerEndpoint(origin), world.effects().opener);
    client.logout(*account);
    const AccountSession other = client.register_account("hunter.two", "another horse battery", "Hunter Two");
    const Account& who = other.account();
    const LaunchRequest his{other.token(), who.account_id(), who.username(), who.display_name()};
    EXPECT_EQ(b->launch(his).status, "cleanup-failed");
    world.stop_router();
    fs::remove(world.stub_record());
    fs::remove(world.game_host() / "stub-game-release");
    fs::remove(world.game_host() / "stub-game-session");
    world.start_router(service->port);
    EXPECT_EQ(b->launch(his), (LaunchReply{true, "launching", "Starting the hunt..."}));
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(world.stub_record()); }));
    world.release_stub();
    EXPECT_TRUE(testing::eventually([&] { return b->status().status == "done"; }));
}

}  // namespace
}  // namespace brackmoor::e2e
