// The demo corpus's captured inventory: both base catalogues build from its
// connect and Me/me answers, the world-item one binds to the demo placeable
// catalogue, and the v3 launcher catalogue's tent spawn names the tent the
// account has placed.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "devdata/application_demo.hpp"
#include "devdata/demo_corpus.hpp"
#include "devdata/inventory_demo.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/store/item_units.hpp"
#include "server/store/placeable_catalogue.hpp"
#include "server/store/world_items.hpp"
#include "server/store/store_fixtures.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace json = brackmoor::json;
namespace devdata = brackmoor::devdata;
namespace launch = brackmoor::server::launch;
using namespace brackmoor::server::store;
using brackmoor::testing::read_guarded_bytes;
using brackmoor::testing::TempDir;

// Compared as a whole with route.path in captured(), so it has to match the corpus character for
// character.
constexpr std::string_view CONNECT_PATH = "/json/vur-01-00/Quarn_GameClient/connect";

// GoogleTest constructs a new fixture object for each test, so each one writes and reads its own
// corpus. The members are initialised in the order they are declared, and that order matters:
// corpus_ needs dir_, and pins_, connect_ and me_ read files that corpus_ points to. Moving one of
// them above corpus_ would read an object not yet constructed.
class WorldItemDemoData : public ::testing::Test {
protected:
    TempDir dir_;
    devdata::DemoCorpus corpus_ = devdata::write_demo_corpus(dir_ / "demo");
    json::Value pins_ = json::parse(read_guarded_bytes(corpus_.catalogues / "pins.json"));
    // Calling a member function from an initialiser works here because captured() touches only
    // corpus_, which is complete by this point.
    json::Value connect_ = captured(CONNECT_PATH);
    json::Value me_ = captured("/v1/Me/me");

    // Scans the replayed routes in order and parses the body file of the first POST with this
    // exact path. The same path under another method is passed over, and a later duplicate is
    // never reached.
    json::Value captured(std::string_view path) const {
        for (const devdata::DemoRoute& route : corpus_.replayed) {
            if (route.method == "POST" && route.path == path) return json::parse(read_guarded_bytes(route.body_file));
        }
        // Throwing stops the fixture's construction with a message, instead of letting the tests
        // run on an empty payload.
        throw std::runtime_error("route missing from the demo corpus");
    }

    // Loads the three sources from disk on each call, with the pins written beside them in the
    // corpus, and wraps the result for bind_placeable_catalogue.
    std::shared_ptr<const PlaceableCatalogue> placeables() const {
        return std::make_shared<const PlaceableCatalogue>(
            load_placeable_catalogue(brackmoor::testing::demo_placeable_sources(corpus_.catalogues, pins_)));
    }

    // Finds a definition by item id and returns a reference into connect_, so it stays good for
    // the length of the test. An unknown id throws, which fails the test at that lookup.
    const json::Object& definition(std::int64_t item_id) const {
        for (const json::Value& info : connect_.at("inventory").at("infos").as_array()) {
            if (info.at("item_id") == json::Value(item_id)) return info.as_object();
        }
        throw std::runtime_error("definition missing from the demo connect");
    }
};

TEST_F(WorldItemDemoData, BuildsBothBaseCataloguesAndBindsThem) {
    const WorldItemCatalog base = WorldItemCatalog::from_payloads(connect_, &me_);
    const WorldItemCatalog bound = base.bind_placeable_catalogue(placeables());
    ASSERT_NE(bound.placeable_catalogue(), nullptr);

    // One instance per definition, the dog included; only the tent is placeable.
    const std::size_t definitions = connect_.at("inventory").at("infos").as_array().size();
    // The fixed count gives the size comparisons around it their worth: without it, an empty
    // inventory would satisfy them as 0 == 0.
    EXPECT_EQ(definitions, 10u);
    EXPECT_EQ(bound.owned_items().size(), definitions);
    std::vector<std::int64_t> placeable;
    for (const OwnedItem& item : bound.owned_items()) {
        if (item.placeable()) placeable.push_back(item.guid);
    }
    // Comparing the whole list catches a missing tent, a second placeable item and a tent listed
    // twice.
    EXPECT_EQ(placeable, std::vector<std::int64_t>{devdata::DEMO_PLACED_TENT_GUID});
    const OwnedItem& tent = bound.item(devdata::DEMO_PLACED_TENT_GUID);
    EXPECT_NE(bound.semantic_definition(tent), nullptr);
    EXPECT_EQ(tent.captured_reserve_id, devdata::DEMO_PLACED_TENT_RESERVE);

    // Every instance has `units`; the cartridges are the one counted item.
    const ItemUnitCatalog units = ItemUnitCatalog::from_connect(connect_);
    EXPECT_EQ(units.items().size(), definitions);
    // The map is compared whole: ten items, one entry. An uncounted item must be absent from it,
    // not present with a zero.
    EXPECT_EQ(units.effective_units(),
              (std::map<std::int64_t, std::int64_t>{{devdata::DEMO_CARTRIDGES_GUID, devdata::DEMO_CARTRIDGES_UNITS}}));
}

TEST_F(WorldItemDemoData, TheV3TentBindingNamesThePlacedTent) {
    const WorldItemCatalog bound = WorldItemCatalog::from_payloads(connect_, &me_).bind_placeable_catalogue(placeables());
    const launch::LauncherCatalog v3 = launch::load_launcher_catalog(corpus_.catalogues / "launcher-catalog.v3.json");
    std::vector<launch::CatalogExpedition> scoped;
    std::copy_if(v3.expeditions().begin(), v3.expeditions().end(), std::back_inserter(scoped),
                 [](const launch::CatalogExpedition& e) { return e.world_item_spawn.has_value(); });
    // ASSERT ends the test here, because scoped[0] below would be out of range on an empty list,
    // and with two spawns it would be unclear which one to compare.
    ASSERT_EQ(scoped.size(), 1u);
    const launch::CatalogWorldItemSpawn& spawn = *scoped[0].world_item_spawn;
    // Converts to the type PlacedWorldItem holds, so that positions and directions can be compared
    // directly.
    auto vector = [](const launch::CatalogVector& v) { return WorldVector{v.x, v.y, v.z}; };

    // The empty object supplies no overlay records, so what is placed comes from the captured
    // account alone.
    const std::vector<PlacedWorldItem> placed = bound.placed_items(json::Object{});
    // Built purely from the launcher catalogue, while the placed list comes from the connect and
    // Me/me answers, so equality shows that two separate sources agree on every field given here.
    const std::vector<PlacedWorldItem> expected{{.guid = spawn.guid,
                                                 .item_id = spawn.item_id,
                                                 .define = spawn.define,
                                                 .reserve_id = scoped[0].world_reserve_id.value(),
                                                 .position = vector(spawn.position),
                                                 .direction = vector(spawn.direction)}};
    EXPECT_EQ(placed, expected);
    // The comparison above would still hold if both sources changed together; these two lines fix
    // them to the named constants.
    EXPECT_EQ(spawn.guid, devdata::DEMO_PLACED_TENT_GUID);
    EXPECT_EQ(spawn.item_id, devdata::DEMO_TENT_ITEM_ID);
}

// Nothing in the service reads the starter kit yet, so the facts a testing
// grant will rely on are held here: defines, ids, carry slots, fits and the
// default clothing.
TEST_F(WorldItemDemoData, CarriesTheStarterKit) {
    struct Row {
        std::int64_t item_id;
        const char* define;
        std::int64_t slot;
        // An empty list makes the fit loop run zero times, so nothing is claimed about that item's
        // fits.
        std::vector<std::int64_t> fits;  // must be among fitItems
    };
    // Fits are checked from both ends: rifle 5 must list 2 and 10, and each of those must list 5.
    const Row rows[] = {
        {5, "WIN_BOLT_ACTION_RIFLE", 1, {2, 10}}, {10, "WIN_BULLETS", 1, {5}},   {2, "RIFLE_SCOPE_32MM", 5, {5}},
        {1, "BINOCULARS", 11, {}},                {20, "DEER_BLEAT_CALL", 12, {}}, {188, "BASIC_TSHIRT_07", 18, {}},
        {39, "BASIC_PANTS_03", 19, {}},           {59, "BASIC_BOOTS_02", 20, {}},
    };
    auto contains = [](const json::Value& list, std::int64_t v) {
        const json::Array& a = list.as_array();
        return std::find(a.begin(), a.end(), json::Value(v)) != a.end();
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.define);
        const json::Object& d = definition(row.item_id);
        EXPECT_EQ(d.at("define"), json::Value(row.define));
        EXPECT_TRUE(contains(d.at("allowedSlots"), row.slot));
        for (std::int64_t fit : row.fits) EXPECT_TRUE(contains(d.at("fitItems"), fit)) << fit;
        // One instance has to match on both id and slot. Rifle 5 in slot 0 beside some other item
        // in slot 1 leaves this false; further copies elsewhere do no harm.
        bool carried = false;
        for (const json::Value& item : connect_.at("inventory").at("items").as_array()) {
            carried = carried || (item.at("item_id") == json::Value(row.item_id) && item.at("slot") == json::Value(row.slot));
        }
        EXPECT_TRUE(carried);
    }
    // Default clothing: client type, category and group; the shirt's arm type.
    const std::int64_t clothing[][4] = {{188, 7, 0, 6}, {39, 8, 0, 7}, {59, 9, 0, 8}};
    // The row {188, 7, 0, 6} unpacks to id 188, client type 7, category 0 and group 6. In these
    // rows the group is one below the client type, so the two are easily swapped by mistake.
    for (const auto& [id, client_type, cat, group] : clothing) {
        const json::Object& d = definition(id);
        EXPECT_EQ(d.at("client_type"), json::Value(client_type)) << id;
        EXPECT_EQ(d.at("cat"), json::Value(cat)) << id;
        EXPECT_EQ(d.at("group"), json::Value(group)) << id;
    }
    EXPECT_EQ(definition(188).at("arm_type"), json::Value(1));
    EXPECT_EQ(definition(devdata::DEMO_DOG_ITEM_ID).at("client_type"), json::Value(25));
}

}  // namespace
