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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <thread>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "installed_release.hpp"
#include "launcher/accounts/compat_credential_vault.hpp"
#include "launcher/accounts/gate_routes/gate_forgets.hpp"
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

// The service stopped by a signal while this lives: it keeps its port, and
// the connections it takes wait unanswered until it goes on.
struct StoppedService {
    pid_t pid;
    explicit StoppedService(pid_t stopped) : pid(stopped) { ::kill(pid, SIGSTOP); }
    ~StoppedService() { ::kill(pid, SIGCONT); }
    StoppedService(const StoppedService&) = delete;
    StoppedService& operator=(const StoppedService&) = delete;
};

// Connections waiting in the accept queue of the IPv4 listener on `port`.
int waiting_connections(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (state != "0A" || std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
        return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

// A loopback port standing in front of the account service: it passes each
// connection on to the service, or while down closes it at once (a service
// that refuses), so the launcher's account origin stays the same while the
// service is away.
class AccountDoor {
public:
    explicit AccountDoor(std::uint16_t target) : target_(target) {
        sockaddr_in address = loopback(0);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~AccountDoor() {
        thread_.request_stop();
        thread_.join();
        ::close(listener_);
    }
    AccountDoor(const AccountDoor&) = delete;
    AccountDoor& operator=(const AccountDoor&) = delete;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void set_down(bool down) { down_.store(down); }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }
    void serve(std::stop_token stop) {
        std::vector<std::jthread> pumps;
        while (!stop.stop_requested()) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int service = down_.load() ? -1 : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in address = loopback(target_);
            if (service < 0 || ::connect(service, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                if (service >= 0) ::close(service);
                ::close(client);
                continue;
            }
            pumps.emplace_back([client, service](std::stop_token ended) { pump(client, service, ended); });
        }
    }
    // Bytes both ways until both sides have finished.
    static void pump(int client, int service, std::stop_token stop) {
        pollfd ends[2] = {{client, POLLIN, 0}, {service, POLLIN, 0}};
        char buffer[16384];
        int open = 2;
        while (open > 0 && !stop.stop_requested()) {
            if (::poll(ends, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (ends[i].fd < 0 || ends[i].revents == 0) continue;
                const int other = i == 0 ? service : client;
                const ssize_t n = ::read(ends[i].fd, buffer, sizeof buffer);
                bool sent = n > 0;
                for (ssize_t at = 0; sent && at < n;) {
                    const ssize_t w = ::write(other, buffer + at, static_cast<std::size_t>(n - at));
                    sent = w > 0;
                    at += sent ? w : 0;
                }
                if (!sent) {
                    ::shutdown(other, SHUT_WR);
                    ends[i].fd = -1;
                    --open;
                }
            }
        }
        ::close(client);
        ::close(service);
    }

    int listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port_ = 0;
    std::uint16_t target_;
    std::atomic<bool> down_{false};
    std::jthread thread_;
};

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
        env["BRACKMOOR_LAUNCHER_TEST_ACCOUNT_ORIGIN"] =
            door ? door->origin() : "http://127.0.0.1:" + std::to_string(service->port);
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

    std::string accounts_query(const std::string& sql) const {
        return sqlite_first_column(copy.dir.path() / "service" / "data" / "accounts.db", sql);
    }
    // The device credentials of hers the service still takes.
    std::string live_devices() const {
        return accounts_query("SELECT count(*) FROM persistent_sessions WHERE account_id = '" + account_id +
                              "' AND revoked_at_us IS NULL");
    }
    // Whether the service ended her newest access bearer.
    bool newest_bearer_ended() const {
        return accounts_query("SELECT revoked_at_us IS NOT NULL FROM auth_sessions WHERE account_id = '" + account_id +
                              "' ORDER BY issued_at_us DESC LIMIT 1") == "1";
    }
    // Signs her in on the page, as its `count`th sign-in answer.
    void sign_in_answered(int count) {
        page->type("username", "alice");
        page->type("password", "correct horse battery");
        page->click("sign-in-button");
        EXPECT_EQ(page->shown("sign-in-reply", count), json::parse(R"({"status":200,"body":{"ok":true}})"));
    }
    fs::path key_file() const { return state_root() / std::string(platform::CREDENTIAL_KEY_FILE_NAME); }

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
    std::unique_ptr<AccountDoor> door;  // none: the launcher reaches the service itself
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

// Hunters who double-click "Sign in", twenty times in turn: the page's two
// sign-ins reach the gate at once, and the service then takes exactly one
// device credential of the hunter signed in, and none of the other (one
// remembered hunter per launcher). Her store then damaged under the running
// launcher, she still signs out: her bearer ends and the service forgets
// her device.
TEST_F(SessionRenewalRoad, DoubleClickedSignInsLeaveOneDeviceAndADamagedStoresHunterSignsOut) {
    (void)hunt_road::register_and_sign_in(service->port, &account_id);
    (void)hunt_road::register_and_sign_in(service->port, &bob_id, "bob");
    // Twenty sign-ins of each from one address: more than the service's
    // default share of a window.
    service_arguments.insert(service_arguments.end(), {"--login-attempts", "32", "--address-login-attempts", "340"});
    restart_service();
    start_launcher();
    const auto devices_of = [&](const std::string& id) {
        return accounts_query("SELECT count(*) FROM persistent_sessions WHERE account_id = '" + id +
                              "' AND revoked_at_us IS NULL");
    };
    for (int round = 0; round < 20; ++round) {
        const std::string hunter = round % 2 == 0 ? "alice" : "bob";
        const std::string sign_in =
            "window.fetch('/_auth/login', { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': "
            "'application/json' }, body: JSON.stringify({ username: '" + hunter + "', password: 'correct horse "
            "battery' }) }).then(function (r) { return r.status; })";
        EXPECT_EQ(page->run("Promise.all([" + sign_in + ", " + sign_in + "])"),
                  Value(json::Array{Value(200), Value(200)}))
            << round;
        EXPECT_EQ(devices_of(account_id), hunter == "alice" ? "1" : "0") << round;
        EXPECT_EQ(devices_of(bob_id), hunter == "bob" ? "1" : "0") << round;
    }
    // She signs in on the page's own form, whose sign-out button she then
    // uses.
    sign_in_on_page();
    EXPECT_EQ(live_devices(), "1");
    EXPECT_EQ(devices_of(bob_id), "0");
    write_all(state_root() / "launcher-store.json", "{\"not\": a store");
    page->click("sign-out-button");
    EXPECT_EQ(page->shown("sign-out-reply", 1).at("status"), Value(204));
    EXPECT_EQ(live_devices(), "0");
    EXPECT_TRUE(newest_bearer_ended());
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

// A credential key widened while a forget of hers waits in the file beside
// the store (which it cannot read now): a sign-in asks for no device
// credential, so the service keeps one live device credential of hers at
// most (the one that forget names), and a logout the service did not hear,
// which the page promises to send while the launcher stays open, is sent
// once the service answers, the launcher still open. Narrowed again, the
// next start sends what the file kept.
TEST_F(SessionRenewalRoad, AWidenedKeyLeavesOneLiveDeviceCredentialAndSendsWhatALogoutPromised) {
    alice_hunted_once();
    start_launcher();
    sign_in_on_page();
    EXPECT_EQ(live_devices(), "1");
    service.reset();
    page->click("sign-out-button");
    EXPECT_EQ(page->shown("sign-out-reply", 1).at("status"), Value(200));
    close_launcher();
    const fs::path pending = state_root() / "launcher-store.json.pending-forgets.v1";
    ASSERT_TRUE(fs::exists(pending));
    const std::string kept = read_all(pending);
    ASSERT_EQ(::chmod(key_file().c_str(), 0644), 0);

    restart_service();
    door = std::make_unique<AccountDoor>(service->port);
    start_launcher();
    sign_in_answered(1);
    EXPECT_EQ(own_records(), json::parse(R"({"handle":"alice","harvests":1})"));
    EXPECT_EQ(live_devices(), "1");
    door->set_down(true);
    // Signed out as the page's button does it, its answer read whole.
    const Value reply = page->run(
        "window.fetch('/_auth/logout', { method: 'POST', credentials: 'same-origin', cache: 'no-store' }).then("
        "function (r) { return r.json().then(function (body) { return { status: r.status, body: body }; }); })");
    EXPECT_EQ(reply.at("status"), Value(200)) << json::to_compact_json(reply);
    EXPECT_EQ(reply.at("body").at("message"), Value(std::string(launcher::FORGET_UNSAVED_TEXT)))
        << json::to_compact_json(reply);
    EXPECT_FALSE(newest_bearer_ended());
    door->set_down(false);
    // The service goes on; each page offers what waits once the retry
    // interval has passed.
    ASSERT_TRUE(eventually_installed(
        [&] {
            (void)own_records();
            return newest_bearer_ended();
        },
        std::chrono::seconds(300)));
    EXPECT_EQ(read_all(pending), kept);
    EXPECT_EQ(live_devices(), "1");
    close_launcher();

    ASSERT_EQ(::chmod(key_file().c_str(), 0600), 0);
    start_launcher();
    ASSERT_TRUE(eventually_installed([&] { return !fs::exists(pending); }));
    EXPECT_EQ(live_devices(), "0");
    close_launcher();
}

// Closing the launcher while its home waits on a stopped service (its
// health check and her account card's read both taken and unanswered):
// the gate cuts them, and the launcher is gone in moments rather than when
// their bounds run out.
TEST_F(SessionRenewalRoad, ClosingWhileAHomeWaitsOnAStoppedServiceEndsItsCalls) {
    alice_hunted_once();
    start_launcher();
    sign_in_on_page();
    const StoppedService stopped(service->process.pid());
    const int before = waiting_connections(service->port);
    ASSERT_GE(before, 0);
    page->click("open-support");
    ASSERT_TRUE(eventually_installed([&] { return waiting_connections(service->port) >= before + 2; }));
    const auto closing = std::chrono::steady_clock::now();
    close_launcher();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closing);
    std::printf("closing the launcher while its home waited on a stopped service took %lld ms\n",
                static_cast<long long>(took.count()));
    RecordProperty("closing_ms", static_cast<int>(took.count()));
    // Its card read alone would hold the gate for its 8 s bound.
    EXPECT_LT(took, std::chrono::seconds(8));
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
