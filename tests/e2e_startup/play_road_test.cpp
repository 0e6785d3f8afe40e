// The Play road on the installed launcher: start-up builds the render-gate
// child with its own arguments, the page's routes sign in and play against
// the real brackmoor-compat, the release's stub game starts through the
// local route (the stand-in router running from the pinned mitmdump path),
// and its end is cleaned up at the service. The page is driven twice: over
// HTTP as its scripts call the gate, and by clicks in the window itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "installed_release.hpp"
#include "launcher/launch/core/launch_effects.hpp"
#include "launcher/launch/private_api/client.hpp"
#include "launcher/shell/remote_web_payload/foundation.hpp"
#include "launcher/shell/remote_web_payload/selection.hpp"
#include "launcher/shell/native_update.hpp"
#include "platform/child_process.hpp"
#include "support/demo_data_rewrite.hpp"
#include "support/game_calls.hpp"
#include "support/service_process.hpp"
#include "support/wire_client.hpp"

namespace brackmoor::testing {
namespace {

namespace rwp = launcher::remote_web_payload;
namespace nu = launcher::native_update;
using json::Value;

const std::string PASSWORD = "correct horse battery";
const std::string GAME_DIRECTORY = std::string(TEST_RELEASE_PROGRAMFILES) + "\\Brackmoor Veltane Vessaline\\game";

// Equal JSON; a failure shows the answer as JSON.
::testing::AssertionResult same_json(const Value& actual, std::string_view expected) {
    if (actual == json::parse(expected)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << json::to_compact_json(actual) << " is not " << expected;
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class PlayRoadEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(copy.installed()) << "the release is not installed: run make test";
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        // The demo data with a lodge the page's lodge tables know.
        const fs::path demo = service_dir / "demo";
        write_demo_data(demo.string());
        demo_data::offer_production_lodge_ids(demo);
        demo_data::rebind_testing_policy(demo);
        // The whole catalogue folder, as `make run` serves it: the store
        // sells a tent, and a pitched tent becomes its owner's spawn.
        service = std::make_unique<RunningService>(std::vector<std::string>{
            "--corpus", demo.string(), "--data-dir", (service_dir / "data").string(), "--catalogues",
            (demo / "catalogues").string()});
        ASSERT_NE(service->port, 0) << service->process.error_output();
        const launcher::PrivateServerClient client(
            launcher::PrivateServerEndpoint("http://127.0.0.1:" + std::to_string(service->port)));
        client.register_account("hunter.one", PASSWORD, "Hunter One");
        serve_repository(server, rwp::REPOSITORY_PREFIX, "ui");
        serve_repository(server, nu::REPOSITORY_PREFIX, "native-current");
        start_router();
        keep = own_children();
    }
    void TearDown() override {
        if (router) {
            router->terminate();
            router->wait_for(std::chrono::seconds(30));
        }
        reap_orphans(keep);
    }

    fs::path drive_path(const std::string& windows) const { return platform::DriveMapper(copy.drive).to_host(windows); }
    fs::path game() const { return drive_path(GAME_DIRECTORY); }
    fs::path preferences() const {
        return drive_path(std::string(TEST_RELEASE_LOCALAPPDATA)) / "BrackmoorVeltaneVessaline" / "launcher" /
               "preferences-v2.json";
    }
    fs::path routing_dir() const {
        return drive_path(std::string(TEST_RELEASE_LOCALAPPDATA)) / "BrackmoorVeltaneVessaline" / "routing";
    }

    // The stand-in router from the pinned mitmdump path, bound to the service.
    void start_router() {
        const fs::path pinned = drive_path(std::string(launcher::ROUTER_EXECUTABLE_PATH));
        fs::create_directories(pinned.parent_path());
        fs::copy_file(copy.resource_root / "router" / "bin" / "mitmdump.exe", pinned);
        fs::permissions(pinned, fs::perms::owner_all);
        router.emplace(platform::PidfdProcess::spawn(
            {pinned.string(), "--drive-root", copy.drive.string(), "--local-app-data",
             std::string(TEST_RELEASE_LOCALAPPDATA), "--port", std::to_string(service->port), "--request-tag",
             std::string(launcher::BINDING_RESET_REQUEST_TAG), "--ack-tag", std::string(launcher::BINDING_RESET_ACK_TAG),
             "--mode", "release", "--bind-file", (game() / "stub-game-session").string(), "--log",
             (copy.dir.path() / "router.log").string()},
            {}));
        ASSERT_TRUE(eventually_installed([&] { return fs::exists(routing_dir() / "routing-state.json") || router->poll(); }));
        ASSERT_FALSE(router->poll());
    }

    std::map<std::string, std::string> environment() const {
        std::map<std::string, std::string> env = copy.environment();
        env["BRACKMOOR_LAUNCHER_TEST_HEADLESS"] = "1";
        env["BRACKMOOR_LAUNCHER_TEST_WEBVIEW_RECORD"] = webview_record.string();
        env["BRACKMOOR_LAUNCHER_TEST_CA_FILE"] = server.ca_file().string();
        env["BRACKMOOR_LAUNCHER_TEST_CONNECT_TO"] = server.connect_to();
        env["BRACKMOOR_LAUNCHER_TEST_ACCOUNT_ORIGIN"] = "http://127.0.0.1:" + std::to_string(service->port);
        return env;
    }

    // The render gate's port, once the window has loaded its page.
    std::optional<int> gate_port() const {
        const std::string prefix = "loaded http://127.0.0.1:";
        for (const std::string& line : lines_of(webview_record)) {
            if (!line.starts_with(prefix) || line.find("/?payload=") == std::string::npos) continue;
            return std::stoi(line.substr(prefix.size()));
        }
        return std::nullopt;
    }

    // One request to the gate as its own page sends it.
    WireResponse page(const std::string& method, const std::string& path, const std::string& body = {},
                      const std::string& type = "application/json", const std::string& extra = {}) const {
        const std::string host = "127.0.0.1:" + std::to_string(port);
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host + "\r\n";
        if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
        if (!body.empty()) request += "Content-Type: " + type + "\r\n";
        request += extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return one_shot_exchange(static_cast<std::uint16_t>(port), request);
    }
    std::string status() const { return json::parse(page("GET", "/_launch/status").body).at("status").as_string(); }

    std::string accounts_query(const std::string& sql) const {
        return sqlite_first_column(service_dir / "data" / "accounts.db", sql);
    }
    // The newest launch session's revocation.
    bool newest_revoked() const {
        return accounts_query("SELECT revoked_at_us IS NOT NULL FROM game_sessions ORDER BY issued_at_us DESC LIMIT 1") ==
               "1";
    }
    int mints() const { return std::stoi(accounts_query("SELECT count(*) FROM game_sessions")); }
    int revokes() const {
        return std::stoi(accounts_query("SELECT count(*) FROM game_sessions WHERE revoked_at_us IS NOT NULL"));
    }

    // The hunter's own tent, bought and pitched in Glen Reach as the game
    // does it: bought in one hunt, delivered at the next connect, placed by
    // that hunt's heartbeat. Answers its GUID.
    std::int64_t pitch_a_tent(const std::string& placement) {
        const auto port = static_cast<std::uint16_t>(service->port);
        const WireResponse login = game_calls::private_call(
            port, "/vessaline/v1/login", R"({"username":"hunter.one","password":")" + PASSWORD + "\"}");
        EXPECT_EQ(login.status, 200) << login.body;
        bearer = json::parse(login.body).at("session_token").as_string();
        const auto hunt = [&](std::string& session) {
            const WireResponse launched = game_calls::private_call(
                port, "/vessaline/v1/launch",
                R"({"client_build":"preserved-build-1","language":"en_US","reserve_id":"reserve.community-test.11",)"
                R"("spawn_id":"spawn.community-test.lodge.1001","loadout_id":"loadout.last-used","time_id":"time.0900"})",
                bearer);
            EXPECT_EQ(launched.status, 200) << launched.body;
            session = json::parse(launched.body).at("session").as_string();
            const WireResponse connected = connect(session);
            EXPECT_EQ(connected.status, 200) << connected.body;
            return json::parse(connected.body);
        };
        std::string session;
        hunt(session);
        const WireResponse bought =
            game_calls::call(port, "api.brackmoor.test", "/v1/Inventory/buy", "item_id=135",
                             {{"X-Qrn-Session", session}, {"Content-Type", "application/x-www-form-urlencoded"}});
        EXPECT_EQ(bought.body, R"({"price":600.0,"success":true})");
        std::string guid;
        const Value delivered = hunt(session);
        for (const Value& row : delivered.at("inventory").at("items").as_array()) {
            if (row.at("item_id") == Value(std::int64_t{135})) guid = row.at("guid").as_string();
        }
        if (guid.empty()) {
            ADD_FAILURE() << "the bought tent was not delivered";
            return 0;
        }
        const WireResponse placed = game_calls::call(
            port, game_calls::GAME, game_calls::HEARTBEAT,
            R"({"events":[{"event":8,"item":")" + guid + R"(","slot":23},{"event":25,"item":")" + guid + "\"," +
                placement + "}]}",
            {{"X-Qrn-Session", session}, {"Content-Type", "application/json"}});
        EXPECT_EQ(placed.status, 200) << placed.body;
        return std::stoll(guid);
    }
    WireResponse connect(const std::string& session) const {
        return game_calls::call(static_cast<std::uint16_t>(service->port), game_calls::GAME,
                                "/json/vur-01-00/Quarn_GameClient/connect", "{}", {{"X-Qrn-Session", session}});
    }
    // The account's catalogue: reserve id and spawn id of every offer.
    std::set<std::pair<std::string, std::string>> offers() const {
        const std::string target = "/vessaline/v1/catalog";
        const WireResponse answer = game_calls::call(static_cast<std::uint16_t>(service->port), "127.0.0.1", target, "",
                                                     {{"Authorization", "Bearer " + bearer}}, "GET");
        EXPECT_EQ(answer.status, 200) << answer.body;
        std::set<std::pair<std::string, std::string>> out;
        const Value catalog = json::parse(answer.body);
        for (const Value& reserve : catalog.at("reserves").as_array()) {
            for (const Value& spawn : reserve.at("spawns").as_array()) {
                out.emplace(reserve.at("id").as_string(), spawn.at("id").as_string());
            }
        }
        return out;
    }

    // One script run in the window's page through the launcher's action
    // FIFO; its settled value from the record.
    Value run_in_page(const std::string& script) {
        const int fifo = ::open(actions.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fifo < 0) {
            ADD_FAILURE() << "the window does not read its actions";
            return Value();
        }
        const std::string line = script + "\n";
        const bool written = ::write(fifo, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(fifo);
        if (!written) {
            ADD_FAILURE() << "the action was not written";
            return Value();
        }
        const std::string prefix = "evaluated " + std::to_string(++actions_sent) + " ";
        std::optional<Value> answer;
        const bool answered = eventually_installed([&] {
            for (const std::string& l : lines_of(webview_record)) {
                if (l.starts_with(prefix)) answer = json::parse(l.substr(prefix.size()));
            }
            return answer.has_value();
        });
        if (!answered) ADD_FAILURE() << "no answer to " << script;
        return answer.value_or(Value());
    }
    // A click on the element with `id`, as a player's.
    void click(const std::string& id) {
        EXPECT_EQ(run_in_page("document.getElementById('" + id + "').click()"), Value()) << id;
    }
    // The page's `count`th answer shown in its <output id>, once shown.
    Value shown(const std::string& id, int count) {
        return run_in_page(
            "new Promise(function (done) { var o = document.getElementById('" + id +
            "'); function check() { if (Number(o.getAttribute('data-count')) < " + std::to_string(count) +
            ") { return false; } done(JSON.parse(o.textContent)); return true; } if (!check()) { new "
            "MutationObserver(check).observe(o, { attributes: true }); } })");
    }

    // The browser's window closes: the launcher ends with 0, and nothing of
    // the game is left.
    void close_window(InstalledLauncher& launcher) {
        std::set<pid_t> browsers;
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = read_text(e.path() / "stat");
            const std::string parent = " " + std::to_string(launcher.pid()) + " ";
            const std::size_t close = stat.rfind(')');
            if (close == std::string::npos || stat.find("(chromium") == std::string::npos) continue;
            if (stat.compare(close + 3, parent.size(), parent) == 0) browsers.insert(std::stoi(name));
        }
        ASSERT_EQ(browsers.size(), 1u);
        ::kill(*browsers.begin(), SIGTERM);
        EXPECT_EQ(launcher.wait(), 0) << launcher.standard_error();
        EXPECT_TRUE(eventually_installed([&] { return own_children(keep).empty(); }, std::chrono::seconds(60)))
            << own_children(keep).size() << " processes left";
    }

    // The stub's record of its start: its arguments.
    std::vector<std::string> game_arguments() const {
        std::vector<std::string> out;
        const Value record = json::parse(read_text(game() / "stub-game-record.json"));
        for (const Value& a : record.at("argv").as_array()) {
            out.push_back(a.as_string());
        }
        return out;
    }
    void end_game() const {
        const fs::path release = game() / "stub-game-release";
        std::ofstream(release.string() + ".part") << "";
        fs::rename(release.string() + ".part", release);
    }

    InstalledCopy copy;
    TempDir service_dir;
    std::unique_ptr<RunningService> service;
    HttpsTestServer server{std::string(rwp::WEB_UI_REPOSITORY.host())};
    std::optional<platform::PidfdProcess> router;
    fs::path webview_record = copy.dir.path() / "webview.record";
    fs::path actions = copy.dir.path() / "webview.actions";
    int actions_sent = 0;
    std::set<pid_t> keep;
    int port = 0;
    std::string cookie;
    std::string bearer;
};

TEST_F(PlayRoadEndToEnd, PlayStartsTheHuntAndItsEndIsCleanedUp) {
    std::ofstream(game() / "stub-game-mode") << "wait";
    InstalledLauncher launcher(copy.executable, {}, environment(), copy.dir.path(), "play");
    ASSERT_TRUE(eventually_installed([&] { return gate_port().has_value() || launcher.poll(); }));
    ASSERT_FALSE(launcher.poll()) << launcher.standard_error();
    port = *gate_port();

    // The child built its bridge from the start-up plan's own arguments.
    EXPECT_EQ(status(), "idle");

    // The page bootstrap: the stock page's bridge object with the launcher's
    // settings methods and its Play hook; the shell loads it first.
    const std::string bootstrap = page("GET", "/_bridge/offline-bootstrap.js").body;
    EXPECT_NE(bootstrap.find("kv.startGame = function (selection)"), std::string::npos);
    EXPECT_NE(bootstrap.find("_normalizeCurrentSettings"), std::string::npos);
    EXPECT_NE(page("GET", "/").body.find("<script src=\"/_bridge/offline-bootstrap.js\">"), std::string::npos);

    // Play before signing in starts nothing.
    EXPECT_EQ(page("POST", "/_launch/play", R"({"reserve":"MORVEN_RIDGE","lodge":1001})").status, 401);

    const WireResponse signed_in =
        page("POST", "/_auth/login", R"({"username":"hunter.one","password":")" + PASSWORD + "\"}");
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    const std::string set_cookie = signed_in.header("Set-Cookie");
    cookie = set_cookie.substr(0, set_cookie.find(';'));

    // Selections the catalogue does not offer, and one not the account's.
    for (const std::string& selection :
         {std::string(R"({"reserve":"ALDERHOLM","lodge":1})"), std::string(R"({"worldItem":{"guid":7001}})")}) {
        const WireResponse refused = page("POST", "/_launch/play", selection);
        EXPECT_EQ(refused.status, 409) << selection;
        EXPECT_EQ(json::parse(refused.body).at("status").as_string(), "unavailable") << selection;
    }
    EXPECT_EQ(page("POST", "/_launch/play", R"({"reserve":"NOWHERE","lodge":1})").status, 400);
    EXPECT_FALSE(fs::exists(game() / "stub-game-record.json"));
    EXPECT_EQ(mints(), 0);

    // A settings save from the page reaches the preferences file.
    Value wanted = json::parse(page("GET", "/_settings/current").body);
    wanted.as_object().insert_or_assign("display_mode", 2);
    const WireResponse saved = page("POST", "/_settings/current", json::to_compact_json(wanted), "application/json",
                                    "X-Brackmoor-Settings-Action: save-graphics-v1\r\n");
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_NE(read_text(preferences()).find("1920"), std::string::npos);

    // Play on a lodge the catalogue offers: the stub game starts with the
    // hunt URI and the saved graphics.
    const WireResponse played = page("POST", "/_launch/play", R"({"reserve":"MORVEN_RIDGE","lodge":1001})");
    ASSERT_EQ(played.status, 200) << played.body;
    EXPECT_TRUE(same_json(json::parse(played.body),
                          R"({"ok":true,"status":"launching","message":"Starting the hunt..."})"));
    ASSERT_TRUE(eventually_installed([&] { return fs::exists(game() / "stub-game-record.json"); }));
    const std::vector<std::string> argv = game_arguments();
    ASSERT_GE(argv.size(), 2u);
    EXPECT_TRUE(argv[1].starts_with("/connect:hunt://")) << argv[1];
    EXPECT_NE(std::find(argv.begin(), argv.end(), "/width=1920"), argv.end());
    EXPECT_EQ(mints(), 1);
    ASSERT_TRUE(eventually_installed([&] { return status() == "running"; }));
    for (const std::string& line : lines_of(copy.dir.path() / "play.stderr")) {
        EXPECT_EQ(line.find(argv[1].substr(std::string("/connect:").size())), std::string::npos) << line;
    }

    // A second Play while the game runs: the bridge's refusal.
    const WireResponse second = page("POST", "/_launch/play", R"({"reserve":"MORVEN_RIDGE","lodge":1001})");
    EXPECT_EQ(json::parse(second.body),
              json::parse(R"({"ok":false,"status":"busy","message":"A hunt is already running."})"));

    // The game ends: the launch session is revoked at the service.
    end_game();
    ASSERT_TRUE(eventually_installed([&] { return status() == "done"; }));
    EXPECT_EQ(revokes(), 1);

    close_window(launcher);
}

TEST_F(PlayRoadEndToEnd, ClicksOnThePageSignInAndStartTheHunt) {
    std::ofstream(game() / "stub-game-mode") << "wait";
    ASSERT_EQ(::mkfifo(actions.c_str(), 0600), 0);
    std::map<std::string, std::string> env = environment();
    env["BRACKMOOR_LAUNCHER_TEST_WEBVIEW_ACTIONS"] = actions.string();
    InstalledLauncher launcher(copy.executable, {}, env, copy.dir.path(), "clicks");
    ASSERT_TRUE(eventually_installed([&] { return gate_port().has_value() || launcher.poll(); }));
    ASSERT_FALSE(launcher.poll()) << launcher.standard_error();
    port = *gate_port();
    ASSERT_EQ(run_in_page("new Promise(function (done) { if (document.readyState === 'complete') { done(true); } "
                          "else { window.addEventListener('load', function () { done(true); }); } })"),
              Value(true));
    // The release's page, its start buttons those of the stock page.
    EXPECT_EQ(run_in_page("document.querySelectorAll('.startGameButton.startGameButtonSP').length"),
              Value(std::int64_t{3}));

    // Play before signing in: the page is told to sign in, nothing starts.
    click("play-lodge");
    EXPECT_TRUE(same_json(shown("play-reply", 1),
                          R"({"ok":false,"status":"error","message":"Sign in before starting a hunt."})"));

    // Sign-in through the page's own form.
    EXPECT_EQ(run_in_page("document.getElementById('username').value = 'hunter.one'"), Value("hunter.one"));
    EXPECT_EQ(run_in_page("document.getElementById('password').value = '" + PASSWORD + "'"), Value(PASSWORD));
    click("sign-in-button");
    ASSERT_TRUE(same_json(shown("sign-in-reply", 1), R"({"status":200,"body":{"ok":true}})"));

    // A lodge the catalogue does not offer, and a tent this fresh account
    // has not placed: the unavailable answer reaches the page.
    const std::string_view unavailable =
        R"({"ok":false,"status":"unavailable","message":"That hunt is not offered right now."})";
    click("play-not-offered");
    EXPECT_TRUE(same_json(shown("play-reply", 2), unavailable));
    click("play-tent");
    EXPECT_TRUE(same_json(shown("play-reply", 3), unavailable));
    EXPECT_FALSE(fs::exists(game() / "stub-game-record.json"));
    EXPECT_EQ(mints(), 0);
    EXPECT_EQ(status(), "idle");

    // A display mode saved from the page reaches the preferences file.
    EXPECT_EQ(read_text(preferences()).find("1920"), std::string::npos);
    EXPECT_EQ(run_in_page("document.getElementById('display-mode').options.length"), Value(std::int64_t{3}));
    EXPECT_EQ(run_in_page("document.getElementById('display-mode').value = '2'"), Value("2"));
    click("save-settings");
    EXPECT_TRUE(same_json(shown("settings-reply", 1), "true"));
    EXPECT_NE(read_text(preferences()).find("1920"), std::string::npos);

    // Play on the offered lodge: the hunt starts with the selection's URI
    // and the saved display mode.
    click("play-lodge");
    EXPECT_TRUE(same_json(shown("play-reply", 4),
                          R"({"ok":true,"status":"launching","message":"Starting the hunt..."})"));
    ASSERT_TRUE(eventually_installed([&] { return fs::exists(game() / "stub-game-record.json"); }))
        << launcher.standard_error();
    const std::vector<std::string> argv = game_arguments();
    ASSERT_GE(argv.size(), 2u);
    EXPECT_TRUE(argv[1].starts_with("/connect:hunt://")) << argv[1];
    EXPECT_NE(std::find(argv.begin(), argv.end(), "/width=1920"), argv.end());
    EXPECT_EQ(mints(), 1);
    ASSERT_TRUE(eventually_installed([&] { return status() == "running"; }));
    // Neither the launcher's diagnostics nor anything the page was told
    // carries the hunt URI.
    const std::string hunt = argv[1].substr(std::string("/connect:").size());
    EXPECT_EQ(launcher.standard_error().find(hunt), std::string::npos);
    EXPECT_EQ(read_text(webview_record).find(hunt), std::string::npos);

    // A second click while it runs: the bridge's sentence on the page.
    click("play-lodge");
    EXPECT_TRUE(same_json(shown("play-reply", 5),
                          R"({"ok":false,"status":"busy","message":"A hunt is already running."})"));
    EXPECT_EQ(mints(), 1);

    // The game ends: its launch session is revoked at the service.
    end_game();
    ASSERT_TRUE(eventually_installed([&] { return status() == "done"; }));
    EXPECT_EQ(revokes(), 1);

    // The hunter pitches a tent of their own: the catalogue offers it under
    // an id bound to the account, Glen Reach's reserve.
    const std::int64_t tent = pitch_a_tent(
        R"("position_x":100400,"position_y":2300,"position_z":200600,"direction_x":1000,"direction_y":0,)"
        R"("direction_z":0)");
    ASSERT_NE(tent, 0);
    std::vector<std::string> tent_spawns;
    for (const auto& [reserve, spawn] : offers()) {
        if (spawn.starts_with("spawn.account-tent.")) tent_spawns.push_back(reserve + " " + spawn);
    }
    ASSERT_EQ(tent_spawns.size(), 1u);
    EXPECT_TRUE(tent_spawns[0].starts_with("reserve.community-test.11 ")) << tent_spawns[0];

    // Play on that tent from the page: the hunt starts at the tent. A tent
    // not the hunter's is still refused, never exchanged for their own.
    for (const char* file : {"stub-game-record.json", "stub-game-release", "stub-game-session"}) {
        fs::remove(game() / file);
    }
    const int minted = mints();
    click("play-tent");
    EXPECT_TRUE(same_json(shown("play-reply", 6), unavailable));
    EXPECT_FALSE(fs::exists(game() / "stub-game-record.json"));
    EXPECT_EQ(mints(), minted);
    EXPECT_EQ(run_in_page("document.getElementById('play-tent').setAttribute('data-selection', "
                          "JSON.stringify({ worldItem: { guid: " +
                          std::to_string(tent) + " } }))"),
              Value());
    click("play-tent");
    EXPECT_TRUE(same_json(shown("play-reply", 7),
                          R"({"ok":true,"status":"launching","message":"Starting the hunt..."})"));
    ASSERT_TRUE(eventually_installed([&] { return fs::exists(game() / "stub-game-record.json"); }))
        << launcher.standard_error();
    const std::vector<std::string> tent_argv = game_arguments();
    ASSERT_GE(tent_argv.size(), 2u);
    ASSERT_TRUE(tent_argv[1].starts_with("/connect:hunt://")) << tent_argv[1];
    EXPECT_EQ(mints(), minted + 1);
    ASSERT_TRUE(eventually_installed([&] { return status() == "running"; }));
    // The hunt's connect puts the hunter at the tent: two metres ahead of it
    // along its facing, on whole metres.
    const std::string uri = tent_argv[1].substr(std::string("/connect:hunt://").size());
    const std::size_t slash = uri.find('/');
    ASSERT_NE(slash, std::string::npos);
    const WireResponse connected = connect(uri.substr(slash + 1, 40));
    ASSERT_EQ(connected.status, 200) << connected.body;
    const Value expedition = json::parse(connected.body).at("expedition");
    json::Object spawn;
    for (const char* key : {"x", "y", "z", "dir_x", "dir_z"}) spawn.insert_or_assign(key, expedition.at(key));
    EXPECT_TRUE(same_json(Value(std::move(spawn)), R"({"x":102,"y":2,"z":201,"dir_x":1000,"dir_z":0})"));

    // Its end is cleaned up as the lodge hunt's.
    end_game();
    ASSERT_TRUE(eventually_installed([&] { return status() == "done"; }));
    EXPECT_TRUE(newest_revoked());
    close_window(launcher);
}

}  // namespace
}  // namespace brackmoor::testing
