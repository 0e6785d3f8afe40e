/*
 * Builds a fixed demo catalogue as JSON and serialises it in two forms. Small row helpers feed the
 * section builders, demo_application_document joins the sections into one object, and the last two
 * functions write it out, one of them after adding empty members. The sections refer to each other
 * by numeric id and by define string, and nothing here checks those references, so an id or define
 * has to be changed in every section that uses it.
 */
#include "devdata/application_demo.hpp"

#include <utility>

#include "common/json/writer.hpp"

namespace brackmoor::devdata {
namespace json = brackmoor::json;

namespace {

// A store row as the captured catalogue writes it: the common members, then
// the row's own.
json::Value item(std::int64_t id, const char* define, const char* name, std::int64_t type, std::int64_t client_type,
                 json::Value price, std::int64_t cat, json::Array slots, json::Object extra = {}) {
    // Defaults shared by all store rows; silver_price starts as null and group, weight and
    // capacity as 0. The image path is built from the define, so "TENT" gives "items/TENT.png" and
    // renaming a define also changes its path.
    json::Object row{{"id", id},
                     {"define", define},
                     {"name", name},
                     {"description", ""},
                     {"type", type},
                     {"client_type", client_type},
                     {"price", std::move(price)},
                     {"silver_price", nullptr},
                     {"cat", cat},
                     {"group", 0},
                     {"image", std::string("items/") + define + ".png"},
                     {"inventory", json::Object{{"slots", std::move(slots)}, {"weight", 0}, {"capacity", 0}}}};
    // Runs after the defaults so that a row's own members win: the barrel's group 2 replaces 0,
    // and the wool cap's silver_price 0 replaces null. Members the defaults lack are added. The
    // values can be moved out because extra is this function's own copy.
    for (auto& [key, value] : extra) row.insert_or_assign(key, std::move(value));
    return row;
}

// Groups item ids by category key. A key may occur more than once: the pairs ("3", a) and ("3", b)
// give {"3": [{"id": a}, {"id": b}]}.
json::Value fit(std::initializer_list<std::pair<const char*, std::int64_t>> entries) {
    json::Object out;
    for (const auto& [category, id] : entries) {
        json::Value* list = out.find(category);
        // The empty list is inserted only for a key not met before; doing it for each entry would
        // drop the ids already collected. The pointer is used at once and looked up afresh for the
        // next entry, so it is never held across an insertion.
        if (list == nullptr) list = &out.insert_or_assign(category, json::Array{});
        list->as_array().push_back(json::Object{{"id", id}});
    }
    return out;
}

// A full replacement for the default inventory, for a row that needs a weight or capacity other
// than 0. Passed through extra it replaces the whole object, so the slots have to be given again.
json::Value inventory(json::Array slots, std::int64_t weight, std::int64_t capacity) {
    return json::Object{{"slots", std::move(slots)}, {"weight", weight}, {"capacity", capacity}};
}

// The numbers after the name are type, client_type, price and cat, so the tent has type 12,
// client_type 12, price 600 and cat 0. The two types are equal except in row 956, which has 39 and
// 43.
json::Array store_items() {
    // The keys in fit are the type of the items they list: "1" for rifles, "2" for the scope, "3"
    // for ammunition. Apart from the tipped .308 row, each pairing is declared on both sides, so a
    // new pairing needs an entry in both rows. The barrel names its bait by define, not by id, so
    // "BEAR_BAIT" must match that row's define. Members vary in shape across rows: units is an
    // object or a plain number, and price may be whole, fractional or null.
    json::Array items{
        item(DEMO_TENT_ITEM_ID, "TENT", "Hunter's Tent", 12, 12, 600, 0, {0, 23}),
        item(DEMO_STARTER_RIFLE_ITEM_ID, "WIN_BOLT_ACTION_RIFLE", "Bolt-Action Rifle", 1, 1, 900, 1, {0, 1, 2},
             {{"fit", fit({{"3", DEMO_STARTER_CARTRIDGES_ITEM_ID}, {"3", DEMO_STARTER_EXTRA_AMMO_ITEM_ID}})}}),
        item(DEMO_STARTER_CARTRIDGES_ITEM_ID, "WIN_BULLETS", ".30 Cartridges", 3, 3, 35, 3, {0, 1, 3},
             {{"units", json::Object{{"count", 30}, {"name", "rounds"}}},
              {"fit", fit({{"1", DEMO_STARTER_RIFLE_ITEM_ID}})}}),
        item(DEMO_STARTER_EXTRA_AMMO_ITEM_ID, "WIN_BULLETS_TIPPED", ".30 Tipped Cartridges", 3, 3, 45, 3, {0, 1, 3},
             {{"units", json::Object{{"count", 20}, {"name", "rounds"}}},
              {"fit", fit({{"1", DEMO_STARTER_RIFLE_ITEM_ID}})}}),
        item(DEMO_RIFLE_ITEM_ID, "RIFLE_FEN_308", "Fen .308 Rifle", 1, 1, 1250.5, 1, {0, 1, 2},
             {{"fit", fit({{"3", DEMO_SOFT_AMMO_ITEM_ID}, {"2", DEMO_SCOPE_ITEM_ID}})}}),
        item(DEMO_SOFT_AMMO_ITEM_ID, "AMMO_308_SOFT", ".308 Soft Point", 3, 3, 40, 3, {0, 3},
             {{"units", json::Object{{"count", 20}, {"name", "rounds"}}}, {"fit", fit({{"1", DEMO_RIFLE_ITEM_ID}})}}),
        // Declares its rifle; the rifle does not declare it back.
        item(DEMO_TIPPED_AMMO_ITEM_ID, "AMMO_308_TIPPED", ".308 Tipped", 3, 3, 55, 3, {0, 3},
             {{"units", 10}, {"fit", fit({{"1", DEMO_RIFLE_ITEM_ID}})}}),
        item(DEMO_SCOPE_ITEM_ID, "SCOPE_FEN_4X", "Fen 4x Scope", 2, 2, DEMO_DISCOUNTED_PRICE, 2, {0, 4},
             {{"fit", fit({{"1", DEMO_RIFLE_ITEM_ID}})}, {"variationname", "Matte"}}),
        item(2401, "JACKET_FEN_WAXED", "Waxed Fen Jacket", 7, 7, 420, 5, {0, 1, 18},
             {{"extra", json::Object{{"arm_type", 1}}}}),
        item(2402, "TROUSERS_FEN_WAXED", "Waxed Fen Trousers", 8, 8, 380, 5, {0, 1, 19}),
        item(2403, "BOOTS_MOOR_LEATHER", "Moor Leather Boots", 9, 9, 300, 5, {0, 1, 20}),
        item(2404, "GLOVES_MOOR_WOOL", "Moor Wool Gloves", 10, 10, 95, 5, {0, 1, 21}),
        // A placeholder price that the store bundle overlay corrects.
        item(DEMO_PLACEHOLDER_PRICE_ITEM_ID, "CAP_MOOR_WOOL", "Moor Wool Cap", 11, 11, 0.0, 5, {0, 1, 22},
             {{"silver_price", 0}}),
        item(956, "ELECTRONIC_CALLER_LYNX_USB", "Lynx Caller Card", 39, 43, 150, 4, {0, 6}),
        item(2501, "BOOST_SCENT_BLOCKER", "Scent Blocker", 30, 30, 120, 9, {0, 7},
             {{"inventory", json::Object{{"slots", json::Array{0, 7}},
                                         {"weight", 0},
                                         {"capacity", 0},
                                         {"inbackpack", true},
                                         {"slotUnlock", nullptr}}},
              {"ownMultiple", true},
              {"subcat", json::Object{{"id", 90}, {"name", "Boosts"}, {"define", "BOOSTS"}}},
              {"extra", json::Object{{"duration", 3600}}},
              {"hidden", false},
              {"hunterscoreGiveLevel", nullptr},
              {"ownLimit", nullptr},
              {"saletype", 0},
              {"shortname", "Scent"},
              {"units", 1}}),
        item(746, "TROPHY_LODGE_CLASSY", "Classy Trophy Lodge", 40, 40, 5000, 0, {}),
        item(DEMO_BARREL_ITEM_ID, "BEAR_BAIT_BARREL", "Bear Bait Barrel", 12, 12, 300, 5, {0, 23},
             {{"group", 2}, {"inventory", inventory({0, 23}, 0, 50)}, {"bait_item", "BEAR_BAIT"}}),
        item(DEMO_BAIT_ITEM_ID, "BEAR_BAIT", "Bear Bait", 4, 4, 25, 6, {0},
             {{"units", json::Object{{"count", 10}, {"name", "uses"}}}}),
        // Not sold alone; delivered in the starter bundle.
        item(DEMO_BUNDLE_ONLY_ITEM_ID, "DECOY_DUCK_FEN", "Fen Duck Decoy", 20, 20, 80, 0, {0},
             {{"notbuyable", true}}),
        // Retired: only an administrator may grant it.
        item(DEMO_ADMIN_ITEM_ID, "CAP_FOUNDERS_GOLD", "Founder's Gold Cap", 11, 11, nullptr, 5, {0, 1, 22}),
    };
    return items;
}

json::Array store_bundles() {
    // The price is a json::Value, as in item, so a bundle could also carry a fraction or null.
    auto bundle = [](std::int64_t id, const char* define, const char* name, json::Value price, json::Array items) {
        return json::Object{{"id", id}, {"define", define}, {"name", name}, {"price", std::move(price)},
                            {"items", std::move(items)}};
    };
    // The items are ids from store_items, and repeats are kept: the starter kit has four entries
    // for three different items, as the soft ammunition is listed twice. 2401 and 2402 are written
    // as literals in both places and have to change together.
    return json::Array{
        bundle(DEMO_STARTER_BUNDLE_ID, "BUNDLE_FEN_STARTER", "Fen Starter Kit", 1300,
               {DEMO_RIFLE_ITEM_ID, DEMO_SOFT_AMMO_ITEM_ID, DEMO_SOFT_AMMO_ITEM_ID, DEMO_BUNDLE_ONLY_ITEM_ID}),
        bundle(DEMO_CLOTHING_BUNDLE_ID, "BUNDLE_FEN_CLOTHING", "Fen Clothing", 800, {2401, 2402}),
    };
}

// Each row names its category (`cat`); a shed antler names the species it
// falls from by define.
json::Array collectables() {
    // "RED_DEER" has to match a define in the species list, and "ANTLER_SHED" is used by a
    // selector in ranks. Only the antler row has a species_define.
    return json::Array{json::Object{{"id", 1},
                                    {"define", "ANTLER_SHED"},
                                    {"name", "Antler Shed"},
                                    {"cat", "ANTLER"},
                                    {"species_define", "RED_DEER"}},
                       json::Object{{"id", 2}, {"define", "FEATHER_GOLD"}, {"name", "Golden Feather"}, {"cat", "FEATHER"}},
                       json::Object{{"id", 3}, {"define", "MUSHROOM_CHANTERELLE"}, {"name", "Chanterelle"},
                                    {"cat", "MUSHROOM"}},
                       json::Object{{"id", 4}, {"define", "PUMPKIN_HARVEST"}, {"name", "Harvest Pumpkin"},
                                    {"cat", "PUMPKIN"}}};
}

json::Value ranks() {
    // A selector is a dotted path whose middle part is a define from another section, so renaming
    // a species, weapon or collectable there leaves the rank pointing at nothing.
    auto rank = [](std::int64_t id, const char* selector) { return json::Object{{"id", id}, {"value", selector}}; };
    // The inner ranks member comes in two shapes: an array under hunting and collecting, an object
    // keyed by name under weapons. Code that walks this section has to handle both. The selectors
    // vary as well: a single define, a bracketed list of defines, and a "*" segment.
    return json::Object{
        {"hunting", json::Object{{"id", 1},
                                 {"ranks", json::Array{rank(11, "animal.RED_DEER.ethical_kills"),
                                                       rank(12, "animal.[WILD_BOAR, ROCKY_MOUNTAIN_ELK].ethical_kills")}}}},
        {"weapons", json::Object{{"id", 2},
                                 {"ranks", json::Object{{"fen", rank(21, "weapon.RIFLE_FEN_308.*.ethical_kills")}}}}},
        {"collecting", json::Object{{"id", 3}, {"ranks", json::Array{rank(31, "collectable.ANTLER_SHED.collected")}}}},
    };
}

// The ethical list holds item ids and may be empty, as it is for the goose and the hare.
json::Value species(std::int64_t id, const char* define, const char* name, json::Array ethical) {
    return json::Object{{"id", id}, {"define", define}, {"name", name}, {"ethicalAmmo", std::move(ethical)}};
}

// The species are given by id, not by define as in the collectables and the rank selectors.
json::Value reserve(std::int64_t id, const char* name, json::Array species_ids) {
    return json::Object{{"id", id}, {"name", name}, {"species", std::move(species_ids)}};
}

// Coordinates are json::Value so that one row can mix whole and fractional numbers, as in 1520.5,
// 12, -830.25.
json::Value lodge(std::int64_t id, std::int64_t reserve_id, const char* name, const char* description, json::Value x,
                  json::Value y, json::Value z) {
    // The define is derived from the id, so lodge defines stay distinct as long as the ids do.
    return json::Object{{"id", id},
                        {"type", "LODGE"},
                        {"reserve", reserve_id},
                        {"name", name},
                        {"description", description},
                        {"pos", json::Object{{"x", std::move(x)}, {"y", std::move(y)}, {"z", std::move(z)}}},
                        // The stock Map row form: a define apart from the type, and metadata.
                        {"define", "LODGE_" + std::to_string(id)},
                        {"metadata", ""}};
}

}  // namespace

json::Value demo_application_document() {
    // The ids in the first column are what the reserves below list. Species 31 is in no reserve,
    // so it can be found only through this list.
    json::Array all_species{
        species(3, "RED_DEER", "Marsh Stag", {2102}), species(7, "WILD_BOAR", "Ridge Boar", {2102}),
        species(12, "CANADA_GOOSE", "Fen Goose", {}),      species(18, "SNOWSHOE_HARE", "Moor Hare", {}),
        species(24, "ROCKY_MOUNTAIN_ELK", "Pine Elk", {2102}),    species(31, "SASQUATCH", "Sasquatch", {2102}),
        species(50, "WEREWOLF", "Werewolf", {2102}),
    };
    // Each id in these lists has a species row above. Species 50, the werewolf, lives in reserves
    // 9 and 11, and a lodge in each of them carries the rare prey text below. The accented letter
    // in the first name is the only non-ASCII character in the document.
    json::Array reserves{
        reserve(1, "Fenmoor Réserve", {3, 7, 12}),
        reserve(9, "Hollow Pines", {7, 24, 50}),
        reserve(11, "Glen Reach", {3, 18, 50}),
        reserve(12, "Crag Lakes", {12, 24}),
    };
    // Markup appended directly to a description, with no separator of its own: "Lodge" becomes
    // "Lodge<br/><b>Rare Prey</b><br/>Werewolf".
    constexpr const char* RARE = "<br/><b>Rare Prey</b><br/>Werewolf";
    // The second argument of lodge is the reserve id and must exist above. The strings behind
    // c_str() are temporaries that live until this declaration is complete, long enough for lodge
    // to read them. The outfitter is written out by hand because lodge fixes the type to "LODGE"
    // and takes its description as text, while this row has null.
    json::Array locations{
        lodge(DEMO_BASE_LODGE_ID, 1, "Fenmoor Lodge", "A reed-roofed lodge on the fen.", 1520.5, 12, -830.25),
        lodge(DEMO_CAPTURED_LODGE_ID, 1, "East Fen Hut", "A hut by the east channel.", 2210.75, 9, -412),
        lodge(DEMO_GLEN_EXCLUDED_LODGE_ID, 9, "Old Sawmill", "A sawmill long out of use.", -3120, 41, 77.5),
        lodge(DEMO_HOLLOW_LODGE_ID, 9, "Hollow Lodge", (std::string("Lodge") + RARE).c_str(), -2040.5, 38, 911),
        lodge(DEMO_GLEN_LODGE_ID, 11, "Glen Lodge", (std::string("A stone lodge in the glen.") + RARE).c_str(), 640,
              57.25, 1804),
        lodge(DEMO_CRAG_LODGE_ID, 12, "Crag Lodge", "A lodge above the lakes.", -15.5, 102, -2290),
        json::Object{{"id", 5001},
                     {"type", "OUTFITTER"},
                     {"reserve", 1},
                     {"name", "Fen Outfitter"},
                     {"description", nullptr},
                     {"pos", json::Object{{"x", 1498}, {"y", 11}, {"z", -845}}},
                     {"define", "OUTFITTER_5001"},
                     {"metadata", ""}},
    };
    // The local arrays are moved in as their last use; the other sections are built in place.
    return json::Object{{"items", store_items()},
                        {"bundles", store_bundles()},
                        {"species", std::move(all_species)},
                        {"collectables", collectables()},
                        {"ranks", ranks()},
                        {"reserves", std::move(reserves)},
                        {"locations", std::move(locations)}};
}

// The captured answer carries the document's remaining top-level members
// too (empty here), as the launcher's cache-token evidence expects.
std::string demo_application_body() {
    // A fresh document on each call, so the members added below do not reach the seed bytes.
    json::Value document = demo_application_document();
    // These two are empty objects, while the eight names in the next loop are empty arrays.
    // insert_or_assign would replace a member of the same name, so a section that gains real
    // content in the document has to be taken out of these lists, or it would be emptied here.
    for (const char* key : {"locale", "season"}) document.as_object().insert_or_assign(key, json::Object{});
    for (const char* key : {"missions", "tutorials", "categories", "dog_skills", "achievements", "featured_items",
                            "mission_groups", "achievement_categories"}) {
        document.as_object().insert_or_assign(key, json::Array{});
    }
    return json::to_answer_json(document);
}

// Serialises the seven sections alone, without the ten empty members of the answer body, and
// through a different writer function, so the two outputs are not interchangeable.
std::string demo_catalogue_seed_bytes() { return json::to_document_json(demo_application_document()); }

}  // namespace brackmoor::devdata
