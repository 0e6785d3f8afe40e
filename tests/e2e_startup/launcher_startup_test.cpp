// The installed launcher started as a user would: launcher.env's
// assignments, the real brackmoor-compat on 127.0.0.1, both signed
// repositories on the loopback HTTPS server under their pinned host, and
// headless Chromium for every window.
#include <gtest/gtest.h>

#include "common/ascii.hpp"
#include "installed_release.hpp"
#include "launcher/shell/native_update.hpp"
#include "launcher/shell/native_update_startup.hpp"
#include "launcher/shell/remote_web_payload/foundation.hpp"
#include "launcher/shell/remote_web_payload/selection.hpp"
#include "launcher/shell/web_launcher/public_errors.hpp"
#include "play_road_fixture.hpp"
#include "support/https_test_server.hpp"
#include "support/service_process.hpp"

namespace brackmoor::testing {
namespace {

namespace rwp = launcher::remote_web_payload;
namespace nu = launcher::native_update;

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool has_line(const fs::path& file, const std::string& wanted) {
    for (const std::string& line : lines_of(file)) {
        if (line == wanted) return true;
    }
    return false;
}

class LauncherStartupEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(copy.installed()) << "the release is not installed: run make test";
        // Orphans of the launcher come here, so none can hide.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }

    // The children of this test that are not the launcher's: the service.
    std::set<pid_t> service_children;
    void TearDown() override { reap_orphans(service_children); }

    // The service started once per test that needs it.
    void start_service() {
        service = std::make_unique<RunningService>(account_service_arguments(copy.dir.path() / "service"));
        ASSERT_NE(service->port, 0) << service->process.error_output();
    }

    std::map<std::string, std::string> environment(std::uint16_t account_port) const {
        std::map<std::string, std::string> env = copy.environment();
        env["BRACKMOOR_LAUNCHER_TEST_HEADLESS"] = "1";
        env["BRACKMOOR_LAUNCHER_TEST_WEBVIEW_RECORD"] = webview_record.string();
        env["BRACKMOOR_LAUNCHER_TEST_CA_FILE"] = server.ca_file().string();
        env["BRACKMOOR_LAUNCHER_TEST_CONNECT_TO"] = server.connect_to();
        env["BRACKMOOR_LAUNCHER_TEST_ACCOUNT_ORIGIN"] = "http://127.0.0.1:" + std::to_string(account_port);
        return env;
    }

    std::string pack_digest() const {
        std::string text = read_text(RELEASE_DIR / "repositories" / "ui-pack.sha256");
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    InstalledCopy copy;
    HttpsTestServer server{std::string(rwp::WEB_UI_REPOSITORY.host())};
    fs::path webview_record = copy.dir.path() / "webview.record";
    std::unique_ptr<RunningService> service;
};

// Service up, release current, pack published: the window loads the pack's
// address from the render gate; a second start brings it forward and exits 0;
// Chromium ending (its last window closed) ends the launcher with 0 and no
// child; the next start succeeds.
TEST_F(LauncherStartupEndToEnd, ServiceUpReleaseCurrentPackPublished) {
    start_service();
    service_children = own_children();
    serve_repository(server, rwp::REPOSITORY_PREFIX, "ui");
    serve_repository(server, nu::REPOSITORY_PREFIX, "native-current");
    const auto env = environment(service->port);
    const std::string loaded_prefix = "loaded http://127.0.0.1:";
    const std::string loaded_suffix = "/?payload=" + pack_digest();
    const auto loaded_count = [&] {
        std::size_t n = 0;
        for (const std::string& line : lines_of(webview_record)) {
            n += line.starts_with(loaded_prefix) && line.ends_with(loaded_suffix) ? 1 : 0;
        }
        return n;
    };

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const std::set<pid_t> before = own_children();
        InstalledLauncher first(copy.executable, {}, env, copy.dir.path(), "first" + std::to_string(round));
        ASSERT_TRUE(
            eventually_installed([&] { return loaded_count() == static_cast<std::size_t>(round) || first.poll(); }));
        ASSERT_FALSE(first.poll()) << first.standard_error();
        ASSERT_EQ(loaded_count(), static_cast<std::size_t>(round));

        if (round == 1) {
            InstalledLauncher second(copy.executable, {}, env, copy.dir.path(), "second");
            EXPECT_EQ(second.wait(), 0);
            EXPECT_EQ(second.standard_error(), "");
            EXPECT_TRUE(eventually_installed([&] { return has_line(webview_record, "front"); }));
            EXPECT_FALSE(first.poll());
        }

        // Chromium is the launcher's child named chromium: end it as its
        // last window closing would.
        close_launcher_window(first, before);
        EXPECT_EQ(first.standard_error(), "");
    }
}


// The children of the launcher's process: none but Chromium's.
std::set<pid_t> launcher_children(pid_t launcher) {
    std::set<pid_t> out;
    const std::string parent = std::to_string(launcher);
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_text(e.path() / "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.size() < close + 4) continue;
        const std::size_t at = close + 4;
        if (stat.substr(at, stat.find(' ', at) - at) == parent) out.insert(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// No pack selectable (the UI repository unreachable, nothing cached): the
// fallback page in the window, no render gate; closing it exits 0.
TEST_F(LauncherStartupEndToEnd, NoPackSelectableShowsTheFallbackWindowWithoutAChild) {
    start_service();
    service_children = own_children();
    serve_repository(server, nu::REPOSITORY_PREFIX, "native-current");
    InstalledLauncher launcher(copy.executable, {}, environment(service->port), copy.dir.path(), "fallback");
    ASSERT_TRUE(
        eventually_installed([&] { return has_line(webview_record, "loaded about:blank") || launcher.poll(); }));
    ASSERT_FALSE(launcher.poll()) << launcher.standard_error();
    // Only the browser runs beside it.
    const std::set<pid_t> children = launcher_children(launcher.pid());
    ASSERT_EQ(children.size(), 1u);
    EXPECT_NE(read_text(fs::path("/proc") / std::to_string(*children.begin()) / "stat").find("(chromium"),
              std::string::npos);
    ::kill(*children.begin(), SIGTERM);
    EXPECT_EQ(launcher.wait(), 0) << launcher.standard_error();
    EXPECT_EQ(launcher.standard_error(), "");
    for (const std::string& line : lines_of(webview_record)) EXPECT_FALSE(line.starts_with("loaded http")) << line;
}

// Service down: exactly the generic text, exit 2, no window and no child.
TEST_F(LauncherStartupEndToEnd, ServiceDownIsTheGenericTextAndExitTwo) {
    serve_repository(server, rwp::REPOSITORY_PREFIX, "ui");
    serve_repository(server, nu::REPOSITORY_PREFIX, "native-current");
    const std::set<pid_t> before = own_children();
    InstalledLauncher launcher(copy.executable, {}, environment(free_port()), copy.dir.path(), "down");
    EXPECT_EQ(launcher.wait(), 2);
    EXPECT_EQ(launcher.standard_error(), std::string(launcher::GENERIC_STARTUP_ERROR) + "\n");
    EXPECT_FALSE(fs::exists(webview_record));
    EXPECT_TRUE(own_children(before).empty());
}

// The update origin unreachable: the check-failure text, exit 0, no window.
TEST_F(LauncherStartupEndToEnd, UpdateOriginUnreachableIsTheCheckFailureTextAndExitZero) {
    start_service();
    service_children = own_children();
    server.stop();
    InstalledLauncher launcher(copy.executable, {}, environment(service->port), copy.dir.path(), "offline");
    EXPECT_EQ(launcher.wait(), 0);
    EXPECT_EQ(launcher.standard_error(), std::string(nu::UPDATE_CHECK_FAILURE_MESSAGE) + "\n");
    EXPECT_FALSE(fs::exists(webview_record));
    EXPECT_TRUE(own_children(service_children).empty());
}

// Release 41 published. Accepted: the test installer gets the eleven
// elements, signals, sees its parent exit; the launcher exits 0 with no
// window. Cancelled: exit 0, nothing started.
TEST_F(LauncherStartupEndToEnd, ANewReleaseHandsOffWhenAcceptedAndStartsNothingWhenCancelled) {
    start_service();
    service_children = own_children();
    serve_repository(server, nu::REPOSITORY_PREFIX, "native-41");
    serve_repository(server, rwp::REPOSITORY_PREFIX, "ui");
    for (const std::string answer : {"ok", "cancel"}) {
        SCOPED_TRACE(answer);
        InstalledCopy fresh;
        const fs::path record = fresh.dir.path() / "installer.record";
        std::map<std::string, std::string> env = environment(service->port);
        env["BRACKMOOR_DRIVE_ROOT"] = fresh.drive.string();
        env["XDG_RUNTIME_DIR"] = fresh.runtime.string();
        env["BRACKMOOR_LAUNCHER_TEST_PROMPT"] = answer;
        env["BRACKMOOR_TEST_INSTALLER_RECORD"] = record.string();
        env["BRACKMOOR_TEST_INSTALLER_MODE"] = "signal";
        InstalledLauncher launcher(fresh.executable, {}, env, fresh.dir.path(), "update-" + answer);
        EXPECT_EQ(launcher.wait(), 0) << launcher.standard_error();
        EXPECT_EQ(launcher.standard_error(), "");
        EXPECT_FALSE(fs::exists(webview_record));
        if (answer == "ok") {
            // The installer outlives the launcher until it has seen it end.
            ASSERT_TRUE(eventually_installed([&] { return has_line(record, "parent-exited"); }));
            EXPECT_TRUE(has_line(record, "count 11"));
            EXPECT_TRUE(has_line(record, "signalled"));
            EXPECT_TRUE(has_line(record, "session 1"));
            EXPECT_TRUE(has_line(record, "extra-descriptors 0"));
        } else {
            EXPECT_FALSE(fs::exists(record));
        }
        EXPECT_TRUE(eventually_installed([&] { return own_children(service_children).empty(); }));
    }
}

}  // namespace
}  // namespace brackmoor::testing
