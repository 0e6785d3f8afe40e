// The browser multiplayer seam end to end: the real brackmoor-compat with its
// loopback-mode multiplayer runtime and the NAT facilitator stand-in, behind
// the relay stand-in over TLS for relay.example.org; two hunters registered
// at the service and linked in a real launcher store. The test plays the
// game's part: its connect, its presence datagram and heartbeat.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "devdata/corpus_writer.hpp"
#include "launcher/accounts/launcher_store/launcher_store.hpp"
#include "launcher/accounts/gate_routes/gate_mounts.hpp"
#include "launcher/accounts/web_multiplayer/web_multiplayer.hpp"
#include "server/multiplayer/multiplayer_runtime_config.hpp"
#include "support/file_helpers.hpp"
#include "support/loopback_multiplayer.hpp"
#include "support/nat_sidecar_standin.hpp"
#include "support/relay_stand_in.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::e2e {
namespace {

using namespace brackmoor::testing;
namespace fs = std::filesystem;
using json::Value;

const std::string BIN = BRACKMOOR_BIN_DIR;
const std::string GAME = "game.brackmoor.test";
const std::string CONNECT = "/json/vur-01-00/Quarn_GameClient/connect";
const std::string HEARTBEAT = "/json/vur-01-00/Quarn_GameClient/heartbeat";
// Used three times and has to agree each time: as the name in the relay's certificate, as the host
// of the relay URL and as the left side of the connect_to rule.
const std::string RELAY_HOST = "relay.example.org";
// The password at the service. sign_up() gives the launcher account a different one, so the two
// logins stay distinct.
const std::string PASSWORD = "correct horse battery";

// The stock lodge both sides know: the launcher's static host selector for
// reserve 11, lodge 1001, and the demo runtime's binding of that lodge.
const std::string HOST_QUERY =
    "name=Dawn+hunt&time=540&start=1001&hs_max=&hs_min=&loctype=LODGE&reserve=11&password=&loadout_id=0"
    "&description=&max_players=4&public_game=1&free_players=0";

// Stands where the seam would hand a launch over to be started. It starts nothing: it keeps the
// account token and session of each call in order and answers ok, so the test can check who
// launched what and how often.
class RecordingBridge final : public launcher::PreissuedLaunchBridge {
public:
    Value launch_preissued(const launcher::AccountSession& account, const launcher::LaunchSession& launch) override {
        std::lock_guard lock(mutex);
        calls.emplace_back(account.token(), launch.session());
        return json::Object{{"ok", true}, {"status", "launching"}, {"message", "Starting the hunt..."}};
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> calls;
};

// One player as both sides know them: account_id and bearer come from the service's registration
// answer, while web_account is the launcher store's record, read after the link was made.
struct Hunter {
    std::string name;
    std::string account_id;
    std::string bearer;
    Value web_account;
};

struct MultiplayerWorld {
    MultiplayerWorld() : control(free_port()), facilitator(free_port()) {
        const fs::path demo = dir / "demo";
        loopback_multiplayer::write_demo(demo, control, facilitator);
        const Value runtime = loopback_multiplayer::runtime_of(demo);
        palette = runtime.at("principal").at("color").at("palette");
        loopback_multiplayer::write_standin_config(dir / "standin.json", runtime, control, facilitator);
        // The captured heartbeat answer the game's presence heartbeat needs.
        devdata::CorpusWriter writer(dir / "heartbeat-corpus");
        // Host and path are the ones present() posts to. The recorded request has an empty event
        // list, whereas present() sends filled ones.
        writer.add({.sequence = 1,
                    .method = "POST",
                    .url = "https://" + GAME + HEARTBEAT,
                    .response_body = R"({"updates":[],"err":0})",
                    .response_headers = {{"Content-Type", "application/json"}},
                    .request_body = std::string(R"({"events":[]})")});
        writer.write_manifest();

        standin.emplace(BIN + "/nat-sidecar-standin", std::vector<std::string>{"--config", (dir / "standin.json").string()});
        if (!standin->wait_for_line("ready", std::chrono::seconds(60))) throw std::runtime_error("no NAT stand-in");
        // A port of 0 is taken as a service that did not come up, and its error output goes into
        // the exception, since the temporary directory and process are gone afterwards.
        service.emplace(loopback_multiplayer::service_arguments(demo, dir / "data", {dir / "heartbeat-corpus"}));
        if (service->port == 0) throw std::runtime_error("no service: " + service->process.error_output());

        // Being self-signed, the certificate is its own issuer, so the same PEM can serve the
        // launcher as its CA file. Normal verification against relay.example.org then works
        // without touching the machine's trust store.
        const TlsIdentity identity = make_self_signed_identity(RELAY_HOST);
        write_all(dir / "relay-ca.pem", identity.certificate_pem);
        // Loopback mode: the service binds each multiplayer alias to the
        // direct peer, so the relay runs beside the launcher on 127.0.0.1.
        relay.emplace("127.0.0.1", service->port, identity, "127.0.0.1");
        fs::create_directories(dir / "launcher");
        store = std::make_shared<launcher::LauncherStore>(dir / "launcher" / "launcher-store.json");
        launcher::PrivateTransportSeams seams;
        seams.ca_file = dir / "relay-ca.pem";
        seams.connect_to = {RELAY_HOST + ":443:127.0.0.1:" + std::to_string(relay->port())};
        launcher::WebMultiplayerOptions options;
        options.dynamic_spawn_deriver = launcher::service_tent_spawn_deriver();
        options.diagnostic_sink = launcher::multiplayer_diagnostic_file_sink(diagnostic_path());
        // The seam gets two ways to the service: the first client speaks plain HTTP straight to
        // its loopback port, the second goes to the relay over TLS with the seams above. The
        // bridge is shared so the test can still read its calls.
        seam = std::make_unique<launcher::WebMultiplayer>(
            launcher::PrivateServerClient(launcher::PrivateServerEndpoint::parse(compat_origin())),
            launcher::MultiplayerRelayClient(launcher::RemoteRelayEndpoint::parse("https://" + RELAY_HOST),
                                             launcher::private_opener(seams)),
            bridge, std::move(options));
    }

    ~MultiplayerWorld() {
        if (seam) seam->close();
    }

    std::string compat_origin() const { return "http://127.0.0.1:" + std::to_string(service->port); }
    fs::path diagnostic_path() const { return dir / "launcher" / std::string(launcher::MULTIPLAYER_DIAGNOSTIC_FILE_NAME); }

    HttpAnswer private_call(const std::string& target, const std::string& body, const std::string& bearer = "") {
        std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
        if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
        return http_request(service->port, "POST", "127.0.0.1", target, body, headers);
    }

    // Registered at the service and linked in the launcher store.
    Hunter sign_up(const std::string& name) {
        // The JSON is joined from raw strings without escaping, so name must not contain quotes or
        // backslashes. It serves as both user name and display name.
        const HttpAnswer registered = private_call(
            "/vessaline/v1/register",
            R"({"username":")" + name + R"(","password":")" + PASSWORD + R"(","display_name":")" + name + "\"}");
        // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and
        // cannot be used in a function that returns a Hunter.
        EXPECT_EQ(registered.status, 201) << registered.body;
        const Value answer = json::parse(registered.body);
        Hunter hunter{name, answer.at("account").at("id").as_string(), answer.at("session_token").as_string(), {}};
        store->register_account(name, "launcher password");
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        store->link_compat(name, hunter.account_id, name, name, hunter.bearer, now);
        // Read only after link_compat(), so the copy handed to the seam is the linked account. The
        // dereference relies on the account registered a few lines up.
        hunter.web_account = *store->get_by_key(name);
        return hunter;
    }

    launcher::WebMultiplayerResponse page(const Hunter& hunter, const std::string& method, std::string_view path,
                                          const std::string& query) {
        return seam->request(method, path, query, "", std::nullopt, hunter.web_account);
    }

    // The URI travels as a plain text body, under the hunter's own launcher account.
    launcher::WebMultiplayerResponse consume(const Hunter& hunter, const std::string& uri) {
        return seam->consume_launch("POST", uri, std::string("text/plain;charset=UTF-8"), hunter.web_account);
    }

    // The game's connect with its issued session, straight to the service.
    HttpAnswer connect(const std::string& session) {
        // The connection goes to the service's loopback port, with the game's host name given in
        // the request. The session travels in a header and the body is an empty object.
        return http_request(service->port, "POST", GAME, CONNECT, "{}", {{"X-Qrn-Session", session}});
    }

    // The colour the runtime's principal policy gives the account.
    std::string color_of(const Hunter& hunter) const {
        const std::string digest =
            crypto::sha256(std::string(server::multiplayer::RUNTIME_COLOR_TAG) + hunter.account_id);
        std::uint64_t value = 0;
        // Folds the first eight digest bytes, highest first, into a 64-bit number. Bytes 00 00 00
        // 00 00 00 01 02 give 258, which in a palette of 5 picks index 3. Without the unsigned
        // cast, a byte of 0x80 or more could be sign-extended and overwrite the higher bits.
        for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(digest[static_cast<std::size_t>(i)]);
        // The palette must not be empty, or the remainder would divide by zero.
        return palette.as_array()[value % palette.as_array().size()].as_string();
    }

    // The host game's presence heartbeat (its datagram to the facilitator
    // goes first, so the sidecar can attest the GUID).
    HttpAnswer present(const Hunter& hunter, const std::string& session, std::int64_t user_id, std::uint64_t guid) {
        const std::string color = color_of(hunter);
        const std::string g = std::to_string(guid);
        // The GUID and colour appear in both the event and the player position and come from the
        // same variables, so the two always agree. The GUID is sent as a string, user_id as a bare
        // number.
        const std::string body = R"({"events":[{"event":29,"guid":")" + g + R"(","port":4000,"color":")" + color +
                                 R"("}],"player_positions":[{"x":1,"y":2,"z":3,"guid":")" + g + R"(","color":")" +
                                 color + R"(","avatar":"","handle":")" + hunter.name + R"(","user_id":)" +
                                 std::to_string(user_id) + R"(,"hunterscore":0}]})";
        send_presence_datagram(facilitator, guid);
        return http_request(service->port, "POST", GAME, HEARTBEAT, body, {{"X-Qrn-Session", session}});
    }

    // Declared first and so destroyed last: the child processes, the store and the seam below keep
    // files in this directory.
    TempDir dir;
    std::uint16_t control;
    std::uint16_t facilitator;
    Value palette;
    std::optional<ChildProcess> standin;
    std::optional<RunningService> service;
    std::optional<RelayStandIn> relay;
    std::shared_ptr<launcher::LauncherStore> store;
    std::shared_ptr<RecordingBridge> bridge = std::make_shared<RecordingBridge>();
    std::unique_ptr<launcher::WebMultiplayer> seam;
};

std::string hunt_uri(const Value& launch) {
    return "hunt://launch/" + launch.at("session").as_string() + "/lang/en_US/access_token/" +
           launch.at("access_token").as_string() + "/refresh_token/" + launch.at("refresh_token").as_string();
}

// The type is tested first, so as_string() is reached only for a string. Upper-case digits or any
// length other than 40 fail.
bool is_hex40(const Value& value) {
    return value.is_string() && crypto::is_hex(value.as_string(), 40, crypto::HexCase::lower);
}

TEST(MultiplayerEndToEnd, HostListJoin) {
    MultiplayerWorld world;
    const Hunter host = world.sign_up("dawnhost");
    const Hunter guest = world.sign_up("duskguest");

    // The host's start through the seam: three tokens, start.accepted.
    const launcher::WebMultiplayerResponse hosted = world.page(host, "GET", launcher::START_MULTIPLAYER_PATH, HOST_QUERY);
    ASSERT_EQ(hosted.status(), 200);
    const Value& launch = hosted.body();
    // Looking the key up before reading it lets a refusal without a status fail with the answer
    // and the diagnostic file printed.
    ASSERT_TRUE(launch.find("status") != nullptr && launch.at("status") == Value("ok"))
        << json::to_compact_json(launch) << " " << read_all(world.diagnostic_path());
    // The status and the three tokens make four, so any extra field reaching the page fails here.
    EXPECT_EQ(launch.as_object().size(), 4u);
    for (const char* token : {"session", "access_token", "refresh_token"}) EXPECT_TRUE(is_hex40(launch.at(token)));
    EXPECT_EQ(read_all(world.diagnostic_path()), "{\"latest\":{\"reasonCode\":\"start.accepted\"},\"schemaVersion\":1}\n");

    // The page posts back exactly the web hunt URI: the bridge gets it once.
    const launcher::WebMultiplayerResponse started = world.consume(host, hunt_uri(launch));
    EXPECT_EQ(started.status(), 200);
    ASSERT_EQ(world.bridge->calls.size(), 1u);
    EXPECT_EQ(world.bridge->calls[0], std::make_pair(host.bearer, launch.at("session").as_string()));
    // A launch can be used once: the same URI posted again is answered with 409, and the count
    // below shows that the bridge was not called a second time.
    EXPECT_EQ(world.consume(host, hunt_uri(launch)).status(), 409);
    EXPECT_EQ(world.bridge->calls.size(), 1u);

    // The host's game connects with that session and presents itself.
    const HttpAnswer connected = world.connect(launch.at("session").as_string());
    ASSERT_EQ(connected.status, 200) << connected.body;
    const std::int64_t host_user = json::parse(connected.body).at("account").at("user_id").as_int64();
    // The lobby is listed from the host's first attested presence on; a
    // datagram may reach the sidecar after its heartbeat, so the game's
    // next beat carries it again.
    std::optional<launcher::WebMultiplayerResponse> listed;
    // At most 50 beats, each with a fresh datagram and the same GUID, ending at the first
    // non-empty list. If the lobby never shows up, the last list is still empty and the size check
    // after the loop fails.
    for (int beat = 0; beat < 50; ++beat) {
        const HttpAnswer presence = world.present(host, launch.at("session").as_string(), host_user, 4242);
        ASSERT_EQ(presence.status, 200) << presence.body;
        // The guest lists the lobby through the seam.
        listed = world.page(guest, "POST", launcher::NETWORK_LIST_PATH, "");
        ASSERT_EQ(listed->status(), 200) << json::to_compact_json(listed->body());
        if (!listed->body().as_array().empty()) break;
    }
    ASSERT_EQ(listed->body().as_array().size(), 1u);
    const Value& lobby = listed->body().as_array()[0];
    // The query carried the name as Dawn+hunt, so this also checks that the plus sign was decoded
    // to a space.
    EXPECT_EQ(lobby.at("name"), Value("Dawn hunt"));
    const std::string network_id = std::to_string(lobby.at("id").as_int64());
    const launcher::WebMultiplayerResponse located =
        world.page(guest, "GET", launcher::MAP_LOCATIONS_PATH, "network_id=" + network_id + "&reserve=11");
    ASSERT_EQ(located.status(), 200) << json::to_compact_json(located.body());
    ASSERT_FALSE(located.body().as_array().empty());
    // The guest names the host's lodge, 1001, and leaves the password empty as the host did;
    // network_id ties the join to the listed lobby.
    const launcher::WebMultiplayerResponse joined = world.page(
        guest, "GET", launcher::JOIN_MULTIPLAYER_PATH,
        "start=1001&loctype=LODGE&password=&loadout_id=0&network_id=" + network_id);
    ASSERT_EQ(joined.status(), 200);
    ASSERT_TRUE(joined.body().find("status") != nullptr && joined.body().at("status") == Value("ok"))
        << json::to_compact_json(joined.body());
    const launcher::WebMultiplayerResponse guest_started = world.consume(guest, hunt_uri(joined.body()));
    EXPECT_EQ(guest_started.status(), 200);
    ASSERT_EQ(world.bridge->calls.size(), 2u);
    EXPECT_EQ(world.bridge->calls[1], std::make_pair(guest.bearer, joined.body().at("session").as_string()));

    // The service takes the joiner's session at its connect.
    const HttpAnswer guest_connected = world.connect(joined.body().at("session").as_string());
    EXPECT_EQ(guest_connected.status, 200) << guest_connected.body;

    // Nothing the seam answered or wrote holds a credential or an account.
    const std::string diagnostic = read_all(world.diagnostic_path());
    // Same bytes as after the host's start, so the guest's listing and join added no names, ids or
    // tokens to the file.
    EXPECT_EQ(diagnostic, "{\"latest\":{\"reasonCode\":\"start.accepted\"},\"schemaVersion\":1}\n");
    // Both hunters' bearers and account ids are searched for as plain substrings of the list and
    // map answers. The start and join answers are left out, as they carry session tokens by
    // design.
    for (const std::string& secret : {host.bearer, guest.bearer, host.account_id, guest.account_id}) {
        EXPECT_EQ(json::to_compact_json(listed->body()).find(secret), std::string::npos);
        EXPECT_EQ(json::to_compact_json(located.body()).find(secret), std::string::npos);
    }
    // Shows that traffic really went through the relay, which the status checks above could not
    // tell apart from a direct connection.
    EXPECT_GT(world.relay->relayed(), 0);
}

}  // namespace
}  // namespace brackmoor::e2e
