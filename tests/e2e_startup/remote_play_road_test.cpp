// The remote route on the installed launcher: the copy runs from its
// protected per-machine place under Program Files, elevated, with its
// built-in public account origin (the real brackmoor-compat behind a TLS
// front). A Play click on its page starts the release's stub game held; the
// release's stand-in controller, run through the stand-in PowerShell this
// test puts at the system PowerShell's path in its drive tree, routes
// and attests that exact process; the game is released, and after it ends
// the routing is stopped, the launch session revoked and nothing is left.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "account_tls_front.hpp"
#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "installed_release.hpp"
#include "launcher/shell/remote_web_payload/foundation.hpp"
#include "launcher/launch/remote_relay.hpp"
#include "launcher/launch/service_origins.hpp"
#include "launcher/launch/windows_install_boundary.hpp"
#include "play_road_fixture.hpp"
#include "support/namespace_refusal.hpp"
#include "support/service_process.hpp"
#include "webview_page.hpp"

namespace brackmoor::testing {
namespace {

namespace rwp = launcher::remote_web_payload;
using json::Value;

const std::string PASSWORD = "correct horse battery";
const std::string INSTALL_DIRECTORY =
    std::string(TEST_RELEASE_PROGRAMFILES) + "\\" + std::string(launcher::INSTALL_DIRECTORY_NAME);
const std::string GAME_EXECUTABLE = INSTALL_DIRECTORY + "\\game\\Brackmoor.exe";

// One routing controller run as the stand-in controller logged it.
struct ControllerRun {
    std::string action;
    std::vector<std::string> args;
    bool game_started = false;  // whether the game had written its record
    std::string value(const std::string& flag) const {
        const auto at = std::find(args.begin(), args.end(), flag);
        return at != args.end() && at + 1 != args.end() ? *(at + 1) : "";
    }
    bool has(const std::string& flag) const { return std::find(args.begin(), args.end(), flag) != args.end(); }
};

class RemotePlayRoadEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(copy.installed()) << "the release is not installed: run make test";
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        // The per-machine installation the elevated route requires: the
        // executable and its resources as copies (one link each) beside the
        // game under Program Files.
        fs::copy_file(copy.executable, executable());
        fs::copy(copy.resource_root, resource_root(), fs::copy_options::recursive);
        // The system PowerShell: the stand-in that runs the release's
        // stand-in controller.
        const fs::path powershell = drive_path(std::string(launcher::SYSTEM_POWERSHELL_PATH));
        fs::create_directories(powershell.parent_path());
        fs::copy_file(fs::path(BRACKMOOR_E2E_SERVICE_BIN_DIR) / "brackmoor-powershell-standin", powershell);
        // The controller notes whether the game had run when it was called.
        std::ofstream(tools() / "controller-modes.json") << R"({"watch": ")" << (game() / "stub-game-record.json").string()
                                                         << R"("})";

        service = start_play_road_service(service_dir.path(), PASSWORD, server);
        ASSERT_NE(service->port, 0) << service->process.error_output();
        front.emplace(account_host(), service->port, copy.dir.path() / "account-front");
        ASSERT_NE(front->port(), 0) << "the account service's TLS front did not start";
        keep = own_children();
    }
    void TearDown() override {
        front.reset();
        reap_orphans(keep);
    }

    fs::path drive_path(const std::string& windows) const { return platform::DriveMapper(copy.drive).to_host(windows); }
    fs::path install() const { return drive_path(INSTALL_DIRECTORY); }
    fs::path executable() const { return install() / std::string(launcher::INSTALL_EXECUTABLE_NAME); }
    fs::path resource_root() const { return install() / std::string(launcher::RESOURCE_DIRECTORY_NAME); }
    fs::path tools() const { return resource_root() / "tools"; }
    fs::path game() const { return drive_path(GAME_EXECUTABLE).parent_path(); }

    // The built-in account origin's host and port.
    static std::string account_host() {
        const std::string_view origin = launcher::DEFAULT_ACCOUNT_ORIGIN;
        const std::string_view authority = origin.substr(origin.find("://") + 3);
        return std::string(authority.substr(0, authority.find(':')));
    }
    static std::string account_port() {
        const std::string_view origin = launcher::DEFAULT_ACCOUNT_ORIGIN;
        return std::string(origin.substr(origin.rfind(':') + 1));
    }

    std::map<std::string, std::string> environment() const {
        std::map<std::string, std::string> env = copy.environment();
        env["BRACKMOOR_LAUNCHER_TEST_HEADLESS"] = "1";
        env["BRACKMOOR_LAUNCHER_TEST_WEBVIEW_RECORD"] = webview_record.string();
        env["BRACKMOOR_LAUNCHER_TEST_WEBVIEW_ACTIONS"] = actions.string();
        env["BRACKMOOR_LAUNCHER_TEST_CA_FILE"] = server.ca_file().string();
        env["BRACKMOOR_LAUNCHER_TEST_CONNECT_TO"] = server.connect_to();
        env["BRACKMOOR_LAUNCHER_TEST_ACCOUNT_CA_FILE"] = front->ca_file().string();
        env["BRACKMOOR_LAUNCHER_TEST_ACCOUNT_CONNECT_TO"] =
            account_host() + ":" + account_port() + ":127.0.0.1:" + std::to_string(front->port());
        return env;
    }

    // The launcher with its page loaded, the hunter signed in through its
    // form. `before_exec` runs in the launcher's process before its exec.
    std::unique_ptr<InstalledLauncher> start_signed_in(const std::string& name, void (*before_exec)() = nullptr) {
        EXPECT_EQ(::mkfifo(actions.c_str(), 0600), 0);
        auto launcher =
            std::make_unique<InstalledLauncher>(executable(), std::vector<std::string>{}, environment(), copy.dir.path(),
                                                name, before_exec);
        EXPECT_TRUE(eventually_installed([&] { return gate_port().has_value() || launcher->poll(); }));
        EXPECT_FALSE(launcher->poll()) << launcher->standard_error();
        if (!gate_port() || !page.loaded()) return launcher;
        page.type("username", "hunter.one");
        page.type("password", PASSWORD);
        page.click("sign-in-button");
        EXPECT_TRUE(same_json(page.run(shown_script("sign-in-reply", 1)), R"({"status":200,"body":{"ok":true}})"));
        return launcher;
    }
    // A Play click refused with `message`: the page's answer, and the launch
    // status its own script reads then (idle, with the same sentence).
    Value refused_play(const std::string& message) {
        page.click("play-lodge");
        EXPECT_EQ(page.run(shown_script("play-reply", 1)),
                  Value(json::Object{{"ok", false}, {"status", "error"}, {"message", message}}));
        const Value status = page.run("window.kvlauncher.getLaunchStatus()");
        EXPECT_EQ(status.at("status"), Value("idle"));
        EXPECT_EQ(status.at("message"), Value(message));
        return status;
    }
    // The launch diagnostic of a support bundle made from the page.
    Value bundled_launch_diagnostic() {
        const Value made = page.run(
            "fetch('/_support/bundle', { method: 'POST', credentials: 'same-origin' }).then(function (r) { return "
            "r.json(); })");
        if (!made.is_object() || !made.find("filename")) {
            ADD_FAILURE() << json::to_compact_json(made);
            return Value();
        }
        std::optional<fs::path> bundle;
        for (const auto& e : fs::recursive_directory_iterator(copy.drive)) {
            if (e.is_regular_file() && e.path().filename() == made.at("filename").as_string()) bundle = e.path();
        }
        if (!bundle) {
            ADD_FAILURE() << "no bundle named " << made.at("filename").as_string();
            return Value();
        }
        const fs::path unpacked = copy.dir.path() / "unpacked";
        const std::string command = "python3 -c 'import sys,zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' '" +
                                    bundle->string() + "' '" + unpacked.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return json::parse(read_text(unpacked / "support.json")).at("launchDiagnostic");
    }

    std::optional<int> gate_port() const {
        const std::string prefix = "loaded http://127.0.0.1:";
        for (const std::string& line : lines_of(webview_record)) {
            if (line.starts_with(prefix) && line.find("/?payload=") != std::string::npos) {
                return std::stoi(line.substr(prefix.size()));
            }
        }
        return std::nullopt;
    }
    // The bridge's launch status as the page reads it.
    std::string status() {
        const Value answer = page.run("fetch('/_launch/status').then(function (r) { return r.json(); })");
        return answer.is_object() && answer.find("status") ? answer.at("status").as_string() : "";
    }

    std::string accounts_query(const std::string& sql) const {
        return sqlite_first_column(service_dir / "data" / "accounts.db", sql);
    }
    int sessions(const std::string& where = "") const {
        return std::stoi(accounts_query("SELECT count(*) FROM game_sessions" + where));
    }

    std::vector<ControllerRun> controller_runs() const {
        std::vector<ControllerRun> runs;
        for (const std::string& line : lines_of(tools() / "controller-actions.log")) {
            const Value entry = json::parse(line);
            ControllerRun run{entry.at("action").as_string(), {}, entry.at("watched").as_bool()};
            for (const Value& arg : entry.at("args").as_array()) run.args.push_back(arg.as_string());
            runs.push_back(std::move(run));
        }
        return runs;
    }
    // Processes whose image lies in the game's folder.
    std::size_t game_processes() const {
        std::size_t count = 0;
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::error_code error;
            const fs::path image = fs::read_symlink(e.path() / "exe", error);
            if (!error && image.string().starts_with(game().string() + "/")) ++count;
        }
        return count;
    }

    InstalledCopy copy;
    TempDir service_dir;
    std::unique_ptr<RunningService> service;
    HttpsTestServer server{std::string(rwp::WEB_UI_REPOSITORY.host())};
    std::optional<AccountTlsFront> front;
    fs::path webview_record = copy.dir.path() / "webview.record";
    fs::path actions = copy.dir.path() / "webview.actions";
    WebviewPage page{actions, webview_record};
    std::set<pid_t> keep;
};

TEST_F(RemotePlayRoadEndToEnd, ClickStartsTheRemoteHuntAndCleansUp) {
    std::ofstream(game() / "stub-game-mode") << "wait";
    ASSERT_EQ(::mkfifo(actions.c_str(), 0600), 0);
    InstalledLauncher launcher(executable(), {}, environment(), copy.dir.path(), "remote");
    ASSERT_TRUE(eventually_installed([&] { return gate_port().has_value() || launcher.poll(); }));
    ASSERT_FALSE(launcher.poll()) << launcher.standard_error();
    ASSERT_TRUE(page.loaded());

    // Sign-in through the page's form reaches the service at its public name.
    page.type("username", "hunter.one");
    page.type("password", PASSWORD);
    page.click("sign-in-button");
    ASSERT_TRUE(same_json(page.run(shown_script("sign-in-reply", 1)), R"({"status":200,"body":{"ok":true}})"))
        << launcher.standard_error();
    EXPECT_FALSE(fs::exists(tools() / "controller-actions.log"));

    // Play on the offered lodge: the remote route starts the hunt.
    page.click("play-lodge");
    ASSERT_TRUE(same_json(page.run(shown_script("play-reply", 1)),
                          R"({"ok":true,"status":"launching","message":"Starting the hunt..."})"))
        << launcher.standard_error();
    ASSERT_TRUE(eventually_installed([&] { return fs::exists(game() / "stub-game-record.json"); }))
        << launcher.standard_error();
    ASSERT_TRUE(eventually_installed([&] { return status() == "running"; })) << launcher.standard_error();
    const Value record = json::parse(read_text(game() / "stub-game-record.json"));
    const std::string uri = record.at("argv").as_array().at(1).as_string();
    EXPECT_TRUE(uri.starts_with("/connect:hunt://")) << uri;
    EXPECT_EQ(sessions(), 1);
    EXPECT_EQ(sessions(" WHERE revoked_at_us IS NULL"), 1);

    // Before the session was minted the controller cleaned up and passed
    // its preflight; then it routed and attested the held game (which had
    // not run yet) by its exact identity.
    std::vector<ControllerRun> runs = controller_runs();
    ASSERT_GE(runs.size(), 4u);
    EXPECT_EQ(runs[0].action, "UninstallCleanup");
    EXPECT_EQ(runs[1].action, "Preflight");
    const ControllerRun start = runs[2];
    EXPECT_EQ(start.action, "Start");
    EXPECT_EQ(runs[3].action, "Status");
    for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(runs[i].game_started) << runs[i].action;
    const std::string controller_pin =
        crypto::sha256_hex(read_text(tools() / "remote-routing-controller.ps1"), crypto::HexCase::upper);
    EXPECT_EQ(start.value("-Origin"), std::string(launcher::DEFAULT_RELAY_ORIGIN));
    EXPECT_EQ(start.value("-LauncherUserSid"), "S-1-22-1-" + std::to_string(::getuid()));
    EXPECT_EQ(start.value("-ControllerSha256"), controller_pin);
    EXPECT_EQ(start.value("-GameProcessId"), std::to_string(record.at("pid").as_int64()));
    EXPECT_EQ(start.value("-GameExecutablePath"), GAME_EXECUTABLE);
    EXPECT_FALSE(start.value("-GameProcessStartUtcTicks").empty());
    // No run, nor the launcher's diagnostics, nor the page carries the URI.
    const std::string hunt = uri.substr(std::string("/connect:").size());
    EXPECT_EQ(read_text(tools() / "controller-actions.log").find(hunt), std::string::npos);
    EXPECT_EQ(launcher.standard_error().find(hunt), std::string::npos);
    EXPECT_EQ(read_text(webview_record).find(hunt), std::string::npos);

    // The game ends: the routing of that identity is stopped once, the
    // session revoked, and nothing of the game's folder runs.
    std::ofstream(game() / "stub-game-release.part") << "";
    fs::rename(game() / "stub-game-release.part", game() / "stub-game-release");
    ASSERT_TRUE(eventually_installed([&] { return status() == "done"; })) << launcher.standard_error();
    runs = controller_runs();
    ASSERT_GE(runs.size(), 5u);
    const ControllerRun stop = runs.back();
    EXPECT_EQ(stop.action, "Stop");
    EXPECT_TRUE(stop.game_started);
    for (std::size_t i = 4; i + 1 < runs.size(); ++i) EXPECT_EQ(runs[i].action, "Status") << i;
    for (const char* flag : {"-GameProcessId", "-GameProcessStartUtcTicks", "-GameExecutablePath",
                             "-GameExecutableSha256", "-ControllerSha256"}) {
        EXPECT_EQ(stop.value(flag), start.value(flag)) << flag;
    }
    EXPECT_FALSE(stop.has("-Origin"));
    EXPECT_FALSE(stop.has("-LauncherUserSid"));
    EXPECT_EQ(sessions(" WHERE revoked_at_us IS NULL"), 0);
    EXPECT_EQ(sessions(), 1);
    EXPECT_EQ(game_processes(), 0u);

    close_launcher_window(launcher, keep);
    EXPECT_EQ(controller_runs().size(), runs.size());
}

// The system PowerShell that root would run can be changed by others: the
// Play is refused before any controller action, with the player's sentence,
// and the launch status says which check refused, as that attempt's own. Nothing was minted, so no
// launch record reaches the support bundle.
TEST_F(RemotePlayRoadEndToEnd, AnUnsafePowerShellIsRefusedAndTheStatusSaysWhy) {
    fs::permissions(drive_path(std::string(launcher::SYSTEM_POWERSHELL_PATH)),
                    fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
    std::unique_ptr<InstalledLauncher> launcher = start_signed_in("unsafe-powershell");
    ASSERT_TRUE(gate_port()) << launcher->standard_error();

    // Refused before any game session: its own attempt, not the latest
    // launch record's detail.
    const Value status = refused_play("Zazezadud Adoz elevation requires the protected installed launcher.");
    EXPECT_EQ(status.at("attempt").at("detail"),
              Value("The remote route ran no routing controller action: The installed launcher ACL permits "
                    "standard-user mutation."))
        << json::to_compact_json(status);
    EXPECT_EQ(status.at("latest").find("detail"), nullptr) << json::to_compact_json(status);
    EXPECT_FALSE(fs::exists(tools() / "controller-actions.log"));
    EXPECT_FALSE(fs::exists(game() / "stub-game-record.json"));
    EXPECT_EQ(sessions(), 0);
    EXPECT_EQ(bundled_launch_diagnostic(), Value());

    close_launcher_window(*launcher, keep);
}

// Where the launcher may make neither a PID namespace nor a user namespace,
// the game cannot be bound to it and is never started: the Play fails
// safely, the launch status says what the platform could not do, the
// minted session is revoked, and the launch record in the support bundle
// shows a launch that ended before the game was observed.
void without_namespaces() {
    drop_sys_admin();
    refuse_user_namespaces();
}

TEST_F(RemotePlayRoadEndToEnd, ARefusedGameTreeBindingFailsSafelyAndTheStatusSaysWhy) {
    std::unique_ptr<InstalledLauncher> launcher = start_signed_in("unbound", without_namespaces);
    ASSERT_TRUE(gate_port()) << launcher->standard_error();

    const Value status = refused_play("The exact-PID remote game launch failed safely.");
    EXPECT_EQ(status.at("latest").at("detail"),
              Value("The exact game lifetime job could not be created: neither a PID namespace nor a user namespace "
                    "can be created here, so the game's processes could outlive the launcher."))
        << json::to_compact_json(status);
    EXPECT_EQ(status.at("latest").at("tone"), Value("warning")) << json::to_compact_json(status);
    EXPECT_FALSE(fs::exists(game() / "stub-game-record.json"));
    EXPECT_EQ(game_processes(), 0u);
    EXPECT_EQ(sessions(), 1);
    EXPECT_EQ(sessions(" WHERE revoked_at_us IS NULL"), 0);
    EXPECT_TRUE(same_json(bundled_launch_diagnostic(),
                          R"({"terminalStage":"finalized","durationBand":"not-observed",)"
                          R"("returnCodeClass":"not-observed","cleanupOutcome":"succeeded"})"));

    close_launcher_window(*launcher, keep);
}

}  // namespace
}  // namespace brackmoor::testing
