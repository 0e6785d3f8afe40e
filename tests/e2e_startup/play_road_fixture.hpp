// Pieces the Play-road suites share: JSON comparison, the window's record,
// the page's counted answers, closing the window at the end, and the Play
// road's world around the installed launcher (the real brackmoor-compat with
// a registered hunter, both signed repositories, the stand-in router from the
// pinned mitmdump path, the window's page driven through the launcher's
// action FIFO, the render gate reached as its own page reaches it).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "installed_release.hpp"
#include "launcher/launch/core/launch_effects.hpp"
#include "launcher/shell/native_update.hpp"
#include "launcher/launch/private_api/client.hpp"
#include "launcher/shell/remote_web_payload/foundation.hpp"
#include "launcher/shell/remote_web_payload/selection.hpp"
#include "platform/child_process.hpp"
#include "support/demo_data_rewrite.hpp"
#include "support/service_process.hpp"
#include "support/wire_client.hpp"
#include "webview_page.hpp"

namespace brackmoor::testing {

inline const std::string PLAY_ROAD_PASSWORD = "correct horse battery";
inline const std::string PLAY_ROAD_GAME_DIRECTORY =
    std::string(TEST_RELEASE_PROGRAMFILES) + "\\Brackmoor Veltane Vessaline\\game";

// The service in `folder` with the demo data and a lodge the page's lodge
// tables know, and the whole catalogue folder as `make run` serves it (the
// store sells a tent, and a pitched tent becomes its owner's spawn); the
// hunter's account; both repositories of the release on `repositories`.
// Its port is 0 when it did not start.
inline std::unique_ptr<RunningService> start_play_road_service(const fs::path& folder, const std::string& password,
                                                               HttpsTestServer& repositories) {
    const fs::path demo = folder / "demo";
    write_demo_data(demo.string());
    demo_data::offer_production_lodge_ids(demo);
    demo_data::rebind_testing_policy(demo);
    auto service = std::make_unique<RunningService>(std::vector<std::string>{
        "--corpus", demo.string(), "--data-dir", (folder / "data").string(), "--catalogues",
        (demo / "catalogues").string()});
    if (service->port == 0) return service;
    const launcher::PrivateServerClient client(
        launcher::PrivateServerEndpoint("http://127.0.0.1:" + std::to_string(service->port)));
    client.register_account("hunter.one", password, "Hunter One");
    serve_repository(repositories, launcher::remote_web_payload::REPOSITORY_PREFIX, "ui");
    serve_repository(repositories, launcher::native_update::REPOSITORY_PREFIX, "native-current");
    return service;
}

// Equal JSON; a failure shows the answer as JSON.
inline ::testing::AssertionResult same_json(const json::Value& actual, std::string_view expected) {
    if (actual == json::parse(expected)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << json::to_compact_json(actual) << " is not " << expected;
}

inline std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The render gate's port, once the window has loaded its page.
inline std::optional<int> loaded_gate_port(const fs::path& webview_record) {
    const std::string prefix = "loaded http://127.0.0.1:";
    for (const std::string& line : lines_of(webview_record)) {
        if (!line.starts_with(prefix) || line.find("/?payload=") == std::string::npos) continue;
        return std::stoi(line.substr(prefix.size()));
    }
    return std::nullopt;
}

// A page script settling on the `count`th answer shown in <output id>.
inline std::string shown_script(const std::string& id, int count) {
    return "new Promise(function (done) { var o = document.getElementById('" + id +
           "'); function check() { if (Number(o.getAttribute('data-count')) < " + std::to_string(count) +
           ") { return false; } done(JSON.parse(o.textContent)); return true; } if (!check()) { new "
           "MutationObserver(check).observe(o, { attributes: true }); } })";
}

// The browser's window closes: the launcher ends with 0, and nothing but
// `keep` is left of what the test started.
inline void close_launcher_window(InstalledLauncher& launcher, const std::set<pid_t>& keep) {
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

class PlayRoadFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(copy.installed()) << "the release is not installed: run make test";
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        service = start_play_road_service(service_dir.path(), PLAY_ROAD_PASSWORD, server);
        ASSERT_NE(service->port, 0) << service->process.error_output();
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
    fs::path game() const { return drive_path(PLAY_ROAD_GAME_DIRECTORY); }
    fs::path routing_dir() const {
        return drive_path(std::string(TEST_RELEASE_LOCALAPPDATA)) / "BrackmoorVeltaneVessaline" / "routing";
    }

    // Where the launcher and the router reach the service.
    virtual int account_port() const { return service->port; }

    // The stand-in router from the pinned mitmdump path, bound to the service.
    void start_router() {
        const fs::path pinned = drive_path(std::string(launcher::ROUTER_EXECUTABLE_PATH));
        fs::create_directories(pinned.parent_path());
        fs::copy_file(copy.resource_root / "router" / "bin" / "mitmdump.exe", pinned);
        fs::permissions(pinned, fs::perms::owner_all);
        router.emplace(platform::PidfdProcess::spawn(
            {pinned.string(), "--drive-root", copy.drive.string(), "--local-app-data",
             std::string(TEST_RELEASE_LOCALAPPDATA), "--port", std::to_string(account_port()), "--request-tag",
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
        env["BRACKMOOR_LAUNCHER_TEST_ACCOUNT_ORIGIN"] = "http://127.0.0.1:" + std::to_string(account_port());
        return env;
    }

    // The launcher with its window driven through the action FIFO, its page
    // loaded (`port` stays 0 when the page never came).
    std::unique_ptr<InstalledLauncher> start_with_page(const std::string& name) {
        EXPECT_EQ(::mkfifo(actions.c_str(), 0600), 0);
        std::map<std::string, std::string> env = environment();
        env["BRACKMOOR_LAUNCHER_TEST_WEBVIEW_ACTIONS"] = actions.string();
        auto launcher = std::make_unique<InstalledLauncher>(copy.executable, std::vector<std::string>{}, env,
                                                            copy.dir.path(), name);
        EXPECT_TRUE(eventually_installed([&] { return gate_port().has_value() || launcher->poll(); }));
        EXPECT_FALSE(launcher->poll()) << launcher->standard_error();
        if (gate_port() && page_loaded()) port = *gate_port();
        return launcher;
    }

    // The render gate's port, once the window has loaded its page.
    std::optional<int> gate_port() const { return loaded_gate_port(webview_record); }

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
    // Launch sessions at the service (a new one prunes the revoked ones).
    int mints() const { return std::stoi(accounts_query("SELECT count(*) FROM game_sessions")); }
    int revokes() const {
        return std::stoi(accounts_query("SELECT count(*) FROM game_sessions WHERE revoked_at_us IS NOT NULL"));
    }
    // The service's record of the game session a game argument
    // "/connect:hunt://<host>/<session>/lang/..." carries: its selection's
    // "<reserve id> <spawn id>", or empty without such a record.
    std::string minted_selection(const std::string& connect_argument) const {
        const std::string prefix = "/connect:hunt://";
        if (!connect_argument.starts_with(prefix)) return {};
        const std::size_t start = connect_argument.find('/', prefix.size());
        const std::size_t end = connect_argument.find("/lang/", start);
        if (start == std::string::npos || end == std::string::npos) return {};
        // The service keeps a game session only by its tagged fingerprint.
        const std::string fingerprint = crypto::tagged_sha256_hex(
            "brackmoor-veltane-private-game-session-v1", connect_argument.substr(start + 1, end - start - 1),
            crypto::HexCase::upper);
        const std::string context = accounts_query(
            "SELECT CAST(launch_context AS TEXT) FROM game_sessions WHERE hex(fingerprint) = '" + fingerprint + "'");
        if (context.empty()) return {};
        const json::Value selection = json::parse(context).at("selection");
        return selection.at("reserve_id").as_string() + " " + selection.at("spawn_id").as_string();
    }
    // The page's launch status: the latest launch's sentence and tone.
    std::string latest_launch() const {
        return json::to_compact_json(json::parse(page("GET", "/_launch/status").body).at("latest"));
    }

    // One script run in the window's page through the launcher's action
    // FIFO; its settled value from the record.
    json::Value run_in_page(const std::string& script) { return window.run(script); }
    // Once the window's document has loaded.
    bool page_loaded() { return window.loaded(); }
    // A click on the element with `id`, as a player's.
    void click(const std::string& id) { window.click(id); }
    // The page's `count`th answer shown in its <output id>, once shown.
    json::Value shown(const std::string& id, int count) { return run_in_page(shown_script(id, count)); }

    // The browser's window closes: the launcher ends with 0, and nothing of
    // the game is left.
    void close_window(InstalledLauncher& launcher) { close_launcher_window(launcher, keep); }

    void end_game() const {
        const fs::path release = game() / "stub-game-release";
        std::ofstream(release.string() + ".part") << "";
        fs::rename(release.string() + ".part", release);
    }

    InstalledCopy copy;
    TempDir service_dir;
    std::unique_ptr<RunningService> service;
    HttpsTestServer server{std::string(launcher::remote_web_payload::WEB_UI_REPOSITORY.host())};
    std::optional<platform::PidfdProcess> router;
    fs::path webview_record = copy.dir.path() / "webview.record";
    fs::path actions = copy.dir.path() / "webview.actions";
    WebviewPage window{actions, webview_record};
    std::set<pid_t> keep;
    int port = 0;
    std::string cookie;
};

}  // namespace brackmoor::testing
