// The real render gate module in the packaged layout: the child entry on the
// real executable in a copied install, and the gate's side of the loopback
// control protocol driven by the launcher's own client.
#include "launcher/shell/web_launcher/gate_supervision.hpp"
#include "launcher/shell/web_launcher/render_gate_child.hpp"

#include <gtest/gtest.h>

#ifdef BRACKMOOR_PACKAGED_BUILD

#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "launcher/accounts/compat_credential_vault.hpp"
#include "launcher/accounts/gate_routes/gate_forgets.hpp"
#include "launcher/accounts/gate_routes/gate_notices.hpp"
#include "launcher/accounts/launcher_store/launcher_store.hpp"
#include "launcher/launch/preferences.hpp"
#include "launcher/launch/private_api/client.hpp"
#include "launcher/launch/web_settings.hpp"
#include "launcher/support/support_bundle/bundle.hpp"
#include "launcher/shell/web_launcher/live_ui_update.hpp"
#include "launcher/shell/web_launcher/window_session.hpp"
#include "platform/chromium_webview_host.hpp"
#include "platform/credential_protector.hpp"
#include "platform/loopback_listener.hpp"
#include "scripted_gate.hpp"
#include "launcher/shell/mirror_runtime/routes.hpp"
#include "launcher/shell/mirror_runtime/server.hpp"
#include "support/eventually.hpp"
#include "support/launch_diagnostic_fields.hpp"
#include "support/temp_dir.hpp"
#include "support/web_pack_writer.hpp"
#include "support/wire_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <fstream>
#include <thread>

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

const fs::path BIN_DIR = BRACKMOOR_BIN_DIR;
const fs::path MODULE_RELATIVE = fs::path("tools") / std::string(RENDER_GATE_FILE_NAME);
const std::string APP_JS = "https://assets.example.test/app.js";
const std::string APP_JS_BODY = "console.log(1);\n";

// The header line of a JSON body.
const std::string JSON_TYPE = "Content-Type: application/json\r\n";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    testing::write_file(p, bytes);
}

// python3's hmac of the body keyed by the token: the oracle of the proof.
std::string python_hmac(const fs::path& dir, const std::string& token, const std::string& body) {
    write(dir / "hmac.key", token);
    write(dir / "hmac.body", body);
    const std::string command = "python3 -c 'import hmac,hashlib,sys; print(hmac.new(open(sys.argv[1],\"rb\").read(),"
                                " open(sys.argv[2],\"rb\").read(), hashlib.sha256).hexdigest())' '" +
                                (dir / "hmac.key").string() + "' '" + (dir / "hmac.body").string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    std::string out = read ? line : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// A signed web pack whose community shell includes one script route.
struct GatePack {
    std::string bytes;
    std::string sha256;  // upper case
};

GatePack gate_pack() {
    testing::WebPackContent pack = testing::sample_web_pack();
    // The derived manifest of the rewritten site: the one script row.
    const std::string lower = crypto::sha256_hex(APP_JS_BODY, crypto::HexCase::lower);
    json::Array rows{json::Object{{"url", APP_JS},
                                  {"bodyLength", static_cast<std::int64_t>(APP_JS_BODY.size())},
                                  {"bodySha256", ascii::to_upper(lower)},
                                  {"objectPath", "objects/sha256/" + lower + ".body"},
                                  {"contentType", "application/javascript; charset=utf-8"},
                                  {"sourceClass", "captured-page"},
                                  {"servingDisposition", "candidate-static-asset"}}};
    const std::string manifest = json::to_document_json(
        json::Object{{"schema", std::string(mirror_runtime::PRIVATE_MANIFEST_SCHEMA)},
                     {"schemaVersion", 1},
                     {"routeBodies", std::move(rows)},
                     {"inventoryBodies", json::Array{}},
                     {"generator", "test"}});
    json::Object& index = pack.index.as_object();
    json::Array routes = index.at("routes").as_array();
    json::Object route = pack.record(APP_JS_BODY, "application/javascript; charset=utf-8");
    route.insert_or_assign("url", APP_JS);
    routes.push_back(std::move(route));
    std::sort(routes.begin(), routes.end(),
              [](const json::Value& a, const json::Value& b) { return a.at("url").as_string() < b.at("url").as_string(); });
    index.insert_or_assign("routes", std::move(routes));
    json::Object shell;
    shell.insert_or_assign("rewriteManifest", pack.record(manifest, "application/json"));
    shell.insert_or_assign("includeSourceUrls", json::Array{APP_JS});
    index.insert_or_assign("shell", std::move(shell));
    pack.sync_objects();
    GatePack out{pack.bytes(), {}};
    out.sha256 = crypto::sha256_hex(out.bytes, crypto::HexCase::upper);
    return out;
}

// A state tree as the launcher makes it, a game folder and a pack.
struct GateInstall {
    TempDir dir;
    fs::path local_app_data = dir.path() / "LocalAppData";
    fs::path product = local_app_data / "BrackmoorVeltaneVessaline";
    fs::path state_root = product / "launcher-web";
    fs::path game = dir.path() / "game";
    fs::path pack_path = dir.path() / "ui.pack";
    GatePack pack = gate_pack();
    std::string compat_origin = "https://compat.example.test";

    GateInstall() {
        fs::create_directories(state_root / "account-state");
        fs::create_directories(product / "launcher");
        fs::create_directories(game);
        write(pack_path, pack.bytes);
    }

    std::vector<std::string> gate_arguments(const fs::path& resource_root) const {
        return {"--web-render-gate-child",
                "--resource-root",
                resource_root.string(),
                "--parent-listener-required",
                "--web-pack",
                pack_path.string(),
                "--web-pack-sha256",
                pack.sha256,
                "--web-pack-length",
                std::to_string(pack.bytes.size()),
                "--account-state-dir",
                (state_root / "account-state").string(),
                "--launcher-store",
                (state_root / "launcher-store.json").string(),
                "--compat-origin",
                compat_origin,
                "--relay-origin",
                "https://relay.example.test",
                "--game-directory",
                game.string(),
                "--port",
                "0"};
    }

    WebLaunchPlan plan(const fs::path& executable, const fs::path& resource_root) const {
        WebLaunchPlan plan;
        plan.resource_root = resource_root;
        plan.child_command = gate_arguments(resource_root);
        plan.child_command.insert(plan.child_command.begin(), executable.string());
        plan.shutdown_token = new_shutdown_token();
        plan.display_url = std::string(DISPLAY_URL) + "?payload=" + ascii::to_lower(pack.sha256);
        return plan;
    }
};

WebLauncherEffects real_effects() {
    WebLauncherEffects e;
    e.health_ready = health_ready;
    e.launch_status = read_launch_status;
    e.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return e;
}

// A started gate on a reserved listener, healthy, torn down at the end.
struct RunningGate {
    ChildHandle child;
    WebLaunchPlan effective;
    int port = 0;

    RunningGate(const GateInstall& install) {
        const WebLaunchPlan plan = install.plan(BIN_DIR / "brackmoor-launcher", BIN_DIR / "_internal");
        child = spawn_render_gate(plan, reserve_loopback_listener("127.0.0.1", 0));
        effective = effective_loopback_plan(plan, *child);
        port = *child->loopback_port();
        wait_for_health(*child, real_effects(), effective.status_url, effective.shutdown_token);
    }
    ~RunningGate() { teardown_child(*child, effective, {5s, 5s, 5s}); }

    testing::WireResponse exchange(const std::string& request) const {
        return testing::one_shot_exchange(static_cast<std::uint16_t>(port), request);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::string origin() const { return "http://" + host(); }
    testing::WireResponse get(const std::string& path) const {
        return exchange("GET " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    }
    // A POST with the header lines `head` (each ending in CRLF).
    testing::WireResponse post(const std::string& path, const std::string& head, const std::string& body) const {
        return exchange("POST " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n" + head +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
};

TEST(RenderGateContract, ServesTheProtocolAndThePack) {
    GateInstall install;
    RunningGate gate(install);
    const std::string& token = gate.effective.shutdown_token;

    // The status answer and its proof, checked against python3's hmac.
    const auto status = gate.exchange("GET /_launch/status HTTP/1.1\r\nHost: " + gate.host() +
                                      "\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.header("X-Brackmoor-Launch-Proof"), python_hmac(install.dir.path(), token, status.body));
    // This game folder lies outside any drive tree, so the bridge cannot be
    // built: the gate says so in its status (a terminal state, never "idle")
    // and in every Play answer.
    const json::Value reported = json::parse(status.body);
    EXPECT_EQ(reported.at("status").as_string(), "error");
    const std::string bridge_error = reported.at("message").as_string();
    EXPECT_FALSE(bridge_error.empty());
    EXPECT_EQ(read_launch_status(gate.effective.status_url, token), "error");
    // The page's launch status also tells the latest launch's record, as its
    // fixed sentence and tone: none yet, one saved, one that cannot be read.
    const auto latest = [&] {
        const auto answer = gate.exchange("GET /_launch/status HTTP/1.1\r\nHost: " + gate.host() + "\r\n\r\n");
        EXPECT_EQ(answer.header("X-Brackmoor-Launch-Proof"), python_hmac(install.dir.path(), token, answer.body));
        return json::to_compact_json(json::parse(answer.body).at("latest"));
    };
    EXPECT_EQ(latest(), R"({"message":"No community native-launch observation has been recorded yet.","tone":"neutral"})");
    const fs::path record = install.product / "launcher" / "launch-diagnostic-v1.json";
    save_launch_diagnostic(record, LaunchDiagnosticSnapshot(testing::finalized_launch_fields()));
    EXPECT_EQ(latest(), R"({"message":"Latest community launch: the native process ran for at least 10 seconds before )"
                        R"(exit with a zero return code. Private-session cleanup completed.","tone":"success"})");
    write(record, "{\"schemaVersion\":2}");
    EXPECT_EQ(latest(), R"({"message":"Latest community launch: its record could not be read.","tone":"warning"})");
    EXPECT_EQ(read_launch_status(gate.effective.status_url, token), "error");
    const std::string selection = R"({"reserve":10,"lodge":900})";
    const auto play = gate.exchange("POST /_launch/play HTTP/1.1\r\nHost: " + gate.host() + "\r\nOrigin: " +
                                    gate.origin() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(selection.size()) + "\r\n\r\n" + selection);
    EXPECT_EQ(play.status, 503);
    EXPECT_EQ(json::parse(play.body),
              json::parse(json::to_compact_json(json::Object{{"ok", false}, {"status", "error"}, {"message", bridge_error}})));

    // Only the listener's own authority.
    for (const std::string& host : {"localhost:" + std::to_string(gate.port), std::string("127.0.0.1"),
                                   "127.0.0.1:" + std::to_string(gate.port + 1)}) {
        EXPECT_EQ(gate.exchange("GET /_launch/status HTTP/1.1\r\nHost: " + host + "\r\n\r\n").status, 400) << host;
    }
    EXPECT_EQ(gate.exchange("GET /_launch/status HTTP/1.1\r\n\r\n").status, 400);

    // The web UI: the shell at "/" (with this pack's payload query only) and
    // the pack's bodies under /_mirror/.
    const auto shell = gate.exchange("GET /?payload=" + ascii::to_lower(install.pack.sha256) + " HTTP/1.1\r\nHost: " +
                                     gate.host() + "\r\n\r\n");
    EXPECT_EQ(shell.status, 200);
    const std::string route = mirror_runtime::local_route_for_source_url(APP_JS);
    EXPECT_NE(shell.body.find("<script src=\"" + route + "\">"), std::string::npos);
    EXPECT_EQ(shell.body.find("__MIRROR_LOOPBACK_ORIGIN__"), std::string::npos);
    EXPECT_NE(shell.header("Content-Security-Policy").find("script-src " + gate.origin()), std::string::npos);
    EXPECT_EQ(gate.exchange("GET / HTTP/1.1\r\nHost: " + gate.host() + "\r\n\r\n").body, shell.body);
    EXPECT_EQ(gate.exchange("GET /?payload=" + std::string(64, 'a') + " HTTP/1.1\r\nHost: " + gate.host() + "\r\n\r\n")
                  .status,
              404);
    const auto script = gate.exchange("GET " + route + " HTTP/1.1\r\nHost: " + gate.host() + "\r\n\r\n");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.body, APP_JS_BODY);
    EXPECT_EQ(script.header("Content-Type"), "application/javascript; charset=utf-8");
    EXPECT_EQ(gate.exchange("GET /_mirror/none HTTP/1.1\r\nHost: " + gate.host() + "\r\n\r\n").status, 404);

    // Settings: a same-origin save writes the file; a foreign page's save is
    // refused and changes nothing.
    const fs::path preferences = install.product / "launcher" / "preferences-v2.json";
    const std::string current =
        gate.exchange("GET /_settings/current HTTP/1.1\r\nHost: " + gate.host() + "\r\n\r\n").body;
    json::Value wanted = json::parse(current);
    wanted.as_object().insert_or_assign("display_mode", 2);
    const std::string save_body = json::to_compact_json(wanted);
    const auto save = [&](const std::string& extra) {
        return gate.exchange("POST /_settings/current HTTP/1.1\r\nHost: " + gate.host() +
                             "\r\nContent-Type: application/json\r\nX-Brackmoor-Settings-Action: save-graphics-v1\r\n" +
                             extra + "Content-Length: " + std::to_string(save_body.size()) + "\r\n\r\n" + save_body);
    };
    EXPECT_EQ(save("Origin: " + gate.origin() + "\r\n").status, 200);
    const std::string saved = slurp(preferences);
    ASSERT_FALSE(saved.empty());
    wanted.as_object().insert_or_assign("display_mode", 0);
    for (const std::string& extra : {std::string("Origin: http://evil.example.test\r\n"),
                                    "Origin: http://127.0.0.1:" + std::to_string(gate.port + 1) + "\r\n",
                                    std::string("Sec-Fetch-Site: cross-site\r\n"),
                                    "Origin: " + gate.origin() + "\r\nOrigin: " + gate.origin() + "\r\n"}) {
        const auto refused = save(extra);
        EXPECT_EQ(refused.status, 403) << extra;
        EXPECT_TRUE(refused.body.empty());
    }
    EXPECT_EQ(slurp(preferences), saved);

    // Control requests need this child's token; the client's own requests pass.
    const std::string wrong = std::string(43, 'A');
    for (const std::string& header : {std::string(), "X-Brackmoor-Shutdown-Token: " + wrong + "\r\n",
                                     "X-Brackmoor-Shutdown-Token: " + token.substr(0, 42) + "\r\n",
                                     "X-Brackmoor-Shutdown-Token: " + token + "\r\nX-Brackmoor-Shutdown-Token: " +
                                         token + "\r\n"}) {
        const auto refused = gate.exchange("POST /_control/shutdown HTTP/1.1\r\nHost: " + gate.host() + "\r\n" +
                                           header + "Content-Length: 0\r\n\r\n");
        EXPECT_EQ(refused.status, 403);
        EXPECT_TRUE(refused.body.empty());
    }
    WebLaunchPlan foreign = gate.effective;
    foreign.shutdown_token = wrong;
    EXPECT_FALSE(request_ui_gate_control(foreign, true));
    EXPECT_FALSE(request_graceful_shutdown(foreign));
    EXPECT_TRUE(request_ui_gate_control(gate.effective, true));
    EXPECT_TRUE(request_ui_gate_control(gate.effective, false));
    EXPECT_FALSE(gate.child->poll().has_value());

    // An accepted shutdown: the child ends by itself with 0 and, once the
    // reservation is released, nothing listens on the port.
    EXPECT_TRUE(request_graceful_shutdown(gate.effective));
    EXPECT_EQ(gate.child->wait(60s), 0);
    gate.child->close_port_reservation();
    EXPECT_TRUE(test::port_has_no_listener(gate.port));
}

// Saved settings the gate cannot read: no save overwrites them, and the
// reset, asked for as a save is, sets them aside and saves the defaults.
TEST(RenderGateContract, AResetSetsUnreadableSettingsAside) {
    GateInstall install;
    const fs::path preferences = install.product / "launcher" / "preferences-v2.json";
    const fs::path kept = preferences.string() + ".unreadable-1";
    const std::string unreadable = "{\"display_mode\":";
    write(preferences, unreadable);
    RunningGate gate(install);
    const std::string same_origin = "Origin: " + gate.origin() + "\r\n";
    const std::string reset_action = "X-Brackmoor-Settings-Action: reset-graphics-v1\r\n";
    const std::string defaults = json::to_compact_json(graphics_to_web_settings(GraphicsSettings()));

    EXPECT_EQ(gate.get("/_settings/current").status, 500);
    EXPECT_EQ(gate.post("/_settings/current", JSON_TYPE + same_origin + "X-Brackmoor-Settings-Action: save-graphics-v1\r\n",
                   defaults)
                  .status,
              400);
    // A reset asked for in any other way, or by a foreign page, does nothing.
    const struct {
        std::string head;
        std::string body;
        int status;
    } refusals[] = {
        {JSON_TYPE + same_origin + "X-Brackmoor-Settings-Action: save-graphics-v1\r\n", "{}", 400},
        {JSON_TYPE + same_origin, "{}", 400},
        {JSON_TYPE + same_origin + reset_action + reset_action, "{}", 400},
        {"Content-Type: text/plain\r\n" + same_origin + reset_action, "{}", 400},
        {JSON_TYPE + same_origin + reset_action, "", 400},
        {JSON_TYPE + same_origin + reset_action, "{ }", 400},
        {JSON_TYPE + same_origin + reset_action, defaults, 400},
        {JSON_TYPE + reset_action + "Origin: http://evil.example.test\r\n", "{}", 403},
        {JSON_TYPE + reset_action + "Origin: http://127.0.0.1:" + std::to_string(gate.port + 1) + "\r\n", "{}", 403},
        {JSON_TYPE + reset_action + "Sec-Fetch-Site: cross-site\r\n", "{}", 403},
        {JSON_TYPE + reset_action + same_origin + same_origin, "{}", 403},
    };
    for (const auto& refusal : refusals) {
        const auto answer = gate.post("/_settings/reset", refusal.head, refusal.body);
        EXPECT_EQ(answer.status, refusal.status) << refusal.head << refusal.body;
        EXPECT_TRUE(answer.body.empty());
    }
    EXPECT_EQ(gate.get("/_settings/reset").status, 405);
    EXPECT_EQ(slurp(preferences), unreadable);
    EXPECT_FALSE(fs::exists(kept));

    // The reset: the unreadable bytes kept beside the file, the defaults
    // saved, answered and read.
    const auto reset = gate.post("/_settings/reset", JSON_TYPE + same_origin + reset_action, "{}");
    EXPECT_EQ(reset.status, 200);
    EXPECT_EQ(reset.header("Content-Type"), "application/json");
    EXPECT_EQ(reset.body, defaults);
    EXPECT_EQ(slurp(kept), unreadable);
    EXPECT_EQ(load_preferences(preferences), default_preferences());
    const auto current = gate.get("/_settings/current");
    EXPECT_EQ(current.status, 200);
    EXPECT_EQ(current.body, defaults);

    // A folder at the path, which the reset cannot set aside: the reset
    // answers with the action that works, and the status says it (with no
    // reset button) until the folder is moved away.
    fs::remove(preferences);
    fs::create_directory(preferences);
    const std::string blocked(gate_notice_text(GateNotice::graphics_blocked));
    const auto refused = gate.post("/_settings/reset", JSON_TYPE + same_origin + reset_action, "{}");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(json::parse(refused.body), json::Value(json::Object{{"ok", false}, {"message", blocked}}));
    EXPECT_TRUE(fs::is_directory(preferences));
    json::Value status = json::parse(gate.get("/_launch/status").body);
    EXPECT_EQ(status.at("notices"), json::Value(json::Array{json::Value(blocked)}));
    EXPECT_FALSE(status.as_object().contains("remedies"));
    fs::rename(preferences, install.dir.path() / "moved-away");
    status = json::parse(gate.get("/_launch/status").body);
    EXPECT_FALSE(status.as_object().contains("notices")) << json::to_compact_json(status);
}


// A damaged account store found at the start: the gate serves its pages
// all the same, which say so and name their way out; no sign-in is tried
// while the store cannot keep it; the page's action (asked for exactly so)
// keeps the bytes aside under a telling name and starts an empty store.
TEST(RenderGateContract, ADamagedStoreIsSaidAndSetAsideByThePageAction) {
    GateInstall install;
    const fs::path store = install.state_root / "launcher-store.json";
    const fs::path kept = store.string() + ".damaged-1";
    const std::string damaged = "{\"not\": a store";
    write(store, damaged);
    RunningGate gate(install);
    const std::string same_origin = "Origin: " + gate.origin() + "\r\n";
    const std::string action = "X-Brackmoor-Store-Action: set-aside-damaged-store-v1\r\n";
    const std::string sentence(launcher::gate_notice_text(launcher::GateNotice::store_damaged));

    // A sign-in is refused by the store before any service is asked (this
    // gate's service does not exist), and the notice is raised.
    const auto signed_in = gate.post("/_auth/login", JSON_TYPE + same_origin,
                                R"({"username":"hunter","password":"correct horse battery"})");
    EXPECT_EQ(signed_in.status, 503);
    EXPECT_NE(json::parse(signed_in.body).at("message").as_string().find(sentence), std::string::npos) << signed_in.body;
    const json::Value status = json::parse(gate.get("/_launch/status").body);
    EXPECT_EQ(status.at("notices"), json::Value(json::Array{json::Value(sentence)}));
    EXPECT_EQ(status.at("remedies"), json::Value(json::Array{json::Value("set-aside-damaged-store")}));
    EXPECT_EQ(json::parse(gate.get("/_support/home").body).at("notices"), status.at("notices"));

    // Asked in any other way, or by a foreign page: nothing moves.
    const struct {
        std::string head;
        std::string body;
        int status;
    } refusals[] = {
        {JSON_TYPE + same_origin, "{}", 400},
        {JSON_TYPE + same_origin + "X-Brackmoor-Store-Action: set-aside-v0\r\n", "{}", 400},
        {"Content-Type: text/plain\r\n" + same_origin + action, "{}", 400},
        {JSON_TYPE + same_origin + action, "", 400},
        {JSON_TYPE + action + "Origin: http://evil.example.test\r\n", "{}", 403},
        {JSON_TYPE + action + "Sec-Fetch-Site: cross-site\r\n", "{}", 403},
    };
    for (const auto& refusal : refusals) {
        EXPECT_EQ(gate.post("/_store/set-aside", refusal.head, refusal.body).status, refusal.status) << refusal.head;
    }
    EXPECT_EQ(gate.get("/_store/set-aside").status, 405);
    EXPECT_EQ(slurp(store), damaged);
    EXPECT_FALSE(fs::exists(kept));

    const auto set_aside = gate.post("/_store/set-aside", JSON_TYPE + same_origin + action, "{}");
    EXPECT_EQ(set_aside.status, 200);
    EXPECT_EQ(json::parse(set_aside.body).at("message"),
              json::Value("The damaged account store was kept as launcher-store.json.damaged-1 in the launcher's data "
                          "folder, and an empty store starts. Sign in again."));
    EXPECT_EQ(slurp(kept), damaged);
    EXPECT_FALSE(fs::exists(store));
    EXPECT_FALSE(json::parse(gate.get("/_launch/status").body).as_object().contains("notices"));
    // Nothing damaged any more: nothing moves.
    const auto again = gate.post("/_store/set-aside", JSON_TYPE + same_origin + action, "{}");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(slurp(kept), damaged);
}

// A store damaged while the gate runs, after its first reads: the next
// home a guest reads says so, and so does the next launch status.
TEST(RenderGateContract, AStoreDamagedAfterTheFirstReadsIsSaidByTheNextOnes) {
    GateInstall install;
    const fs::path store = install.state_root / "launcher-store.json";
    RunningGate gate(install);
    const auto notices_of = [&](const std::string& path) {
        const json::Value answer = json::parse(gate.get(path).body);
        return answer.as_object().contains("notices") ? answer.at("notices") : json::Value(json::Array{});
    };
    EXPECT_EQ(notices_of("/_launch/status"), json::Value(json::Array{}));
    EXPECT_EQ(notices_of("/_support/home"), json::Value(json::Array{}));
    write(store, "{\"not\": a store");
    const json::Value damaged(json::Array{json::Value(std::string(launcher::gate_notice_text(launcher::GateNotice::store_damaged)))});
    // (A look that meets the store's lock held by the gate's own work says
    // nothing yet; the next one says it.)
    EXPECT_TRUE(testing::eventually([&] { return notices_of("/_support/home") == damaged; }));
    EXPECT_EQ(notices_of("/_launch/status"), damaged);
    fs::remove(store);
    EXPECT_TRUE(testing::eventually([&] { return notices_of("/_launch/status") == json::Value(json::Array{}); }));
}

// A valid store too near its size bound for another sign-in: the first
// status read says so and names the page's set-aside, a sign-in is refused
// with the same sentence, and the set-aside keeps the full file aside under
// its own name; an empty store then starts.
TEST(RenderGateContract, AStoreTooFullForASignInIsSaidAndSetAsideByThePageAction) {
    GateInstall install;
    const fs::path store = install.state_root / "launcher-store.json";
    const fs::path kept = store.string() + ".full-1";
    const std::string head = R"({"schemaVersion":1,"accounts":{"a":{"pad":")";
    const std::string tail = R"("}},"sessions":{}})";
    const std::string full =
        head + std::string(launcher::LAUNCHER_STORE_MAX_BYTES - 512 - head.size() - tail.size(), 'p') + tail;
    write(store, full);
    RunningGate gate(install);
    const std::string same_origin = "Origin: " + gate.origin() + "\r\n";
    const std::string action = "X-Brackmoor-Store-Action: set-aside-damaged-store-v1\r\n";
    const std::string sentence(launcher::gate_notice_text(launcher::GateNotice::store_full));

    // A look that meets the store's lock held (the gate's own reads of this
    // large file) says nothing yet; the next one says it.
    json::Value status;
    ASSERT_TRUE(testing::eventually([&] {
        status = json::parse(gate.get("/_launch/status").body);
        return status.as_object().contains("notices");
    }));
    EXPECT_EQ(status.at("notices"), json::Value(json::Array{json::Value(sentence)}));
    EXPECT_EQ(status.at("remedies"), json::Value(json::Array{json::Value("set-aside-damaged-store")}));
    const auto signed_in = gate.post("/_auth/login", JSON_TYPE + same_origin,
                                     R"({"username":"hunter","password":"correct horse battery"})");
    EXPECT_EQ(signed_in.status, 507);
    EXPECT_NE(json::parse(signed_in.body).at("message").as_string().find(sentence), std::string::npos) << signed_in.body;

    const auto set_aside = gate.post("/_store/set-aside", JSON_TYPE + same_origin + action, "{}");
    EXPECT_EQ(set_aside.status, 200) << set_aside.body;
    EXPECT_EQ(json::parse(set_aside.body).at("message"),
              json::Value("The full account store was kept as launcher-store.json.full-1 in the launcher's data "
                          "folder, and an empty store starts. Sign in again."));
    EXPECT_EQ(slurp(kept), full);
    EXPECT_FALSE(json::parse(gate.get("/_launch/status").body).as_object().contains("notices"));
    const auto again = gate.post("/_store/set-aside", JSON_TYPE + same_origin + action, "{}");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(json::parse(again.body).at("message"),
              json::Value("The launcher's account store is neither damaged nor too full, so nothing was set aside."));
}

// A launcher started on a damaged store cannot tell whose device credential
// the sidecar beside it keeps, so her sign-out is refused as before; the
// set-aside's answer says that the service may still take it and how it
// ends.
TEST(RenderGateContract, ASetAsideSaysADeviceCredentialOfTheDamagedFileMayStayLive) {
    GateInstall install;
    const fs::path store = install.state_root / "launcher-store.json";
    write(store, "{\"not\": a store");
    const std::int64_t now = unix_microseconds(default_clock().now()) / 1'000'000;
    EncryptedCompatCredentialVault sidecar(store, std::make_shared<platform::KeyFileCredentialProtector>(
                                                      install.state_root / std::string(platform::CREDENTIAL_KEY_FILE_NAME)));
    ASSERT_TRUE(sidecar.store("wrenhollow", "5f3c0a9e7b2d41c6a8e09f1b2c3d4e5f", std::string(43, 'v'), now,
                              std::string(43, 'w'), now));
    RunningGate gate(install);
    const std::string same_origin = "Origin: " + gate.origin() + "\r\n";
    const auto signed_out = gate.exchange("POST /_auth/logout HTTP/1.1\r\nHost: " + gate.host() +
                                          "\r\nCookie: bvx_session=" + std::string(32, 'a') +
                                          "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(signed_out.status, 503);
    const auto set_aside = gate.post("/_store/set-aside",
                                     JSON_TYPE + same_origin + "X-Brackmoor-Store-Action: set-aside-damaged-store-v1\r\n",
                                     "{}");
    EXPECT_EQ(set_aside.status, 200);
    EXPECT_EQ(json::parse(set_aside.body).at("message"),
              json::Value("The damaged account store was kept as launcher-store.json.damaged-1 in the launcher's data "
                          "folder, and an empty store starts. Sign in again. The private server may still accept the "
                          "device credential of a hunter who was remembered in the damaged store; it ends when that "
                          "hunter signs in here again."));
}

// Whatever stands at the store's path at the start (a folder, a FIFO, a link
// to a file outside the launcher's folder, this user's file its owner may
// not read, another user's damaged file), the gate serves its pages, which
// say what it is with the action that fits it and offer no button that
// cannot work; a sign-in and the set-aside answer the same, nothing moves,
// and once the person has taken that action the notice goes.
TEST(RenderGateContract, AnUnusableStoreAtTheStartIsSaidWithTheActionThatFits) {
    const std::string damaged = "{\"not\": a store";
    const struct {
        const char* name;
        std::function<void(const fs::path& store, const fs::path& outside)> make;
        GateNotice said;
        bool needs_root;
        const char* at = "launcher-store.json";  // what the person moves away
    } cases[] = {
        {"a folder", [](const fs::path& store, const fs::path&) { fs::create_directory(store); },
         GateNotice::store_not_a_file, false},
        {"a FIFO", [](const fs::path& store, const fs::path&) { ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0); },
         GateNotice::store_not_a_file, false},
        {"a link to damaged bytes outside the folder",
         [&](const fs::path& store, const fs::path& outside) {
             write(outside, damaged);
             fs::create_symlink(outside, store);
         },
         GateNotice::store_link, false},
        {"this user's file at mode 000",
         [](const fs::path& store, const fs::path&) {
             write(store, R"({"schemaVersion": 1, "accounts": {}, "sessions": {}})");
             fs::permissions(store, fs::perms::none);
         },
         GateNotice::store_mode, false},
        {"another user's damaged file",
         [&](const fs::path& store, const fs::path&) {
             write(store, damaged);
             ASSERT_EQ(::chown(store.c_str(), 65534, 65534), 0);
         },
         GateNotice::store_foreign, true},
        {"a folder at the lock file",
         [](const fs::path& store, const fs::path&) {
             fs::create_directory(store.parent_path() / ".launcher-store.json.lock");
         },
         GateNotice::store_lock, false, ".launcher-store.json.lock"},
        {"a FIFO at the lock file",
         [](const fs::path& store, const fs::path&) {
             const fs::path lock = store.parent_path() / ".launcher-store.json.lock";
             ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
         },
         GateNotice::store_lock, false, ".launcher-store.json.lock"},
    };
    for (const auto& c : cases) {
        if (c.needs_root && ::geteuid() != 0) continue;
        SCOPED_TRACE(c.name);
        GateInstall install;
        const fs::path store = install.state_root / "launcher-store.json";
        const fs::path outside = install.dir.path() / "elsewhere" / "launcher-store.json";
        fs::create_directories(outside.parent_path());
        c.make(store, outside);
        RunningGate gate(install);
        const std::string same_origin = "Origin: " + gate.origin() + "\r\n";
        const std::string sentence(gate_notice_text(c.said));

        // Said from the first read of the launch status.
        const json::Value status = json::parse(gate.get("/_launch/status").body);
        EXPECT_EQ(status.at("notices"), json::Value(json::Array{json::Value(sentence)}));
        EXPECT_FALSE(status.as_object().contains("remedies"));
        const auto signed_in = gate.post("/_auth/login", JSON_TYPE + same_origin,
                                         R"({"username":"hunter","password":"correct horse battery"})");
        EXPECT_EQ(signed_in.status, 409);
        EXPECT_EQ(json::parse(signed_in.body).at("message"),
                  json::Value("Sign-in could not be completed. " + sentence));
        const std::string action = "X-Brackmoor-Store-Action: set-aside-damaged-store-v1\r\n";
        const auto set_aside = gate.post("/_store/set-aside", JSON_TYPE + same_origin + action, "{}");
        EXPECT_EQ(set_aside.status, 409);
        EXPECT_EQ(json::parse(set_aside.body), json::Value(json::Object{{"ok", false}, {"message", sentence}}));
        EXPECT_FALSE(fs::exists(fs::symlink_status(store.string() + ".damaged-1")));
        EXPECT_EQ(fs::exists(outside), fs::is_regular_file(outside));
        if (fs::exists(outside)) {
            EXPECT_EQ(slurp(outside), damaged);
        }

        // The action the sentence names: nothing is said any more.
        if (c.said == GateNotice::store_mode) {
            fs::permissions(store, fs::perms::owner_read | fs::perms::owner_write);
        } else {
            fs::rename(store.parent_path() / c.at, install.dir.path() / "moved-away");
        }
        EXPECT_FALSE(json::parse(gate.get("/_launch/status").body).as_object().contains("notices"));
    }
}

// A folder where the sign-outs not yet told to the service are kept: the
// gate leaves it alone and its pages say, at every read while it stands
// there, that the path is blocked (never that forgets were removed).
TEST(RenderGateContract, ABlockedPendingForgetsPathIsSaid) {
    GateInstall install;
    const fs::path pending = install.state_root / "launcher-store.json.pending-forgets.v1";
    fs::create_directory(pending);
    write(pending / "inside", "x");
    RunningGate gate(install);
    const json::Value said(json::Array{json::Value(
        std::string(launcher::gate_notice_text(launcher::GateNotice::pending_forgets_blocked)))});
    const auto notices = [&](const std::string& path) {
        const json::Value answer = json::parse(gate.get(path).body);
        const json::Value* found = answer.find("notices");
        return found != nullptr ? *found : json::Value();
    };
    // The first page the gate's sessions see starts the offer of pending
    // forgets, which finds the path.
    (void)notices("/_support/home");
    EXPECT_TRUE(testing::eventually([&] { return notices("/_launch/status") == said; }));
    EXPECT_EQ(notices("/_launch/status"), said);
    EXPECT_EQ(notices("/_support/home"), said);
    EXPECT_EQ(slurp(pending / "inside"), "x");
}

// Pending forgets that can never be read (not even JSON) are removed, and
// that is said once, to the first page that reads the launch status or the
// home: the launcher's own status reads (its health check at start), another
// program's and a foreign page's show it without using it up.
TEST(RenderGateContract, RemovedPendingForgetsAreSaidOnceToAPage) {
    for (const std::string told_by : {"/_launch/status", "/_support/home"}) {
        SCOPED_TRACE(told_by);
        GateInstall install;
        const fs::path pending = install.state_root / "launcher-store.json.pending-forgets.v1";
        write(pending, "not the launcher's lists");
        RunningGate gate(install);
        const json::Value said(json::Array{json::Value(
            std::string(launcher::gate_notice_text(launcher::GateNotice::pending_forgets_lost)))});
        const auto notices = [&](const std::string& path, const std::string& head) {
            const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + gate.host() + "\r\n" + head + "\r\n";
            const json::Value answer = json::parse(gate.exchange(request).body);
            const json::Value* found = answer.find("notices");
            return found != nullptr ? *found : json::Value();
        };
        // The gate's sessions start their offer of pending forgets at the
        // first page they see, which finds the file.
        (void)notices("/_support/home", "");
        ASSERT_TRUE(testing::eventually([&] { return notices("/_launch/status", "") == said; }));
        ASSERT_TRUE(health_ready(gate.effective.status_url, gate.effective.shutdown_token));
        for (const std::string path : {"/_launch/status", "/_support/home"}) {
            for (const std::string head : {"", "Accept: application/json\r\nConnection: close\r\n",
                                           "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n"}) {
                EXPECT_EQ(notices(path, head), said) << path << " " << head;
            }
        }
        // The window's page reads it as its browser sends a fetch.
        const std::string page = "Accept: application/json\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n";
        EXPECT_EQ(notices(told_by, page), said);
        EXPECT_EQ(notices("/_launch/status", page), json::Value());
        EXPECT_EQ(notices("/_support/home", ""), json::Value());
        EXPECT_FALSE(fs::exists(pending));
    }
}

// A service that takes every connection and reads its request, and never
// answers (a service stopped by a signal, as its callers see it): it keeps
// the targets asked.
class HeldService {
public:
    HeldService() : thread_([this](std::stop_token stop) { serve(stop); }) {}
    ~HeldService() {
        thread_.request_stop();
        thread_.join();
        for (const int fd : held_) ::close(fd);
    }
    HeldService(const HeldService&) = delete;
    HeldService& operator=(const HeldService&) = delete;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
    bool asked(const std::string& target) const {
        const std::lock_guard lock(mutex_);
        return std::find(targets_.begin(), targets_.end(), target) != targets_.end();
    }

private:
    void serve(std::stop_token stop) {
        while (!stop.stop_requested()) {
            std::vector<pollfd> ready{{listener_.fd(), POLLIN, 0}};
            for (const auto& [fd, head] : reading_) ready.push_back({fd, POLLIN, 0});
            if (::poll(ready.data(), ready.size(), 20) <= 0) continue;
            if (ready[0].revents != 0) {
                const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    held_.push_back(fd);
                    reading_.emplace(fd, std::string());
                }
            }
            for (std::size_t i = 1; i < ready.size(); ++i) {
                if (ready[i].revents == 0) continue;
                char chunk[4096];
                const ssize_t n = ::recv(ready[i].fd, chunk, sizeof chunk, MSG_DONTWAIT);
                std::string& head = reading_[ready[i].fd];
                if (n > 0) head.append(chunk, static_cast<std::size_t>(n));
                const std::size_t line = head.find("\r\n");
                if (n <= 0 || line != std::string::npos) {
                    if (line != std::string::npos) {
                        const std::string first = head.substr(0, line);
                        const std::size_t from = first.find(' ') + 1;
                        const std::lock_guard lock(mutex_);
                        targets_.push_back(first.substr(from, first.rfind(' ') - from));
                    }
                    reading_.erase(ready[i].fd);
                }
            }
        }
    }

    platform::LoopbackListener listener_ = platform::LoopbackListener::reserve("127.0.0.1", 0);
    std::map<int, std::string> reading_;  // connections whose request line is not yet in
    std::vector<int> held_;
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    std::jthread thread_;
};

// Closing the gate while a sign-in, a renewal and a logout wait on a service
// that takes their requests and never answers: the gate's cut ends their
// calls, so it exits well before their own bound; the forget and bearer end
// the logout promised stay pending beside the store, and the remembered
// hunter whose renewal was cut keeps her device credential.
TEST(RenderGateContract, ClosingCutsASignInARenewalAndALogoutWaitingOnASilentService) {
    GateInstall install;
    HeldService service;
    install.compat_origin = service.origin();
    const fs::path store_path = install.state_root / "launcher-store.json";
    const auto store_options = [&](const Clock* clock) {
        LauncherStoreOptions options;
        options.compat_credential_protector = std::make_shared<platform::KeyFileCredentialProtector>(
            install.state_root / std::string(platform::CREDENTIAL_KEY_FILE_NAME));
        options.compat_credential_clock = clock;
        return options;
    };
    const std::string wren_id = "5f3c0a9e7b2d41c6a8e09f1b2c3d4e5f";
    const std::string ash_id = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
    const std::string wren_device(43, 'w');
    const std::string ash_bearer(43, 'a');
    const std::string ash_device(43, 'd');
    std::string wren_cookie;
    std::string ash_cookie;
    {
        // Wren linked three days ago: her access bearer has lapsed since, her
        // device credential is kept.
        ManualClock then(std::chrono::system_clock::now() - std::chrono::hours(72));
        LauncherStore store(store_path, store_options(&then));
        store.register_account("Wrenhollow", "a launcher password");
        const std::int64_t days_ago = unix_microseconds(then.now()) / 1'000'000;
        store.link_compat("wrenhollow", wren_id, "Wrenhollow", "Wren",
                          std::string(43, 'v'), days_ago, wren_device, days_ago);
        wren_cookie = "bvx_session=" + store.issue_session("wrenhollow", REMEMBERED_SESSION_TTL_SECONDS);
    }
    {
        // Ash linked now: both of his credentials are live.
        LauncherStore store(store_path, store_options(nullptr));
        store.register_account("Ashdown", "a launcher password");
        const std::int64_t now = unix_microseconds(default_clock().now()) / 1'000'000;
        store.link_compat("ashdown", ash_id, "Ashdown", "Ash", ash_bearer, now, ash_device, now);
        ash_cookie = "bvx_session=" + store.issue_session("ashdown", REMEMBERED_SESSION_TTL_SECONDS);
    }
    RunningGate gate(install);

    const std::string credentials = R"({"username":"newcomer","password":"correct horse battery"})";
    const std::vector<std::string> requests = {
        // Wren's page: her bearer is renewed with the device credential first.
        "GET /v1/Me/me HTTP/1.1\r\nHost: " + gate.host() + "\r\nCookie: " + wren_cookie + "\r\n\r\n",
        "POST /_auth/login HTTP/1.1\r\nHost: " + gate.host() + "\r\n" + JSON_TYPE +
            "Content-Length: " + std::to_string(credentials.size()) + "\r\n\r\n" + credentials,
        "POST /_auth/logout HTTP/1.1\r\nHost: " + gate.host() + "\r\nCookie: " + ash_cookie +
            "\r\nContent-Length: 0\r\n\r\n",
    };
    std::vector<std::jthread> pages;
    for (const std::string& request : requests) {
        pages.emplace_back([&gate, request] {
            try {
                (void)gate.exchange(request);
            } catch (const std::exception&) {
                // Cut off by the closing gate: what matters is what it kept.
            }
        });
    }
    ASSERT_TRUE(testing::eventually([&] {
        return service.asked("/vessaline/v1/session/refresh") && service.asked("/vessaline/v1/login") &&
               service.asked("/vessaline/v1/logout");
    }));

    const auto closing = std::chrono::steady_clock::now();
    ASSERT_TRUE(request_graceful_shutdown(gate.effective));
    EXPECT_EQ(gate.child->wait(60s), 0);
    const auto took = std::chrono::steady_clock::now() - closing;
    std::printf("closing the gate while three calls waited on a silent service took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Each of them alone would hold the gate up to its bound without the cut.
    EXPECT_LT(took, std::chrono::duration<double>(PRIVATE_API_TIMEOUT_SECONDS / 2));
    pages.clear();

    LauncherStore store(store_path, store_options(nullptr));
    EXPECT_EQ(store.pending_forgets(), std::vector<std::string>{ash_device});
    EXPECT_EQ(store.pending_bearer_ends(), std::vector<std::string>{ash_bearer});
    EXPECT_EQ(store.get_by_key("newcomer"), std::nullopt);
    // The sidecar as the next start reads it (this process still holds the
    // bearers it linked above in its memory).
    EncryptedCompatCredentialVault sidecar(store_path, store_options(nullptr).compat_credential_protector);
    EXPECT_EQ(sidecar.load("ashdown", ash_id), std::nullopt);
    const std::optional<json::Value> wren = sidecar.load("wrenhollow", wren_id);
    ASSERT_TRUE(wren);
    EXPECT_EQ(wren->at("refresh_token"), json::Value(wren_device));
}

// The support.json of a bundle, unpacked by python3's zipfile (the oracle).
std::string unpacked_support_json(const fs::path& bundle, const fs::path& dir) {
    const fs::path out = dir / "unpacked";
    const std::string command = "python3 -c 'import sys,zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' '" +
                                bundle.string() + "' '" + out.string() + "'";
    if (std::system(command.c_str()) != 0) return {};
    return slurp(out / "support.json");
}

TEST(RenderGateContract, SupportRoutes) {
    GateInstall install;
    {
        // A device forget the service has not heard yet (it does not answer).
        LauncherStoreOptions options;
        options.compat_credential_protector = std::make_shared<platform::KeyFileCredentialProtector>(
            install.state_root / std::string(platform::CREDENTIAL_KEY_FILE_NAME));
        LauncherStore(install.state_root / "launcher-store.json", options).keep_pending_forget(std::string(43, 'f'));
    }
    RunningGate gate(install);
    // Said only to the browser that signed out (its logout left the mark of
    // its own forget in place of its session), never to another page, nor
    // to a browser whose mark names another forget or none.
    const auto home = gate.exchange("GET /_support/home HTTP/1.1\r\nHost: " + gate.host() + "\r\nCookie: bvx_session=" +
                                    signed_out_mark(std::string(43, 'f')) + "\r\n\r\n");
    EXPECT_EQ(home.status, 200);
    const json::Value dashboard = json::parse(home.body);
    EXPECT_EQ(dashboard.at("notice").as_string(),
              "Signed out here, but the private server has not yet forgotten this device. The launcher tells it as "
              "soon as it answers again.");
    EXPECT_EQ(home.body.find(std::string(43, 'f')), std::string::npos);
    for (const std::string& cookie : {std::string(), "Cookie: bvx_session=" + signed_out_mark(std::string(43, 'e')) + "\r\n",
                                      std::string("Cookie: bvx_session=signed-out\r\n")}) {
        const auto other = gate.exchange("GET /_support/home HTTP/1.1\r\nHost: " + gate.host() + "\r\n" + cookie + "\r\n");
        EXPECT_EQ(json::parse(other.body).find("notice"), nullptr) << cookie << other.body;
    }
    EXPECT_EQ(dashboard.at("huntPlan").at("state").as_string(), "signed-out");
    EXPECT_EQ(dashboard.at("actions").as_array().size(), 3u);
    // The game folder holds no supported build and no service answers for
    // the origin: neither row may say it passed.
    EXPECT_EQ(dashboard.at("install").at("title").as_string(), "Install needs attention") << home.body;
    EXPECT_NE(dashboard.at("privateService").at("title").as_string(), "Service ready") << home.body;
    EXPECT_NE(dashboard.at("privateService").at("tone").as_string(), "success") << home.body;

    const auto post = [&](const std::string& extra) {
        return gate.exchange("POST /_support/bundle HTTP/1.1\r\nHost: " + gate.host() + "\r\n" + extra +
                             "Content-Length: 0\r\n\r\n");
    };
    const fs::path folder = install.local_app_data / "Brackmoor Vessaline Launcher" / "Support Bundles";
    EXPECT_EQ(post("").status, 403);
    EXPECT_EQ(post("Origin: http://evil.example.test\r\n").status, 403);
    EXPECT_FALSE(fs::exists(folder));
    const auto exported = post("Origin: " + gate.origin() + "\r\n");
    ASSERT_EQ(exported.status, 200);
    const json::Value answer = json::parse(exported.body);
    EXPECT_EQ(answer.at("destinationKind").as_string(), "private-fallback");
    const fs::path bundle = folder / answer.at("filename").as_string();
    ASSERT_TRUE(fs::is_regular_file(bundle));
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(bundle)), answer.at("sizeBytes").as_int64());
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_NO_THROW(verify_support_bundle_archive(slurp(bundle)));
    const json::Value report = json::parse(unpacked_support_json(bundle, install.dir.path())).at("launcherReport");
    EXPECT_EQ(report.at("states").at("install").as_string(), "attention");
    EXPECT_NE(report.at("states").at("privateService").as_string(), "ready");
}

// The page's browser session names the hunter: the signed-in home, and a
// bundle that redacts the hunter's names, ids and bearer from the game logs.
TEST(RenderGateContract, SupportRoutesForASignedInHunter) {
    GateInstall install;
    const std::string display = "Wren of Hollowmere";
    const std::string compat_id = "5f3c0a9e7b2d41c6a8e09f1b2c3d4e5f";
    const std::string bearer = "Zq8Tn3Vb5Lm7Kp2Rw9Xc4Hd6Jf1Gs0Ay5Ue8Io3Pw2M";  // 43 characters, as the service issues
    std::string cookie;
    std::string local_id;
    {
        LauncherStoreOptions options;
        options.compat_credential_protector = std::make_shared<platform::KeyFileCredentialProtector>(
            install.state_root / std::string(platform::CREDENTIAL_KEY_FILE_NAME));
        LauncherStore store(install.state_root / "launcher-store.json", options);
        store.register_account("Wrenhollow", "a launcher password");
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        store.link_compat("wrenhollow", compat_id, "Wrenhollow", display, bearer, now);
        cookie = "bvx_session=" + store.issue_session("wrenhollow");
        local_id = std::to_string(store.get_by_key("wrenhollow")->at("id").as_int64());
    }
    // Console lines naming the hunter, a bearer, bytes that are no text, and
    // one line for each form of secret that once got through.
    const std::string long_token = "Qm9yZ2VzQkxtN1BxMlJ0K1liNE5HZjZEczFLZTVVYStXajAwMDAx";  // 46 characters
    const std::string jwt = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJlLW9mLXRoZS10b2tlbg";
    const std::vector<std::string> leaks = {
        long_token,    "tailOfToken9",      "Glued7Secret1",  "SigValue5Secret", "CodeValue5Secret",
        "Cookie5Secret", "eyJzdWIiOiIxIn0", "Swallowed5Secret", "UserKeyed5Pass", "ArrowKeyed5Pass",
        "PrivKey5Secret", "ApiKey5Secret",  "BasicCred5Secret", "Qx7Rb2Lp9Kd4Wz8Tn3"};
    write(install.game / "console.log",
          "session for WRENHOLLOW ok\n"
          "profile of " + display + " (" + compat_id + ", local " + local_id + ")\n"
          "GET /v1/Me/me Authorization: Bearer " + bearer + "\n"
          "\xff\xfe\x01\x80 wrenhollow \xc3\n"
          "refresh access_token=" + long_token + ".tailOfToken9 done\n"
          "open /a/b;token=Glued7Secret1 and x=1&password=Glued7Secret1\n"
          "GET /media/x.jpg?sig=SigValue5Secret&n=1 then /cb?code=CodeValue5Secret, bvx_session=Cookie5Secret\n"
          "id " + jwt + " kept\n"
          "token= password=Swallowed5Secret\n"
          "hunter WREN\tOF  hollowmere joined\n"
          "form user[password]=UserKeyed5Pass {\"password\" => \"ArrowKeyed5Pass\"} private_key: PrivKey5Secret "
          "api-key: ApiKey5Secret\n"
          "Authorization: Basic BasicCred5Secret\n"
          "fault in brackmoor.exe.Qx7Rb2Lp9Kd4Wz8Tn3\n");
    RunningGate gate(install);

    const auto home = [&](const std::string& extra) {
        const auto answer = gate.exchange("GET /_support/home HTTP/1.1\r\nHost: " + gate.host() + "\r\n" + extra + "\r\n");
        EXPECT_EQ(answer.status, 200);
        return json::parse(answer.body);
    };
    // No service answers for the origin: the hunter's card says it needs
    // attention, never that hunt options are available.
    const json::Value signed_in = home("Cookie: theme=dark; " + cookie + "\r\n");
    EXPECT_EQ(signed_in.at("title").as_string(), "One launcher item needs attention");
    EXPECT_EQ(signed_in.at("account").at("title").as_string(), "Account needs attention");
    EXPECT_EQ(signed_in.at("privateService").at("title").as_string(), "Service unavailable");
    EXPECT_NE(signed_in.at("huntPlan").at("state").as_string(), "signed-out");
    // A forged, repeated or boot cookie identifies nobody.
    for (const std::string& extra : {std::string(), std::string("Cookie: bvx_session=forged\r\n"),
                                    "Cookie: " + cookie + "; " + cookie + "\r\n",
                                    "Cookie: bvx_account_id=" + local_id + "\r\n"}) {
        EXPECT_EQ(home(extra).at("huntPlan").at("state").as_string(), "signed-out") << extra;
    }

    const auto exported = gate.exchange("POST /_support/bundle HTTP/1.1\r\nHost: " + gate.host() + "\r\nOrigin: " +
                                        gate.origin() + "\r\nCookie: " + cookie + "\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(exported.status, 200) << exported.body;
    const fs::path bundle = install.local_app_data / "Brackmoor Vessaline Launcher" / "Support Bundles" /
                            json::parse(exported.body).at("filename").as_string();
    const std::string document = unpacked_support_json(bundle, install.dir.path());
    ASSERT_FALSE(document.empty());
    const json::Value support = json::parse(document);
    EXPECT_EQ(support.at("launcherReport").at("states").at("account").as_string(), "attention");
    EXPECT_EQ(support.at("gameLogs").at(0).at("availability").as_string(), "available") << document;
    const std::string folded = ascii::to_lower(document);
    for (const std::string& secret : {std::string("wrenhollow"), ascii::to_lower(display), compat_id, local_id,
                                      ascii::to_lower(bearer), std::string("hollowmere")}) {
        EXPECT_EQ(folded.find(secret), std::string::npos) << secret << "\n" << document;
    }
    for (const std::string& secret : leaks) {
        EXPECT_EQ(folded.find(ascii::to_lower(secret)), std::string::npos) << secret << "\n" << document;
    }
    EXPECT_NE(document.find("<redacted-identity>"), std::string::npos) << document;
}

// A remembered hunter whose bearer lapsed, while no service answers: her
// card needs attention (she is remembered, never a guest), and the "not yet
// forgotten" notice of another hunter's device stays off her home; the page
// of the browser that signed out (its session replaced by the signed-out
// mark) still carries it, and a page that never signed in here does not.
TEST(RenderGateContract, SupportHomeOfARememberedHunterWithoutABearer) {
    GateInstall install;
    std::string cookie;
    {
        // Linked three days ago: the sidecar keeps the device credential, and
        // the access bearer has lapsed since.
        ManualClock then(std::chrono::system_clock::now() - std::chrono::hours(72));
        LauncherStoreOptions options;
        options.compat_credential_protector = std::make_shared<platform::KeyFileCredentialProtector>(
            install.state_root / std::string(platform::CREDENTIAL_KEY_FILE_NAME));
        options.compat_credential_clock = &then;
        LauncherStore store(install.state_root / "launcher-store.json", options);
        store.register_account("Wrenhollow", "a launcher password");
        const std::int64_t days_ago = unix_microseconds(then.now()) / 1'000'000;
        store.link_compat("wrenhollow", "5f3c0a9e7b2d41c6a8e09f1b2c3d4e5f", "Wrenhollow", "Wren", std::string(43, 'a'),
                          days_ago, std::string(43, 'd'), days_ago);
        cookie = "bvx_session=" + store.issue_session("wrenhollow", REMEMBERED_SESSION_TTL_SECONDS);
        store.keep_pending_forget(std::string(43, 'f'));
    }
    RunningGate gate(install);
    const auto home = [&](const std::string& extra) {
        const auto answer = gate.exchange("GET /_support/home HTTP/1.1\r\nHost: " + gate.host() + "\r\n" + extra + "\r\n");
        EXPECT_EQ(answer.status, 200);
        return json::parse(answer.body);
    };
    const json::Value hers = home("Cookie: " + cookie + "\r\n");
    EXPECT_EQ(hers.at("account").at("title").as_string(), "Account needs attention") << json::to_compact_json(hers);
    EXPECT_NE(hers.at("huntPlan").at("state").as_string(), "signed-out");
    EXPECT_EQ(hers.find("notice"), nullptr);
    const json::Value signed_out = home("Cookie: bvx_session=" + signed_out_mark(std::string(43, 'f')) + "\r\n");
    EXPECT_EQ(signed_out.at("huntPlan").at("state").as_string(), "signed-out");
    ASSERT_NE(signed_out.find("notice"), nullptr);
    const json::Value nobody = home("");
    EXPECT_EQ(nobody.at("huntPlan").at("state").as_string(), "signed-out");
    EXPECT_EQ(nobody.find("notice"), nullptr);
}

// The child entry and the gate on the real executable, in a copied install.
class RenderGateChild : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(copy_ / "_internal" / "tools");
        fs::copy_file(BIN_DIR / "brackmoor-launcher", copy_ / "brackmoor-launcher");
        fs::copy_file(BIN_DIR / "_internal" / MODULE_RELATIVE, module());
    }
    fs::path root() const { return copy_ / "_internal"; }
    fs::path module() const { return root() / MODULE_RELATIVE; }

    // The exit code of the copied executable with these arguments and
    // nothing on standard input; nothing may be written anywhere.
    int run(const std::vector<std::string>& args) {
        const std::string exe = (copy_ / "brackmoor-launcher").string();
        std::vector<std::string> argv_text{exe};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        const fs::path out = install_.dir.path() / "out";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        pid_t pid = -1;
        char* envp[] = {nullptr};
        const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return -1;
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        EXPECT_EQ(slurp(out), "");
        return WEXITSTATUS(status);
    }

    GateInstall install_;
    fs::path copy_ = install_.dir.path() / "install";
};

TEST_F(RenderGateChild, RefusalsExitTwoSilently) {
    const std::vector<std::string> good = install_.gate_arguments(root());
    const auto with = [&](std::size_t at, const std::string& value) {
        auto args = good;
        args[at] = value;
        return args;
    };
    const auto without = [&](std::size_t at) {
        auto args = good;
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(at), args.begin() + static_cast<std::ptrdiff_t>(at) + 2);
        return args;
    };
    fs::create_directories(install_.dir.path() / "other" / "tools");
    fs::copy_file(module(), install_.dir.path() / "other" / MODULE_RELATIVE);
    fs::create_directory_symlink(root(), install_.dir.path() / "root-link");
    struct Row {
        const char* name;
        std::vector<std::string> args;
    };
    std::vector<std::string> twice = good;
    twice.insert(twice.begin() + 1, {"--resource-root", root().string()});
    std::vector<std::string> joined = without(1);
    joined.insert(joined.begin() + 1, "--resource-root=" + root().string());
    const std::vector<Row> rows = {
        {"flag alone", {"--web-render-gate-child"}},
        {"root twice", twice},
        {"= form", joined},
        {"relative root", with(2, fs::relative(root(), fs::current_path()).string())},
        {"another installation", with(2, (install_.dir.path() / "other").string())},
        // The module runs, and refuses: no channel on standard input.
        {"no channel", good},
        {"link to the real root, no channel", with(2, (install_.dir.path() / "root-link").string())},
        {"unknown flag", with(3, "--parent-listener")},
        {"lower-case pin", with(7, ascii::to_lower(install_.pack.sha256))},
        {"zero length", with(9, "0")},
        {"no store", without(12)},
        {"port as =", with(20, "--port=0")},
    };
    for (const auto& row : rows) EXPECT_EQ(run(row.args), 2) << row.name;
}

TEST_F(RenderGateChild, ModuleMustBeTheExactFileWithItsEntry) {
    const std::vector<std::string> args = install_.gate_arguments(root());
    // Behind a link (the file, or the folder on the way).
    fs::rename(module(), install_.dir.path() / "real.so");
    fs::create_symlink(install_.dir.path() / "real.so", module());
    EXPECT_EQ(run(args), 2);
    fs::remove(module());
    fs::rename(root() / "tools", install_.dir.path() / "tools");
    fs::rename(install_.dir.path() / "real.so", install_.dir.path() / MODULE_RELATIVE);
    fs::create_directory_symlink(install_.dir.path() / "tools", root() / "tools");
    EXPECT_EQ(run(args), 2);
    fs::remove(root() / "tools");
    // Missing; a library without the entry.
    EXPECT_EQ(run(args), 2);
    fs::create_directories(root() / "tools");
    fs::copy_file("/usr/lib/x86_64-linux-gnu/libz.so.1", module());
    EXPECT_EQ(run(args), 2);
}

TEST_F(RenderGateChild, TheCopiedInstallServesAndShutsDown) {
    const WebLaunchPlan plan = install_.plan(copy_ / "brackmoor-launcher", root());
    ChildHandle child = spawn_render_gate(plan, reserve_loopback_listener("127.0.0.1", 0));
    const WebLaunchPlan effective = effective_loopback_plan(plan, *child);
    wait_for_health(*child, real_effects(), effective.status_url, effective.shutdown_token);
    EXPECT_TRUE(request_graceful_shutdown(effective));
    EXPECT_EQ(child->wait(60s), 0);
    teardown_child(*child, effective);
}

// One window session end to end: the production effects, the real child and
// headless Chromium. Killing the child closes the window and ends the session.
TEST(WindowSessionEndToEnd, TheWindowShowsThePackUntilTheChildDies) {
    GateInstall install;
    WebLaunchPlan plan = install.plan(BIN_DIR / "brackmoor-launcher", BIN_DIR / "_internal");
    plan.state_root = install.state_root;
    plan.game_directory = install.game;
    const fs::path record = install.dir.path() / "window-record";
    WebLauncherEffects effects = default_effects([record] {
        platform::ChromiumWebViewHost::Options options;
        options.headless = true;
        options.no_sandbox = true;  // the tests run as root
        options.profile_cleanup_kinds = WEBVIEW_PROFILE_CLEANUP_MASK;
        options.record_file = record;
        return std::make_unique<platform::ChromiumWebViewHost>(options);
    });
    std::mutex mutex;
    ChildHandle spawned;
    const auto spawn = effects.spawn;
    effects.spawn = [&](const WebLaunchPlan& p) {
        ChildHandle child = spawn(p);
        std::lock_guard lock(mutex);
        spawned = child;
        return child;
    };
    std::thread killer([&] {
        const auto loaded = [&]() -> bool {
            std::lock_guard lock(mutex);
            if (!spawned || !spawned->loopback_port()) return false;
            const std::string line = "loaded http://127.0.0.1:" + std::to_string(*spawned->loopback_port()) +
                                     "/?payload=" + ascii::to_lower(install.pack.sha256);
            std::ifstream in(record);
            for (std::string l; std::getline(in, l);) {
                if (l == line) return true;
            }
            return false;
        };
        const auto limit = std::chrono::steady_clock::now() + 120s;
        while (!loaded() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
        std::lock_guard lock(mutex);
        if (spawned) spawned->kill();
    });
    EXPECT_EQ(execute_web_launch(plan, effects), 0);
    killer.join();
    ASSERT_TRUE(spawned);
    EXPECT_TRUE(spawned->poll().has_value());
    EXPECT_TRUE(test::port_has_no_listener(*spawned->loopback_port()));
    // Every child of this process (the gate and the browser) has been reaped.
    siginfo_t info{};
    EXPECT_TRUE(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD);
    EXPECT_TRUE(fs::is_directory(install.state_root / "webview-storage"));
}

TEST(RenderGateContractChecks, TheShippedModuleLoads) { EXPECT_NO_THROW(verify_render_gate_load_contract()); }

}  // namespace
}  // namespace brackmoor::launcher

#endif  // BRACKMOOR_PACKAGED_BUILD
