/*
 * Builds the demo account's inventory in the two shapes its captured answers need. One table of
 * rows feeds the connect answer, where a row becomes both a definition in `infos` and an instance
 * in `items`, linked by item_id. The placed tent is written a second time as a world item row,
 * from the same constants, so that its GUID, name and position agree between the two answers. The
 * functions share no mutable state, so they can be called in any order and give the same values
 * again.
 */
#include "devdata/inventory_demo.hpp"

#include <string>
#include <utility>

#include "devdata/application_demo.hpp"

namespace brackmoor::devdata {
namespace json = brackmoor::json;

namespace {

// One row holds a definition and its single instance. The rows below keep the instance's slot
// within allowed_slots, and a new row should do the same.
struct Definition {
    std::int64_t item_id;
    const char* define;
    const char* name;
    const char* description;
    std::int64_t client_type;
    std::int64_t cat;
    std::int64_t group;
    std::int64_t weight;
    json::Value units;  // null: not counted
    json::Array allowed_slots;
    // Item ids of the rows this one fits. The link is written on both sides: the rifle (5) lists 2
    // and 10, and both of those list 5.
    json::Array fit_items;
    // The instance: its GUID, slot and units.
    std::int64_t guid;
    std::int64_t slot;
    json::Value instance_units;
    json::Object metadata{};
};

// Shared by the connect definition and the Me/me row, so the tent reads the same in both.
const char* const TENT_NAME = "Hunter's Tent";
const char* const TENT_DESCRIPTION = "Sleeps two; pitch it and start your hunt beside it.";

// Captured order. The starter kit first (rifle and cartridges share slot 1;
// the rifle takes the scope and the cartridges, both fit it back), then the
// dog and the tent.
std::vector<Definition> definitions() {
    // The vector is built afresh on each call, which lets demo_connect_inventory move parts out of
    // its rows.
    std::vector<Definition> out;
    out.push_back({5, "WIN_BOLT_ACTION_RIFLE", "Bolt-Action Rifle", "A dependable .30 bolt action.", 1, 1, 0, 3400,
                   nullptr, {0, 1, 2}, {2, 10}, 6101, 1, nullptr});
    // The definition's count is 30 while the instance holds DEMO_CARTRIDGES_UNITS, 24, so the two
    // `units` members differ on purpose of the data: one belongs to `infos`, the other to `items`.
    out.push_back({10, "WIN_BULLETS", ".30 Cartridges", "Soft-point cartridges for the bolt action.", 3, 3, 0, 10, 30,
                   {0, 1, 3}, {5}, DEMO_CARTRIDGES_GUID, 1, DEMO_CARTRIDGES_UNITS});
    out.push_back({2, "RIFLE_SCOPE_32MM", "32 mm Rifle Scope", "A plain 4x scope.", 2, 2, 0, 450, nullptr,
                   {0, 4, 5}, {5}, 6103, 5, nullptr});
    out.push_back({1, "BINOCULARS", "Binoculars", "8x42 field glasses.", 5, 4, 0, 800, nullptr, {0, 11}, {}, 6104,
                   11, nullptr});
    out.push_back({20, "DEER_BLEAT_CALL", "Deer Bleat Call", "Draws curious deer in.", 6, 4, 0, 60, -2,
                   {0, 12, 13}, {}, 6105, 12, nullptr});
    out.push_back({188, "BASIC_TSHIRT_07", "Field T-Shirt", "Olive cotton.", 7, 0, 6, 200, nullptr, {0, 18}, {},
                   6106, 18, nullptr});
    out.push_back({39, "BASIC_PANTS_03", "Field Trousers", "Brown canvas.", 8, 0, 7, 600, nullptr, {0, 19}, {}, 6107,
                   19, nullptr});
    out.push_back({59, "BASIC_BOOTS_02", "Field Boots", "Waterproof leather.", 9, 0, 8, 1200, nullptr, {0, 20}, {},
                   6108, 20, nullptr});
    out.push_back({DEMO_DOG_ITEM_ID, "DOG_SETTER_01", "Red Setter", "A keen tracking dog.", 25, 0, 0, 0, nullptr,
                   {0}, {}, 6201, 0, nullptr, json::Object{{"dog_name", "Bramble"}, {"level", 2}}});
    out.push_back({DEMO_TENT_ITEM_ID, "TENT", TENT_NAME, TENT_DESCRIPTION, 12, 0, 0, 4500, nullptr, {0, 23}, {},
                   DEMO_PLACED_TENT_GUID, 23, nullptr});
    return out;
}

}  // namespace

// Taking the array by reference fixes its length at three; a shorter array does not compile.
json::Value demo_vector(const std::int64_t (&xyz)[3]) {
    return json::Object{{"x", xyz[0]}, {"y", xyz[1]}, {"z", xyz[2]}};
}

json::Value demo_connect_inventory() {
    json::Array infos;
    json::Array items;
    // The reference is not const because the slot lists, instance units and metadata are moved out
    // below. A row must not be read for those members afterwards.
    for (Definition& d : definitions()) {
        json::Object info{{"item_id", d.item_id},
                          {"define", d.define},
                          {"name", d.name},
                          {"description", d.description},
                          {"client_type", d.client_type},
                          {"type", d.client_type},
                          {"cat", d.cat},
                          {"group", d.group},
                          {"weight", d.weight},
                          {"units", d.units},
                          {"allowedSlots", std::move(d.allowed_slots)},
                          {"fitItems", std::move(d.fit_items)}};
        // Only the T-shirt row has client type 7, so it alone gets this member.
        if (d.client_type == 7) info.insert_or_assign("arm_type", 1);
        infos.emplace_back(std::move(info));
        // The GUID is a string here, whereas demo_me_worlditems writes the tent's GUID as a
        // number.
        json::Object item{{"guid", std::to_string(d.guid)},
                          {"item_id", d.item_id},
                          {"slot", d.slot},
                          {"units", std::move(d.instance_units)},
                          {"metadata", std::move(d.metadata)}};
        // Slot 23 stands for being placed in this table, and only the tent uses it. A second row
        // in that slot would be given the tent's position and facing too.
        if (d.slot == 23) {
            item.insert_or_assign("position", demo_vector(DEMO_PLACED_TENT_POSITION));
            item.insert_or_assign("direction", demo_vector(DEMO_PLACED_TENT_DIRECTION));
        }
        items.emplace_back(std::move(item));
    }
    return json::Object{{"infos", std::move(infos)}, {"items", std::move(items)}};
}

json::Array demo_me_worlditems() {
    // Me/me shows positions in metres; connect keeps millimetres.
    json::Object pos;
    const char* const axes[] = {"x", "y", "z"};
    // Dividing by 1000.0 keeps the fraction: 1,523,400 mm becomes 1523.4 and -828,100 mm becomes
    // -828.1.
    for (int i = 0; i < 3; ++i) {
        pos.insert_or_assign(axes[i], static_cast<double>(DEMO_PLACED_TENT_POSITION[i]) / 1000.0);
    }
    return json::Array{json::Object{{"id", DEMO_PLACED_TENT_GUID},
                                    {"pos", std::move(pos)},
                                    {"name", TENT_NAME},
                                    {"type", "TENT"},
                                    {"define", "TENT"},
                                    {"item_id", DEMO_TENT_ITEM_ID},
                                    {"reserve", DEMO_PLACED_TENT_RESERVE},
                                    {"metadata", json::Object{}},
                                    {"description", TENT_DESCRIPTION}}};
}

}  // namespace brackmoor::devdata
