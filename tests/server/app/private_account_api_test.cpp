/*
 * Drives the private account API through the application's handle method and checks status,
 * headers and body exactly, then looks in the database, the session store or the fake plane for
 * side effects. PrivateApi builds a complete application over temporary files and a demo corpus,
 * with one adjustable clock shared by accounts, throttling and the application. Tests register or
 * sign in to get a bearer token, then send it with later calls. State accumulates within a test,
 * so the order of requests matters: a logout or a spent budget changes what the following requests
 * receive. The last test bypasses the routes and checks which combinations of constructor
 * arguments are rejected.
 */
#include "server/app/private_account_api.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "devdata/demo_corpus.hpp"
#include "server/accounts/admin_access.hpp"
#include "server/accounts/auth_abuse_control.hpp"
#include "server/accounts/fixtures.hpp"
#include "server/composition/application.hpp"
#include "server/app/transport.hpp"
#include "server/launch/community_reserve_policy.hpp"
#include "server/launch/expedition_variants.hpp"
#include "server/corpus_fixture.hpp"
#include "server/fake_account_launch_plane.hpp"
#include "server/multiplayer/multiplayer_oauth.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/gameplay_state.hpp"
#include "support/session_ids.hpp"

namespace brackmoor::server {
namespace {

namespace fs = std::filesystem;
using accounts::testing::ServiceFixture;
using namespace std::chrono_literals;
using testing::session_id_of;

// Compared as an ordered list, so adding, dropping or moving one of these lines in the responses
// fails nearly every test here.
const HeaderList PRIVATE = {{"Content-Type", "application/json; charset=utf-8"},
                            {"Cache-Control", "no-store"},
                            {"Pragma", "no-cache"},
                            {"X-Content-Type-Options", "nosniff"}};
const HeaderList JSON_TYPE_LINE = {{"Content-Type", "application/json"}};

// Appends without replacing, so a name in both lists appears twice. The rows that send two
// Content-Type or two Authorization lines depend on that.
HeaderList with(HeaderList base, const HeaderList& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

using BoundPlane = testing::FakeAccountLaunchPlane;

// Holds the application together with the collaborators the tests inspect or adjust. The members
// are built in declaration order: the corpus needs the directory, and the pins need the corpus.
// The application comes last, so it is destroyed before the objects and files it works with.
class PrivateApi {
public:
    // Without a recorder, sign-in needs no transport context. Without the multiplayer flag the
    // plane and the alias service are left out, and the alias route answers 503.
    explicit PrivateApi(std::shared_ptr<const accounts::TrustedSuccessfulAccessRecorder> recorder = nullptr,
                        bool multiplayer = false)
        : corpus_(devdata::write_demo_corpus(dir_ / "demo")),
          pins_(json::parse(files::read_guarded(corpus_.catalogues / "pins.json", {.max_bytes = 1u << 20}).bytes)) {
        ConstructorArguments a;
        // The account service, the throttle and the application share this clock, so one advance
        // moves bearer expiry, budgets and sessions together.
        a.clock = accounts_.clock;
        a.account_service = service_;
        a.auth_abuse_control = throttle_;
        a.account_state_registry = std::make_shared<state::AccountGameplayStateRegistry>(dir_ / "state");
        testing::add_demo_launch_stores(corpus_, a);
        a.successful_sign_in_recorder = std::move(recorder);
        if (multiplayer) {
            a.multiplayer_http = plane_;
            a.multiplayer_oauth = std::make_shared<multiplayer::MultiplayerOAuthAliasService>(
                multiplayer::DEFAULT_MAX_ALIASES, [](std::size_t n) { return crypto::token_hex(n); }, *accounts_.clock);
            // The fake plane gets a plain pointer to the alias service. It has to be taken here,
            // before the arguments are moved into the application.
            plane_->aliases = a.multiplayer_oauth.get();
        }
        app_ = std::make_unique<CompatibilityApplication>(ContractStore::load(corpus_.root), std::move(a));
    }

    std::string pin(const std::string& name) const { return pins_.at(name).as_string(); }

    // The host is deliberately meaningless: the private routes are reached by path and do not
    // depend on it. A null transport means the request arrives without client address information.
    Response call(std::string_view method, std::string_view target, const HeaderList& headers = {},
                  std::string_view body = {}, const RequestTransportContext* transport = nullptr) {
        return app_->handle(method, "anything.invalid", target, headers, body, transport);
    }
    // Puts a JSON Content-Type line first in every request, so a test for a missing or different
    // type has to use call instead.
    Response post(std::string_view target, std::string_view body, const HeaderList& extra = {},
                  const RequestTransportContext* transport = nullptr) {
        return call("POST", target, with(JSON_TYPE_LINE, extra), body, transport);
    }
    // The bearer of a new account.
    std::string registered(const std::string& username) {
        // This goes through the real route, so each call spends registration budget and password
        // work. Tests that count either take their baseline afterwards or expect the extra.
        const Response r = post("/vessaline/v1/register", R"({"username":")" + username +
                                                              R"(","password":"correct horse battery","display_name":"Hunter"})");
        EXPECT_EQ(r.status, 201) << r.body;
        return json::parse(r.body).as_object().at("session_token").as_string();
    }

    brackmoor::testing::TempDir dir_;
    ServiceFixture accounts_;
    // Takes the service out of the fixture, so from here on it is reached through service_ and not
    // accounts_.service.
    std::shared_ptr<accounts::AccountService> service_{std::move(accounts_.service)};
    std::shared_ptr<accounts::AuthenticationAbuseControl> throttle_ =
        std::make_shared<accounts::AuthenticationAbuseControl>(accounts::AuthenticationAbuseConfig{}, accounts_.clock);
    // Always created, but connected to the application only when the constructor's multiplayer
    // flag is set.
    std::shared_ptr<BoundPlane> plane_ = std::make_shared<BoundPlane>();
    devdata::DemoCorpus corpus_;
    json::Value pins_;
    std::unique_ptr<CompatibilityApplication> app_;
};

// The scheme is written with a capital B. The malformed bearer row sends it in lower case with a
// valid token and is refused.
HeaderList bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Each row breaks one rule and expects one exact answer. The rows share one application and
// alice's single bearer, so no row may log her out successfully: later rows using that bearer
// would turn into 401.
TEST(PrivateAccountApi, RefusalTable) {
    PrivateApi api;
    const std::string alice = api.registered("alice");
    const std::string bob = api.registered("bob01");
    // Bob's launch is kept so that alice can try to revoke it after the table; it should still be
    // live then.
    const std::string bob_launch =
        json::parse(api.post("/vessaline/v1/launch",
                             R"({"client_build":"preserved-build-1","language":"en_US","reserve_id":"reserve.fenmoor",)"
                             R"("spawn_id":"spawn.fenmoor-lodge","loadout_id":"loadout.fen-rifle","time_id":"time.0900"})",
                             bearer(bob))
                        .body)
            .as_object()
            .at("session")
            .as_string();

    // One Content-Type line plus fillers numbered 1 to 63 makes 64, the largest count accepted.
    HeaderList sixty_four = JSON_TYPE_LINE;
    for (int i = 1; i < 64; ++i) sixty_four.emplace_back("X-Filler-" + std::to_string(i), "v");
    // The extra line also has a space in its name, which would be malformed by itself. The
    // expected 431 instead of 400 shows that the count is checked before the names.
    HeaderList sixty_five = sixty_four;
    sixty_five.emplace_back("Bad Name", "v");
    // Opens 65 objects and closes 65, so the text is valid JSON and only its depth can be the
    // reason for refusal.
    std::string deep;
    for (int i = 0; i < 65; ++i) deep += "{\"a\":";
    deep += "1" + std::string(65, '}');
    // The password is wrong on purpose. A request that passes every check of its form then ends in
    // 401, so the rows named as accepted expect 401 and not 200.
    const std::string login_body = R"({"username":"alice","password":"wrong password!"})";

    struct Case {
        const char* name;
        std::string method;
        // Private paths are matched exactly, unlike the relay routes: a capital letter or a
        // trailing slash gives 404.
        std::string target;
        HeaderList headers;
        std::string body;
        int status;
        const char* code;
        // Lines expected after the common private headers; the two 405 rows use it for Allow.
        HeaderList extra;
    };
    // Several rows pin the order of checks: a catalog request with a body but no bearer gets 400,
    // so the body is judged before authentication. Sizes sit just past a limit, such as 65,537
    // bytes against 65,536. The number 1e400 is valid JSON but exceeds the range of a double. Four
    // login rows here end in 401, and the throttle test below is refused after eight failures, so
    // adding more such rows can turn a later one into 429.
    const Case cases[] = {
        {"capital L", "POST", "/vessaline/v1/Login", JSON_TYPE_LINE, login_body, 404, "not_found", {}},
        {"trailing slash", "POST", "/vessaline/v1/login/", JSON_TYPE_LINE, login_body, 404, "not_found", {}},
        {"unknown path", "POST", "/vessaline/v1/nothing", JSON_TYPE_LINE, login_body, 404, "not_found", {}},
        {"GET login", "GET", "/vessaline/v1/login", {}, "", 405, "method_not_allowed", {{"Allow", "POST"}}},
        {"POST catalog", "POST", "/vessaline/v1/catalog", {}, "", 405, "method_not_allowed", {{"Allow", "GET"}}},
        {"query without a recorder", "POST", "/vessaline/v1/login?x=1", JSON_TYPE_LINE, login_body, 400,
         "invalid_request", {}},
        {"fragment", "POST", "/vessaline/v1/login#f", JSON_TYPE_LINE, login_body, 400, "invalid_request", {}},
        {"two Content-Type lines", "POST", "/vessaline/v1/login", with(JSON_TYPE_LINE, JSON_TYPE_LINE), login_body,
         400, "invalid_request", {}},
        {"ISO-8859-1", "POST", "/vessaline/v1/login", {{"Content-Type", "application/json; charset=ISO-8859-1"}},
         login_body, 415, "unsupported_media_type", {}},
        {"no Content-Type", "POST", "/vessaline/v1/login", {}, login_body, 415, "unsupported_media_type", {}},
        {"mixed case media type accepted", "POST", "/vessaline/v1/login",
         {{"Content-Type", " Application/JSON ; Charset = \"UTF-8\" "}}, login_body, 401, "authentication_failed", {}},
        {"gzip", "POST", "/vessaline/v1/login", with(JSON_TYPE_LINE, {{"Content-Encoding", "gzip"}}), login_body, 415,
         "unsupported_media_type", {}},
        {"identity encoding accepted", "POST", "/vessaline/v1/login",
         with(JSON_TYPE_LINE, {{"Content-Encoding", " Identity"}}), login_body, 401, "authentication_failed", {}},
        {"64 header lines", "POST", "/vessaline/v1/login", sixty_four, login_body, 401, "authentication_failed", {}},
        {"65 header lines, the last malformed", "POST", "/vessaline/v1/login", sixty_five, login_body, 431,
         "request_headers_too_large", {}},
        {"513-byte value", "POST", "/vessaline/v1/login", with(JSON_TYPE_LINE, {{"X-Big", std::string(513, 'a')}}),
         login_body, 431, "request_headers_too_large", {}},
        {"CR in a value", "POST", "/vessaline/v1/login", with(JSON_TYPE_LINE, {{"X-Bad", "a\rb"}}), login_body, 400,
         "invalid_request", {}},
        {"65,537-byte body", "POST", "/vessaline/v1/login", JSON_TYPE_LINE, std::string(65537, ' '), 413,
         "request_too_large", {}},
        {"empty body", "POST", "/vessaline/v1/login", JSON_TYPE_LINE, "", 400, "invalid_request", {}},
        {"repeated key", "POST", "/vessaline/v1/login", JSON_TYPE_LINE, R"({"username":"a","username":"b"})", 400,
         "invalid_request", {}},
        {"array body", "POST", "/vessaline/v1/login", JSON_TYPE_LINE, "[]", 400, "invalid_request", {}},
        {"number beyond a double", "POST", "/vessaline/v1/login", JSON_TYPE_LINE, R"({"username":1e400})", 400,
         "invalid_request", {}},
        {"65 levels deep", "POST", "/vessaline/v1/login", JSON_TYPE_LINE, deep, 400, "invalid_request", {}},
        {"non-UTF-8 body", "POST", "/vessaline/v1/login", JSON_TYPE_LINE, "{\"username\":\"\xff\"}", 400,
         "invalid_request", {}},
        {"login with an extra key", "POST", "/vessaline/v1/login", JSON_TYPE_LINE,
         R"({"username":"alice","password":"x","extra":1})", 401, "authentication_failed", {}},
        {"register with an extra key", "POST", "/vessaline/v1/register", JSON_TYPE_LINE,
         R"({"username":"carol","password":"correct horse battery","display_name":"C","extra":1})", 400,
         "invalid_request", {}},
        {"login with Authorization", "POST", "/vessaline/v1/login", with(JSON_TYPE_LINE, bearer(alice)), login_body,
         400, "invalid_request", {}},
        {"register with Authorization", "POST", "/vessaline/v1/register", with(JSON_TYPE_LINE, bearer(alice)),
         R"({"username":"carol","password":"correct horse battery","display_name":"C"})", 400, "invalid_request", {}},
        {"register a taken name in other case", "POST", "/vessaline/v1/register", JSON_TYPE_LINE,
         R"({"username":"ALICE","password":"correct horse battery","display_name":"A"})", 409,
         "registration_unavailable", {}},
        {"register a short password", "POST", "/vessaline/v1/register", JSON_TYPE_LINE,
         R"({"username":"carol","password":"short","display_name":"C"})", 400, "invalid_request", {}},
        {"refresh with 42 characters", "POST", "/vessaline/v1/session/refresh", JSON_TYPE_LINE,
         R"({"refresh_token":")" + std::string(42, 'a') + "\"}", 401, "authentication_failed", {}},
        {"forget with 42 characters", "POST", "/vessaline/v1/session/forget", JSON_TYPE_LINE,
         R"({"refresh_token":")" + std::string(42, 'a') + "\"}", 400, "invalid_request", {}},
        {"refresh an unknown credential", "POST", "/vessaline/v1/session/refresh", JSON_TYPE_LINE,
         R"({"refresh_token":")" + std::string(43, 'a') + "\"}", 401, "authentication_failed", {}},
        {"remember with a key", "POST", "/vessaline/v1/session/remember", with(JSON_TYPE_LINE, bearer(alice)),
         R"({"x":1})", 400, "invalid_request", {}},
        {"remember without a bearer", "POST", "/vessaline/v1/session/remember", JSON_TYPE_LINE, "{}", 401,
         "authentication_failed", {}},
        {"malformed bearer", "POST", "/vessaline/v1/logout", with(JSON_TYPE_LINE, {{"Authorization", "bearer " + alice}}),
         "{}", 401, "authentication_failed", {}},
        {"two Authorization lines", "POST", "/vessaline/v1/logout",
         with(JSON_TYPE_LINE, with(bearer(alice), bearer(alice))), "{}", 400, "invalid_request", {}},
        {"unknown bearer", "POST", "/vessaline/v1/logout", with(JSON_TYPE_LINE, bearer(std::string(43, 'Q'))), "{}",
         401, "authentication_failed", {}},
        {"logout with a key", "POST", "/vessaline/v1/logout", with(JSON_TYPE_LINE, bearer(alice)), R"({"x":1})", 400,
         "invalid_request", {}},
        {"logout ending minted devices as a string", "POST", "/vessaline/v1/logout", with(JSON_TYPE_LINE, bearer(alice)),
         R"({"end_minted_devices":"true"})", 400, "invalid_request", {}},
        {"logout ending minted devices and more", "POST", "/vessaline/v1/logout", with(JSON_TYPE_LINE, bearer(alice)),
         R"({"end_minted_devices":true,"x":1})", 400, "invalid_request", {}},
        {"logout ending minted devices twice", "POST", "/vessaline/v1/logout", with(JSON_TYPE_LINE, bearer(alice)),
         R"({"end_minted_devices":true,"end_minted_devices":true})", 400, "invalid_request", {}},
        {"logout not ending minted devices", "POST", "/vessaline/v1/logout", with(JSON_TYPE_LINE, bearer(alice)),
         R"({"end_minted_devices":false})", 400, "invalid_request", {}},
        {"logout ending minted devices as a number", "POST", "/vessaline/v1/logout", with(JSON_TYPE_LINE, bearer(alice)),
         R"({"end_minted_devices":1})", 400, "invalid_request", {}},
        {"revoke an upper-case session", "POST", "/vessaline/v1/launch/revoke", with(JSON_TYPE_LINE, bearer(alice)),
         R"({"session":")" + std::string(40, 'A') + "\"}", 400, "invalid_request", {}},
        {"launch of the wrong shape", "POST", "/vessaline/v1/launch", with(JSON_TYPE_LINE, bearer(alice)),
         R"({"client_build":"preserved-build-1"})", 400, "invalid_request", {}},
        {"launch of another build", "POST", "/vessaline/v1/launch", with(JSON_TYPE_LINE, bearer(alice)),
         R"({"client_build":"other","language":"en_US","reserve_id":"reserve.fenmoor",)"
         R"("spawn_id":"spawn.fenmoor-lodge","loadout_id":"loadout.fen-rifle","time_id":"time.0900"})",
         409, "unsupported_client_build", {}},
        {"multiplayer alias without the services", "POST", "/vessaline/v1/multiplayer/oauth",
         with(JSON_TYPE_LINE, bearer(alice)), "{}", 503, "multiplayer_unavailable", {}},
        {"catalog with a body before the bearer", "GET", "/vessaline/v1/catalog", {}, "{}", 400, "invalid_request",
         {}},
        {"catalog without a bearer", "GET", "/vessaline/v1/catalog", {}, "", 401, "authentication_failed", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Response r = api.call(c.method, c.target, c.headers, c.body);
        EXPECT_EQ(r.status, c.status);
        // The whole list is compared, so a refusal that leaks an additional header fails as well.
        EXPECT_EQ(r.headers, with(PRIVATE, c.extra));
        // The body holds the code and nothing else, so a refusal cannot explain itself further
        // without failing here.
        EXPECT_EQ(r.body, std::string("{\"error\":\"") + c.code + "\"}");
    }
    // Forgetting an unknown well-formed credential and revoking another
    // account's launch both answer ok and change nothing.
    EXPECT_EQ(api.post("/vessaline/v1/session/forget", R"({"refresh_token":")" + std::string(43, 'a') + "\"}").body,
              R"({"status":"ok"})");
    // Alice uses a valid bearer and a real session that is not hers. The answer is the same ok she
    // would get for her own, so it does not reveal whose launch it is.
    const Response other = api.post("/vessaline/v1/launch/revoke", R"({"session":")" + bob_launch + "\"}", bearer(alice));
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.headers, PRIVATE);
    // The one unrevoked row is bob's launch, which shows that alice's request did not touch it.
    EXPECT_EQ(accounts::testing::raw_scalar(api.accounts_.database(),
                                            "SELECT count(*) FROM game_sessions WHERE revoked_at_us IS NULL"),
              1);
    // No refused registration left an account behind.
    EXPECT_EQ(accounts::testing::raw_scalar(api.accounts_.database(), "SELECT count(*) FROM accounts"), 2);
}

// Follows one account from registration to logout, each step using what the step before returned.
TEST(PrivateAccountApi, SessionRoadThroughHandle) {
    PrivateApi api;
    const Response registered =
        api.post("/vessaline/v1/register", R"({"username":"Alice","password":"correct horse battery","display_name":"Al"})");
    ASSERT_EQ(registered.status, 201);
    EXPECT_EQ(registered.headers, PRIVATE);
    const json::Object account = json::parse(registered.body).as_object().at("account").as_object();
    EXPECT_EQ(account.at("username").as_string(), "Alice");
    EXPECT_EQ(account.at("display_name").as_string(), "Al");
    // Searches the whole body for the word, so neither the password field nor a field derived from
    // it under such a name may be echoed.
    EXPECT_EQ(registered.body.find("password"), std::string::npos);

    // Signs in with a lower-case name although the account was registered as Alice: lookup ignores
    // case, while the answer above kept the spelling.
    const Response login = api.post("/vessaline/v1/login", R"({"username":"alice","password":"correct horse battery"})");
    ASSERT_EQ(login.status, 200);
    const std::string token = json::parse(login.body).as_object().at("session_token").as_string();

    const Response remembered = api.post("/vessaline/v1/session/remember", "{}", bearer(token));
    ASSERT_EQ(remembered.status, 200);
    const json::Object device = json::parse(remembered.body).as_object();
    // The time has to be written as an integer; the multiplayer alias further down reports its
    // expiry as a double instead.
    EXPECT_TRUE(device.at("issued_at").is_int64());
    const std::string refresh_body = R"({"refresh_token":")" + device.at("refresh_token").as_string() + "\"}";
    EXPECT_EQ(api.post("/vessaline/v1/session/refresh", refresh_body).status, 200);

    const Response catalog = api.call("GET", "/vessaline/v1/catalog", bearer(token));
    ASSERT_EQ(catalog.status, 200);
    EXPECT_EQ(catalog.headers, PRIVATE);
    EXPECT_NE(catalog.body.find("reserve.hollow"), std::string::npos);

    const Response launched =
        api.post("/vessaline/v1/launch",
                 R"({"client_build":"preserved-build-1","language":"en_US","reserve_id":"reserve.fenmoor",)"
                 R"("spawn_id":"spawn.fenmoor-lodge","loadout_id":"loadout.fen-rifle","time_id":"time.0900"})",
                 bearer(token));
    ASSERT_EQ(launched.status, 200) << launched.body;
    const json::Object tokens = json::parse(launched.body).as_object();
    EXPECT_EQ(tokens.at("status").as_string(), "ok");
    const std::string session = tokens.at("session").as_string();
    // The launch must be visible in the application's own session store, not just in the response.
    EXPECT_NE(api.app_->issued_sessions()->current_record(session_id_of(session)), nullptr);

    // An empty object is the plain form of logout. It ends the bearer and also the launches made
    // with it, which the next two checks confirm in the session store and in the database.
    EXPECT_EQ(api.post("/vessaline/v1/logout", "{}", bearer(token)).status, 200);
    EXPECT_EQ(api.app_->issued_sessions()->current_record(session_id_of(session)), nullptr);
    EXPECT_EQ(accounts::testing::raw_scalar(api.accounts_.database(),
                                            "SELECT count(*) FROM game_sessions WHERE revoked_at_us IS NULL"),
              0);
    // Logout is not repeatable: the first one ended the bearer, so a second is refused like an
    // unknown token.
    EXPECT_EQ(api.post("/vessaline/v1/logout", "{}", bearer(token)).status, 401);
    EXPECT_EQ(api.call("GET", "/vessaline/v1/catalog", bearer(token)).status, 401);
}

// A launcher that tells the service only at a later start (it closed
// during a sign-in's device step, or the service was silent) may do so
// after the bearer's day: that bearer is refused, and still ends the device
// credential it minted when asked. A plain logout with it leaves that one
// live, as before.
TEST(PrivateAccountApi, ABearerPastItsDayStillEndsTheDevicesItMinted) {
    PrivateApi api;
    ASSERT_EQ(api.post("/vessaline/v1/register", R"({"username":"Alice","password":"correct horse battery","display_name":"Al"})").status,
              201);
    const Response login = api.post("/vessaline/v1/login", R"({"username":"alice","password":"correct horse battery"})");
    ASSERT_EQ(login.status, 200);
    const std::string token = json::parse(login.body).as_object().at("session_token").as_string();
    const Response remembered = api.post("/vessaline/v1/session/remember", "{}", bearer(token));
    ASSERT_EQ(remembered.status, 200);
    const std::string refresh_body =
        R"({"refresh_token":")" + json::parse(remembered.body).as_object().at("refresh_token").as_string() + "\"}";

    // 25 hours without a renewal takes the bearer past its one-day life.
    api.accounts_.clock->advance(25h);
    EXPECT_EQ(api.post("/vessaline/v1/logout", "{}", bearer(token)).status, 401);
    // The refresh credential survives the plain logout. The same body is sent again below, so a
    // successful refresh does not use the credential up.
    EXPECT_EQ(api.post("/vessaline/v1/session/refresh", refresh_body).status, 200);
    // The status is 401 here as well, although the request takes effect. The refused refresh on
    // the next line is the evidence.
    EXPECT_EQ(api.post("/vessaline/v1/logout", R"({"end_minted_devices":true})", bearer(token)).status, 401);
    EXPECT_EQ(api.post("/vessaline/v1/session/refresh", refresh_body).status, 401);
    // A bearer that was never issued gets the same status, so the answer does not tell whether
    // devices were ended.
    EXPECT_EQ(api.post("/vessaline/v1/logout", R"({"end_minted_devices":true})", bearer(std::string(43, 'Q'))).status,
              401);
}

TEST(PrivateAccountApi, ThrottleRefusesBeforeAnyPasswordWork) {
    PrivateApi api;
    api.registered("alice");
    // Registering alice also goes through the limiter, so the baseline is read after it.
    const int before = api.accounts_.limiter->acquisitions.load();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(api.post("/vessaline/v1/login", R"({"username":"Alice","password":"wrong password!"})").status, 401);
    }
    // Each of the eight failures cost one acquisition, which shows that they really reached the
    // password check.
    EXPECT_EQ(api.accounts_.limiter->acquisitions.load(), before + 8);
    // The clock stood still during the failures, so they all share one instant. After 100 seconds
    // a Retry-After of 800 remains, which makes the wait 900 seconds in total.
    api.accounts_.clock->advance(100s);
    // The right password is refused too, and the name now has a small a, so the budget belongs to
    // the account name regardless of case.
    const Response refused = api.post("/vessaline/v1/login", R"({"username":"alice","password":"correct horse battery"})");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.headers, with(PRIVATE, {{"Retry-After", "800"}}));
    // The count has not moved, so the refusal came before the costly password work.
    EXPECT_EQ(api.accounts_.limiter->acquisitions.load(), before + 8);
}

// Malformed registrations answer 400 without spending any budget, and one
// client address cannot spend the process-wide one.
TEST(PrivateAccountApi, RegistrationBudgetsAreSpentOnlyByWellFormedRequestsPerAddress) {
    PrivateApi api;
    const RequestTransportContext hostile = direct_transport_context("198.51.100.7");
    // Each entry spoils one field: an illegal username, a short password, an empty display name,
    // and a username that is not a string.
    const char* malformed[] = {
        R"({"username":"!bad","password":"correct horse battery","display_name":"A"})",
        R"({"username":"carol","password":"short","display_name":"A"})",
        R"({"username":"carol","password":"correct horse battery","display_name":""})",
        R"({"username":7,"password":"correct horse battery","display_name":"A"})",
    };
    // Thirty requests over four bodies send each kind at least seven times, far more than the five
    // registrations the address is allowed below.
    for (int i = 0; i < 30; ++i) {
        const Response r = api.post("/vessaline/v1/register", malformed[i % 4], {}, &hostile);
        EXPECT_EQ(r.status, 400) << i;
    }
    // Not even a tracking entry is left for the address, so malformed requests cannot fill the
    // throttle's table.
    EXPECT_EQ(api.throttle_->tracked_registration_attempts(), 0u);
    const auto register_from = [&](const std::string& name, const RequestTransportContext& from) {
        return api.post("/vessaline/v1/register",
                        R"({"username":")" + name + R"(","password":"correct horse battery","display_name":"H"})", {},
                        &from);
    };
    // All five succeed after the thirty refusals, which shows that those cost nothing. The names
    // differ so that none is refused as already taken.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(register_from("hostile" + std::to_string(i), hostile).status, 201) << i;
    const Response refused = register_from("hostile5", hostile);
    EXPECT_EQ(refused.status, 429);
    // The clock has not moved since the first success, so the full hour of 3600 seconds is still
    // to run.
    EXPECT_EQ(refused.headers, with(PRIVATE, {{"Retry-After", "3600"}}));
    // A client of another network still registers (this /24 holds its
    // quarter of the process-wide window).
    EXPECT_EQ(register_from("neighbour", direct_transport_context("203.0.113.8")).status, 201);
    // Five accounts from the first address and one from the other network; the sixth attempt from
    // the first address left none.
    EXPECT_EQ(accounts::testing::raw_scalar(api.accounts_.database(), "SELECT count(*) FROM accounts"), 6);
}

TEST(PrivateAccountApi, MultiplayerAliasAndPlaneCancellations) {
    PrivateApi api(nullptr, true);
    const std::string token = api.registered("alice");
    const RequestTransportContext v4 = direct_transport_context("198.51.100.7");
    const RequestTransportContext v6 = direct_transport_context("2001:db8::7");
    const std::string target = "/vessaline/v1/multiplayer/oauth";
    // The alias needs a client address in the transport context, so it is requested with an IPv4
    // one.
    const Response alias = api.post(target, "{}", bearer(token), &v4);
    ASSERT_EQ(alias.status, 200) << alias.body;
    EXPECT_EQ(alias.headers, PRIVATE);
    const json::Object answer = json::parse(alias.body).as_object();
    // The alias is 40 lower-case hexadecimal digits, a different form from the 43-character
    // account credentials.
    EXPECT_TRUE(crypto::is_hex(answer.at("oauth_access_token").as_string(), 40, crypto::HexCase::lower));
    EXPECT_TRUE(answer.at("expires_at").is_double());
    EXPECT_NE(alias.body.find(".0}"), std::string::npos);  // a whole second still written as a double

    const Response ipv6 = api.post(target, "{}", bearer(token), &v6);
    EXPECT_EQ(ipv6.status, 503);
    EXPECT_EQ(ipv6.body, R"({"error":"multiplayer_unavailable"})");
    // With no transport at all the code differs from the IPv6 refusal, so a client can tell a
    // missing address from an unsupported one.
    EXPECT_EQ(api.post(target, "{}", bearer(token)).body, R"({"error":"trusted_transport_unavailable"})");

    // Revoking a launch asks the plane to cancel only this bearer's launch.
    EXPECT_EQ(api.post("/vessaline/v1/launch/revoke", R"({"session":")" + std::string(40, 'a') + "\"}", bearer(token))
                  .status,
              200);
    // The list holds this single call, so issuing the alias and refusing the two other transports
    // did not touch the plane. The plane is asked although the session named was never issued.
    EXPECT_EQ(api.plane_->calls, std::vector<std::string>{"cancel_account_launch"});

    // A bearer slid to 30 days and 13 hours old has less than 12 hours left.
    for (int hours = 0; hours < 30 * 24 + 12; hours += 12) {
        // The loop runs 61 times, for hours 0, 12 and so on up to 720, which adds 732 hours or 30
        // days and 12 hours. Renewing at each step matters, because a bearer left alone for 25
        // hours would already have expired.
        api.accounts_.clock->advance(12h);
        ASSERT_TRUE(api.service_->renew_active_session(token));
    }
    // One more hour gives the age of 30 days and 13 hours, with no renewal after it.
    api.accounts_.clock->advance(1h);
    const Response old = api.post(target, "{}", bearer(token), &v4);
    EXPECT_EQ(old.status, 401);
    EXPECT_EQ(old.body, R"({"error":"authentication_failed"})");
    // Logout still accepts the bearer, so the 401 above was about its remaining life and not about
    // its validity.
    EXPECT_EQ(api.post("/vessaline/v1/logout", "{}", bearer(token)).status, 200);
    // Logout withdraws the whole authority from the plane, where revoking a launch cancelled one
    // launch.
    EXPECT_EQ(api.plane_->calls.back(), "cancel_authority");
}

// Stands in for the sign-in history. It ignores the details it is given and returns the running
// number of recorded sign-ins.
struct CountingHistory : accounts::SuccessfulAccessHistoryPort {
    std::int64_t count = 0;
    std::int64_t record_successful_sign_in(const std::string&, const std::string&, accounts::UtcTime) override {
        return ++count;
    }
};

TEST(PrivateAccountApi, SignInRecorderPreflightAndRecord) {
    auto history = std::make_shared<CountingHistory>();
    // The address in this policy is the one the resolver below accepts as the proxy, so a
    // forwarded request satisfies both.
    auto recorder = std::make_shared<accounts::TrustedSuccessfulAccessRecorder>(
        std::make_shared<accounts::AdminAccessPolicy>(std::vector<std::string>{"10.1.0.5"},
                                                      std::vector<std::string>{"10.0.0.0/8"}),
        history);
    PrivateApi api(recorder);
    const TrustedProxyAddressResolver resolver({"10.1.0.5"}, "X-Forwarded-For");
    const RequestTransportContext proxied = resolver.resolve("10.1.0.5", {{"X-Forwarded-For", "198.51.100.4"}});
    // Has the proxy's own address as the client but no forwarding behind it, so it is refused just
    // like a missing context.
    const RequestTransportContext direct = direct_transport_context("10.1.0.5");
    // The display name is there for registration. Login shares the body because its requests here
    // are refused before their fields matter.
    const std::string body = R"({"username":"alice","password":"correct horse battery","display_name":"A"})";
    // Refused before anything else of the request is looked at, query included.
    for (const RequestTransportContext* context : {static_cast<const RequestTransportContext*>(nullptr), &direct}) {
        const Response r = api.post("/vessaline/v1/login?x=1", body, {}, context);
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body, R"({"error":"trusted_transport_unavailable"})");
        EXPECT_EQ(api.post("/vessaline/v1/register", body, {}, context).status, 503);
    }
    // Both refused registrations carried a valid body, so an empty table shows that they stopped
    // before creating an account.
    EXPECT_EQ(accounts::testing::raw_scalar(api.accounts_.database(), "SELECT count(*) FROM accounts"), 0);
    // The same login request now passes the transport check and fails on its query. It records no
    // sign-in, which the count below relies on.
    EXPECT_EQ(api.post("/vessaline/v1/login?x=1", body, {}, &proxied).status, 400);
    EXPECT_EQ(api.post("/vessaline/v1/register", body, {}, &proxied).status, 201);
    // The one entry comes from the registration, so registering counts as a successful sign-in.
    EXPECT_EQ(history->count, 1);
    EXPECT_EQ(api.app_->successful_sign_in_history_failures(), 0u);
}

TEST(PrivateAccountApi, ConstructionChecks) {
    brackmoor::testing::TempDir dir;
    const devdata::DemoCorpus corpus = devdata::write_demo_corpus(dir / "demo");
    ServiceFixture accounts;
    std::shared_ptr<accounts::AccountService> service{std::move(accounts.service)};
    auto registry = std::make_shared<state::AccountGameplayStateRegistry>(dir / "state");
    auto catalog = std::make_shared<launch::LauncherCatalog>(
        launch::load_launcher_catalog(corpus.catalogues / "launcher-catalog.v2.json"));
    // The sentence is the exact exception text, and set adds the arguments that provoke it to an
    // otherwise valid set.
    struct Case {
        const char* sentence;
        std::function<void(ConstructorArguments&)> set;
    };
    // Each row supplies just enough to get past the earlier requirements. A catalog alone fails
    // for lack of account mode, with a service it fails for lack of per-account state, and with
    // both it fails because no expedition variants were given. Changing the order of the
    // constructor's checks can therefore change which sentence a row receives.
    const Case cases[] = {
        {"account gameplay state requires private account mode", [&](auto& a) { a.account_state_registry = registry; }},
        {"authentication abuse controls require private account mode",
         [&](auto& a) { a.auth_abuse_control = std::make_shared<accounts::AuthenticationAbuseControl>(); }},
        {"launcher catalog requires private account mode", [&](auto& a) { a.launcher_catalog = catalog; }},
        {"launcher catalog requires per-account gameplay state",
         [&](auto& a) {
             a.account_service = service;
             a.launcher_catalog = catalog;
         }},
        {"expedition variants require a launcher catalog",
         [&](auto& a) {
             a.account_service = service;
             a.expedition_variants = std::make_shared<launch::ExpeditionVariantStore>(
                 launch::load_expedition_variants(corpus.catalogues / "expedition-variants.json"));
         }},
        {"launcher catalog references an unavailable expedition variant",
         [&](auto& a) {
             a.account_service = service;
             a.account_state_registry = registry;
             a.launcher_catalog = catalog;
         }},
        {"account-scoped launcher spawn references an unavailable item",
         [&](auto& a) {
             a.account_service = service;
             a.account_state_registry = registry;
             // A catalog made by hand with one expedition whose spawn depends on a world item. No
             // source for that item is configured in this row, so the reference cannot be
             // resolved.
             launch::CatalogExpedition tent{{"reserve.one", "One"}, {"spawn.tent", "Tent"}, "base", 1,
                                            launch::CatalogWorldItemSpawn{7, 135, "TENT", {0, 0, 0}, {1000, 0, 0}}};
             a.launcher_catalog = std::make_shared<launch::LauncherCatalog>(
                 "preserved-build-1", "en_US", std::vector<launch::CatalogExpedition>{tent},
                 launch::CatalogOption{"loadout.one", "One"}, launch::CatalogOption{"time.0900", "09:00"});
         }},
    };
    for (const Case& c : cases) {
        // Every row has a state provider: legacy single-subject state.
        ConstructorArguments a;
        a.reviewed_replays = testing::demo_reviewed_replays(corpus);
        a.inventory_state = std::make_shared<state::GameplayState>(
            dir / "legacy.json", ContractStore::load(corpus.root).subject_fingerprint());
        // Runs after the common arguments are set, so a row adds to them and could also replace
        // them.
        c.set(a);
        try {
            // The corpus is loaded again for each row, because the constructor takes over both the
            // store and the arguments.
            CompatibilityApplication app(ContractStore::load(corpus.root), std::move(a));
            // Reached only if construction succeeds; the loop then goes on to the remaining rows.
            ADD_FAILURE() << c.sentence;
        } catch (const std::invalid_argument& e) {
            // The whole message is compared, so a row that is rejected for a different reason
            // still fails.
            EXPECT_STREQ(e.what(), c.sentence);
        }
    }
}

}  // namespace
}  // namespace brackmoor::server
