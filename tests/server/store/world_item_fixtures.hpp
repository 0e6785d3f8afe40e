// A small synthetic account for the world-item suites: a placed tent, a
// stowed tent, a bear bait barrel, a rifle, its scope, ammunition and a dog
// GPS boost, with the matching Me/me row and a placeable catalogue.
#pragma once

#include <memory>
#include <string>

#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "server/store/placeable_catalogue.hpp"
#include "server/store/world_items.hpp"

namespace brackmoor::testing::world {

namespace json = brackmoor::json;
using namespace brackmoor::server::store;

// Guids are text here, while me() gives the same tent the number 7001. Only 7001 has a position
// and direction and sits in slot 23; 7002 is the same item 135 in slot 0 without them, which makes
// it the stowed tent. The rifle lists scope 2201 and ammunition 2301, and both list 2101 back, so
// a changed id must be changed on both sides. The boost is the one definition whose client_type
// (29) and type (9) differ.
inline json::Value connect() {
    return json::parse(R"({"inventory": {"infos": [
        {"item_id": 135, "define": "TENT", "name": "Tent", "description": "A tent", "client_type": 12, "type": 12,
         "cat": 0, "group": 0, "allowedSlots": [0, 23], "fitItems": []},
        {"item_id": 2601, "define": "BEAR_BAIT_BARREL", "name": "Barrel", "description": "Bait barrel", "client_type": 12,
         "type": 12, "cat": 5, "group": 2, "allowedSlots": [0, 23], "fitItems": []},
        {"item_id": 2101, "define": "RIFLE", "name": "Rifle", "description": "", "client_type": 1, "type": 1, "cat": 1,
         "group": 0, "allowedSlots": [0, 2, 3], "fitItems": [2201, 2301]},
        {"item_id": 2201, "define": "SCOPE", "name": "Scope", "description": "", "client_type": 2, "type": 2, "cat": 2,
         "group": 0, "allowedSlots": [0, 4], "fitItems": [2101]},
        {"item_id": 2301, "define": "AMMO", "name": "Ammo", "description": "", "client_type": 3, "type": 3, "cat": 3,
         "group": 0, "allowedSlots": [0, 5], "fitItems": [2101]},
        {"item_id": 2401, "define": "DOG_GPS", "name": "GPS", "description": "", "client_type": 29, "type": 9, "cat": 9,
         "group": 0, "allowedSlots": [0], "fitItems": []}],
      "items": [
        {"guid": "7001", "item_id": 135, "slot": 23, "metadata": {},
         "position": {"x": 1234, "y": 5000, "z": 0}, "direction": {"x": 0, "y": 0, "z": 1000}},
        {"guid": "7002", "item_id": 135, "slot": 0, "metadata": {}},
        {"guid": "7003", "item_id": 2601, "slot": 0, "metadata": {}},
        {"guid": "7004", "item_id": 2101, "slot": 2, "metadata": {}},
        {"guid": "7005", "item_id": 2201, "slot": 4, "metadata": {}},
        {"guid": "7006", "item_id": 2301, "slot": 5, "metadata": {}},
        {"guid": "7007", "item_id": 2401, "slot": 0, "metadata": {}}]}})");
}

// Holds just the placed tent. Its coordinates are those of connect() divided by a thousand, 1234
// there being 1.234 here, so move the tent in both places.
inline json::Value me() {
    return json::parse(R"({"worlditems": [
        {"id": 7001, "pos": {"x": 1.234, "y": 5.0, "z": 0.0}, "name": "Tent", "type": "TENT", "define": "TENT",
         "item_id": 135, "reserve": 1, "metadata": {}, "description": "A tent"}]})");
}

// The placeable sources of the suites: tent, barrel and its bait.
inline std::shared_ptr<const PlaceableCatalogue> placeable_catalogue() {
    // The bait is reached through all three sources: barrel 2601 names BEAR_BAIT here, the locale
    // gives that define the id 2602, and the application row 2602 gives it 10 uses. Definitions
    // that appear in both inventory and application repeat the same slots and capacity, such as 50
    // for the barrel, so edit them together. Feeder 198 stands in the application source alone.
    const json::Value inventory = json::parse(R"({"infos": [
        {"item_id": 135, "define": "TENT", "client_type": 12, "type": 12, "cat": 0, "group": 0,
         "allowedSlots": [0, 23], "capacity": 0},
        {"item_id": 2601, "define": "BEAR_BAIT_BARREL", "client_type": 12, "type": 12, "cat": 5, "group": 2,
         "allowedSlots": [0, 23], "capacity": 50, "item": "BEAR_BAIT", "spookPenaltyTime": 600}]})");
    const json::Value locale = json::parse(R"([{"define": "BEAR_BAIT", "item_id": 2602}])");
    const json::Value application = json::parse(R"({"items": [
        {"id": 135, "define": "TENT", "client_type": 12, "type": 12, "cat": 0, "group": 0,
         "inventory": {"slots": [0, 23], "capacity": 0}},
        {"id": 198, "define": "BROADCAST_FEEDER_01", "client_type": 12, "type": 12, "cat": 0, "group": 0,
         "inventory": {"slots": [0, 1, 17, 23, 32, 43, 45], "capacity": 0}},
        {"id": 2601, "define": "BEAR_BAIT_BARREL", "client_type": 12, "type": 12, "cat": 5, "group": 2,
         "inventory": {"slots": [0, 23], "capacity": 50}},
        {"id": 2602, "define": "BEAR_BAIT", "client_type": 4, "units": {"count": 10, "name": "uses"}}]})");
    // The expected hash is computed from the very payloads being passed, so they can be edited
    // without updating a stored constant. It follows that this helper cannot show what happens on
    // a mismatch.
    return std::make_shared<const PlaceableCatalogue>(PlaceableCatalogue::from_payloads(
        inventory, locale, application, calculate_placeable_catalogue_sha256(inventory, locale, application)));
}

inline WorldItemCatalog catalog() {
    // Needs a name because from_payloads takes this payload by address, and the address of a
    // temporary cannot be taken. The catalogue returned has no placeable catalogue bound to it; a
    // test that wants one binds it itself.
    const json::Value m = me();
    return WorldItemCatalog::from_payloads(connect(), &m);
}

// An overlay of the given records text ({"<guid>": {...}, ...}).
inline json::Value overlay(const std::string& items) {
    // The text is spliced in unchanged, so it must be a complete JSON object with its own braces:
    // "{}" gives an overlay without records, whereas an empty string would leave "items" with no
    // value and the JSON malformed.
    return json::parse(R"({"schemaVersion": 1, "items": )" + items + "}");
}

}  // namespace brackmoor::testing::world
