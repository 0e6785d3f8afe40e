// The render gate's account pages end to end: the real service on demo data
// behind the relay stand-in, hunters registered through the private API and
// linked in a real launcher store, every page request through the gate's
// account mount with the hunter's browser-session cookie.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <mutex>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "launcher/accounts/gate_profile.hpp"
#include "launcher/accounts/gate_routes/gate_mounts.hpp"
#include "server/community/store_fixtures.hpp"
#include "support/hunt_road.hpp"
#include "support/relay_stand_in.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::e2e {
namespace {

using namespace brackmoor::testing;
namespace fs = std::filesystem;
using json::Value;

// The connects built by hand in this file post here with the game's host name and an X-Qrn-Session
// header; no bearer goes with them.
const std::string CONNECT = "/json/vur-01-00/Quarn_GameClient/connect";

// Writes the whole HTTP request by hand and sends it to the given port, so nothing of the gate
// stands between the test and the service. The extra text is pasted in verbatim: each header in it
// must end with its own CRLF, as "X-Brackmoor-Gate-Read: yes\r\n" does, or it would run into the
// next one.
HttpAnswer private_call(std::uint16_t port, const std::string& target, const std::string& body,
                        const std::string& bearer = "", const std::string& extra = "") {
    std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          "Content-Type: application/json\r\n" + extra;
    // An empty bearer leaves the Authorization header out altogether, which is how registration is
    // sent.
    if (!bearer.empty()) request += "Authorization: Bearer " + bearer + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return one_shot_exchange(port, request);
}

struct Hunter {
    std::string name;
    std::string account_id;  // the service's
    // Taken once from the registration answer and linked again at every later sign-in, also after
    // a service restart.
    std::string bearer;
    // Replaced at each sign-in, which is why sign_in takes the hunter by reference. A copy made
    // earlier keeps the older session.
    std::string cookie;      // bvx_session=...
};

// The service, its relay, the launcher store and one gate account mount.
struct GateWorld {
    // Declared first and so destroyed last: the folder outlives the service, relay, store and
    // mount that work on files inside it.
    TempDir dir;
    // Kept as a member so that a restart runs the service with the same flags on the same data
    // folder.
    std::vector<std::string> arguments;
    // Optional so that start can build a new process in the same place. After stop it still holds
    // the ended process, and the next start replaces it.
    std::optional<RunningService> service;
    std::optional<RelayStandIn> relay;
    std::shared_ptr<launcher::LauncherStore> store;
    std::unique_ptr<launcher::GateAccountMount> mount;
    // Guards notes in the callback that adds lines and in both methods that read them.
    std::mutex notes_mutex;
    std::vector<std::string> notes;

    // Lays out the folder before anything reads it: start launches the service on the demo folder
    // and parses the seed catalogue from it, so the demo data must be written first. The extra
    // flags follow the base ones and stay in place for later restarts.
    explicit GateWorld(std::vector<std::string> extra = {}) {
        // As `make run` passes them: every catalogue of the demo folder.
        write_demo_data((dir / "demo").string());
        arguments = {"--corpus", (dir / "demo").string(), "--data-dir", (dir / "data").string(), "--catalogues",
                     (dir / "demo" / "catalogues").string()};
        arguments.insert(arguments.end(), {"--trusted-proxy", RELAY_SOURCE_ADDRESS});
        // "@/x" names x in this world's folder.
        for (std::string& argument : extra) {
            // Both leading characters are dropped, so the rest is a relative path:
            // "@/demo/secrets/jwt.key" becomes "demo/secrets/jwt.key" below the temporary folder.
            // This must happen before the extra flags are copied into arguments.
            if (argument.starts_with("@/")) argument = (dir / argument.substr(2)).string();
        }
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // The folder has to exist before the store is given a file path inside it.
        fs::create_directories(dir / "launcher");
        store = std::make_shared<launcher::LauncherStore>(dir / "launcher" / "launcher-store.json");
        start();
    }

    // Builds the chain in the order of its dependencies: the relay needs the service's port, and
    // the mount needs both origins. It is a void method apart from the constructor because gtest's
    // fatal ASSERT macros can only be used in functions that return void.
    void start() {
        service.emplace(arguments);
        ASSERT_NE(service->port, 0) << service->process.error_output();
        // Port and origins are taken afresh on each start, so nothing here counts on the service
        // getting its old port again.
        relay.emplace("127.0.0.1", service->port);
        launcher::GateAccountMountSettings settings;
        settings.compat_origin = compat_origin();
        settings.relay_origin = relay->origin();
        // The same store object is handed to every mount, so launcher accounts, wallets and
        // purchases carry over a restart without being registered again.
        settings.store = store;
        // The mount reads the very folder the service writes its gameplay documents to. That is
        // what lets the expedition page answer from a hunter's own document once the relay is
        // gone.
        settings.account_state_dir = state_dir();
        settings.catalogue_seed = json::parse(read_text(dir / "demo" / "catalogues" / "catalogue-seed.json"));
        // The callback captures this world by pointer. The mutex member already rules out copying
        // or moving a GateWorld, so that pointer cannot go stale through a move. Notes are not
        // cleared on a restart, so later checks cover both runs.
        settings.bridge.notes = std::make_shared<launcher::FallbackNotes>([this](std::string_view line) {
            std::lock_guard lock(notes_mutex);
            notes.emplace_back(line);
        });
        mount = std::make_unique<launcher::GateAccountMount>(std::move(settings));
    }

    // Takes the chain down in the reverse order of start, so the mount never outlives the relay it
    // was given and the relay goes before its service. The store and the data folder stay, ready
    // for another start.
    void stop() {
        mount.reset();
        relay.reset();
        service->process.send_signal(SIGTERM);
        // Waiting for the exit makes sure the old process has let go of the data folder before a
        // new one opens it. The zero status also makes an orderly end on SIGTERM part of each test
        // that calls stop.
        EXPECT_EQ(service->process.wait(), 0) << service->process.error_output();
    }

    // Reads the bytes unchanged, without newline translation. A file that cannot be opened gives
    // an empty string, so the failure shows only in what the caller does with it.
    static std::string read_text(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // The launcher record's own id, set as another account's id at the
    // service would be.
    void set_local_id(const std::string& name, std::int64_t id) {
        // Edits the store's file on disk behind the live store object. The caller signs in again
        // afterwards and asserts that the store hands out the new id, so the edit is known to have
        // taken effect.
        const fs::path file = dir / "launcher" / "launcher-store.json";
        Value document = json::parse(read_text(file));
        document.as_object().at("accounts").as_object().at(name).as_object().insert_or_assign("id", id);
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete when the method returns.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << json::to_compact_json(document);
    }

    // Follows the running service's port, so it may only be called once the service has been
    // built.
    std::string compat_origin() const { return "http://127.0.0.1:" + std::to_string(service->port); }
    fs::path state_dir() const { return dir / "data" / "gameplay-state"; }
    fs::path database() const { return dir / "data" / "accounts.db"; }

    // Registered at the service, linked in the launcher store, signed in.
    Hunter sign_up(const std::string& name) {
        // The name is put into the JSON text unescaped, so it must hold no quotes or backslashes.
        // The method returns a value and so can only use EXPECT: a refused registration is
        // reported and the code goes on to parse the answer.
        const HttpAnswer registered =
            private_call(service->port, "/vessaline/v1/register",
                         R"({"username":")" + name + R"(","password":"correct horse battery","display_name":")" +
                             name + "\"}");
        EXPECT_EQ(registered.status, 201) << registered.body;
        const Value answer = json::parse(registered.body);
        // The cookie starts out empty; sign_in below fills it before the hunter is returned.
        Hunter hunter{name, answer.at("account").at("id").as_string(), answer.at("session_token").as_string(), ""};
        // The launcher account is separate from the service's and has its own password. It must
        // exist before sign_in, which links, issues a session and looks up the record by this
        // name.
        store->register_account(name, "launcher password");
        sign_in(hunter);
        return hunter;
    }

    // What the gate does at a sign-in: link the bearers, issue the browser
    // session, tell the bridge.
    void sign_in(Hunter& hunter) {
        // The link is stamped with the current time in whole seconds since the epoch.
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // Linking comes before the mount is told, because signed_in below is given the record as
        // the store holds it at that moment, and it should carry this bearer.
        store->link_compat(hunter.name, hunter.account_id, hunter.name, hunter.name, hunter.bearer, now);
        // The theme cookie in front means the mount has to pick its session out of a header with
        // several cookies, not take the whole header as one.
        hunter.cookie = "theme=dark; bvx_session=" + store->issue_session(hunter.name);
        // The looked-up record is dereferenced unchecked, so the hunter must already be registered
        // in the store.
        mount->signed_in(*store->get_by_key(hunter.name));
    }

    // Calls the mount in process, with no HTTP server between. Returns the raw answer, so tests
    // that expect a refusal or a missing answer use this rather than page_json.
    std::optional<launcher::GatePageResponse> page(const Hunter& hunter, const std::string& method,
                                                   const std::string& path, const std::string& body = "",
                                                   std::optional<std::string> content_type = std::nullopt) {
        launcher::GateMountRequest request;
        request.method = method;
        request.path = path;
        request.body = body;
        request.content_type = std::move(content_type);
        request.cookie = hunter.cookie;
        return mount->handle(request);
    }

    // For pages that must succeed: a missing answer fails the test and gives a null value. It
    // sends no content type even when there is a form body; form_json is the variant that names
    // one.
    Value page_json(const Hunter& hunter, const std::string& method, const std::string& path,
                    const std::string& body = "") {
        const auto answer = page(hunter, method, path, body);
        EXPECT_TRUE(answer.has_value()) << path;
        if (!answer) return Value();
        EXPECT_EQ(answer->status, 200) << path;
        return json::parse(answer->body);
    }

    // Reads the hunter's document straight from the service's folder, past relay and mount, so it
    // can be held against what the pages show.
    std::optional<Value> state_of(const Hunter& hunter) {
        return launcher::gate_profile::load_account_state(state_dir(), hunter.account_id);
    }

    // Queries the service's own database file while the service runs. The result is text, so
    // counts are compared with strings such as "10".
    std::string sql(const std::string& query) { return sqlite_first_column(database(), query); }

    // The hunter's game user id, as the game's own connect shows it.
    std::int64_t game_user_id(const Hunter& hunter) {
        // Finding the id has a side effect: it is a real launch and connect, so it records a hunt
        // without harvests for this hunter. Do not use it on a hunter whose history the test
        // expects to be empty.
        const HttpAnswer launched = private_call(service->port, "/vessaline/v1/launch",
                                                 R"({"client_build":"preserved-build-1","language":"en_US",)"
                                                 R"("reserve_id":"reserve.hollow","spawn_id":"spawn.hollow-lodge",)"
                                                 R"("loadout_id":"loadout.fen-rifle","time_id":"time.0900"})",
                                                 hunter.bearer);
        EXPECT_EQ(launched.status, 200) << launched.body;
        // Written out by hand because the connect needs the game's host name and the session
        // header, neither of which private_call can send in place of its own. The length of 2 is
        // that of the body "{}".
        const std::string request = "POST " + CONNECT +
                                    " HTTP/1.1\r\nHost: game.brackmoor.test\r\nConnection: close\r\nX-Qrn-Session: " +
                                    json::parse(launched.body).at("session").as_string() +
                                    "\r\nContent-Length: 2\r\n\r\n{}";
        const HttpAnswer connected = one_shot_exchange(service->port, request);
        EXPECT_EQ(connected.status, 200) << connected.body;
        return json::parse(connected.body).at("account").at("user_id").as_int64();
    }

    // Joins the notes gathered so far into text for failure messages.
    std::string notes_text() {
        std::lock_guard lock(notes_mutex);
        std::string out;
        for (const std::string& line : notes) out += line + "\n";
        return out;
    }

    // Every note and every answer: no bearer, session or account id.
    void expect_clean(const std::vector<std::string>& secrets) {
        // Looks through the notes of all runs since the world was built. An empty string is found
        // in any line, so each secret passed in must be filled.
        std::lock_guard lock(notes_mutex);
        for (const std::string& line : notes) {
            for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
};

// Returns a pointer into the given state, or null when the state, its domains object or the named
// entry is absent. The pointer is good only as long as the caller's optional lives.
const Value* domain(const std::optional<Value>& state, std::string_view name) {
    if (!state || !state->is_object()) return nullptr;
    const Value* domains = state->find("domains");
    return domains != nullptr && domains->is_object() ? domains->find(name) : nullptr;
}

// Accepts the sessions as an array or as an object keyed by session. A hunter with no document or
// no such domain counts as 0 rather than failing.
std::size_t hunt_sessions(const std::optional<Value>& state) {
    const Value* sessions = domain(state, "huntSessions");
    const Value* rows = sessions != nullptr && sessions->is_object() ? sessions->find("sessions") : nullptr;
    if (rows == nullptr) return 0;
    return rows->is_array() ? rows->as_array().size() : rows->as_object().size();
}

// Signing in and reading pages makes the bridge open game sessions at the service, and these must
// not show up as hunts. The test counts such sessions in the database, checks that none reached
// the hunter's document, then makes a real launch to show that one does get recorded.
TEST(GateBridgeEndToEnd, NoHuntFromReads) {
    GateWorld world;
    Hunter alice = world.sign_up("alice");

    // Ten sign-ins, each reading through a newly minted gate read session.
    for (int i = 0; i < 10; ++i) {
        // The first round uses the sign-in that sign_up already made, so 1 + 9 makes the ten
        // sessions counted below. Signing in here on every round would make eleven.
        if (i > 0) world.sign_in(alice);
        const Value me = world.page_json(alice, "POST", "/v1/Me/me");
        EXPECT_EQ(me.at("handle"), Value("alice")) << i;
        const Value health = world.page_json(alice, "GET", "/_bridge/health");
        EXPECT_EQ(health.at("degraded"), Value(false)) << json::to_compact_json(health);
        // The list is compared whole: only the route that was read appears, and the health page
        // does not list itself.
        EXPECT_EQ(health.at("routes"), json::parse(R"([{"route":"/v1/Me/me","state":"live","reason":"ok"}])"))
            << json::to_compact_json(health);
    }
    // One session per sign-in: the health reads in the loop open none of their own.
    EXPECT_EQ(world.sql("SELECT count(*) FROM game_sessions"), "10");
    EXPECT_EQ(world.sql("SELECT count(*) FROM game_sessions WHERE connected_at_us IS NOT NULL"), "10");
    // In SQLite char(34) is the double quote, so the pattern reads {"gate_read":true,% and matches
    // only when the mark is the first key and another key follows it.
    EXPECT_EQ(world.sql("SELECT count(*) FROM game_sessions WHERE CAST(launch_context AS TEXT) LIKE "
                        "'{' || char(34) || 'gate_read' || char(34) || ':true,%'"),
              "10");

    const std::optional<Value> state = world.state_of(alice);
    // Zero also when no document was written at all; both mean that no hunt was recorded.
    EXPECT_EQ(hunt_sessions(state), 0u);
    EXPECT_EQ(domain(state, "purchaseDeliveries"), nullptr);
    const Value history = world.page_json(alice, "GET", std::string(launcher::gate_profile::HUNT_HISTORY_PATH));
    EXPECT_TRUE(history.at("hunts").as_array().empty()) << json::to_compact_json(history);

    // A game launch (no gate-read mark), connected, records its hunt.
    const HttpAnswer launched = private_call(world.service->port, "/vessaline/v1/launch",
                                             R"({"client_build":"preserved-build-1","language":"en_US",)"
                                             R"("reserve_id":"reserve.hollow","spawn_id":"spawn.hollow-lodge",)"
                                             R"("loadout_id":"loadout.fen-rifle","time_id":"time.0900"})",
                                             alice.bearer);
    ASSERT_EQ(launched.status, 200) << launched.body;
    const std::string session = json::parse(launched.body).at("session").as_string();
    const std::string connect = "POST " + CONNECT + " HTTP/1.1\r\nHost: game.brackmoor.test\r\nConnection: close\r\n" +
                                "X-Qrn-Session: " + session + "\r\nContent-Length: 2\r\n\r\n{}";
    ASSERT_EQ(one_shot_exchange(world.service->port, connect).status, 200);
    // The document is read from disk right after the connect is answered, so this relies on the
    // hunt being written by then.
    EXPECT_EQ(hunt_sessions(world.state_of(alice)), 1u);
    const Value after = world.page_json(alice, "GET", std::string(launcher::gate_profile::HUNT_HISTORY_PATH));
    EXPECT_EQ(after.at("hunts").as_array().size(), 1u) << json::to_compact_json(after);

    // A mark other than "1" is refused, not ignored.
    const HttpAnswer odd = private_call(world.service->port, "/vessaline/v1/launch",
                                        R"({"client_build":"preserved-build-1","language":"en_US",)"
                                        R"("reserve_id":"reserve.hollow","spawn_id":"spawn.hollow-lodge",)"
                                        R"("loadout_id":"loadout.fen-rifle","time_id":"time.0900"})",
                                        alice.bearer, "X-Brackmoor-Gate-Read: yes\r\n");
    EXPECT_EQ(odd.status, 400);

    // The game session joins the list because it opens the service just as the bearer does.
    world.expect_clean({alice.bearer, alice.account_id, session});
    world.stop();
}

const std::string FORM = "application/x-www-form-urlencoded";

// JSON may carry the same amount as 35 or 35.0, so both forms are brought to double before any
// arithmetic.
double number(const Value& value) { return value.is_double() ? value.as_double() : static_cast<double>(value.as_int64()); }

// Everything the pages read back, for the comparison across a restart.
struct PagesSeen {
    Value me, statistics, history, profile, ranks, public_user, friends, ledger;
    std::string image, etag;
    bool operator==(const PagesSeen&) const = default;
};

// Reads, buys, befriends and publishes through one mount, keeps what every page shows, restarts
// the service, relay and mount on the same data, and expects the same pages again. Both the
// service's balance and the launcher's wallet are followed through the purchases.
TEST(GateBridgeEndToEnd, ReadWriteRestart) {
    GateWorld world({"--trophy-lodge-enabled", "--profiles-enabled", "--settings-enabled"});
    Hunter alice = world.sign_up("alice");
    Hunter bob = world.sign_up("bob");
    // The own model carries the id the service knows Alice by.
    const std::string alice_user =
        world.page_json(alice, "POST", std::string(launcher::gate_profile::PUBLIC_USER_PATH), "hostname=alice")
            .at("id")
            .integer_text();
    // The id goes into the profile and ranks paths below, so the test stops here if the model
    // carries none.
    ASSERT_NE(alice_user, "0");

    // Reads pass their shape rules: the page sees the service's values.
    const Value me = world.page_json(alice, "POST", "/v1/Me/me");
    const Value statistics = world.page_json(alice, "POST", "/v1/Statistics/total");
    const Value health = world.page_json(alice, "GET", "/_bridge/health");
    EXPECT_EQ(health.at("degraded"), Value(false)) << json::to_compact_json(health);
    for (const Value& route : health.at("routes").as_array()) EXPECT_EQ(route.at("state"), Value("live")) << json::to_compact_json(route);
    // Me and Statistics are the two; the public user page read earlier adds no entry.
    EXPECT_EQ(health.at("routes").as_array().size(), 2u) << json::to_compact_json(health);
    // The two balances are kept apart and each is compared with its own start, so they need not be
    // equal to begin with.
    const double ems_before = number(me.at("ems"));
    const double ledger_before = number(world.store->get_by_key("alice")->at("wallet").at("ems"));

    // A buy and a buyBundle, delivered and mirrored: both sides debit alike.
    const auto bought = world.page(alice, "POST", "/v1/Inventory/buy", "item_id=10&amount=1&wallet=GOLD", FORM);
    ASSERT_TRUE(bought);
    const Value buy = json::parse(bought->body);
    ASSERT_EQ(buy.at("success"), Value(true)) << bought->body << world.notes_text();
    const auto bundled = world.page(alice, "POST", "/v1/Inventory/buyBundle", "bundle_id=5002", FORM);
    ASSERT_TRUE(bundled);
    const Value bundle = json::parse(bundled->body);
    ASSERT_EQ(bundle.at("success"), Value(true)) << bundled->body << world.notes_text();
    // Prices come from the answers, so the test holds no price list. If the answers said 30 and
    // 10, spent would be 40 and both balances would have to drop by exactly 40. The lower bound
    // below keeps zero prices from passing.
    const double spent = number(buy.at("price")) + number(bundle.at("price"));
    EXPECT_GT(spent, 35.0) << bought->body << bundled->body;
    const Value me_after = world.page_json(alice, "POST", "/v1/Me/me");
    ASSERT_TRUE(me_after.find("ems")) << json::to_compact_json(me_after);
    EXPECT_EQ(number(me_after.at("ems")), ems_before - spent);
    EXPECT_EQ(number(world.store->get_by_key("alice")->at("wallet").at("ems")), ledger_before - spent);
    // A refused form is never sent and debits nothing.
    const auto refused = world.page(alice, "POST", "/v1/Inventory/buy", "item_id=10&amount=2&wallet=GOLD", FORM);
    ASSERT_TRUE(refused);
    EXPECT_EQ(json::parse(refused->body), json::parse(R"({"success": false})"));
    EXPECT_EQ(number(world.page_json(alice, "POST", "/v1/Me/me").at("ems")), ems_before - spent);

    // A friend request the other hunter's friends list shows.
    const std::int64_t bob_user = world.game_user_id(bob);
    const auto added = world.page(alice, "POST", "/v1/Friend/add", "friend_user_id=" + std::to_string(bob_user), FORM);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->status, 200) << added->body;
    const Value friends = world.page_json(bob, "POST", "/v1/Me/friends");
    EXPECT_NE(json::to_compact_json(friends).find("alice"), std::string::npos) << json::to_compact_json(friends);

    // A trophy photograph published into the service's media root.
    const fs::path media_root = world.dir / "data" / "trophy-media";
    std::string digest;
    {
        // Opens the media store directly on the running service's folder. The inner scope closes
        // it again before any page asks for the image.
        server::community::TrophyMediaStore media(media_root);
        const auto shot = testing::photo(7);
        // The upload needs a capability issued for Alice's account. The digest of the stored
        // original then serves twice: it names the image path and is the expected ETag.
        digest = media.store_upload(media.issue_upload_capability(alice.account_id, 4242), shot.original,
                                    shot.thumbnail)
                     .original.sha256;
    }
    const std::string image_path = "/trophy-media/v1/image/" + digest + ".jpg";

    // Captures by reference, so the second call goes through the new mount and uses the cookies
    // from the new sign-ins.
    const auto seen = [&] {
        PagesSeen pages;
        pages.me = world.page_json(alice, "POST", "/v1/Me/me");
        pages.statistics = world.page_json(alice, "POST", "/v1/Statistics/total");
        pages.history = world.page_json(alice, "GET", std::string(launcher::gate_profile::HUNT_HISTORY_PATH));
        const auto profile = world.page(alice, "GET", "/game/user/" + alice_user + "/profile");
        EXPECT_TRUE(profile && profile->status == 200);
        if (profile) pages.profile = json::parse(profile->body);
        pages.ranks = world.page_json(alice, "GET", "/game/user/" + alice_user + "/ranks");
        pages.public_user = world.page_json(alice, "POST", std::string(launcher::gate_profile::PUBLIC_USER_PATH),
                                            "hostname=alice");
        pages.friends = world.page_json(bob, "POST", "/v1/Me/friends");
        // Kept as a value in the struct, so that the later reading can be compared with it.
        pages.ledger = *world.store->get_by_key("alice");
        const auto image = world.page(alice, "GET", image_path);
        EXPECT_TRUE(image && image->status == 200);
        if (image) {
            pages.image = image->body;
            for (const auto& [name, value] : image->headers) {
                if (name == "ETag") pages.etag = value;
            }
        }
        return pages;
    };
    const PagesSeen before = seen();
    // Purchases, the friend request and the photograph must have left the statistics as they were
    // first read.
    EXPECT_EQ(before.statistics, statistics);
    EXPECT_EQ(before.etag, "\"" + digest + "\"");
    // A JPEG begins with the bytes FF D8. The explicit length of 2 builds the string from exactly
    // those bytes.
    EXPECT_EQ(before.image.substr(0, 2), std::string("\xFF\xD8", 2));
    EXPECT_TRUE(before.history.at("hunts").as_array().empty());
    EXPECT_EQ(before.public_user.at("hostname"), Value("alice")) << json::to_compact_json(before.public_user);

    world.stop();
    world.start();
    // The bearers from before the restart are linked again without a new registration, so the
    // service has to go on accepting them.
    world.sign_in(alice);
    world.sign_in(bob);
    const PagesSeen after = seen();
    // Compared page by page, so a failure names the page that changed.
    EXPECT_EQ(after.me, before.me);
    EXPECT_EQ(after.statistics, before.statistics);
    EXPECT_EQ(after.history, before.history);
    EXPECT_EQ(after.profile, before.profile);
    EXPECT_EQ(after.ranks, before.ranks);
    EXPECT_EQ(after.public_user, before.public_user);
    EXPECT_EQ(after.friends, before.friends);
    EXPECT_EQ(after.image, before.image);
    EXPECT_EQ(after.etag, before.etag);
    // Only the wallet and the purchases are compared, because signing in again links the record
    // anew with the current time.
    EXPECT_EQ(after.ledger.at("wallet"), before.ledger.at("wallet"));
    EXPECT_EQ(after.ledger.at("purchases"), before.ledger.at("purchases"));

    world.expect_clean({alice.bearer, bob.bearer, alice.account_id, bob.account_id});
    world.stop();
}

// Like page_json, but names the form content type and puts the form into the failure message. Any
// answer other than 200 fails the test and gives a null value.
Value form_json(GateWorld& world, const Hunter& hunter, const std::string& path, const std::string& form) {
    const auto answer = world.page(hunter, "POST", path, form, FORM);
    EXPECT_TRUE(answer && answer->status == 200) << path << " " << form << " " << (answer ? answer->status : 0);
    return answer && answer->status == 200 ? json::parse(answer->body) : Value();
}

// Adds up the harvests over all hunts, so hunts without any do not matter: two hunts with 0 and 1
// harvests give 1.
std::size_t harvest_count(const Value& history) {
    std::size_t n = 0;
    for (const Value& hunt : history.at("hunts").as_array()) n += hunt.at("harvests").as_array().size();
    return n;
}

// The profile tabs as the page script asks for them: the own model by
// handle, then the records of the id it carries. A hunter who hunted once
// sees that hunt; a second hunter whose service id equals the first one's
// launcher id sees only their own (none), and so does the first one.
TEST(GateBridgeEndToEnd, OwnProfileTabsShowTheHuntersOwnRecords) {
    GateWorld world({"--trophy-lodge-enabled", "--profiles-enabled", "--jwt-key-file", "@/demo/secrets/jwt.key",
                     "--statistics-enabled", "--skills-enabled", "--achievements-enabled",
                     "--enable-community-score-projection", "--enable-authoritative-harvest-score",
                     "--vessaline-harvest-reward-policy", "verified-bounded-projected-css-to-em/v4"});
    Hunter alice = world.sign_up("alice");
    Hunter bob = world.sign_up("bob");
    const std::int64_t alice_user = world.game_user_id(alice);
    const std::int64_t bob_user = world.game_user_id(bob);
    // The test rests on two distinct ids; were they equal, one hunter's records could not be told
    // from the other's.
    ASSERT_NE(alice_user, bob_user);
    // Alice's launcher record id names Bob at the service.
    world.set_local_id("alice", bob_user);
    // Signing in again hands the mount the record with the misleading id. The assertion below
    // makes sure that linking did not put another id back.
    world.sign_in(alice);
    ASSERT_EQ(world.store->get_by_key("alice")->at("id"), Value(bob_user));

    // Alice hunts once, through the service's heartbeat.
    {
        using namespace brackmoor::testing::hunt_road;
        // A session of its own, apart from the one game_user_id opened for Alice. The hunt is
        // reported before the harvest, and the last heartbeat carries an empty object.
        const std::string session = launch(world.service->port, alice.bearer);
        connect(world.service->port, session);
        heartbeat_ok(world.service->port, session, hunt_body());
        heartbeat_ok(world.service->port, session, harvest_body());
        heartbeat_ok(world.service->port, session, "{}");
    }

    struct Tabs {
        Value model, history, best, expedition, achievements;
    };
    // The id from the model feeds the three requests after it. If the model carried the launcher's
    // id, Alice would be asking for Bob's records here. The achievements request names no user and
    // depends on the cookie alone.
    const auto tabs = [&](const Hunter& hunter) {
        Tabs out;
        out.model = form_json(world, hunter, std::string(launcher::gate_profile::PUBLIC_USER_PATH),
                              "hostname=" + hunter.name);
        const std::string user = "user_id=" + out.model.at("id").integer_text();
        out.history = form_json(world, hunter, "/v1/Public_user/hunt_history", user + "&season_no=0");
        out.best = form_json(world, hunter, "/v1/Leaderboard/personal", user + "&season_no=0");
        out.expedition = form_json(world, hunter, "/v1/Public_user/expedition", user);
        out.achievements = world.page_json(hunter, "POST", "/v1/Achievement/stats");
        return out;
    };
    const Tabs mine = tabs(alice);
    EXPECT_EQ(mine.model.at("id"), Value(alice_user)) << json::to_compact_json(mine.model);
    // Alice has connected twice by now, but only the heartbeat hunt has a harvest, hence 1.
    EXPECT_EQ(harvest_count(mine.history), 1u) << json::to_compact_json(mine.history);
    EXPECT_EQ(mine.best.at("records").as_array().size(), 1u) << json::to_compact_json(mine.best);
    ASSERT_EQ(mine.expedition.at("kills").as_array().size(), 1u) << json::to_compact_json(mine.expedition);
    EXPECT_EQ(mine.expedition.at("kills").at(0).at("id"), Value(1));
    const Tabs theirs = tabs(bob);
    EXPECT_EQ(theirs.model.at("id"), Value(bob_user)) << json::to_compact_json(theirs.model);
    // (Each connect above recorded a hunt without harvests.)
    EXPECT_EQ(harvest_count(theirs.history), 0u) << json::to_compact_json(theirs.history);
    EXPECT_TRUE(theirs.best.at("records").as_array().empty()) << json::to_compact_json(theirs.best);
    EXPECT_TRUE(theirs.expedition.at("kills").as_array().empty()) << json::to_compact_json(theirs.expedition);
    // The achievement tab is each hunter's own progression.
    EXPECT_NE(mine.achievements, theirs.achievements);
    // Asks the service itself, past mount and relay, for the expected achievements. Each call
    // opens another game session, which is why the later history checks look at harvest totals and
    // not at the number of hunts.
    const auto direct = [&](const Hunter& hunter) {
        const std::string session = hunt_road::launch(world.service->port, hunter.bearer);
        hunt_road::connect(world.service->port, session);
        const HttpAnswer answer = hunt_road::call(world.service->port, "api.brackmoor.test", "/v1/Achievement/stats", "",
                                       {{"X-Qrn-Session", session}});
        EXPECT_EQ(answer.status, 200) << answer.body;
        return json::parse(answer.body);
    };
    EXPECT_EQ(mine.achievements, direct(alice));
    EXPECT_EQ(theirs.achievements, direct(bob));

    // The gate's own profile bodies come from each hunter's own document.
    const auto own_profile = [&](const Hunter& hunter, std::int64_t user) {
        const auto answer = world.page(hunter, "GET", "/game/user/" + std::to_string(user) + "/profile");
        EXPECT_TRUE(answer && answer->status == 200);
        return answer ? json::parse(answer->body) : Value();
    };
    // Kept in a named variable because the count below is taken through a pointer into it.
    const std::optional<Value> alice_state = world.state_of(alice);
    ASSERT_TRUE(alice_state);
    EXPECT_EQ(own_profile(alice, alice_user).at("earned_achievements"),
              Value(launcher::gate_profile::earned_achievement_count(&*alice_state)));
    EXPECT_EQ(world.page_json(alice, "GET", std::string(launcher::gate_profile::HUNT_HISTORY_PATH))
                  .at("totals")
                  .at("harvests"),
              Value(1));
    EXPECT_EQ(world.page_json(bob, "GET", std::string(launcher::gate_profile::HUNT_HISTORY_PATH))
                  .at("totals")
                  .at("harvests"),
              Value(0));
    EXPECT_EQ(world.page_json(alice, "GET", "/_bridge/health").at("state_folder"), Value(true));

    // The service unreachable: the expedition falls back to the hunter's own
    // document for the own id only; reads answer their empty shapes.
    world.relay.reset();
    // Returns the raw answer, since Bob's request is meant to fail and form_json would report that
    // as an error.
    const auto expedition = [&](const Hunter& hunter, std::int64_t user) {
        return world.page(hunter, "POST", "/v1/Public_user/expedition", "user_id=" + std::to_string(user), FORM);
    };
    const auto fallback = expedition(alice, alice_user);
    ASSERT_TRUE(fallback && fallback->status == 200);
    // The same kill as in the live answer above, now found without the relay.
    EXPECT_EQ(json::parse(fallback->body).at("kills").at(0).at("id"), Value(1)) << fallback->body;
    // Alice's document lies in the same state folder, so being able to read it is not enough: the
    // id asked for must belong to the signed-in hunter.
    const auto foreign = expedition(bob, alice_user);
    ASSERT_TRUE(foreign);
    EXPECT_NE(foreign->status, 200) << foreign->body;
    // With the relay gone this page still answers 200, with an empty list in place of an error.
    EXPECT_EQ(world.page_json(alice, "POST", "/v1/Mission/missions"), json::parse(R"({"active": []})"));

    world.expect_clean({alice.bearer, bob.bearer, alice.account_id, bob.account_id});
    world.relay.emplace("127.0.0.1", world.service->port);
    world.stop();
}

}  // namespace
}  // namespace brackmoor::e2e
