// The multiplayer seam in the installed launcher's running render gate: a
// hunter signed in on the window's page (headless Chromium) asks to host a
// lobby as the stock page's script asks, against the real brackmoor-compat
// in loopback multiplayer mode beside the NAT facilitator stand-in, behind
// the relay stand-in that answers over TLS for the relay's public name. The
// host answer reaches the page, the service holds the lobby's launch, and
// the page's sign-out ends that launch at the service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "installed_release.hpp"
#include "launcher/shell/native_update.hpp"
#include "launcher/shell/remote_web_payload/foundation.hpp"
#include "launcher/shell/remote_web_payload/selection.hpp"
#include "launcher/accounts/gate_routes/gate_mounts.hpp"
#include "launcher/accounts/web_multiplayer/web_multiplayer.hpp"
#include "play_road_fixture.hpp"
#include "support/loopback_multiplayer.hpp"
#include "support/multiplayer_road.hpp"
#include "support/nat_sidecar_standin.hpp"
#include "support/relay_stand_in.hpp"
#include "platform/windows_path.hpp"
#include "support/service_process.hpp"
#include "webview_page.hpp"

namespace brackmoor::testing {
namespace {

namespace rwp = launcher::remote_web_payload;
namespace nu = launcher::native_update;
using json::Value;

const std::string RELAY_HOST = "relay.example.org";
const std::string USERNAME = "hunter.one";

// The stock host form for the lodge both sides know: the launcher's static
// host selector for reserve 11, lodge 1001, and the demo runtime's binding.
const std::string HOST_QUERY =
    "name=Dawn+hunt&time=540&start=1001&hs_max=&hs_min=&loctype=LODGE&reserve=11&password=&loadout_id=0"
    "&description=&max_players=4&public_game=1&free_players=0&_=1700000000000";

std::vector<std::string> keys_of(const Value& value) {
    std::vector<std::string> keys;
    if (!value.is_object()) return keys;
    for (const auto& [key, member] : value.as_object()) keys.push_back(key);
    return keys;
}

bool is_hex40(const Value& value) {
    return value.is_string() && crypto::is_hex(value.as_string(), 40, crypto::HexCase::lower);
}

class MultiplayerPageRoad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(copy.installed()) << "the release is not installed: run make test";
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        const fs::path demo = work / "demo";
        loopback_multiplayer::write_demo(demo, control, facilitator);
        const fs::path standin_config = work / "standin.json";
        runtime = loopback_multiplayer::runtime_of(demo);
        loopback_multiplayer::write_standin_config(standin_config, runtime, control, facilitator);
        standin.emplace(std::string(BRACKMOOR_E2E_SERVICE_BIN_DIR) + "/nat-sidecar-standin",
                        std::vector<std::string>{"--config", standin_config.string()});
        ASSERT_TRUE(standin->wait_for_line("ready", std::chrono::seconds(60)));
        service.emplace(loopback_multiplayer::service_arguments(demo, work / "data"));
        ASSERT_NE(service->port, 0) << service->process.error_output();
        // Loopback mode binds each multiplayer alias to the direct peer: the
        // relay runs beside the launcher, from 127.0.0.1.
        const TlsIdentity identity = make_self_signed_identity(RELAY_HOST);
        relay.emplace("127.0.0.1", service->port, identity, "127.0.0.1");
        serve_repository(server, rwp::REPOSITORY_PREFIX, "ui");
        serve_repository(server, nu::REPOSITORY_PREFIX, "native-current");
        // The launcher trusts the repositories' CA and the relay's
        // certificate, each name reaching its stand-in.
        std::ofstream(trusted, std::ios::binary) << read_text(server.ca_file()) << identity.certificate_pem;
        keep = own_children();
    }
    void TearDown() override {
        launcher.reset();
        reap_orphans(keep);
    }

    fs::path launcher_folder() const {
        return platform::DriveMapper(copy.drive).to_host(std::string(TEST_RELEASE_LOCALAPPDATA)) /
               "BrackmoorVeltaneVessaline" / "launcher";
    }

    void start_launcher() {
        ASSERT_EQ(::mkfifo(page.actions().c_str(), 0600), 0);
        std::map<std::string, std::string> env = copy.environment();
        env["BRACKMOOR_LAUNCHER_TEST_HEADLESS"] = "1";
        env["BRACKMOOR_LAUNCHER_TEST_WEBVIEW_RECORD"] = webview_record.string();
        env["BRACKMOOR_LAUNCHER_TEST_WEBVIEW_ACTIONS"] = page.actions().string();
        env["BRACKMOOR_LAUNCHER_TEST_CA_FILE"] = trusted.string();
        env["BRACKMOOR_LAUNCHER_TEST_CONNECT_TO"] =
            server.connect_to() + "," + RELAY_HOST + ":443:127.0.0.1:" + std::to_string(relay->port());
        env["BRACKMOOR_LAUNCHER_TEST_ACCOUNT_ORIGIN"] = "http://127.0.0.1:" + std::to_string(service->port);
        env["BRACKMOOR_LAUNCHER_TEST_RELAY_ORIGIN"] = "https://" + RELAY_HOST;
        launcher = std::make_unique<InstalledLauncher>(copy.executable, std::vector<std::string>{}, env,
                                                       copy.dir.path(), "multiplayer");
        ASSERT_TRUE(eventually_installed([&] { return loaded_gate_port(webview_record) || launcher->poll(); }));
        ASSERT_FALSE(launcher->poll()) << launcher->standard_error();
        ASSERT_TRUE(page.loaded());
    }

    // The lobbies the service lists.
    Value lobbies() const {
        const WireResponse list = multiplayer_road::api(service->port, "/v1/Network/list");
        EXPECT_EQ(list.status, 200) << list.body;
        return list.status == 200 ? json::parse(list.body) : Value(json::Array{});
    }

    // One request from the page's own script: its status and JSON body (null
    // when it has none).
    Value page_fetch(const std::string& method, const std::string& target, const std::string& body = {},
                     const std::string& type = {}) {
        std::string init = "{ method: " + WebviewPage::quoted(method) +
                           ", credentials: 'same-origin', cache: 'no-store', redirect: 'error'";
        if (!type.empty()) init += ", headers: { 'Content-Type': " + WebviewPage::quoted(type) + " }";
        if (!body.empty()) init += ", body: " + WebviewPage::quoted(body);
        return page.run("fetch(" + WebviewPage::quoted(target) + ", " + init +
                        " }).then(function (r) { return r.text().then(function (t) { var b = null; try { b = "
                        "JSON.parse(t); } catch (e) { b = null; } return { status: r.status, body: b }; }); })");
    }
    Value host() { return page_fetch("GET", std::string(launcher::START_MULTIPLAYER_PATH) + "?" + HOST_QUERY); }

    // Signed in through the page's own form.
    void sign_in() {
        page.type("username", USERNAME);
        page.type("password", multiplayer_road::PASSWORD);
        page.click("sign-in-button");
        EXPECT_EQ(page.shown("sign-in-reply", ++sign_ins), json::parse(R"({"status":200,"body":{"ok":true}})"));
    }

    InstalledCopy copy;
    fs::path work = copy.dir.path() / "service";
    std::uint16_t control = free_port();
    std::uint16_t facilitator = free_port();
    Value runtime;
    std::optional<ChildProcess> standin;
    std::optional<RunningService> service;
    std::optional<RelayStandIn> relay;
    HttpsTestServer server{std::string(rwp::WEB_UI_REPOSITORY.host())};
    fs::path trusted = copy.dir.path() / "trusted.pem";
    fs::path webview_record = copy.dir.path() / "webview.record";
    WebviewPage page{copy.dir.path() / "webview.actions", webview_record};
    std::unique_ptr<InstalledLauncher> launcher;
    std::set<pid_t> keep;
    int sign_ins = 0;
};

TEST_F(MultiplayerPageRoad, AHostAnswerReachesThePage) {
    const multiplayer_road::Hunter hunter = multiplayer_road::sign_up(service->port, USERNAME);
    ASSERT_FALSE(hunter.bearer.empty());
    start_launcher();

    // Before signing in the seam answers the stock error shape.
    EXPECT_EQ(host(), json::parse(R"({"status":200,"body":{"errorCode":"multiplayer_unavailable",)"
                                  R"("error_message":"Sign in again before using multiplayer."}})"));

    // Signed in, the page hosts: the launch's three tokens reach it, in the
    // stock answer's order, and the host request is recorded as accepted.
    sign_in();
    const Value hosted = host();
    ASSERT_EQ(hosted.at("status"), Value(std::int64_t{200})) << json::to_compact_json(hosted);
    const Value& launch = hosted.at("body");
    ASSERT_EQ(keys_of(launch), (std::vector<std::string>{"status", "session", "access_token", "refresh_token"}))
        << json::to_compact_json(launch) << " " << read_text(launcher_folder() / "multiplayer-diagnostic-v1.json");
    EXPECT_EQ(launch.at("status"), Value("ok"));
    for (const char* token : {"session", "access_token", "refresh_token"}) {
        EXPECT_TRUE(is_hex40(launch.at(token))) << token;
    }
    const std::string session = launch.at("session").as_string();
    EXPECT_EQ(read_text(launcher_folder() / std::string(launcher::MULTIPLAYER_DIAGNOSTIC_FILE_NAME)),
              "{\"latest\":{\"reasonCode\":\"start.accepted\"},\"schemaVersion\":1}\n");
    EXPECT_GT(relay->relayed(), 0);

    // The service holds the lobby's launch: the host game's connect with it
    // gets the host's network projection, with no other client yet.
    const WireResponse connected = multiplayer_road::connect(service->port, session);
    ASSERT_EQ(connected.status, 200) << connected.body;
    const Value host_connect = json::parse(connected.body);
    EXPECT_EQ(keys_of(host_connect.at("network")).size(), 7u) << connected.body;
    EXPECT_TRUE(host_connect.at("network").at("clients").is_null());
    // The game's first attested presence lists the lobby; a datagram may
    // reach the sidecar after its heartbeat, so the next beat carries it again.
    const std::string colour = multiplayer_road::palette_colour(runtime, hunter.account_id);
    Value listed;
    ASSERT_TRUE(eventually_installed([&] {
        constexpr std::uint64_t GUID = 7'000'000'000'000'000'001ULL;
        const std::uint16_t udp = send_presence_datagram(facilitator, GUID);
        const WireResponse beat = multiplayer_road::heartbeat(
            service->port, session, multiplayer_road::host_presence(GUID, udp, colour, host_connect));
        EXPECT_EQ(beat.status, 200) << beat.body;
        listed = lobbies();
        return beat.status != 200 || !listed.as_array().empty();
    }));
    ASSERT_EQ(listed.as_array().size(), 1u) << json::to_compact_json(listed);
    const Value& lobby = listed.as_array()[0];
    EXPECT_EQ(lobby.at("name"), Value("Dawn hunt"));
    EXPECT_EQ(lobby.at("max_players"), Value(std::int64_t{4}));
    EXPECT_EQ(lobby.at("clients_len"), Value(std::int64_t{1}));
    // The page's own list through the seam shows the same lobby.
    const Value page_list = page_fetch("POST", std::string(launcher::NETWORK_LIST_PATH));
    EXPECT_EQ(page_list.at("status"), Value(std::int64_t{200}));
    EXPECT_EQ(page_list.at("body"), listed) << json::to_compact_json(page_list);
    // No diagnostic of the launcher carries the launch's credentials.
    for (const char* token : {"session", "access_token", "refresh_token"}) {
        EXPECT_EQ(launcher->standard_error().find(launch.at(token).as_string()), std::string::npos) << token;
    }

    // The page signs out: the seam forgets the account and ends its launch
    // at the service; the lobby is gone and the game's next beat refused.
    EXPECT_EQ(page_fetch("POST", "/_auth/logout"), json::parse(R"({"status":204,"body":null})"));
    EXPECT_EQ(lobbies(), Value(json::Array{}));
    const WireResponse beat =
        multiplayer_road::heartbeat(service->port, session, json::Object{{"events", json::Array{}}});
    EXPECT_EQ(beat.status, 401) << beat.body;
    EXPECT_NE(beat.body.find("invalid_session"), std::string::npos) << beat.body;

    // Signed in again, the page's hand-over of that launch finds nothing to
    // start.
    sign_in();
    const std::string uri = "hunt://launch/" + session + "/lang/en_US/access_token/" +
                            launch.at("access_token").as_string() + "/refresh_token/" +
                            launch.at("refresh_token").as_string();
    EXPECT_EQ(page_fetch("POST", std::string(launcher::CONSUME_LAUNCH_PATH), uri, "text/plain;charset=UTF-8"),
              json::parse(R"({"status":409,"body":{"ok":false,"status":"error",)"
                          R"("message":"The multiplayer session could not be started."}})"));
    EXPECT_FALSE(fs::exists(platform::DriveMapper(copy.drive).to_host(std::string(TEST_RELEASE_PROGRAMFILES) +
                                                                      "\\Brackmoor Veltane Vessaline\\game") /
                            "stub-game-record.json"));

    close_launcher_window(*launcher, keep);
}

}  // namespace
}  // namespace brackmoor::testing
