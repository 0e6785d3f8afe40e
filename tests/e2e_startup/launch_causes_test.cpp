// Why a Play failed, where a person looks, on the installed launcher: the
// window's page shows the cause in its alert and the launch status and the
// support home carry it, for a store that cannot be read, a Play refused
// before any game session was issued and a Play whose game did not start;
// the next launch that starts clears it. Saved display settings that cannot
// be read are said the same way, and no save overwrites them, until the
// reset of the page's settings form sets them aside; the next hunt then
// starts with the settings saved after it.
#include "play_road_fixture.hpp"

#include <algorithm>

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
// The text of a button of the page, or null while there is none.
std::string button_text_script(const std::string& id) {
    return "(function () { var b = document.getElementById('" + id +
           "'); return b === null ? null : b.textContent; })()";
}
// What the latest page action at the top of the page did.
const std::string REMEDY_SAID_SCRIPT = "document.getElementById('bvx-launcher-remedies-said').textContent";
const std::string RESET_BUTTON = "bvx-remedy-reset-settings";
const std::string SET_ASIDE_BUTTON = "bvx-remedy-set-aside-store";
// A sign-in from the page's own form posts: its answer's status and message.
std::string sign_in_script(const std::string& password) {
    return "fetch('/_auth/login', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: "
           "JSON.stringify({username: 'hunter.one', password: '" + password + "'})}).then(function (r) { "
           "return r.json().then(function (b) { return [r.status, b.message || null]; }); })";
}
const std::string SAVE_1920_SCRIPT = "window.kvlauncher.setCurrentSettings({display_mode: 2})";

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
    // Saved display settings that cannot be read: said, and no save from
    // the page overwrites them.
    const fs::path preferences = product() / "launcher" / "preferences-v2.json";
    const std::string unreadable = "{\"display_mode\":";
    fs::create_directories(preferences.parent_path());
    std::ofstream(preferences) << unreadable;
    const std::unique_ptr<InstalledLauncher> launcher = start_with_page("causes");
    ASSERT_NE(port, 0) << launcher->standard_error();
    const std::string settings_sentence(launcher::gate_notice_text(launcher::GateNotice::graphics_unreadable));
    const Value settings_said(json::Array{Value(settings_sentence)});
    EXPECT_EQ(status_answer().at("notices"), settings_said);
    EXPECT_EQ(home().at("notices"), settings_said);
    EXPECT_EQ(run_in_page(SAVE_1920_SCRIPT), Value(false));
    EXPECT_EQ(read_text(preferences), unreadable);
    // The page as the release draws it (no settings form of the stock
    // page's) has the reset the notice names at its top; the reset keeps the
    // unreadable bytes beside the file and saves the defaults.
    ASSERT_TRUE(eventually_installed([&] { return run_in_page(button_text_script(RESET_BUTTON)).is_string(); }));
    const std::string reset_text = run_in_page(button_text_script(RESET_BUTTON)).as_string();
    EXPECT_NE(settings_sentence.find("\"" + reset_text + "\""), std::string::npos) << reset_text;
    click(RESET_BUTTON);
    EXPECT_EQ(run_in_page(REMEDY_SAID_SCRIPT), Value("The display settings were reset to the defaults."));
    EXPECT_EQ(read_text(preferences.string() + ".unreadable-1"), unreadable);
    EXPECT_FALSE(status_answer().as_object().contains("notices"));
    EXPECT_FALSE(home().as_object().contains("notices"));
    // Said, the button goes.
    EXPECT_TRUE(eventually_installed([&] { return run_in_page(button_text_script(RESET_BUTTON)).is_null(); }));
    // A save from the page now lands, and the next hunt starts with it.
    EXPECT_EQ(run_in_page(SAVE_1920_SCRIPT), Value(true));
    EXPECT_NE(read_text(preferences).find("1920"), std::string::npos);
    ASSERT_EQ(run_in_page(sign_in_script(PLAY_ROAD_PASSWORD)).at(0), Value(std::int64_t{200}));
    play_a_hunt();
    const Value started = json::parse(read_text(game() / "stub-game-record.json")).at("argv");
    EXPECT_NE(std::find(started.as_array().begin(), started.as_array().end(), Value("/width=1920")),
              started.as_array().end());

    // 1. The store's bytes do not decode: the hunter reads as signed out,
    // and the page, the launch status and the home say that it is damaged
    // (not that another copy holds it), without the store's path.
    const std::string damaged = "{\"not\": a store";
    std::ofstream(store(), std::ios::trunc) << damaged;
    const std::string store_sentence(launcher::gate_notice_text(launcher::GateNotice::store_damaged));
    EXPECT_EQ(store_sentence.find("Close other launcher copies"), std::string::npos);
    EXPECT_TRUE(same_json(run_in_page(PLAY_SCRIPT),
                          R"({"ok":false,"status":"error","message":"Sign in before starting a hunt."})"));
    EXPECT_EQ(alert(), Value(json::Array{Value("alert"), Value("Sign in before starting a hunt. " + store_sentence)}));
    EXPECT_EQ(status_answer().at("notices"), Value(json::Array{Value(store_sentence)}));
    EXPECT_EQ(home().at("notices"), Value(json::Array{Value(store_sentence)}));
    EXPECT_EQ(json::to_compact_json(status_answer()).find(store().string()), std::string::npos);
    // Sign-ins cost nothing at the service while the store cannot keep them:
    // more than the service's share of sign-ins (eight in fifteen minutes),
    // each refused here with the store's sentence.
    for (int i = 0; i < 9; ++i) {
        const Value refused_sign_in = run_in_page(sign_in_script(PLAY_ROAD_PASSWORD));
        ASSERT_EQ(refused_sign_in.at(0), Value(std::int64_t{503})) << json::to_compact_json(refused_sign_in);
        EXPECT_NE(refused_sign_in.at(1).as_string().find(store_sentence), std::string::npos);
    }
    EXPECT_EQ(read_text(store()), damaged);
    // The page's action the sentence names sets the file aside under a
    // telling name, and a hunter then signs in (the service took none of the
    // refused ones) and plays; the damaged bytes are still on disk.
    ASSERT_TRUE(eventually_installed([&] { return run_in_page(button_text_script(SET_ASIDE_BUTTON)).is_string(); }));
    const std::string set_aside_text = run_in_page(button_text_script(SET_ASIDE_BUTTON)).as_string();
    EXPECT_NE(store_sentence.find("\"" + set_aside_text + "\""), std::string::npos) << set_aside_text;
    click(SET_ASIDE_BUTTON);
    // She signed in before the store was damaged, so the sidecar still keeps
    // her device credential, and the answer says it may still be live.
    EXPECT_EQ(run_in_page(REMEDY_SAID_SCRIPT),
              Value("The damaged account store was kept as launcher-store.json.damaged-1 in the launcher's data "
                    "folder, and an empty store starts. Sign in again. The private server may still accept the "
                    "device credential of a hunter who was remembered in the damaged store; it ends when that "
                    "hunter signs in here again."));
    EXPECT_EQ(read_text(store().string() + ".damaged-1"), damaged);
    EXPECT_FALSE(status_answer().as_object().contains("notices"));
    // The failed Play's alert no longer names the action just taken.
    EXPECT_TRUE(eventually_installed([&] {
        return alert() == Value(json::Array{Value("alert"), Value("Sign in before starting a hunt.")});
    })) << json::to_compact_json(alert());
    ASSERT_EQ(run_in_page(sign_in_script(PLAY_ROAD_PASSWORD)).at(0), Value(std::int64_t{200}));
    play_a_hunt();
    EXPECT_EQ(alert(), Value());
    EXPECT_FALSE(status_answer().as_object().contains("notices"));
    EXPECT_FALSE(home().as_object().contains("notices"));
    EXPECT_EQ(read_text(store().string() + ".damaged-1"), damaged);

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
    // Its detail says which of the game's files is wrong and what to do.
    const Value* cause = status.at("latest").find("detail");
    ASSERT_NE(cause, nullptr) << json::to_compact_json(status);
    EXPECT_EQ(*cause, Value("The game file Brackmoor.exe is missing. Restore the game's files (repair or reinstall "
                            "the game), then choose Play again."));
    EXPECT_EQ(alert(), Value(json::Array{Value("alert"), Value(failed.at("message").as_string() + " " +
                                                                    cause->as_string())}));
    fs::rename(executable_kept, executable);
    play_a_hunt();
    EXPECT_EQ(alert(), Value());

    close_window(*launcher);
}

// A folder where the display settings are kept: said from the launch
// status's first read and at the top of the page with the action that works
// (the reset cannot move it, and its answer says so); moved away, the notice
// goes.
TEST_F(LaunchCausesEndToEnd, AFolderAtTheDisplaySettingsIsSaidWithTheActionThatWorks) {
    const fs::path preferences = product() / "launcher" / "preferences-v2.json";
    fs::create_directories(preferences);
    const std::unique_ptr<InstalledLauncher> launcher = start_with_page("blocked settings");
    ASSERT_NE(port, 0) << launcher->standard_error();
    const std::string blocked(launcher::gate_notice_text(launcher::GateNotice::graphics_blocked));
    EXPECT_EQ(status_answer().at("notices"), Value(json::Array{Value(blocked)}));
    EXPECT_FALSE(status_answer().as_object().contains("remedies"));
    const std::string shown_script =
        "[...document.querySelectorAll('#bvx-launcher-notices p')].map(function (p) { return p.textContent; })";
    EXPECT_TRUE(eventually_installed([&] { return run_in_page(shown_script) == Value(json::Array{Value(blocked)}); }));
    EXPECT_EQ(run_in_page(button_text_script(RESET_BUTTON)), Value());
    const WireResponse reset = page("POST", "/_settings/reset", "{}", "application/json",
                                    "X-Brackmoor-Settings-Action: reset-graphics-v1\r\n");
    EXPECT_EQ(reset.status, 409);
    EXPECT_EQ(json::parse(reset.body), Value(json::Object{{"ok", false}, {"message", blocked}}));
    EXPECT_TRUE(fs::is_directory(preferences));
    fs::rename(preferences, copy.dir.path() / "moved-preferences");
    EXPECT_FALSE(status_answer().as_object().contains("notices"));
    close_window(*launcher);
}

}  // namespace
}  // namespace brackmoor::testing
