// The gate's one handler for the bridge's page routes, with a real launcher
// store (the mirror) and a loopback service.
#include <gtest/gtest.h>

#include <fstream>

#include "common/clock.hpp"
#include "common/json/reader.hpp"
#include "launcher/accounts/gate_account_reads/bridge_fixture.hpp"
#include "launcher/accounts/gate_profile.hpp"
#include "launcher/accounts/gate_routes/gate_account_routes.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::launcher {
namespace {

using testing::ServiceStandIn;
using json::Value;

// The account id also names the gameplay document, as write_document shows. It and the bearer are
// distinctive enough to search for in the health answer, where neither may appear.
const std::string ACCOUNT = "0123456789abcdef0123456789abcdef";
const std::string BEARER(43, 'b');

// A signed-in hunter with a real store, a bridge and a loopback service. The context holds raw
// pointers to the other members, so a Fixture must stay where it was built and not be copied or
// moved. The bridge's initializer uses service and clock, which therefore have to be declared
// before it.
struct Fixture {
    testing::TempDir dir;
    ServiceStandIn service;
    ManualClock clock;
    std::unique_ptr<AccountReadProxy> bridge = testing::make_bridge(service, &clock);
    LauncherStore store{dir / "launcher-store.json"};
    // Item 5 costs 100 here, while the purchase test has the service charge 250 for five. The two
    // disagree on purpose of the check: a debit of 250 shows that the service's price was mirrored
    // and not 5 x 100.
    Value items = json::parse(R"({"5": {"name": "Fen Rifle", "price": 100}, "6": {"name": "Calls", "price": 5}})");
    // The rank's value path names the species by its define, while the statistics are keyed by id.
    // animal.DEER.ethical_kills thus has to resolve DEER to 3 before it can read the count under
    // "3".
    Value seed = json::parse(R"({"species": [{"id": 3, "define": "DEER", "name": "Marsh Stag"}], "items": [],
                                 "collectables": [], "ranks": {"a": {"id": 1, "ranks": [{"id": 11, "value": "animal.DEER.ethical_kills"}]}}})");
    ServiceUserIds user_ids;
    GateAccountContext context;
    Value account;

    Fixture() {
        store.register_account("Hunter", "pw");
        // The link takes whole seconds, hence the division of microseconds by a million. The time
        // is the real one; the ManualClock drives only the bridge.
        const std::int64_t now = unix_microseconds(std::chrono::system_clock::now()) / 1'000'000;
        store.link_compat("hunter", ACCOUNT, "hunter", std::nullopt, BEARER, now, std::string(43, 'r'), now);
        // This is a copy of the record as it stood at sign-in. Later changes in the store do not
        // reach it, so a test that needs them reads ledger() or resolves a new session.
        account = *store.resolve_authoritative_session(store.issue_session("hunter"));
        context.bridge = bridge.get();
        context.store = &store;
        context.account_state_dir = dir.path();
        context.service_user_ids = &user_ids;
        context.catalogue_seed = &seed;
        context.catalogue_items = &items;
        // Item 6 is listed twice, which means two of it: the ledger must count repeats instead of
        // treating the list as a set. An id other than 5001 has no known members.
        context.bundle_members = [](std::string_view id) -> std::optional<Value> {
            if (id == "5001") return json::parse("[5, 6, 6]");
            return std::nullopt;
        };
    }

    // The request is always made as the signed-in hunter; tests for a signed-out page call the
    // handler directly with a null account. An empty optional means the handler leaves the route
    // to the gate, which is why tests assert the answer before using it.
    std::optional<GatePageResponse> call(std::string method, std::string path, std::string body = "") {
        GatePageRequest request;
        request.method = std::move(method);
        request.path = std::move(path);
        request.body = std::move(body);
        return handle_gate_account_route(context, request, &account).response;
    }
    Value ledger() { return *store.get_by_key("hunter"); }

    // The service knows the hunter by an id other than the launcher's own.
    std::string own_user_id() {
        // Adding one guarantees that the service's id differs from the launcher's, so a mix-up of
        // the two shows. The digits are spliced in without quotes, which makes selfUserId a JSON
        // number.
        const std::string id = std::to_string(account.at("id").as_int64() + 1);
        service.set_json("/v1/Me/friends", 200,
                         R"({"friends": [], "requests": [], "pending": [], "selfHandle": "hunter", "selfUserId": )" +
                             id + "}");
        return id;
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next route reads it. Writing again replaces the earlier document.
    void write_document(const std::string& text) { std::ofstream(dir / (ACCOUNT + ".json")) << text; }
};

// Two hunts of the hunter's own document, with one harvest each.
const std::string TWO_HUNTS = R"({"domains": {
    "harvest": {"records": {"fa:1": {"result": {"kill_id": 11, "score": 5.5}, "pending": false},
                            "fb:1": {"result": {"kill_id": 22, "score": 7.5}, "pending": false}}},
    "harvestScores": {"records": [{"killId": 11, "baseSpeciesId": 3, "at": 100},
                                  {"killId": 22, "baseSpeciesId": 3, "at": 200}]}}})";

// The document's order is kept, so comparing with a literal list checks both which kills were
// chosen and that no others came along.
std::vector<std::int64_t> kill_ids(const Value& expedition) {
    std::vector<std::int64_t> out;
    for (const Value& kill : expedition.at("kills").as_array()) out.push_back(kill.at("id").as_int64());
    return out;
}

TEST(GateAccountRoutes, PurchasesMirrorOnlyWhenDelivered) {
    Fixture f;
    // Without the linked bearer in the session record the bridge could not mint, and the purchases
    // below would fail for a reason that has nothing to do with them.
    ASSERT_EQ(f.account.at("compat").at("session_token"), Value(BEARER));
    f.service.set_json("/v1/Inventory/buy", 500, "{}");
    auto answer = f.call("POST", "/v1/Inventory/buy", "item_id=5&amount=5&wallet=GOLD&oauth_access_token=tok");
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::parse(answer->body), json::parse(R"({"success": false})"));
    // A 500 from the service leaves the opening balance of 1000 and an empty purchase list: the
    // mirror is written only after the service has confirmed.
    EXPECT_EQ(f.ledger().at("wallet").at("ems"), Value(1000.0));
    EXPECT_TRUE(f.ledger().at("purchases").as_array().empty());

    f.service.set_json("/v1/Inventory/buy", 200, R"({"price": 250, "success": true})");
    answer = f.call("POST", "/v1/Inventory/buy", "item_id=5&amount=5&wallet=GOLD&oauth_access_token=tok");
    EXPECT_EQ(json::parse(answer->body), json::parse(R"({"success": true, "price": 250})"));
    Value ledger = f.ledger();
    EXPECT_EQ(ledger.at("wallet").at("ems"), Value(750.0));  // the total, once: unit 50 x 5
    EXPECT_EQ(ledger.at("items").at("5").at(0), Value(5));
    EXPECT_EQ(ledger.at("purchases").at(0).at("price"), Value(250.0));
    // The loop covers the failed and the delivered attempt alike. The form goes on with its fields
    // in order, but the page's oauth_access_token must be taken out before it leaves the gate.
    for (const auto& r : f.service.requests()) {
        if (r.target == "/v1/Inventory/buy") {
            EXPECT_EQ(r.body, "item_id=5&amount=5&wallet=GOLD");
        }
    }

    f.service.set_json("/v1/Inventory/buyBundle", 200, R"({"price": 30, "success": true})");
    answer = f.call("POST", "/v1/Inventory/buyBundle", "bundle_id=5001");
    EXPECT_EQ(json::parse(answer->body).at("success"), Value(true));
    ledger = f.ledger();
    // 750 less the bundle's 30 is 720. The members 5, 6, 6 are credited one by one, which gives
    // two of item 6.
    EXPECT_EQ(ledger.at("wallet").at("ems"), Value(720.0));
    EXPECT_EQ(ledger.at("items").at("6").at(0), Value(2));

    // A refused form is never sent and debits nothing.
    const auto sent = f.service.requests().size();
    // The form names item_id twice, so it is not clear what is being bought. The count is taken
    // over all requests, not just this route, so even a mint or a retry would show.
    answer = f.call("POST", "/v1/Inventory/buy", "item_id=5&item_id=6");
    EXPECT_EQ(json::parse(answer->body).at("success"), Value(false));
    EXPECT_EQ(f.service.requests().size(), sent);
    EXPECT_EQ(f.ledger().at("wallet").at("ems"), Value(720.0));
}

TEST(GateAccountRoutes, ReadsProfilesForwardsAndHealth) {
    Fixture f;
    // Me/me with the service down: the launcher's own stub.
    f.service.set_json("/v1/Me/me", 500, "{}");
    auto answer = f.call("POST", "/v1/Me/me");
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::parse(answer->body), LauncherStore::me_fields(f.account));

    // Achievement/stats falls back to the gameplay document.
    std::ofstream(f.dir / (ACCOUNT + ".json"))
        << R"({"domains": {"progression": {"unlocks": [{"id": 4, "threshold": 1, "at": 10}]},
                          "harvest": {"records": {"fp:1": {"result": {"kill_id": 1, "score": 5.5}, "pending": false}}}}})";
    f.service.set_json("/v1/Achievement/stats", 500, "{}");
    answer = f.call("POST", "/v1/Achievement/stats");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(json::parse(answer->body).is_array());

    answer = f.call("GET", std::string(gate_profile::HUNT_HISTORY_PATH));
    // The total comes from the single harvest record in the document written above. Kill 99 is not
    // in that document, so its page is a 404 and not an empty harvest.
    EXPECT_EQ(json::parse(answer->body).at("totals").at("harvests"), Value(1));
    EXPECT_EQ(f.call("GET", "/game/user/harvest/99")->status, 404);

    const std::string own = f.own_user_id();
    // The count is compared before and after because the own profile must be built by the gate,
    // without asking the service.
    const auto before = f.service.count("/game/user/" + own + "/profile");
    answer = f.call("GET", "/game/user/" + own + "/profile");
    EXPECT_EQ(answer->headers.at(0).second, std::string(gate_profile::USER_PROFILE_CONTENT_TYPE));
    EXPECT_EQ(f.service.count("/game/user/" + own + "/profile"), before);
    f.service.set_json("/v1/Statistics/total", 200,
                       R"({"data": {"animal": {"3": {"ethical_kills": 4}}, "weapon": {}, "collectables": {}, "daily_missions": {}}})");
    answer = f.call("GET", "/game/user/" + own + "/ranks");
    // Rank 11 asks for animal.DEER.ethical_kills. The seed gives DEER the id 3, and the service's
    // statistics hold 4 ethical kills under "3", hence the value 4.
    EXPECT_EQ(json::parse(answer->body), json::parse(R"([{"category_id": 1, "id": 11, "value": 4}])"));

    // User 42 is not the hunter, so the answer is the service's own, passed on byte for byte. A
    // forward keeps the status too: the 409 of Friend/add reaches the page as it is.
    f.service.set_json("/game/user/42/ranks", 200, "[1]");
    answer = f.call("GET", "/game/user/42/ranks");
    EXPECT_EQ(answer->body, "[1]");
    f.service.set_json("/v1/Friend/add", 409, "{}");
    EXPECT_EQ(f.call("POST", "/v1/Friend/add", "id=3")->status, 409);

    answer = f.call("POST", "/v1/Public_user/getByHostname", "hostname=hunter");
    EXPECT_EQ(json::parse(answer->body).at("handle"), Value("Hunter"));

    answer = f.call("GET", "/_bridge/health");
    const Value health = json::parse(answer->body);
    EXPECT_EQ(health.at("enabled"), Value(true));
    // Me/me and Achievement/stats were made to fail earlier in this test, and health still reports
    // the service as degraded after later calls succeeded.
    EXPECT_EQ(health.at("degraded"), Value(true));
    EXPECT_EQ(answer->body.find(ACCOUNT), std::string::npos);
    EXPECT_EQ(answer->body.find(BEARER), std::string::npos);

    // Logout forgets and revokes the bridge's session.
    gate_account_signed_out(*f.bridge, f.account);
    EXPECT_EQ(f.service.count("/vessaline/v1/launch/revoke"), 1);
    // Signing out clears the route records along with the session, so the list is empty again, not
    // merely healthy.
    EXPECT_EQ(json::parse(f.call("GET", "/_bridge/health")->body).at("routes"), Value(json::Array{}));
}

// The own model carries the id the service knows (what the page posts back
// as user_id), never the launcher's record id; the gate answers for the own
// id only, from the hunter's own document, when the page names that id.
TEST(GateAccountRoutes, OwnProfileIsKeyedOnTheServiceUserId) {
    Fixture f;
    const std::string local = f.account.at("id").integer_text();
    const std::string own = f.own_user_id();
    f.write_document(TWO_HUNTS);

    auto answer = f.call("POST", "/v1/Public_user/getByHostname", "hostname=hunter");
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::parse(answer->body).at("id").integer_text(), own) << answer->body;
    // Asked once, then remembered for the linked account.
    EXPECT_EQ(json::parse(f.call("POST", "/v1/Public_user/getByHostname", "hostname=Hunter")->body).at("id").integer_text(),
              own);
    EXPECT_EQ(f.service.count("/v1/Me/friends"), 1);

    // The launcher's local id names someone else at the service: forwarded.
    f.service.set_json("/game/user/" + local + "/profile", 200,
                       R"({"ribbon": "", "background": "", "hunterscore": 9, "earned_achievements": 0})");
    // The launcher's id is one less than the service's and looks just as plausible in a path. The
    // score of 9 exists only in the scripted answer, so seeing it proves that the request was
    // forwarded.
    answer = f.call("GET", "/game/user/" + local + "/profile");
    EXPECT_EQ(json::parse(answer->body).at("hunterscore"), Value(9));
    EXPECT_EQ(f.service.count("/game/user/" + local + "/profile"), 1);

    // The service fails the expedition: the own document answers for the own
    // id (latest hunt, or the one the page names), never for another id.
    f.service.set_json("/v1/Public_user/expedition", 500, "{}");
    const auto expedition = [&](const std::string& form) { return f.call("POST", "/v1/Public_user/expedition", form); };
    answer = expedition("user_id=" + own);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    // Without an expedition_id the latest hunt answers: kill 22 was made at 200, kill 11 at 100.
    // Hunts are numbered from 1 with the oldest first, so expedition_id=1 picks kill 11.
    EXPECT_EQ(kill_ids(json::parse(answer->body)), std::vector<std::int64_t>{22});
    EXPECT_EQ(kill_ids(json::parse(expedition("user_id=" + own + "&expedition_id=1")->body)),
              std::vector<std::int64_t>{11});
    struct Refused {
        std::string form;
        int status;
    };
    // The own document answers only when the form has exactly one user_id whose text equals the
    // own id. The launcher's id, no id, a leading zero, a repeated field and an undecodable value
    // all get the service's 500 instead.
    for (const Refused& row : std::vector<Refused>{{"user_id=" + local, 500},
                                                   {"hostname=hunter", 500},
                                                   {"user_id=0" + own, 500},
                                                   {"user_id=" + own + "&user_id=" + own, 500},
                                                   {"user_id=%ff", 500}}) {
        EXPECT_EQ(expedition(row.form)->status, row.status) << row.form;
    }
    // The user is right but no such hunt exists: the document holds two, so 9 is too high, 0 and
    // -1 are too low and abc is no number. The answer is an empty expedition with status 200, not
    // the service's failure and not the latest hunt.
    for (const std::string named : {"9", "abc", "-1", "0"}) {
        answer = expedition("user_id=" + own + "&expedition_id=" + named);
        EXPECT_EQ(answer->status, 200) << named;
        EXPECT_TRUE(json::parse(answer->body).at("expedition").is_null()) << named;
        EXPECT_TRUE(json::parse(answer->body).at("kills").as_array().empty()) << named;
    }
}

TEST(GateAccountRoutes, UnknownServiceUserIdIsZero) {
    Fixture f;
    f.service.set_json("/v1/Me/friends", 503, "{}");
    const auto answer = f.call("POST", "/v1/Public_user/getByHostname", "hostname=hunter");
    ASSERT_TRUE(answer);
    // Zero tells the page that the id is unknown. The launcher's own id must not fill the gap,
    // since at the service it belongs to someone else.
    EXPECT_EQ(json::parse(answer->body).at("id"), Value(0));
    // Not remembered: asked again at the next need.
    f.call("POST", "/v1/Public_user/getByHostname", "hostname=hunter");
    EXPECT_EQ(f.service.count("/v1/Me/friends"), 2);
    // The page then posts 0, which is nobody's own id.
    f.service.set_json("/v1/Public_user/expedition", 500, "{}");
    EXPECT_EQ(f.call("POST", "/v1/Public_user/expedition", "user_id=0")->status, 500);
}

// Read routes without a body and without a stub: the route's empty shape.
TEST(GateAccountRoutes, ReadOutageAnswersEmptyShapes) {
    Fixture f;
    // empty is the body the page must get when the service is down and no earlier good answer
    // exists. Its form depends on the full path: the antlers list for all is an array, the one for
    // a single id an object with a total.
    struct Row {
        std::string method, path, empty;
    };
    const std::vector<Row> rows = {
        {"POST", "/v1/Mission/missions", R"({"active": []})"},
        {"POST", "/v1/Statistics/total",
         R"({"data": {"animal": {}, "weapon": {}, "collectables": {}, "daily_missions": {}}})"},
        {"POST", "/v1/Expedition/list", R"({"expeditions": []})"},
        {"POST", "/v1/Membership/get_type", "{}"},
        {"POST", "/v1/Page_content/leaderboards_all", "[]"},
        {"POST", "/v1/Page_content/leaderboard_details", R"({"total": 0, "records": []})"},
        {"POST", "/v1/Leaderboard/current_personal", "[]"},
        {"POST", "/v1/Page_content/hunterscores", R"({"total": 0, "records": [], "position": null})"},
        {"POST", "/v1/Page_content/leaderboards_hall_of_fame", "[]"},
        {"POST", "/v1/Page_content/minigames_list", R"({"total": 0, "records": []})"},
        {"GET", "/game/user/leaderboards/antlers/single/all", "[]"},
        {"GET", "/game/user/leaderboards/antlers/double/12", R"({"total": 0, "records": []})"},
        {"GET", "/game/user/leaderboards/antlers/single/12/personal/34", R"({"id": 0, "rank": 0, "score": 0})"},
    };
    for (const Row& row : rows) {
        // The fixture is new and each path is asked for once, so no last good answer can be
        // replayed in place of the empty shape.
        f.service.set_json(row.path, 503, "{}");
        const auto answer = f.call(row.method, row.path);
        ASSERT_TRUE(answer) << row.path;
        EXPECT_EQ(answer->status, 200) << row.path;
        EXPECT_EQ(json::parse(answer->body), json::parse(row.empty)) << row.path;
        // Each passes its route's own shape rule.
        const auto route = proxy_route(row.path, row.method);
        ASSERT_TRUE(route) << row.path;
        EXPECT_TRUE(route->shape(json::parse(row.empty))) << row.path;
    }
    // Signed out: nothing failed; the gate's own answer.
    EXPECT_FALSE(
        handle_gate_account_route(f.context, GatePageRequest{"POST", "/v1/Mission/missions", "", {}}, nullptr).response);
}

TEST(GateAccountRoutes, HealthSaysWhetherTheServiceWroteTheHuntersState) {
    Fixture f;
    // The account is a parameter here because the cases include a null one, which Fixture::call
    // cannot pass.
    const auto state_folder = [&f](const Value* account) {
        GatePageRequest request;
        request.path = std::string(BRIDGE_HEALTH_PATH);
        return json::parse(handle_gate_account_route(f.context, request, account).response->body).at("state_folder");
    };
    // The folder alone, made by the launcher, is not the service's state.
    EXPECT_EQ(state_folder(&f.account), Value(false));
    std::ofstream(f.dir / (std::string(32, 'e') + ".json")) << "{}";  // another account's
    EXPECT_EQ(state_folder(&f.account), Value(false));
    // A file of the right name is not enough. An array parses but is no state document; only the
    // object with domains below turns the answer to true.
    f.write_document("[]");
    EXPECT_EQ(state_folder(&f.account), Value(false));
    f.write_document(R"({"domains": {}})");
    EXPECT_EQ(state_folder(&f.account), Value(true));
    EXPECT_EQ(state_folder(nullptr), Value(false));
    // A folder that does not exist and, below, no configured folder at all both mean false;
    // neither may make the health route fail.
    f.context.account_state_dir = f.dir / "missing";
    EXPECT_EQ(state_folder(&f.account), Value(false));
    f.context.account_state_dir.reset();
    EXPECT_EQ(state_folder(&f.account), Value(false));
}

// The hunter's own record there but unreadable is a failure on the page,
// never "nothing earned"; no record yet is an empty one.
TEST(GateAccountRoutes, AnUnreadableOwnRecordIsAFailureNotNothingEarned) {
    Fixture f;
    const std::string own = f.own_user_id();
    // Achievement/stats turns to the hunter's document only when the service fails, so the outage
    // is needed to bring it under the same rule as the other two routes.
    f.service.set_json("/v1/Achievement/stats", 503, "{}");
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", std::string(gate_profile::HUNT_HISTORY_PATH)},
        {"GET", "/game/user/" + own + "/profile"},
        {"POST", "/v1/Achievement/stats"},
    };
    for (const auto& [method, path] : routes) {
        EXPECT_EQ(f.call(method, path)->status, 200) << path;  // no record yet
    }
    // The two texts break in different ways: the first is cut off and does not parse, the second
    // is valid JSON of the wrong kind. Both must give 503, because a 200 with empty totals would
    // tell the hunter that the record is gone.
    for (const std::string& corrupt : {std::string("{\"domains\": "), std::string("[]")}) {
        f.write_document(corrupt);
        for (const auto& [method, path] : routes) {
            const auto answer = f.call(method, path);
            ASSERT_TRUE(answer) << path;
            EXPECT_EQ(answer->status, 503) << path << " " << corrupt;
            EXPECT_EQ(json::parse(answer->body), json::parse(R"({"error": "state_unavailable"})")) << path;
        }
    }
}

TEST(GateAccountRoutes, AnUnexpectedFailureIsAFailureNotNotFound) {
    Fixture f;
    f.service.set_json("/v1/Inventory/buyBundle", 200, R"({"price": 30, "success": true})");
    // The type does not derive from std::exception, so a handler that catches only that would let
    // it through. The purchase itself is scripted to succeed, which leaves the callback as the one
    // source of failure.
    struct Unexpected {};
    f.context.bundle_members = [](std::string_view) -> std::optional<Value> { throw Unexpected{}; };
    ::testing::internal::CaptureStderr();
    const auto answer = f.call("POST", "/v1/Inventory/buyBundle", "bundle_id=5001");
    // The whole of stderr is compared, so the line must stay fixed and carry nothing of the
    // request or the account. The page gets a 500 with an empty body, not a 404 that would read as
    // a missing route.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "An account page route failed unexpectedly.\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->body, "");
}

// The hunter chooses a background the served document lists; the document,
// the boot model and the own profile then show that choice.
TEST(GateAccountRoutes, ProfileBackgroundIsChosenServedAndShown) {
    Fixture f;
    // Element 0 is the active one and has an empty url, while element 3 is the only one with a
    // picture. An empty background on the profile therefore means the captured default, and the
    // dawn url means the choice.
    const std::string captured =
        R"({"backgrounds":[{"id":-1,"url":"","active":false},{"id":0,"url":"","active":true},)"
        R"({"id":3,"url":"https://www.example.test/dawn.jpg","active":false}]})";
    // The context only borrows the document, so every ProfileBackgrounds in this test is a named
    // local that outlives the calls made with it.
    const ProfileBackgrounds backgrounds(captured, "application/json");
    f.context.backgrounds = &backgrounds;
    const std::string own = f.own_user_id();
    const auto profile_background = [&] {
        return json::parse(f.call("GET", "/game/user/" + own + "/profile")->body).at("background");
    };

    // Not chosen yet: the document as captured, its own active element shown.
    auto answer = f.call("GET", "/game/user/backgrounds");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, captured);
    EXPECT_EQ(answer->headers.at(0).second, "application/json");
    EXPECT_EQ(profile_background(), Value(""));
    // The boot model says null until a choice is made. Zero would not do, because 0 is the id of
    // an element that can be listed.
    EXPECT_EQ(json::parse(f.call("GET", "/_bridge/boot")->body).at("profileBackground"), Value());

    // Refusals change nothing.
    const struct {
        const char* body;
        int status;
        const char* error;
    } refused[] = {{R"({"id": 7})", 400, "unknown_background"},
                   {R"({"id": true})", 400, "invalid_request"},
                   {R"({"id": "3"})", 400, "invalid_request"},
                   {"id=3", 400, "invalid_request"},
                   {"", 400, "invalid_request"}};
    // Id 7 is well formed but not listed, which gives unknown_background. The other bodies have no
    // integer id: neither true nor the string "3" is converted, and a form or an empty body is not
    // JSON.
    for (const auto& row : refused) {
        answer = f.call("POST", "/game/user/backgrounds", row.body);
        ASSERT_TRUE(answer) << row.body;
        EXPECT_EQ(answer->status, row.status) << row.body;
        EXPECT_EQ(json::parse(answer->body), Value(json::Object{{"error", row.error}})) << row.body;
    }
    GatePageRequest put{"POST", "/game/user/backgrounds", R"({"id": 3})", std::nullopt};
    // Signed out, these routes answer 401 themselves, unlike the account reads, which hand the
    // request back to the gate.
    EXPECT_EQ(handle_gate_account_route(f.context, put, nullptr).response->status, 401);
    EXPECT_EQ(handle_gate_account_route(f.context, {"GET", "/_bridge/boot", "", std::nullopt}, nullptr).response->status,
              401);
    EXPECT_FALSE(f.ledger().find("profileBackground"));

    // Chosen: stored, marked alone in the document, shown on the profile.
    answer = f.call("POST", "/game/user/backgrounds", R"({"id": 3})");
    ASSERT_EQ(answer->status, 200);
    EXPECT_EQ(LauncherStore::profile_background(f.ledger()), 3);
    // f.account still dates from before the choice. Resolving a new session gives the calls below,
    // and the expected boot state, a record that contains it.
    f.account = *f.store.resolve_authoritative_session(f.store.issue_session("hunter"));
    for (const auto& body : {answer->body, f.call("GET", "/game/user/backgrounds")->body}) {
        std::vector<bool> active;
        const Value document = json::parse(body);
        for (const Value& e : document.at("backgrounds").as_array()) active.push_back(e.at("active").as_bool());
        // The answer to the POST and a later GET must agree. The flags follow the order -1, 0, 3:
        // choosing 3 also clears the mark that the captured document had on 0.
        EXPECT_EQ(active, (std::vector<bool>{false, false, true})) << body;
    }
    EXPECT_EQ(profile_background(), Value("https://www.example.test/dawn.jpg"));
    EXPECT_EQ(json::parse(f.call("GET", "/_bridge/boot")->body),
              Value(json::Object{{"boot", LauncherStore::boot_state(f.account)}, {"profileBackground", 3}}));

    // A later document that no longer lists the choice is served as it is.
    const std::string later = R"([{"id":0,"url":"none.jpg","active":true}])";
    const ProfileBackgrounds next(later, "application/json");
    f.context.backgrounds = &next;
    EXPECT_EQ(f.call("GET", "/game/user/backgrounds")->body, later);
    EXPECT_EQ(profile_background(), Value("none.jpg"));

    // A document without an element list is served, and nothing in it chosen.
    const ProfileBackgrounds opaque("not json", "text/plain");
    f.context.backgrounds = &opaque;
    EXPECT_EQ(f.call("GET", "/game/user/backgrounds")->body, "not json");
    // Even id 0 is refused now, since an id counts as known only if the current document lists it.
    // With no element to show, the profile's background is empty.
    EXPECT_EQ(json::parse(f.call("POST", "/game/user/backgrounds", R"({"id": 0})")->body).at("error"),
              Value("unknown_background"));
    EXPECT_EQ(profile_background(), Value(""));
}

TEST(GateAccountRoutes, FormBodies) {
    // A repeated key collects its values in an array, which is how a handler can tell
    // item_id=5&item_id=6 from a single value. A plus sign becomes a space, %21 an exclamation
    // mark, and a key without an equals sign an empty string.
    EXPECT_EQ(parse_form_body("a=1&b=x+y%21&a=2&c"), json::parse(R"({"a": ["1", "2"], "b": "x y!", "c": ""})"));
    // One bad escape refuses the whole form, not just its field: zz is not hexadecimal, and the
    // next case ends after one digit. The caller gets no value and cannot act on half a form.
    EXPECT_FALSE(parse_form_body("a=%zz"));
    EXPECT_FALSE(parse_form_body("a=%f"));
    EXPECT_FALSE(parse_form_body("a=%ff"));  // not UTF-8
}

}  // namespace
}  // namespace brackmoor::launcher
