// Signed in for as long as the hunter is: the installed launcher and the
// real service, the hunter signing in on the window's page (headless
// Chromium). A day and more passes while the launcher is closed: her browser
// session in the store, the window's cookie and the credential sidecar all
// age together; after the restart she is remembered, her profile reads
// through a renewed bearer, and once she signs out the device is forgotten
// at the service and the page asks her to sign in. A service that ends her
// session early is met with a renewal, and one that no longer takes her
// device signs her out: the page never shows a dead session as signed in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "installed_release.hpp"
#include "launcher/accounts/compat_credential_vault.hpp"
#include "launcher/launch/private_api/client.hpp"
#include "launcher/shell/native_update.hpp"
#include "launcher/shell/remote_web_payload/foundation.hpp"
#include "launcher/shell/remote_web_payload/selection.hpp"
#include "play_road_fixture.hpp"
#include "platform/credential_protector.hpp"
#include "support/file_helpers.hpp"
#include "support/game_calls.hpp"
#include "support/https_test_server.hpp"
#include "support/hunt_road.hpp"
#include "support/relay_stand_in.hpp"
#include "support/service_process.hpp"
#include "webview_page.hpp"

namespace brackmoor::testing {
namespace {

namespace rwp = launcher::remote_web_payload;
namespace nu = launcher::native_update;
using json::Value;
using namespace std::chrono_literals;

class SessionRenewalRoad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(copy.installed()) << "the release is not installed: run make test";
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        std::vector<std::string> arguments = hunt_road::hunt_arguments(copy.dir.path() / "service");
        arguments.insert(arguments.end(), {"--trusted-proxy", RELAY_SOURCE_ADDRESS, "--profiles-enabled",
                                           "--gameplay-state-root", (state_root() / "account-state").string()});
        service_arguments = arguments;
        service = std::make_unique<RunningService>(arguments);
        ASSERT_NE(service->port, 0) << service->process.error_output();
        relay = std::make_unique<RelayStandIn>("127.0.0.1", service->port);
        keep = own_children();
        serve_repository(server, rwp::REPOSITORY_PREFIX, "ui");
        serve_repository(server, nu::REPOSITORY_PREFIX, "native-current");
        ASSERT_EQ(::mkfifo(actions.c_str(), 0600), 0);
    }
    void TearDown() override {
        launcher.reset();
        reap_orphans(keep);
    }

    // The launcher with its window's page loaded (the same Chromium profile
    // at every start, so the page keeps its cookie as a player's does).
    void start_launcher() {
        std::map<std::string, std::string> env = copy.environment();
        env["BRACKMOOR_LAUNCHER_TEST_HEADLESS"] = "1";
        env["BRACKMOOR_LAUNCHER_TEST_WEBVIEW_RECORD"] = webview_record.string();
        env["BRACKMOOR_LAUNCHER_TEST_WEBVIEW_ACTIONS"] = actions.string();
        env["BRACKMOOR_LAUNCHER_TEST_CA_FILE"] = server.ca_file().string();
        env["BRACKMOOR_LAUNCHER_TEST_CONNECT_TO"] = server.connect_to();
        env["BRACKMOOR_LAUNCHER_TEST_ACCOUNT_ORIGIN"] = "http://127.0.0.1:" + std::to_string(service->port);
        env["BRACKMOOR_LAUNCHER_TEST_RELAY_ORIGIN"] = relay->origin();
        fs::remove(webview_record);
        page = std::make_unique<WebviewPage>(actions, webview_record);
        launcher = std::make_unique<InstalledLauncher>(copy.executable, std::vector<std::string>{}, env,
                                                       copy.dir.path(), "profile");
        ASSERT_TRUE(eventually_installed([&] { return loaded_gate_port(webview_record) || launcher->poll(); }));
        ASSERT_FALSE(launcher->poll()) << launcher->standard_error();
        ASSERT_TRUE(page->loaded());
    }
    void close_launcher() {
        close_launcher_window(*launcher, keep);
        launcher.reset();
    }

    fs::path state_root() const {
        return platform::DriveMapper(copy.drive).to_host(std::string(TEST_RELEASE_LOCALAPPDATA)) /
               "BrackmoorVeltaneVessaline" / "launcher-web";
    }
    // The launcher's credential sidecar, read (or written) as the launcher
    // does, with a clock of the test's choosing.
    launcher::EncryptedCompatCredentialVault vault(const Clock& clock) const {
        return launcher::EncryptedCompatCredentialVault(
            state_root() / "launcher-store.json",
            std::make_shared<platform::KeyFileCredentialProtector>(state_root() /
                                                                   std::string(platform::CREDENTIAL_KEY_FILE_NAME)),
            clock);
    }
    std::optional<Value> credentials(const std::string& username = "alice") const {
        return vault(default_clock()).load(username, username == "alice" ? account_id : bob_id);
    }
    std::string credential(std::string_view field, const std::string& username = "alice") const {
        const std::optional<Value> loaded = credentials(username);
        const Value* v = loaded ? loaded->find(field) : nullptr;
        return v != nullptr && v->is_string() ? v->as_string() : "";
    }

    // Whether the window's browser has stored the page's browser-session
    // cookie in its profile (read from a copy: the browser holds the file).
    bool browser_session_kept() const {
        const fs::path cookies = state_root() / "webview-storage" / "Default" / "Cookies";
        const fs::path copied = copy.dir.path() / "cookies-copy";
        std::error_code error;
        fs::copy_file(cookies, copied, fs::copy_options::overwrite_existing, error);
        return !error &&
               sqlite_first_column(copied, "SELECT count(*) FROM cookies WHERE name = 'bvx_session'") == "1";
    }
    // What `seconds` of wall time do to everything the launcher keeps of her
    // sign-in while it is closed: the browser session row in the store, the
    // window's cookie (its expiry comes closer) and the sidecar's
    // credentials (issued that much earlier).
    void age_sign_in(std::int64_t seconds) {
        const fs::path store = state_root() / "launcher-store.json";
        json::Value document = json::parse(read_all(store));
        for (auto& [key, row] : document.at("sessions").as_object()) {
            for (const char* field : {"issued", "expires"}) {
                row.at(field) = json::Value(row.at(field).as_int64() - seconds);
            }
        }
        json::WriteOptions options;
        options.item_separator = ",";
        options.key_separator = ": ";
        options.indent = 2;
        options.ensure_ascii = true;
        write_all(store, json::write(document, options));
        const fs::path cookies = state_root() / "webview-storage" / "Default" / "Cookies";
        const std::string micros = std::to_string(seconds * 1'000'000);
        ASSERT_EQ(std::system(("sqlite3 '" + cookies.string() + "' \"UPDATE cookies SET expires_utc = expires_utc - " +
                               micros + ", creation_utc = creation_utc - " + micros + " WHERE name = 'bvx_session'\"")
                                  .c_str()),
                  0);
        const std::optional<Value> kept = credentials();
        ASSERT_TRUE(kept);
        const std::int64_t then = kept->at("token_issued").as_int64() - seconds;
        const std::int64_t device_then = kept->at("refresh_issued").as_int64() - seconds;
        ManualClock at_then(from_unix_microseconds(then * 1'000'000));
        ASSERT_TRUE(vault(at_then).store("alice", account_id, kept->at("session_token").as_string(), then,
                                         kept->at("refresh_token").as_string(), device_then));
    }
    // Signs her (or another hunter) in on the window's page; the device
    // credential is kept.
    void sign_in_on_page(const std::string& username = "alice") {
        page->type("username", username);
        page->type("password", "correct horse battery");
        page->click("sign-in-button");
        EXPECT_EQ(page->shown("sign-in-reply", ++sign_ins), json::parse(R"({"status":200,"body":{"ok":true}})"));
        ASSERT_TRUE(launcher::detail::is_compat_bearer(credential("session_token", username)));
        ASSERT_TRUE(launcher::detail::is_compat_bearer(credential("refresh_token", username)));
    }
    // The service as it was, started again on the same data (a new port).
    void restart_service() {
        relay.reset();
        service = std::make_unique<RunningService>(service_arguments);
        ASSERT_NE(service->port, 0) << service->process.error_output();
        relay = std::make_unique<RelayStandIn>("127.0.0.1", service->port);
        keep = own_children();  // the new service is the test's, not the launcher's
    }
    // Whether the service still takes the device credential, and the bearer.
    int refresh_status(const std::string& device) const {
        return game_calls::private_call(service->port, "/vessaline/v1/session/refresh",
                                        R"({"refresh_token":")" + device + "\"}")
            .status;
    }
    int catalogue_status(const std::string& bearer) const {
        return game_calls::call(service->port, "127.0.0.1", "/vessaline/v1/catalog", "",
                                {{"Authorization", "Bearer " + bearer},
                                 {std::string(launcher::NATIVE_LAUNCH_CAPABILITY_HEADER),
                                  std::string(launcher::NATIVE_LAUNCH_CAPABILITY_VALUE)}},
                                "GET")
            .status;
    }
    // Alice at the service, one hunt of hers there.
    void alice_hunted_once() {
        const std::string game_bearer = hunt_road::register_and_sign_in(service->port, &account_id);
        const std::string session = hunt_road::launch(service->port, game_bearer);
        hunt_road::connect(service->port, session);
        hunt_road::heartbeat_ok(service->port, session, hunt_road::hunt_body());
        hunt_road::heartbeat_ok(service->port, session, hunt_road::harvest_body());
        hunt_road::heartbeat_ok(service->port, session, "{}");
    }

    // The support home's greeting as the page shows it (its first heading).
    std::string support_title() {
        const int count = ++support_views;
        page->click("open-support");
        return page->run("new Promise(function (done) { var v = document.getElementById('support-home'); function "
                         "check() { if (Number(v.getAttribute('data-count')) < " + std::to_string(count) +
                         ") { return false; } done(v.querySelector('h2').textContent + ' / ' + "
                         "v.querySelector('p').textContent); return true; } if (!check()) { new "
                         "MutationObserver(check).observe(v, { attributes: true }); } })")
            .as_string();
    }
    // The page's own profile handle and its hunt-history totals.
    Value own_records() {
        return page->run(
            "window.fetch('/v1/Me/me', { method: 'POST', credentials: 'same-origin', cache: 'no-store', headers: { "
            "'Content-Type': 'application/x-www-form-urlencoded' }, body: '' }).then(function (r) { return r.ok ? "
            "r.json() : {}; }).then(function (me) { return window.fetch('/_profile/hunt-history', { credentials: "
            "'same-origin', cache: 'no-store' }).then(function (r) { return r.ok ? r.json() : { totals: null }; })"
            ".then(function (h) { return { handle: me.handle || null, harvests: h.totals ? h.totals.harvests : null "
            "}; }); })");
    }

    InstalledCopy copy;
    HttpsTestServer server{std::string(rwp::WEB_UI_REPOSITORY.host())};
    fs::path webview_record = copy.dir.path() / "webview.record";
    fs::path actions = copy.dir.path() / "webview.actions";
    std::unique_ptr<WebviewPage> page;
    std::unique_ptr<RunningService> service;
    std::unique_ptr<RelayStandIn> relay;
    std::unique_ptr<InstalledLauncher> launcher;
    std::set<pid_t> keep;
    std::vector<std::string> service_arguments;
    std::string account_id;
    std::string bob_id;
    int support_views = 0;
    int sign_ins = 0;
};

TEST_F(SessionRenewalRoad, ARememberedHunterStaysSignedInAcrossDaysAndAForgottenDeviceAsksToSignIn) {
    alice_hunted_once();

    // She signs in on the page: the gate keeps an access bearer and the
    // device credential the service gave for it.
    start_launcher();
    sign_in_on_page();
    const std::string first_bearer = credential("session_token");
    const std::string device = credential("refresh_token");
    EXPECT_EQ(own_records(), json::parse(R"({"handle":"alice","harvests":1})"));
    // The window keeps its cookies across starts, once its browser has
    // written them down.
    ASSERT_TRUE(eventually_installed([&] { return browser_session_kept(); }, std::chrono::seconds(120)));

    // The launcher closes; three days pass for everything it keeps.
    close_launcher();
    age_sign_in(3 * 86'400);
    EXPECT_EQ(credential("session_token"), "");  // lapsed: the device credential alone is left
    ASSERT_TRUE(browser_session_kept());         // the browser still has her cookie

    // Restarted, she is remembered: her page reads her own records through
    // a bearer the service renewed for the device credential.
    start_launcher();
    EXPECT_EQ(own_records(), json::parse(R"({"handle":"alice","harvests":1})"));
    EXPECT_EQ(support_title(), "Welcome back, Alice / Review the current hunt plan and local vessaline readiness.");
    const std::string renewed = credential("session_token");
    ASSERT_TRUE(launcher::detail::is_compat_bearer(renewed));
    EXPECT_NE(renewed, first_bearer);
    EXPECT_EQ(credential("refresh_token"), device);
    hunt_road::launch(service->port, renewed);  // the service takes it

    // She signs out: the service forgets the device, whose credential no
    // longer renews anything, and the page asks her to sign in.
    page->click("sign-out-button");
    EXPECT_EQ(page->shown("sign-out-reply", 1), json::parse(R"({"status":204})"));
    const std::string refresh = R"({"refresh_token":")" + device + "\"}";
    EXPECT_EQ(game_calls::private_call(service->port, "/vessaline/v1/session/refresh", refresh).status, 401);
    EXPECT_EQ(credentials(), std::nullopt);
    EXPECT_EQ(support_title(),
              "Welcome to the vessaline launcher / Sign in to plan a hunt, or review the local preserved install.");
    EXPECT_EQ(own_records(), json::parse(R"({"handle":null,"harvests":null})"));
    close_launcher();
}

TEST_F(SessionRenewalRoad, ASessionTheServiceEndedEarlyIsRenewedOrSignsOut) {
    alice_hunted_once();
    start_launcher();
    sign_in_on_page();
    EXPECT_EQ(own_records(), json::parse(R"({"handle":"alice","harvests":1})"));

    // The service ends her session (and the read session made with it)
    // long before its day is over: the page renews it with the device
    // credential and reads on.
    const std::string ended = credential("session_token");
    const std::string device = credential("refresh_token");
    EXPECT_EQ(game_calls::private_call(service->port, "/vessaline/v1/logout", "{}", ended).status, 200);
    EXPECT_EQ(own_records(), json::parse(R"({"handle":"alice","harvests":1})"));
    const std::string renewed = credential("session_token");
    ASSERT_TRUE(launcher::detail::is_compat_bearer(renewed));
    EXPECT_NE(renewed, ended);
    EXPECT_EQ(support_title(), "Welcome back, Alice / Review the current hunt plan and local vessaline readiness.");

    // Then the service no longer takes her device either: the page signs her
    // out instead of showing a dead session as signed in.
    const std::string refresh = R"({"refresh_token":")" + device + "\"}";
    EXPECT_EQ(game_calls::private_call(service->port, "/vessaline/v1/session/forget", refresh).status, 200);
    EXPECT_EQ(game_calls::private_call(service->port, "/vessaline/v1/logout", "{}", renewed).status, 200);
    // Her card asks the service as her pages do, before any of them reads.
    EXPECT_EQ(support_title(),
              "Welcome to the vessaline launcher / Sign in to plan a hunt, or review the local preserved install.");
    EXPECT_EQ(own_records(), json::parse(R"({"handle":null,"harvests":null})"));
    EXPECT_EQ(credentials(), std::nullopt);
    EXPECT_EQ(support_title(),
              "Welcome to the vessaline launcher / Sign in to plan a hunt, or review the local preserved install.");
    close_launcher();
}

TEST_F(SessionRenewalRoad, SigningInAsAnotherHunterOrOutWhileTheServiceIsDownEndsWhatItStillTakes) {
    alice_hunted_once();
    (void)hunt_road::register_and_sign_in(service->port, &bob_id, "bob");
    start_launcher();
    sign_in_on_page();
    const std::string alice_bearer = credential("session_token");
    const std::string alice_device = credential("refresh_token");

    // Bob signs in on the same launcher: it remembers one hunter, so the
    // service forgets Alice's device and ends her bearer.
    sign_in_on_page("bob");
    EXPECT_EQ(credentials("alice"), std::nullopt);
    EXPECT_EQ(refresh_status(alice_device), 401);
    EXPECT_EQ(catalogue_status(alice_bearer), 401);
    const std::string bob_bearer = credential("session_token", "bob");
    const std::string bob_device = credential("refresh_token", "bob");
    EXPECT_EQ(catalogue_status(bob_bearer), 200);

    // He signs out while the service is stopped: the page says the service
    // has not yet forgotten the device.
    service.reset();
    page->click("sign-out-button");
    const Value reply = page->shown("sign-out-reply", 1);
    EXPECT_EQ(reply.at("status"), Value(200)) << json::to_compact_json(reply);
    const fs::path pending = state_root() / "launcher-store.json.pending-forgets.v1";
    EXPECT_TRUE(fs::exists(pending));
    close_launcher();

    // The service is back and the launcher starts again: it ends the bearer
    // and forgets the device, and neither is taken any more.
    restart_service();
    start_launcher();
    ASSERT_TRUE(eventually_installed([&] { return !fs::exists(pending); }));
    EXPECT_EQ(catalogue_status(bob_bearer), 401);
    EXPECT_EQ(refresh_status(bob_device), 401);
    EXPECT_EQ(credentials("bob"), std::nullopt);
    close_launcher();
}

// A credential key widened (a restored backup, `chmod -R`) and left so: a
// sign-in still answers and her profile reads through it, its bearer held
// in memory only; the key's record is neither written nor removed; the
// launch status names the key and what to change.
TEST_F(SessionRenewalRoad, AKeyOthersCanReadLetsSignInGoOnAndTheStatusNamesIt) {
    alice_hunted_once();
    start_launcher();
    sign_in_on_page();
    close_launcher();
    const fs::path key = state_root() / std::string(platform::CREDENTIAL_KEY_FILE_NAME);
    const fs::path sidecar = state_root() / "launcher-store.json.compat-credentials.v1";
    const std::string kept = read_all(sidecar);
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);

    start_launcher();
    page->type("username", "alice");
    page->type("password", "correct horse battery");
    page->click("sign-in-button");
    EXPECT_EQ(page->shown("sign-in-reply", 1), json::parse(R"({"status":200,"body":{"ok":true}})"));
    EXPECT_NE(own_records().at("handle"), Value());
    const Value status = page->run(
        "window.fetch('/_launch/status', { cache: 'no-store' }).then(function (r) { return r.json(); })");
    const Value* notices = status.find("notices");
    ASSERT_TRUE(notices != nullptr && notices->is_array()) << json::to_compact_json(status);
    bool named = false;
    for (const Value& notice : notices->as_array()) {
        const std::string& text = notice.as_string();
        EXPECT_EQ(text.find(state_root().string()), std::string::npos);
        named = named || (text.starts_with("The launcher's credential key can be read by other users of this computer") &&
                          text.find("credential-protection.key") != std::string::npos);
    }
    EXPECT_TRUE(named) << json::to_compact_json(status);
    EXPECT_EQ(read_all(sidecar), kept);
    close_launcher();
}

// A pending forget whose file another program linked elsewhere (a backup,
// a sync), or whose path already held a symbolic link, is sent after a
// restart: neither the bearer nor the device is taken any more, and what
// the link named is untouched.
TEST_F(SessionRenewalRoad, APendingForgetWithASecondLinkOrALinkAtItsPathIsSentAfterARestart) {
    alice_hunted_once();
    const fs::path pending = state_root() / "launcher-store.json.pending-forgets.v1";
    const fs::path target = copy.dir.path() / "not-the-launchers";
    write_all(target, "not the launcher's");
    for (const bool symlink : {false, true}) {
        SCOPED_TRACE(symlink);
        start_launcher();
        sign_ins = 0;  // a new page counts its own answers
        sign_in_on_page();
        const std::string bearer = credential("session_token");
        const std::string device = credential("refresh_token");
        if (symlink) fs::create_symlink(target, pending);
        service.reset();
        page->click("sign-out-button");
        EXPECT_EQ(page->shown("sign-out-reply", 1).at("status"), Value(200));
        close_launcher();
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(pending)));
        if (!symlink) fs::create_hard_link(pending, copy.dir.path() / "backup");

        restart_service();
        start_launcher();
        ASSERT_TRUE(eventually_installed([&] { return !fs::exists(fs::symlink_status(pending)); }));
        EXPECT_EQ(catalogue_status(bearer), 401);
        EXPECT_EQ(refresh_status(device), 401);
        EXPECT_EQ(read_all(target), "not the launcher's");
        close_launcher();
    }
}

}  // namespace
}  // namespace brackmoor::testing
