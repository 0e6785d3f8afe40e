/*
 * Checks the community projections (hunt history, expeditions, personal bests, gallery, header
 * rows and dog inventory) against one hunter whose records go through the real store. The fixture
 * writes harvests, scores, ranges, a hunt interval and finds under a lease that ends with SetUp;
 * each test then takes its own lease and reads projections from that state plus a catalogue.
 * Records meet by kill id or by hunt session, so the ids chosen in SetUp decide which rows join
 * and which stand alone. Where number text or name order matters, a Python run supplies the
 * expected answer. Some checks compare serialized text, which pins key order and number spelling
 * as well as values.
 */
#include "server/community/community_profiles.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "leaderboard_fixture.hpp"
#include "server/accounts/game_identity.hpp"
#include "shared/avatar/avatar_routes.hpp"
#include "server/state/gameplay_ids.hpp"
#include "store_fixtures.hpp"

namespace {

namespace community = brackmoor::server::community;
namespace state = brackmoor::server::state;
using brackmoor::json::parse;
using brackmoor::json::to_answer_json;
using brackmoor::json::Value;

// Three hunts with different evidence: A has a harvest and a recorded interval, B only a harvest,
// and C only finds. The ids differ in their first character alone.
const std::string HUNT_A = "a0112233445566778899aabbccddeeff00112233";
const std::string HUNT_B = "b0112233445566778899aabbccddeeff00112233";
const std::string HUNT_C = "c0112233445566778899aabbccddeeff00112233";

// Finds carry the fingerprint of a hunt session, while harvests and session calls take the raw id.
// A find built with the raw id here would not be in the form the fixture uses to tie it to its
// hunt.
std::string fingerprint(const std::string& session) {
    return state::gameplay_ids::HuntSessionFingerprint::of_session_id(session)->text();
}

// Holds no kill id: the store adds that, and SetUp reads it back from the returned result. Species
// is absent too, so a harvest can name its species only through a score or range record. The score
// is a Value, so a caller picks its JSON number type, and score_text is passed separately rather
// than derived from it.
Value result(std::int64_t individual, Value score, const char* text) {
    return Value(brackmoor::json::Object{{"css", 10.0},
                                         {"score", std::move(score)},
                                         {"update", 6},
                                         {"individual", individual},
                                         {"score_text", text},
                                         {"score_type", "gold"},
                                         {"trophy_shot", 0}});
}

// Species names that only Unicode case folding orders; one feather rank.
brackmoor::server::store::PurchaseCatalog profile_catalog() {
    // Only the species list of the seed is replaced. Plain byte order would give BISON, Zebra,
    // bison, Älg, while case folding gives bison, BISON, Zebra, Älg. Ids 2 and 5 fold to the same
    // name, so they also test the order of ties. Id 9 is left out on purpose of the name lookup: a
    // record for it has to fall back to the id.
    Value seed = parse(brackmoor::testing::LEADERBOARD_SEED);
    seed.at("species") = parse(R"([{"id": 1, "define": "ELK", "name": "\u00c4lg"},
        {"id": 2, "define": "BISON_A", "name": "bison"}, {"id": 4, "define": "ZEBRA", "name": "Zebra"},
        {"id": 5, "define": "BISON_B", "name": "BISON"}, {"id": 6, "define": "NONAME", "name": ""}])");
    return brackmoor::server::store::PurchaseCatalog::from_seed(seed);
}

// The kill ids stay 0 until SetUp has stored the harvests; tests need them because the store, not
// the fixture, assigns them. The catalogue is built with the fixture, before SetUp runs.
struct CommunityProfiles : ::testing::Test {
    brackmoor::testing::CommunityWorld world;
    brackmoor::server::store::PurchaseCatalog catalog = profile_catalog();
    std::string hunter;
    std::int64_t kill_a = 0;
    std::int64_t kill_b = 0;

    // Order matters here: the harvests come first, since the score and range of hunt A's kill
    // refer to the id that the store returns. The lease is local, so it is released before a test
    // body takes its own.
    void SetUp() override {
        hunter = world.add_hunter("Ranger");
        auto lease = world.lease(hunter);
        auto& s = lease.state();
        kill_a = s.record_or_replay_harvest(HUNT_A, 1, result(1, Value(150.5), "150.50")).result.at("kill_id").as_int64();
        // This harvest gets no score, range or interval afterwards, which makes it the bare row in
        // the history test.
        kill_b = s.record_or_replay_harvest(HUNT_B, 2, result(2, Value(12.0), "12.00")).result.at("kill_id").as_int64();
        ASSERT_TRUE(s.record_harvest_score("hs", state::HarvestScore{kill_a, 1, 2, 150.5, 10.0, "gold", "x", 1700000100}));
        // The range is an integer in hundredths of a metre: 12345 comes back as 123.45 in the
        // projections.
        ASSERT_TRUE(s.record_leaderboard_range("lr", kill_a, 2, 12345, 1700000100));
        // Session times are in microseconds and come back as seconds, so this start reads
        // 9007199254.0. The reserve is 3, multiplayer is false, and the empty optional appears as
        // a null is_host.
        ASSERT_TRUE(s.start_hunt_session(HUNT_A, 9007199254000000, 3, false, std::nullopt));
        // This is 2^53 + 1, the first positive integer that a double cannot hold, so the division
        // to seconds starts from a value that has no exact floating-point form. It also lies far
        // beyond the 1700000xxx times of the other rows, which makes A the newest hunt.
        ASSERT_TRUE(s.end_hunt_session(HUNT_A, 9007199254740993));
        // A hunt known only from its finds.
        s.record_collectable("c1", state::CollectablePickup{fingerprint(HUNT_C), 7, 2, "FEATHER", 0.0000005, "tiny",
                                                            1700000500, std::nullopt, std::nullopt});
        // Stored second but collected 100 seconds earlier than the first find, so a projection
        // that kept insertion order would list the rows the wrong way round.
        s.record_collectable("c2", state::CollectablePickup{fingerprint(HUNT_C), 8, 2, "FEATHER", 0.0000005, "tiny",
                                                            1700000400, std::nullopt, std::nullopt});
        // Scores and ranges of species whose names sort only by case folding.
        ASSERT_TRUE(s.record_harvest_score("hs4", state::HarvestScore{101, 1, 4, 5.0, 1.0, "gold", "x", 1}));
        // A score of 0.0 with no score type must still count as a best; the species order checked
        // later includes this one.
        ASSERT_TRUE(s.record_harvest_score("hs5", state::HarvestScore{102, 1, 5, 0.0, 0.0, std::nullopt, "x", 2}));
        ASSERT_TRUE(s.record_harvest_score("hs1", state::HarvestScore{103, 1, 1, 7.0, 1.0, "gold", "x", 3}));
        // Species 9 has a range but no score and no catalogue entry. Kills 101 to 104 belong to no
        // stored harvest, so they feed personal bests without adding hunts to the history.
        ASSERT_TRUE(s.record_leaderboard_range("lr9", 104, 9, 1000, 4));
    }
};

// Covers all three kinds of hunt evidence in one history, then checks that the expedition list
// sees the same hunts.
TEST_F(CommunityProfiles, HuntHistoryGroupsHarvestsAndFindsByHunt) {
    auto lease = world.lease(hunter);
    const Value history = community::hunt_history(lease.state(), catalog);
    // Fatal on failure, because the lines below index the three hunts directly.
    ASSERT_EQ(history.at("total"), Value(3));
    const auto& hunts = history.at("hunts").as_array();
    // Ordered by start: B and C (timed by their rows) before A's interval; newest first.
    EXPECT_EQ(hunts[0].at("id"), Value(3));
    EXPECT_EQ(hunts[0].at("started_at"), Value(9007199254.0));
    EXPECT_EQ(hunts[0].at("ended_at"), Value(9007199254.740993));
    EXPECT_EQ(hunts[0].at("reserve_id"), Value(3));
    EXPECT_EQ(hunts[0].at("multiplayer"), Value(false));
    EXPECT_EQ(hunts[0].at("is_host"), Value());
    const Value& harvest = hunts[0].at("harvests").at(0);
    // The harvest result has no species. The name comes from species 2 in the score and range
    // records that share its kill id.
    EXPECT_EQ(harvest.at("species"), Value("bison"));
    EXPECT_EQ(harvest.at("distance_m"), Value(123.45));
    EXPECT_EQ(harvest.at("scored_at"), Value(1700000100));

    // The finds-only hunt, timed by its finds, its rows by time.
    const Value& finds = hunts[1];
    EXPECT_TRUE(finds.at("harvests").as_array().empty());
    EXPECT_EQ(finds.at("started_at"), Value(1700000400));
    EXPECT_EQ(finds.at("ended_at"), Value(1700000500));
    // The stored find says only FEATHER and a rank; the display name is looked up in the
    // catalogue.
    EXPECT_EQ(finds.at("collectables").at(0).at("name"), Value("Golden Feather"));
    EXPECT_EQ(finds.at("collectables").at(0).at("collected_at"), Value(1700000400));

    // A harvest with no other record still shows, with nulls and "Not recorded".
    const Value& bare = hunts[2].at("harvests").at(0);
    // Compared as text, so a changed key order, a missing null or 12 in place of 12.0 fails here.
    // No media store was passed to this history, so both photo keys are null.
    EXPECT_EQ(to_answer_json(bare),
              R"({"kill_id":)" + std::to_string(kill_b) +
                  R"(,"individual":2,"species_id":null,"species":"Not recorded","score":12.0,)"
                  R"("score_text":"12.00","score_type":"gold","scored_at":null,"gender":null,"texture":null,)"
                  R"("weight":null,"base_texture":null,"fur_texture":null,"reserve_id":null,"hits":[],)"
                  R"("weapons_used":[],"harvest_value":null,"trophy_integrity":null,"wound_time":null,)"
                  R"("distance_m":null,"photo":null,"photo_thumbnail":null})");

    const Value list = community::expedition_list(lease.state(), catalog);
    EXPECT_EQ(list.at("total"), Value(3));
    // Flags are integers in this shape: the false multiplayer of the session becomes singleplayer
    // 1. The harvest of hunt A gives kills 1, and its lack of finds gives collectables 0.
    EXPECT_EQ(to_answer_json(list.at("expeditions").at(0)),
              R"({"map":0,"kills":1,"singleplayer":1,"end_ts":9007199254.740993,"start_ts":9007199254.0,)"
              R"("collectables":0,"location_id":null,"id":3,"reserve":3})");
}

TEST_F(CommunityProfiles, NumbersMatchPython) {
    // Python divides integers with one correct rounding. Turning a large operand into a double
    // first would round twice, so the cases include 2^53 + 1 with both signs, both ends of the
    // 64-bit range and 2^62 + 1. The minimum is written as a subtraction because its magnitude
    // does not fit a signed literal.
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
        {9007199254740993, 1000000}, {-9007199254740993, 1000000}, {9223372036854775807, 1000000},
        {-9223372036854775807 - 1, 1000000}, {12345, 100}, {(std::int64_t{1} << 62) + 1, 3}, {1, 3}};
    std::string input;
    std::string ours;
    for (const auto& [a, b] : cases) {
        input += std::to_string(a) + " " + std::to_string(b) + "\n";
        ours += brackmoor::json::to_compact_json(Value(community::exact_quotient(a, b))) + "\n";
    }
    // The script prints one quotient per input line and then a single line of sorted names. The
    // checks below rely on that layout: everything but the last line is numbers, and the last line
    // is the name order.
    const auto lines = brackmoor::testing::run_python(
        "import sys, json\n"
        "for line in open(sys.argv[1]):\n"
        "    a, b = map(int, line.split())\n"
        "    print(json.dumps(a / b))\n"
        "names = ['\\u00c4lg', 'bison', 'Zebra', 'BISON']\n"
        "print(' '.join(sorted(names, key=str.casefold)))\n",
        input);
    std::string theirs;
    // Stops before the name line. Writing the bound as i + 1 avoids the unsigned wraparound that
    // size() - 1 would give for empty output.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) theirs += lines[i] + "\n";
    EXPECT_EQ(ours, theirs);

    auto lease = world.lease(hunter);
    const Value bests = community::personal_bests(lease.state(), catalog);
    std::string order;
    for (const Value& r : bests.at("records").as_array()) {
        // Species 9 is skipped because its fallback name, "9", is not among the names given to
        // Python.
        if (r.at("species_id") != Value(9)) order += (order.empty() ? "" : " ") + r.at("species").as_string();
    }
    // Expected order is bison, BISON, Zebra, Älg. Python's sort is stable and its list has bison
    // before BISON, so the tie must resolve the same way here.
    EXPECT_EQ(order, lines.back());
    // A species with only a range has no score keys; an unnamed one reads as its id.
    EXPECT_EQ(to_answer_json(bests.at("records").at(0)),
              R"({"species_id":9,"species":"9","longest_shot_m":10.0,"distance_kill_id":104,"distance_at":4})");
    // The score and the range are tracked separately, each with its own kill id and time; here
    // both happen to come from the same kill. Species 9 sorts ahead of this record because a digit
    // precedes letters.
    EXPECT_EQ(to_answer_json(bests.at("records").at(1)),
              R"({"species_id":2,"species":"bison","best_score":150.5,"score_kill_id":)" + std::to_string(kill_a) +
                  R"(,"score_at":1700000100,"longest_shot_m":123.45,"distance_kill_id":)" + std::to_string(kill_a) +
                  R"(,"distance_at":1700000100})");

    // Only a positive integer is formatted. Zero, a negative, a double of equal value and a
    // numeric string all read as "Not recorded", so the JSON type matters as well as the amount.
    for (const auto& [value, text] : std::vector<std::pair<Value, std::string>>{
             {Value(1785138840), "2026-07-27 07:54 UTC"}, {Value(0), "Not recorded"}, {Value(-5), "Not recorded"},
             {Value(1785138840.0), "Not recorded"}, {Value("1785138840"), "Not recorded"}}) {
        EXPECT_EQ(community::format_timestamp(value), text);
    }
}

// Stores three photographs: one for a real harvest, one from the profile camera and one for a kill
// that the hunter does not have. The gallery is then compared with the history and tested at its
// paging limits.
TEST_F(CommunityProfiles, GalleryOverTheRealStore) {
    community::TrophyMediaStore store(world.states_dir / "media");
    const auto shot = brackmoor::testing::photo(1);
    // An upload needs a capability issued beforehand, which ties the image to this hunter and
    // kill.
    store.store_upload(store.issue_upload_capability(hunter, kill_a), shot.original, shot.thumbnail);
    const auto camera = store.issue_profile_camera_upload_capability(hunter, HUNT_A, 77);
    // Camera photographs have no kill, so their ids come from a range starting at this base. The
    // id is returned beside the capability because the caller cannot know it in advance.
    ASSERT_GE(camera.first, community::PROFILE_CAMERA_MEDIA_ID_BASE);
    const auto snap = brackmoor::testing::photo(2);
    store.store_upload(camera.second, snap.original, snap.thumbnail);
    const auto orphan = brackmoor::testing::photo(3);
    store.store_upload(store.issue_upload_capability(hunter, 999), orphan.original, orphan.thumbnail);

    auto lease = world.lease(hunter);
    const Value page = community::gallery(lease.state(), catalog, store, hunter);
    EXPECT_EQ(page.at("total"), Value(2));  // the orphan Trophy Shot is not counted
    std::map<std::int64_t, Value> by_type;
    // Keyed by type, since the order of the page is not under test. The size check that follows
    // would fail if both photographs had the same type.
    for (const Value& p : page.at("photos").as_array()) by_type[p.at("type").as_int64()] = p;
    ASSERT_EQ(by_type.size(), 2u);
    // A camera photograph has no animal, even though it was taken during a hunt that has a
    // harvest.
    EXPECT_EQ(by_type[1].at("animal"), Value());
    EXPECT_EQ(by_type[1].at("id"), Value(camera.first));
    const auto python = brackmoor::testing::run_python("import json\nprint(json.dumps(150.5))\n", "");
    // The score is a JSON string here, spelled as Python writes the number: "150.5", not the
    // "150.50" of score_text. Gold is given as scoreType 0.
    EXPECT_EQ(by_type[2].at("animal"), parse(R"({"scoreType":0,"species_id":2,"score":")" + python.at(0) +
                                             R"(","id":)" + std::to_string(kill_a) + R"(,"species":"bison"})"));
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(by_type[2].at("url").as_string().rfind("/trophy-media/v1/image/", 0), 0u);

    // The history shows the same photograph.
    const Value history = community::hunt_history(lease.state(), catalog, &store, hunter);
    // The store and hunter are optional arguments of the history; with them, the photo of the same
    // kill resolves to the URL in the gallery.
    EXPECT_EQ(history.at("hunts").at(0).at("harvests").at(0).at("photo"), by_type[2].at("url"));

    EXPECT_EQ(community::gallery(lease.state(), catalog, store, hunter, 1, 1).at("photos").as_array().size(), 1u);
    // An offset past the end gives an empty page, not an error, and a missing limit is allowed.
    EXPECT_TRUE(community::gallery(lease.state(), catalog, store, hunter, 5, std::nullopt).at("photos").as_array().empty());
    for (const auto& [offset, limit, message] :
         std::vector<std::tuple<std::int64_t, std::optional<std::int64_t>, std::string>>{
             {-1, 1, "gallery offset is invalid"}, {0, 0, "gallery limit is invalid"},
             {0, 1001, "gallery limit is invalid"}}) {
        // Caught by hand because the message has to match too. ADD_FAILURE reports a call that
        // returned normally.
        try {
            community::gallery(lease.state(), catalog, store, hunter, offset, limit);
            ADD_FAILURE() << message;
        } catch (const community::CommunityProfileError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

// Compares the full public header with the shorter friend row and the profile, all built from one
// identity and one state.
TEST_F(CommunityProfiles, HeaderRowsAndDecoration) {
    {
        // The inner scope releases this lease before the next one is taken. The find is added to
        // the two from SetUp, which raises the hunter score from 2 to 3.
        auto lease = world.lease(hunter);
        lease.state().record_collectable("f1", state::CollectablePickup{fingerprint(HUNT_A), 1, 2, "FEATHER", 1.0, "f",
                                                                        1, std::nullopt, std::nullopt});
    }
    const auto identity = world.accounts.service->leaderboard_accounts().at(0);
    auto lease = world.lease(hunter);
    const Value header = community::public_hunter(identity, lease.state(), catalog, 4);
    std::vector<std::string> keys;
    for (const auto& [key, v] : header.as_object()) keys.push_back(key);
    // An exact list, so an added key fails the test as surely as a missing one, and so does a
    // different iteration order.
    EXPECT_EQ(keys, (std::vector<std::string>{"avatar", "handle", "hostname", "hunterscore", "id", "membership",
                                              "online", "rank", "stats"}));
    EXPECT_EQ(header.at("hostname"), Value("ranger"));
    EXPECT_EQ(header.at("hunterscore"), Value(3));  // three golden feathers
    EXPECT_EQ(header.at("avatar"), Value(state::default_avatar_route()));
    EXPECT_EQ(header.at("rank"), Value(4));
    // A negative rank is raised to 0 in the row.
    const Value row = community::friend_row(identity, lease.state(), catalog, -3);
    EXPECT_EQ(row.at("title"), Value("Hunter"));
    EXPECT_EQ(row.at("rank"), Value(0));
    EXPECT_FALSE(row.as_object().contains("stats"));
    EXPECT_EQ(to_answer_json(community::user_profile(lease.state(), catalog)),
              R"({"background":"","earned_achievements":0,"hunterscore":3,"ribbon":""})");
    // Without Dedazi Rivud rules the header fails.
    const auto bare = brackmoor::testing::leaderboard_catalog(false);
    EXPECT_ANY_THROW(community::public_hunter(identity, lease.state(), bare));
    // Personal bests do not depend on those rules, so the same catalogue serves them.
    EXPECT_NO_THROW(community::personal_bests(lease.state(), bare));
}

}  // namespace

namespace {

// Covers the default choice of hunt, a hunt chosen by id, and an id that matches nothing.
TEST_F(CommunityProfiles, ExpeditionPages) {
    auto lease = world.lease(hunter);
    const Value page = community::latest_expedition(lease.state(), catalog, 1);  // the newest hunt: A
    EXPECT_EQ(page.at("expedition"),
              parse(R"({"map":0,"z":0.0,"x":0.0,"y":0.0,"location_id":null,"end_ts":9007199254.740993,)"
                    R"("start_ts":9007199254.0,"id":3,"reserve":3})"));
    // Offset 9 is just past the nine characters of {"map":0, and so fixes z, x, y as the order of
    // the coordinates in the text.
    EXPECT_EQ(to_answer_json(page.at("expedition")).find(R"("z":0.0,"x":0.0,"y":0.0)"), 9u);
    ASSERT_EQ(page.at("kills").as_array().size(), 1u);
    const Value& kill = page.at("kills").at(0);
    EXPECT_EQ(kill.at("userId"), Value(1));
    EXPECT_EQ(kill.at("kill").at("ethical"), Value(true));
    // The harvest was stored without any integrity figure, yet this page reports 100.0 and an
    // ethical kill, where the history shows null for a missing figure.
    EXPECT_EQ(kill.at("kill").at("trophy_integrity"), Value(100.0));
    EXPECT_EQ(kill.at("kill").at("scoreType"), Value("gold"));
    EXPECT_EQ(page.at("stats").at("data").at("animal"), parse(R"({"2":{"spots":0,"tracks":0,"ethical_kills":1}})"));

    // Two finds of 0.0000005: the sum is rounded after each find.
    const Value finds = community::latest_expedition(lease.state(), catalog, 1, 2);
    // Each 0.0000005 is held as a double just below the half, so rounding to six places after each
    // find gives 0.0 both times. Adding first and rounding once would give 0.000001.
    const auto python = brackmoor::testing::run_python(
        "import json\ns = 0.0\nfor m in (0.0000005, 0.0000005):\n    s = round(s + m, 6)\nprint(json.dumps(s))\n", "");
    EXPECT_EQ(to_answer_json(finds.at("stats").at("data").at("collectables").at("2").at("sum")), python.at(0));
    EXPECT_EQ(finds.at("stats").at("data").at("collectables").at("2").at("collected"), Value(2));
    // The span between the finds, 1700000500 - 1700000400.
    EXPECT_EQ(finds.at("stats").at("duration"), Value(100));

    // An unknown hunt id gives the full page shape with empty collections and a null expedition,
    // so a reader finds the same top-level keys as usual.
    EXPECT_EQ(to_answer_json(community::latest_expedition(lease.state(), catalog, 1, 99)),
              R"({"stats":{"data":{"achievements":[],"weapon":{},"animal":{},"collectables":{}},"distance":0,)"
              R"("duration":0},"antler_collectables":[],"kills":[],"expedition":null})");
}

TEST_F(CommunityProfiles, DogsFromGrantsMappingAndReports) {
    auto lease = world.lease(hunter);
    auto& s = lease.state();
    // Two grants of item 25 with different instance ids, 41 and 42, must become two dogs under one
    // item key. The rifle, item 12, must not appear.
    ASSERT_TRUE(s.grant_purchase(Value("dog-1"), Value(25), Value(1), Value(41), Value("em"), Value(500.0)));
    ASSERT_TRUE(s.grant_purchase(Value("dog-2"), Value(25), Value(2), Value(42), Value("em"), Value(500.0)));
    ASSERT_TRUE(s.grant_purchase(Value("rifle"), Value(12), Value(3), Value(43), Value("em"), Value(1000.0)));
    const Value report = parse(R"({"dog_name":"Rex","experience":1.0,"stamina":2.0,"stamina_time_stamp":100,"v":1})");
    ASSERT_TRUE(s.record_purchased_dog_report(Value(41), Value(25), report));
    // The report joins by instance id: dog 41 carries it as metadata, while dog 42, with no
    // report, gets an empty object.
    EXPECT_EQ(community::dog_inventory(s, catalog),
              parse(R"({"25":[{"slot":0,"units":1,"metadata":)" + to_answer_json(report) +
                    R"(,"id":41,"location":null},{"slot":0,"units":1,"metadata":{},"id":42,"location":null}]})"));
    // A reported dog whose grant is gone never reaches a stored document;
    // the projection refuses one all the same.
    Value purchases = s.purchases_snapshot();
    auto& grants = purchases.at("grants").as_array();
    grants.erase(grants.begin());
    // The edited snapshot still has the report for dog 41 but not its grant. The commit checks the
    // two against each other and throws.
    EXPECT_THROW(s.commit_domains({{"purchases", purchases}}), state::InvalidValueError);
    // A grant of an item the catalogue lacks fails the projection.
    ASSERT_TRUE(s.grant_purchase(Value("gone"), Value(9999), Value(4), Value(44), Value("em"), Value(1.0)));
    // The store accepts the grant without consulting the catalogue, so the mismatch surfaces here.
    // One unknown item fails the whole inventory instead of being skipped.
    EXPECT_ANY_THROW(community::dog_inventory(s, catalog));
}

}  // namespace
