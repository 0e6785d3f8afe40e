/*
 * Checks how the lodge slot catalogue is built from two kinds of JSON document, a list of mount
 * types and one room template per engine, and what it answers afterwards. The first test loads odd
 * but acceptable data and queries the result; the next pins the fixed table of full-body values
 * that decides which types the loader keeps. A table of broken documents then compares exact error
 * sentences. The last two tests cover the length limit of the unlock define and construction from
 * ready-made maps.
 */
#include "server/community/lodge_slot_catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/json/reader.hpp"

namespace {

using brackmoor::json::parse;
using brackmoor::json::Value;
using brackmoor::server::community::LodgeEngineCatalogError;
using brackmoor::server::community::LodgeSlotCatalog;
using brackmoor::server::community::mount_type_is_full_body;
using brackmoor::server::community::MountType;
using Templates = std::vector<std::pair<std::int64_t, Value>>;

// Types 1 and 5 have no full-body value, so their rows are dropped. Type 5 is listed twice with
// different rotation and still loads, while two rows of the known type 2 are refused as duplicates
// further down. Extra keys such as icon_url and skulls are ignored.
const char* const MOUNT_TYPES = R"([
  {"id": 1, "can_rotate": true, "icon_url": "x"},
  {"id": 2, "can_rotate": true, "animals": [1, 2]},
  {"id": 5, "can_rotate": false},
  {"id": 5, "can_rotate": true},
  {"id": 6, "can_rotate": false, "skulls": []},
  {"id": 9, "can_rotate": true}
])";

// Engine 1 repeats slot 10 with the same type, which is accepted; one id with two types would be
// ambiguous. Cabinets with missing or null slots count as empty. A room whose id is absent (engine
// 3) or null (engine 5) takes its engine from the pair's first member.
Templates templates() {
    return {
        {1, parse(R"({"id": 1, "animal_slots": [{"id": 10, "type": 2}, {"id": 11, "type": 6}, {"id": 12, "type": 5},
                      {"id": 10, "type": 2}, {"id": 13, "type": 9}],
                      "weapon_slots": [{"id": 1}, {"id": 2}],
                      "weapon_cabinets": [{"slots": [{"id": 3}]}, {}, {"slots": null}],
                      "weapon_slots_item_define": "WEAPON_RACK"})")},
        {3, parse(R"({"animal_slots": null, "weapon_slots_item_define": null})")},
        {5, parse(R"({"id": null, "animal_slots": [{"id": 2147483647, "type": 99999999999999999999}]})")},
    };
}

TEST(LodgeSlotCatalog, ResolvesMountsFromTheCapturedDocuments) {
    const auto catalog = LodgeSlotCatalog::from_payloads(parse(MOUNT_TYPES), templates());
    // The members are type id, can_rotate, is_full_body and captured. Engine 1, slot 10 has type
    // 2: the document supplies the rotation, and the table supplies false for full body and true
    // for captured.
    EXPECT_EQ(catalog.mount(Value(1), Value(10)), (MountType{2, true, false, true}));
    // Full body and rotation are independent: type 6 is full-body, fixed.
    EXPECT_EQ(catalog.mount(Value(1), Value(11)), (MountType{6, false, true, true}));
    EXPECT_EQ(catalog.mount(Value(1), Value(13)), (MountType{9, true, true, false}));
    struct Miss {
        Value engine;
        Value slot;
    };
    // A lookup that can't be resolved gives an empty result and does not throw. Engine 1 has no
    // slot 99, and ids must be integers: 10.0 does not match slot 10, nor true engine 1.
    for (const Miss& miss : std::vector<Miss>{{Value(1), Value(12)},          // type 5 has no full-body value
                                              {Value(6), Value(10)},          // engine without a template
                                              {Value(1), Value("10")},        // slot as text
                                              {Value(true), Value(10)},       // boolean engine
                                              {Value(1), Value(10.0)},        // float slot
                                              {Value(5), Value(2147483647)},  // type beyond 64 bits
                                              {Value(1), Value(99)}}) {
        EXPECT_FALSE(catalog.mount(miss.engine, miss.slot).has_value());
    }
    // 1 and 2 come from weapon_slots and 3 from the first cabinet; the two cabinets without slots
    // add nothing.
    EXPECT_EQ(catalog.weapon_slot_ids(1), (std::set<std::int64_t>{1, 2, 3}));
    EXPECT_TRUE(catalog.weapon_slot_ids(6).empty());
    EXPECT_TRUE(catalog.has_weapon_unlock_rule(1));
    EXPECT_EQ(catalog.weapon_slots_item_define(1), std::optional<std::string>("WEAPON_RACK"));
    // A null define is a rule with no define (the rack reads as unlocked).
    EXPECT_TRUE(catalog.has_weapon_unlock_rule(3));
    EXPECT_FALSE(catalog.weapon_slots_item_define(3).has_value());
    // No key, no rule: the stored unlock value stands.
    EXPECT_FALSE(catalog.has_weapon_unlock_rule(5));
    EXPECT_FALSE(catalog.has_weapon_unlock_rule(6));
    // Engines 3 and 5 have templates but no animal slot that resolves, so they are left out, even
    // though engine 3 has an unlock rule.
    EXPECT_EQ(catalog.engine_ids(), (std::set<std::int64_t>{1}));
    EXPECT_EQ(catalog.mount_type_ids(), (std::set<std::int64_t>{2, 6, 9}));
}

TEST(LodgeSlotCatalog, FullBodyTable) {
    // The expected pair is is_full_body, then captured; nullopt means that the table has no value
    // for the id. Type 10 has the value false, while type 1 has none at all. 6.0, true and "6"
    // must not be read as integers.
    const std::vector<std::pair<Value, std::optional<std::pair<bool, bool>>>> cases = {
        {Value(2), std::pair{false, true}},  {Value(3), std::pair{false, true}},  {Value(4), std::pair{true, false}},
        {Value(6), std::pair{true, true}},   {Value(7), std::pair{true, true}},   {Value(8), std::pair{true, true}},
        {Value(9), std::pair{true, false}},  {Value(10), std::pair{false, false}}, {Value(11), std::pair{false, false}},
        {Value(12), std::pair{false, false}}, {Value(1), std::nullopt},          {Value(5), std::nullopt},
        {Value(13), std::nullopt},           {Value(6.0), std::nullopt},         {Value(true), std::nullopt},
        {Value("6"), std::nullopt},
    };
    for (const auto& [id, expected] : cases) {
        const auto got = mount_type_is_full_body(id);
        ASSERT_EQ(got.has_value(), expected.has_value());
        if (got) {
            EXPECT_EQ(got->is_full_body, expected->first);
            EXPECT_EQ(got->captured, expected->second);
        }
    }
}

TEST(LodgeSlotCatalog, RefusesInconsistentDocuments) {
    const Value good_types = parse(R"([{"id": 2, "can_rotate": true}])");
    // A null mount_types stands for good_types, so that the engine id or the room template is then
    // the single fault.
    struct Case {
        const char* mount_types;
        std::int64_t engine;
        const char* room;
        const char* message;
    };
    // Ids stop at 2147483647, which the first test accepts as a slot id; one more is refused for
    // an engine, an animal slot and a weapon slot. Valid mount rows are still refused if the table
    // knows none of them, as with 1 and 5. Weapon slot 4 is ambiguous once a cabinet lists it
    // again, unlike an identical repeat of an animal slot.
    const std::vector<Case> cases = {
        {R"({"id": 2})", 1, "{}", "mount type catalogue is not an array"},
        {R"([2])", 1, "{}", "mount type row is not an object"},
        {R"([{"id": 2}])", 1, "{}", "mount type row is invalid"},
        {R"([{"id": 2, "can_rotate": 1}])", 1, "{}", "mount type row is invalid"},
        {R"([{"id": 2.0, "can_rotate": true}])", 1, "{}", "mount type row is invalid"},
        {R"([{"id": 2, "can_rotate": true}, {"id": 2, "can_rotate": false}])", 1, "{}", "duplicate mount type id"},
        {R"([{"id": 1, "can_rotate": true}, {"id": 5, "can_rotate": true}])", 1, "{}",
         "mount type catalogue carries no known type"},
        {nullptr, -1, "{}", "lodge engine id is invalid"},
        {nullptr, 2147483648, "{}", "lodge engine id is invalid"},
        {nullptr, 1, "[]", "room template is not an object"},
        {nullptr, 1, R"({"id": 3})", "room template engine id disagrees"},
        {nullptr, 1, R"({"id": "1"})", "room template engine id disagrees"},
        {nullptr, 1, R"({"animal_slots": [1]})", "room template slot is not an object"},
        {nullptr, 1, R"({"animal_slots": [{"id": 2147483648, "type": 2}]})", "room template slot is invalid"},
        {nullptr, 1, R"({"animal_slots": [{"id": -1, "type": 2}]})", "room template slot is invalid"},
        {nullptr, 1, R"({"animal_slots": [{"id": 1, "type": "2"}]})", "room template slot is invalid"},
        {nullptr, 1, R"({"animal_slots": {"id": 1}})", "room template slot is invalid"},
        {nullptr, 1, R"({"animal_slots": [{"id": 1, "type": 2}, {"id": 1, "type": 3}]})",
         "room template slot id is ambiguous"},
        {nullptr, 1, R"({"weapon_slots": {}})", "room template weapon slots are invalid"},
        {nullptr, 1, R"({"weapon_cabinets": 1})", "room template weapon cabinets are invalid"},
        {nullptr, 1, R"({"weapon_cabinets": [[]]})", "room template weapon cabinet is not an object"},
        {nullptr, 1, R"({"weapon_cabinets": [{"slots": {}}]})", "room template weapon cabinet slots are invalid"},
        {nullptr, 1, R"({"weapon_slots": [3]})", "room template weapon slot is not an object"},
        {nullptr, 1, R"({"weapon_slots": [{"id": 2147483648}]})", "room template weapon slot is invalid"},
        {nullptr, 1, R"({"weapon_slots": [{"id": 4}], "weapon_cabinets": [{"slots": [{"id": 4}]}]})",
         "room template weapon slot id is ambiguous"},
        {nullptr, 1, R"({"weapon_slots_item_define": ""})", "room template weapon unlock define is invalid"},
        {nullptr, 1, R"({"weapon_slots_item_define": 7})", "room template weapon unlock define is invalid"},
    };
    for (const Case& c : cases) {
        const Value types = c.mount_types == nullptr ? good_types : parse(c.mount_types);
        try {
            LodgeSlotCatalog::from_payloads(types, {{c.engine, parse(c.room)}});
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const LodgeEngineCatalogError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(LodgeSlotCatalog, UnlockDefineLengthCountsCharacters) {
    const Value types = parse(R"([{"id": 2, "can_rotate": true}])");
    const std::string longest(128, 'A');
    std::string wide;
    for (int i = 0; i < 128; ++i) wide += "\xc3\x84";  // 128 characters, 256 bytes
    // Both defines have 128 characters, but the second takes 256 bytes, so a limit counted in
    // bytes would refuse it.
    for (const std::string& define : {longest, wide}) {
        const auto catalog =
            LodgeSlotCatalog::from_payloads(types, {{6, Value(brackmoor::json::Object{{"weapon_slots_item_define", define}})}});
        EXPECT_EQ(catalog.weapon_slots_item_define(6), std::optional<std::string>(define));
    }
    EXPECT_THROW(LodgeSlotCatalog::from_payloads(
                     types, {{6, Value(brackmoor::json::Object{{"weapon_slots_item_define", longest + "A"}})}}),
                 LodgeEngineCatalogError);
}

TEST(LodgeSlotCatalog, DirectConstructionRefusesATypeOutsideTheTable) {
    EXPECT_THROW(LodgeSlotCatalog({{5, MountType{5, true, false, false}}}, {}), LodgeEngineCatalogError);
    // The table has type 6 as full-body, so a value that says otherwise is refused.
    EXPECT_THROW(LodgeSlotCatalog({{6, MountType{6, true, false, true}}}, {}), LodgeEngineCatalogError);
    // The slot map goes from (engine, slot) to type id. Rotation is not part of the table, so type
    // 6 may rotate here although MOUNT_TYPES has it fixed.
    const LodgeSlotCatalog catalog({{6, MountType{6, true, true, true}}}, {{{1, 4}, 6}});
    EXPECT_EQ(catalog.mount(Value(1), Value(4)), (MountType{6, true, true, true}));
    EXPECT_FALSE(catalog.has_weapon_unlock_rule(1));
}

}  // namespace
