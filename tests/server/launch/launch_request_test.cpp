/*
 * Tests the launcher catalogue on a small list of expeditions built in memory, from the public
 * payload through request validation to the account's own view of the catalogue. A request carries
 * only public ids; validation turns it into a selection that adds the private connect variant, the
 * world reserve and any tent binding, and the later checks compare or move such selections. The
 * fixture's list is shared by index, so its order matters to the tests. Refusals are checked by
 * error type together with the exact sentence or code.
 */
#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "launch_test_support.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/launch/tent_spawn.hpp"

namespace brackmoor::server::launch_tests {
namespace {

using namespace brackmoor::server::launch;
using brackmoor::server::launch::testing::expect_error;

// Builds an expedition without a tent: the trailing nullopt is the world item binding. The spawn's
// display name is derived from its id, so "spawn.1" becomes "Spawn spawn.1", which is the text the
// payload test expects.
CatalogExpedition expedition(const char* reserve, const char* reserve_name, const char* spawn, std::int64_t world,
                             const char* variant = "base") {
    return CatalogExpedition{
        {reserve, reserve_name}, {spawn, std::string("Spawn ") + spawn}, variant, world, std::nullopt};
}

// The trailing nullopt is the spawn position, so the binding describes a tent as configured. Tests
// that need a derived tent fill that member in afterwards.
CatalogWorldItemSpawn tent_binding(std::int64_t guid, CatalogVector position = {10000, 5400, 20000}) {
    return CatalogWorldItemSpawn{guid, 135, "TENT", position, {1000, 0, 0}, std::nullopt};
}

// Tests pick expeditions by index: 0 is reserve.a with the base variant, 1 is reserve.b in world
// 2, 2 is reserve.a with a community variant, and 3 is the only one bound to a tent. Reordering
// the list or inserting into it changes what the tests cover.
class LaunchRequest : public ::testing::Test {
protected:
    LaunchRequest() {
        CatalogExpedition tent = expedition("reserve.a", "Reserve A", "spawn.tent", 1);
        tent.world_item_spawn = tent_binding(501);
        expeditions_ = {expedition("reserve.a", "Reserve A", "spawn.1", 1),
                        expedition("reserve.b", "Reserve B", "spawn.1", 2, "captured.b"),
                        expedition("reserve.a", "Reserve A", "spawn.2", 1, "community.a2"), tent};
    }

    // The time option decides which times the catalogue offers. With time.0900 it offers the full
    // set of fourteen hunt times, while with an id outside that set, such as time.dawn, it offers
    // that single option.
    launch::LauncherCatalog catalog(CatalogOption time = {"time.0900", "09:00"}) const {
        return launch::LauncherCatalog("1.0.0", "en_US", expeditions_, {"loadout.kit", "Kit"}, std::move(time));
    }

    // The six members make up the whole accepted shape, and the defaults match what catalog() is
    // built with. A test therefore has to change only the member it is about.
    static json::Value request(const char* reserve, const char* spawn, const char* time = "time.0900") {
        return json::Object{{"client_build", "1.0.0"},     {"reserve_id", reserve}, {"spawn_id", spawn},
                            {"loadout_id", "loadout.kit"}, {"time_id", time},       {"language", "en_US"}};
    }

    std::vector<CatalogExpedition> expeditions_;
};

// The entry for reserve.b stands between those of reserve.a, so the expected text shows that later
// spawns join the group opened by the first entry of their reserve, with reserves and spawns
// otherwise kept in list order.
TEST_F(LaunchRequest, PublicPayloadGroupsSpawnsUnderTheirFirstReserve) {
    const json::Value payload = catalog(CatalogOption{"time.dawn", "Dawn"}).public_payload();
    EXPECT_EQ(
        json::to_answer_json(payload),
        "{\"client_build\":\"1.0.0\",\"reserves\":["
        "{\"id\":\"reserve.a\",\"name\":\"Reserve A\",\"spawns\":[{\"id\":\"spawn.1\",\"name\":\"Spawn spawn.1\"},"
        "{\"id\":\"spawn.2\",\"name\":\"Spawn spawn.2\"},{\"id\":\"spawn.tent\",\"name\":\"Spawn spawn.tent\"}]},"
        "{\"id\":\"reserve.b\",\"name\":\"Reserve B\",\"spawns\":[{\"id\":\"spawn.1\",\"name\":\"Spawn spawn.1\"}]}],"
        "\"loadouts\":[{\"id\":\"loadout.kit\",\"name\":\"Kit\"}],"
        "\"time_options\":[{\"id\":\"time.dawn\",\"name\":\"Dawn\"}]}");
    // A filter in another order yields catalogue order; no private member leaks.
    const std::vector<CatalogExpedition> filter = {expeditions_[1], expeditions_[0]};
    const json::Value filtered = catalog().public_payload(filter);
    EXPECT_EQ(filtered.at("reserves").at(0).at("id"), json::Value("reserve.a"));
    EXPECT_EQ(filtered.at("time_options").as_array().size(), 14u);
    const std::string text = json::to_answer_json(catalog().public_payload());
    // The search is case-sensitive: the public id "spawn.tent" may appear, while the private item
    // definition "TENT" may not.
    for (const char* hidden : {"en_US", "captured.b", "community.a2", "guid", "TENT", "world_reserve"}) {
        EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
    }
}

// A filter must be a subset of the catalogue without repeats. The three bad filters hold a
// repeated entry, an entry the catalogue does not know, and five entries against the catalogue's
// four.
TEST_F(LaunchRequest, ExpeditionFilterIsValidated) {
    const launch::LauncherCatalog c = catalog();
    const std::vector<CatalogExpedition> twice = {expeditions_[0], expeditions_[0]};
    CatalogExpedition stranger = expeditions_[0];
    // Only the display name differs, and the ids still match. The refusal shows that filter
    // entries are compared by their full value, not looked up by id.
    stranger.spawn.name = "Other";
    const std::vector<CatalogExpedition> unknown = {stranger};
    std::vector<CatalogExpedition> grown = expeditions_;
    grown.push_back(expeditions_[0]);
    const std::vector<CatalogExpedition> too_many = grown;
    for (const auto* filter : {&twice, &unknown, &too_many}) {
        expect_error<LauncherCatalogError>([&] { c.public_payload(*filter); },
                                           "launcher catalog expedition filter is invalid");
    }
    // An empty filter is valid and differs from passing no filter: it yields no reserves, where
    // the call without an argument yields the whole catalogue.
    const std::vector<CatalogExpedition> empty;
    EXPECT_TRUE(c.public_payload(empty).at("reserves").as_array().empty());
}

TEST_F(LaunchRequest, ValidRequestsGiveTheirSelection) {
    const launch::LauncherCatalog c = catalog();
    // Each offered time must survive the round trip from id to selection to minutes. time.0900,
    // for example, gives a start time of 540.
    for (const CatalogOption& time : hunt_time_options()) {
        const FixedLaunchSelection s =
            c.validate_launch_request(request("reserve.a", "spawn.2", time.option_id.c_str()));
        EXPECT_EQ(s.time_id, time.option_id);
        EXPECT_EQ(s.start_time(), hunt_time_minutes(time.option_id));
        // Neither the variant nor the world number is in the request. Both come from the
        // expedition found for the reserve and spawn, here index 2.
        EXPECT_EQ(s.connect_variant, "community.a2");
        EXPECT_EQ(s.world_reserve_id, 1);
    }
    // spawn.1 exists under both reserves, so the spawn id alone is ambiguous. The pair with
    // reserve.b has to lead to world 2, not to reserve.a's world 1.
    const FixedLaunchSelection b = c.validate_launch_request(request("reserve.b", "spawn.1"));
    EXPECT_EQ(b.connect_variant, "captured.b");
    EXPECT_EQ(b.world_reserve_id, 2);
    const launch::LauncherCatalog dawn = catalog({"time.dawn", "Dawn"});
    EXPECT_EQ(dawn.validate_launch_request(request("reserve.a", "spawn.1", "time.dawn")).time_id, "time.dawn");
    EXPECT_THROW(dawn.validate_launch_request(request("reserve.a", "spawn.1", "time.0900")),
                 UnsupportedLaunchRequestError);
}

TEST_F(LaunchRequest, InvalidAndUnsupportedRequests) {
    const launch::LauncherCatalog c = catalog();
    // Separates two kinds of refusal: a malformed request is reported by sentence, and a
    // well-formed one that the catalogue does not offer is reported by code.
    struct Case {
        std::function<void(json::Value&)> mutate;
        std::string sentence;  // empty: unsupported with `code`
        std::string code;
    };
    // Several members appear in both groups to mark the boundary. "1.0 0" is malformed because of
    // its space, while "1.0.1" is well formed but not this build; "en_us" and "de_DE" do the same
    // for the language.
    const Case cases[] = {
        {[](json::Value& r) { r.as_object().insert_or_assign("extra", 1); }, "launch request shape is invalid", ""},
        {[](json::Value& r) { r.as_object().erase("language"); }, "launch request shape is invalid", ""},
        {[](json::Value& r) { r = json::Array{}; }, "launch request shape is invalid", ""},
        {[](json::Value& r) { r.at("client_build") = "1.0 0"; }, "launch request client build is invalid", ""},
        {[](json::Value& r) { r.at("reserve_id") = ""; }, "launch request reserve ID is invalid", ""},
        {[](json::Value& r) { r.at("spawn_id") = std::string(129, 's'); }, "launch request spawn ID is invalid", ""},
        {[](json::Value& r) { r.at("loadout_id") = nullptr; }, "launch request loadout ID is invalid", ""},
        {[](json::Value& r) { r.at("time_id") = 540; }, "launch request time ID is invalid", ""},
        {[](json::Value& r) { r.at("language") = "en_us"; }, "launch request language is invalid", ""},
        {[](json::Value& r) { r.at("client_build") = "1.0.1"; }, "", "unsupported_client_build"},
        {[](json::Value& r) { r.at("language") = "de_DE"; }, "", "unsupported_language"},
        {[](json::Value& r) { r.at("loadout_id") = "loadout.other"; }, "", "unsupported_selection"},
        {[](json::Value& r) { r.at("time_id") = "time.0930"; }, "", "unsupported_selection"},
        {[](json::Value& r) { r.at("spawn_id") = "spawn.9"; }, "", "unsupported_selection"},
        {[](json::Value& r) {
             // Both ids exist in the catalogue, but spawn.2 belongs to reserve.a. Checking each id
             // separately would let this pair through.
             r.at("reserve_id") = "reserve.b";
             r.at("spawn_id") = "spawn.2";
         },
         "", "unsupported_selection"},
    };
    for (const Case& k : cases) {
        // Each case starts from a fresh valid request, so its mutation is the only possible cause
        // of the refusal.
        json::Value r = request("reserve.a", "spawn.1");
        k.mutate(r);
        if (!k.sentence.empty()) {
            expect_error<InvalidLaunchRequestError>([&] { c.validate_launch_request(r); }, k.sentence);
            continue;
        }
        try {
            c.validate_launch_request(r);
            // Reached only when validation accepts the request. An error of another type is not
            // caught here and fails the test by itself.
            ADD_FAILURE() << k.code;
        } catch (const UnsupportedLaunchRequestError& error) {
            EXPECT_EQ(error.code(), k.code);
        }
    }
}

TEST_F(LaunchRequest, SupportsSelectionAndSpatialComparisons) {
    const launch::LauncherCatalog c = catalog();
    const FixedLaunchSelection s = c.validate_launch_request(request("reserve.b", "spawn.1", "time.1500"));
    EXPECT_TRUE(c.supports_selection(s));
    FixedLaunchSelection other = s;
    other.time_id = "time.0930";
    EXPECT_FALSE(c.supports_selection(other));
    // The private variant counts too: reserve.b is bound to captured.b, so the same ids with
    // "base" are not a selection this catalogue could have given.
    other = s;
    other.connect_variant = "base";
    EXPECT_FALSE(c.supports_selection(other));
    // The optional list narrows the check. The selection is still in the catalogue but is not
    // supported once only reserve.a's first expedition is allowed.
    const std::vector<CatalogExpedition> only_a = {expeditions_[0]};
    EXPECT_FALSE(c.supports_selection(s, only_a));

    // Minutes are matched exactly against the hunt times: 540 is 09:00 and 900 is 15:00, the time
    // s already has. 570 would be 09:30, which is not a hunt time, so there is no result and no
    // rounding to a neighbour.
    EXPECT_EQ(selection_at_hunt_time(s, 540)->time_id, "time.0900");
    EXPECT_EQ(*selection_at_hunt_time(s, 900), s);
    EXPECT_FALSE(selection_at_hunt_time(s, 570).has_value());
    // A selection whose own time is outside the hunt times cannot be moved to one, even when the
    // target of 540 is valid.
    FixedLaunchSelection dawn = s;
    dawn.time_id = "time.dawn";
    EXPECT_FALSE(selection_at_hunt_time(dawn, 540).has_value());

    // Start times 15:00 and 05:00 differ, yet the place is the same, so the spatial comparison has
    // to ignore the time.
    EXPECT_TRUE(same_spatial_launch_selection(s, *selection_at_hunt_time(s, 300)));
    FixedLaunchSelection tent = c.selection_for(expeditions_[3]);
    FixedLaunchSelection moved = tent;
    // The configured tent has no spawn position, so adding one is already a spatial change
    // although the tent itself has not moved.
    moved.world_item_spawn->spawn_position = CatalogVector{12, 5, 20};
    EXPECT_FALSE(same_spatial_launch_selection(tent, moved));
    EXPECT_FALSE(same_spatial_launch_selection(s, tent));
}

TEST_F(LaunchRequest, AccountTentSpawnIdAndDefinitions) {
    const std::string id = account_tent_spawn_id("0123456789abcdef0123456789abcdef", 501);
    // The hashed text is three fields separated by NUL characters, with the guid written in
    // decimal. The NULs are appended as single characters because a C string literal would be cut
    // off at the first one.
    const std::string material = std::string("brackmoor-veltane-private-tent-selection-v1") + '\0' +
                                 "0123456789abcdef0123456789abcdef" + '\0' + "501";
    EXPECT_EQ(id, "spawn.account-tent." + crypto::sha256_hex(material, crypto::HexCase::lower));
    EXPECT_EQ(std::size(ACCOUNT_TENT_VARIANT_DEFINITIONS), 19u);
    std::vector<CatalogExpedition> with_own = expeditions_;
    // A tent kind used by the catalogue itself extends the built-in table, so 19 entries become
    // 20.
    with_own[3].world_item_spawn->item_id = 9001;
    with_own[3].world_item_spawn->define = "TENT_CUSTOM";
    const auto definitions = account_tent_definitions(with_own);
    EXPECT_EQ(definitions.size(), 20u);
    EXPECT_TRUE(definitions.contains({1225, "TENT25"}));
    EXPECT_TRUE(definitions.contains({9001, "TENT_CUSTOM"}));
    // Definitions are pairs, so a known item number does not make every define name valid with it.
    EXPECT_FALSE(definitions.contains({135, "TENT02"}));
}

TEST_F(LaunchRequest, AccountViewAcceptsDerivedTentsAndRefusesSixWays) {
    const launch::LauncherCatalog c = catalog();
    // The first three expeditions have no tent. An account view must contain all of them
    // unchanged, while the configured tent at index 3 may be absent.
    const std::vector<CatalogExpedition> unbound(expeditions_.begin(), expeditions_.begin() + 3);

    // Unbound expeditions alone (the account owns no tent).
    const launch::LauncherCatalog plain = c.account_view(unbound);
    EXPECT_EQ(plain.expeditions().size(), 3u);
    EXPECT_FALSE(plain.has_account_scoped_spawns());

    // The configured tent, and a derived one with its spawn position.
    CatalogExpedition derived = expeditions_[0];
    derived.spawn = {"spawn.account-tent.x", "Owned Tent 1"};
    derived.world_item_spawn = tent_binding(777, {501, 0, 0});
    // The spawn position is computed from the tent's position and direction, not copied: {501, 0,
    // 0} facing {1000, 0, 0} gives {3, 0, 0}, the value expected in the chosen selection below.
    const TentSpawnProjection p = project_tent_spawn(std::array<std::int64_t, 3>{501, 0, 0}, {1000, 0, 0});
    derived.world_item_spawn->spawn_position = CatalogVector{p.position[0], p.position[1], p.position[2]};
    std::vector<CatalogExpedition> full = unbound;
    full.push_back(expeditions_[3]);
    full.push_back(derived);
    const launch::LauncherCatalog view = c.account_view(full);
    EXPECT_EQ(view.expeditions(), full);
    EXPECT_EQ(view.client_build(), c.client_build());
    EXPECT_EQ(view.time_option(), c.time_option());
    const FixedLaunchSelection chosen =
        view.validate_launch_request(request("reserve.a", "spawn.account-tent.x", "time.1200"));
    EXPECT_EQ(chosen.world_item_spawn->spawn_position, (CatalogVector{3, 0, 0}));
    // A configured tent's own spawn id is not offered once the view renamed it.
    EXPECT_THROW(c.account_view(unbound).validate_launch_request(request("reserve.a", "spawn.tent")),
                 UnsupportedLaunchRequestError);

    // Most lists below hold the three required expeditions plus one faulty entry, so a missing
    // configured expedition cannot be what causes the refusal.
    const auto refused = [&](std::vector<CatalogExpedition> entries) {
        expect_error<LauncherCatalogError>([&] { c.account_view(entries); },
                                           "launcher catalog account view is invalid");
    };
    refused({});                                  // empty
    refused({expeditions_[0], expeditions_[1]});  // a configured unbound expedition left out
    CatalogExpedition wrong_definition = derived;
    wrong_definition.world_item_spawn->define = "BARREL";
    refused({expeditions_[0], expeditions_[1], expeditions_[2], wrong_definition});
    // Two entries may not stand for the same tent: the spawn ids differ, but both carry guid 777.
    CatalogExpedition same_guid = derived;
    same_guid.spawn.option_id = "spawn.account-tent.y";
    refused({expeditions_[0], expeditions_[1], expeditions_[2], derived, same_guid});
    CatalogExpedition renamed_reserve = derived;
    renamed_reserve.reserve.name = "Reserve A2";
    refused({expeditions_[0], expeditions_[1], expeditions_[2], renamed_reserve});
    CatalogExpedition other_world = derived;
    other_world.world_reserve_id = 2;
    refused({expeditions_[0], expeditions_[1], expeditions_[2], other_world});
    // captured.b is a known variant, but it belongs to reserve.b, so a tent in reserve.a may not
    // use it.
    CatalogExpedition other_variant = derived;
    other_variant.connect_variant = "captured.b";
    refused({expeditions_[0], expeditions_[1], expeditions_[2], other_variant});
    CatalogExpedition duplicate_pair = derived;
    duplicate_pair.spawn = expeditions_[0].spawn;
    refused({expeditions_[0], expeditions_[1], expeditions_[2], duplicate_pair});
    CatalogExpedition changed_unbound = expeditions_[0];
    changed_unbound.spawn.name = "Renamed";
    refused({changed_unbound, expeditions_[0], expeditions_[1], expeditions_[2]});
    // The same tent is accepted above when unchanged. Shifted by 1000 it no longer equals the
    // configured entry, and it carries no derived spawn position either.
    CatalogExpedition moved_without_spawn = expeditions_[3];
    moved_without_spawn.world_item_spawn->position.x += 1000;
    refused({expeditions_[0], expeditions_[1], expeditions_[2], moved_without_spawn});
    refused(std::vector<CatalogExpedition>(129, expeditions_[0]));
}

}  // namespace
}  // namespace brackmoor::server::launch_tests
