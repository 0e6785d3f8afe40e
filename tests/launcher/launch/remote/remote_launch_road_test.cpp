// The remote route end to end: the launch bridge against the real
// brackmoor-compat (its account database in a temp folder) reached under a
// public account origin, the stub game held, routed and released by the
// remote route with the stand-in controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/json/reader.hpp"
#include "launcher/launch/core/thread_list.hpp"
#include "launcher/launch/launch_bridge.hpp"
#include "launcher/launch/private_api/client.hpp"
#include "launcher/launch/remote/remote_world.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;
using testing::RemoteWorld;

constexpr std::string_view ACCOUNT_ORIGIN = "https://community.example.org:8443";

// The length is checked first, then the search for any character outside the set has to find
// nothing; uppercase digits are refused.
bool is_lower_hex40(const std::string& text) {
    return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Uses a real service process with its own database instead of scripted answers. The set-up order
// matters: start the service, redirect the opener to its port, wrap the process seam, build the
// route from both, then register the account through the redirected opener. The tests can then
// compare what the launcher reports with what the service stored.
class RemoteLaunchRoad : public ::testing::Test {
protected:
    void SetUp() override {
        service.emplace(testing::account_service_arguments(service_dir.path()));
        // Port 0 means the service did not come up. The assertion ends SetUp, and the test body is
        // then skipped, so nothing runs against a missing port.
        ASSERT_NE(service->port, 0) << service->process.error_output();
        // The account origin is a public name; its requests reach the service.
        const PrivateOpener real = w.world.effects().opener;
        const std::string local = "http://127.0.0.1:" + std::to_string(service->port);
        w.world.effects().opener = [real, local](const PrivateRequest& request, double timeout) {
            PrivateRequest redirected = request;
            const std::string origin = std::string(ACCOUNT_ORIGIN);
            // The origin includes port 8443, so a URL on the same host without that port is not
            // redirected.
            if (redirected.url.rfind(origin, 0) == 0) redirected.url = local + redirected.url.substr(origin.size());
            return real(redirected, timeout);
        };
        // Keep the held process to read its record after the hunt.
        const auto create = w.seams.create_suspended;
        // Passes the call on unchanged and keeps a second reference to the process, so its
        // argument record can be read while the hunt runs. It must be replaced before the route is
        // built from the seams.
        w.seams.create_suspended = [this, create](const fs::path& executable, const std::vector<std::string>& arguments,
                                                  const fs::path& cwd,
                                                  const std::map<std::string, std::string>& environment) {
            auto process = create(executable, arguments, cwd, environment);
            // The creation may run on a launch thread while the test body reads the pointer.
            std::lock_guard lock(mutex);
            held = process;
            return process;
        };
        w.world.effects().remote = std::make_shared<AttestedRemoteRoute>(w.world.effects(), w.seams);
        // Registers a real account, so the token and id used later are ones that the service
        // issued itself.
        const PrivateServerClient client(PrivateServerEndpoint(ACCOUNT_ORIGIN), w.world.effects().opener);
        account.emplace(client.register_account("hunter.one", "correct horse battery", "Hunter One"));
    }
    void TearDown() override {
        // Lets a stub left over from a failed assertion end first; joining before that could wait
        // forever on a hunt still in progress.
        w.world.release_stub();
        join_launch_threads();
    }
    std::unique_ptr<LaunchBridge> bridge() {
        LaunchBridgeOptions options;
        options.game_directory = testing::LaunchWorld::GAME_DIRECTORY;
        options.relay_origin = "https://community.example.org";
        return std::make_unique<LaunchBridge>(w.world.resource_root(), ACCOUNT_ORIGIN, options, w.world.effects());
    }
    std::size_t count(const std::string& action) {
        const auto a = w.actions();
        return static_cast<std::size_t>(std::count(a.begin(), a.end(), action));
    }
    // Reads the count straight from the service's database. The argument is appended as SQL text,
    // so it is either empty for all rows or a clause that begins with a space.
    int sessions(const std::string& where) {
        return std::stoi(testing::sqlite_first_column(service_dir / "data" / "accounts.db",
                                                  "SELECT count(*) FROM game_sessions" + where));
    }

    testing::TempDir service_dir;
    std::optional<testing::RunningService> service;
    std::optional<AccountSession> account;
    RemoteWorld w;
    std::mutex mutex;
    std::shared_ptr<SuspendedWindowsProcess> held;
};

TEST_F(RemoteLaunchRoad, HuntOnTheDefaultRoute) {
    auto b = bridge();
    const Account& who = account->account();
    EXPECT_EQ(b->launch({account->token(), who.account_id(), who.username(), who.display_name(), std::nullopt,
                         std::nullopt, std::nullopt}),
              (LaunchReply{true, "launching", "Starting the hunt..."}));
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(w.world.stub_record()); }));
    ASSERT_TRUE(testing::eventually([&] { return b->status().status == "running"; })) << b->status().message;
    // While the game runs, exactly one session exists that has not been revoked.
    EXPECT_EQ(sessions(" WHERE revoked_at_us IS NULL"), 1);

    // The game's command line: the hunt URI, then the default graphics switches.
    const json::Value record = json::parse(testing::read_whole_file(w.world.stub_record()));
    const json::Array& argv = record.find("argv")->as_array();
    const std::string uri = argv.at(1).as_string();
    const std::string prefix = "/connect:hunt://" + FirstPartyHosts::defaults().host(HostRole::game_server) + "/";
    // A hard assertion, because the fixed offsets below mean nothing unless the prefix is there.
    ASSERT_EQ(uri.rfind(prefix, 0), 0u) << "no hunt URI";
    const std::string rest = uri.substr(prefix.size());
    // The parts add up to 160 characters: session 0 to 39, "/lang/en_US/access_token/" from 40,
    // access token from 65, "/refresh_token/" from 105, refresh token from 120. Checking the total
    // first keeps each substr in range and rules out trailing text.
    ASSERT_EQ(rest.size(), 40u + 25 + 40 + 15 + 40);
    EXPECT_TRUE(is_lower_hex40(rest.substr(0, 40)));
    EXPECT_EQ(rest.substr(40, 25), "/lang/en_US/access_token/");
    EXPECT_TRUE(is_lower_hex40(rest.substr(65, 40)));
    EXPECT_EQ(rest.substr(105, 15), "/refresh_token/");
    EXPECT_TRUE(is_lower_hex40(rest.substr(120, 40)));
    const auto switches = default_graphics_settings().to_argv();
    // The program and the URI come first, then the switches in their own order; the exact size
    // rules out extra arguments.
    ASSERT_EQ(argv.size(), 2 + switches.size());
    for (std::size_t i = 0; i < switches.size(); ++i) EXPECT_EQ(argv.at(2 + i).as_string(), switches[i]);
    EXPECT_EQ(fs::path(record.find("cwd")->as_string()), w.world.game_host());

    // The launcher's own environment with the three store ids set.
    std::vector<std::string> environment;
    for (const auto& entry : record.find("environment")->as_array()) environment.push_back(entry.as_string());
    for (const char* id : {"SteamAppId=618404", "SteamGameId=618404", "SteamOverlayGameId=618404"}) {
        // A count of exactly 1 also catches a variable that was added next to an inherited one
        // instead of replacing it.
        EXPECT_EQ(std::count(environment.begin(), environment.end(), id), 1) << id;
    }
    for (const char* name : {"PATH", "HOME"}) {
        // A variable that is not set in the test's own environment is skipped, since there is
        // nothing to inherit.
        if (const char* value = std::getenv(name)) {
            const std::string entry = std::string(name) + "=" + value;
            EXPECT_EQ(std::count(environment.begin(), environment.end(), entry), 1) << name;
        }
    }

    // The launcher keeps no copy of the URI: the record holds placeholders.
    {
        // The block ends the lock before the long wait below, as the creation wrapper takes the
        // same mutex.
        std::lock_guard lock(mutex);
        ASSERT_NE(held, nullptr);
        ASSERT_EQ(held->args().size(), argv.size());
        // Starts at 1 because entry 0, the program path, is not redacted; the stub did receive the
        // real values, as the checks above show.
        for (std::size_t i = 1; i < held->args().size(); ++i) EXPECT_EQ(held->args()[i], "<redacted>") << i;
    }

    // Stop is still absent with the game running; after the release it must come once and be the
    // last action.
    EXPECT_EQ(count("Stop"), 0u);
    w.world.release_stub();
    ASSERT_TRUE(testing::eventually([&] { return b->status().status == "done"; })) << b->status().message;
    EXPECT_EQ(count("Stop"), 1u);
    EXPECT_EQ(w.actions().back(), "Stop");
    // One launch session minted and revoked at the service.
    EXPECT_EQ(sessions(""), 1);
    // The row is still there but no longer counts as open, so revoking marks the session with a
    // time and does not delete it.
    EXPECT_EQ(sessions(" WHERE revoked_at_us IS NULL"), 0);
}

}  // namespace
}  // namespace brackmoor::launcher
