// The installed launcher with the service on the same machine, its gameplay
// state in the launcher's own account-state folder, and the relay stand-in
// in front of it: hunters sign in through the render gate (the window in
// headless Chromium), one hunts through the service's heartbeat, and the
// profile tabs and the support routes answer as the pages ask for them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/ascii.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "installed_release.hpp"
#include "launcher/native_update.hpp"
#include "launcher/remote_web_payload/foundation.hpp"
#include "launcher/remote_web_payload/selection.hpp"
#include "support/https_test_server.hpp"
#include "support/hunt_road.hpp"
#include "support/relay_stand_in.hpp"
#include "support/service_process.hpp"

namespace brackmoor::testing {
namespace {

namespace rwp = launcher::remote_web_payload;
namespace nu = launcher::native_update;
using json::Value;

// A Windows path of the release under this copy's drive tree.
fs::path on_drive(const InstalledCopy& copy, std::string_view windows_path) {
    std::string relative(windows_path.substr(3));  // after "C:\"
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return copy.drive / std::string(1, windows_path[0]) / relative;
}

// The gate's port from the window's load record; 0 before it loaded.
int gate_port(const fs::path& record) {
    const std::string prefix = "loaded http://127.0.0.1:";
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(prefix)) return std::atoi(line.c_str() + prefix.size());
    }
    return 0;
}

struct Hunter {
    std::string name;
    std::string display;
    std::string cookie;
    std::string bearer;  // the hunter's own sign-in at the service (the game's)
    std::int64_t user_id = 0;
};

class OwnProfileEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(copy.installed()) << "the release is not installed: run make test";
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    std::set<pid_t> service_children;
    void TearDown() override {
        launcher.reset();
        reap_orphans(service_children);
    }

    // The service with the launcher's account-state folder as its gameplay
    // state root, as the README tells a player running both to start it.
    void start() {
        std::vector<std::string> arguments = hunt_road::hunt_arguments(copy.dir.path() / "service");
        arguments.insert(arguments.end(), {"--trusted-proxy", RELAY_SOURCE_ADDRESS, "--trophy-lodge-enabled",
                                           "--profiles-enabled", "--gameplay-state-root", state_folder().string()});
        service = std::make_unique<RunningService>(arguments);
        ASSERT_NE(service->port, 0) << service->process.error_output();
        relay = std::make_unique<RelayStandIn>("127.0.0.1", service->port);
        service_children = own_children();
        serve_repository(server, rwp::REPOSITORY_PREFIX, "ui");
        serve_repository(server, nu::REPOSITORY_PREFIX, "native-current");

        std::map<std::string, std::string> env = copy.environment();
        env["BRACKMOOR_LAUNCHER_TEST_HEADLESS"] = "1";
        env["BRACKMOOR_LAUNCHER_TEST_WEBVIEW_RECORD"] = webview_record.string();
        env["BRACKMOOR_LAUNCHER_TEST_CA_FILE"] = server.ca_file().string();
        env["BRACKMOOR_LAUNCHER_TEST_CONNECT_TO"] = server.connect_to();
        env["BRACKMOOR_LAUNCHER_TEST_ACCOUNT_ORIGIN"] = "http://127.0.0.1:" + std::to_string(service->port);
        env["BRACKMOOR_LAUNCHER_TEST_RELAY_ORIGIN"] = relay->origin();
        launcher = std::make_unique<InstalledLauncher>(copy.executable, std::vector<std::string>{}, env,
                                                       copy.dir.path(), "profile");
        ASSERT_TRUE(eventually_installed([&] { return gate_port(webview_record) != 0 || launcher->poll(); }));
        ASSERT_FALSE(launcher->poll()) << launcher->standard_error();
        port = gate_port(webview_record);
    }

    fs::path state_root() const {
        return on_drive(copy, TEST_RELEASE_LOCALAPPDATA) / "BrackmoorVeltaneVessaline" / "launcher-web";
    }
    fs::path state_folder() const { return state_root() / "account-state"; }
    fs::path game_folder() const {
        return on_drive(copy, std::string(TEST_RELEASE_PROGRAMFILES) + "\\Brackmoor Veltane Vessaline\\game");
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

    WireResponse gate(const std::string& method, const std::string& target, const std::string& cookie,
                      const std::string& body = "", const std::string& content_type = "") {
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\nOrigin: " + origin() + "\r\n";
        if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
        if (!content_type.empty()) request += "Content-Type: " + content_type + "\r\n";
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return one_shot_exchange(static_cast<std::uint16_t>(port), request);
    }
    Value page(const Hunter& hunter, const std::string& path, const std::string& form) {
        const WireResponse answer = gate("POST", path, hunter.cookie, form, "application/x-www-form-urlencoded");
        EXPECT_EQ(answer.status, 200) << path << " " << form << " " << answer.body;
        return answer.status == 200 ? json::parse(answer.body) : Value();
    }

    // Registered at the service; signed in through the gate's page route; the
    // game's own sign-in and the id the game's connect shows.
    Hunter sign_up(const std::string& name, const std::string& display) {
        Hunter hunter{name, display, "", "", 0};
        const std::string credentials = R"({"username":")" + name + R"(","password":"correct horse battery")";
        EXPECT_EQ(hunt_road::private_call(service->port, "/vessaline/v1/register",
                                          credentials + R"(,"display_name":")" + display + "\"}")
                      .status,
                  201);
        const WireResponse signed_in = gate("POST", "/_auth/login", "", credentials + "}", "application/json");
        EXPECT_EQ(signed_in.status, 200) << signed_in.body;
        const std::string set_cookie = signed_in.header("Set-Cookie");
        hunter.cookie = set_cookie.substr(0, set_cookie.find(';'));
        EXPECT_TRUE(hunter.cookie.starts_with("bvx_session=")) << set_cookie;
        const WireResponse login = hunt_road::private_call(service->port, "/vessaline/v1/login", credentials + "}");
        EXPECT_EQ(login.status, 200) << login.body;
        hunter.bearer = json::parse(login.body).at("session_token").as_string();
        return hunter;
    }

    std::int64_t game_user_id(const Hunter& hunter) {
        const std::string session = hunt_road::launch(service->port, hunter.bearer);
        return hunt_road::connect(service->port, session).at("account").at("user_id").as_int64();
    }

    // The launcher record's own id, set as another account's id at the
    // service would be.
    void set_local_id(const std::string& name, std::int64_t id) {
        const fs::path file = state_root() / "launcher-store.json";
        Value document = json::parse(read_text(file));
        document.as_object().at("accounts").as_object().at(name).as_object().insert_or_assign("id", id);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << json::to_compact_json(document);
    }

    InstalledCopy copy;
    HttpsTestServer server{std::string(rwp::WEB_UI_REPOSITORY.host())};
    fs::path webview_record = copy.dir.path() / "webview.record";
    std::unique_ptr<RunningService> service;
    std::unique_ptr<RelayStandIn> relay;
    std::unique_ptr<InstalledLauncher> launcher;
    int port = 0;
};

std::size_t harvest_count(const Value& history) {
    std::size_t n = 0;
    for (const Value& hunt : history.at("hunts").as_array()) n += hunt.at("harvests").as_array().size();
    return n;
}

TEST_F(OwnProfileEndToEnd, ProfileTabsAndSupportOfASignedInHunter) {
    start();
    ASSERT_NE(port, 0);
    Hunter alice = sign_up("alice", "Alice of Fenmarch");
    Hunter bob = sign_up("bob", "Bob Underbank");
    const std::int64_t bob_user = game_user_id(bob);
    // Alice's launcher record id names Bob at the service.
    set_local_id("alice", bob_user);

    // Alice hunts once, through the service's heartbeat.
    const std::string session = hunt_road::launch(service->port, alice.bearer);
    alice.user_id = hunt_road::connect(service->port, session).at("account").at("user_id").as_int64();
    hunt_road::heartbeat_ok(service->port, session, hunt_road::hunt_body());
    hunt_road::heartbeat_ok(service->port, session, hunt_road::harvest_body());
    hunt_road::heartbeat_ok(service->port, session, "{}");
    ASSERT_NE(alice.user_id, bob_user);

    struct Tabs {
        Value model, history, best, expedition, achievements;
    };
    const auto tabs = [&](const Hunter& hunter) {
        Tabs out;
        out.model = page(hunter, "/v1/Public_user/getByHostname", "hostname=" + hunter.name);
        const std::string user = "user_id=" + out.model.at("id").integer_text();
        out.history = page(hunter, "/v1/Public_user/hunt_history", user + "&season_no=0");
        out.best = page(hunter, "/v1/Leaderboard/personal", user + "&season_no=0");
        out.expedition = page(hunter, "/v1/Public_user/expedition", user);
        out.achievements = page(hunter, "/v1/Achievement/stats", "");
        return out;
    };
    const Tabs mine = tabs(alice);
    EXPECT_EQ(mine.model.at("id"), Value(alice.user_id)) << json::to_compact_json(mine.model);
    EXPECT_EQ(harvest_count(mine.history), 1u) << json::to_compact_json(mine.history);
    EXPECT_EQ(mine.best.at("records").as_array().size(), 1u) << json::to_compact_json(mine.best);
    ASSERT_EQ(mine.expedition.at("kills").as_array().size(), 1u) << json::to_compact_json(mine.expedition);
    const Tabs theirs = tabs(bob);
    EXPECT_EQ(theirs.model.at("id"), Value(bob_user)) << json::to_compact_json(theirs.model);
    EXPECT_EQ(harvest_count(theirs.history), 0u) << json::to_compact_json(theirs.history);
    EXPECT_TRUE(theirs.best.at("records").as_array().empty()) << json::to_compact_json(theirs.best);
    EXPECT_TRUE(theirs.expedition.at("kills").as_array().empty()) << json::to_compact_json(theirs.expedition);
    EXPECT_NE(mine.achievements, theirs.achievements);

    // The document-backed bodies read the co-located folder.
    const WireResponse health = gate("GET", "/_bridge/health", alice.cookie);
    ASSERT_EQ(health.status, 200);
    EXPECT_EQ(json::parse(health.body).at("state_folder"), Value(true)) << health.body;
    const WireResponse history = gate("GET", "/_profile/hunt-history", alice.cookie);
    ASSERT_EQ(history.status, 200);
    EXPECT_EQ(json::parse(history.body).at("totals").at("harvests"), Value(1)) << history.body;

    // Support: the signed-in home, and a bundle whose game log names Alice
    // and holds a bearer, neither of which the unpacked bundle holds.
    const WireResponse home = gate("GET", "/_support/home", alice.cookie);
    ASSERT_EQ(home.status, 200);
    EXPECT_EQ(json::parse(home.body).at("title").as_string(), "Welcome back, " + alice.display) << home.body;
    std::ofstream(game_folder() / "console.log", std::ios::binary)
        << "hunter alice joined as " << alice.display << "\nPOST /v1/Me/me Authorization: Bearer " << alice.bearer
        << "\n\xff\xfe\x01 ALICE \xc3\n";
    const WireResponse exported = gate("POST", "/_support/bundle", alice.cookie);
    ASSERT_EQ(exported.status, 200) << exported.body;
    const std::string filename = json::parse(exported.body).at("filename").as_string();
    std::optional<fs::path> bundle;
    for (const auto& e : fs::recursive_directory_iterator(copy.drive)) {
        if (e.is_regular_file() && e.path().filename() == filename) bundle = e.path();
    }
    ASSERT_TRUE(bundle);
    const fs::path unpacked = copy.dir.path() / "unpacked";
    const std::string command = "python3 -c 'import sys,zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' '" +
                                bundle->string() + "' '" + unpacked.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string everything;
    for (const auto& e : fs::recursive_directory_iterator(unpacked)) {
        if (e.is_regular_file()) everything += read_text(e.path());
    }
    ASSERT_NE(everything.find("gameLogs"), std::string::npos);
    const std::string folded = ascii::to_lower(everything);
    for (const std::string& secret : {std::string("alice"), ascii::to_lower(alice.display), ascii::to_lower(alice.bearer)}) {
        EXPECT_EQ(folded.find(secret), std::string::npos) << secret << "\n" << everything;
    }
}

}  // namespace
}  // namespace brackmoor::testing
