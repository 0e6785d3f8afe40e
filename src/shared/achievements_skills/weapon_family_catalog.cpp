/*
 * Turns a literal table of weapon id groups into a lookup structure that tells which group an id
 * belongs to. The first call that needs the data wraps the table as a JSON value, runs it through
 * the same check that other tables can be given, and indexes the resulting families by id. Later
 * lookups share that one constant instance. An id absent from the table gets a one-element family,
 * so an integer lookup has no "not found" result to handle.
 */
#include "shared/achievements_skills/weapon_family_catalog.hpp"

#include <map>
#include <utility>

namespace brackmoor::server::progression {

namespace {

using json::Array;
using json::Value;

// Ids sharing one display name in the game's item catalogue.
const std::vector<std::vector<int>> BUILT_IN_TABLE = {
    {5, 614, 649, 1000},  {6, 296, 523, 1103},      {7, 283},           {8},
    {9, 350, 385},        {67, 627},                {70, 422, 705, 728}, {85, 368},
    {93, 164},            {94},                     {112, 168},         {126},
    {129},                {138, 386},               {148, 974},         {154},
    {162, 1150, 1151, 1154}, {194, 200},            {203, 206, 1011},   {215},
    {220},                {223},                    {227},              {232},
    {240, 384, 1015},     {257},                    {277},              {297},
    {302, 351},           {308},                    {310},              {345, 454},
    {348, 647},           {361},                    {369},              {374, 423},
    {402},                {413, 524, 605},          {414, 416, 568},    {482, 496},
    {527, 528},           {588},                    {594},              {606},
    {608, 609, 610, 978, 1157}, {617},              {620},              {628, 983, 1158, 1159},
    {637, 638, 1202, 1203}, {718},                  {767, 1204},        {770, 1104},
    {776, 939},           {790, 1160},              {793, 1153, 1156},  {798, 942, 980},
    {816, 982, 1161},     {834, 981},               {838, 1205},        {849, 977},
    {896, 984},           {944, 945, 1155},         {960},              {961, 967},
    {979},                {1039, 1040, 1041},       {1143, 1206},
};

// family_of stores positions in families, so families must keep its order once the index is
// filled. ids repeats the map's keys as a plain set that can be handed out by reference.
struct Catalog {
    std::vector<WeaponFamily> families;
    std::map<std::int64_t, std::size_t> family_of;
    std::set<std::int64_t> ids;
};

Value built_in_table() {
    Array table;
    for (const auto& family : BUILT_IN_TABLE) {
        Array ids;
        for (const int id : family) ids.emplace_back(id);
        table.emplace_back(std::move(ids));
    }
    return Value(std::move(table));
}

// The function-local static is built once, even when several threads race to the first call. If
// the table check throws, the static stays uninitialised and the next call builds, and throws,
// again.
const Catalog& catalog() {
    static const Catalog instance = [] {
        Catalog out;
        out.families = detail::checked_weapon_families(built_in_table());
        for (std::size_t i = 0; i < out.families.size(); ++i) {
            for (const std::int64_t id : out.families[i]) {
                out.family_of.emplace(id, i);
                out.ids.insert(id);
            }
        }
        return out;
    }();
    return instance;
}

}  // namespace

std::vector<WeaponFamily> detail::checked_weapon_families(const Value& table) {
    std::vector<WeaponFamily> out;
    std::set<std::int64_t> assigned;
    for (const Value& family : table.as_array()) {
        if (!family.is_array() || family.as_array().empty()) {
            throw WeaponFamilyCatalogError("weapon family table has an empty family");
        }
        WeaponFamily ids;
        for (const Value& id : family.as_array()) {
            if (!id.is_int64()) throw WeaponFamilyCatalogError("weapon family id must be an int");
            // Comparing with the last accepted id is enough for the whole family: 240, 384, 1015
            // passes, while 240, 240 or 384, 240 stops at the second id.
            if (!ids.empty() && id.as_int64() <= ids.back()) {
                throw WeaponFamilyCatalogError("weapon family must be sorted and duplicate-free");
            }
            ids.push_back(id.as_int64());
        }
        // Runs after the family has proved strictly ascending, so a failed insert can only mean
        // that an earlier family holds the id, as the message says.
        for (const std::int64_t id : ids) {
            if (!assigned.insert(id).second) {
                throw WeaponFamilyCatalogError("weapon family table assigns an id to two families");
            }
        }
        out.push_back(std::move(ids));
    }
    return out;
}

// For example, 350 is found at index 4 and yields 9, 350, 385. The family is returned as a copy,
// so a caller can change it without touching the shared catalog.
WeaponFamily variant_ids_for_weapon(std::int64_t weapon_id) {
    const Catalog& c = catalog();
    const auto found = c.family_of.find(weapon_id);
    if (found == c.family_of.end()) return {weapon_id};
    return c.families[found->second];
}

WeaponFamily variant_ids_for_weapon(const Value& weapon_id) {
    // A big integer lies outside every family and every domain key.
    if (!weapon_id.is_int64()) throw WeaponIdTypeError();
    return variant_ids_for_weapon(weapon_id.as_int64());
}

const std::vector<WeaponFamily>& weapon_families() { return catalog().families; }

const std::set<std::int64_t>& known_weapon_ids() { return catalog().ids; }

}  // namespace brackmoor::server::progression
