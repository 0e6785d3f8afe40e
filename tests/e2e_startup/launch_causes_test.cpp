// Why a Play failed, where a person looks, on the installed launcher: the
// window's page shows the cause in its alert and the launch status and the
// support home carry it, for a store that cannot be read, a Play refused
// before any game session was issued and a Play whose game did not start;
// the next launch that starts clears it. Saved display settings that cannot
// be read are said the same way until a save.
#include "play_road_fixture.hpp"

#include "launcher/accounts/gate_routes/gate_notices.hpp"
#include "launcher/accounts/launcher_store/launcher_store.hpp"

namespace brackmoor::testing {
namespace {

using json::Value;

const std::string PLAY_SCRIPT = "window.kvlauncher.startGame({reserve: 'MORVEN_RIDGE', lodge: 1001})";
const std::string ALERT_SCRIPT =
    "(function () { var a = document.getElementById('bvx-play-failed'); "
    "return a === null ? null : [a.getAttribute('role'), a.textContent]; })()";
const std::string CLEANED_UP = "Private-session cleanup completed.";

class LaunchCausesEndToEnd : public PlayRoadFixture {
protected:
    fs::path product() const {
        return drive_path(std::string(TEST_RELEASE_LOCALAPPDATA)) / "BrackmoorVeltaneVessaline";
    }
    fs::path store() const { return product() / "launcher-web" / std::string(launcher::LAUNCHER_STORE_FILE_NAME); }

    Value alert() { return run_in_page(ALERT_SCRIPT); }
    Value status_answer() const { return json::parse(page("GET", "/_launch/status").body); }
    Value home() const { return json::parse(page("GET", "/_support/home").body); }

    // A Play from the window's page that starts the game; the game then
    // ends and its cleanup completes.
    void play_a_hunt() {
        for (const char* file : {"stub-game-record.json", "stub-game-release", "stub-game-session"}) {
            fs::remove(game() / file);
        }
        const std::string issued = newest_issued();
        ASSERT_TRUE(same_json(run_in_page(PLAY_SCRIPT),
                              R"({"ok":true,"status":"launching","message":"Starting the hunt..."})"));
        ASSERT_TRUE(eventually_installed([&] { return status() == "running"; }));
        end_game();
        ASSERT_TRUE(eventually_installed([&] { return status() == "done"; }));
        EXPECT_NE(newest_issued(), issued);
        EXPECT_TRUE(newest_revoked());
        ASSERT_TRUE(eventually_installed([&] { return latest_launch().find(CLEANED_UP) != std::string::npos; }));
    }
    // When the service issued its newest game session (a new one prunes
    // the revoked ones, so the sessions are not counted).
    std::string newest_issued() const { return accounts_query("SELECT max(issued_at_us) FROM game_sessions"); }
};

TEST_F(LaunchCausesEndToEnd, EachFailedPlaySaysWhyOnThePageUntilTheNextLaunch) {
    std::ofstream(game() / "stub-game-mode") << "wait";
    // Saved display settings that cannot be read: said until a save.
    const fs::path preferences = product() / "launcher" / "preferences-v2.json";
    fs::create_directories(preferences.parent_path());
    std::ofstream(preferences) << "{\"display_mode\":";
    const std::unique_ptr<InstalledLauncher> launcher = start_with_page("causes");
    ASSERT_NE(port, 0) << launcher->standard_error();
    const Value settings_said(
        json::Array{Value(std::string(launcher::gate_notice_text(launcher::GateNotice::graphics_unreadable)))});
    EXPECT_EQ(status_answer().at("notices"), settings_said);
    EXPECT_EQ(home().at("notices"), settings_said);
    // Without the file the page reads the defaults, and saves them.
    fs::remove(preferences);
    const WireResponse saved = page("POST", "/_settings/current", page("GET", "/_settings/current").body,
                                    "application/json", "X-Brackmoor-Settings-Action: save-graphics-v1\r\n");
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_FALSE(status_answer().as_object().contains("notices"));
    const Value signed_in = run_in_page(
        "fetch('/_auth/login', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: "
        "JSON.stringify({username: 'hunter.one', password: '" + PLAY_ROAD_PASSWORD + "'})}).then(function (r) "
        "{ return r.status; })");
    ASSERT_EQ(signed_in, Value(std::int64_t{200}));
    play_a_hunt();

    // 1. The store cannot be read: the hunter reads as signed out, and the
    // page, the launch status and the home say why, without the store's path.
    const std::string kept = read_text(store());
    std::ofstream(store(), std::ios::trunc) << "{\"not\": a store";
    const std::string store_sentence(launcher::gate_notice_text(launcher::GateNotice::store_unreadable));
    EXPECT_TRUE(same_json(run_in_page(PLAY_SCRIPT),
                          R"({"ok":false,"status":"error","message":"Sign in before starting a hunt."})"));
    EXPECT_EQ(alert(), Value(json::Array{Value("alert"), Value("Sign in before starting a hunt. " + store_sentence)}));
    EXPECT_EQ(status_answer().at("notices"), Value(json::Array{Value(store_sentence)}));
    EXPECT_EQ(home().at("notices"), Value(json::Array{Value(store_sentence)}));
    EXPECT_EQ(json::to_compact_json(status_answer()).find(store().string()), std::string::npos);
    // Readable again: the next launch starts, and nothing is said any more.
    std::ofstream(store(), std::ios::trunc) << kept;
    play_a_hunt();
    EXPECT_EQ(alert(), Value());
    EXPECT_FALSE(status_answer().as_object().contains("notices"));
    EXPECT_FALSE(home().as_object().contains("notices"));

    // 2. Refused before any game session (the local routing is not ready):
    // its own attempt, beside the earlier launch's record, which keeps its
    // own sentence and no detail.
    const fs::path routing_state = routing_dir() / "routing-state.json";
    const fs::path routing_kept = copy.dir.path() / "routing-state.kept";
    fs::rename(routing_state, routing_kept);
    const std::string earlier = latest_launch();
    const std::string issued = newest_issued();
    const Value refused = run_in_page(PLAY_SCRIPT);
    ASSERT_EQ(refused.at("ok"), Value(false)) << json::to_compact_json(refused);
    const std::string why = refused.at("message").as_string();
    EXPECT_EQ(newest_issued(), issued);
    Value status = status_answer();
    EXPECT_EQ(status.at("status"), Value("idle"));
    EXPECT_EQ(json::to_compact_json(status.at("latest")), earlier);
    EXPECT_EQ(status.at("attempt").at("message"), Value("The latest Play was refused before a private game session was issued."));
    EXPECT_EQ(status.at("attempt").at("tone"), Value("error"));
    const std::string detail = status.at("attempt").at("detail").as_string();
    EXPECT_FALSE(detail.empty());
    const std::string shown = detail == why ? why : why + " " + detail;
    EXPECT_EQ(alert(), Value(json::Array{Value("alert"), Value(shown)}));
    fs::rename(routing_kept, routing_state);
    play_a_hunt();
    EXPECT_EQ(alert(), Value());
    EXPECT_FALSE(status_answer().as_object().contains("attempt"));

    // 3. The session was issued but the game did not start: the latest
    // record is this launch's own, the page shows the failure.
    const fs::path executable = game() / "Brackmoor.exe";
    const fs::path executable_kept = copy.dir.path() / "Brackmoor.exe.kept";
    fs::rename(executable, executable_kept);
    for (const char* file : {"stub-game-record.json", "stub-game-release", "stub-game-session"}) {
        fs::remove(game() / file);
    }
    const std::string before_failure = newest_issued();
    const Value failed = run_in_page(PLAY_SCRIPT);
    ASSERT_EQ(failed.at("ok"), Value(false)) << json::to_compact_json(failed);
    EXPECT_NE(newest_issued(), before_failure);
    EXPECT_TRUE(eventually_installed([&] { return newest_revoked(); }));
    status = status_answer();
    EXPECT_FALSE(status.as_object().contains("attempt"));
    EXPECT_NE(json::to_compact_json(status.at("latest")), earlier);
    std::string said = failed.at("message").as_string();
    if (const Value* cause = status.at("latest").find("detail")) said += " " + cause->as_string();
    EXPECT_EQ(alert(), Value(json::Array{Value("alert"), Value(said)}));
    fs::rename(executable_kept, executable);
    play_a_hunt();
    EXPECT_EQ(alert(), Value());

    close_window(*launcher);
}

}  // namespace
}  // namespace brackmoor::testing
