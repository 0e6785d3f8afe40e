// The world-item catalogue and overlay record, its projections onto connect
// and Me/me, granted placeables and heartbeat item events.
#include "server/store/world_items.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "server/store/purchase_catalog.hpp"
#include "support/file_helpers.hpp"
#include "world_item_fixtures.hpp"

namespace {

namespace json = brackmoor::json;
using namespace brackmoor::server::store;
using namespace brackmoor::testing::world;
using brackmoor::testing::refusal;
using json::parse;

// Returns the refusal text, or "accepted" when the catalogue builds, so tables can hold both
// outcomes in one column.
std::string catalog_refusal(const json::Value& connect_payload, const json::Value* me_payload) {
    return refusal<WorldItemContractError>([&] { WorldItemCatalog::from_payloads(connect_payload, me_payload); });
}

// The connect and Me/me documents changed by `edit`.
struct Docs {
    // Both members start as newly built fixture documents. Editing one Docs leaves others alone,
    // and assigning Docs{} resets a used one.
    json::Value connect = brackmoor::testing::world::connect();
    json::Value me = brackmoor::testing::world::me();
};

// Reads the catalogue made from unedited documents: what was captured for a placed tent, a stowed
// tent and an item that can't be placed.
TEST(WorldItemCatalog, BuildsFromDocuments) {
    const WorldItemCatalog c = catalog();
    const OwnedItem& tent = c.item(7001);
    EXPECT_TRUE(tent.placeable());
    EXPECT_EQ(tent.captured_reserve_id, 1);
    // Catalogue vectors are integers in thousandths of the Me/me units: 1234 here is the 1.234
    // that the projections write.
    EXPECT_EQ(tent.captured_position, (WorldVector{1234, 5000, 0}));
    // A stowed item has no captured position, so an overlay that places it has to bring one.
    EXPECT_FALSE(c.item(7002).captured_position);
    EXPECT_FALSE(c.item(7004).placeable());
    EXPECT_EQ(c.owned_items().front().guid, 7001);
    EXPECT_EQ(refusal<WorldItemContractError>([&] { c.item(9); }), "item event references an unowned GUID");
    // With an empty overlay the captured placement counts, so 7001 appears without a stored
    // record.
    EXPECT_EQ(c.placed_items(json::Value(json::Object{})),
              (std::vector<PlacedWorldItem>{{7001, 135, "TENT", 1, {1234, 5000, 0}, {0, 0, 1000}}}));
}

// Each row spoils one thing in otherwise valid documents. The documents describe the same placed
// items twice, so many rows break the agreement between connect and Me/me rather than one document
// alone.
TEST(WorldItemCatalog, DocumentRefusals) {
    struct Case {
        std::function<void(Docs&)> edit;
        const char* message;
    };
    // Return references into the edited document, so an assignment through them changes the Docs
    // of that row.
    auto item = [](Docs& d, int i) -> json::Value& { return d.connect.at("inventory").at("items").at(std::size_t(i)); };
    auto row = [](Docs& d) -> json::Value& { return d.me.at("worlditems").at(std::size_t(0)); };
    // GUIDs are decimal strings without leading zeros, up to 2147483647, so 2147483648 is one too
    // many. Directions are roughly 1000 long: 979 is too short, 1001 too long. Each placed connect
    // item needs a Me/me row and each row a placed item; a missing description makes the row
    // invalid too.
    const Case cases[] = {
        // A placed item of another client type, even with 23 allowed.
        {[&](Docs& d) {
             // Slot 23 is opened for this definition so that the slot list can't be what refuses
             // the item; the client type is left as the reason.
             d.connect.at("inventory").at("infos").at(std::size_t(2)).at("allowedSlots") = parse("[0, 23]");
             item(d, 3).at("slot") = 23;
             item(d, 3).as_object().insert_or_assign("position", parse(R"({"x":0,"y":0,"z":0})"));
             item(d, 3).as_object().insert_or_assign("direction", parse(R"({"x":0,"y":0,"z":1000})"));
         },
         "placed inventory item is not placeable"},
        {[&](Docs& d) { row(d).at("pos").at("x") = 1.235; }, "world-item position projection is invalid"},
        {[&](Docs& d) { row(d).at("pos").at("x") = true; }, "world-item position projection is invalid"},
        {[&](Docs& d) {
             // Metadata is compared with its JSON types, so the integer 1 and true do not match.
             // The next row shows the same for 1 and 1.0.
             item(d, 0).at("metadata") = parse(R"({"a": 1})");
             row(d).at("metadata") = parse(R"({"a": true})");
         },
         "world-item metadata projection is invalid"},
        {[&](Docs& d) {
             item(d, 0).at("metadata") = parse(R"({"a": 1})");
             row(d).at("metadata") = parse(R"({"a": 1.0})");
         },
         "world-item metadata projection is invalid"},
        {[&](Docs& d) { item(d, 0).at("direction") = parse(R"({"x":0,"y":0,"z":979})"); }, "item direction is invalid"},
        {[&](Docs& d) { item(d, 0).at("direction") = parse(R"({"x":1001,"y":0,"z":0})"); }, "item direction is invalid"},
        {[&](Docs& d) { item(d, 1).at("guid") = "07002"; }, "item GUID is invalid"},
        {[&](Docs& d) { item(d, 1).at("guid") = "2147483648"; }, "item GUID is invalid"},
        {[&](Docs& d) { item(d, 1).at("guid") = "7001"; }, "connect inventory contains duplicate GUIDs"},
        {[&](Docs& d) { item(d, 1).at("slot") = 46; }, "inventory item slot is invalid"},
        {[&](Docs& d) { item(d, 1).at("item_id") = 999; }, "inventory item has no static definition"},
        {[&](Docs& d) { row(d).at("reserve") = 0; }, "reserve ID is invalid"},
        {[&](Docs& d) { row(d).at("type") = "OTHER"; }, "world-item static projection is invalid"},
        {[&](Docs& d) { row(d).at("item_id") = 2601; }, "world-item definition linkage is invalid"},
        {[&](Docs& d) {
             // Copies the row of the placed tent under the GUID of 7002, which connect has stowed,
             // so Me/me claims a placement that connect doesn't have.
             json::Value other = row(d);
             other.at("id") = 7002;
             d.me.at("worlditems").as_array().push_back(other);
         },
         "Me/me item is not placed in connect"},
        {[&](Docs& d) { row(d).at("id") = 9; }, "placed connect item is missing from Me/me"},
        {[&](Docs& d) { d.me.at("worlditems") = json::Value(json::Array{}); }, "placed connect item is missing from Me/me"},
        {[&](Docs& d) { row(d).as_object().erase("description"); }, "Me/me world item is not an object"},
        {[&](Docs& d) { item(d, 1).at("metadata") = json::Value(json::Array{}); }, "captured item metadata is invalid"},
        {[&](Docs& d) {
             json::Value deep = json::Value(json::Object{});
             // Each pass wraps the previous value in one more object, ending 70 levels deep, which
             // is beyond the accepted nesting.
             for (int i = 0; i < 70; ++i) deep = json::Value(json::Object{{"k", deep}});
             item(d, 1).at("metadata") = deep;
         },
         "captured item metadata is too complex"},
        {[&](Docs& d) { d.connect.at("inventory").at("infos").at(std::size_t(1)).at("item_id") = 135; },
         "inventory contains duplicate definitions"},
        {[&](Docs& d) { d.connect.at("inventory").at("infos").at(std::size_t(1)).at("define") = std::string(257, 'D'); },
         "item definition is too long"},
        {[&](Docs& d) { d.connect.at("inventory").at("items") = json::Value(json::Array{}); },
         "connect inventory exceeds safe bounds"},
    };
    for (const Case& c : cases) {
        // Starts from intact documents for each row, so the edits do not add up.
        Docs d;
        c.edit(d);
        EXPECT_EQ(catalog_refusal(d.connect, &d.me), c.message) << c.message;
    }
}

TEST(WorldItemCatalog, PositionsTruncateTowardZero) {
    // 1.2345 x 1000 = 1234.5 truncates to 1234; -1.2345 to -1234.
    for (const auto& [pos, connect_x] : std::vector<std::pair<double, int>>{{1.2345, 1234}, {-1.2345, -1234}, {1.234, 1234}}) {
        Docs d;
        // Connect holds the integer and Me/me the decimal, so both have to be set for the pair to
        // agree. The 1.234 pair has no fraction to drop and serves as a control.
        d.connect.at("inventory").at("items").at(std::size_t(0)).at("position").at("x") = connect_x;
        d.me.at("worlditems").at(std::size_t(0)).at("pos").at("x") = pos;
        EXPECT_EQ(catalog_refusal(d.connect, &d.me), "accepted") << pos;
    }
    // An item of client type 12 whose allowed slots lack 23 may be placed.
    Docs d;
    d.connect.at("inventory").at("infos").at(std::size_t(0)).at("allowedSlots") = parse("[0]");
    EXPECT_EQ(catalog_refusal(d.connect, &d.me), "accepted");
}

// Overlay records are checked both for their own shape and against the catalogue that they refer
// to. placed_items runs these checks before it returns placements.
TEST(WorldItemCatalog, OverlayRecords) {
    const WorldItemCatalog c = catalog();
    struct Case {
        std::string overlay;
        const char* message;
    };
    // An empty object stands for no overlay. Slot 46 is out of range by itself, while slot 1 is a
    // valid number that the tent 7002 can't be stored in. Position and direction come together,
    // and with them a reserve. Slot 23 without vectors fails for 7002 because it was captured
    // stowed and has none to fall back on.
    const Case cases[] = {
        {"{}", "accepted"},
        {R"({"schemaVersion": 1, "items": {}})", "accepted"},
        {R"({"schemaVersion": 2, "items": {}})", "world-item state schema is invalid"},
        {R"({"schemaVersion": 1, "items": {}, "x": 1})", "world-item state schema is invalid"},
        {R"([])", "world-item state is invalid"},
        {R"({"schemaVersion": 1, "items": {"0123": {"slot": 0}}})", "item GUID is invalid"},
        {R"({"schemaVersion": 1, "items": {"2147483648": {"slot": 0}}})", "item GUID is invalid"},
        {R"({"schemaVersion": 1, "items": {"7002": {}}})", "world-item state entry is invalid"},
        {R"({"schemaVersion": 1, "items": {"7002": {"colour": 1}}})", "world-item state entry is invalid"},
        {R"({"schemaVersion": 1, "items": {"7002": {"slot": 46}}})", "world-item state slot is invalid"},
        {R"({"schemaVersion": 1, "items": {"7002": {"position": {"x":0,"y":0,"z":0}}}})",
         "world-item state orientation is invalid"},
        {R"({"schemaVersion": 1, "items": {"7002": {"metadata": {"bad key": 1}}}})", "world-item state metadata is invalid"},
        {R"({"schemaVersion": 1, "items": {"7002": {"slot": 23, "position": {"x":0,"y":0,"z":0},
            "direction": {"x":0,"y":0,"z":1000}}}})",
         "persisted world-item orientation and reserve must be paired"},
        {R"({"schemaVersion": 1, "items": {"7002": {"slot": 23}}})", "persisted world item has no orientation"},
        {R"({"schemaVersion": 1, "items": {"7004": {"slot": 0}}})",
         "persisted world-item state references a non-placeable item"},
        {R"({"schemaVersion": 1, "items": {"9": {"slot": 0}}})", "item event references an unowned GUID"},
        {R"({"schemaVersion": 1, "items": {"7002": {"slot": 1}}})", "persisted world-item slot is unsupported"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(refusal<WorldItemContractError>([&] { c.placed_items(parse(k.overlay)); }), k.message) << k.overlay;
    }
    // The record for 7001 overrides its captured placement, so moving it to slot 0 removes it from
    // the list and 7002 remains alone.
    const auto placed = c.placed_items(overlay(R"({"7002": {"slot": 23, "position": {"x":1,"y":2,"z":3},
        "direction": {"x":1000,"y":0,"z":0}, "reserveId": 4}, "7001": {"slot": 0}})"));
    ASSERT_EQ(placed.size(), 1U);
    EXPECT_EQ(placed[0].guid, 7002);
    EXPECT_EQ(placed[0].reserve_id, 4);
}

// A catalogue owning a bought broadcast feeder (GUID 501).
WorldItemCatalog with_feeder(std::shared_ptr<const PlaceableCatalogue> placeable = nullptr) {
    // Definition and slots are set by hand because the feeder is known from a purchase and not
    // from the captured documents.
    PurchaseItem feeder;
    feeder.item_id = 198;
    feeder.define = "BROADCAST_FEEDER_01";
    feeder.name = "Feeder";
    feeder.client_type = 12;
    feeder.slots = {0, 1, 17, 23, 32, 43, 45};
    PurchaseItem tent;
    tent.item_id = 135;
    tent.define = "TENT";
    tent.name = "Tent";
    tent.client_type = 12;
    tent.slots = {23, 0};
    const PurchaseCatalog purchases({{198, feeder}, {135, tent}}, {});
    WorldItemCatalog base = catalog();
    // Binding comes before the grants are added, so that granted definitions are checked against
    // the bound catalogue as well.
    if (placeable) base = base.bind_placeable_catalogue(placeable);
    // A single grant turns item 198 into the owned GUID 501. The tent is on sale here but not
    // granted.
    return augment_catalog_for_purchases(base, parse(R"({"grants": [{"item_id": 198, "guid": 501}]})"), &purchases);
}

// Contrasts two items with metadata of their own: a purchased feeder, for which placement metadata
// may be left out, and a captured barrel under a bound catalogue, for which it may not.
TEST(WorldItemCatalog, FeederAndBarrelRecords) {
    const WorldItemCatalog feeder = with_feeder();
    // An open fragment without its outer braces, so rows can append metadata to it. Its reserveId
    // of 7 is the number that metadata.reserve has to repeat.
    const std::string placed = R"("slot": 23, "position": {"x":0,"y":0,"z":0}, "direction": {"x":0,"y":0,"z":1000}, "reserveId": 7)";
    const auto bound = placeable_catalogue();
    const WorldItemCatalog barrel = catalog().bind_placeable_catalogue(bound);
    struct Case {
        // Points at one of the two catalogues above, which live until the end of the test.
        const WorldItemCatalog* catalog;
        std::string records;
        const char* message;
    };
    // For the feeder, reserve 7 matches reserveId and 8 does not. Slot 1 is refused although the
    // purchase definition lists it. The barrel may go to slot 0 without metadata because it was
    // captured stowed, in contrast to the captured placement further down. The tent 7002 is
    // refused metadata and accepted without it.
    const Case cases[] = {
        {&feeder, R"({"501": {)" + placed + "}}", "accepted"},
        {&feeder, R"({"501": {)" + placed + R"(, "metadata": {"bait_attractiveness": 0, "reserve": 7}}})", "accepted"},
        {&feeder, R"({"501": {)" + placed + R"(, "metadata": {"bait_attractiveness": 0, "reserve": 8}}})",
         "purchased feeder placement metadata is inconsistent"},
        {&feeder, R"({"501": {"slot": 1}})", "purchased feeder placement metadata is inconsistent"},
        {&barrel, R"({"7003": {)" + placed + "}}", "persisted feeder placement metadata is inconsistent"},
        {&barrel, R"({"7003": {)" + placed + R"(, "metadata": {"bait_attractiveness": 40, "reserve": 7}}})", "accepted"},
        {&barrel, R"({"7003": {)" + placed + R"(, "metadata": {"bait_amount": 4}}})",
         "persisted metadata is not a durable client projection"},
        {&barrel, R"({"7003": {)" + placed + R"(, "metadata": {"feeder_status": ""}}})",
         "persisted metadata is not authorized for its definition"},
        {&barrel, R"({"7003": {"slot": 0}})", "accepted"},
        {&barrel, R"({"7002": {"slot": 0, "metadata": {"reserve": -1}}})",
         "persisted metadata is not authorized for its definition"},
        {&barrel, R"({"7002": {)" + placed + "}}", "accepted"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(refusal<WorldItemContractError>([&] { k.catalog->placed_items(overlay(k.records)); }), k.message)
            << k.records;
    }
    // A barrel captured in the world and moved out must carry reserve -1.
    Docs d;
    auto& items = d.connect.at("inventory").at("items");
    // Replaces the stowed barrel with one captured in the world. The Me/me row added next has to
    // match it, or the catalogue would refuse the documents before the overlay is looked at.
    items.at(std::size_t(2)) = parse(R"({"guid": "7003", "item_id": 2601, "slot": 23,
        "metadata": {"bait_attractiveness": 10, "reserve": 2},
        "position": {"x": 0, "y": 0, "z": 0}, "direction": {"x": 0, "y": 1000, "z": 0}})");
    d.me.at("worlditems").as_array().push_back(parse(R"({"id": 7003, "pos": {"x": 0, "y": 0, "z": 0}, "name": "Barrel",
        "type": "BEAR_BAIT_BARREL", "define": "BEAR_BAIT_BARREL", "item_id": 2601, "reserve": 2,
        "metadata": {"bait_attractiveness": 10, "reserve": 2}, "description": "Bait barrel"})"));
    const WorldItemCatalog placed_barrel = WorldItemCatalog::from_payloads(d.connect, &d.me).bind_placeable_catalogue(bound);
    // Slot 0 alone would leave the captured reserve 2 standing on a barrel that is no longer
    // placed. The same move with reserve -1 passes below.
    EXPECT_EQ(refusal<WorldItemContractError>([&] { placed_barrel.placed_items(overlay(R"({"7003": {"slot": 0}})")); }),
              "persisted feeder dismantle metadata is inconsistent");
    EXPECT_EQ(refusal<WorldItemContractError>(
                  [&] { placed_barrel.placed_items(overlay(R"({"7003": {"slot": 0, "metadata": {"reserve": -1}}})")); }),
              "accepted");
}

// Binding attaches the placeable catalogue to an item catalogue and checks the two against each
// other. It yields a new catalogue and can't later be switched to another one.
TEST(WorldItemCatalog, Binding) {
    const auto bound = placeable_catalogue();
    const WorldItemCatalog unbound = catalog();
    const WorldItemCatalog once = unbound.bind_placeable_catalogue(bound);
    // The original stays unbound; the result is a separate catalogue.
    EXPECT_FALSE(once.same_as(unbound));
    // Binding the same object again changes nothing and returns an equivalent catalogue.
    EXPECT_TRUE(once.bind_placeable_catalogue(bound).same_as(once));
    // A second call to the fixture gives another object, which is refused even though it comes
    // from the same function: identity decides, not content.
    EXPECT_EQ(refusal<WorldItemContractError>([&] { once.bind_placeable_catalogue(placeable_catalogue()); }),
              "world-item catalogue is already bound");
    EXPECT_EQ(refusal<WorldItemContractError>([&] { once.bind_placeable_catalogue(nullptr); }),
              "placeable catalogue binding is invalid");
    Docs d;
    // Adds slot 1 to the tent definition. Without binding, slot lists are not compared with the
    // placeable catalogue: PositionsTruncateTowardZero accepts a changed list as well.
    d.connect.at("inventory").at("infos").at(std::size_t(0)).at("allowedSlots") = parse("[0, 1, 23]");
    EXPECT_EQ(refusal<WorldItemContractError>(
                  [&] { WorldItemCatalog::from_payloads(d.connect, &d.me).bind_placeable_catalogue(bound); }),
              "world-item definition disagrees with the placeable catalogue");
    d = Docs{};
    // A bait_amount of 51 does not fit the barrel's profile, which is known only through the bound
    // catalogue.
    d.connect.at("inventory").at("items").at(std::size_t(2)).at("metadata") = parse(R"({"bait_amount": 51})");
    EXPECT_EQ(refusal<WorldItemContractError>(
                  [&] { WorldItemCatalog::from_payloads(d.connect, &d.me).bind_placeable_catalogue(bound); }),
              "captured metadata disagrees with its placeable profile");
    // The third argument lists the GUIDs of purchased feeders. 7002 is owned but is a tent, so it
    // can't stand there.
    EXPECT_EQ(refusal<WorldItemContractError>([&] { WorldItemCatalog(catalog().owned_items(), nullptr, {json::Value(7002)}); }),
              "purchased feeder GUID binding is invalid");
    // The list takes integers, and this one is a string; besides, 501 is not among the owned items
    // passed in.
    EXPECT_EQ(refusal<WorldItemContractError>([&] { WorldItemCatalog(catalog().owned_items(), nullptr, {json::Value("501")}); }),
              "purchased feeder GUID binding is invalid");
}

// ---- projections ----

TEST(WorldItemProjections, EmptyOverlayChangesNothing) {
    // Projections edit the document in place, so the results are compared with newly built
    // fixtures.
    Docs d;
    apply_world_items_to_connect(d.connect, json::Value(json::Object{}), catalog());
    apply_world_items_to_me(d.me, json::Value(json::Object{}), catalog());
    EXPECT_EQ(d.connect, brackmoor::testing::world::connect());
    EXPECT_EQ(d.me, brackmoor::testing::world::me());
}

// Applies one overlay to both documents. In connect an item keeps its row and changes its fields,
// while in Me/me rows appear and disappear as items enter and leave the world.
TEST(WorldItemProjections, MovesPlacementsAndMetadata) {
    Docs d;
    // A stowed tent placed, the placed tent picked up, the barrel's metadata merged.
    const json::Value persisted = overlay(R"({
        "7002": {"slot": 23, "position": {"x": 1234, "y": 5000, "z": 0}, "direction": {"x": 0, "y": 0, "z": 1000},
                 "reserveId": 3},
        "7001": {"slot": 0},
        "7003": {"metadata": {"reserve": -1}}})");
    // Gives the barrel metadata to merge into: the overlay holds reserve -1 only, so bait_amount
    // 50 has to survive and reserve has to go from 3 to -1.
    d.connect.at("inventory").at("items").at(std::size_t(2)).at("metadata") = parse(R"({"bait_amount": 50, "reserve": 3})");
    const WorldItemCatalog c = catalog();
    apply_world_items_to_connect(d.connect, persisted, c);
    const auto& items = d.connect.at("inventory").at("items");
    // The pick-up removes position and direction altogether, not just the slot; the whole-object
    // comparison would show a leftover key.
    EXPECT_EQ(items.at(std::size_t(0)), parse(R"({"guid": "7001", "item_id": 135, "slot": 0, "metadata": {}})"));
    EXPECT_EQ(items.at(std::size_t(1)).at("slot"), json::Value(23));
    EXPECT_EQ(items.at(std::size_t(1)).at("direction"), parse(R"({"x": 0, "y": 0, "z": 1000})"));
    EXPECT_EQ(items.at(std::size_t(2)).at("metadata"), parse(R"({"bait_amount": 50, "reserve": -1})"));

    apply_world_items_to_me(d.me, persisted, c);
    // The row of 7001 is gone and one for 7002 was added, so the count is 1 again.
    ASSERT_EQ(d.me.at("worlditems").as_array().size(), 1U);
    const json::Value& row = d.me.at("worlditems").at(std::size_t(0));
    const std::string text = json::to_answer_json(row);
    // Compares the serialised row byte for byte with Python's json.dumps, including key order and
    // number format. The test therefore needs a Python interpreter on the machine.
    EXPECT_EQ(text, brackmoor::testing::run_python(
                        "import json,sys\n"
                        "row={'define':'TENT','description':'A tent','id':7002,'item_id':135,'metadata':{},'name':'Tent',"
                        "'pos':{'x':1234/1000,'y':5000/1000,'z':0/1000},'reserve':3,'type':'TENT'}\n"
                        "print(json.dumps(row, separators=(',',':'), ensure_ascii=False))\n",
                        "")[0]);
    // Whole values keep a decimal part: 5000 / 1000 is written as 5.0 and not as 5.
    EXPECT_NE(text.find(R"("pos":{"x":1.234,"y":5.0,"z":0.0})"), std::string::npos);
}

// Slot 23 without vectors is valid for 7001 because its captured ones fill the gap. The same
// record for 7002 is refused in OverlayRecords.
TEST(WorldItemProjections, CapturedPlacementKeepsVectorsAndAppendsAfterCapturedRows) {
    Docs d;
    const WorldItemCatalog c = catalog();
    const json::Value persisted = overlay(R"({"7001": {"slot": 23},
        "7002": {"slot": 23, "position": {"x": -1, "y": 0, "z": 0}, "direction": {"x": 0, "y": 0, "z": 1000},
                 "reserveId": 3}})");
    apply_world_items_to_connect(d.connect, persisted, c);
    EXPECT_EQ(d.connect.at("inventory").at("items").at(std::size_t(0)).at("position"), parse(R"({"x":1234,"y":5000,"z":0})"));
    apply_world_items_to_me(d.me, persisted, c);
    const auto& rows = d.me.at("worlditems").as_array();
    ASSERT_EQ(rows.size(), 2U);
    // The captured row stays first and the newly placed item follows it.
    EXPECT_EQ(rows[0].at("id"), json::Value(7001));
    EXPECT_EQ(rows[0].at("pos"), parse(R"({"x": 1.234, "y": 5.0, "z": 0.0})"));
    EXPECT_EQ(rows[1].at("id"), json::Value(7002));
    // Negative coordinates are scaled the same way: -1 / 1000 gives -0.001.
    EXPECT_EQ(rows[1].at("pos").at("x"), json::Value(-0.001));
}

// A projection has to check the whole overlay before it edits the document, since a caller would
// otherwise be left with a half-changed one after an exception.
TEST(WorldItemProjections, RefusalsChangeNothing) {
    const WorldItemCatalog c = catalog();
    struct Case {
        std::string records;
        const char* message;
    };
    const Case cases[] = {
        // The second record is invalid: the first is not applied either.
        {R"({"7002": {"slot": 0}, "7004": {"slot": 0}})", "persisted world-item state references a non-placeable item"},
        {R"({"7002": {"slot": 0}, "9": {"slot": 0}})", "item event references an unowned GUID"},
    };
    for (const Case& k : cases) {
        // One Docs serves both projections of a row, and both documents must still equal the
        // fixtures after the two refusals.
        Docs d;
        EXPECT_EQ(refusal<WorldItemContractError>([&] { apply_world_items_to_connect(d.connect, overlay(k.records), c); }),
                  k.message);
        EXPECT_EQ(refusal<WorldItemContractError>([&] { apply_world_items_to_me(d.me, overlay(k.records), c); }), k.message);
        EXPECT_EQ(d.connect, brackmoor::testing::world::connect());
        EXPECT_EQ(d.me, brackmoor::testing::world::me());
    }
    Docs d;
    // Drops 7002 from connect while the catalogue, built earlier from intact documents, still owns
    // it. The overlay is thus valid and the fault shows up only when the row is looked for.
    d.connect.at("inventory").at("items").as_array().erase(d.connect.at("inventory").at("items").as_array().begin() + 1);
    EXPECT_EQ(refusal<WorldItemContractError>(
                  [&] { apply_world_items_to_connect(d.connect, overlay(R"({"7001": {"slot": 0}, "7002": {"slot": 0}})"), c); }),
              "persisted item is absent from connect");
    // The record for 7001 was valid and its row was present, yet the tent is still in slot 23: the
    // missing 7002 was noticed before anything was applied.
    EXPECT_EQ(d.connect.at("inventory").at("items").at(std::size_t(0)).at("slot"), json::Value(23));
    d = Docs{};
    // Repeats the row of 7001. The refusal comes even with an empty overlay, so the document
    // itself is checked and not just the records.
    d.me.at("worlditems").as_array().push_back(d.me.at("worlditems").at(std::size_t(0)));
    EXPECT_EQ(refusal<WorldItemContractError>([&] { apply_world_items_to_me(d.me, json::Value(json::Object{}), c); }),
              "Me/me contains duplicate world items");
}

// ---- granted placeables ----

TEST(GrantedPlaceables, ExtendsTheCatalogue) {
    // Client type 12 marks the tent as placeable; the rifle below has type 1 and no slots, so a
    // grant of it is expected to leave the catalogue as it was.
    PurchaseItem tent;
    tent.item_id = 135;
    tent.define = "TENT";
    tent.name = "Tent";
    tent.description = "A tent";
    tent.client_type = 12;
    tent.slots = {23, 0};
    PurchaseItem rifle;
    rifle.item_id = 2101;
    rifle.define = "RIFLE";
    rifle.client_type = 1;
    const PurchaseCatalog purchases({{135, tent}, {2101, rifle}}, {});
    const WorldItemCatalog base = catalog();

    // With no grants in the snapshot, a null purchase catalogue is accepted and the base comes
    // back.
    EXPECT_TRUE(augment_catalog_for_purchases(base, parse("{}"), nullptr).same_as(base));
    EXPECT_TRUE(augment_catalog_for_purchases(base, parse(R"({"grants": [{"item_id": 2101, "guid": 600}]})"), &purchases)
                    .same_as(base));
    // Two grants of one definition give two owned items, told apart by their GUIDs.
    const WorldItemCatalog two = augment_catalog_for_purchases(
        base, parse(R"({"grants": [{"item_id": 135, "guid": 501}, {"item_id": 135, "guid": 502}]})"), &purchases);
    for (const std::int64_t guid : {501, 502}) {
        const OwnedItem& item = two.item(guid);
        // A granted item has no captured documents behind it, so it starts stowed in slot 0,
        // without a position and, for a tent, with empty metadata.
        EXPECT_EQ(item.captured_slot, 0);
        EXPECT_FALSE(item.captured_position);
        EXPECT_EQ(item.captured_metadata, json::Value(json::Object{}));
    }

    const WorldItemCatalog feeder = with_feeder();
    EXPECT_TRUE(feeder.is_purchased_broadcast_feeder(501));
    // The feeder differs from the tent here: it starts with bait_attractiveness 0.
    EXPECT_EQ(feeder.item(501).captured_metadata, parse(R"({"bait_attractiveness": 0})"));

    struct Case {
        std::string grants;
        const char* message;
    };
    // A granted GUID may neither repeat within the grants nor equal a captured one such as 7001.
    // It must be a positive integer, so true and 0 fail, with different messages. A snapshot that
    // lacks the grants list is refused once a purchase catalogue is given.
    const Case cases[] = {
        {R"({"grants": [{"item_id": 135, "guid": 7001}]})", "granted world item collides with a captured GUID"},
        {R"({"grants": [{"item_id": 135, "guid": true}]})", "purchase grant identity is invalid"},
        {R"({"grants": [{"item_id": 135, "guid": 0}]})", "granted world item GUID is invalid"},
        {R"({"grants": [{"item_id": 135, "guid": 5}, {"item_id": 135, "guid": 5}]})",
         "granted world items contain a duplicate GUID"},
        {R"({"grants": [1]})", "purchase grant is not an object"},
        {R"({"grant": []})", "purchases snapshot has no grants list"},
        {R"([])", "purchases snapshot is not an object"},
    };
    for (const Case& k : cases) {
        // Errors in the grants and errors in the item contract have different types, and the table
        // mixes them, so both are caught and reduced to their text. The lambda is called at once
        // to keep the result const.
        const std::string got = [&] {
            try {
                augment_catalog_for_purchases(base, parse(k.grants), &purchases);
            } catch (const GrantedPlaceableCatalogError& e) {
                return std::string(e.what());
            } catch (const WorldItemContractError& e) {
                return std::string(e.what());
            }
            return std::string("accepted");
        }();
        EXPECT_EQ(got, k.message) << k.grants;
    }
    // The placeable catalogue lists other slots for the tent than the purchase item.
    tent.slots = {23, 0, 1};
    // Built after the slot list was changed, so it carries the extra slot 1 that the placeable
    // catalogue does not have.
    const PurchaseCatalog drifted({{135, tent}}, {});
    EXPECT_EQ(refusal<GrantedPlaceableCatalogError>([&] {
                  // The base is bound first because the disagreement is with the placeable
                  // catalogue; an unbound base has nothing to compare the slots with.
                  augment_catalog_for_purchases(base.bind_placeable_catalogue(placeable_catalogue()),
                                                parse(R"({"grants": [{"item_id": 135, "guid": 501}]})"), &drifted);
              }),
              "granted placeable definition disagrees with the placeable catalogue");
}

// ---- heartbeat item events ----

json::Value place(const char* guid, int x = 10) {
    // Produces the pair that a new placement consists of: event 8 moves the item to slot 23 and
    // event 25 gives its orientation. The result is an array, so tests can add, insert or erase
    // events to break the pair. The GUID is a string, as in the events throughout these tests.
    return parse(std::string(R"([{"event": 8, "item": ")") + guid + R"(", "slot": 23},
        {"event": 25, "item": ")" + guid + R"(", "position_x": )" + std::to_string(x) +
                 R"(, "position_y": 2, "position_z": 3, "direction_x": 0, "direction_y": 1000, "direction_z": 0}])");
}

std::string event_refusal(const json::Value& events, const WorldItemCatalog& c, const json::Value& persisted,
                          json::Value reserve = json::Value(5)) {
    // The patches are dropped, as callers want only the refusal text or "accepted". The default
    // reserve of 5 agrees with the placements in reserve 5 used below.
    return refusal<WorldItemContractError>([&] { build_world_item_patches(events, c, persisted, reserve); });
}

// Shows how a list of events is folded into one patch per item, and which events produce no patch.
TEST(HeartbeatItemEvents, PlacementsAndMoves) {
    const WorldItemCatalog c = catalog();
    const json::Value none(json::Object{});
    // The two events become one patch: the string "7002" turns into an integer, the flat
    // position_x and direction_x fields into nested vectors, and the session reserve 5 into
    // reserveId.
    EXPECT_EQ(build_world_item_patches(place("7002"), c, none, 5),
              parse(R"([{"guid": 7002, "slot": 23, "position": {"x": 10, "y": 2, "z": 3},
                         "direction": {"x": 0, "y": 1000, "z": 0}, "reserveId": 5}])"));
    json::Value moved = place("7002");
    // Puts a move to slot 0 ahead of the placement. The later move wins, so the patch says 23.
    moved.as_array().insert(moved.as_array().begin(), parse(R"({"event": 8, "item": "7002", "slot": 0})"));
    EXPECT_EQ(build_world_item_patches(moved, c, none, 5).at(std::size_t(0)).at("slot"), json::Value(23));
    // Re-orienting a placed item keeps its reserve without a session reserve.
    const json::Value placed3 = overlay(R"({"7002": {"slot": 23, "position": {"x":0,"y":0,"z":0},
        "direction": {"x":0,"y":0,"z":1000}, "reserveId": 3}})");
    json::Value orient = place("7002");
    // Removes the slot move and leaves the orientation alone, which is allowed here because the
    // overlay already places 7002.
    orient.as_array().erase(orient.as_array().begin());
    // No session reserve is passed; the 3 comes from the stored record.
    EXPECT_EQ(build_world_item_patches(orient, c, placed3).at(std::size_t(0)).at("reserveId"), json::Value(3));
    // A pick-up and a general move of the rifle (no patch).
    EXPECT_EQ(build_world_item_patches(parse(R"([{"event": 8, "item": "7001", "slot": 0},
        {"event": 8, "item": "7004", "slot": 3}, {"event": 9}, {"event": 33, "quantity": 1, "item_from": "7006"}])"),
                                       c, none, 1),
              parse(R"([{"guid": 7001, "slot": 0}])"));
    // A move is advisory when the item can't be placed and the target isn't the world slot. The
    // next two lines each break one of these conditions.
    EXPECT_TRUE(is_advisory_general_inventory_move(parse(R"({"event": 8, "item": "7004", "slot": 3})"), c));
    EXPECT_FALSE(is_advisory_general_inventory_move(parse(R"({"event": 8, "item": "7004", "slot": 23})"), c));
    EXPECT_FALSE(is_advisory_general_inventory_move(parse(R"({"event": 8, "item": "7002", "slot": 0})"), c));
    // An unowned GUID throws instead of giving false, so callers can't mistake it for an ordinary
    // move.
    EXPECT_EQ(refusal<WorldItemContractError>(
                  [&] { is_advisory_general_inventory_move(parse(R"({"event": 8, "item": "9", "slot": 0})"), c); }),
              "item event references an unowned GUID");
    // Unbound metadata: the placement pair with a placement in reserve 5.
    json::Value with_metadata = place("7003");
    // Metadata may arrive in several events for one item. The two keys sent separately here end up
    // in one metadata object, and reserve has to match the session reserve 5.
    with_metadata.as_array().push_back(parse(R"({"event": 23, "item": "7003", "metadata": {"bait_attractiveness": 30}})"));
    with_metadata.as_array().push_back(parse(R"({"event": 23, "item": "7003", "metadata": {"reserve": 5}})"));
    EXPECT_EQ(build_world_item_patches(with_metadata, c, none, 5).at(std::size_t(0)).at("metadata"),
              parse(R"({"bait_attractiveness": 30, "reserve": 5})"));
}

// Each row feeds events to build_world_item_patches with its own catalogue, overlay and session
// reserve, because the same events can be valid or not depending on these three.
TEST(HeartbeatItemEvents, Refusals) {
    const WorldItemCatalog c = catalog();
    // Binding adds rules per definition, so the barrel placed without metadata is refused here,
    // while the rows on c meet the general rules.
    const WorldItemCatalog bound = c.bind_placeable_catalogue(placeable_catalogue());
    const WorldItemCatalog feeder = with_feeder();
    const json::Value none(json::Object{});
    // Puts 7002 in reserve 5, so that orientation alone becomes acceptable while the session is in
    // the same reserve.
    const json::Value placed5 = overlay(R"({"7002": {"slot": 23, "position": {"x":0,"y":0,"z":0},
        "direction": {"x":0,"y":0,"z":1000}, "reserveId": 5}})");
    // The same orientation event recurs below under different conditions; it is text so that it
    // can be wrapped in an array or appended by the helper.
    const std::string orient25 = R"({"event": 25, "item": "7002", "position_x": 1, "position_y": 2, "position_z": 3,
        "direction_x": 0, "direction_y": 1000, "direction_z": 0})";
    // Takes the events by value and returns the longer list, so calls can be nested to append two
    // events, as the repeated metadata key does.
    auto with = [](json::Value events, const std::string& extra) {
        events.as_array().push_back(parse(extra));
        return events;
    };
    struct Case {
        json::Value events;
        const WorldItemCatalog* catalog;
        json::Value persisted;
        // A null value means that the session has no active reserve, which refuses a new
        // placement.
        json::Value reserve;
        const char* message;
    };
    // The first rows vary one orientation: without a placement it fails, in reserve 5 it passes,
    // and with active reserve 6 it fails. Slot 9 is in range but not a supported target, while 46
    // is out of range. The discriminator must be an integer, so 8.0 fails. Metadata integers end
    // at 2147483647. For the purchased feeder 501 a complete placement passes, but orientation
    // alone does not, even when it is already placed.
    const Case cases[] = {
        {parse("[" + orient25 + "]"), &c, none, 5, "non-world item cannot retain a new orientation"},
        {parse(R"([{"event": 8, "item": "7002", "slot": 23}])"), &c, none, 5, "world placement is missing orientation"},
        {parse("[" + orient25 + "]"), &c, placed5, 5, "accepted"},
        {parse("[" + orient25 + "]"), &c, placed5, 6, "world-item mutation does not match the active reserve"},
        {place("7002"), &c, none, json::Value(), "world placement has no reserve binding"},
        {parse(R"([{"event": 8, "item": "7004", "slot": 23}])"), &c, none, 5, "non-placeable item cannot enter world slot"},
        {parse(R"([{"event": 8, "item": "7004", "slot": 9}])"), &c, none, 5, "move-item target slot is unsupported"},
        {parse(R"([{"event": 8, "item": "7004", "slot": 46}])"), &c, none, 5, "move-item slot is invalid"},
        {parse(R"([{"event": 8.0, "item": "7002", "slot": 0}])"), &c, none, 5, "item event discriminator is invalid"},
        {parse(R"([{"event": 8, "item": "07002", "slot": 0}])"), &c, none, 5, "item GUID is invalid"},
        {with(place("7002"), orient25), &c, none, 5, "heartbeat orients one item more than once"},
        {with(with(place("7003"), R"({"event": 23, "item": "7003", "metadata": {"a": 1}})"),
              R"({"event": 23, "item": "7003", "metadata": {"a": 2}})"),
         &c, none, 5, "heartbeat repeats an item metadata key"},
        {with(place("7003"), R"({"event": 23, "item": "7003", "metadata": {"bait_amount": 10}})"), &c, none, 5,
         "item metadata requires atomic item-unit persistence"},
        {with(place("7003"), R"({"event": 23, "item": "7003", "metadata": {"feeder_status": "x"}})"), &c, none, 5,
         "item metadata field is server-controlled"},
        {with(place("7003"), R"({"event": 23, "item": "7003", "metadata": {"bait_attractiveness": 30, "reserve": 4}})"),
         &c, none, 5, "feeder metadata transition is invalid"},
        {with(place("7003"), R"({"event": 23, "item": "7003", "metadata": {"a": true}})"), &c, none, 5,
         "item metadata value type is unsupported"},
        {with(place("7003"), R"({"event": 23, "item": "7003", "metadata": {"a": 2147483648}})"), &c, none, 5,
         "item metadata integer is invalid"},
        {parse(R"([{"event": 33, "quantity": 0, "item_from": "7006"}])"), &c, none, 5, "item-move-uses quantity is invalid"},
        {parse(R"([{"event": 33, "quantity": 1, "item_from": "7006", "extra": 1}])"), &c, none, 5,
         "item-move-uses event shape is invalid"},
        // Bound: the barrel's lifecycle needs its metadata; other placeables carry none.
        {place("7003"), &bound, none, 5, "profiled placeable lifecycle metadata is missing"},
        {with(place("7003"), R"({"event": 23, "item": "7003", "metadata": {"bait_attractiveness": 30, "reserve": 5}})"),
         &bound, none, 5, "accepted"},
        {with(place("7002"), R"({"event": 23, "item": "7002", "metadata": {"bait_attractiveness": 30, "reserve": 5}})"),
         &bound, none, 5, "item metadata transition is not authorized for its definition"},
        {parse(R"([{"event": 23, "item": "7003", "metadata": {"bait_attractiveness": 30}}])"), &bound, none, 5,
         "item metadata has no established lifecycle transition"},
        {parse(R"([{"event": 25, "item": "501", "position_x": 1, "position_y": 2, "position_z": 3,
            "direction_x": 0, "direction_y": 1000, "direction_z": 0}])"),
         &feeder,
         overlay(R"({"501": {"slot": 23, "position": {"x":0,"y":0,"z":0}, "direction": {"x":0,"y":0,"z":1000},
            "reserveId": 5}})"),
         5, "purchased feeder transition is not an exact placement"},
        {place("501"), &feeder, none, 5, "accepted"},
    };
    for (const Case& k : cases) {
        // Prints the events on failure, since several rows share one message or expect "accepted".
        EXPECT_EQ(event_refusal(k.events, *k.catalog, k.persisted, k.reserve), k.message) << json::to_answer_json(k.events);
    }
    // A resent identical barrel placement is a placement retry.
    const json::Value recorded = overlay(R"({"7003": {"slot": 23, "position": {"x":10,"y":2,"z":3},
        "direction": {"x":0,"y":1000,"z":0}, "reserveId": 5, "metadata": {"bait_attractiveness": 30, "reserve": 5}}})");
    // The stored record already has reserve 5, yet leaving it out of the events is refused:
    // metadata is judged as sent and is not completed from the record.
    EXPECT_EQ(event_refusal(with(place("7003"), R"({"event": 23, "item": "7003", "metadata": {"bait_attractiveness": 30}})"),
                            bound, recorded),
              "item metadata transition is not authorized for its definition");
    // With both keys present and equal to the record, the repeated placement passes.
    EXPECT_EQ(event_refusal(with(place("7003"),
                                 R"({"event": 23, "item": "7003", "metadata": {"bait_attractiveness": 30, "reserve": 5}})"),
                            bound, recorded),
              "accepted");
}

}  // namespace
