// The launcher token, launch start and user JWT handshakes over the demo
// corpus, a real account database and real issued sessions; the JWT is
// verified by python3's hmac with the configured key.
#include "server/app/handshakes.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "common/uuid.hpp"
#include "server/corpus_fixture.hpp"
#include "devdata/demo_corpus.hpp"
#include "devdata/inventory_demo.hpp"
#include "server/accounts/fixtures.hpp"
#include "server/composition/application.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/app/issued_sessions.hpp"
#include "server/launch/community_reserve_policy.hpp"
#include "server/launch/expedition_variants.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "support/identity_markers.hpp"
#include "support/session_ids.hpp"

namespace brackmoor::server {
namespace {

using accounts::testing::ServiceFixture;
using json::Value;
using testing::session_id_of;

const std::string API = "api.brackmoor.test";
const std::string GAME = "game.brackmoor.test";
const std::string KEY = "demo-jwt-key-0123456789abcdef-0123456789";  // 41 bytes
// The headers expected on the 401 answers of the user JWT route, compared as a whole list, so an
// extra or missing header fails too.
const HeaderList PRIVATE = {{"Content-Type", "application/json; charset=utf-8"},
                            {"Cache-Control", "no-store"},
                            {"Pragma", "no-cache"},
                            {"X-Content-Type-Options", "nosniff"}};

// One fixed launch request serves every account, so launches differ by the bearer token sent with
// them and not by their body.
std::string launch_body() {
    return R"({"client_build":"preserved-build-1","language":"en_US","reserve_id":"reserve.fenmoor",)"
           R"("spawn_id":"spawn.fenmoor-lodge","loadout_id":"loadout.fen-rifle","time_id":"time.0900"})";
}

// The claims of a token, decoded here.
Value claims_of(const std::string& token) {
    // Takes the text between the first two dots: for "h.c.s" a is 1 and b is 3, so substr(2, 1)
    // gives "c". The signature is not checked here; the Python test does that.
    const std::size_t a = token.find('.');
    const std::size_t b = token.find('.', a + 1);
    return json::parse(base64::url_decode(token.substr(a + 1, b - a - 1)));
}

// Account mode over the demo corpus: one connected launch per account.
class AccountHandshakes {
public:
    // corpus_ is written under dir_, which works because dir_ is declared, and therefore built,
    // before it.
    AccountHandshakes() : corpus_(devdata::write_demo_corpus(dir_ / "demo")) {
        ConstructorArguments a;
        // The application shares the account fixture's clock, so a test can work out expected
        // token times from accounts_.clock.
        a.clock = accounts_.clock;
        a.jwt_key = KEY;
        // A shared pointer to the service is also kept in service_, so tests can ask it for an
        // account's identity and compare that with the answers.
        a.account_service = service_;
        a.account_state_registry = std::make_shared<state::AccountGameplayStateRegistry>(dir_ / "state");
        testing::add_demo_launch_stores(corpus_, a);
        // The application is built last because it takes over the arguments by move; the launch
        // stores have to be in them by then.
        app_ = std::make_unique<CompatibilityApplication>(ContractStore::load(corpus_.root), std::move(a));
    }

    // The host is deliberately not one of the two real names: the register and launch routes used
    // through this helper answer without regard to it. Extra headers follow the content type.
    Response post(const std::string& target, const std::string& body, const HeaderList& extra = {}) {
        HeaderList headers{{"Content-Type", "application/json"}};
        headers.insert(headers.end(), extra.begin(), extra.end());
        return app_->handle("POST", "anything.invalid", target, headers, body);
    }

    struct Launch {
        std::string session;
        std::string access_token;
        std::string account_id;
    };
    // Registers, launches and marks the launch connected (the connect
    // pipeline's commit).
    Launch connected(const std::string& username, bool connect = true) {
        // The user name is pasted into the JSON unescaped, so it must not contain quotes or
        // backslashes.
        const Response r = post("/vessaline/v1/register",
                                R"({"username":")" + username +
                                    R"(","password":"correct horse battery","display_name":"Hunter"})");
        EXPECT_EQ(r.status, 201) << r.body;
        // This session_token belongs to the account login and goes out as the bearer of the launch
        // request. It is not the game session, which comes back from the launch itself.
        const std::string bearer = json::parse(r.body).at("session_token").as_string();
        const Value launch =
            json::parse(post("/vessaline/v1/launch", launch_body(), {{"Authorization", "Bearer " + bearer}}).body);
        Launch out{launch.at("session").as_string(), launch.at("access_token").as_string(), ""};
        // The launch answer is not used for the account id; it is read from the issued session's
        // record instead.
        IssuedSessionRecord record = app_->issued_sessions()->current_record(session_id_of(out.session));
        EXPECT_NE(record, nullptr);
        out.account_id = *record->account_id;
        // With connect set to false the launch stays pending, which the refusal test relies on.
        if (connect) {
            // The record is shared with the session store, so a copy is changed and then stored
            // under the same id in place of the old one.
            auto copy = std::make_shared<IssuedGameSession>(*record);
            copy->connected = true;
            app_->issued_sessions()->store_issued_session(session_id_of(out.session), std::move(copy));
        }
        return out;
    }

    // Sends the launch's own session header with whatever body the test chooses, so a valid header
    // can be paired with a good or a bad token.
    Response jwt(const Launch& l, const std::string& body, const std::string& host = API) {
        return app_->handle("POST", host, "/v1/user/jwt", {{"X-Qrn-Session", l.session}}, body);
    }

    // Member order matters. dir_ must exist before corpus_ is written into it, and accounts_
    // before service_ takes its service. Destruction runs the other way, so the application goes
    // before the directory and services it uses.
    brackmoor::testing::TempDir dir_;
    ServiceFixture accounts_;
    // The service is moved out of the fixture, so after construction use service_ and not
    // accounts_.service. The fixture itself stays for its clock.
    std::shared_ptr<accounts::AccountService> service_{std::move(accounts_.service)};
    devdata::DemoCorpus corpus_;
    std::unique_ptr<CompatibilityApplication> app_;
};

std::string form(const std::string& token) { return "oauth_access_token=" + token; }

TEST(LauncherHandshakes, AccessTokenBodyForms) {
    const std::string t(40, 'a');
    const std::string json_form = "{\"oauth_access_token\":\"" + t + "\"}";
    std::string padded = "{\"oauth_access_token\": \"" + t + "\"}";
    // Fills the object with spaces after its opening brace up to 257 bytes. The unpadded text is
    // 66 bytes long, so 191 spaces go in; it stays valid JSON, leaving length as the reason for
    // refusal.
    padded.insert(1, 257 - padded.size(), ' ');
    ASSERT_EQ(padded.size(), 257u);
    struct Case {
        std::string body;
        bool jwt;     // the user-JWT reader accepts it
        bool webgui;  // the web GUI reader accepts it
    };
    // The form body suits the JWT reader alone, while a JSON body suits both. Whitespace around
    // the JSON object is accepted, but a form body must end right after its token, so a newline or
    // a second field is refused. Erasing one space from padded gives 256 bytes, the longest body
    // accepted here; 257 is refused.
    const Case cases[] = {
        {form(t), true, false},
        {json_form, true, true},
        {" " + json_form + "\n", true, true},
        {std::string(padded).erase(1, 1), true, true},  // 256 bytes
        {padded, false, false},
        {form(std::string(39, 'a') + "A"), false, false},
        {form(t) + "&x=1", false, false},
        {form(t) + "\n", false, false},
        {"x=1&" + form(t), false, false},
        {form(std::string(39, 'a')), false, false},
        {"{\"oauth_access_token\":\"" + t + "\",\"oauth_access_token\":\"" + t + "\"}", false, false},
        {"{\"oauth_access_token\":\"" + t + "\",\"x\":NaN}", false, false},
        {"{\"oauth_access_token\":\"" + t + "\",\"x\":1}", false, false},
        {"{\"oauth_access_token\":\"" + std::string(40, 'A') + "\"}", false, false},
        {"[\"" + t + "\"]", false, false},
        {"{\"oauth_access_token\":\"" + t + "\xff\"}", false, false},
        {"", false, false},
    };
    // Every body goes through both readers, so a change that loosens one of them shows up even
    // when the other still refuses.
    for (const Case& c : cases) {
        if (c.jwt) {
            EXPECT_EQ(required_private_jwt_access_token(c.body), t) << c.body;
        } else {
            EXPECT_THROW(required_private_jwt_access_token(c.body), detail::BadRequest) << c.body;
        }
        if (c.webgui) {
            EXPECT_EQ(required_webgui_json_access_token(c.body), t) << c.body;
        } else {
            EXPECT_THROW(required_webgui_json_access_token(c.body), detail::BadRequest) << c.body;
        }
    }
}

TEST(LauncherHandshakes, UserJwtVerifiedByPythonWithTheConfiguredKey) {
    AccountHandshakes h;
    const AccountHandshakes::Launch l = h.connected("Marsh.Hunter");
    const accounts::GameIdentity identity = h.service_->get_game_identity(l.account_id);

    const Response form_answer = h.jwt(l, form(l.access_token));
    ASSERT_EQ(form_answer.status, 200) << form_answer.body;
    // A successful answer says no-cache, unlike the no-store of the refusals in PRIVATE.
    EXPECT_EQ(form_answer.headers, (HeaderList{{"Cache-Control", "no-cache"},
                                               {"Content-Type", "application/json; charset=utf-8"}}));
    const Value answer = json::parse(form_answer.body);
    ASSERT_EQ(answer.as_object().size(), 1u);
    const std::string token = answer.at("token").as_string();
    // The same launch asks again with a JSON body, a trailing newline and the other host, to show
    // that none of these changes the outcome.
    const Response json_answer = h.jwt(l, "{\"oauth_access_token\":\"" + l.access_token + "\"}\n", GAME);
    ASSERT_EQ(json_answer.status, 200) << json_answer.body;

    // The script reads the key and token as the first two lines of the file named by its argument.
    // It recomputes the HMAC over the first two segments exactly as received. Its pad helper
    // restores the missing equals signs: a 32-byte signature takes 43 characters, and -43 % 4 is
    // 1, so one is added.
    const std::vector<std::string> verdict = brackmoor::testing::run_python(R"PY(
import base64, hashlib, hmac, json, sys
key, token = open(sys.argv[1]).read().split("\n")[:2]
h, c, s = token.split(".")
pad = lambda x: x + "=" * (-len(x) % 4)
mac = hmac.new(key.encode(), (h + "." + c).encode(), hashlib.sha256).digest()
print(hmac.compare_digest(base64.urlsafe_b64decode(pad(s)), mac))
print(json.dumps(json.loads(base64.urlsafe_b64decode(pad(h))), sort_keys=True))
claims = json.loads(base64.urlsafe_b64decode(pad(c)))
print(list(claims))
print(claims["brackmoor_veltane_id"], claims["iss"], claims["ip"], claims["exp"] - claims["iat"], claims["nbf"] == claims["iat"])
print(json.dumps(claims, sort_keys=True, separators=(",", ":")) == base64.urlsafe_b64decode(pad(c)).decode())
)PY",
                                                                            KEY + "\n" + token + "\n");
    // The script prints five lines, and the size is asserted first because each is then read by
    // index.
    ASSERT_EQ(verdict.size(), 5u);
    EXPECT_EQ(verdict[0], "True");
    // The header is printed again with sorted keys, so this checks its contents and not the order
    // in which they were sent.
    EXPECT_EQ(verdict[1], R"({"alg": "HS256", "typ": "JWT"})");
    // Python keeps the members in the order they were parsed, so this does pin the order of the
    // claims inside the token.
    EXPECT_EQ(verdict[2], "['brackmoor_veltane_id', 'exp', 'iat', 'ip', 'iss', 'jti', 'nbf']");
    // The 1800 is exp minus iat, a life of thirty minutes, and the final True means nbf equals
    // iat.
    EXPECT_EQ(verdict[3],
              std::to_string(identity.veltane_user_id()) + " brackmoor-veltane-vessaline 127.0.0.1 1800 True");
    // True when the payload text equals a compact dump with sorted keys, so stray spaces or
    // another key order would fail.
    EXPECT_EQ(verdict[4], "True");
    const std::string jti = claims_of(token).at("jti").as_string();
    // Parsing and printing must give back the same text, so the jti has to be in canonical UUID
    // form already.
    EXPECT_EQ(brackmoor::Uuid::parse(jti).to_string(), jti);
    // In the 8-4-4-4-12 layout the hyphens before this point sit at 8 and 13, so index 14 is the
    // version digit; 4 marks a random UUID.
    EXPECT_EQ(jti[14], '4');
}

TEST(LauncherHandshakes, TwoTokensInOneSecondDifferOnlyInJti) {
    AccountHandshakes h;
    const AccountHandshakes::Launch l = h.connected("fen_walker");
    // Nothing in the test moves the clock between the two requests. The iat, nbf and exp claims
    // must therefore agree, or the final comparison fails.
    Value first = claims_of(json::parse(h.jwt(l, form(l.access_token)).body).at("token").as_string());
    Value second = claims_of(json::parse(h.jwt(l, form(l.access_token)).body).at("token").as_string());
    EXPECT_NE(first.at("jti"), second.at("jti"));
    // With jti removed from both, comparing the compact texts covers all remaining claims and
    // their order at once.
    first.as_object().erase("jti");
    second.as_object().erase("jti");
    EXPECT_EQ(json::to_compact_json(first), json::to_compact_json(second));
}

TEST(LauncherHandshakes, UserJwtRefusals) {
    AccountHandshakes h;
    const AccountHandshakes::Launch mine = h.connected("reed_fowler");
    const AccountHandshakes::Launch other = h.connected("moor_hare");
    const AccountHandshakes::Launch pending = h.connected("pine_elk", /*connect=*/false);
    struct Case {
        const char* name;
        HeaderList headers;
        std::string body;
        int status;
        std::string code;
    };
    // In the first row header and token are each valid alone but come from different launches, so
    // they must belong together. The upper-case row re-encodes the same session bytes. The pending
    // row has a matching pair and fails because its launch is not connected. A malformed body
    // gives 400, not 401, even beside a good session.
    const Case cases[] = {
        {"another session's token", {{"X-Qrn-Session", mine.session}}, form(other.access_token), 401,
         "invalid_session"},
        {"no session header", {}, form(mine.access_token), 401, "invalid_session"},
        {"two session headers", {{"X-Qrn-Session", mine.session}, {"x-qrn-session", mine.session}},
         form(mine.access_token), 401, "invalid_session"},
        {"upper-case session", {{"X-Qrn-Session", crypto::hex_encode(crypto::hex_decode(mine.session),
                                                                     crypto::HexCase::upper)}},
         form(mine.access_token), 401, "invalid_session"},
        {"pending launch", {{"X-Qrn-Session", pending.session}}, form(pending.access_token), 401, "invalid_session"},
        {"malformed body", {{"X-Qrn-Session", mine.session}}, form(mine.access_token) + "\n", 400,
         "invalid_request"},
    };
    for (const Case& c : cases) {
        const Response r = h.app_->handle("POST", API, "/v1/user/jwt", c.headers, c.body);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, "{\"error\":\"" + c.code + "\"}") << c.name;
        // The full header list is checked for the 401 answers; the 400 row is held to its status
        // and body.
        if (c.status == 401) {
            EXPECT_EQ(r.headers, PRIVATE) << c.name;
        }
        // No refusal may echo the access token back, including the rows that sent it.
        EXPECT_EQ(r.body.find(mine.access_token), std::string::npos);
    }
}

TEST(LauncherHandshakes, LauncherTokenCarriesTheCallersLegacyNumbers) {
    AccountHandshakes h;
    const AccountHandshakes::Launch l = h.connected("Dune.Fox");
    const accounts::GameIdentity identity = h.service_->get_game_identity(l.account_id);
    const Response r = h.app_->handle("GET", GAME, "/json/vur-01-00/OrvaneLauncher/token",
                                      {{"X-Qrn-Session", l.session}});
    ASSERT_EQ(r.status, 200) << r.body;
    const Value token = json::parse(r.body);
    EXPECT_EQ(token.at("account_id"), Value(identity.veltane_account_id()));
    EXPECT_EQ(token.at("user_id"), Value(identity.veltane_user_id()));
    EXPECT_EQ(token.at("err"), Value(0));
    // Whole seconds are taken from the same clock the application uses, so the expected expiry is
    // exact and needs no tolerance.
    const std::int64_t now =
        std::chrono::floor<std::chrono::seconds>(h.accounts_.clock->now().time_since_epoch()).count();
    // The value is a point in time and not a duration: the current second plus 86,400, one day
    // later.
    EXPECT_EQ(token.at("expires"), Value(now + 86'400));
    const std::string& access = token.at("access_token").as_string();
    EXPECT_TRUE(crypto::is_hex(access, 40, crypto::HexCase::lower));
    // Access and refresh tokens must be two separate values, not one value sent twice.
    EXPECT_NE(access, token.at("refresh_token").as_string());
    // In account mode the route needs a session header; the legacy test below gets its answer
    // without one.
    EXPECT_EQ(h.app_->handle("GET", GAME, "/json/vur-01-00/OrvaneLauncher/token").status, 401);
}

// The launcher-token and user JWT answers of the demo templates, walked by
// python3 for every marker of the captured identity.
TEST(PrivateIdentity, HandshakeAnswersHoldNoCapturedMarker) {
    AccountHandshakes h;
    const AccountHandshakes::Launch l = h.connected("capture_free");
    const Response token =
        h.app_->handle("GET", GAME, "/json/vur-01-00/OrvaneLauncher/token", {{"X-Qrn-Session", l.session}});
    const Response jwt = h.jwt(l, form(l.access_token));
    ASSERT_EQ(token.status, 200);
    ASSERT_EQ(jwt.status, 200);
    // The claims sit base64-encoded inside the JWT answer, where a text search would miss a
    // marker, so they are decoded and searched as a third text.
    const std::string claims = json::to_answer_json(claims_of(json::parse(jwt.body).at("token").as_string()));
    const ContractStore& contracts = h.app_->contracts();
    // The first two arguments are the captured connect and Me answers from which the markers are
    // taken; the list holds the texts to be searched for them.
    const std::vector<std::string> hits = brackmoor::testing::python_identity_marker_hits(
        contracts.get("POST", GAME, "/json/vur-01-00/Quarn_GameClient/connect")->body,
        contracts.get("POST", API, "/v1/Me/me")->body, {token.body, jwt.body, claims});
    // The message calls front() on the vector, which is fine because gtest evaluates it only on
    // failure, when there is at least one hit.
    EXPECT_TRUE(hits.empty()) << hits.front();
}

TEST(LauncherHandshakes, LegacyModeKeepsCapturedClaimsAndTemplates) {
    brackmoor::testing::TempDir dir;
    const devdata::DemoCorpus corpus = devdata::write_demo_corpus(dir / "demo");
    auto clock = std::make_shared<ManualClock>();
    ConstructorArguments a;
    a.clock = clock;
    a.jwt_key = KEY;
    // Legacy mode gets a single inventory state and no account service. The state is opened with
    // the fingerprint of the same corpus that the application loads below.
    a.inventory_state = std::make_shared<state::GameplayState>(dir / "legacy.json",
                                                               ContractStore::load(corpus.root).subject_fingerprint());
    const CompatibilityApplication app(ContractStore::load(corpus.root), std::move(a));
    const std::int64_t now = std::chrono::floor<std::chrono::seconds>(clock->now().time_since_epoch()).count();

    // Neither a session header nor a readable token is sent, and the legacy answer still carries a
    // JWT.
    const Value jwt = json::parse(app.handle("POST", GAME, "/v1/user/jwt", {}, "anything").body);
    const Value claims = claims_of(jwt.at("token").as_string());
    EXPECT_EQ(claims.at("brackmoor_veltane_id"), Value(std::to_string(devdata::DEMO_SUBJECT_ID)));
    // The issuer comes from the captured token, while account mode answers with its own issuer
    // name.
    EXPECT_EQ(claims.at("iss"), Value("brackmoor-veltane-capture"));
    EXPECT_EQ(claims.at("ip"), Value("127.0.0.1"));
    // Identity claims are kept from the capture, but the times are set from the clock, with the
    // same 1,800 seconds of life as in account mode.
    EXPECT_EQ(claims.at("iat"), Value(now));
    EXPECT_EQ(claims.at("nbf"), Value(now));
    EXPECT_EQ(claims.at("exp"), Value(now + 1'800));
    EXPECT_NE(claims.at("jti"), Value("9f0c2b1e-4d3a-4b5c-8e7f-0a1b2c3d4e5f"));

    // The captured launcher numbers stay; the tokens are fresh.
    const Value token = json::parse(app.handle("GET", GAME, "/json/vur-01-00/OrvaneLauncher/token").body);
    EXPECT_EQ(token.at("user_id"), Value(devdata::DEMO_SUBJECT_ID));
    // The captured answer is read from the application's own contract store, so the comparison
    // uses the template that was actually served from.
    const Value captured = json::parse(app.contracts().get("GET", GAME, "/json/vur-01-00/OrvaneLauncher/token")->body);
    EXPECT_NE(token.at("access_token"), captured.at("access_token"));

    const Response start = app.handle("POST", API, "/v1/Launch/start");
    ASSERT_EQ(start.status, 200);
    const Value launch = json::parse(start.body);
    EXPECT_EQ(launch.at("status"), Value("ok"));
    EXPECT_TRUE(crypto::is_hex(launch.at("session").as_string(), 40));
    EXPECT_NE(launch.at("session"), captured.at("access_token"));
}

// Legacy single-subject mode remembers the session its launch start
// answered, so that session's heartbeats may move placed world items.
TEST(LauncherHandshakes, LegacyLaunchStartSessionCarriesPlacements) {
    brackmoor::testing::TempDir dir;
    const devdata::DemoCorpus corpus = devdata::write_demo_corpus(dir / "demo");
    ConstructorArguments a;
    // The test keeps its own pointer to the state so that it can read the revision after each
    // request.
    auto state = std::make_shared<state::GameplayState>(dir / "legacy.json",
                                                        ContractStore::load(corpus.root).subject_fingerprint());
    a.inventory_state = state;
    const CompatibilityApplication app(ContractStore::load(corpus.root), std::move(a));
    const std::string heartbeat = "/json/vur-01-00/Quarn_GameClient/heartbeat";
    const std::string turn_the_tent =
        R"({"events":[{"event":25,"item":")" + std::to_string(devdata::DEMO_PLACED_TENT_GUID) +
        R"(","position_x":10,"position_y":2,"position_z":3,"direction_x":0,"direction_y":1000,"direction_z":0}]})";
    const HeaderList json_type = {{"Content-Type", "application/json"}};

    // This session is well formed but was not issued by any launch start, so the heartbeat is
    // refused and the revision must stay 0.
    HeaderList stranger = json_type;
    stranger.emplace_back("X-Qrn-Session", std::string(40, 'a'));
    EXPECT_EQ(app.handle("POST", GAME, heartbeat, stranger, turn_the_tent).status, 400);
    EXPECT_EQ(state->revision(), 0);

    const Response start = app.handle("POST", API, "/v1/Launch/start");
    ASSERT_EQ(start.status, 200);
    // The body is the same as the stranger's; the session from the launch start is the one
    // difference, so it alone explains why the move is accepted.
    HeaderList launched = json_type;
    launched.emplace_back("X-Qrn-Session", json::parse(start.body).at("session").as_string());
    const Response placed = app.handle("POST", GAME, heartbeat, launched, turn_the_tent);
    EXPECT_EQ(placed.status, 200) << placed.body;
    // One accepted placement moves the revision from 0 to 1, a single write.
    EXPECT_EQ(state->revision(), 1);
}

TEST(LauncherHandshakes, CapturedClaimsFallBackToTheLegacyDefaults) {
    const Value defaults = json::Object{{"brackmoor_veltane_id", "local"}, {"iss", "brackmoor-veltane-compat"}};
    const std::string object = base64::url_encode("{\"sub\":\"x\"}");
    const std::string array = base64::url_encode("[1]");
    struct Case {
        Value token;
        Value claims;
    };
    // Claims are used when the token is a string of exactly three segments whose middle one
    // decodes to a JSON object. They are then returned as they stand, with no defaults merged in:
    // {"sub":"x"} stays a single member. An array, bad base64, two or four segments, a number and
    // null give the full defaults.
    const Case cases[] = {
        {Value("h." + object + ".s"), json::Object{{"sub", "x"}}},
        {Value("h." + array + ".s"), defaults},
        {Value("h.%%%.s"), defaults},
        {Value("h." + object), defaults},
        {Value("h." + object + ".s.t"), defaults},
        {Value(12), defaults},
        {Value(), defaults},
    };
    for (const Case& c : cases) EXPECT_EQ(captured_jwt_claims(c.token), c.claims) << json::to_compact_json(c.token);
}

TEST(LauncherHandshakes, SignerKeys) {
    const Value claims = json::Object{{"iat", 1}, {"jti", "x"}};
    // Two signers built without a key sign the same claims differently, so each has a key of its
    // own and tokens from one do not verify with another.
    EXPECT_NE(JwtSigner().sign(claims), JwtSigner().sign(claims));
    // With a given key the signature depends on nothing else, so separate signers agree.
    EXPECT_EQ(JwtSigner(KEY).sign(claims), JwtSigner(KEY).sign(claims));
    // The printable form must leave the key out, so that it cannot leak through a log or test
    // message.
    EXPECT_EQ(JwtSigner(KEY).to_string(), "JwtSigner(<redacted>)");
    // Non-ASCII claims are escaped, so the segment is pure ASCII JSON.
    EXPECT_EQ(base64url_decode(base64url_json(json::Object{{"n", "\xc3\xa9"}})), "{\"n\":\"\\u00e9\"}");
}

TEST(LauncherHandshakes, LaunchStartRefusesAMalformedSessionValue) {
    brackmoor::testing::TempDir dir;
    const devdata::DemoCorpus corpus = devdata::write_demo_corpus(dir / "demo");
    ConstructorArguments a;
    // Returns two characters per requested byte, as real hex would: 20 bytes give 40 characters.
    // The length is right and the letter z is not a hex digit, so the refusal must come from
    // checking the characters.
    a.token_hex = [](std::size_t n) { return std::string(2 * n, 'z'); };
    a.inventory_state = std::make_shared<state::GameplayState>(dir / "legacy.json",
                                                               ContractStore::load(corpus.root).subject_fingerprint());
    const CompatibilityApplication app(ContractStore::load(corpus.root), std::move(a));
    const Response r = app.handle("POST", API, "/v1/Launch/start");
    // The bad value was produced on the server's side, so the caller gets 503 and a general error,
    // not a session it could not use later.
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "{\"error\":\"contract_unavailable\"}");
}

}  // namespace
}  // namespace brackmoor::server
