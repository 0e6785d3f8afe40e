// The launch bridge on the remote route: the account API on a loopback
// listener, the relay origin set, the stub game held, routed and released
// by the remote route of the launch effects.
#include <gtest/gtest.h>

#include <mutex>

#include "common/crypto.hpp"
#include "launcher/launch/core/thread_list.hpp"
#include "launcher/launch/launch_bridge.hpp"
#include "launcher/launch/remote/remote_world.hpp"
#include "support/recording_http_server.hpp"

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;
using testing::RecordedRequest;
using testing::RecordingHttpServer;
using testing::RemoteWorld;
using testing::ScriptedAnswer;

const std::string CATALOG =
    R"({"client_build":"build-1.0","reserves":[{"id":"reserve.a","name":"Alder","spawns":[{"id":"spawn.a1","name":"North"}]}],"loadouts":[{"id":"loadout.1","name":"Rifle"}],"time_options":[{"id":"time.0900","name":"09:00"}]})";
const std::string TOKEN = "tok_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklm";
constexpr std::string_view ACCOUNT_ORIGIN = "https://community.example.org:8443";
const std::string ACCOUNT_ID = "0123456789abcdef0123456789abcdef";

// Runs the launch bridge with its account API answered by answer() in this process. SetUp first
// redirects the opener and then installs the remote route; bridge() hands over those effects, so a
// test must call it after both. The counters record what the service was asked, while w.actions()
// records what the route asked of its controller.
class RemoteLaunchBridge : public ::testing::Test {
protected:
    void SetUp() override {
        service = std::make_unique<RecordingHttpServer>([this](const RecordedRequest& request) { return answer(request); });
        // The account origin is a public name; its requests reach the listener.
        const PrivateOpener real = w.world.effects().opener;
        const std::string local = "http://127.0.0.1:" + std::to_string(service->port());
        w.world.effects().opener = [real, local](const PrivateRequest& request, double timeout) {
            PrivateRequest redirected = request;
            const std::string origin = std::string(ACCOUNT_ORIGIN);
            if (redirected.url.rfind(origin, 0) == 0) redirected.url = local + redirected.url.substr(origin.size());
            return real(redirected, timeout);
        };
        // Made after the redirecting opener is in place, so the route is given the effects in
        // their final form.
        w.world.effects().remote = std::make_shared<AttestedRemoteRoute>(w.world.effects(), w.seams);
    }
    void TearDown() override {
        // The release has to come before the join: after a failed assertion the stub may still be
        // running, and a launch thread that waits for it would never finish.
        w.world.release_stub();
        join_launch_threads();
    }
    ScriptedAnswer answer(const RecordedRequest& request) {
        // Covers the two counters, which the handler changes while a test may be reading them.
        std::lock_guard lock(mutex);
        const auto json = [](std::string body) {
            return ScriptedAnswer{200, {{"Content-Type", "application/json; charset=utf-8"}}, std::move(body), std::nullopt};
        };
        if (request.target == "/vessaline/v1/catalog") return json(CATALOG);
        // Targets are compared whole, so the longer revoke path does not land here and is not
        // counted as a mint.
        if (request.target == "/vessaline/v1/launch") {
            ++mints;
            return json(R"({"status":"ok","session":")" + crypto::token_hex(20) + R"(","access_token":")" +
                        crypto::token_hex(20) + R"(","refresh_token":")" + crypto::token_hex(20) + "\"}");
        }
        if (request.target == "/vessaline/v1/launch/revoke") {
            ++revokes;
            return json(R"({"status":"ok"})");
        }
        // An unexpected request gets an error answer instead of a silent success.
        return ScriptedAnswer::json(404, R"({"error":"not_found"})");
    }
    std::unique_ptr<LaunchBridge> bridge() {
        LaunchBridgeOptions options;
        options.game_directory = testing::LaunchWorld::GAME_DIRECTORY;
        options.relay_origin = "https://community.example.org";
        return std::make_unique<LaunchBridge>(w.world.resource_root(),
                                              ACCOUNT_ORIGIN, options,
                                              w.world.effects());
    }
    // Counts the controller actions recorded so far that match the name exactly.
    std::size_t count(const std::string& action) {
        const auto a = w.actions();
        return static_cast<std::size_t>(std::count(a.begin(), a.end(), action));
    }

    RemoteWorld w;
    std::unique_ptr<RecordingHttpServer> service;
    std::mutex mutex;
    int mints = 0;
    int revokes = 0;
};

TEST_F(RemoteLaunchBridge, HuntOnTheRemoteRoute) {
    auto b = bridge();
    EXPECT_EQ(b->launch({TOKEN, ACCOUNT_ID, "hunter.one", "Hunter One", std::nullopt, std::nullopt, std::nullopt}),
              (LaunchReply{true, "launching", "Starting the hunt..."}));
    // launch() has already returned "launching" while the work goes on elsewhere, so the test
    // polls: the record file shows that the stub started, the status that the bridge noticed.
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(w.world.stub_record()); }));
    ASSERT_TRUE(testing::eventually([&] { return b->status().status == "running"; }));
    const json::Value record = json::parse(testing::read_whole_file(w.world.stub_record()));
    const json::Array& argv = record.find("argv")->as_array();
    // Entry 0 is the program itself, so the hunt URI is the first real argument; rfind with
    // position 0 is a prefix test.
    EXPECT_EQ(argv.at(1).as_string().rfind("/connect:hunt://", 0), 0u);
    // The route must stay up while the game runs. Stop may appear only after the release below,
    // once and as the last action.
    EXPECT_EQ(count("Stop"), 0u);
    w.world.release_stub();
    ASSERT_TRUE(testing::eventually([&] { return b->status().status == "done"; }));
    EXPECT_EQ(count("Stop"), 1u);
    EXPECT_EQ(w.actions().back(), "Stop");
    std::lock_guard lock(mutex);
    EXPECT_EQ(mints, 1);
    EXPECT_EQ(revokes, 1);
}

TEST_F(RemoteLaunchBridge, StopFailingTwiceEndsCleanupFailed) {
    // Makes each Stop action exit with 1, so the clean-up cannot succeed however often it is
    // tried.
    w.modes(R"({"Stop": "exit 1"})");
    auto b = bridge();
    const AccountSession account(TOKEN, Account(ACCOUNT_ID, "hunter.one", "Hunter One"));
    // The session is handed in ready-made, which is why the service must see no mint request in
    // this test.
    const LaunchSession preissued(std::string(40, '9'), std::string(40, 'b'), std::string(40, 'c'));
    const LaunchReply reply = b->launch_preissued_reply(account, preissued);
    EXPECT_EQ(reply.status, "launching") << reply.message;
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(w.world.stub_record()); }));
    w.world.release_stub();
    ASSERT_TRUE(testing::eventually([&] { return b->status().status == "cleanup-failed"; }));
    // One failed Stop is followed by a single retry, and only then does the status settle on
    // "cleanup-failed".
    EXPECT_EQ(count("Stop"), 2u);
    std::lock_guard lock(mutex);
    EXPECT_EQ(mints, 0);
}

}  // namespace
}  // namespace brackmoor::launcher
