// The gate's one handler for the bridge's page routes, with a real launcher
// store (the mirror) and a loopback service.
#include <gtest/gtest.h>

#include <fstream>

#include "common/clock.hpp"
#include "common/json/reader.hpp"
#include "launcher/gate_account_reads/bridge_fixture.hpp"
#include "launcher/gate_profile.hpp"
#include "launcher/web_launcher/gate_account_routes.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::launcher {
namespace {

using testing::ServiceStandIn;
using json::Value;

// Serves both as the linked account id and as the stem of the gameplay document's file name in the
// state directory.
const std::string ACCOUNT = "0123456789abcdef0123456789abcdef";
// Parentheses matter: with braces the string would hold two characters instead of 43 copies of
// one.
const std::string BEARER(43, 'b');

// Member order matters. The bridge is built from service and clock, and the store's path from dir,
// so those come first and are destroyed last. The context holds raw pointers to the members, so a
// Fixture must stay where it was constructed.
struct Fixture {
    testing::TempDir dir;
    ServiceStandIn service;
    ManualClock clock;
    std::unique_ptr<AccountReadProxy> bridge = testing::make_bridge(service, &clock);
    LauncherStore store{dir / "launcher-store.json"};
    Value items = json::parse(R"({"5": {"name": "Fen Rifle", "price": 100}, "6": {"name": "Calls", "price": 5}})");
    Value seed = json::parse(R"({"species": [{"id": 3, "define": "DEER", "name": "Marsh Stag"}], "items": [],
                                 "collectables": [], "ranks": {"a": {"id": 1, "ranks": [{"id": 11, "value": "animal.DEER.ethical_kills"}]}}})");
    GateAccountContext context;
    Value account;

    Fixture() {
        store.register_account("Hunter", "pw");
        // Whole seconds of real time, from microseconds divided by a million; the ManualClock
        // given to the bridge is not consulted.
        const std::int64_t now = unix_microseconds(std::chrono::system_clock::now()) / 1'000'000;
        store.link_compat("hunter", ACCOUNT, "hunter", std::nullopt, BEARER, now, std::string(43, 'r'), now);
        // Resolved after link_compat, so this snapshot includes the linked session. Later changes
        // in the store do not show in it; use ledger() for those.
        account = *store.resolve_authoritative_session(store.issue_session("hunter"));
        context.bridge = bridge.get();
        context.store = &store;
        context.account_state_dir = dir.path();
        context.catalogue_seed = &seed;
        context.catalogue_items = &items;
        // A repeated id stands for quantity: bundle 5001 holds one of item 5 and two of item 6. An
        // unknown bundle gives nullopt, not an empty list.
        context.bundle_members = [](std::string_view id) -> std::optional<Value> {
            if (id == "5001") return json::parse("[5, 6, 6]");
            return std::nullopt;
        };
    }

    // An empty result means the handler leaves the route to the gate, so check it before
    // dereferencing wherever that can happen.
    std::optional<GatePageResponse> call(std::string method, std::string path, std::string body = "") {
        GatePageRequest request;
        request.method = std::move(method);
        request.path = std::move(path);
        request.body = std::move(body);
        return handle_gate_account_route(context, request, &account);
    }
    // Looks the account up anew on each call, so debits and items from the latest purchase are
    // visible.
    Value ledger() { return *store.get_by_key("hunter"); }
};

TEST(GateAccountRoutes, PurchasesMirrorOnlyWhenDelivered) {
    Fixture f;
    ASSERT_EQ(f.account.at("compat").at("session_token"), Value(BEARER));
    // A failed purchase still gets a normal JSON answer, but the starting balance of 1000 and the
    // empty purchase list must stay as they were.
    f.service.set_json("/v1/Inventory/buy", 500, "{}");
    auto answer = f.call("POST", "/v1/Inventory/buy", "item_id=5&amount=5&wallet=GOLD&oauth_access_token=tok");
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::parse(answer->body), json::parse(R"({"success": false})"));
    EXPECT_EQ(f.ledger().at("wallet").at("ems"), Value(1000.0));
    EXPECT_TRUE(f.ledger().at("purchases").as_array().empty());

    // The service's price covers the whole order of five, so the wallet goes from 1000 to 750.
    // Multiplying it by the amount would take 1250, and the catalogue price of 100 each would take
    // 500.
    f.service.set_json("/v1/Inventory/buy", 200, R"({"price": 250, "success": true})");
    answer = f.call("POST", "/v1/Inventory/buy", "item_id=5&amount=5&wallet=GOLD&oauth_access_token=tok");
    EXPECT_EQ(json::parse(answer->body), json::parse(R"({"success": true, "price": 250})"));
    Value ledger = f.ledger();
    EXPECT_EQ(ledger.at("wallet").at("ems"), Value(750.0));  // the total, once: unit 50 x 5
    EXPECT_EQ(ledger.at("items").at("5").at(0), Value(5));
    EXPECT_EQ(ledger.at("purchases").at(0).at("price"), Value(250.0));
    // Covers the failed and the successful attempt alike: the page's oauth_access_token is removed
    // from the form before it is sent on.
    for (const auto& r : f.service.requests()) {
        if (r.target == "/v1/Inventory/buy") {
            EXPECT_EQ(r.body, "item_id=5&amount=5&wallet=GOLD");
        }
    }

    // The bundle is charged once at the service's 30, so 750 becomes 720, while its member list
    // decides the quantities: item 6 is listed twice and is owned twice.
    f.service.set_json("/v1/Inventory/buyBundle", 200, R"({"price": 30, "success": true})");
    answer = f.call("POST", "/v1/Inventory/buyBundle", "bundle_id=5001");
    EXPECT_EQ(json::parse(answer->body).at("success"), Value(true));
    ledger = f.ledger();
    EXPECT_EQ(ledger.at("wallet").at("ems"), Value(720.0));
    EXPECT_EQ(ledger.at("items").at("6").at(0), Value(2));

    // A refused form is never sent and debits nothing.
    const auto sent = f.service.requests().size();
    // The repeated key makes the item ambiguous. The request count was taken just before, so an
    // unchanged count proves the refusal happened locally.
    answer = f.call("POST", "/v1/Inventory/buy", "item_id=5&item_id=6");
    EXPECT_EQ(json::parse(answer->body).at("success"), Value(false));
    EXPECT_EQ(f.service.requests().size(), sent);
    EXPECT_EQ(f.ledger().at("wallet").at("ems"), Value(720.0));
}

// All steps share one Fixture and scripted responses stay in force until replaced. Sign-out has to
// remain last, because it ends the session that the earlier steps use.
TEST(GateAccountRoutes, ReadsProfilesForwardsAndHealth) {
    Fixture f;
    // Me/me with the service down: the launcher's own stub.
    f.service.set_json("/v1/Me/me", 500, "{}");
    auto answer = f.call("POST", "/v1/Me/me");
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::parse(answer->body), LauncherStore::me_fields(f.account));
    // A read route without a stub known here: the gate's own answer.
    f.service.set_json("/v1/Mission/missions", 500, "{}");
    EXPECT_FALSE(f.call("POST", "/v1/Mission/missions"));

    // Achievement/stats falls back to the gameplay document.
    std::ofstream(f.dir / (ACCOUNT + ".json"))
        << R"({"domains": {"progression": {"unlocks": [{"id": 4, "threshold": 1, "at": 10}]},
                          "harvest": {"records": {"fp:1": {"result": {"kill_id": 1, "score": 5.5}, "pending": false}}}}})";
    // The temporary stream above was destroyed at the end of its statement, so the document is
    // flushed and closed before the handler looks for it.
    f.service.set_json("/v1/Achievement/stats", 500, "{}");
    answer = f.call("POST", "/v1/Achievement/stats");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(json::parse(answer->body).is_array());

    answer = f.call("GET", std::string(gate_profile::HUNT_HISTORY_PATH));
    // The single record, which is not pending, gives a total of one.
    EXPECT_EQ(json::parse(answer->body).at("totals").at("harvests"), Value(1));
    // The document only has kill 1, so an unknown harvest is answered with 404 and not left to the
    // gate.
    EXPECT_EQ(f.call("GET", "/game/user/harvest/99")->status, 404);

    const std::string own = f.account.at("id").integer_text();
    // The count before and after shows that the player's own profile is built locally, without
    // asking the service.
    const auto before = f.service.count("/game/user/" + own + "/profile");
    answer = f.call("GET", "/game/user/" + own + "/profile");
    EXPECT_EQ(answer->headers.at(0).second, std::string(gate_profile::USER_PROFILE_CONTENT_TYPE));
    EXPECT_EQ(f.service.count("/game/user/" + own + "/profile"), before);
    f.service.set_json("/v1/Statistics/total", 200,
                       R"({"data": {"animal": {"3": {"ethical_kills": 4}}, "weapon": {}, "collectables": {}, "daily_missions": {}}})");
    // The seed ties rank 11 to animal.DEER.ethical_kills and DEER to species 3. The totals hold 4
    // under animal 3, so the rank's value is 4, and category 1 is the id of its group.
    answer = f.call("GET", "/game/user/" + own + "/ranks");
    EXPECT_EQ(json::parse(answer->body), json::parse(R"([{"category_id": 1, "id": 11, "value": 4}])"));

    // For another user's id the service's body is passed through unchanged.
    f.service.set_json("/game/user/42/ranks", 200, "[1]");
    answer = f.call("GET", "/game/user/42/ranks");
    EXPECT_EQ(answer->body, "[1]");
    // A refusal by the service keeps its status, unlike the failed purchase, which becomes a
    // success flag.
    f.service.set_json("/v1/Friend/add", 409, "{}");
    EXPECT_EQ(f.call("POST", "/v1/Friend/add", "id=3")->status, 409);

    // The lookup takes the lowercase name but returns the spelling used at registration.
    answer = f.call("POST", "/v1/Public_user/getByHostname", "hostname=hunter");
    EXPECT_EQ(json::parse(answer->body).at("handle"), Value("Hunter"));

    answer = f.call("GET", "/_bridge/health");
    const Value health = json::parse(answer->body);
    EXPECT_EQ(health.at("enabled"), Value(true));
    EXPECT_EQ(health.at("degraded"), Value(true));
    // The page can read this answer, so neither the account id nor the session token may appear in
    // it.
    EXPECT_EQ(answer->body.find(ACCOUNT), std::string::npos);
    EXPECT_EQ(answer->body.find(BEARER), std::string::npos);

    // Logout forgets and revokes the bridge's session.
    gate_account_signed_out(*f.bridge, f.account);
    // Exactly one revoke reaches the service, and the route list is empty afterwards even though
    // call() still passes the same account.
    EXPECT_EQ(f.service.count("/vessaline/v1/launch/revoke"), 1);
    EXPECT_EQ(json::parse(f.call("GET", "/_bridge/health")->body).at("routes"), Value(json::Array{}));
}

TEST(GateAccountRoutes, FormBodies) {
    // A repeated key becomes a list in order of arrival, a single one stays a string, plus turns
    // into a space, %21 into an exclamation mark, and a key without an equals sign gets an empty
    // value.
    EXPECT_EQ(parse_form_body("a=1&b=x+y%21&a=2&c"), json::parse(R"({"a": ["1", "2"], "b": "x y!", "c": ""})"));
    // A bad escape rejects the whole body, whether its digits are not hexadecimal or, as in the
    // next case, one is missing.
    EXPECT_FALSE(parse_form_body("a=%zz"));
    EXPECT_FALSE(parse_form_body("a=%f"));
    EXPECT_FALSE(parse_form_body("a=%ff"));  // not UTF-8
}

}  // namespace
}  // namespace brackmoor::launcher
