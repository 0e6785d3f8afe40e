// Which captured responses a private account may be replayed: the
// fail-closed GET test, the application cache token (python3's hashlib as
// the oracle) and the reviewed replays against their pins.
#include "server/app/replay_safety.hpp"

#include <gtest/gtest.h>

#include "common/json_oracle.hpp"
#include "server/corpus_fixture.hpp"
#include "devdata/corpus_writer.hpp"
#include "server/accounts/fixtures.hpp"
#include "server/composition/application.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/gameplay_state.hpp"

namespace brackmoor::server {
namespace {

using devdata::CapturedFlow;

const std::string API = "https://api.brackmoor.test";
// Seventeen top-level keys; the refusal table cuts season out and expects sixteen to be refused.
// The Python oracle hashes this same text, so its exact bytes matter and not only its meaning as
// JSON.
const std::string CATALOG =
    R"({"items":[],"ranks":[],"locale":{},"season":1,"bundles":[],"species":[],"missions":[],"reserves":[],)"
    R"("locations":[],"tutorials":[],"categories":[],"dog_skills":[],"achievements":[],"collectables":[],)"
    R"("featured_items":[],"mission_groups":[],"achievement_categories":[]})";

// Turns a refusal into a comparable string: the sentence of a CommunityReplaySafetyError, or the
// empty string when f returns normally. An expected "" therefore means accepted. Exceptions of
// other types are not caught and fail the calling test.
template <class F>
std::string refusal(F&& f) {
    try {
        f();
    } catch (const CommunityReplaySafetyError& e) {
        return e.what();
    }
    return "";
}

// A corpus of a Me/me subject and the given flows, loaded.
struct SmallCorpus {
    // flows is taken by value because the body inserts into it and edits its entries. writer is
    // built from dir, which works only while dir is declared before it: members are initialised in
    // declaration order.
    explicit SmallCorpus(std::vector<CapturedFlow> flows) : writer(dir / "root") {
        std::int64_t sequence = 0;
        flows.insert(flows.begin(), testing::me_flow(0));
        // The connect bodies further down repeat this identity as user_id 77 and handle fixture,
        // so the values have to change together for the capture to keep describing one subject.
        flows.front().response_body = R"({"id":77,"uuid":"","avatar":"","handle":"fixture","hostname":"fixture"})";
        for (CapturedFlow& f : flows) {
            // Numbers run from 1 in list order: the Me/me flow put in front gets 1 in place of its
            // 0, and the caller's first flow gets 2.
            f.sequence = ++sequence;
            // post() leaves the request body unset, so such flows get an empty JSON object here. A
            // body given by the caller is kept, and GET flows stay without one.
            if (f.method == "POST" && !f.request_body) f.request_body = std::string("{}");
            writer.add(f);
        }
        writer.write_manifest();
    }
    ContractStore load() const { return ContractStore::load(writer.root()); }

    brackmoor::testing::TempDir dir;
    devdata::CorpusWriter writer;
};

CapturedFlow post(const std::string& path, std::string body, devdata::HeaderPairs headers = {{"Content-Type",
                                                                                             "application/json"}}) {
    return {.method = "POST", .url = API + path, .response_body = std::move(body), .response_headers = std::move(headers)};
}

TEST(ReplaySafety, CapturedGetFailClosedTable) {
    struct Case {
        const char* method;
        HostRole host;
        std::string path;
        bool fails_closed;
    };
    // Numeric lodge ids are bounded by length: 19 digits pass, while 20 digits and an empty id
    // fail closed. Splash names pass in lower case, but a capital or an empty stem fails. The rule
    // concerns GET alone: /game/user/loadout fails closed for GET and not for OPTIONS.
    const Case cases[] = {
        {"GET", HostRole::engine_api, "/gameengine/trophylodge/lodge/1", false},
        {"GET", HostRole::engine_api, "/gameengine/trophylodge/lodge/1234567890123456789", false},
        {"GET", HostRole::engine_api, "/gameengine/trophylodge/lodge/12345678901234567890", true},
        {"GET", HostRole::engine_api, "/gameengine/trophylodge/lodge/", true},
        {"GET", HostRole::engine_api, "/gameengine/trophylodge/slot/weapon", false},
        {"GET", HostRole::engine_api, "/gameengine/trophylodge/Animal", true},
        {"GET", HostRole::engine_api, "/game/user/loadout", true},
        {"GET", HostRole::photo, "/splashes/marsh-1_a.png", false},
        {"GET", HostRole::photo, "/splashes/Marsh.png", true},
        {"GET", HostRole::photo, "/splashes/.png", true},
        {"GET", HostRole::avatar, "/doc_64.jpg", false},
        {"GET", HostRole::avatar, "/avatars/12.png", true},
        {"GET", HostRole::api, "/v1/Application/application", true},
        {"GET", HostRole::web, "/", true},
        {"GET", HostRole::news, "/api/get_recent_posts", true},
        {"GET", HostRole::static_content, "/launcher/field-guide.html", false},
        {"POST", HostRole::api, "/v1/Me/me", false},
        {"OPTIONS", HostRole::engine_api, "/game/user/loadout", false},
    };
    const FirstPartyHosts& hosts = FirstPartyHosts::defaults();
    for (const Case& c : cases) {
        EXPECT_EQ(community_captured_get_must_fail_closed(c.method, hosts.host(c.host), c.path), c.fails_closed)
            << c.method << " " << c.path;
    }
}

// The token is derived from the catalogue body: SHA-256 over a fixed tag, ending in a NUL byte,
// followed by the raw digest of the body, cut to the first 32 hex digits. The captured token must
// be present and well formed, in either letter case, but its value does not enter the expected
// result.
TEST(ReplaySafety, CacheTokenEqualsPythonHashlib) {
    const SmallCorpus corpus({post("/v1/Application/application", CATALOG),
                              post("/v1/Application/application_token", R"({"token":"0123456789ABCDEF0123456789abcdef"})")});
    const std::vector<std::string> oracle = brackmoor::testing::run_python(R"PY(
import hashlib, sys
body = open(sys.argv[1], "rb").read()
tag = b"brackmoor-veltane-community-application-cache/v1\0"
print(hashlib.sha256(tag + hashlib.sha256(body).digest()).hexdigest()[:32])
)PY",
                                                                           CATALOG);
    ASSERT_EQ(oracle.size(), 1u);
    EXPECT_EQ(derive_community_application_cache_token(corpus.load()), oracle[0]);
}

// Each case spoils one piece of evidence. A wrong shape is invalid, a missing or empty response is
// unavailable, and a repeated key is refused with the sentence for bad JSON.
TEST(ReplaySafety, CacheTokenEvidenceRefusals) {
    const std::string invalid = "application cache-token evidence is invalid";
    struct Case {
        const char* name;
        std::vector<CapturedFlow> flows;
        std::string sentence;
    };
    const auto token = [](std::string body) { return post("/v1/Application/application_token", std::move(body)); };
    const auto catalog = [](std::string body) { return post("/v1/Application/application", std::move(body)); };
    const std::string t32 = "\"0123456789abcdef0123456789abcdef\"";
    std::string sixteen = CATALOG;
    // Removes the 11 characters of "season":1, with the trailing comma, so the text stays valid
    // JSON and the row tests the missing key, not a syntax error.
    sixteen.replace(sixteen.find("\"season\":1,"), 11, "");
    const Case cases[] = {
        {"a second key", {catalog(CATALOG), token("{\"token\":" + t32 + ",\"x\":1}")}, invalid},
        {"31 digits", {catalog(CATALOG), token(R"({"token":"0123456789abcdef0123456789abcde"})")}, invalid},
        {"16 catalogue keys", {catalog(sixteen), token("{\"token\":" + t32 + "}")}, invalid},
        {"no token response", {catalog(CATALOG)}, "application cache-token evidence is unavailable"},
        {"an empty catalogue", {catalog(""), token("{\"token\":" + t32 + "}")},
         "application cache-token evidence is unavailable"},
        {"a repeated key", {catalog(CATALOG), token("{\"token\":" + t32 + ",\"token\":" + t32 + "}")},
         "community replay JSON evidence is invalid"},
    };
    for (const Case& c : cases) {
        const SmallCorpus corpus(c.flows);
        EXPECT_EQ(refusal([&] { derive_community_application_cache_token(corpus.load()); }), c.sentence) << c.name;
    }
}

TEST(ReplaySafety, HeaderDigestEqualsPython) {
    const HeaderList headers = {{"Content-Type", "application/json"}, {"X-Note", "caf\xc3\xa9 \"q\" \\ \t"}};
    const std::vector<std::string> oracle = brackmoor::testing::run_python(R"PY(
import hashlib, json, sys
headers = [["Content-Type", "application/json"], ["X-Note", "caf\u00e9 \"q\" \\ \t"]]
text = json.dumps(headers, separators=(",", ":"), ensure_ascii=False)
print(hashlib.sha256(text.encode("utf-8")).hexdigest().upper())
)PY",
                                                                           "");
    ASSERT_EQ(oracle.size(), 1u);
    EXPECT_EQ(reviewed_replay_headers_sha256(headers), oracle[0]);
}

TEST(ReplaySafety, ReviewedReplaysAgainstTheirPins) {
    const devdata::HeaderPairs headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}};
    const SmallCorpus reviewed({post("/v1/Splash/list_active", "[1,2]", headers),
                                post("/v1/Sidebar_Counter/getTemplate", "{}", headers)});
    const ContractStore store = reviewed.load();
    ReviewedReplayPins pins;
    // Pins are stored by position in REVIEWED_ACCOUNT_SAFE_REPLAYS: 3 is the Splash route and 2
    // the Sidebar_Counter one. Reordering that array would attach these contracts to the wrong
    // routes.
    pins.set(3, reviewed_replay_contract_of(*store.get("POST", "api.brackmoor.test", "/v1/Splash/list_active")));
    pins.set(2, reviewed_replay_contract_of(*store.get("POST", "api.brackmoor.test", "/v1/Sidebar_Counter/getTemplate")));
    EXPECT_EQ(refusal([&] { validate_present_reviewed_account_safe_replays(store, pins); }), "");

    struct Case {
        const char* name;
        std::vector<CapturedFlow> flows;
        std::string sentence;
    };
    // The pins describe the corpus above, so "[1,3]" differs from the pinned "[1,2]" by one byte.
    // Swapping two headers changes their digest although names and values stay the same. A
    // reviewed route that is present needs a pin; absent ones are passed over, which is why the
    // last case is accepted.
    const Case cases[] = {
        {"one body byte", {post("/v1/Splash/list_active", "[1,3]", headers), post("/v1/Sidebar_Counter/getTemplate", "{}", headers)},
         "a reviewed community replay body changed"},
        {"header order",
         {post("/v1/Splash/list_active", "[1,2]", {headers[1], headers[0]}),
          post("/v1/Sidebar_Counter/getTemplate", "{}", headers)},
         "reviewed community replay headers changed"},
        {"a route without a pin",
         {post("/v1/Splash/list_active", "[1,2]", headers), post("/v1/Sidebar_Counter/getTemplate", "{}", headers),
          post("/v1/Application/client_application", "{}", headers)},
         "a reviewed community replay pin is unavailable"},
        {"none of the six", {post("/v1/Other/route", "{}", headers)}, ""},
    };
    for (const Case& c : cases) {
        const SmallCorpus corpus(c.flows);
        EXPECT_EQ(refusal([&] { validate_present_reviewed_account_safe_replays(corpus.load(), pins); }), c.sentence)
            << c.name;
    }
    ReviewedReplayPins other_status = pins;
    // Only the status differs; both digests still match. The refusal speaks of an unavailable
    // response and not of a changed body, so a response with the wrong status counts as none.
    ReviewedReplayContract moved = *pins.pin(3);
    moved.status = 201;
    other_status.set(3, moved);
    EXPECT_EQ(refusal([&] { validate_present_reviewed_account_safe_replays(store, other_status); }),
              "a reviewed community replay response is unavailable");

    // The audit form: the inventory must be exactly the six, all present.
    std::vector<ContractKey> six;
    for (const ReplayRoute& r : REVIEWED_ACCOUNT_SAFE_REPLAYS) {
        six.push_back({std::string(r.method), store.hosts().host(r.host), std::string(r.path)});
    }
    // The pins are incomplete here too, so getting the inventory sentence for five keys shows that
    // the inventory is compared before the pins.
    EXPECT_EQ(refusal([&] { validate_reviewed_account_safe_replays(store, pins, {six.begin(), six.end() - 1}); }),
              "community generic replay inventory needs review");
    // The full inventory passes, and the check then stops at the pins because only positions 2 and
    // 3 were set.
    EXPECT_EQ(refusal([&] { validate_reviewed_account_safe_replays(store, pins, six); }),
              "a reviewed community replay pin is unavailable");
}

TEST(ReplaySafety, PinsFileRefusals) {
    const std::string digest(64, 'A');
    const auto row = [&](const std::string& path, const std::string& extra = "") {
        return R"({"method":"POST","host":"api","path":")" + path + R"(","status":200,"body_sha256":")" + digest +
               R"(","headers_sha256":")" + digest + "\"" + extra + "}";
    };
    const auto file = [](const std::string& rows) {
        return R"({"schema":"brackmoor-veltane-reviewed-replays/v1","routes":[)" + rows + "]}";
    };
    const ReviewedReplayPins pins = ReviewedReplayPins::parse(file(row("/v1/Splash/list_active")));
    ASSERT_NE(pins.pin(3), nullptr);
    EXPECT_EQ(pins.pin(3)->body_sha256, digest);
    // A file may pin fewer than the six routes; a position without a row gives a null pointer.
    EXPECT_EQ(pins.pin(0), nullptr);
    // In order: the same route twice, a path in the wrong case, an extra member, another schema, a
    // digest in lower case, no schema, and an array in place of the object. They share one
    // sentence, so the text is printed on failure to tell them apart.
    const std::string bad[] = {
        file(row("/v1/Splash/list_active") + "," + row("/v1/Splash/list_active")),
        file(row("/v1/splash/list_active")),
        file(row("/v1/Splash/list_active", ",\"x\":1")),
        R"({"schema":"other","routes":[]})",
        file(R"({"method":"POST","host":"api","path":"/v1/Splash/list_active","status":200,"body_sha256":")" +
             std::string(64, 'a') + R"(","headers_sha256":")" + digest + "\"}"),
        "{\"routes\":[]}",
        "[]",
    };
    for (const std::string& text : bad) {
        EXPECT_EQ(refusal([&] { ReviewedReplayPins::parse(text); }), "reviewed community replay pins are invalid")
            << text;
    }
}

// The pins are checked while the application is built, so a changed replay stops start-up instead
// of failing at the first request.
TEST(ReplaySafety, ConstructionStopsOnAChangedReviewedReplay) {
    const SmallCorpus corpus({post("/v1/Splash/list_active", "[1,2]"),
                              {.method = "POST", .url = "https://game.brackmoor.test/json/vur-01-00/Quarn_GameClient/connect",
                               .response_body = R"({"account":{"handle":"fixture","user_id":77,"hostname":"fixture",)"
                                                R"("account_id":78,"avatar_url":""},"network":{"ip":"","host":77,)"
                                                R"("handle":"fixture","user_id":77},"account_info":{"id":78,)"
                                                R"("uuid":"","email":"","user_id":77,"steam_id":"","facebook_id":null}})",
                               .request_body = std::string("{}")}});
    ReviewedReplayContract pin = reviewed_replay_contract_of(*corpus.load().get("POST", "api.brackmoor.test",
                                                                              "/v1/Splash/list_active"));
    // The replacement always differs from the old digit and is still upper-case hex: A becomes B,
    // anything else becomes A. The pin stays well formed and fails only because it no longer
    // matches.
    pin.body_sha256[0] = pin.body_sha256[0] == 'A' ? 'B' : 'A';
    accounts::testing::ServiceFixture accounts;
    ConstructorArguments a;
    a.account_service = std::move(accounts.service);
    a.account_state_registry = std::make_shared<state::AccountGameplayStateRegistry>(corpus.dir / "state");
    a.reviewed_replays.emplace().set(3, pin);
    try {
        CompatibilityApplication app(corpus.load(), std::move(a));
        ADD_FAILURE() << "constructed";
    } catch (const ApplicationConstructionError& e) {
        // The constructor raises its own error type with a general sentence, not the validator's
        // more exact one about a changed body.
        EXPECT_STREQ(e.what(), "community generic replay boundary is unsafe");
    }
}

// With per-account state, captured GETs that could carry another player's
// data, the blocked routes and the launcher's missing assets answer 404;
// in legacy mode the same capture replays.
TEST(ReplaySafety, CommunityGatesOnlyWithPerAccountState) {
    const std::string game = "https://game.brackmoor.test";
    const SmallCorpus corpus({
        {.method = "GET", .url = API + "/v1/Friends/list", .response_body = "[1]"},
        {.method = "GET", .url = game + "/json/vur-01-00/OrvaneLauncher/initialise/", .response_body = "{}"},
        post("/v1/Sidebar_Counter/count", "[2]"),
        {.method = "POST", .url = game + "/json/vur-01-00/Quarn_GameClient/connect",
         .response_body = R"({"account":{"handle":"fixture","user_id":77,"hostname":"fixture",)"
                          R"("account_id":78,"avatar_url":""},"network":{"ip":"","host":77,)"
                          R"("handle":"fixture","user_id":77},"account_info":{"id":78,)"
                          R"("uuid":"","email":"","user_id":77,"steam_id":"","facebook_id":null}})",
         .request_body = std::string("{}")},
    });
    struct Row {
        const char* method;
        const char* host;
        const char* target;
        int account_status;
    };
    // The third row respells the launcher route in another case and with a doubled slash, and must
    // not slip past the gate. The POST row shows that per-account state does not block captured
    // replays as such.
    const Row rows[] = {
        {"GET", "api.brackmoor.test", "/v1/Friends/list", 404},
        {"GET", "game.brackmoor.test", "/json/vur-01-00/OrvaneLauncher/initialise/", 404},
        {"GET", "game.brackmoor.test", "/JSON/vur-01-00/orvanelauncher/Initialise//", 404},
        {"POST", "api.brackmoor.test", "/v1/Sidebar_Counter/count", 200},
    };

    accounts::testing::ServiceFixture accounts;
    ConstructorArguments per_account;
    per_account.account_service = std::move(accounts.service);
    per_account.account_state_registry = std::make_shared<state::AccountGameplayStateRegistry>(corpus.dir / "state");
    CompatibilityApplication account_mode(corpus.load(), std::move(per_account));

    ConstructorArguments single;
    // This application gets one inventory_state in place of an account service and registry, which
    // selects legacy mode. Its file lies beside the state directory used above, so the two
    // applications share the corpus but no state.
    single.inventory_state =
        std::make_shared<state::GameplayState>(corpus.dir / "legacy.json", corpus.load().subject_fingerprint());
    CompatibilityApplication legacy_mode(corpus.load(), std::move(single));

    for (const Row& row : rows) {
        const Response answer = account_mode.handle(row.method, row.host, row.target);
        EXPECT_EQ(answer.status, row.account_status) << row.target;
        if (row.account_status == 404) {
            EXPECT_EQ(answer.body, R"({"error":"not_found"})") << row.target;
        }
    }
    // The same captures replay here, so the 404 answers above come from the mode and not from a
    // gap in the corpus.
    EXPECT_EQ(legacy_mode.handle("GET", "api.brackmoor.test", "/v1/Friends/list").status, 200);
    EXPECT_EQ(legacy_mode.handle("GET", "game.brackmoor.test", "/json/vur-01-00/OrvaneLauncher/initialise/").status,
              200);
}

}  // namespace
}  // namespace brackmoor::server
