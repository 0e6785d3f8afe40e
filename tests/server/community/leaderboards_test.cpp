/*
 * Exercises the leaderboard service against real account and state stores, from ranking rules and
 * exact answer bytes to caching and concurrent rebuilds. The fixture lands harvests, ranges,
 * trophies and finds through leases, then breaks one hunter's file, so a test starts with four
 * readable accounts and one unreadable. A service answers from a cached snapshot, and time is a
 * manual clock: nothing is rebuilt until a test advances it past the window. Counters for
 * snapshots built and documents read show whether an answer came from the cache, a full rebuild or
 * a partial one. Tests that swap the registry must do so before creating their service, which is
 * constructed over the current one.
 */
#include "server/community/leaderboards.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "leaderboard_fixture.hpp"
#include "server/state/gameplay_state_batch.hpp"
#include "shared/avatar/avatar_routes.hpp"

namespace {

namespace community = brackmoor::server::community;
namespace state = brackmoor::server::state;
using brackmoor::json::parse;
using brackmoor::json::to_answer_json;
using brackmoor::json::Value;
using brackmoor::testing::CommunityWorld;
using community::LeaderboardRequestError;
using community::LeaderboardService;

// Finds share this one session, so the spawn id has to differ between the finds of a hunter.
const std::string SESSION(64, 'C');

// Lands one harvest. The kill id also forms the record key, so it must be new within the account.
// A raw score of 0 carries no score type, anything above it is "gold". The ASSERT ends only this
// helper on failure: the test is marked failed but its caller runs on.
void score(state::GameplayState& s, std::int64_t kill, std::int64_t species, double raw) {
    const std::optional<std::string_view> type = raw > 0 ? std::optional<std::string_view>("gold") : std::nullopt;
    ASSERT_TRUE(s.record_harvest_score("hs" + std::to_string(kill),
                                       state::HarvestScore{kill, kill, species, raw, raw, type, "x", 1700000000}));
}
// Takes centimetres, while the range board answers in hundredths of that: 12345 is expected back
// as 123.45.
void range(state::GameplayState& s, std::int64_t kill, std::int64_t species, std::int64_t cm) {
    ASSERT_TRUE(s.record_leaderboard_range("lr" + std::to_string(kill), kill, species, cm, 1700000000));
}
// Here p is a fraction of full antler quality. The single antler board shows it times 100 and the
// double board times 200, so 0.5 becomes 50 and 100. The other fields are fixed filler for the
// record.
void trophy(state::GameplayState& s, std::int64_t kill, std::int64_t species, double p) {
    state::TrophyDetailRecord r;
    r.kill_id = kill;
    r.antlers_score_percentage = p;
    r.scale = 1.0;
    r.species = species;
    r.weight = 90000;
    ASSERT_TRUE(s.record_trophy_detail("td" + std::to_string(kill), r));
}
// Feather finds leave pair and species unset; an antler find passes both, and pair decides whether
// it can appear on the single or the double board.
void find(state::GameplayState& s, std::int64_t spawn, std::int64_t type, std::string_view category,
          double measurement, std::optional<bool> pair = std::nullopt, std::optional<std::int64_t> species = {}) {
    s.record_collectable("f" + std::to_string(spawn), state::CollectablePickup{SESSION, spawn, type, category,
                                                                               measurement, "m", 1700000000, species,
                                                                               pair});
}

// Serialises a view after public_body has removed the internal keys. Tests compare the resulting
// string, so key order and number formatting count as well as values.
std::string answer(const Value& v) { return to_answer_json(community::public_body(v)); }

struct Row {
    std::string handle;
    double score;
    std::int64_t rank;
};
// Reduces board records to the three fields the ranking tests compare, keeping the board's order.
std::vector<Row> rows(const Value& records) {
    std::vector<Row> out;
    for (const Value& r : records.as_array()) {
        out.push_back({r.at("user").at("handle").as_string(), r.at("score").as_double(), r.at("rank").as_int64()});
    }
    return out;
}
// Matches only when length, order, handles, ranks and scores all agree. Scores are compared with
// == and no tolerance, so an expected value must be the very double the service computes. The size
// check comes first because the loop indexes both lists.
MATCHER_P(RowsAre, expected, "") {
    const auto got = rows(arg);
    if (got.size() != expected.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i].handle != expected[i].handle || got[i].score != expected[i].score || got[i].rank != expected[i].rank) {
            return false;
        }
    }
    return true;
}

// Five hunters: alder and Birch tie on score and Dedazi Rivud, cedar ranks
// by trophy quality only, Dogwood's document is corrupt, Elm has nothing.
struct Leaderboards : ::testing::Test {
    CommunityWorld world;
    // These hold account ids, as returned by registration, not the display handles.
    std::string alder, birch, cedar, dogwood, elm;

    // Builds the shared starting state. Each lease sits in its own block so that it is released
    // before the registry is replaced further down.
    void SetUp() override {
        alder = world.add_hunter("alder");
        birch = world.add_hunter("Birch");
        cedar = world.add_hunter("cedar");
        dogwood = world.add_hunter("Dogwood");
        elm = world.add_hunter("Elm");
        {
            auto lease = world.lease(alder);
            auto& s = lease.state();
            score(s, 1, 3, 150.5);
            // The better of alder's two Marsh Stag harvests; only this one may appear on the
            // board, with kill id 2.
            score(s, 2, 3, 200.25);
            score(s, 3, 7, 0.0);  // No score never ranks
            score(s, 4, 31, 999.0);  // suppressed species
            range(s, 1, 3, 12345);
            // Alder has no antler find, only feathers, so this quality is what the antler boards
            // rank: 50 on single, 100 on double.
            trophy(s, 1, 3, 0.5);
            find(s, 1, 2, "FEATHER", 1.0);
            find(s, 2, 2, "FEATHER", 1.0);
        }
        {
            auto lease = world.lease(birch);
            auto& s = lease.state();
            // Same score as alder's best, which makes the order depend on the name.
            score(s, 5, 3, 200.25);
            range(s, 5, 3, 500);
            trophy(s, 5, 3, 0.9);  // ignored: Birch has antler finds
            // Passing false for pair puts this on the single board only; Birch is then missing
            // from the double board altogether.
            find(s, 3, 10, "ANTLER", 120.5, false, 3);
            find(s, 4, 2, "FEATHER", 1.0);
            find(s, 5, 2, "FEATHER", 1.0);
        }
        {
            auto lease = world.lease(cedar);
            score(lease.state(), 6, 3, 10.0);
            trophy(lease.state(), 6, 3, 0.3);
        }
        // Kept outside the block because the file is overwritten only after its lease and registry
        // are gone.
        std::filesystem::path dogwood_file;
        {
            auto lease = world.lease(dogwood);
            // A score of 500 would lead the Marsh Stag board, so any test that wrongly read this
            // account would show it.
            score(lease.state(), 7, 3, 500.0);
            dogwood_file = lease.state().path();
        }
        // Drops the open state of Dogwood first; otherwise the registry could go on serving the
        // good document from memory instead of meeting the broken file.
        world.reopen_registry();
        // The temporary stream closes at the end of this statement, so the broken text is on disk
        // before a test begins.
        std::ofstream(dogwood_file, std::ios::trunc) << "{not json";
    }

    // Gives a service with an empty cache and fresh counters, using the default cache window, over
    // whichever registry the world holds at the time of the call.
    LeaderboardService service() {
        return LeaderboardService(*world.accounts.service, *world.registry, world.catalog, world.clock);
    }

    // The Marsh Stag board once `handle` harvested a 400.
    static std::vector<Row> harvested_400(const std::string& handle) {
        // A summary lists three rows at most, so a new leader pushes the former third row off:
        // with Elm at 400, cedar's 10.0 is gone.
        return {{handle, 400.0, 1}, {"alder", 200.25, 2}, {"Birch", 200.25, 3}};
    }

    // A summary from a fresh snapshot, and how many documents its rebuild read.
    std::pair<Value, std::uint64_t> rebuild(LeaderboardService& boards) {
        // Three seconds exceed the default window of two, so the summary below cannot come from
        // the cache.
        world.clock.advance(std::chrono::seconds(3));
        // Taken before the summary, so that the difference counts this rebuild's reads alone.
        const std::uint64_t before = boards.documents_read();
        Value summary = boards.summary(1);
        return {std::move(summary), boards.documents_read() - before};
    }

    // A harvest of 400 landed through `registry` (the service's or another
    // one's over the same folder) is read on the next rebuild, with Dogwood,
    // and leads the board.
    void expect_harvest_read_again(LeaderboardService& boards, state::AccountGameplayStateRegistry& registry,
                                   const std::string& account, const std::string& handle) {
        {
            auto lease = registry.lease(account);
            score(lease.state(), 9, 3, 400.0);
        }
        auto [summary, read] = rebuild(boards);
        // The harvester, whose standing moved, and Dogwood, which is tried again on each rebuild
        // because it has never been read successfully.
        EXPECT_EQ(read, 2u);
        EXPECT_THAT(summary.at(1).at("records"), RowsAre(harvested_400(handle)));
    }
};

// Board types are 1 for score and 2 for range. Ties are broken by lower-cased name: plain byte
// order would put "Birch" ahead of "alder".
TEST_F(Leaderboards, SpeciesBoardsRankBestRowsByScoreThenLowerCaseName) {
    auto boards = service();
    // Sorted as Fen Goose, Marsh Stag, Ridge Boar. Sasquatch is suppressed, and the entries with a
    // text id or no name are left out. The same order fixes the indexes into the summary below: 1
    // is Marsh Stag.
    EXPECT_EQ(boards.species_ids(), (std::vector<std::int64_t>{12, 3, 7}));  // by name

    const Value summary = boards.summary(1);
    ASSERT_EQ(summary.as_array().size(), 3u);
    EXPECT_EQ(summary.at(0).at("records"), Value(brackmoor::json::Array{}));
    EXPECT_THAT(summary.at(1).at("records"),
                RowsAre(std::vector<Row>{{"alder", 200.25, 1}, {"Birch", 200.25, 2}, {"cedar", 10.0, 3}}));
    // The record id is the kill behind the best row, alder's second harvest.
    EXPECT_EQ(summary.at(1).at("records").at(0).at("id"), Value(2));
    EXPECT_TRUE(summary.at(2).at("records").as_array().empty());  // raw score 0

    const Value ranges = boards.details(2, 3);
    EXPECT_EQ(ranges.at("total"), Value(2));
    EXPECT_THAT(ranges.at("records"), RowsAre(std::vector<Row>{{"alder", 123.45, 1}, {"Birch", 5.0, 2}}));
    // Alder's zero score for Ridge Boar is absent from the total too, not merely from the rows.
    EXPECT_EQ(boards.details(1, 7).at("total"), Value(0));

    const auto route = state::default_avatar_route();
    EXPECT_EQ(answer(ranges.at("records").at(0)),
              R"({"id":1,"animal_id":1,"score":123.45,"scoretype":2,"user":{"id":1,"handle":"alder",)"
              R"("hostname":"alder","avatar":")" + route + R"("},"rank":1})");

    // Alder's Ridge Boar zero and suppressed Sasquatch harvest yield no entry: a species is listed
    // only where the hunter has a placement.
    EXPECT_EQ(answer(boards.current_personal(alder)),
              R"([{"species_id":3,"score":{"rank":1,"score":200.25,"animal_id":2},)"
              R"("distance_min":{"rank":1,"score":123.45,"animal_id":1}}])");
    // Once a species is listed, the board on which the hunter has no row is filled with zeros,
    // rank 0 meaning unplaced.
    EXPECT_EQ(answer(boards.current_personal(cedar)),
              R"([{"species_id":3,"score":{"rank":3,"score":10.0,"animal_id":6},)"
              R"("distance_min":{"rank":0,"score":0.0,"animal_id":0}}])");
    EXPECT_EQ(answer(boards.current_personal(elm)), "[]");

    // Species without any ranked row are skipped, so only Marsh Stag remains of the three.
    const Value fame = boards.hall_of_fame();
    ASSERT_EQ(fame.as_array().size(), 1u);
    EXPECT_EQ(fame.at(0).at("speciesId"), Value(3));
    EXPECT_EQ(fame.at(0).at("range").at("user").at("handle"), Value("alder"));
}

// Score here is the number of golden feathers: alder and Birch have 2, cedar and Elm 0. Unlike on
// the species boards, a zero still takes a place, and ties get successive ranks by name.
TEST_F(Leaderboards, DedaziRivudBoardGivesEqualScoresConsecutiveRanks) {
    auto boards = service();
    const Value page = boards.hunter_scores(elm, 0, 30);
    EXPECT_EQ(page.at("total"), Value(4));  // Dogwood's corrupt document drops Dogwood alone
    // Index 1 is just after the opening brace, so rank and score must be the first two keys and
    // the score is written as an integer.
    EXPECT_EQ(answer(page.at("position")).find(R"("rank":4,"score":0)"), 1u);
    std::vector<std::string> order;
    for (const Value& r : page.at("records").as_array()) order.push_back(r.at("user").at("handle").as_string());
    EXPECT_EQ(order, (std::vector<std::string>{"alder", "Birch", "cedar", "Elm"}));
    EXPECT_EQ(page.at("records").at(1).at("rank"), Value(2));
    EXPECT_EQ(page.at("records").at(1).at("score"), Value(2));

    // An offset past the last row is not an error: the page is empty but the total still counts
    // everyone.
    const Value beyond = boards.hunter_scores(alder, 10, 5);
    EXPECT_EQ(beyond.at("total"), Value(4));
    EXPECT_TRUE(beyond.at("records").as_array().empty());
    // A hunter whose document cannot be read has a null position, and rank 0 in the direct lookup
    // below.
    EXPECT_EQ(boards.hunter_scores(dogwood, 0, 1).at("position"), Value());
    EXPECT_EQ(boards.rank_for_account(birch), 2);
    EXPECT_EQ(boards.rank_for_account(dogwood), 0);
    EXPECT_EQ(answer(boards.minigame(0, 1)), R"({"position":null,"total":0,"records":[]})");
}

// A hunter with antler finds is ranked by those alone; one without falls back to trophy quality.
// Birch shows the first case, with 120.5 from the find and not 90 from the trophy.
TEST_F(Leaderboards, AntlerBoardsRankFindsOrElseTrophyQuality) {
    auto boards = service();
    const Value single = boards.antler_summary("single");
    std::vector<std::int64_t> ids;
    for (const Value& a : single.as_array()) ids.push_back(a.at("id").as_int64());
    EXPECT_EQ(ids, (std::vector<std::int64_t>{10, 11, 12}));  // the suppressed species' antler is not listed

    // Python works out the expected values independently. Quality passes through a 32-bit float,
    // so 0.3 becomes about 0.300000012 and, rounded to six places, gives 30.000001 for single and
    // 60.000002 for double, not 30 and 60.
    const auto python = brackmoor::testing::run_python(
        "import struct\n"
        "p = struct.unpack('f', struct.pack('f', 0.3))[0]\n"
        "print(repr(round(p * 100, 6)), repr(round(p * 200, 6)), repr(12345 / 100))\n",
        "");
    ASSERT_EQ(python.size(), 1u);
    const double cedar_single = std::stod(python[0].substr(0, python[0].find(' ')));
    // The substring still holds the third number; stod stops at the space before it.
    const double cedar_double = std::stod(python[0].substr(python[0].find(' ') + 1));
    EXPECT_EQ(python[0].substr(python[0].rfind(' ') + 1), "123.45");

    EXPECT_THAT(single.at(0).at("records"),
                RowsAre(std::vector<Row>{{"Birch", 120.5, 1}, {"alder", 50.0, 2}, {"cedar", cedar_single, 3}}));
    EXPECT_TRUE(single.at(1).at("records").as_array().empty());  // a second antler of one species
    // Birch has no row: the find was not a pair, and having a find rules out the trophy fallback.
    const Value doubles = boards.antler_details("double", 10);
    EXPECT_THAT(doubles.at("records"), RowsAre(std::vector<Row>{{"alder", 100.0, 1}, {"cedar", cedar_double, 2}}));
    EXPECT_EQ(doubles.at("records").at(1).at("scoretype"), Value(6));
    EXPECT_EQ(doubles.at("records").at(1).at("id"), Value(6));  // the kill id
    // A whole score keeps its decimal point in the answer, 100.0 and not 100.
    EXPECT_NE(answer(doubles).find(R"("score":100.0,)"), std::string::npos);

    EXPECT_EQ(answer(boards.antler_personal("single", 10, birch)), R"({"id":10,"rank":1,"score":120.5})");
    EXPECT_EQ(answer(boards.antler_personal("double", 10, birch)), R"({"id":10,"rank":0,"score":0.0})");
}

TEST_F(Leaderboards, PublicBodiesCarryNoAccountIds) {
    auto boards = service();
    const std::vector<Value> views = {
        boards.summary(1),           boards.details(2, 3),         boards.current_personal(alder),
        boards.hunter_scores(alder, 0, 100), boards.hall_of_fame(),      boards.antler_summary("single"),
        boards.antler_details("double", 10), boards.antler_personal("single", 10, birch)};
    // Proves the internal views do carry account keys; without this the loop below could pass with
    // nothing to remove.
    EXPECT_NE(to_answer_json(views[0]).find("_account"), std::string::npos);  // kept internally
    for (const Value& view : views) {
        const std::string bytes = answer(view);
        EXPECT_EQ(bytes.find("_account"), std::string::npos);
        // Looks for the id values as well, in case one leaks under another key.
        for (const auto& id : {alder, birch, cedar, dogwood, elm}) EXPECT_EQ(bytes.find(id), std::string::npos);
    }
    // Removal has to reach objects nested in arrays inside other objects, and leave sibling keys
    // alone.
    EXPECT_EQ(community::public_body(parse(R"([{"_account":1,"a":[{"_account":2,"b":3}]}])")),
              parse(R"([{"a":[{"b":3}]}])"));
}

// Each call must throw the request error with its exact text; any other exception type escapes the
// loop and fails the test.
TEST_F(Leaderboards, RefusedRequests) {
    auto boards = service();
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    // Covers values just outside the limits (types 0 and 3, offset -1, page sizes 0 and 101) and
    // ids that exist in the catalogue but are not offered: suppressed species 31 with its antler
    // 13, and species 9, whose id is text. "Single" shows that type names are case-sensitive.
    const std::vector<Case> cases = {
        {[&] { boards.summary(3); }, "leaderboard type is invalid"},
        {[&] { boards.details(0, 3); }, "leaderboard type is invalid"},
        {[&] { boards.details(1, 31); }, "leaderboard species is unknown"},
        {[&] { boards.details(1, 9); }, "leaderboard species is unknown"},
        {[&] { boards.antler_summary("Single"); }, "antler leaderboard type is invalid"},
        {[&] { boards.antler_details("double", 13); }, "antler leaderboard is unknown"},
        {[&] { boards.antler_personal("single", 99, alder); }, "antler leaderboard is unknown"},
        {[&] { boards.hunter_scores(alder, -1, 1); }, "leaderboard page is invalid"},
        {[&] { boards.hunter_scores(alder, 0, 0); }, "leaderboard page is invalid"},
        {[&] { boards.hunter_scores(alder, 0, 101); }, "leaderboard page is invalid"},
        {[&] { boards.minigame(0, 101); }, "leaderboard page is invalid"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const LeaderboardRequestError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// Missing rank rules empty the species boards as well, although the harvests themselves are
// readable.
TEST_F(Leaderboards, ACatalogueWithoutDedaziRivudRulesLeavesEveryHunterOut) {
    const auto catalog = brackmoor::testing::leaderboard_catalog(false);
    LeaderboardService boards(*world.accounts.service, *world.registry, catalog, world.clock);
    const Value summary = boards.summary(1);
    for (const Value& species : summary.as_array()) EXPECT_TRUE(species.at("records").as_array().empty());
    EXPECT_EQ(boards.hunter_scores(alder, 0, 10).at("total"), Value(0));
}

TEST_F(Leaderboards, ANewAccountWaitsForTheCacheWindowAndAClosedDatabaseIsUnavailable) {
    auto boards = service();
    EXPECT_EQ(boards.hunter_scores(alder, 0, 10).at("total"), Value(4));
    world.add_hunter("Fir");
    // The window is inclusive: at exactly two seconds the old snapshot still serves, so Fir is not
    // counted. One millisecond more expires it.
    world.clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(boards.hunter_scores(alder, 0, 10).at("total"), Value(4));
    EXPECT_EQ(boards.snapshot_builds(), 1u);
    world.clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(boards.hunter_scores(alder, 0, 10).at("total"), Value(5));

    world.accounts.repository->close();
    world.clock.advance(std::chrono::seconds(3));
    // With the snapshot expired and the accounts unreadable, the call fails instead of falling
    // back to the stale boards.
    EXPECT_THROW(boards.summary(1), community::LeaderboardUnavailableError);
}

TEST_F(Leaderboards, ConstructionRefusals) {
    // Returns the refusal text, or a marker when construction succeeds, so both outcomes can be
    // compared as strings.
    auto refused = [&](const brackmoor::server::store::PurchaseCatalog& catalog, double cache) {
        try {
            LeaderboardService(*world.accounts.service, *world.registry, catalog, world.clock, cache);
        } catch (const community::LeaderboardError& e) {
            return std::string(e.what());
        }
        return std::string("<accepted>");
    };
    // NaN is included because it compares false with both limits, which a check written as two
    // "out of range" comparisons would let through.
    for (double cache : {-0.001, 60.001, std::nan("")}) {
        EXPECT_EQ(refused(world.catalog, cache), "leaderboard cache policy is invalid");
    }
    EXPECT_EQ(refused(world.catalog, 0.0), "<accepted>");
    EXPECT_EQ(refused(world.catalog, 60.0), "<accepted>");
    // Built directly and not from a seed, this catalogue is refused before its species are
    // considered.
    const brackmoor::server::store::PurchaseCatalog direct({}, {});
    EXPECT_EQ(refused(direct, 2.0), "leaderboard catalogue is unavailable");
    Value seed = parse(brackmoor::testing::LEADERBOARD_SEED);
    // One species is suppressed and the other has no define, so the list is not empty but nothing
    // usable is left.
    seed.at("species") = parse(R"([{"id": 31, "define": "SASQUATCH", "name": "S"}, {"id": 1, "name": "No define"}])");
    const auto no_species = brackmoor::server::store::PurchaseCatalog::from_seed(seed);
    EXPECT_EQ(refused(no_species, 2.0), "leaderboard species catalogue is empty");
}

// Callers ask for boards while holding their own account's lease. A rebuild that waited for those
// leases could never finish, since they are released only after the answer.
TEST_F(Leaderboards, RebuildWhileCallersHoldLeases) {
    constexpr int THREADS = 8;
    std::vector<std::string> ids;
    for (int i = 0; i < THREADS; ++i) {
        ids.push_back(world.add_hunter("hunter" + std::to_string(i)));
        auto lease = world.lease(ids.back());
        score(lease.state(), 100 + i, 3, 10.0 + i);
    }
    LeaderboardService boards(*world.accounts.service, *world.registry, world.catalog, world.clock);
    for (std::uint64_t window = 1; window <= 3; ++window) {
        world.clock.advance(std::chrono::seconds(3));  // the cached snapshot has expired
        // Lets no caller ask before all eight hold their leases. A latch cannot be reset, hence a
        // new one for each window.
        std::latch start(THREADS);
        std::vector<std::int64_t> ranks(THREADS, -1);
        std::vector<std::size_t> totals(THREADS, 0);
        {
            // Leaving this block joins the threads, so the results are complete before they are
            // checked. Each thread writes only its own element, which is why no lock is needed.
            std::vector<std::jthread> callers;
            for (int i = 0; i < THREADS; ++i) {
                callers.emplace_back([&, i] {
                    auto own = world.lease(ids[static_cast<std::size_t>(i)]);  // as the route holds it
                    start.arrive_and_wait();
                    totals[static_cast<std::size_t>(i)] = boards.summary(1).at(1).at("records").as_array().size();
                    // Despite the vector's name, this is the size of the full board: 8 hunters
                    // plus alder, Birch and cedar make 11, while the summary stops at 3.
                    ranks[static_cast<std::size_t>(i)] = boards.details(1, 3).at("total").as_int64();
                });
            }
        }
        for (int i = 0; i < THREADS; ++i) {
            EXPECT_EQ(totals[static_cast<std::size_t>(i)], 3u);
            EXPECT_EQ(ranks[static_cast<std::size_t>(i)], THREADS + 3);  // and alder, Birch, cedar
        }
        // Sixteen requests per window lead to one rebuild between them.
        EXPECT_EQ(boards.snapshot_builds(), window);
    }
}

TEST_F(Leaderboards, ASnapshotReadsDocumentsWithoutOpeningThem) {
    { auto lease = world.lease(alder); }  // the one open document, idle
    auto boards = service();
    EXPECT_THAT(boards.summary(1).at(1).at("records"),
                RowsAre(std::vector<Row>{{"alder", 200.25, 1}, {"Birch", 200.25, 2}, {"cedar", 10.0, 3}}));
    // The rebuild read all the accounts, yet alder's is still the single open document.
    EXPECT_EQ(world.registry->open_state_count(), 1u);  // the requests' working set is not evicted
    // A document opened since is read through its open state.
    {
        auto lease = world.lease(cedar);
        score(lease.state(), 8, 3, 300.0);
    }
    world.clock.advance(std::chrono::seconds(3));
    EXPECT_THAT(boards.summary(1).at(1).at("records"),
                RowsAre(std::vector<Row>{{"cedar", 300.0, 1}, {"alder", 200.25, 2}, {"Birch", 200.25, 3}}));
    EXPECT_EQ(world.registry->open_state_count(), 2u);
}

// Past a few hundred accounts a rebuild reads on several threads: every
// readable account is on the boards, the unreadable one still off.
TEST_F(Leaderboards, ARebuildOverManyAccountsReadsEveryOne) {
    constexpr int MANY = 600;
    for (int n = 1; n <= MANY; ++n) {
        const auto account = brackmoor::server::accounts::testing::add_account(*world.accounts.repository, n);
        // Accounts 200, 400 and 600 score 500, 700 and 900, all above 200.25, so they must fill
        // the top three in reverse order. The others have no harvest but still count in the hunter
        // total.
        if (n % 200 == 0) {
            auto lease = world.lease(account.account_id());
            score(lease.state(), 1000 + n, 3, 300.0 + n);
        }
    }
    auto boards = service();
    EXPECT_EQ(boards.hunter_scores(alder, 0, 10).at("total"), Value(4 + MANY));
    const auto top = rows(boards.summary(1).at(1).at("records"));
    ASSERT_GE(top.size(), 3u);
    EXPECT_EQ(top[0].handle, "user600");
    EXPECT_EQ(top[1].handle, "user400");
    EXPECT_EQ(top[2].handle, "user200");
}

TEST_F(Leaderboards, OneRebuildAtATimeWhileThePreviousSnapshotServes) {
    // The read hook blocks only while this is set, and exchange lets just one read take the block;
    // later reads pass through.
    std::atomic<bool> armed{false};
    std::latch entered(1);
    std::promise<void> gate;
    const std::shared_future<void> opened = gate.get_future().share();
    world.registry = std::make_unique<state::AccountGameplayStateRegistry>(
        world.states_dir.path(), 256, [&](const std::filesystem::path& path, const std::string& fingerprint) {
            if (armed.exchange(false)) {
                entered.count_down();
                opened.wait();  // the rebuild is stuck in a slow read
            }
            return state::gameplay_state_factory()(path, fingerprint);
        });
    auto boards = service();
    EXPECT_EQ(boards.hunter_scores(alder, 0, 10).at("total"), Value(4));
    // Fir makes the snapshots distinguishable: a total of 4 comes from the old one, 5 from the
    // new.
    world.add_hunter("Fir");
    world.clock.advance(std::chrono::seconds(3));
    // Set only after the first snapshot exists; armed earlier, that first build would block with
    // nobody to open the gate.
    armed = true;
    std::jthread rebuild([&] { EXPECT_EQ(boards.hunter_scores(alder, 0, 10).at("total"), Value(5)); });
    // From here the rebuild is known to be inside a document read.
    entered.wait();
    // Another request meanwhile gets the previous snapshot at once (the
    // bound only ends the test should it wait for the rebuild).
    auto meanwhile = std::async(std::launch::async, [&] { return boards.hunter_scores(alder, 0, 10); });
    const bool served = meanwhile.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // The gate opens before the assertion, because a failed ASSERT returns at once and the
    // destructors of the future and the thread would then wait on a rebuild that could never end.
    gate.set_value();
    ASSERT_TRUE(served);
    EXPECT_EQ(meanwhile.get().at("total"), Value(4));
    rebuild.join();
    EXPECT_EQ(boards.snapshot_builds(), 2u);
    EXPECT_EQ(boards.hunter_scores(alder, 0, 10).at("total"), Value(5));
}

// A rebuild reads again only the accounts whose standing moved (and the one
// it could not read before): a heartbeat's commits leave the facts current,
// a harvest does not.
TEST_F(Leaderboards, ARebuildReadsOnlyTheAccountsWhoseStandingMoved) {
    auto boards = service();
    const Value first = boards.summary(1);
    // A first build has no earlier facts, so all five accounts count as read, including the one
    // that fails.
    EXPECT_EQ(boards.documents_read(), 5u);
    {
        auto lease = world.lease(alder);
        const std::string fingerprint(64, 'd');
        lease->record_statistics_movement(fingerprint, 10, 0, 0, 600);
        lease->record_statistics_movement(fingerprint, 90, 0, 0, 620);
        lease->apply_world_item_patches(parse(R"([{"guid":5,"slot":1}])"));
    }
    auto [unchanged, read] = rebuild(boards);
    EXPECT_EQ(read, 1u);  // Dogwood, still unreadable
    EXPECT_EQ(answer(unchanged), answer(first));
    expect_harvest_read_again(boards, *world.registry, elm, "Elm");
    // A direct commit of a domain the boards read counts as well.
    {
        auto lease = world.lease(cedar);
        // Writes the profile back with the values it already had: the commit itself marks the
        // standing as moved, not a difference in content.
        lease->commit_domains({{"profile", lease->profile_snapshot()}});
    }
    EXPECT_EQ(rebuild(boards).second, 2u);
}

// Closed documents keep their facts: one evicted and opened again unchanged
// is not read again; one another service replaced while this one had let it
// go is.
TEST_F(Leaderboards, ClosedDocumentsKeepTheirFactsUntilTheirFileIsReplaced) {
    // Room for a single open document, so leasing another account evicts the idle one.
    world.registry = std::make_unique<state::AccountGameplayStateRegistry>(world.states_dir.path(), 1);
    auto boards = service();
    boards.summary(1);
    {
        auto lease = world.lease(cedar);
        lease->apply_world_item_patches(parse(R"([{"guid":5,"slot":1}])"));
    }
    { auto lease = world.lease(alder); }  // cedar is evicted
    { auto lease = world.lease(cedar); }  // and opened again
    { auto lease = world.lease(birch); }
    EXPECT_EQ(rebuild(boards).second, 1u);  // Dogwood only
    // A second registry over the same folder stands for another service. Cedar was evicted by the
    // lease on Birch, so this one no longer has it open when the file is replaced.
    state::AccountGameplayStateRegistry other(world.states_dir.path());
    expect_harvest_read_again(boards, other, cedar, "cedar");
}

// The version is read before the content: a harvest that lands after the
// content was read, while the rebuild still works on that account, is on
// the next rebuild's board.
TEST_F(Leaderboards, AChangeLandingWhileARebuildReadsTheAccountIsOnTheNextBoard) {
    std::atomic<bool> armed{false};
    world.registry = std::make_unique<state::AccountGameplayStateRegistry>(
        world.states_dir.path(), 1, [&](const std::filesystem::path& path, const std::string& fingerprint) {
            auto read = state::gameplay_state_factory()(path, fingerprint);
            // Fires once, for cedar's file only. The flag is cleared before the lease below, which
            // may itself come back through this factory to open cedar and would otherwise repeat
            // the harvest endlessly.
            if (path.filename() == cedar + ".json" && armed.exchange(false)) {
                // Loading now fixes the content the rebuild gets, so the 400 committed next cannot
                // be in it.
                read->load();  // what the rebuild sees
                auto lease = world.lease(cedar);
                auto batch = lease->batch();
                score(batch.state(), 9, 3, 400.0);
                batch.commit();
            }
            return read;
        });
    auto boards = service();
    boards.summary(1);
    world.clock.advance(std::chrono::seconds(3));
    {
        auto lease = world.lease(cedar);
        // Moves cedar's standing, so that the coming rebuild has to read the document instead of
        // reusing its facts.
        score(lease.state(), 8, 3, 20.0);
    }
    { auto lease = world.lease(alder); }  // cedar is closed: the rebuild reads it from disk
    // Armed after the leases above, since opening cedar there would have used up the hook.
    armed = true;
    // Cedar shows 20.0, the content as loaded, and not the 400 that landed during the read.
    EXPECT_THAT(boards.summary(1).at(1).at("records"),
                RowsAre(std::vector<Row>{{"alder", 200.25, 1}, {"Birch", 200.25, 2}, {"cedar", 20.0, 3}}));
    EXPECT_FALSE(armed);  // the harvest landed during that rebuild
    world.clock.advance(std::chrono::seconds(3));
    // The harvest is found because the remembered version predates it. Had the version been taken
    // after the content, 400 would pass for already read and stay off the boards until cedar
    // changed again.
    EXPECT_THAT(boards.summary(1).at(1).at("records"),
                RowsAre(harvested_400("cedar")));
}

}  // namespace
