// Route tables and shape rules; account reads with replay, health and the
// Me/me merge; forwards; purchase write-through; trophy media.
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "launcher/accounts/gate_account_reads/bridge.hpp"
#include "launcher/accounts/gate_account_reads/bridge_fixture.hpp"
#include "launcher/accounts/launcher_store/launcher_store.hpp"
#include "shared/avatar/avatar_routes.hpp"

namespace brackmoor::launcher {
namespace {

using testing::account_record;
using testing::note_count;
using testing::Notes;
using testing::ServiceStandIn;
using Answer = testing::ScriptedAnswer;
using json::Value;

constexpr const char* MEMBERSHIP = "/v1/Membership/get_type";
constexpr const char* STATS = "/v1/Statistics/total";
// Each session mint posts here, so counting this path tells a test how many sessions were created.
constexpr const char* LAUNCH = "/vessaline/v1/launch";


// Must stay above IMAGE, which is built from it while the globals of this file initialise top to
// bottom. The digits are lower case on purpose: the same path with 64 capital A's is refused.
const std::string DIGEST = std::string(64, 'a');
const std::string IMAGE = "/trophy-media/v1/image/" + DIGEST + ".jpg";

// ---- Routes -------------------------------------------------------------------

TEST(GateRoutes, ShapeRuleTable) {
    // The method compares without regard to case, but the path must match as a whole: a trailing
    // newline or a query string turns a known route into an unknown one.
    EXPECT_TRUE(proxy_route("/v1/Me/me", "post"));
    EXPECT_TRUE(proxy_route("/v1/Me/me", "post")->merges);
    EXPECT_FALSE(proxy_route("/v1/Me/me", "PUT"));
    EXPECT_FALSE(proxy_route("/v1/Me/me\n"));
    EXPECT_FALSE(proxy_route("/v1/Me/me?x=1"));
    const auto personal = proxy_route("/game/user/leaderboards/antlers/single/12/personal/34", "GET");
    ASSERT_TRUE(personal);
    // Compares function pointers, which proves that the table picked the rule for a personal page
    // and not the one for the plain page that shares its prefix.
    EXPECT_EQ(personal->shape, &detail::is_antler_personal);
    EXPECT_EQ(personal->host, HostRole::engine_api);
    EXPECT_FALSE(proxy_route("/game/user/leaderboards/antlers/triple/12", "GET"));
    // The id is bounded by its digit count: 20 digits are refused and 19 pass, on the single and
    // double pages alike.
    EXPECT_FALSE(proxy_route("/game/user/leaderboards/antlers/single/" + std::string(20, '1'), "GET"));
    EXPECT_TRUE(proxy_route("/game/user/leaderboards/antlers/double/" + std::string(19, '1'), "GET"));
    // The user segment has to be a number, so "me" finds no forward route although the rest of the
    // path is the same.
    EXPECT_TRUE(forward_route("/game/user/42/ranks", "GET"));
    EXPECT_FALSE(forward_route("/game/user/me/ranks", "GET"));
    // One path may sit in both tables; statistics can be read for the account itself and also
    // forwarded.
    EXPECT_TRUE(is_proxy_route(STATS) && is_forward_route(STATS));
    EXPECT_FALSE(is_trophy_media_image_route("/trophy-media/v1/image/" + std::string(64, 'A') + ".jpg"));
    EXPECT_TRUE(is_trophy_media_image_route(IMAGE));

    // A valid entry that the cases below spoil one field at a time. Its sum of 9 is not below its
    // max of 5, which the rule demands.
    const std::string collectable = R"({"max": 5, "sum": 9, "max_id": 1, "collected": 2})";
    // Wraps the two varying parts in an otherwise valid statistics body, so a refusal can come
    // only from the collectables or the missions passed in.
    const auto stats = [&](const std::string& collectables, const std::string& missions = "{}") {
        return R"({"data": {"animal": {}, "weapon": {}, "collectables": )" + collectables +
               R"(, "daily_missions": )" + missions + "}}";
    };
    // Both addresses point at the local image route. The gallery case with an outside url differs
    // from this row in that one field, which shows that a foreign address alone fails the page.
    const std::string photo =
        R"({"id": 1, "url": ")" + IMAGE + R"(", "type": 1, "label": null, "animal": null, "thumbnail": ")" + IMAGE + R"("})";
    const std::string friend_row = R"({"id": 3, "handle": "h", "avatar": "", "hunterscore": 1.5})";
    struct Case {
        ShapeRule rule;
        std::string body;
        bool passes;
    };
    // The rules differ on purpose in small ways. A friend row takes true as its id but not as its
    // hunterscore, a leaderboard page refuses rank 0 while a personal board accepts it, and a
    // profile refuses an extra key. In the row with max 1000000001 the sum is larger still, so the
    // limit on max is what refuses it, not the comparison with sum.
    const std::vector<Case> cases = {
        {detail::is_statistics_total, stats("{\"12\": " + collectable + "}"), true},
        {detail::is_statistics_total, stats("{}", R"({"x": 1})"), false},
        {detail::is_statistics_total, stats("{\"007\": " + collectable + "}"), false},
        {detail::is_statistics_total, stats(R"({"1": {"max": 5, "sum": 4, "max_id": 1, "collected": 2}})"), false},
        {detail::is_statistics_total, stats(R"({"1": {"max": 5, "sum": 9, "max_id": 1, "collected": true}})"), false},
        // Integer bounds compare exactly: one past 10^18 rounds onto it as a double.
        {detail::is_statistics_total, stats(R"({"1": {"max": 5, "sum": 1000000000000000000, "max_id": 1, "collected": 2}})"), true},
        {detail::is_statistics_total, stats(R"({"1": {"max": 5, "sum": 1000000000000000001, "max_id": 1, "collected": 2}})"), false},
        {detail::is_statistics_total, stats(R"({"1": {"max": 1000000001, "sum": 2000000000, "max_id": 1, "collected": 2}})"), false},
        {detail::is_gallery, R"({"photos": [)" + photo + R"(], "total": 1})", true},
        {detail::is_gallery, R"({"photos": [)" + photo + R"(], "total": 0})", false},
        {detail::is_gallery,
         R"({"photos": [{"id": 1, "url": "https://elsewhere.test/a.jpg", "type": 1, "label": null, "animal": null, "thumbnail": ")" +
             IMAGE + R"("}], "total": 1})",
         false},
        {detail::is_friend_search, "[" + friend_row + "]", true},
        {detail::is_friend_search, R"([{"id": 3, "handle": "h", "avatar": "", "hunterscore": true}])", false},
        {detail::is_friend_search, R"([{"id": true, "handle": "h", "avatar": "", "hunterscore": 2}])", true},
        {detail::is_dog_inventory, R"({"4": [{"id": 1, "slot": 2, "units": 1, "location": null, "metadata": {}}]})", true},
        {detail::is_dog_inventory, R"({"4": [{"id": 1, "slot": 2, "units": 1, "location": {}, "metadata": {}}]})", false},
        {detail::is_leaderboard_page,
         R"({"total": 1, "records": [{"rank": 0, "id": 1, "score": 2, "user": {"id": 1, "handle": "a", "hostname": "a", "avatar": ""}}]})",
         false},
        {detail::is_leaderboard_page,
         R"({"total": 1, "records": [{"rank": 1, "id": 1, "score": 2, "user": {"id": 1, "handle": "a", "hostname": "a", "avatar": ""}}]})",
         true},
        {detail::is_personal_leaderboards,
         R"([{"species_id": 1, "score": {"rank": 0, "score": 1, "animal_id": 2}, "distance_min": {"rank": 0, "score": 1.5, "animal_id": 2}}])",
         true},
        {detail::is_user_profile, R"({"ribbon": "", "background": "", "hunterscore": 0, "earned_achievements": 0})", true},
        {detail::is_user_profile, R"({"ribbon": "", "background": "", "hunterscore": 0, "earned_achievements": 0, "x": 1})",
         false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The bodies carry no name, so the index is what identifies a failing row.
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].rule(testing::parse(cases[i].body)), cases[i].passes);
    }
}

// ---- Reads ----------------------------------------------------------------------

TEST(GateReads, DisabledUnlinkedAndStaleReplay) {
    ServiceStandIn service;
    ManualClock clock;
    Notes notes;
    auto bridge = testing::make_bridge(service, &clock, notes.make());
    const Value account = account_record();

    // While disabled, a read gives no body and records no route: the snapshot's list stays empty
    // instead of showing a failure.
    bridge->set_enabled(false);
    EXPECT_FALSE(bridge->read(MEMBERSHIP, "", &account).body);
    EXPECT_EQ(bridge->health_snapshot(&account),
              testing::parse(R"({"enabled": false, "degraded": false, "stale": false, "cause": "none", "routes": []})"));
    bridge->set_enabled(true);

    // Has no link to the service, so the read fails before any answer could matter. The cause is
    // reported as an expired sign-in, because signing in again is what the user can do about it.
    const Value unlinked = json::Object{{"id", 9}, {"username", "Solo"}};
    EXPECT_FALSE(bridge->read(MEMBERSHIP, "", &unlinked).body);
    EXPECT_EQ(bridge->health_snapshot(&unlinked).at("routes"),
              testing::parse(R"([{"route": "/v1/Membership/get_type", "state": "failed", "reason": "no_compat_link"}])"));
    EXPECT_EQ(bridge->health_snapshot(&unlinked).at("cause"), Value("signin_expired"));

    // Nothing has succeeded for this account yet, so there is no body to replay and the route
    // counts as failed. That makes the account degraded, with a cause of "unknown" for a plain
    // 500.
    service.set_json(MEMBERSHIP, 500, "{}");
    EXPECT_FALSE(bridge->read(MEMBERSHIP, "", &account).body);
    Value health = bridge->health_snapshot(&account);
    EXPECT_EQ(health.at("degraded"), Value(true));
    EXPECT_EQ(health.at("cause"), Value("unknown"));

    service.set_json(MEMBERSHIP, 200, R"({"type": 2})");
    EXPECT_EQ(bridge->read(MEMBERSHIP, "a=1", &account).body, testing::parse(R"({"type": 2})"));
    service.set_json(MEMBERSHIP, 500, "{}");
    // The good body was fetched with "a=1" and is replayed for an empty request body, so the
    // replay does not depend on what was posted.
    EXPECT_EQ(bridge->read(MEMBERSHIP, "", &account).body, testing::parse(R"({"type": 2})"));
    // A replayed answer marks the account stale but not degraded, and the cause stays "none"; the
    // route's own reason still tells what went wrong.
    health = bridge->health_snapshot(&account);
    EXPECT_EQ(health, testing::parse(R"({"enabled": true, "degraded": false, "stale": true, "cause": "none",
        "routes": [{"route": "/v1/Membership/get_type", "state": "stale", "reason": "status_500"}]})"));
    // Taken before the renewed read below, so that read does not count. The two status_500 notes
    // come from the failure without a body and from the replayed one; the replay adds a "stale"
    // note on top of its reason.
    const Value counts = bridge->notes().snapshot();
    EXPECT_EQ(note_count(counts, MEMBERSHIP, "status_500"), 2);
    EXPECT_EQ(note_count(counts, MEMBERSHIP, "stale"), 1);
    // A new bearer of the same account keeps the real body.
    const Value renewed = account_record("bearer-SECRET-renewed");
    // The service still answers 500 here, so this body can only come from the replay store.
    EXPECT_EQ(bridge->read(MEMBERSHIP, "", &renewed).body, testing::parse(R"({"type": 2})"));
    // The raw body travels unchanged with the default form type.
    bool saw = false;
    for (const auto& r : service.requests()) {
        if (r.target == MEMBERSHIP && r.body == "a=1") {
            saw = true;
            // Comparing with a one-element list also proves that the header was sent once.
            EXPECT_EQ(r.values("Content-Type"), std::vector<std::string>{"application/x-www-form-urlencoded"});
        }
    }
    EXPECT_TRUE(saw);
    // The renewed bearer contains SECRET, so a note that printed the bearer would be caught here.
    for (const std::string& line : notes.lines) {
        EXPECT_EQ(line.find("SECRET"), std::string::npos);
        EXPECT_EQ(line.find("5e55"), std::string::npos);
        EXPECT_EQ(line.find("acc-1"), std::string::npos);
    }
}

// Notes print a route's static name: the ids of an antler path never.
TEST(GateReads, AntlerNotesNameTheRoutePattern) {
    ServiceStandIn service;
    ManualClock clock;
    Notes notes;
    auto bridge = testing::make_bridge(service, &clock, notes.make());
    const Value account = account_record();
    const std::string page = "/game/user/leaderboards/antlers/double/918273";
    const std::string personal = "/game/user/leaderboards/antlers/single/918273/personal/564738";
    // One route fails and the other succeeds, so both kinds of note are checked for ids. No good
    // page was read before, so the 500 leaves nothing to replay.
    service.set_json(page, 500, "{}");
    service.set_json(personal, 200, R"({"id": 5, "rank": 1, "score": 2})");
    EXPECT_FALSE(bridge->read(page, "", &account, nullptr, std::nullopt, "GET").body);
    EXPECT_TRUE(bridge->read(personal, "", &account, nullptr, std::nullopt, "GET").body);
    const Value counts = bridge->notes().snapshot();
    // Notes are counted under the pattern, with {id} in place of each number, while single and
    // double keep separate patterns.
    EXPECT_EQ(note_count(counts, "/game/user/leaderboards/antlers/double/{id}", "status_500"), 1);
    EXPECT_EQ(note_count(counts, "/game/user/leaderboards/antlers/single/{id}/personal/{id}", "ok"), 1);
    // Without this check the loop below would pass on an empty list and prove nothing.
    ASSERT_FALSE(notes.lines.empty());
    for (const std::string& line : notes.lines) {
        EXPECT_EQ(line.find("918273"), std::string::npos) << line;
        EXPECT_EQ(line.find("564738"), std::string::npos) << line;
    }
    // The health snapshot still tells the routes apart.
    EXPECT_EQ(bridge->health_snapshot(&account).at("routes").as_array().size(), 2u);
}

// Three ways a session can fail: the service is out of reach, the sign-in is refused, or a session
// expires in the middle of use. Each block builds its own bridge so that no cached session or body
// carries over.
TEST(GateReads, SessionFailuresAndCauses) {
    {
        // Nothing listens: the mint's transport failure.
        ManualClock clock;
        AccountReadProxyOptions options;
        // The bridge keeps using this pointer, so the clock is declared first and outlives it.
        options.clock = &clock;
        AccountReadProxy bridge("http://127.0.0.1:1", std::move(options));
        const Value account = account_record();
        EXPECT_FALSE(bridge.read(MEMBERSHIP, "", &account).body);
        const Value health = bridge.health_snapshot(&account);
        EXPECT_EQ(health.at("cause"), Value("unreachable"));
        // One transport failure has two names: a read records "exception" on its route and
        // "unreachable" as the overall cause, while a forward and a write return "unreachable"
        // directly. Media reports it as status 503.
        EXPECT_EQ(health.at("routes").at(0).at("reason"), Value("exception"));
        EXPECT_EQ(bridge.forward("/v1/Me/friends", "", &account).reason, "unreachable");
        EXPECT_EQ(bridge.write("/v1/Inventory/buy", testing::parse(R"({"item_id": "1"})"), &account).reason,
                  "unreachable");
        EXPECT_EQ(bridge.media(IMAGE, &account).status, 503);
    }
    {
        ServiceStandIn service;
        // The refusal comes from the catalogue, a step of signing in, and not from the membership
        // route. That is why the cause is an expired sign-in.
        service.set_json("/vessaline/v1/catalog", 401, "{}");
        ManualClock clock;
        auto bridge = testing::make_bridge(service, &clock);
        const Value account = account_record();
        EXPECT_FALSE(bridge->read(MEMBERSHIP, "", &account).body);
        EXPECT_EQ(bridge->health_snapshot(&account).at("cause"), Value("signin_expired"));
    }
    {
        ServiceStandIn service;
        int calls = 0;
        // Refuses the first call and accepts the second, which makes the bridge mint a new session
        // and repeat the read.
        service.set(MEMBERSHIP, [&](const testing::RecordedRequest&) {
            return ++calls == 1 ? Answer::json(401, R"({"error":"invalid_session"})") : Answer::json(200, R"({"ok": 1})");
        });
        ManualClock clock;
        auto bridge = testing::make_bridge(service, &clock);
        const Value account = account_record();
        EXPECT_EQ(bridge->read(MEMBERSHIP, "", &account).body, testing::parse(R"({"ok": 1})"));
        // One launch for the first session and one for its replacement.
        EXPECT_EQ(service.count(LAUNCH), 2);
        // Now each try is refused. The read still mints just one more session, taking the count
        // from 2 to 3, and then falls back to the kept body instead of looping.
        service.set_json(MEMBERSHIP, 401, R"({"error":"invalid_session"})");
        EXPECT_EQ(bridge->read(MEMBERSHIP, "", &account).body, testing::parse(R"({"ok": 1})"));  // replay
        EXPECT_EQ(service.count(LAUNCH), 3);
        EXPECT_EQ(bridge->health_snapshot(&account).at("routes").at(0).at("reason"), Value("unauthorized"));
    }
}

// Runs on one bridge and one account throughout. The health checks index routes by the order of
// first use: Me/me is 0, Me/poll is 1 and Membership is 2, so a read inserted between them would
// shift the indexes.
TEST(GateReads, MeMergeNoStubSizeAndNonFinite) {
    ServiceStandIn service;
    ManualClock clock;
    auto bridge = testing::make_bridge(service, &clock);
    const Value account = account_record();
    // An address of the local avatar route, the kind the merge lets through from the service.
    const std::string avatar = server::state::local_avatar_route(Value(1000003));
    // The local side of the merge. It overlaps the service's answer on handle, ems, gms, avatar
    // and item 5, so each of those shows which side wins.
    const Value stub = testing::parse(R"({"handle": "Hunter", "ems": 1.0, "gms": 0.0, "items": {"5": [1]}, "avatar": ""})");
    service.set_json("/v1/Me/me", 200,
                     R"({"licenseAccepted": 1, "avatar": "https://elsewhere.test/1.png", "gms": 5, "hunterscore": 40,
                         "ems": 7, "items": {"5": [3], "6": [1]}, "handle": "Server", "rank": "x"})");
    const auto merged = bridge->read("/v1/Me/me", "", &account, &stub).body;
    ASSERT_TRUE(merged);
    // The service's avatar points to an outside host, so the stub's empty one stays.
    EXPECT_EQ(merged->at("avatar"), Value(""));
    // The two counters go opposite ways: gms keeps the local 0.0 over the service's 5, while ems
    // below takes the service's 7 over the local 1.0.
    EXPECT_EQ(merged->at("gms"), Value(0.0));
    EXPECT_FALSE(merged->find("licenseAccepted"));  // 1 is a flag, not a time
    EXPECT_EQ(merged->at("hunterscore"), Value(40));
    EXPECT_EQ(merged->at("ems"), Value(7));
    // Items merge key by key: 5 exists on both sides and keeps the local [1], and 6 exists only in
    // the service's answer and is added.
    EXPECT_EQ(merged->at("items"), testing::parse(R"({"5": [1], "6": [1]})"));
    EXPECT_EQ(merged->at("handle"), Value("Hunter"));
    // The counterpart of the two refusals above: a local avatar and a plausible time both survive
    // the merge.
    service.set_json("/v1/Me/me", 200, R"({"avatar": ")" + avatar + R"(", "licenseAccepted": 1744070400})");
    const auto guarded = bridge->read("/v1/Me/me", "", &account, &stub).body;
    EXPECT_EQ(guarded->at("avatar"), Value(avatar));
    EXPECT_EQ(guarded->at("licenseAccepted"), Value(1744070400));

    // Me/poll without a stub: no_stub, but the body is kept for a replay.
    service.set_json("/v1/Me/poll", 200, R"({"counter": 4})");
    EXPECT_FALSE(bridge->read("/v1/Me/poll", "", &account).body);
    EXPECT_EQ(bridge->health_snapshot(&account).at("routes").at(1),
              testing::parse(R"({"route": "/v1/Me/poll", "state": "failed", "reason": "no_stub"})"));
    service.set_json("/v1/Me/poll", 500, "{}");
    // With a stub present the body kept from the earlier read can be merged and returned, although
    // the service now fails.
    const Value poll_stub = LauncherStore::poll_fields(account);
    EXPECT_EQ(bridge->read("/v1/Me/poll", "", &account, &poll_stub).body->at("counter"), Value(4));

    // 4,194,304 bytes pass; one more is "oversize".
    const auto padded = [](std::size_t size) {
        // The size covers the whole JSON text: 7 characters of head and 2 of closing quote and
        // brace surround the filler, so the limit of 4,194,304 bytes needs 4,194,295 x's.
        const std::string head = R"({"p": ")";
        return head + std::string(size - head.size() - 2, 'x') + "\"}";
    };
    service.set_json(MEMBERSHIP, 200, padded(MAX_BODY_BYTES));
    EXPECT_TRUE(bridge->read(MEMBERSHIP, "", &account).body);
    service.set_json(MEMBERSHIP, 200, padded(MAX_BODY_BYTES + 1));
    // The body comes from the read at the exact limit, so only the health entry below shows that
    // this answer was refused.
    EXPECT_TRUE(bridge->read(MEMBERSHIP, "", &account).body);  // replayed
    EXPECT_EQ(bridge->health_snapshot(&account).at("routes").at(2),
              testing::parse(R"({"route": "/v1/Membership/get_type", "state": "stale", "reason": "oversize"})"));

    // NaN parses, but a page cannot carry it; duplicates keep the last.
    service.set_json(STATS, 200, R"({"a": NaN})");
    EXPECT_FALSE(bridge->read("/v1/Mission/missions", "", &account).body);
    service.set_json("/v1/Mission/missions", 200, R"({"active": [], "x": NaN})");
    // No good missions body has been read yet, so a replay cannot hide the refusal.
    EXPECT_FALSE(bridge->read("/v1/Mission/missions", "", &account).body);
    EXPECT_EQ(note_count(bridge->notes().snapshot(), "/v1/Mission/missions", "unparsable"), 1);
    service.set_json("/v1/Mission/missions", 200, R"({"active": 1, "active": []})");
    // The first "active" is the number 1 and the last is a list; the body is accepted with the
    // list in place.
    EXPECT_TRUE(bridge->read("/v1/Mission/missions", "", &account).body);
}

// ---- Forwards -------------------------------------------------------------------------

TEST(GateForwards, OutcomeTable) {
    ServiceStandIn service;
    ManualClock clock;
    auto bridge = testing::make_bridge(service, &clock);
    const Value account = account_record();
    service.set_json("/v1/Friend/add", 403, "{}");
    // The service's own status and a reason derived from it reach the caller, but its body is
    // dropped.
    const ForwardOutcome refused = bridge->forward("/v1/Friend/add", "id=3", &account);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.reason, "status_403");
    EXPECT_FALSE(refused.body);
    // Valid JSON in which only "pending" has the wrong type, an object where the other two are
    // lists. That is enough for bad_shape.
    service.set_json("/v1/Me/friends", 200, R"({"friends": [], "requests": [], "pending": {}})");
    EXPECT_EQ(bridge->forward("/v1/Me/friends", "", &account).reason, "bad_shape");
    service.set_json("/v1/Me/friends", 200, "not json");
    // The service said 200, but an answer that is not JSON becomes a 502 for the caller.
    EXPECT_EQ(bridge->forward("/v1/Me/friends", "", &account).status, 502);
    service.set_json("/game/user/42/profile", 200,
                     R"({"ribbon": "", "background": "", "hunterscore": 3, "earned_achievements": 1})");
    const ForwardOutcome profile = bridge->forward("/game/user/42/profile", "", &account, std::nullopt, "GET");
    EXPECT_TRUE(profile.delivered);
    EXPECT_EQ(profile.body->at("hunterscore"), Value(3));
    const auto request = service.requests().back();
    EXPECT_EQ(request.method, "GET");
    // Requests all go to the one service address, so this header carries the host the route
    // belongs to; here it is the engine host, as the route table says for game paths.
    EXPECT_EQ(request.values("X-Brackmoor-Original-Host"),
              std::vector<std::string>{FirstPartyHosts::defaults().host(HostRole::engine_api)});

    // Shows the order of the checks in a forward: an unknown route is 404 even while disabled, and
    // only a known one gets the 503. Writes check the other way round, as the end of the answer
    // test shows.
    bridge->set_enabled(false);
    EXPECT_EQ(bridge->forward("/v1/Nope", "", &account).reason, "unknown_route");
    EXPECT_EQ(bridge->forward("/v1/Nope", "", &account).status, 404);
    EXPECT_EQ(bridge->forward("/v1/Me/friends", "", &account).status, 503);
    bridge->set_enabled(true);
    EXPECT_EQ(bridge->forward("/v1/Me/friends", "", nullptr).reason, "signed_out");
}

// ---- Writes ------------------------------------------------------------------------------

TEST(GateWrites, CanonicalFieldsAndAnswers) {
    struct FormCase {
        const char* path;
        const char* form;
        const char* reason;
        const char* sent;
    };
    // The form is rebuilt from known fields instead of passed along. Ids and wallets are trimmed,
    // the wallet is put in upper case, an empty one becomes GOLD, a missing amount becomes 1, and
    // the token is left out. An amount of 2 is refused while 10 passes, and a list is refused even
    // when its entries agree.
    const std::vector<FormCase> forms = {
        {"/v1/Inventory/buy", R"({"item_id": "5", "amount": "2"})", "multiunit_unsupported", ""},
        {"/v1/Inventory/buy", R"({"item_id": " 5 ", "wallet": " silver ", "oauth_access_token": "tok"})", "ok",
         "item_id=5&amount=1&wallet=SILVER"},
        {"/v1/Inventory/buy", R"({"item_id": ["5", "5"]})", "bad_item", ""},
        {"/v1/Inventory/buy", R"({"item_id": "5", "amount": "10", "wallet": ""})", "ok", "item_id=5&amount=10&wallet=GOLD"},
        {"/v1/Inventory/buy", R"({"item_id": "5", "wallet": "copper"})", "bad_wallet", ""},
        {"/v1/Inventory/buyBundle", R"({"bundle_id": "50a"})", "bad_bundle", ""},
        {"/v1/Inventory/buyBundle", R"({"bundle_id": "5001"})", "ok", "bundle_id=5001"},
        {"/v1/Inventory/sell", R"({"item_id": "5"})", "unknown_route", ""},
    };
    for (const FormCase& c : forms) {
        SCOPED_TRACE(c.form);
        const CanonicalWrite canonical = canonical_write_fields(c.path, testing::parse(c.form));
        EXPECT_EQ(canonical.reason, c.reason);
        // A refused form has no fields, so its empty "sent" text is not compared.
        if (canonical.fields) {
            EXPECT_EQ(encode_form(*canonical.fields), c.sent);
        }
    }

    ServiceStandIn service;
    ManualClock clock;
    Notes notes;
    auto bridge = testing::make_bridge(service, &clock, notes.make());
    const Value account = account_record();
    // Carries a token that must reach neither the service nor the notes; both are checked further
    // down.
    const Value fields = testing::parse(R"({"item_id": "5", "oauth_access_token": "tok-SECRET"})");
    struct AnswerCase {
        std::string body;
        int status;
        bool delivered;
        const char* reason;
    };
    // A 200 is not enough for delivery: success must be true and the price a real number. A
    // success without a price is bad_shape, as is a price of true, while 250.5 passes. A 404 has
    // its own reason, store_disabled; a 500 keeps the generic status form.
    const std::vector<AnswerCase> answers = {
        {R"({"price": 250, "success": false})", 200, false, "refused"},
        {R"({"success": true})", 200, false, "bad_shape"},
        {R"({"price": true, "success": true})", 200, false, "bad_shape"},
        {R"({"price": 250.5, "success": true})", 200, true, "ok"},
        {"{}", 404, false, "store_disabled"},
        {"{}", 500, false, "status_500"},
        {std::string(MAX_WRITE_BODY_BYTES + 1, ' '), 200, false, "oversize"},
    };
    for (const AnswerCase& a : answers) {
        SCOPED_TRACE(a.reason);
        service.set_json("/v1/Inventory/buy", a.status, a.body);
        const WriteOutcome outcome = bridge->write("/v1/Inventory/buy", fields, &account);
        EXPECT_EQ(outcome.delivered, a.delivered);
        EXPECT_EQ(outcome.reason, a.reason);
    }
    service.set_json("/v1/Inventory/buy", 200, R"({"price": 250.5, "success": true})");
    // The fractional price reaches the caller without rounding.
    EXPECT_EQ(bridge->write("/v1/Inventory/buy", testing::parse(R"({"item_id": "5"})"), &account).price, Value(250.5));
    // Covers the purchases made with the token and the one made without it: all must have sent the
    // same text, so the token was dropped and the defaults filled in.
    for (const auto& r : service.requests()) {
        if (r.target == "/v1/Inventory/buy") {
            EXPECT_EQ(r.body, "item_id=5&amount=1&wallet=GOLD");
        }
    }
    const auto sent = service.count("/v1/Inventory/buy");
    EXPECT_EQ(bridge->write("/v1/Inventory/buy", testing::parse(R"({"item_id": "x"})"), &account).reason, "bad_item");
    EXPECT_EQ(service.count("/v1/Inventory/buy"), sent);  // a refused form is never sent
    bridge->set_enabled(false);
    // The path is unknown too, yet the answer is "disabled": a write checks the switch before the
    // route.
    EXPECT_EQ(bridge->write("/v1/Nope", fields, &account).reason, "disabled");
    for (const std::string& line : notes.lines) EXPECT_EQ(line.find("SECRET"), std::string::npos);
}

// A purchase that gets no answer may still have gone through, so sending it again could charge the
// player twice. The write must give up after one request.
TEST(GateWrites, StalledPurchaseIsSentOnce) {
    ServiceStandIn service;
    std::promise<void> release;
    // Shared, because the handler is copied into the service and each copy must be able to wait on
    // the same release.
    std::shared_future<void> released = release.get_future().share();
    service.set("/v1/Inventory/buy", [released](const testing::RecordedRequest&) {
        released.wait();
        return Answer::json(200, R"({"price": 1, "success": true})");
    });
    ManualClock clock;
    // The last argument is kept small: the handler is released only after the write returns, so
    // the bridge has to give up by itself or the test would hang.
    auto bridge = testing::make_bridge(service, &clock, {}, 0.3);
    const Value account = account_record();
    // Mint first, so only the purchase can stall.
    ASSERT_TRUE(bridge->read(MEMBERSHIP, "", &account).body);
    const WriteOutcome outcome = bridge->write("/v1/Inventory/buy", testing::parse(R"({"item_id": "5"})"), &account);
    EXPECT_FALSE(outcome.delivered);
    EXPECT_EQ(outcome.reason, "unreachable");
    // Lets the blocked handler finish, so its thread is not left waiting when the service is torn
    // down.
    release.set_value();
    EXPECT_EQ(service.count("/v1/Inventory/buy"), 1);
}

// ---- Media -----------------------------------------------------------------------------------

TEST(GateMedia, MetadataTable) {
    ServiceStandIn service;
    ManualClock clock;
    auto bridge = testing::make_bridge(service, &clock);
    const Value account = account_record();
    // The start and end markers of a JPEG around four bytes, 8 in all. The pieces are separate
    // literals because a hex escape reads on as long as it finds hex digits, so "body" straight
    // after \xD8 would lose its b to the escape.
    const std::string jpeg = std::string("\xFF\xD8", 2) + "body" + std::string("\xFF\xD9", 2);
    // The expected ETag is the digest from the image path in quotes.
    const std::string etag = "\"" + DIGEST + "\"";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        const char* reason;
    };
    // Appends extras instead of replacing, so a second Cache-Control goes out as a second header
    // line beside the good one.
    const auto standard = [&](std::vector<std::pair<std::string, std::string>> extra = {}) {
        std::vector<std::pair<std::string, std::string>> h = {
            {"Content-Type", "image/jpeg"}, {"Cache-Control", "public, max-age=31536000, immutable"}, {"ETag", etag}};
        h.insert(h.end(), extra.begin(), extra.end());
        return h;
    };
    // Content-Type must match exactly, so even a harmless parameter is bad_metadata. The fake
    // image "abcdefgh" has 8 bytes like the real one, so its markers and not its length decide.
    const std::vector<Case> cases = {
        {"ok", standard(), jpeg, "ok"},
        {"type parameter",
         {{"Content-Type", "image/jpeg; charset=x"}, {"Cache-Control", "public, max-age=31536000, immutable"}, {"ETag", etag}},
         jpeg, "bad_metadata"},
        {"no-store beside", standard({{"Cache-Control", "no-store"}}), jpeg, "ok"},
        {"wrong etag",
         {{"Content-Type", "image/jpeg"}, {"Cache-Control", "public, max-age=31536000, immutable"}, {"ETag", "\"x\""}},
         jpeg, "bad_metadata"},
        {"short body", standard({{"Content-Length", std::to_string(jpeg.size() + 1)}}), jpeg, "length_mismatch"},
        {"not jpeg", standard(), "abcdefgh", "bad_jpeg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each case; the handler refers to the current case, which stays alive in the
        // table while the request runs.
        service.set(IMAGE, [&](const testing::RecordedRequest&) {
            Answer answer{200, c.headers, c.body, std::nullopt};
            if (std::string(c.name) == "short body") {
                // A length one past the body: written raw, cut short.
                std::string raw = "HTTP/1.1 200 OK\r\n";
                for (const auto& [k, v] : c.headers) raw += k + ": " + v + "\r\n";
                // Closing the connection ends the body at 8 bytes although 9 were declared.
                raw += "Connection: close\r\n\r\n" + c.body;
                return Answer::bytes(raw);
            }
            return answer;
        });
        const MediaOutcome outcome = bridge->media(IMAGE, &account);
        if (std::string(c.name) == "short body") {
            // The transport refuses a body cut short before the bridge sees it.
            EXPECT_FALSE(outcome.delivered);
            // The reason is left unchecked here; length_mismatch is tested in
            // LengthRulesOnTheOutcome, which replaces the transport.
            continue;
        }
        EXPECT_EQ(outcome.reason, c.reason);
        if (outcome.delivered) {
            EXPECT_EQ(*outcome.body, jpeg);
            EXPECT_EQ(outcome.etag, etag);
        }
    }
    const auto before = service.requests().size();
    EXPECT_EQ(bridge->media("/trophy-media/v1/image/" + std::string(64, 'A') + ".jpg", &account).reason, "unknown_route");
    // The refused path sent nothing, so the last request below is still the one from the final
    // case.
    EXPECT_EQ(service.requests().size(), before);
    const auto request = service.requests().back();
    EXPECT_EQ(request.values("Accept"), std::vector<std::string>{"image/jpeg"});
    EXPECT_TRUE(request.values("Cookie").empty());
}

// Replaces both openers, so a declared length that disagrees with the body reaches the bridge's
// own check, which a real transport would prevent.
TEST(GateMedia, LengthRulesOnTheOutcome) {
    ManualClock clock;
    const std::string jpeg = std::string("\xFF\xD8", 2) + "body" + std::string("\xFF\xD9", 2);
    const std::string etag = "\"" + DIGEST + "\"";
    // Read by reference in the media opener and changed before each call. It is declared before
    // the bridge, as are the image and the ETag, because the opener keeps references to them.
    std::string declared;
    AccountReadProxyOptions options;
    options.clock = &clock;
    // Plays the sign-in: the catalogue and launch answers yield a session, which the bridge needs
    // before it asks for media. Matching the end of the url leaves the host out of it.
    options.opener = [](const std::string& method, const std::string& url, const platform::HttpHeaders&,
                        const std::optional<std::string>&, double) {
        (void)method;
        if (url.ends_with("/vessaline/v1/catalog")) return OpenerResponse{200, testing::CATALOGUE};
        if (url.ends_with("/vessaline/v1/launch")) return OpenerResponse{200, R"({"session":")" + testing::session_number(1) + "\"}"};
        return OpenerResponse{200, "{}"};
    };
    options.media_opener = [&](const std::string&, const platform::HttpHeaders&, double, std::size_t) {
        return MediaTransportResponse{200,
                                      {{"Content-Type", "image/jpeg"},
                                       {"Content-Length", declared},
                                       {"Cache-Control", "public, max-age=31536000, immutable"},
                                       {"ETag", etag}},
                                      jpeg};
    };
    AccountReadProxy bridge("http://127.0.0.1:9", std::move(options));
    const Value account = account_record();
    // The body is 8 bytes in each case and only the claim changes. 6291457 is 6 MiB plus one and
    // counts as oversize before the mismatch is looked at. "08" equals 8 as a number but is
    // refused for its leading zero.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::to_string(jpeg.size()), "ok"},
        {std::to_string(jpeg.size() + 1), "length_mismatch"},
        {"6291457", "oversize"},
        {"08", "bad_metadata"},
        {"3", "length_mismatch"},
    };
    for (const auto& [length, reason] : cases) {
        SCOPED_TRACE(length);
        declared = length;
        EXPECT_EQ(bridge.media(IMAGE, &account).reason, reason);
    }
}

}  // namespace
}  // namespace brackmoor::launcher
