// The browser multiplayer seam with real threads, an in-process account
// service and relay that record every exchange, and a recording launch
// bridge.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/accounts/gate_routes/gate_mounts.hpp"
#include "launcher/accounts/web_multiplayer/web_multiplayer.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::launcher {
namespace {

using json::Value;
using Reason = MultiplayerDiagnosticReason;

// Drives the browser-facing multiplayer object from request to launch. A page lists lobbies, asks
// for the locations of one, and joins or hosts; the resulting tokens form a URI that can be
// consumed once and is then passed to the launch bridge. Services plays both remote sides and
// records what reaches them, so the tests can check the calls that must not happen as well as the
// answers. Launches that are replaced, expired, refused or left at shutdown must be revoked. Tests
// with threads use the recorder's condition variable to hold an exchange at a known point.
Value J(std::string_view text) { return json::parse(text); }

// Zero padding gives each number exactly 40 hex digits, and the buffer has one more byte for the
// terminator. For example, 18 becomes 38 zeros followed by 12.
std::string hex40(int n) {
    char buffer[41];
    std::snprintf(buffer, sizeof buffer, "%040x", n);
    return buffer;
}

const std::string ALIAS = std::string(39, 'c') + "a";
// The prefix is common to the tokens of all test accounts, so one text search can detect a leak of
// any of them.
const std::string BEARER_PREFIX(40, 'b');

// Records differ in id and in the token's last three digits, 101 for account 1, but share the same
// account_id. Keeping two test accounts apart therefore cannot rest on account_id alone.
Value web_account(int id) {
    std::string token = BEARER_PREFIX + std::to_string(100 + id);
    return json::Object{{"id", std::int64_t{id}},
                        {"compat", json::Object{{"account_id", "0123456789abcdef0123456789abcdef"},
                                                {"username", "hunter.one"},
                                                {"display_name", "Hunter"},
                                                {"session_token", token}}}};
}

// One reserve, one lodge, one loadout and one time are enough for the default host query, whose
// time of 540 minutes is 09:00.
const char* CATALOG =
    R"({"client_build":"preserved-build-1","reserves":[{"id":"reserve.community-base","name":"Base",)"
    R"("spawns":[{"id":"spawn.main-lodge","name":"Main lodge"}]}],"loadouts":[{"id":"loadout.last-used",)"
    R"("name":"Last"}],"time_options":[{"id":"time.0900","name":"09:00"}]})";

// Client 0 is the host, with user id 7 to match the lobby's host field. The later ones are Guest1,
// Guest2 and so on, with guid and user id rising by one. Equal arguments, such as 4 and 4,
// describe a full lobby.
std::string lobby_text(int clients_len = 1, int max_players = 4) {
    std::string clients;
    for (int i = 0; i < clients_len; ++i) {
        clients += std::string(i ? "," : "") + R"({"handle":")" + (i ? "Guest" + std::to_string(i) : "Host") +
                   R"(","guid":")" + std::to_string(1001 + i) + R"(","user_id":)" + std::to_string(7 + i) +
                   R"(,"color":"a0B1c2","avatar":"","x":1,"y":-2,"z":3,"hunterscore":500})";
    }
    return R"({"singleplayer":false,"reserve":{"id":4,"name":"Fenmoor","border":[[0,0],[10,-10]],"define":"RES_FEN",)"
           R"("species":[1,2]},"clients":[)" + clients + R"(],"clients_len":)" + std::to_string(clients_len) +
           R"(,"max_players":)" + std::to_string(max_players) +
           R"(,"description":null,"password":false,"public":true,"freeplayers":false,)"
           R"("hs_min":null,"hs_max":null,"country_code":"DE","continent_code":"EU","host":7,"handle":"Host",)"
           R"("id":1234567890,"name":"Dawn hunt","start_ts":1700000000})";
}

// The spot belongs to reserve 4, the same id as in the lobby text, and its id 300 is what the join
// requests send as start.
const char* LOCATIONS =
    R"([{"id":300,"pos":{"x":1,"y":2.5,"z":-3},"name":"North lodge","type":"LODGE","define":"LODGE_NORTH",)"
    R"("reserve":4,"metadata":"<b>lodge</b>","description":null}])";

// The account service and the relay in one recorder: alias, catalogue and
// revocation on the one side; list, locations, start and join on the other.
// An exchange on a stalled route waits until released.
class Services {
public:
    // The returned function keeps a pointer to this recorder, so the recorder must outlive any
    // client that holds it.
    PrivateOpener account_opener() {
        return [this](const PrivateRequest& request, double) {
            // Cutting at the path prefix removes scheme and host, so the comparisons below do not
            // depend on the endpoint address a test uses.
            const std::string path = request.url.substr(request.url.find("/vessaline/"));
            std::unique_lock lock(mutex_);
            if (path == "/vessaline/v1/multiplayer/oauth") {
                // The refusal comes before the counter, so the alias count covers only those
                // actually issued.
                if (alias_refused) throw PrivateHttpError(401, {});
                ++aliases_;
                // The expiry is five minutes ahead of the real clock, which keeps an alias valid
                // for the length of a test, including those that give the seam a manual clock.
                const auto expires = std::chrono::duration<double>(
                    std::chrono::system_clock::now().time_since_epoch()).count() + 300;
                return answer(R"({"oauth_access_token":")" + ALIAS + R"(","expires_at":)" +
                              std::to_string(static_cast<long long>(expires)) + "}");
            }
            if (path == "/vessaline/v1/catalog") return answer(CATALOG);
            if (path == "/vessaline/v1/launch/revoke") {
                // The session is stored before the waiters are woken, and under the same lock, so
                // a woken waiter sees the new count.
                revoked_.push_back(J(*request.body).at("session").as_string());
                changed_.notify_all();
                return answer(R"({"status":"ok"})");
            }
            throw PrivateHttpError(404, {});
        };
    }

    PrivateOpener relay_opener() {
        return [this](const PrivateRequest& request, double) {
            const std::string route = request.url.substr(request.url.find("/v1/"));
            std::unique_lock lock(mutex_);
            // The request is recorded before it can be refused or stalled, so an empty list proves
            // that nothing was sent at all. The question mark is added even when there is no body.
            relay_forms_.push_back(route + "?" + request.body.value_or(""));
            if (relay_refused) throw PrivateHttpError(403, {});
            // The thread first reports that it has entered, then waits. Waiting gives up the
            // mutex, which lets the test and other requests go on using the recorder until release
            // changes the route.
            if (stalled_ == route) {
                entered_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return stalled_ != route; });
            }
            if (route == "/v1/Network/list") return answer(lobbies_);
            if (route == "/v1/Map/locations") return answer(locations_);
            // Any route other than list and locations counts as a launch. Launch n gets the tokens
            // 3n, 3n+1 and 3n+2, so the first one answers with 3, 4 and 5, and a session found in
            // the revocations can be traced to its launch.
            ++launches_;
            return answer(R"({"status":"ok","session":")" + hex40(3 * launches_) + R"(","access_token":")" +
                          hex40(3 * launches_ + 1) + R"(","refresh_token":")" + hex40(3 * launches_ + 2) + R"("})");
        };
    }

    // These switches are set by the test without taking the mutex, so they are atomic.
    std::atomic<bool> alias_refused{false};
    std::atomic<bool> relay_refused{false};

    void set_lobbies(std::string rows) {
        std::lock_guard lock(mutex_);
        lobbies_ = std::move(rows);
    }
    // Clearing the entered flag matters when a stall is set up again; otherwise wait_entered could
    // return because of an earlier request.
    void stall(std::string route) {
        std::lock_guard lock(mutex_);
        stalled_ = std::move(route);
        entered_ = false;
    }
    // Emptying the route is what makes the stalled thread's condition true; the notification alone
    // would send it back to waiting.
    void release() {
        std::lock_guard lock(mutex_);
        stalled_.clear();
        changed_.notify_all();
    }
    // There is no time limit here, so a request to the stalled route must already be on its way
    // from another thread.
    void wait_entered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_; });
    }
    // True once `count` revocations have arrived, within `limit`.
    bool wait_revoked(std::size_t count, std::chrono::milliseconds limit = std::chrono::minutes(1)) {
        // The condition is tested before waiting, so revocations that arrived earlier count too.
        // On a timeout the result is that of a last test of the same condition.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return revoked_.size() >= count; });
    }
    // A copy is returned so the caller can inspect it after the lock is gone, while other threads
    // may still add entries.
    std::vector<std::string> revoked() const {
        std::lock_guard lock(mutex_);
        return revoked_;
    }
    std::vector<std::string> relay_forms() const {
        std::lock_guard lock(mutex_);
        return relay_forms_;
    }
    int aliases() const {
        std::lock_guard lock(mutex_);
        return aliases_;
    }

private:
    static PrivateResponse answer(std::string body) {
        return PrivateResponse{200, {{"Content-Type", "application/json; charset=utf-8"}}, std::move(body)};
    }

    // It is mutable because the const readers have to lock it too.
    mutable std::mutex mutex_;
    // Stalled requests, the test waiting for entry and the test waiting for revocations share this
    // one variable. Notifications therefore wake all waiters, and each rechecks its own condition.
    std::condition_variable changed_;
    std::string lobbies_ = "[" + lobby_text() + "]";
    std::string locations_ = LOCATIONS;
    std::string stalled_;
    bool entered_ = false;
    int launches_ = 0;
    int aliases_ = 0;
    std::vector<std::string> revoked_;
    std::vector<std::string> relay_forms_;
};

class RecordingBridge final : public PreissuedLaunchBridge {
public:
    // The token shows whose account was used and the session shows which launch was handed over.
    // The reply is a member so that a test can replace it with a malformed one.
    Value launch_preissued(const AccountSession& account, const LaunchSession& launch) override {
        std::lock_guard lock(mutex);
        calls.emplace_back(account.token(), launch.session());
        return reply;
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> calls;
    Value reply = J(R"({"ok":true,"status":"launching","message":"Starting the hunt..."})");
};

const char* FORM = "application/x-www-form-urlencoded";
// The query holds a valid host request for the catalogue above. Tests break one part of it by
// cutting the text at a field name and inserting another value.
const std::string HOST_QUERY =
    "name=Dawn+hunt&time=540&start=100&hs_max=&hs_min=&loctype=LODGE&reserve=2&password=&loadout_id=0"
    "&description=&max_players=4&public_game=1&free_players=0";

// The order of the parts and the language are fixed, and the seam compares the URI as a whole, so
// a valid launch with another language is refused.
std::string hunt_uri(const Value& launch, const std::string& language = "en_US") {
    return "hunt://launch/" + launch.at("session").as_string() + "/lang/" + language + "/access_token/" +
           launch.at("access_token").as_string() + "/refresh_token/" + launch.at("refresh_token").as_string();
}

// No answer may carry a credential, the account or the password sent.
void expect_clean(const WebMultiplayerResponse& response) {
    // The whole body is searched as text, so a secret hidden inside a message or a nested object
    // is found as well.
    const std::string text = json::to_compact_json(response.body());
    for (const std::string& secret : {ALIAS, BEARER_PREFIX, std::string("0123456789abcdef0123456789abcdef"),
                                      std::string("hunter.one"), std::string("s3cret")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
}

class WebMultiplayerSeam : public ::testing::Test {
protected:
    // A sink is supplied when the test gave none, so host outcomes land in a file that
    // diagnostic() can read. The sink refers to this fixture, and the seam made here must
    // therefore not outlive it.
    std::unique_ptr<WebMultiplayer> make(WebMultiplayerOptions options = {}) {
        if (!options.diagnostic_sink) {
            options.diagnostic_sink = [this](const MultiplayerDiagnosticSnapshot& s) {
                save_multiplayer_diagnostic(diagnostic_path(), s);
            };
        }
        // The endpoint addresses only have to parse; the fake openers answer in place of a network
        // connection.
        return std::make_unique<WebMultiplayer>(
            PrivateServerClient(PrivateServerEndpoint::parse("http://127.0.0.1:8787"), services.account_opener()),
            MultiplayerRelayClient(RemoteRelayEndpoint::parse("https://relay.example.org"), services.relay_opener()),
            bridge, std::move(options));
    }
    std::filesystem::path diagnostic_path() const { return dir / "multiplayer-diagnostic-v1.json"; }
    std::string diagnostic() const {
        const auto snapshot = load_multiplayer_diagnostic(diagnostic_path());
        return snapshot ? std::string(reason_text(snapshot->reason_code())) : "<none>";
    }
    // Host requests go as GET with the fields in the query, and the account number selects whose
    // pending launch is affected.
    WebMultiplayerResponse host(WebMultiplayer& seam, int account = 1, const std::string& query = HOST_QUERY) {
        return seam.request("GET", START_MULTIPLAYER_PATH, query, "", std::nullopt, web_account(account));
    }
    WebMultiplayerResponse list(WebMultiplayer& seam, int account = 1) {
        return seam.request("POST", NETWORK_LIST_PATH, "", "", std::nullopt, web_account(account));
    }
    WebMultiplayerResponse consume(WebMultiplayer& seam, const std::string& uri, int account = 1) {
        return seam.consume_launch("POST", uri, std::string("text/plain;charset=UTF-8"), web_account(account));
    }

    testing::TempDir dir;
    Services services;
    std::shared_ptr<RecordingBridge> bridge = std::make_shared<RecordingBridge>();
};

// This is the error form of the list and locations routes. Host and join failures use other member
// names and arrive with status 200.
Value route_error(const char* text) { return json::Object{{"error", "multiplayer_unavailable"}, {"message", text}}; }

TEST_F(WebMultiplayerSeam, RouteRefusalsAndHostDiagnostics) {
    auto seam = make();
    const std::string SIGNED_OUT(MULTIPLAYER_SIGNED_OUT_TEXT), STALE(MULTIPLAYER_STALE_TEXT),
        INVALID(MULTIPLAYER_INVALID_TEXT);
    // A failed host request answers 200 with an error code in the body, so the status alone does
    // not tell the page that hosting failed.
    const Value host_invalid = J(R"({"errorCode":"multiplayer_unavailable","error_message":")" + INVALID + "\"}");
    Value no_compat = web_account(1);
    no_compat.as_object().erase("compat");
    Value boolean_id = web_account(1);
    boolean_id.at("id") = true;
    // The leading space makes the id invalid, and the host route reports that as being signed out.
    Value spaced_id = web_account(1);
    spaced_id.at("id") = " 1";
    // The rows share one seam and run in order. None of them succeeds, so no row leaves a lobby
    // list or a launch behind that could change the next. The score row asks for a minimum of 20
    // with a maximum of 10, which is well-formed text but an impossible range.
    const struct {
        const char* name;
        std::string method, path, query, body;
        std::optional<std::string> type;
        Value account;
        int status;
        Value body_expected;
        const char* recorded;  // the diagnostic afterwards; null: unchanged
    } cases[] = {
        {"other letter case", "POST", "/v1/Network/List", "", "", std::nullopt, web_account(1), 404,
         J(R"({"error":"multiplayer_route_not_found"})"), nullptr},
        {"list, text/plain", "POST", "/v1/Network/list", "", "", "text/plain", web_account(1), 503,
         route_error(MULTIPLAYER_INVALID_TEXT.data()), nullptr},
        {"list, signed out", "POST", "/v1/Network/list", "", "", std::nullopt, Value(), 401,
         route_error(MULTIPLAYER_SIGNED_OUT_TEXT.data()), nullptr},
        {"list, id a boolean", "POST", "/v1/Network/list", "", "", std::nullopt, boolean_id, 401,
         route_error(MULTIPLAYER_SIGNED_OUT_TEXT.data()), nullptr},
        {"locations before any list", "GET", "/v1/Map/locations", "network_id=1234567890&reserve=4", "", std::nullopt,
         web_account(1), 409, route_error(MULTIPLAYER_STALE_TEXT.data()), nullptr},
        {"locations, leading zero", "GET", "/v1/Map/locations", "network_id=01234567890&reserve=4", "", std::nullopt,
         web_account(1), 503, route_error(MULTIPLAYER_INVALID_TEXT.data()), nullptr},
        {"join before locations", "GET", "/v1/Launch/join",
         "start=300&loctype=LODGE&password=&loadout_id=0&network_id=1234567890", "", std::nullopt, web_account(2), 200,
         J(R"({"status":"error","error_message":")" + STALE + "\"}"), nullptr},
        {"host, extra field", "GET", "/v1/Launch/start_mp", HOST_QUERY + "&extra=1", "", std::nullopt, web_account(1),
         200, host_invalid, "start.fields-invalid"},
        {"host, selector", "GET", "/v1/Launch/start_mp", HOST_QUERY.substr(0, HOST_QUERY.find("time=")) + "time=541" +
                                                             HOST_QUERY.substr(HOST_QUERY.find("&start=")),
         "", std::nullopt, web_account(1), 200, host_invalid, "start.selector-invalid"},
        {"host, score range order", "GET", "/v1/Launch/start_mp",
         HOST_QUERY.substr(0, HOST_QUERY.find("hs_max=")) + "hs_max=10&hs_min=20" +
             HOST_QUERY.substr(HOST_QUERY.find("&loctype=")),
         "", std::nullopt, web_account(1), 200, host_invalid, "start.settings-invalid"},
        {"host, form", "POST", "/v1/Launch/start_mp", "", "name=%ZZ", FORM, web_account(1), 200, host_invalid,
         "start.form-invalid"},
        {"host, signed out", "GET", "/v1/Launch/start_mp", HOST_QUERY, "", std::nullopt, spaced_id, 200,
         J(R"({"errorCode":"multiplayer_unavailable","error_message":")" + SIGNED_OUT + "\"}"), "start.signed-out"},
        {"host, no compat", "GET", "/v1/Launch/start_mp", HOST_QUERY, "", std::nullopt, no_compat, 200,
         J(R"({"errorCode":"multiplayer_unavailable","error_message":")" + SIGNED_OUT + "\"}"), "start.signed-out"},
    };
    // The expected reason is carried from row to row, so a list, locations or join refusal that
    // wrote a diagnostic by mistake would be noticed.
    std::string expected_diagnostic = "<none>";
    for (const auto& c : cases) {
        const WebMultiplayerResponse response = seam->request(c.method, c.path, c.query, c.body, c.type, c.account);
        EXPECT_EQ(response.status(), c.status) << c.name;
        EXPECT_EQ(response.body(), c.body_expected) << c.name;
        if (c.recorded != nullptr) expected_diagnostic = c.recorded;
        EXPECT_EQ(diagnostic(), expected_diagnostic) << c.name;
        expect_clean(response);
    }
    // Only refusals so far: no alias minted, nothing sent to the relay but
    // the refused locations' nothing.
    EXPECT_EQ(services.aliases(), 0);
    // The refusals must happen before the first relay request, including the one for locations
    // that were never listed.
    EXPECT_TRUE(services.relay_forms().empty());

    // A valid host request: the three tokens, start.accepted, one alias.
    const WebMultiplayerResponse hosted = host(*seam);
    EXPECT_EQ(hosted.status(), 200);
    // This is the relay's first launch, so its tokens are 3, 4 and 5.
    EXPECT_EQ(hosted.body(), J(R"({"status":"ok","session":")" + hex40(3) + R"(","access_token":")" + hex40(4) +
                               R"(","refresh_token":")" + hex40(5) + R"("})"));
    EXPECT_EQ(diagnostic(), "start.accepted");
    EXPECT_EQ(testing::read_all(diagnostic_path()), "{\"latest\":{\"reasonCode\":\"start.accepted\"},\"schemaVersion\":1}\n");
    EXPECT_EQ(services.aliases(), 1);
    ASSERT_EQ(services.relay_forms().size(), 1u);
    // The relay receives the alias in place of the account's own token, and the fields in a fixed
    // order that differs from the browser's. Empty settings are still sent.
    EXPECT_EQ(services.relay_forms()[0],
              "/v1/Launch/start_mp?oauth_access_token=" + ALIAS +
                  "&start=100&loctype=LODGE&reserve=2&time=540&name=Dawn+hunt&description=&public_game=1"
                  "&free_players=0&hs_min=&hs_max=&password=&max_players=4&loadout_id=0");

    // The account service refuses the alias; then the relay refuses the
    // start. Neither leaves a launch to revoke.
    services.alias_refused = true;
    // This account already hosted once, yet the refusal still takes effect, so the alias is
    // requested anew for this attempt.
    EXPECT_EQ(host(*seam).body(), host_invalid);
    EXPECT_EQ(diagnostic(), "start.authorization-invalid");
    // The first switch is turned off again so that the next failure can come from the relay alone.
    services.alias_refused = false;
    services.relay_refused = true;
    EXPECT_EQ(host(*seam).body(), host_invalid);
    EXPECT_EQ(diagnostic(), "start.relay-invalid");
    // The launch from the successful request is still pending: a failed attempt must not replace
    // or revoke it.
    EXPECT_TRUE(services.revoked().empty());

    seam->close();
    EXPECT_EQ(host(*seam).body(), J(R"({"errorCode":"multiplayer_unavailable","error_message":")" +
                                    std::string(MULTIPLAYER_UNAVAILABLE_TEXT) + "\"}"));
    // Even after closing, a host attempt is recorded, so the file does not go on showing the older
    // relay failure.
    EXPECT_EQ(diagnostic(), "start.unavailable");
}

TEST_F(WebMultiplayerSeam, ListLocationsJoinAndOneShotLaunch) {
    auto seam = make();
    const WebMultiplayerResponse listed = list(*seam);
    EXPECT_EQ(listed.status(), 200);
    EXPECT_EQ(listed.body(), J("[" + lobby_text() + "]"));
    // The extra _ field is accepted and has no influence on the lookup.
    const std::string locations_query = "network_id=1234567890&reserve=4&_=17";
    // The lobby's reserve must be the one asked for.
    EXPECT_EQ(seam->request("GET", MAP_LOCATIONS_PATH, "network_id=1234567890&reserve=5", "", std::nullopt,
                            web_account(1)).status(), 409);
    const WebMultiplayerResponse located =
        seam->request("GET", MAP_LOCATIONS_PATH, locations_query, "", std::nullopt, web_account(1));
    EXPECT_EQ(located.status(), 200);
    // The answer passes through with its markup text and null description unchanged.
    EXPECT_EQ(located.body(), J(LOCATIONS));
    // Another account has no list of its own.
    EXPECT_EQ(seam->request("GET", MAP_LOCATIONS_PATH, locations_query, "", std::nullopt, web_account(2)).status(), 409);

    // The time field is present but empty, and the relay form checked below shows that it is not
    // passed on.
    const std::string join_query = "start=300&loctype=LODGE&password=s3cret&loadout_id=0&network_id=1234567890&time=";
    const auto join = [&](int account = 1) {
        return seam->request("GET", JOIN_MULTIPLAYER_PATH, join_query, "", std::nullopt, web_account(account));
    };
    const WebMultiplayerResponse joined = join();
    ASSERT_EQ(joined.status(), 200);
    // Later lines read the session and tokens from this body, so the test has to stop here if the
    // join was refused.
    ASSERT_EQ(joined.body().at("status"), Value("ok"));
    // The password must reach the relay, although it may not appear in an answer to the page.
    EXPECT_EQ(services.relay_forms().back(), "/v1/Launch/join?oauth_access_token=" + ALIAS +
                                                 "&start=300&loctype=LODGE&network_id=1234567890&loadout_id=0"
                                                 "&password=s3cret");
    const std::string uri = hunt_uri(joined.body());

    const Value not_started = J(R"({"ok":false,"status":"error","message":")" +
                                std::string(MULTIPLAYER_NOT_STARTED_TEXT) + "\"}");
    // These rows try to consume a launch that really exists, and none may use it up. The URI has
    // 174 characters, so the long row adds 339 to reach 513. Wrong method or type gives 400, a
    // missing account 401, text that is no match 409, and invalid UTF-8 500.
    const struct {
        const char* name;
        std::string method, body;
        std::optional<std::string> type;
        Value account;
        int status;
    } refusals[] = {
        {"trailing line feed", "POST", uri + "\n", "text/plain", web_account(1), 409},
        {"another account", "POST", uri, "text/plain", web_account(2), 409},
        {"other language", "POST", hunt_uri(joined.body(), "de_DE"), "text/plain", web_account(1), 409},
        {"GET", "GET", uri, "text/plain", web_account(1), 400},
        {"form type", "POST", uri, FORM, web_account(1), 400},
        {"513 bytes", "POST", uri + std::string(513 - uri.size(), 'x'), "text/plain", web_account(1), 409},
        {"not UTF-8", "POST", "hunt://\xff", "text/plain", web_account(1), 500},
        {"signed out", "POST", uri, "text/plain", Value(), 401},
    };
    for (const auto& c : refusals) {
        const WebMultiplayerResponse response = seam->consume_launch(c.method, c.body, c.type, c.account);
        EXPECT_EQ(response.status(), c.status) << c.name;
        // The statuses 400 and 401 have bodies of their own, so only the other two are compared
        // with the common text.
        if (c.status == 409 || c.status == 500) {
            EXPECT_EQ(response.body(), not_started) << c.name;
        }
    }
    // A refused URI must not reach the bridge, since a call there would start the game.
    EXPECT_TRUE(bridge->calls.empty());
    EXPECT_TRUE(services.revoked().empty());  // the entry is still in place

    const WebMultiplayerResponse consumed = consume(*seam, uri);
    EXPECT_EQ(consumed.status(), 200);
    EXPECT_EQ(consumed.body(), bridge->reply);
    // The count is asserted before element 0 is read, and also shows that one request made one
    // call.
    ASSERT_EQ(bridge->calls.size(), 1u);
    // Token 101 belongs to account 1, and the session is the one the join returned, so the two
    // were paired correctly.
    EXPECT_EQ(bridge->calls[0], (std::pair{BEARER_PREFIX + "101", joined.body().at("session").as_string()}));
    // The first use removed the entry, so an exact repeat is refused, and the next line shows that
    // the bridge was not called again.
    EXPECT_EQ(consume(*seam, uri).status(), 409);
    EXPECT_EQ(bridge->calls.size(), 1u);

    // A lobby that filled up since the list is stale.
    services.set_lobbies("[" + lobby_text(4, 4) + "]");
    EXPECT_EQ(join().body(), J(R"({"status":"error","error_message":")" + std::string(MULTIPLAYER_STALE_TEXT) + "\"}"));

    // A bridge that answers no object: 409, and the launch is revoked.
    services.set_lobbies("[" + lobby_text() + "]");
    // The list and the locations are fetched again because a join without them is answered as
    // stale. Both are asserted so that a failure here is not mistaken for one in the join.
    ASSERT_EQ(list(*seam).status(), 200);
    ASSERT_EQ(seam->request("GET", MAP_LOCATIONS_PATH, locations_query, "", std::nullopt, web_account(1)).status(), 200);
    const WebMultiplayerResponse again = join();
    // A string is valid JSON but not an object, so the seam cannot accept it as the bridge's
    // answer.
    bridge->reply = Value("launching");
    EXPECT_EQ(consume(*seam, hunt_uri(again.body())).status(), 409);
    EXPECT_EQ(services.revoked(), std::vector<std::string>{again.body().at("session").as_string()});
    // The entry is gone even though the launch failed, and this last refusal is also searched for
    // secrets.
    expect_clean(consume(*seam, hunt_uri(again.body())));
}

TEST_F(WebMultiplayerSeam, PendingLaunchesReplacedFullAndForgotten) {
    auto seam = make();
    // This launch is never consumed, so it is still pending when the same account hosts again.
    const Value first = host(*seam).body();
    const Value second = host(*seam).body();
    ASSERT_EQ(second.at("status"), Value("ok"));
    // The account's newer launch replaced the first, which is revoked.
    EXPECT_EQ(services.revoked(), std::vector<std::string>{first.at("session").as_string()});
    // The URI was valid when it was issued, but replacement makes it useless along with its
    // revoked session.
    EXPECT_EQ(consume(*seam, hunt_uri(first)).status(), 409);

    // With account 1 still holding its second launch, accounts 2 to 16 bring the pending launches
    // to 16, the most the seam keeps. The relay has then issued 17.
    for (int account = 2; account <= 16; ++account) ASSERT_EQ(host(*seam, account).body().at("status"), Value("ok"));
    // An account without a pending launch has nothing to replace, so it needs a new place and none
    // is free.
    const WebMultiplayerResponse seventeenth = host(*seam, 17);
    EXPECT_EQ(seventeenth.body(), J(R"({"errorCode":"multiplayer_unavailable","error_message":")" +
                                    std::string(MULTIPLAYER_INVALID_TEXT) + "\"}"));
    EXPECT_EQ(diagnostic(), "start.pending-invalid");
    // Its launch was issued and then revoked (the relay's 18th launch).
    EXPECT_EQ(services.revoked().back(), hex40(3 * 18));

    // Logout revokes that account's launch; the others stay.
    seam->forget_account(web_account(2));
    // The three are account 1's replaced launch, the refused one of account 17 and the one of
    // account 2.
    EXPECT_EQ(services.revoked().size(), 3u);
    // A value that is not an account record is ignored: it neither throws nor revokes a launch, as
    // the total below confirms.
    seam->forget_account(Value("not an account"));
    // Shutdown revokes the 15 left, in parallel.
    seam->close();
    // The earlier 3 and the 15 remaining make 18, which equals the number of launches issued, so
    // none is left valid.
    EXPECT_EQ(services.revoked().size(), 18u);
    // A closed seam answers 503, not the 409 of an unknown launch, even though this URI was valid
    // until shutdown.
    EXPECT_EQ(consume(*seam, hunt_uri(second)).status(), 503);
}

TEST_F(WebMultiplayerSeam, SweeperRevokesAnExpiredLaunch) {
    WebMultiplayerOptions options;
    // The lifetime is one second, which keeps the test short; half a second would be refused by
    // the constructor.
    options.pending_ttl = 1;
    auto seam = make(options);
    const Value launch = host(*seam).body();
    ASSERT_EQ(launch.at("status"), Value("ok"));
    // No further request: the sweeper alone revokes it.
    EXPECT_TRUE(services.wait_revoked(1, std::chrono::seconds(3)));
    // The exact list shows that the sweeper revoked this launch once and nothing else.
    EXPECT_EQ(services.revoked(), std::vector<std::string>{launch.at("session").as_string()});
    // The expired launch can no longer be started, so its URI gets the same answer as one that
    // never existed.
    EXPECT_EQ(consume(*seam, hunt_uri(launch)).status(), 409);
}

TEST_F(WebMultiplayerSeam, CloseWaitsForAStalledExchange) {
    auto seam = make();
    // The stall has to be in place before the requesting thread starts, or the list could finish
    // before the closers begin.
    services.stall("/v1/Network/list");
    std::atomic<bool> released{false}, first_closed{false};
    // The status 100 is a value the seam is not expected to give, so the later check proves that
    // the thread stored a real answer. It is read only after that thread is joined.
    WebMultiplayerResponse stalled_answer(100, Value());
    std::thread requester([&] {
        stalled_answer = list(*seam);
    });
    // From here on the request is known to be inside the relay, so both closers meet an exchange
    // in progress.
    services.wait_entered();
    std::thread first([&] {
        seam->close();
        // This runs after close returns. If close did not wait for the stalled request, the flag
        // would still be false.
        EXPECT_TRUE(released.load());
        first_closed = true;
    });
    // A second close at the same time must wait too, and not return early because another thread
    // is already closing.
    std::thread second([&] {
        seam->close();
        EXPECT_TRUE(released.load());
    });
    // Wait until the seam is closing: a route that needs no exchange answers
    // unavailable instead of stale from then on.
    while (seam->request("GET", MAP_LOCATIONS_PATH, "network_id=1234567890&reserve=4", "", std::nullopt,
                         web_account(2)).status() != 503) {
        std::this_thread::yield();
    }
    // The flag is set before the relay is released; in the other order, a closer could return and
    // read false although it had waited correctly.
    released = true;
    services.release();
    // The requester is joined first, which makes its answer ready to read; the closers can finish
    // once that exchange has ended.
    requester.join();
    first.join();
    second.join();
    EXPECT_TRUE(first_closed.load());
    // The list answered after the close began: the seam stored nothing.
    EXPECT_EQ(stalled_answer.status(), 503);
    EXPECT_EQ(list(*seam).body(), route_error(MULTIPLAYER_UNAVAILABLE_TEXT.data()));
    // Closing again after shutdown is complete must return normally.
    seam->close();
}

TEST_F(WebMultiplayerSeam, ConfigurationRefusals) {
    // Only construction is tested, so the clients get no fake opener: no request is ever made. A
    // valid setup comes back as "<no error>".
    const auto refusal = [&](WebMultiplayerOptions options, std::shared_ptr<PreissuedLaunchBridge> b) {
        return testing::message_of<LauncherError>(
            [&] {
                WebMultiplayer(PrivateServerClient(PrivateServerEndpoint::parse("http://127.0.0.1:8787")),
                               MultiplayerRelayClient(RemoteRelayEndpoint::parse("https://relay.example.org")), b,
                               options);
            },
            "<no error>");
    };
    // Each case starts from the defaults and changes one option, so the message can be blamed on
    // that option alone.
    const auto with = [](std::function<void(WebMultiplayerOptions&)> change) {
        WebMultiplayerOptions options;
        change(options);
        return options;
    };
    // The defaults have to be accepted, or the refusals below could have some other cause.
    EXPECT_EQ(refusal({}, bridge), "<no error>");
    EXPECT_EQ(refusal({}, nullptr), "The web multiplayer launch bridge is invalid.");
    // The language needs an underscore, as in en_US, because it is written into the launch URI in
    // that form.
    EXPECT_EQ(refusal(with([](auto& o) { o.language = "en-US"; }), bridge), "The web multiplayer configuration is invalid.");
    // The limit is 16 pending launches, so 17 is the first value refused at the upper end, and 0
    // would leave no room for any.
    EXPECT_EQ(refusal(with([](auto& o) { o.max_pending = 17; }), bridge), "The web multiplayer configuration is invalid.");
    EXPECT_EQ(refusal(with([](auto& o) { o.max_pending = 0; }), bridge), "The web multiplayer configuration is invalid.");
    EXPECT_EQ(refusal(with([](auto& o) { o.pending_ttl = 0.5; }), bridge), "The web multiplayer duration is invalid.");
    EXPECT_EQ(refusal(with([](auto& o) { o.cache_ttl = 301; }), bridge), "The web multiplayer duration is invalid.");
    // A response checks its own status, so a number outside the HTTP range cannot be built at all.
    EXPECT_EQ(testing::message_of<LauncherError>([] { WebMultiplayerResponse(600, Value()); }, "<no error>"),
              "The multiplayer response is invalid.");
    EXPECT_EQ(multiplayer_unavailable_response(JOIN_MULTIPLAYER_PATH).body(),
              J(R"({"status":"error","error_message":"Multiplayer is temporarily unavailable."})"));
}

TEST_F(WebMultiplayerSeam, CacheKeepsThirtyTwoAccountsAndSixtySeconds) {
    // The clock is declared before the seam and so destroyed after it, which matters because the
    // options hold a bare pointer to it.
    ManualClock clock;
    WebMultiplayerOptions options;
    options.clock = &clock;
    auto seam = make(options);
    // The status reveals the cache: 200 means that the account's list is still held, and 409 that
    // it is missing or too old.
    const auto locations = [&](int account) {
        return seam->request("GET", MAP_LOCATIONS_PATH, "network_id=1234567890&reserve=4", "", std::nullopt,
                             web_account(account)).status();
    };
    // The clock stands still, so the 33 lists have the same age and the order of storing has to
    // decide which one is dropped.
    for (int account = 1; account <= 33; ++account) ASSERT_EQ(list(*seam, account).status(), 200);
    // The 33rd list dropped the first stored of the 32 (all equally old).
    EXPECT_EQ(locations(1), 409);
    // The next account in order is still there, so storing one list too many removed just one.
    EXPECT_EQ(locations(2), 200);
    clock.advance(std::chrono::seconds(60));
    EXPECT_EQ(locations(3), 200);  // exactly the lifetime old: still used
    // One millisecond past the sixty seconds is enough to expire a list. Accounts 3 and 4 are used
    // so that each check reads an entry not looked up before.
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(locations(4), 409);
}

TEST_F(WebMultiplayerSeam, CompositionParts) {
    // Python computes the expected id on its own from the same byte sequence: label, zero byte,
    // account id, zero byte, guid.
    const auto python = testing::run_python(
        "import hashlib\n"
        "m = b'brackmoor-veltane-private-tent-selection-v1\\0' + b'0123456789abcdef0123456789abcdef' + b'\\0' + b'5'\n"
        "print('spawn.account-tent.' + hashlib.sha256(m).hexdigest())\n",
        "");
    ASSERT_EQ(python.size(), 1u);
    EXPECT_EQ(service_tent_spawn_deriver()("0123456789abcdef0123456789abcdef", 5), python[0]);
    // The ready-made sink is called directly, and reading the file back shows that it writes the
    // format the loader expects.
    multiplayer_diagnostic_file_sink(diagnostic_path())(MultiplayerDiagnosticSnapshot(Reason::start_relay_invalid));
    EXPECT_EQ(diagnostic(), "start.relay-invalid");
    // No opener can be passed here, so the request is chosen to need no network: without an
    // earlier list, locations are refused at once with 409.
    auto composed = WebMultiplayer::compose("http://127.0.0.1:8787", "https://relay.example.org", bridge, diagnostic_path());
    EXPECT_EQ(composed->request("GET", MAP_LOCATIONS_PATH, "network_id=1234567890&reserve=4", "", std::nullopt,
                                web_account(1)).status(), 409);
    composed->close();
    // The gate's seam reaches the relay through the transport it is given.
    EXPECT_EQ(compose_gate_multiplayer("http://127.0.0.1:8787", "", bridge, diagnostic_path()), nullptr);
    // A relay address is given this time, so a seam must be returned; with an empty address the
    // result was null.
    auto gate = compose_gate_multiplayer("http://127.0.0.1:8787", "https://relay.example.org", bridge,
                                         diagnostic_path(), services.relay_opener());
    EXPECT_EQ(list(*gate).status(), 200);
    // Nothing follows the question mark, so a list is sent without an alias, and the recorder
    // shows it went through the given opener once.
    EXPECT_EQ(services.relay_forms(), std::vector<std::string>{"/v1/Network/list?"});
    gate->close();
    EXPECT_EQ(multiplayer_unavailable_response(CONSUME_LAUNCH_PATH).status(), 503);
    // The helper knows the multiplayer paths: an unknown one stays a 404 even when multiplayer as
    // a whole is unavailable.
    EXPECT_EQ(multiplayer_unavailable_response("/v1/Other").status(), 404);
}

}  // namespace
}  // namespace brackmoor::launcher
