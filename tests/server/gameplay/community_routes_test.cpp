/*
 * Exercises the community profile, friendship, leaderboard and public user handlers against a real
 * account service and gameplay-state registry, judging each answer by its status, error code and
 * JSON. Every fixture test starts with three hunters and sends form bodies in the name of one of
 * them through post or json_of. Both go through answered, so a refusal comes back as a Response
 * that can be inspected like a success. State lives in the world and is rebuilt for each test, so
 * within a test the order of calls matters: friend requests and removals build on earlier ones.
 * The last test composes its own service because it needs more than ten thousand accounts.
 */
#include "server/gameplay/community_routes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "server/accounts/fixtures.hpp"
#include "server/community/leaderboard_fixture.hpp"
#include "server/gameplay/route_fixture.hpp"
#include "server/progression/statistics_overlay.hpp"
#include "server/state/gameplay_state.hpp"
#include "support/file_helpers.hpp"

namespace {

namespace gameplay = brackmoor::server::gameplay;
namespace state = brackmoor::server::state;
namespace accounts = brackmoor::server::accounts;
using brackmoor::json::parse;
using brackmoor::json::Value;
using brackmoor::server::HeaderList;
using brackmoor::server::Response;
using brackmoor::server::testing::answered;
using brackmoor::server::testing::error_code;
using brackmoor::server::testing::header;
using gameplay::CommunityPost;

// Holds three hunters who start without friendships or requests. Actors are named by account id,
// while form bodies name hunters by the numeric id that user_id looks up, so the two kinds of id
// must not be mixed.
class CommunityRoutes : public ::testing::Test {
protected:
    // Runs before each test. The hunters' handles differ in letter case on purpose: "Alice" is
    // stored with a capital, which the search and hostname tests need to tell the stored spelling
    // from the requested one.
    void SetUp() override {
        // One second apart, so identity (creation) order is theirs.
        alice = world.add_hunter("Alice");
        world.accounts.clock->advance(std::chrono::seconds(1));
        bob = world.add_hunter("bob");
        world.accounts.clock->advance(std::chrono::seconds(1));
        carol = world.add_hunter("carol");
        // The lease is a local, so it ends with SetUp and holds none of Alice's share when the
        // test body starts.
        auto lease = world.lease(alice);
        // Only Alice gets recorded gameplay state. SubjectsResolveByLegacyIdWithTheActorAsDefault
        // relies on her statistics differing from Bob's.
        lease->record_collectable("f1", state::CollectablePickup{std::string(64, 'C'), 1, 2, "FEATHER", 1.0, "m",
                                                                  1700000000});
    }
    // Fills the bundle with raw pointers into the world, which keeps ownership, so a bundle must
    // not outlive the fixture. The pointers are fetched on each call, so a request sent after
    // reopen_registry uses the registry the world holds by then.
    gameplay::CommunityCollaborators collaborators() {
        gameplay::CommunityCollaborators c;
        c.accounts = world.accounts.service.get();
        c.registry = world.registry.get();
        c.catalog = &world.catalog;
        return c;
    }
    // Sends one form body as the actor. The lambda borrows c and the arguments by reference, which
    // holds because answered returns a finished Response before this function ends.
    Response post(const std::string& actor, CommunityPost route, std::string_view body = "") {
        const auto c = collaborators();
        return answered([&] { return gameplay::community_profile_post(c, route, actor, body); });
    }
    // For calls that must succeed. EXPECT is used because the ASSERT macros cannot return from a
    // function with a result, so after a wrong status the body is still parsed and a later member
    // lookup may fail as well. The first failure, with the body printed, is the one to read.
    Value json_of(const std::string& actor, CommunityPost route, std::string_view body = "") {
        const Response response = post(actor, route, body);
        EXPECT_EQ(response.status, 200) << body << " " << response.body;
        return parse(response.body);
    }
    // Decimal text of the hunter's numeric id, ready to be put into a form body or a path.
    std::string user_id(const std::string& account) {
        return std::to_string(world.accounts.service->get_game_identity(account).veltane_user_id());
    }

    brackmoor::testing::CommunityWorld world;
    // Account ids as returned by add_hunter, not handles.
    std::string alice, bob, carol;
};

// Follows one friendship from request to removal. Each step depends on the state left by the one
// before, so the calls cannot be reordered.
TEST_F(CommunityRoutes, TwoHuntersWhoAddEachOtherBecomeFriends) {
    auto add = [&](const std::string& actor, const std::string& target) {
        return json_of(actor, CommunityPost::friend_add, "friend_user_id=" + user_id(target)).at("status").as_string();
    };
    // A repeated request is reported as "pending" and not stored twice, which is why Bob's view
    // below counts one request.
    EXPECT_EQ(add(alice, bob), "requested");
    EXPECT_EQ(add(alice, bob), "pending");
    // Carol never answers this request, so it remains as the single id in Alice's pending list
    // after Bob has accepted.
    EXPECT_EQ(add(alice, carol), "requested");
    const Value bob_view = json_of(bob, CommunityPost::me_friends);
    EXPECT_EQ(bob_view.at("requestCount").as_int64(), 1);
    EXPECT_EQ(bob_view.at("requests").at(0).at("handle").as_string(), "Alice");
    // There is no separate accept call: adding someone whose own request is open accepts it. A
    // further add reports the friendship and changes nothing.
    EXPECT_EQ(add(bob, alice), "accepted");
    EXPECT_EQ(add(bob, alice), "already_friends");

    const Value mine = json_of(alice, CommunityPost::me_friends);
    // Comparing the complete key list, in iteration order, catches an added member as well as a
    // missing one.
    std::vector<std::string> keys;
    for (const auto& [key, value] : mine.as_object()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"friendCount", "friends", "pending", "requestCount", "requests",
                                              "selfHandle", "selfUserId"}));
    EXPECT_EQ(mine.at("friendCount").as_int64(), 1);
    EXPECT_EQ(mine.at("friends").at(0).at("handle").as_string(), "bob");
    // Pending holds bare numeric ids, unlike friends and requests, whose rows are objects with a
    // handle.
    EXPECT_EQ(brackmoor::json::to_answer_json(mine.at("pending")), "[" + user_id(carol) + "]");
    EXPECT_EQ(mine.at("selfHandle").as_string(), "Alice");
    EXPECT_EQ(std::to_string(mine.at("selfUserId").as_int64()), user_id(alice));

    // Carol is no friend of Alice and may still read her list. The limit decodes to "+1_0", which
    // is read leniently as 10; the plus has to be escaped because a raw one would decode to a
    // space.
    const Value list = json_of(carol, CommunityPost::friends_list, "user_id=" + user_id(alice) + "&limit=%2B1_0");
    EXPECT_EQ(list.at("total").as_int64(), 1);
    EXPECT_EQ(list.at("friends").at(0).at("handle").as_string(), "bob");
    // An offset equal to the total, here 1 of 1, is a valid request for an empty page and not a
    // refusal.
    EXPECT_TRUE(json_of(carol, CommunityPost::friends_list, "user_id=" + user_id(alice) + "&offset=1")
                    .at("friends").as_array().empty());

    // Removal can be repeated: the first call reports true, the second false. An id that belongs
    // to nobody also gives false with status 200, whereas friend_add answers 404 for the same id.
    EXPECT_TRUE(json_of(alice, CommunityPost::friend_remove, "friend_user_id=" + user_id(bob)).at("removed").as_bool());
    EXPECT_FALSE(json_of(alice, CommunityPost::friend_remove, "friend_user_id=" + user_id(bob)).at("removed").as_bool());
    EXPECT_FALSE(json_of(alice, CommunityPost::friend_remove, "friend_user_id=999999").at("removed").as_bool());
    EXPECT_EQ(json_of(alice, CommunityPost::me_friends).at("friendCount").as_int64(), 0);
}

// Sends malformed, out-of-range and unknown input as Alice and then confirms that her friendships
// are untouched.
TEST_F(CommunityRoutes, RefusalsAnswerTheirCodeAndChangeNothing) {
    struct Case {
        CommunityPost route;
        std::string body;
        int status;
        std::string code;
    };
    // The second case puts a zero in front of this id. It must still count as Alice herself, so
    // the comparison has to be made on the number and not on the text.
    const std::string self = user_id(alice);
    // An id made of digits but naming nobody, even a twenty-digit one beyond 64 bits, is
    // "not_found" for friend_add, while a sign or an empty value is "invalid_request". The reading
    // routes listed here answer 400 for an unknown user_id too. Several values sit just past an
    // accepted one: 65 search characters against 64, and category 13 against 12. Category "012" is
    // refused although it equals 12, so leading zeros are tolerated for hunter ids but not there.
    // The last two bodies have 16,385 bytes and seventeen fields.
    const std::vector<Case> cases{
        {CommunityPost::friend_add, "friend_user_id=" + self, 400, "self_friend_request"},
        {CommunityPost::friend_add, "friend_user_id=0" + self, 400, "self_friend_request"},
        {CommunityPost::friend_add, "friend_user_id=999999", 404, "not_found"},
        {CommunityPost::friend_add, "friend_user_id=99999999999999999999", 404, "not_found"},
        {CommunityPost::friend_add, "friend_user_id=+1", 400, "invalid_request"},
        {CommunityPost::friend_add, "friend_user_id=", 400, "invalid_request"},
        {CommunityPost::friend_add, "", 400, "invalid_request"},
        {CommunityPost::friend_remove, "friend_user_id=x", 400, "invalid_request"},
        {CommunityPost::find_friends, "search=" + std::string(65, 'a'), 400, "invalid_request"},
        {CommunityPost::friends_list, "", 400, "invalid_request"},
        {CommunityPost::friends_list, "user_id=999999", 400, "invalid_request"},
        {CommunityPost::friends_list, "user_id=" + self + "&limit=101", 400, "invalid_request"},
        {CommunityPost::friends_list, "user_id=" + self + "&offset=1.5", 400, "invalid_request"},
        {CommunityPost::hunt_history, "user_id=999999", 400, "invalid_request"},
        {CommunityPost::leaderboard_personal, "user_id=abc", 400, "invalid_request"},
        {CommunityPost::inventory_dict, "category_id=13", 400, "invalid_request"},
        {CommunityPost::inventory_dict, "category_id=012", 400, "invalid_request"},
        {CommunityPost::expedition, "expedition_id=0", 400, "invalid_request"},
        {CommunityPost::statistics_total, "a=%FF", 400, "invalid_request"},
        {CommunityPost::statistics_total, std::string(16385, 'a'), 400, "invalid_request"},
        {CommunityPost::statistics_total, "a&b&c&d&e&f&g&h&i&j&k&l&m&n&o&p&q", 400, "invalid_request"},
    };
    // Bodies are cut to 80 characters in the failure text, since one of them is more than 16,000
    // long.
    for (const Case& c : cases) {
        const Response response = post(alice, c.route, c.body);
        EXPECT_EQ(response.status, c.status) << c.body.substr(0, 80);
        EXPECT_EQ(error_code(response), c.code) << c.body.substr(0, 80);
        // The requested id must not be echoed in the answer, whatever the reason for the refusal.
        EXPECT_EQ(response.body.find("999999"), std::string::npos);
    }
    // Both lists are checked because a self request that slipped through could show up as an open
    // request or as a friendship.
    EXPECT_TRUE(world.accounts.service->friendship_snapshot(alice).outgoing().empty());
    EXPECT_TRUE(world.accounts.service->friendship_snapshot(alice).friends().empty());

    // Without the account service, or for an actor that is not active.
    gameplay::CommunityCollaborators none;
    EXPECT_EQ(error_code(answered([&] {
                  return gameplay::community_profile_post(none, CommunityPost::skill_list, alice, "");
              })),
              "state_unavailable");
    // This comes last because Carol cannot act afterwards. An inactive actor gets the same code as
    // a missing account service, so the answer does not tell the two apart.
    brackmoor::server::accounts::testing::set_active(world.accounts.database(), carol, 0);
    const Response inactive = post(carol, CommunityPost::skill_list);
    EXPECT_EQ(inactive.status, 503);
    EXPECT_EQ(error_code(inactive), "state_unavailable");
}

// Compares whole statistics answers to see whose data was read, since the answer is the only
// evidence of how user_id was resolved.
TEST_F(CommunityRoutes, SubjectsResolveByLegacyIdWithTheActorAsDefault) {
    const std::string own = brackmoor::json::to_answer_json(json_of(alice, CommunityPost::statistics_total));
    const std::string bobs = brackmoor::json::to_answer_json(json_of(bob, CommunityPost::statistics_total));
    // This has to be an ASSERT: if both hunters had equal statistics, the comparisons below would
    // pass no matter whose were returned.
    ASSERT_NE(own, bobs);
    // For this route an unknown id falls back to the actor, as does the blank user_id further
    // down. Contrast hunt_history, which refuses the same unknown id with 400.
    EXPECT_EQ(brackmoor::json::to_answer_json(json_of(bob, CommunityPost::statistics_total, "user_id=999999")), bobs);
    EXPECT_EQ(brackmoor::json::to_answer_json(json_of(bob, CommunityPost::statistics_total, "user_id=" + user_id(alice))),
              own);
    EXPECT_EQ(brackmoor::json::to_answer_json(json_of(bob, CommunityPost::statistics_total, "user_id=")), bobs);

    // Alice has no leaderboard entries, yet the answer is still "done" with an empty data list,
    // and the records member is present.
    const Value personal = json_of(bob, CommunityPost::leaderboard_personal, "user_id=" + user_id(alice));
    EXPECT_EQ(personal.at("status").as_string(), "done");
    EXPECT_TRUE(personal.at("data").as_array().empty());
    EXPECT_TRUE(personal.as_object().contains("records"));

    // No media store: an empty page whatever the form holds.
    EXPECT_EQ(post(alice, CommunityPost::gallery_list, "user_id=1&limit=5&offset=0&extra=1").body,
              R"({"photos":[],"total":0})");
    const Value expeditions = json_of(alice, CommunityPost::expedition_list, "limit=1");
    EXPECT_TRUE(expeditions.as_object().contains("total"));
    // 12 is accepted here and 13 is refused in the test above, so together they fix the upper end
    // of the range.
    EXPECT_EQ(post(alice, CommunityPost::inventory_dict, "category_id=12").status, 200);
    EXPECT_EQ(post(alice, CommunityPost::skill_list, "user_id=" + user_id(bob)).status, 200);
    EXPECT_EQ(post(alice, CommunityPost::achievement_stats).status, 200);
}

// Covers lookup by exact hostname and search by part of a handle, both of which ignore letter
// case.
TEST_F(CommunityRoutes, HostnameAndSearchFoldCase) {
    // The plus decodes to a space, giving "Nobody Here". An unknown name is no error: it gets a
    // placeholder record with status 200, the requested name as handle and id 0, so callers have
    // to look at the id to know whether somebody was found.
    const Value unknown = json_of(bob, CommunityPost::get_by_hostname, "hostname=Nobody+Here");
    EXPECT_EQ(brackmoor::json::to_answer_json(unknown),
              R"({"avatar":"","handle":"Nobody Here","hostname":"Nobody Here","hunterscore":0,"id":0,)"
              R"("membership":"Hunter","online":false,"rank":0,"stats":{}})");
    // The hostname member repeats the spelling of the request, while handle carries the stored
    // one.
    const Value found = json_of(bob, CommunityPost::get_by_hostname, "hostname=ALICE");
    EXPECT_EQ(found.at("hostname").as_string(), "ALICE");
    EXPECT_EQ(found.at("handle").as_string(), "Alice");
    // U+212A KELVIN SIGN folds to "k"; nobody is called that, but it must not match "alice".
    EXPECT_EQ(json_of(bob, CommunityPost::get_by_hostname, "hostname=%E2%84%AA").at("id").as_int64(), 0);

    // Collects the handles in the order of the rows, so the comparisons below check order as well
    // as membership.
    auto handles = [&](const std::string& actor, const std::string& body) {
        std::vector<std::string> out;
        const Value rows = json_of(actor, CommunityPost::find_friends, body);
        for (const Value& row : rows.as_array()) {
            out.push_back(row.at("handle").as_string());
        }
        return out;
    };
    // Decodes to two spaces, "ALI" and one space. The outer blanks must be dropped and the case
    // folded before "ALI" can match "Alice".
    EXPECT_EQ(handles(bob, "search=+%20ALI%20"), std::vector<std::string>{"Alice"});
    // The actor is left out of the results, so Alice finds nobody although her own handle matches.
    EXPECT_EQ(handles(alice, "search=ali"), std::vector<std::string>{});
    // The letter stands inside both handles and starts neither, so the match is on any part of the
    // handle and not only on its beginning.
    EXPECT_EQ(handles(alice, "search=O"), (std::vector<std::string>{"bob", "carol"}));
    // Three pluses are three spaces, which trim to nothing. A blank search finds nobody instead of
    // everybody.
    EXPECT_EQ(post(alice, CommunityPost::find_friends, "search=+++").body, "[]");
    // 64 characters are the longest accepted search; the refusal cases send 65.
    EXPECT_EQ(post(alice, CommunityPost::find_friends, "search=" + std::string(64, 'z')).status, 200);
}

// Covers the two handlers that take a user id and a request target instead of an actor, and the
// matcher that recognises their paths.
TEST_F(CommunityRoutes, PublicProfileAndRanksCheckTargetAndOrigin) {
    const auto c = collaborators();
    const std::string id = user_id(alice);
    // The hunter comes from id and not from the path, so the fixed "/game/user/1/ranks" serves
    // whatever number Alice has. Tests replace the target only to vary its query.
    auto ranks = [&](const HeaderList& headers, const std::string& target = "/game/user/1/ranks") {
        return answered([&] { return gameplay::user_ranks(c, id, target, headers, ""); });
    };
    const Response plain = ranks({});
    ASSERT_EQ(plain.status, 200);
    // Without an Origin header there is no access-control-allow-origin, but vary is still sent, so
    // a cache does not reuse this answer for a request that has an origin. The complete header
    // list is compared, including its order.
    EXPECT_EQ(plain.headers,
              (HeaderList{{"Content-Type", "application/vnd.game_data.user.rank+json; type=collection"},
                          {"access-control-allow-credentials", "false"},
                          {"access-control-max-age", "600"},
                          {"vary", "Origin"}}));
    EXPECT_EQ(plain.body, R"([{"category_id":3,"id":31,"value":1}])");

    struct Origin {
        std::string value;
        bool accepted;
    };
    // An accepted origin is a scheme, a host and an optional port, with nothing after them: even a
    // trailing slash is refused. Ports 0 and 65536 lie just outside 1 to 65535, and an IPv6 host
    // needs its brackets. The long case has 8 + 2041 = 2049 bytes, one more than 2048.
    const std::vector<Origin> origins{
        {"https://hunt.brackmoor.test:8443", true},
        {"http://127.0.0.1", true},
        {"http://[::1]:80", true},
        {"https://hunt.brackmoor.test:8443/", false},
        {"https://hunt.brackmoor.test:0", false},
        {"https://hunt.brackmoor.test:65536", false},
        {"https://hunt.brackmoor.test:x", false},
        {"https://user@hunt.brackmoor.test", false},
        {"https://hunt.brackmoor.test?x", false},
        {"https://hunt.brackmoor.test#x", false},
        {"ftp://hunt.brackmoor.test", false},
        {"https://", false},
        {"null", false},
        {"https://a\tb", false},
        {"https://" + std::string(2041, 'a'), false},
    };
    for (const Origin& o : origins) {
        const Response response = ranks({{"origin", o.value}});
        EXPECT_EQ(response.status, o.accepted ? 200 : 400) << o.value;
        if (o.accepted) {
            // An accepted origin is returned byte for byte, not replaced by a wildcard or a
            // normalised form.
            EXPECT_EQ(header(response, "access-control-allow-origin"), o.value);
        }
    }
    // Two Origin headers are refused even when their values agree. Both spellings differ from the
    // lower-case one used above, so this also shows that header names are matched without regard
    // to case.
    EXPECT_EQ(ranks({{"Origin", "http://a.test"}, {"ORIGIN", "http://a.test"}}).status, 400);
    EXPECT_EQ(ranks({}, "/game/user/1/ranks?x=1").status, 400);
    EXPECT_EQ(error_code(answered([&] { return gameplay::user_ranks(c, "999999", "/t", {}, ""); })), "not_found");

    auto profile = [&](const std::string& user, const std::string& target, const std::string& body = "") {
        return answered([&] { return gameplay::community_user_profile(c, user, target, body); });
    };
    const Response own = profile(id, "/game/user/" + id + "/profile");
    ASSERT_EQ(own.status, 200);
    EXPECT_TRUE(parse(own.body).as_object().contains("earned_achievements"));
    // A bare question mark counts as a query although nothing follows it, and a body of one byte
    // is refused as well.
    EXPECT_EQ(profile(id, "/game/user/" + id + "/profile?").status, 400);
    EXPECT_EQ(profile(id, "/game/user/" + id + "/profile", "x").status, 400);
    // Nineteen nines exceed the largest signed 64-bit value, 9223372036854775807. Such an id is
    // answered as an unknown hunter and not as a failure.
    EXPECT_EQ(error_code(profile("9999999999999999999", "/t")), "not_found");

    // A path that does not match gives an empty result, as the twenty-digit id and the non-numeric
    // one below show.
    EXPECT_EQ(gameplay::match_public_user_route("/game/user/12/ranks")->read, gameplay::PublicUserRead::ranks);
    EXPECT_FALSE(gameplay::match_public_user_route("/game/user/12345678901234567890/ranks"));
    EXPECT_FALSE(gameplay::match_public_user_route("/game/user/x/profile"));
}

// Every read of what Alice shows others is served while her own requests
// hold her whole share of request threads and nobody may wait for it: a
// stranger's read is nobody's request of her. Her own next request is still
// refused, so the share holds for her.
TEST_F(CommunityRoutes, ReadsOfWhatAHunterShowsSpendNothingOfHerShare) {
    // One request per hunter and no waiting time, so a single request in flight fills the share
    // and a further one is refused at once.
    world.reopen_registry(1, std::chrono::milliseconds(0));
    // These requests must be finished before her_request exists, because Alice's own would be
    // refused afterwards. They leave Alice and Bob as friends and Carol's request to Bob open.
    ASSERT_EQ(post(alice, CommunityPost::friend_add, "friend_user_id=" + user_id(bob)).status, 200);
    ASSERT_EQ(post(bob, CommunityPost::friend_add, "friend_user_id=" + user_id(alice)).status, 200);
    ASSERT_EQ(post(carol, CommunityPost::friend_add, "friend_user_id=" + user_id(bob)).status, 200);
    // Holds Alice's share until the end of the test, so every read below happens while it is
    // taken.
    const brackmoor::testing::RequestInFlight her_request(*world.registry, alice);
    // Confirms the premise: if Alice could still get a lease here, the successful reads below
    // would prove nothing.
    EXPECT_EQ(brackmoor::testing::message_of<state::AccountGameplayStateError>([&] { world.lease(alice); }),
              "account gameplay state is unavailable");

    const auto c = collaborators();
    const std::string id = user_id(alice);
    EXPECT_EQ(answered([&] { return gameplay::community_user_profile(c, id, "/game/user/" + id + "/profile", ""); })
                  .status,
              200);
    EXPECT_EQ(answered([&] { return gameplay::user_ranks(c, id, "/game/user/" + id + "/ranks", {}, ""); }).body,
              R"([{"category_id":3,"id":31,"value":1}])");
    // Each route is read by Carol, whose own share is free. The last entry names Bob, not Alice,
    // because Alice appears there as a row in his friend list.
    const std::vector<std::pair<CommunityPost, std::string>> reads{
        {CommunityPost::statistics_total, "user_id=" + id},
        {CommunityPost::achievement_stats, "user_id=" + id},
        {CommunityPost::skill_list, "user_id=" + id},
        {CommunityPost::expedition, "user_id=" + id},
        {CommunityPost::hunt_history, "user_id=" + id},
        {CommunityPost::leaderboard_personal, "user_id=" + id},
        {CommunityPost::expedition_list, "user_id=" + id},
        {CommunityPost::inventory_dict, "user_id=" + id + "&category_id=12"},
        {CommunityPost::get_by_hostname, "hostname=alice"},
        {CommunityPost::find_friends, "search=alice"},
        {CommunityPost::friends_list, "user_id=" + user_id(bob)},
    };
    for (const auto& [route, body] : reads) {
        const Response response = post(carol, route, body);
        EXPECT_EQ(response.status, 200) << body << " " << response.body;
    }
    // Her row among Bob's friends, beside Carol's request.
    const Value bobs = json_of(bob, CommunityPost::me_friends);
    EXPECT_EQ(bobs.at("friends").at(0).at("handle").as_string(), "Alice");
    EXPECT_EQ(bobs.at("requests").at(0).at("handle").as_string(), "carol");
}

// Checks that an actor and a target are found by their id however many accounts exist, and not
// only within a first page of them. It uses its own service and leaves the fixture's world alone.
TEST_F(CommunityRoutes, ActorBeyondTheFirstTenThousand) {
    auto repository = std::make_shared<accounts::SQLiteAccountRepository>(":memory:");
    accounts::AccountServiceOptions options;
    options.clock = std::make_shared<brackmoor::ManualClock>(
        std::chrono::system_clock::time_point(accounts::testing::T0.time_since_epoch()));
    auto service = accounts::testing::AccountServiceSeam::make(repository, options);
    // Account n is created n seconds after T0, which makes account 10,001 the last in creation
    // order.
    constexpr int OTHERS = 10000;
    for (int n = 1; n <= OTHERS; ++n) {
        accounts::testing::add_account(*repository, n, accounts::testing::T0 + std::chrono::seconds(n));
    }
    const int newest = OTHERS + 1;
    accounts::testing::add_account(*repository, newest, accounts::testing::T0 + std::chrono::seconds(newest));
    // Everyone else was seen after the newest account: it is neither among
    // the first 10,000 created nor among the 10,000 most recently seen.
    for (int n = 1; n <= OTHERS; ++n) {
        repository->mark_account_seen(accounts::testing::account_id(n),
                                      accounts::testing::T0 + std::chrono::hours(1) + std::chrono::seconds(n));
    }
    // Declared before the registry, so the folder is removed only after the registry that uses it
    // is gone.
    brackmoor::testing::TempDir states;
    state::AccountGameplayStateRegistry registry(states.path());
    const auto catalog = brackmoor::testing::leaderboard_catalog();
    gameplay::CommunityCollaborators c;
    c.accounts = service.get();
    c.registry = &registry;
    c.catalog = &catalog;
    const std::string actor = accounts::testing::account_id(newest);
    auto post = [&](CommunityPost route, const std::string& body = "") {
        return answered([&] { return gameplay::community_profile_post(c, route, actor, body); });
    };

    const Response friends = post(CommunityPost::me_friends);
    ASSERT_EQ(friends.status, 200) << friends.body;
    // The handle carries the account number, so this proves the answer belongs to account 10,001
    // and not to some other account.
    EXPECT_EQ(parse(friends.body).at("selfHandle").as_string(), "user10001");

    const auto target = service->get_game_identity(accounts::testing::account_id(5000)).veltane_user_id();
    const Response added = post(CommunityPost::friend_add, "friend_user_id=" + std::to_string(target));
    ASSERT_EQ(added.status, 200) << added.body;
    EXPECT_EQ(parse(added.body).at("status").as_string(), "requested");

    // Account numbers end at 10,001, so no longer handle contains "user5000" and the partial match
    // gives exactly one row.
    const Response found = post(CommunityPost::find_friends, "search=USER5000");
    ASSERT_EQ(found.status, 200);
    const Value rows = parse(found.body);
    ASSERT_EQ(rows.as_array().size(), 1U);
    EXPECT_EQ(rows.at(0).at("handle").as_string(), "user5000");
    EXPECT_EQ(rows.at(0).at("id").as_int64(), target);

    // The requested hunter sees the newest account's request.
    const Response theirs = answered([&] {
        return gameplay::community_profile_post(c, CommunityPost::me_friends, accounts::testing::account_id(5000), "");
    });
    EXPECT_EQ(parse(theirs.body).at("requestCount").as_int64(), 1);
}

}  // namespace
