// The Play road on the installed launcher: start-up builds the render-gate
// child with its own arguments, the page's routes sign in and play against
// the real brackmoor-compat, the release's stub game starts through the
// local route (the stand-in router running from the pinned mitmdump path),
// and its end is cleaned up at the service. The page is driven twice: over
// HTTP as its scripts call the gate, and by clicks in the window itself.
#include "play_road_fixture.hpp"
#include "support/game_calls.hpp"

namespace brackmoor::testing {
namespace {

using json::Value;

const std::string& PASSWORD = PLAY_ROAD_PASSWORD;
// The reserve and spawn the catalogue offers for MORVEN_RIDGE's lodge 1001.
const std::string LODGE_1001 = "reserve.community-test.11 spawn.community-test.lodge.1001";
// The ending of the latest launch's sentence once its cleanup succeeded.
const std::string CLEANED_UP = "Private-session cleanup completed.";

class PlayRoadEndToEnd : public PlayRoadFixture {
protected:
    fs::path preferences() const {
        return drive_path(std::string(TEST_RELEASE_LOCALAPPDATA)) / "BrackmoorVeltaneVessaline" / "launcher" /
               "preferences-v2.json";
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

    // The stub's record of its start: its arguments.
    std::vector<std::string> game_arguments() const {
        std::vector<std::string> out;
        const Value record = json::parse(read_text(game() / "stub-game-record.json"));
        for (const Value& a : record.at("argv").as_array()) {
            out.push_back(a.as_string());
        }
        return out;
    }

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
    EXPECT_EQ(latest_launch(),
              R"({"message":"No community native-launch observation has been recorded yet.","tone":"neutral"})");
    const WireResponse played = page("POST", "/_launch/play", R"({"reserve":"MORVEN_RIDGE","lodge":1001})");
    ASSERT_EQ(played.status, 200) << played.body;
    EXPECT_TRUE(same_json(json::parse(played.body),
                          R"({"ok":true,"status":"launching","message":"Starting the hunt..."})"));
    ASSERT_TRUE(eventually_installed([&] { return fs::exists(game() / "stub-game-record.json"); }));
    const std::vector<std::string> argv = game_arguments();
    ASSERT_GE(argv.size(), 2u);
    EXPECT_TRUE(argv[1].starts_with("/connect:hunt://")) << argv[1];
    // The hunt's game session is the clicked lodge's, as the service keeps it.
    EXPECT_EQ(minted_selection(argv[1]), LODGE_1001);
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

    // The game ends: the launch session is revoked at the service, and the
    // page's launch status tells the record of that launch.
    end_game();
    ASSERT_TRUE(eventually_installed([&] { return status() == "done"; }));
    EXPECT_EQ(revokes(), 1);
    EXPECT_TRUE(eventually_installed([&] { return latest_launch().find(CLEANED_UP) != std::string::npos; }))
        << latest_launch();

    close_window(launcher);
}

// A pack whose page bootstrap the launcher cannot serve (its start-button
// shim is gone): the bootstrap's own answer says on the page and in its
// console that Play is unavailable, and why; the page gets no bridge object,
// so nothing of the stock one runs.
TEST_F(PlayRoadEndToEnd, ABootstrapWithoutItsBoundarySaysPlayIsUnavailable) {
    serve_repository(server, launcher::remote_web_payload::REPOSITORY_PREFIX, "ui-unbounded");
    const std::unique_ptr<InstalledLauncher> launcher = start_with_page("unbounded");
    ASSERT_NE(port, 0) << launcher->standard_error();

    const std::string said = "Play is unavailable. The page bootstrap is unavailable: The launcher bootstrap "
                             "multiplayer boundary changed.";
    EXPECT_EQ(run_in_page("document.getElementById('bvx-play-unavailable').textContent"), Value(said));
    EXPECT_EQ(run_in_page("document.getElementById('bvx-play-unavailable').getAttribute('role')"), Value("alert"));
    EXPECT_EQ(run_in_page("typeof window.kvlauncher"), Value("undefined"));
    // The same script, run once more with the page's console watched.
    EXPECT_EQ(run_in_page("new Promise(function (done) { var said = []; var error = console.error; console.error = "
                          "function (m) { said.push(String(m)); }; var s = document.createElement('script'); s.src = "
                          "'/_bridge/offline-bootstrap.js'; s.onload = function () { console.error = error; "
                          "done(said); }; s.onerror = function () { done(null); }; document.head.appendChild(s); })"),
              Value(json::Array{Value(said)}));
    const WireResponse script = page("GET", "/_bridge/offline-bootstrap.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.header("Content-Type"), "text/javascript; charset=utf-8");

    // Nothing was started, and the launcher still ends as a user closes it.
    EXPECT_EQ(status(), "idle");
    EXPECT_EQ(mints(), 0);
    close_window(*launcher);
}

TEST_F(PlayRoadEndToEnd, ClicksOnThePageSignInAndStartTheHunt) {
    std::ofstream(game() / "stub-game-mode") << "wait";
    const std::unique_ptr<InstalledLauncher> owned = start_with_page("clicks");
    ASSERT_NE(port, 0) << owned->standard_error();
    InstalledLauncher& launcher = *owned;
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
    EXPECT_EQ(minted_selection(argv[1]), LODGE_1001);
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

    // The game ends: its launch session is revoked at the service, and the
    // page's own script reads the launch status with the record's sentence.
    end_game();
    ASSERT_TRUE(eventually_installed([&] { return status() == "done"; }));
    EXPECT_EQ(revokes(), 1);
    ASSERT_TRUE(eventually_installed([&] { return latest_launch().find(CLEANED_UP) != std::string::npos; }));
    const Value shown_status = run_in_page("window.kvlauncher.getLaunchStatus()");
    EXPECT_EQ(shown_status.at("status"), Value("done"));
    EXPECT_EQ(json::to_compact_json(shown_status.at("latest")), latest_launch());
    EXPECT_EQ(run_in_page("JSON.stringify(window.kvlauncher.lastLaunchStatus)"),
              Value(json::to_compact_json(shown_status)));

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
    EXPECT_EQ(minted_selection(tent_argv[1]), tent_spawns[0]);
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
