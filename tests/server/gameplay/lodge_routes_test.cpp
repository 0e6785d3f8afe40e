/*
 * Tests for reading and writing trophy lodges, the trophy pool, route matching and the cache of
 * lodge details. The fixture creates an owner with one lodge and three kills, then hands the
 * handlers a set of raw pointers to its own members. Writes go through the body check and then a
 * lease on the owner's state; reads join the stored slots with trophy records, the slot catalogue
 * and the scoring config. That join is why a stored placement can be missing from an answer. Later
 * tests change one input at a time and compare cached answers with freshly built ones.
 */
#include "server/gameplay/lodge_routes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "server/community/leaderboard_fixture.hpp"
#include "server/community/lodge_slot_catalog.hpp"
#include "server/gameplay/gameplay_fixture.hpp"
#include "server/gameplay/route_fixture.hpp"
#include "server/progression/progression_diagnostics.hpp"
#include "server/state/gameplay_state.hpp"
#include "support/file_helpers.hpp"

namespace {

namespace gameplay = brackmoor::server::gameplay;
namespace state = brackmoor::server::state;
namespace community = brackmoor::server::community;
using brackmoor::json::parse;
using brackmoor::json::Value;
using brackmoor::server::Response;
using brackmoor::server::testing::answered;
using brackmoor::server::testing::error_code;
using brackmoor::server::testing::header;
using gameplay::LodgeRoute;

constexpr std::int64_t LODGE = 1900000001;
// The slot catalogue built in SetUp puts this slot on mount type 6, which can rotate, and the
// fixed one on type 2, which cannot.
constexpr std::int64_t ROTATING_SLOT = 4;
constexpr std::int64_t FIXED_SLOT = 5;

// The lookup result is dereferenced unchecked, so type_id must be one that mount_type_is_full_body
// knows.
community::MountType mount(std::int64_t type_id, bool can_rotate) {
    const auto full_body = community::mount_type_is_full_body(type_id);
    return community::MountType{type_id, can_rotate, full_body->is_full_body, full_body->captured};
}

// Seed and weight depend on the kill, so records differ: kill 2 gets seed 72 and weight 95002. The
// species is the shared test constant that the read test expects to find in trophy_details.
state::TrophyDetailRecord detail(std::int64_t kill) {
    state::TrophyDetailRecord r;
    r.kill_id = kill;
    r.antlers_score_percentage = 0.5;
    r.antlers_seed = 70 + kill;
    r.base_texture = "base";
    r.fur_texture = "fur";
    r.gender = 1;
    r.reserve_id = 3;
    r.scale = 1.25;
    r.species = brackmoor::testing::SPECIES;
    r.texture_id = 4;
    r.weight = 95000 + kill;
    return r;
}

// Shared setup for the lodge tests. Helpers take a lease for one call and let it go, so a test can
// mix reads, writes and direct state changes without holding the owner's state.
class LodgeRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        owner = world.add_hunter("lodgeowner");
        // Routes carry this user id as decimal text, whereas leases are taken by account id, so
        // both are kept.
        user_id = std::to_string(world.accounts.service->get_game_identity(owner).veltane_user_id());
        {
            auto lease = world.lease(owner);
            ASSERT_TRUE(lease->create_lodge(Value(LODGE), Value("TROPHY_LODGE_CLASSY"), Value("Hall")));
            // The engine id is read back from the stored lodge because the slot catalogue is keyed
            // by it; a guessed value would leave the slots without a mount type.
            engine = lease->trophy_lodges_snapshot().at("lodges").at(0).at("lodge_engine_id").as_int64();
            // Kills 1 and 2 are taxidermised trophies; kill 3 was scored but
            // never taxidermised, so it cannot be joined.
            for (std::int64_t kill : {1, 2, 3}) {
                const std::string k = std::to_string(kill);
                ASSERT_TRUE(lease->record_trophy_detail("td" + k, detail(kill)));
                ASSERT_TRUE(lease->record_harvest_score(
                    "hs" + k, state::HarvestScore{kill, kill + 100, brackmoor::testing::SPECIES,
                                                  150.0 + kill, 75.0, "gold", "Gold", 1700000000 + kill}));
            }
            for (std::int64_t kill : {1, 2}) {
                ASSERT_TRUE(lease->record_taxidermy("tx" + std::to_string(kill), kill, "gold", "2026-07-26T12:00:00Z"));
            }
        }
        // The first map describes mount types, the second maps an engine id and slot to one of
        // them. Slots 4 and 7 use type 6, slot 5 uses type 2.
        catalog.emplace(std::map<std::int64_t, community::MountType>{{6, mount(6, true)}, {2, mount(2, false)}},
                        std::map<community::LodgeSlotCatalog::SlotKey, std::int64_t>{
                            {{engine, ROTATING_SLOT}, 6}, {{engine, FIXED_SLOT}, 2}, {{engine, 7}, 6}});
        // These are borrowed pointers into the fixture. If a test replaces what one of them points
        // to, as the registry test does, it must set the pointer again.
        c.accounts = world.accounts.service.get();
        c.registry = world.registry.get();
        c.engine = &*catalog;
        c.scoring = &brackmoor::testing::ScoringFiles::get().config;
        c.diagnostics = &diagnostics;
    }

    // The body is checked before the lease is taken, and the parsed value is what the handlers
    // receive. Both kinds of write use the same check, with the route telling it which rules
    // apply.
    Response write(LodgeRoute route, const std::string& body, std::int64_t lodge = LODGE) {
        return answered([&] {
            const Value parsed = gameplay::check_lodge_write_body(route, body);
            auto lease = world.lease(owner);
            if (route == LodgeRoute::settings) return gameplay::lodge_settings(*lease, std::to_string(lodge), parsed);
            return gameplay::lodge_write(c, *lease, std::to_string(lodge), parsed);
        });
    }
    // An empty user stands for the owner. No lease is taken here, unlike in the pool read.
    Response detail_read(const std::string& user = "", std::int64_t lodge = LODGE) {
        return answered([&] { return gameplay::lodge_detail(c, user.empty() ? user_id : user, std::to_string(lodge)); });
    }
    Response collection_read(const std::string& user) {
        return answered([&] { return gameplay::lodge_collection(c, user); });
    }
    Response pool_read() {
        return answered([&] {
            auto lease = world.lease(owner);
            return gameplay::trophy_pool(c, *lease);
        });
    }
    // The stored form of the first lodge as compact JSON, used to prove that a refused write left
    // the state as it was. It shows placements that a detail read leaves out.
    std::string document() {
        return brackmoor::json::to_compact_json(world.lease(owner)->trophy_lodges_snapshot().at("lodges").at(0));
    }
    // Looks for the key anywhere in a label, so callers can pass just the part they care about.
    bool noted(const std::string& key) const {
        for (const auto& [label, count] : diagnostics.refusal_counts()) {
            if (label.find(key) != std::string::npos) return true;
        }
        return false;
    }

    brackmoor::testing::CommunityWorld world;
    std::string owner;
    std::string user_id;
    std::int64_t engine = 0;
    std::optional<community::LodgeSlotCatalog> catalog;
    brackmoor::server::progression::ProgressionDiagnostics diagnostics;
    gameplay::LodgeCollaborators c;
};

// Follows one room write through the detail read and the pool, then clears the room.
TEST_F(LodgeRoutes, RoomWriteReadsBackJoinedAscendingAndInThePool) {
    // The native client's descending order; the fixed mount gets a rotation
    // it cannot show, the rotating one none; kill 3 is no trophy.
    const Response written = write(LodgeRoute::write, R"({"name":"stale","animal_slots":[
        {"slot_id":7,"trophy_id":3,"pose_id":1,"is_skull":false},
        {"slot_id":5,"trophy_id":2,"pose_id":0,"is_skull":false,"rotation":1.5,"base_texture":"oak"},
        {"slot_id":4,"trophy_id":1,"pose_id":2,"is_skull":true}],
        "weapon_slots":[{"slot_id":9,"weapon_id":77,"rotation":2.0},{"slot_id":1,"weapon_id":78,"rotation":0.5}]})");
    ASSERT_EQ(written.status, 200) << written.body;
    EXPECT_EQ(written.body, "");
    // The header list is compared whole, so an added header or a changed order fails here as well.
    EXPECT_EQ(written.headers, (brackmoor::server::HeaderList{{"Content-Type", "text/plain"}, {"Content-Length", "0"}}));

    // No session header is needed for another player's lodge.
    const Response read = detail_read();
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(header(read, "Content-Type"), "application/vnd.game.user.trophy_lodge.lodge+json");
    ASSERT_EQ(read.body.back(), '\n');
    const Value doc = parse(read.body);
    EXPECT_EQ(doc.at("name"), Value("Hall"));  // the write's stale name is never applied
    const auto& slots = doc.at("animal_slots").as_array();
    // Three placements were sent and two come back: slot 7 holds kill 3, which has no taxidermy
    // record and so cannot be joined.
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0].at("slot_id"), Value(ROTATING_SLOT));
    // The rotating mount was sent without a rotation and reads back as 0. The fixed mount was sent
    // 1.5, and its rotation key is left out altogether.
    EXPECT_EQ(slots[0].at("rotation"), Value(0));
    EXPECT_EQ(slots[0].at("trophy_details").at("species"), Value(brackmoor::testing::SPECIES));
    EXPECT_EQ(slots[1].at("slot_id"), Value(FIXED_SLOT));
    EXPECT_FALSE(slots[1].as_object().contains("rotation"));
    EXPECT_EQ(slots[1].at("base_texture"), Value("oak"));
    // Slot 9 was sent first, so this shows that weapon slots are sorted in ascending order too.
    EXPECT_EQ(doc.at("weapon_slots").at(0).at("slot_id"), Value(1));
    EXPECT_TRUE(noted("slot_not_projectable"));
    // The stored placement of kill 3 stays, waiting for its join.
    EXPECT_NE(document().find("\"trophy_id\":3"), std::string::npos);

    const Response pool = pool_read();
    ASSERT_EQ(pool.status, 200);
    EXPECT_EQ(header(pool, "Content-Type"), "application/vnd.game.user.trophy_lodge.harvest+json; type=collection");
    const Value trophies = parse(pool.body);
    // The pool holds kills 1 and 2 only. Each entry carries the lodge and slot where the trophy
    // hangs, which ties it to the room written above.
    ASSERT_EQ(trophies.as_array().size(), 2u);
    EXPECT_EQ(trophies.at(0).at("lodge_id"), Value(LODGE));
    EXPECT_EQ(trophies.at(0).at("slot_id"), Value(ROTATING_SLOT));
    EXPECT_EQ(trophies.at(1).at("slot_id"), Value(FIXED_SLOT));

    // An empty list clears the room: no animal_slots key at all.
    ASSERT_EQ(write(LodgeRoute::write, R"({"animal_slots":[]})").status, 200);
    EXPECT_FALSE(parse(detail_read().body).as_object().contains("animal_slots"));
    // Clearing the room keeps the trophy in the pool but removes its placement.
    EXPECT_FALSE(parse(pool_read().body).at(0).as_object().contains("lodge_id"));
}

TEST_F(LodgeRoutes, RefusedWritesChangeNothing) {
    ASSERT_EQ(write(LodgeRoute::write, R"({"animal_slots":[{"slot_id":4,"trophy_id":1,"pose_id":2,"is_skull":false}]})")
                  .status,
              200);
    // Taken after one valid write, so a refused write that cleared or replaced the slots would
    // show up as a difference.
    const std::string before = document();
    // An empty code marks a case that should succeed, for which no error code is read.
    struct Case {
        LodgeRoute route;
        std::string body;
        std::int64_t lodge;
        int status;
        std::string code;
    };
    // The JSON around the name takes 11 bytes, nine before and two after, so this body is 11 bytes
    // longer than the limit.
    const std::string big = R"({"name":")" + std::string(gameplay::MAX_LODGE_BODY_BYTES, 'a') + "\"}";
    // Status 400 covers the form of the body: not an object, animal_slots not a list, invalid
    // UTF-8, too long, or a settings object with a missing or extra key. Status 403 covers
    // well-formed requests that cannot be applied: a lodge that does not exist, a slot used twice,
    // a slot without is_skull, weapon id 0, an empty name, or locked given as text.
    const std::vector<Case> cases = {
        // Only name and style: an existing lodge answers 200, a missing one 403.
        {LodgeRoute::write, R"({"name":"x","style_id":2})", LODGE, 200, ""},
        {LodgeRoute::write, R"({"name":"x","style_id":2})", LODGE + 1, 403, "lodge_write_refused"},
        {LodgeRoute::write, R"({"animal_slots":[]})", LODGE + 1, 403, "lodge_write_refused"},
        // A malformed weapon list blocks a valid animal list too.
        {LodgeRoute::write, R"({"animal_slots":[],"weapon_slots":[{"slot_id":1,"weapon_id":0,"rotation":1}]})", LODGE,
         403, "lodge_write_refused"},
        {LodgeRoute::write, R"({"animal_slots":[{"slot_id":4,"trophy_id":1,"pose_id":2}]})", LODGE, 403,
         "lodge_write_refused"},
        {LodgeRoute::write, R"({"animal_slots":[{"slot_id":4,"trophy_id":1,"pose_id":2,"is_skull":false},
                                {"slot_id":4,"trophy_id":2,"pose_id":2,"is_skull":false}]})",
         LODGE, 403, "lodge_write_refused"},
        {LodgeRoute::write, R"({"animal_slots":{}})", LODGE, 400, "invalid_request"},
        {LodgeRoute::write, R"([])", LODGE, 400, "invalid_request"},
        {LodgeRoute::write, "{\"animal_slots\":[],\"n\":\"\xff\"}", LODGE, 400, "invalid_request"},
        {LodgeRoute::write, big, LODGE, 400, "invalid_request"},
        {LodgeRoute::settings, R"({"name":"Den","locked":"true","style_id":1})", LODGE, 403, "lodge_write_refused"},
        {LodgeRoute::settings, R"({"name":"","locked":true,"style_id":1})", LODGE, 403, "lodge_write_refused"},
        {LodgeRoute::settings, R"({"name":"Den","locked":true,"style_id":1,"x":1})", LODGE, 400, "invalid_request"},
        {LodgeRoute::settings, R"({"name":"Den","locked":true})", LODGE, 400, "invalid_request"},
        {LodgeRoute::settings, R"({"name":"Den","locked":true,"style_id":1})", LODGE + 1, 403, "lodge_write_refused"},
    };
    for (const Case& test : cases) {
        const Response answer = write(test.route, test.body, test.lodge);
        // The message is cut to 120 characters because one body is longer than the size limit.
        EXPECT_EQ(answer.status, test.status) << test.body.substr(0, 120);
        if (!test.code.empty()) {
            EXPECT_EQ(error_code(answer), test.code) << test.body.substr(0, 120);
        }
        // This holds for the accepted case as well: name and style sent in a room write are
        // answered with 200 but not stored.
        EXPECT_EQ(document(), before) << test.body.substr(0, 120);
    }
    // Refused slot lists also leave a diagnostic under this label, so a client's mistakes can be
    // seen on the server.
    EXPECT_TRUE(noted("trophy_lodge.animal_slots."));

    // One past the body bound is refused; the bound itself parses.
    const std::string at_bound = R"({"name":")" + std::string(gameplay::MAX_LODGE_BODY_BYTES - 11, 'a') + "\"}";
    ASSERT_EQ(at_bound.size(), gameplay::MAX_LODGE_BODY_BYTES);
    // A body of exactly the limit is accepted, so the comparison in the check must let the bound
    // itself through.
    EXPECT_EQ(write(LodgeRoute::write, at_bound).status, 200);
}

TEST_F(LodgeRoutes, SettingsRenameShowsEscapedInTheList) {
    ASSERT_EQ(write(LodgeRoute::settings, "{\"name\":\"H\xC3\xBCtte\",\"locked\":true,\"style_id\":3}").status, 200);
    const Response list = collection_read(user_id);
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(header(list, "Content-Type"), "application/vnd.game.user.trophy_lodge.lodge+json; type=collection");
    EXPECT_NE(list.body.find(R"("name":"H\u00fctte")"), std::string::npos) << list.body;
    const Value lodge = parse(list.body).at(0);
    EXPECT_EQ(lodge.at("locked"), Value(true));
    EXPECT_EQ(lodge.at("style_id"), Value(3));
    // Pins the size of a list entry, so adding or dropping a key fails here.
    EXPECT_EQ(lodge.as_object().size(), 7u);
}

TEST_F(LodgeRoutes, UnknownUsersAndLodgesAndEmptyAccounts) {
    const std::string other = world.add_hunter("nolodges");
    const std::string other_id = std::to_string(world.accounts.service->get_game_identity(other).veltane_user_id());
    // The first id is a real account without lodges, the second is not expected to exist, and the
    // third is past the 64-bit range. All three give the same empty list and the same not_found,
    // so the answers do not reveal whether a user exists.
    for (const std::string& user : {other_id, std::string("999999"), std::string("9999999999999999999")}) {
        const Response list = collection_read(user);
        EXPECT_EQ(list.status, 200);
        EXPECT_EQ(list.body, "[]\n");
        EXPECT_EQ(error_code(detail_read(user)), "not_found");
    }
    // The account is known here and only the lodge is missing; the error is the same as for an
    // unknown user.
    EXPECT_EQ(error_code(detail_read(user_id, LODGE + 1)), "not_found");
    EXPECT_EQ(detail_read(user_id, LODGE).status, 200);

    // A fresh account's pool.
    const Response pool = answered([&] {
        auto lease = world.lease(other);
        return gameplay::trophy_pool(c, *lease);
    });
    EXPECT_EQ(pool.body, "[]\n");

    // Without accounts composed every user is unknown.
    gameplay::LodgeCollaborators bare;
    // A collaborators object with nothing set must still give an answer, not dereference a null
    // pointer.
    EXPECT_EQ(answered([&] { return gameplay::lodge_collection(bare, user_id); }).body, "[]\n");
}

// A stranger's lodge reads are served while the owner's own requests hold
// her whole share of request threads and nobody may wait for it.
TEST_F(LodgeRoutes, StrangersReadsSpendNothingOfTheOwnersShare) {
    // Allows one request at a time per account with no waiting, so a second lease on the owner
    // fails at once.
    world.reopen_registry(1, std::chrono::milliseconds(0));
    // Reopening replaces the registry, and c still holds the old pointer until it is set again.
    c.registry = world.registry.get();
    // Read before the owner's request begins, to give the body that the later reads must match.
    const std::string expected = detail_read().body;
    // Occupies the owner's single place until the end of the test.
    const brackmoor::testing::RequestInFlight her_request(*world.registry, owner);
    // Checks the premise: a lease on the owner really is refused now. Without this, the reads
    // below could pass simply because a place was free.
    EXPECT_EQ(brackmoor::testing::message_of<state::AccountGameplayStateError>([&] { world.lease(owner); }),
              "account gameplay state is unavailable");
    const Response list = collection_read(user_id);
    EXPECT_EQ(list.status, 200);
    EXPECT_NE(list.body.find(std::to_string(LODGE)), std::string::npos) << list.body;
    for (int visit = 0; visit < 2; ++visit) {  // built, then from the cache
        const Response detail = detail_read();
        EXPECT_EQ(detail.status, 200);
        EXPECT_EQ(detail.body, expected);
    }
}

// The stored placement stays valid throughout; only the collaborators change. A detail read then
// omits the slots and a pool read is empty, but neither fails.
TEST_F(LodgeRoutes, WithoutMountTypesOrDefinesNothingIsProjected) {
    ASSERT_EQ(write(LodgeRoute::write, R"({"animal_slots":[{"slot_id":4,"trophy_id":1,"pose_id":2,"is_skull":false}]})")
                  .status,
              200);
    c.engine = nullptr;
    EXPECT_FALSE(parse(detail_read().body).as_object().contains("animal_slots"));
    // The catalogue is put back so that the missing scoring config is the only cause of the next
    // result.
    c.engine = &*catalog;
    c.scoring = nullptr;
    EXPECT_FALSE(parse(detail_read().body).as_object().contains("animal_slots"));
    EXPECT_EQ(pool_read().body, "[]\n");
    EXPECT_TRUE(noted("trophy_pool.join"));
}

// The answer a fresh read gives: the join and encoding done anew.
TEST_F(LodgeRoutes, CachedDetailFollowsEveryChangeOfItsInputs) {
    ASSERT_EQ(write(LodgeRoute::write, R"({"animal_slots":[{"slot_id":4,"trophy_id":1,"pose_id":2,"is_skull":false},
        {"slot_id":7,"trophy_id":3,"pose_id":1,"is_skull":false}]})")
                  .status,
              200);
    // A copy that shares everything but the cache, so each read through it does the join again and
    // serves as the reference.
    gameplay::LodgeCollaborators uncached = c;
    uncached.detail_cache = nullptr;
    auto fresh = [&] { return answered([&] { return gameplay::lodge_detail(uncached, user_id, std::to_string(LODGE)); }); };

    std::string previous = detail_read().body;
    ASSERT_EQ(c.detail_cache->size(), 1u);
    // Adds up the counts of all matching labels, so the test does not depend on how the labels are
    // split.
    auto notes_of_short_rooms = [&] {
        std::int64_t sum = 0;
        for (const auto& [label, count] : diagnostics.refusal_counts()) {
            if (label.find("slot_not_projectable") != std::string::npos) sum += count;
        }
        return sum;
    };
    // Baseline after the first read. The cached read that follows must raise it by exactly one:
    // answering from the cache skips the join but not the diagnostic.
    const std::int64_t notes = notes_of_short_rooms();
    // A cached answer is the same bytes and still notes its unjoinable slot.
    EXPECT_EQ(detail_read().body, previous);
    EXPECT_EQ(notes_of_short_rooms(), notes + 1);

    struct Change {
        const char* what;
        // Returns nothing because the fatal ASSERT macros can only be used in functions that
        // return void.
        std::function<void()> apply;
    };
    // The order matters, since each change builds on the last. The room write moves kill 1 to slot
    // 5 and keeps kill 3 waiting in slot 7, which the taxidermy step then makes visible.
    const std::vector<Change> changes = {
        {"room write", [&] {
             ASSERT_EQ(write(LodgeRoute::write, R"({"animal_slots":[{"slot_id":5,"trophy_id":1,"pose_id":0,
                 "is_skull":false},{"slot_id":7,"trophy_id":3,"pose_id":1,"is_skull":false}]})")
                           .status,
                       200);
         }},
        {"rename", [&] {
             ASSERT_EQ(write(LodgeRoute::settings, R"({"name":"Den","locked":false,"style_id":0})").status, 200);
         }},
        // Kill 3 becomes a trophy: its waiting placement joins now.
        {"taxidermy", [&] { ASSERT_TRUE(world.lease(owner)->record_taxidermy("tx3", 3, "gold", "2026-07-27T12:00:00Z")); }},
        {"weapon rack", [&] {
             ASSERT_EQ(write(LodgeRoute::write, R"({"weapon_slots":[{"slot_id":1,"weapon_id":9,"rotation":0.5}]})").status,
                       200);
         }},
    };
    for (const Change& change : changes) {
        change.apply();
        const Response read = detail_read();
        ASSERT_EQ(read.status, 200) << change.what;
        // Two checks are needed: a difference from the previous body shows that the old answer was
        // not reused, and equality with a fresh one shows that the new answer is right.
        EXPECT_NE(read.body, previous) << change.what;
        EXPECT_EQ(read.body, fresh().body) << change.what;
        previous = read.body;
    }
    // The last write sent only weapon slots, so finding kill 3 here shows that an absent animal
    // list leaves the stored one alone. The name shows that the rename survived as well.
    EXPECT_NE(previous.find("\"trophy_id\":3"), std::string::npos);
    EXPECT_NE(previous.find("\"name\":\"Den\""), std::string::npos);

    // Another catalogue joins anew, too.
    c.engine = nullptr;
    EXPECT_FALSE(parse(detail_read().body).as_object().contains("animal_slots"));
}

// Two accounts use the same lodge id and one account has two lodges, so a cache keyed by only one
// of the two would return the wrong name.
TEST_F(LodgeRoutes, CachedDetailsNeverMixAccountsLodgesOrDocuments) {
    const std::string other = world.add_hunter("otherowner");
    const std::string other_id = std::to_string(world.accounts.service->get_game_identity(other).veltane_user_id());
    auto make = [&](const std::string& account, std::int64_t lodge, const char* name) {
        ASSERT_TRUE(world.lease(account)->create_lodge(Value(lodge), Value("TROPHY_LODGE_CLASSY"), Value(name)));
    };
    make(other, LODGE, "Cabin");
    make(owner, LODGE + 1, "Annex");
    struct Read {
        std::string user;
        std::int64_t lodge;
        const char* name;
    };
    // An empty name marks a pair that must not be found: the second account has no lodge with the
    // higher id, although the owner does.
    const std::vector<Read> reads = {
        {user_id, LODGE, "Hall"}, {other_id, LODGE, "Cabin"}, {user_id, LODGE + 1, "Annex"}, {other_id, LODGE + 1, ""}};
    for (int round = 0; round < 2; ++round) {  // the second round from the cache
        for (const Read& read : reads) {
            const Response answer = detail_read(read.user, read.lodge);
            if (*read.name == '\0') {
                EXPECT_EQ(error_code(answer), "not_found");
            } else {
                ASSERT_EQ(answer.status, 200);
                EXPECT_EQ(parse(answer.body).at("name"), Value(read.name)) << round;
            }
        }
    }

    // A document made anew after the account's files were removed reaches
    // the same revision under another epoch.
    ASSERT_TRUE(world.registry->delete_account(other));
    make(other, LODGE, "Shed");
    EXPECT_EQ(parse(detail_read(other_id, LODGE).body).at("name"), Value("Shed"));
}

TEST(LodgeRoutesCache, BoundsAndVersions) {
    using Cache = gameplay::LodgeDetailCache;
    // Makes an answer of a chosen length, since the cache limits depend on the number of bytes.
    auto answer = [](std::size_t bytes) { return Cache::Answer{std::make_shared<const std::string>(bytes, 'x'), false}; };
    // The base version; the two variants below each change one field, so a miss can be put down to
    // that field.
    const Cache::Version v1{std::string("e"), 1, nullptr, nullptr, nullptr};
    Cache::Version v2 = v1;
    v2.revision = 2;
    Cache::Version other_epoch = v1;
    other_epoch.epoch = std::string("f");

    // Room for two lodges and 10 bytes, small enough for the steps below to reach both limits.
    Cache cache(2, 10);
    cache.store("a", 1, v1, answer(4));
    EXPECT_TRUE(cache.find("a", 1, v1));
    // The key is right in both lookups, but a version that differs in revision or epoch must count
    // as a miss.
    for (const Cache::Version& v : {v2, other_epoch}) EXPECT_FALSE(cache.find("a", 1, v));
    EXPECT_FALSE(cache.find("a", 2, v1));
    EXPECT_FALSE(cache.find("b", 1, v1));

    // A newer answer replaces the lodge's; a third lodge evicts the least
    // recently used; one byte past the bound is never kept.
    cache.store("a", 1, v2, answer(5));
    EXPECT_FALSE(cache.find("a", 1, v1));
    // The 4 bytes of the old answer are taken off when it is replaced; otherwise this would be 9.
    EXPECT_EQ(cache.bytes(), 5u);
    cache.store("b", 1, v1, answer(5));
    // Both answers fit, as 5 + 5 is exactly the limit of 10. This lookup also makes a the more
    // recently used entry, so b is the one that goes when c is stored.
    ASSERT_TRUE(cache.find("a", 1, v2));
    cache.store("c", 1, v1, answer(1));
    EXPECT_FALSE(cache.find("b", 1, v1));
    EXPECT_TRUE(cache.find("a", 1, v2));
    EXPECT_EQ(cache.size(), 2u);
    // What remains is a with 5 bytes and c with 1.
    EXPECT_EQ(cache.bytes(), 6u);
    // An answer of 11 bytes exceeds the limit by itself. It is not kept, and the older answer for
    // the same lodge goes too, leaving just the 1 byte of c.
    cache.store("a", 1, v2, answer(11));
    EXPECT_FALSE(cache.find("a", 1, v2));
    EXPECT_EQ(cache.bytes(), 1u);

    // Owners of user ids: found ones are kept, within their bound.
    EXPECT_FALSE(cache.account_for_user(1));
    cache.remember_account(1, "acct");
    EXPECT_EQ(cache.account_for_user(1), std::optional<std::string>("acct"));
    // Adds as many new ids as the bound allows, so with id 1 there is one too many. With a bound
    // of 3 the loop would add 2, 3 and 4, and id 1 would be dropped.
    for (std::int64_t id = 2; id <= static_cast<std::int64_t>(gameplay::LODGE_DETAIL_CACHE_ACCOUNTS) + 1; ++id) {
        cache.remember_account(id, "acct");
    }
    EXPECT_FALSE(cache.account_for_user(1));
}

TEST(LodgeRouteMatching, PathsAndMethods) {
    struct Case {
        std::string method;
        std::string route;
        std::optional<LodgeRoute> expected;
    };
    // Method and path must both fit: a known path with the wrong method does not match. Ids must
    // be digits, may not be empty and may not have 20 digits, and a trailing slash is not ignored.
    const std::vector<Case> cases = {
        {"GET", "/game/user/trophies", LodgeRoute::trophy_pool},
        {"GET", "/game/user/12/lodges", LodgeRoute::collection},
        {"GET", "/game/user/12/lodges/1900000001", LodgeRoute::detail},
        {"PUT", "/game/user/lodges/1900000001", LodgeRoute::write},
        {"PUT", "/game/user/lodges/1900000001/settings", LodgeRoute::settings},
        {"PUT", "/game/user/trophies", std::nullopt},
        {"POST", "/game/user/lodges/1", std::nullopt},
        {"GET", "/game/user/lodges/1", std::nullopt},
        {"GET", "/game/user/12345678901234567890/lodges", std::nullopt},
        {"PUT", "/game/user/lodges/12345678901234567890", std::nullopt},
        {"GET", "/game/user/x/lodges", std::nullopt},
        {"GET", "/game/user/12/lodges/", std::nullopt},
        {"PUT", "/game/user/lodges//settings", std::nullopt},
    };
    for (const Case& test : cases) {
        const auto match = gameplay::match_lodge_route(test.method, test.route);
        // Turns the match into an optional route so that a match and a non-match can be compared
        // in one step.
        EXPECT_EQ(match ? std::optional(match->route) : std::nullopt, test.expected) << test.method << test.route;
    }
    // The ids are kept as the text found in the path, which is also the form the handlers take
    // them in.
    EXPECT_EQ(gameplay::match_lodge_route("GET", "/game/user/12/lodges/34")->user_id, "12");
    EXPECT_EQ(gameplay::match_lodge_route("GET", "/game/user/12/lodges/34")->lodge_id, "34");
}

}  // namespace
