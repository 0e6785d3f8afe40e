// The private account road against the real service program: register, sign
// in, the throttle, the catalogue, a launch and its revocation, and logout,
// over real sockets on 127.0.0.1 and a real account database.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "support/game_calls.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::e2e {
namespace {

using namespace brackmoor::testing;

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Compared as one whole list with the headers left after without_framing, so an extra, missing or
// differently spelled header fails the test just as a wrong value does.
const Headers PRIVATE = {{"Content-Type", "application/json; charset=utf-8"},
                         {"Cache-Control", "no-store"},
                         {"Pragma", "no-cache"},
                         {"X-Content-Type-Options", "nosniff"}};

// Writes the request by hand so that a test controls each header. An empty body leaves out
// Content-Type and an empty bearer leaves out Authorization, while Content-Length is sent even for
// a GET, as 0. "Connection: close" makes each call a one-request connection.
HttpAnswer call(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                const std::string& bearer = "") {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!body.empty()) request += "Content-Type: application/json\r\n";
    if (!bearer.empty()) request += "Authorization: Bearer " + bearer + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return testing::one_shot_exchange(port, request);
}

TEST(PrivateAccountRoad, RegisterSignInLaunchRevokeLogout) {
    testing::TempDir dir;
    // Declared after dir, so it is destroyed first: the service is gone before the folder holding
    // its database is removed.
    RunningService service(account_service_arguments(dir.path()));
    const fs::path data = dir / "data";
    ASSERT_NE(service.port, 0) << service.process.error_output();
    struct stat info {};
    ASSERT_EQ(::stat(data.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions: 0700
    // means the owner alone can list or enter the folder.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((data / "gameplay-state").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const HttpAnswer registered = call(service.port, "POST", "/vessaline/v1/register",
                                       R"({"username":"alice","password":"correct horse battery","display_name":"Alice"})");
    ASSERT_EQ(registered.status, 201) << registered.body;
    EXPECT_EQ(without_framing(registered.headers), PRIVATE);

    const HttpAnswer login =
        call(service.port, "POST", "/vessaline/v1/login", R"({"username":"alice","password":"correct horse battery"})");
    ASSERT_EQ(login.status, 200);
    // Copied into a string of its own because the parsed document is a temporary that ends with
    // this statement. Every later call for alice depends on this one sign-in.
    const std::string bearer = json::parse(login.body).as_object().at("session_token").as_string();

    // Another username: eight failures, then the throttle.
    for (int i = 0; i < 8; ++i) {
        // No account named bob01 is registered here, so these 401s are for an unknown username.
        // They carry the same body as the ended bearer gets after the logout below.
        const HttpAnswer wrong =
            call(service.port, "POST", "/vessaline/v1/login", R"({"username":"bob01","password":"not the password"})");
        EXPECT_EQ(wrong.status, 401);
        EXPECT_EQ(wrong.body, R"({"error":"authentication_failed"})");
    }
    // The loop ran i = 0 to 7, so this identical ninth attempt is the first to be refused with 429
    // instead of 401.
    const HttpAnswer throttled =
        call(service.port, "POST", "/vessaline/v1/login", R"({"username":"bob01","password":"not the password"})");
    EXPECT_EQ(throttled.status, 429);
    EXPECT_EQ(throttled.body, R"({"error":"too_many_requests"})");
    // std::stoll throws when the text does not start with a number, so a missing or date-form
    // Retry-After fails here too, not only a delay below one second.
    EXPECT_GE(std::stoll(throttled.header("Retry-After")), 1);

    const HttpAnswer catalog = call(service.port, "GET", "/vessaline/v1/catalog", "", bearer);
    ASSERT_EQ(catalog.status, 200) << catalog.body;
    // Kept in a variable because the loop below walks inside it; a temporary parsed in the loop
    // header could be gone before the first pass.
    const json::Value payload = json::parse(catalog.body);
    // A set makes the check independent of the order in which the catalogue lists its reserves,
    // yet still fails on one too many or too few.
    std::set<std::string> reserves;
    for (const json::Value& reserve : payload.as_object().at("reserves").as_array()) {
        reserves.insert(reserve.as_object().at("id").as_string());
    }
    EXPECT_EQ(reserves, (std::set<std::string>{"reserve.fenmoor", "reserve.hollow", "reserve.glen", "reserve.crag"}));

    const HttpAnswer launched = call(service.port, "POST", "/vessaline/v1/launch",
                                     R"({"client_build":"preserved-build-1","language":"en_US",)"
                                     R"("reserve_id":"reserve.hollow","spawn_id":"spawn.hollow-lodge",)"
                                     R"("loadout_id":"loadout.fen-rifle","time_id":"time.0900"})",
                                     bearer);
    ASSERT_EQ(launched.status, 200) << launched.body;
    const json::Object tokens = json::parse(launched.body).as_object();
    std::set<std::string> values;
    for (const char* key : {"session", "access_token", "refresh_token"}) {
        const std::string& value = tokens.at(key).as_string();
        EXPECT_TRUE(crypto::is_hex(value, 40, crypto::HexCase::lower)) << key;
        values.insert(value);
    }
    // Equal values would collapse in the set: an access token reused as the refresh token would
    // leave 2.
    EXPECT_EQ(values.size(), 3u);
    const fs::path database = data / "accounts.db";
    // Read from the database file while the service is still running. A null revoked_at_us marks a
    // live session; with the total below also 1, the launch left exactly one row, and it is live.
    EXPECT_EQ(sqlite_first_column(database, "SELECT count(*) FROM game_sessions WHERE revoked_at_us IS NULL"), "1");
    EXPECT_EQ(sqlite_first_column(database, "SELECT count(*) FROM game_sessions"), "1");

    const HttpAnswer revoked = call(service.port, "POST", "/vessaline/v1/launch/revoke",
                                    R"({"session":")" + tokens.at("session").as_string() + "\"}", bearer);
    EXPECT_EQ(revoked.status, 200);
    EXPECT_EQ(sqlite_first_column(database, "SELECT count(*) FROM game_sessions WHERE revoked_at_us IS NULL"), "0");

    EXPECT_EQ(call(service.port, "POST", "/vessaline/v1/logout", "{}", bearer).status, 200);
    // The same request with the same bearer answered 200 earlier, so the logout is what makes the
    // difference.
    const HttpAnswer after = call(service.port, "GET", "/vessaline/v1/catalog", "", bearer);
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(after.body, R"({"error":"authentication_failed"})");

    // The service must have exited before the scan below, so that whatever it writes while
    // shutting down is searched as well.
    service.process.send_signal(SIGTERM);
    EXPECT_EQ(service.process.wait(), 0) << service.process.error_output();
    // Nothing the service wrote carries the bearer or a launch token.
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
        if (!entry.is_regular_file()) continue;
        // With -F the tokens are matched as plain text, and -c prints a count of matching lines
        // even when it is zero. grep's exit status is 1 when nothing matches, so the printed count
        // is judged, not the status.
        const std::string command = "grep -c -F -e '" + bearer + "' -e '" + tokens.at("access_token").as_string() +
                                    "' -e '" + tokens.at("session").as_string() + "' '" + entry.path().string() + "'";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char buffer[32] = {};
        ASSERT_NE(std::fgets(buffer, sizeof buffer, pipe), nullptr);
        ::pclose(pipe);
        EXPECT_EQ(std::string(buffer), "0\n") << entry.path();
    }
}

const std::string LAUNCH = R"({"client_build":"preserved-build-1","language":"en_US",)"
                           R"("reserve_id":"reserve.hollow","spawn_id":"spawn.hollow-lodge",)"
                           R"("loadout_id":"loadout.fen-rifle","time_id":"time.0900"})";

// Launches sent in a loop by four clients under one bearer while that bearer
// logs out: once the logout has answered and every launch has answered, no
// launch that answered 200 connects and no game session of the account is
// live. Each round is another account.
TEST(PrivateAccountRoad, LaunchesRacingALogoutLeaveNoGameSessionLive) {
    testing::TempDir dir;
    RunningService service(account_service_arguments(dir.path()));
    ASSERT_NE(service.port, 0) << service.process.error_output();
    const fs::path database = dir / "data" / "accounts.db";
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string name = "racer" + std::to_string(round);
        ASSERT_EQ(call(service.port, "POST", "/vessaline/v1/register",
                       R"({"username":")" + name + R"(","password":"correct horse battery","display_name":"Racer"})")
                      .status,
                  201);
        const HttpAnswer login = call(service.port, "POST", "/vessaline/v1/login",
                                      R"({"username":")" + name + R"(","password":"correct horse battery"})");
        ASSERT_EQ(login.status, 200);
        const json::Value signed_in = json::parse(login.body);
        const std::string bearer = signed_in.at("session_token").as_string();
        const std::string account = signed_in.at("account").at("id").as_string();

        // guard covers launched, which four clients append to. The threads are declared last, so
        // they are joined before the variables they hold by reference are destroyed.
        std::mutex guard;
        std::vector<std::string> launched;
        std::atomic<bool> logged_out = false;
        std::vector<std::jthread> clients;
        for (int c = 0; c < 4; ++c) {
            clients.emplace_back([&] {
                // Until a launch sent after the logout answered is refused.
                for (;;) {
                    // Read before the launch is sent. If a launch is under way when the logout
                    // answers, its 401 comes with after still false, so the client goes round once
                    // more and sends one that certainly began after the logout.
                    const bool after = logged_out;
                    const HttpAnswer answer = call(service.port, "POST", "/vessaline/v1/launch", LAUNCH, bearer);
                    if (answer.status == 200) {
                        // Taken only once the answer is in, so the requests themselves overlap and
                        // the lock does not put the launches in single file.
                        const std::lock_guard lock(guard);
                        launched.push_back(json::parse(answer.body).at("session").as_string());
                    } else {
                        EXPECT_EQ(answer.status, 401) << answer.body;
                    }
                    if (after && answer.status != 200) return;
                }
            });
        }
        // Waits for four successful launches in total, so the logout lands among running clients
        // with sessions to end. The yield runs after each pass has released the lock, which lets
        // the clients append.
        for (;; std::this_thread::yield()) {
            const std::lock_guard lock(guard);
            if (launched.size() >= 4) break;
        }
        ASSERT_EQ(call(service.port, "POST", "/vessaline/v1/logout", "{}", bearer).status, 200);
        // Set only after the logout has answered; set any earlier, it would let a client stop on a
        // launch that was still racing.
        logged_out = true;
        // Destroying a jthread joins it, so every launch has answered by the next line and
        // launched can be read without the lock.
        clients.clear();
        for (const std::string& session : launched) {
            const HttpAnswer connected =
                testing::http_request(service.port, "POST", testing::game_calls::GAME,
                                      "/json/vur-01-00/Quarn_GameClient/connect", "{}", {{"X-Qrn-Session", session}});
            EXPECT_EQ(connected.status, 401) << session;
        }
        // Also catches a session that was stored although its launch did not answer 200, which the
        // loop above cannot see. The account filter is needed because all rounds share one
        // database.
        EXPECT_EQ(sqlite_first_column(database, "SELECT count(*) FROM game_sessions WHERE revoked_at_us IS NULL "
                                                "AND account_id = '" + account + "'"),
                  "0");
    }
}

}  // namespace
}  // namespace brackmoor::e2e
