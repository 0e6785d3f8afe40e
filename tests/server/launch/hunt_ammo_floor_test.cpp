// The hunt ammunition floor over a real purchase catalogue, a native
// authority and the bound demo policy (its captured definitions and
// forbidden GUIDs replaced where a case needs its own).
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "server/store/purchase_fixtures.hpp"
#include "server/store/purchase_overlay.hpp"
#include "testing_policy_support.hpp"

namespace brackmoor::server::launch {
namespace {

using json::Array;
using json::Object;
using json::Value;
using testing_support::ACCOUNT;
using testing_support::demo_bound;
using testing_support::refusal;

// Built on the first call and kept for the whole run, so the address that tests pass as the
// catalogue pointer stays valid and every case reads the same data.
const store::PurchaseCatalog& catalog() {
    static const store::PurchaseCatalog c = brackmoor::testing::purchase_test_catalog();
    return c;
}

// Doubles as the native definition source and as the expected value in the checks, so results are
// compared with exactly what the policy was given.
const store::NativeInventoryDefinitionAuthority& authority() {
    static const store::NativeInventoryDefinitionAuthority a = brackmoor::testing::purchase_test_authority();
    return a;
}

// The demo policy with its captured definitions and forbidden GUIDs replaced.
BoundNewAccountTestingPolicy policy_with(std::vector<Value> captured, std::unordered_set<std::int64_t> forbidden = {}) {
    // Starting from the demo policy's fields keeps everything but the two replaced lists as bound
    // there; the edited set then goes back through the policy's constructor.
    BoundNewAccountTestingPolicy::Fields f = testing_support::fields_of(demo_bound());
    f.inventory_info_json.clear();
    // Captured definitions are held as digest JSON text rather than parsed values, the same form
    // the hand-built authority takes in the refusal test.
    for (const Value& d : captured) f.inventory_info_json.push_back(json::to_digest_json(d));
    f.forbidden_guids = std::move(forbidden);
    return BoundNewAccountTestingPolicy(std::move(f));
}

// With no captured definitions and no forbidden GUIDs, any definition that shows up in a result
// must come from the authority passed to the call.
const BoundNewAccountTestingPolicy& policy() {
    static const BoundNewAccountTestingPolicy p = policy_with({});
    return p;
}

// Both arguments are pasted in as raw JSON text, so each must be a complete array; nothing is
// escaped or checked before the parse.
Value payload(const std::string& items, const std::string& infos = "[]") {
    return json::parse(R"({"inventory": {"items": )" + items + R"(, "infos": )" + infos + R"(, "active_services": []}})");
}

// "item:units:slot" of every row, and the definition ids in order.
std::string rows_of(const Value& p) {
    // Rows are written in payload order with a trailing space after each, so a comparison also
    // pins the order. A rifle row with null units reads "12:null:1 ".
    std::string out;
    for (const Value& row : p.at("inventory").at("items").as_array()) {
        out += row.at("item_id").integer_text() + ":" + json::to_answer_json(row.at("units")) + ":" +
               json::to_answer_json(row.at("slot")) + " ";
    }
    return out;
}

// Same layout as rows_of: payload order and a trailing space, with an empty string when there are
// no definitions.
std::string info_ids(const Value& p) {
    std::string out;
    for (const Value& info : p.at("inventory").at("infos").as_array()) out += info.at("item_id").integer_text() + " ";
    return out;
}

// The floor applies to the total across all rows of one ammunition type, not to each row. In the
// second case 10 + 5 = 15 leaves 15 short, and the first row takes it all: 25 + 5 = 30. Totals of
// 45 and exactly 30 stay as they are, and the rifle counts even when its row comes after the
// ammunition. Definitions are added for every fitting type, including those whose rows needed no
// change.
TEST(HuntAmmoFloor, EveryFittingAmmunitionStartsAtThirty) {
    struct Case {
        const char* name;
        const char* items;
        const char* rows;
        const char* infos;
    };
    // Rifle 12 fits 15 (packs of 20), 16 (50) and 40 (10, named on its own
    // side); 41 is not counted.
    const std::vector<Case> cases = {
        {"12 rounds become 30; the other fitting types get a new row of 30",
         R"([{"guid": "100", "item_id": 12, "slot": 1, "units": null}, {"guid": "101", "item_id": 15, "slot": 1, "units": 12}])",
         "12:null:1 15:30:1 16:30:0 40:30:0 ", "15 16 40 "},
        {"rows of 10 and 5 become 25 and 5",
         R"([{"guid": "101", "item_id": 15, "slot": 3, "units": 10}, {"guid": "100", "item_id": 12, "slot": 1, "units": null},
             {"guid": "102", "item_id": 15, "slot": 0, "units": 5}, {"guid": "103", "item_id": 16, "slot": 0, "units": 45},
             {"guid": "104", "item_id": 40, "slot": 0, "units": 30}])",
         "15:25:3 12:null:1 15:5:0 16:45:0 40:30:0 ", "15 16 40 "},
        {"ammunition that fits no owned weapon stays as it is",
         R"([{"guid": "101", "item_id": 15, "slot": 3, "units": 2}, {"guid": "102", "item_id": 60, "slot": 5, "units": null}])",
         "15:2:3 60:null:5 ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Value once = payload(c.items);
        // The call edits the payload in place, which is why the later steps work on a copy or
        // parse the items again.
        policy().apply_hunt_ammo_floor(once, ACCOUNT, &catalog(), &authority());
        EXPECT_EQ(rows_of(once), c.rows);
        EXPECT_EQ(info_ids(once), c.infos);
        for (const Value& info : once.at("inventory").at("infos").as_array()) {
            EXPECT_EQ(info, authority().definition(info.at("item_id")));
        }
        // Applying it again changes nothing.
        Value twice = once;
        // Every total is now at least 30 and each definition is present, so a second pass must not
        // add rows, units or definitions.
        policy().apply_hunt_ammo_floor(twice, ACCOUNT, &catalog(), &authority());
        EXPECT_EQ(json::to_answer_json(twice), json::to_answer_json(once));
        // Without an authority the policy's captured definitions serve.
        Value captured = payload(c.items);
        // All three fitting types need a captured definition here; the refusal test shows that
        // supplying 15 alone is turned down.
        policy_with({authority().definition(Value(15)), authority().definition(Value(16)), authority().definition(Value(40))})
            .apply_hunt_ammo_floor(captured, ACCOUNT, &catalog());
        // Comparing the full text also covers GUIDs and metadata, which rows_of leaves out, so
        // both definition sources must lead to the same new rows.
        EXPECT_EQ(json::to_answer_json(captured), json::to_answer_json(once));
    }
}

TEST(HuntAmmoFloor, NewRowsTakeFreshGuidsAndDefinitionsKeepTheirPlace) {
    // The allocator's first choices for 16 and 40, taken by a payload row
    // and by a forbidden captured GUID.
    const std::int64_t taken16 = allocate_testing_item_guid(ACCOUNT, 16, {});
    // An empty used set yields the allocator's first choice. Forbidding it in the policy, while a
    // payload row holds the one for 16, forces both new rows onto other GUIDs.
    const std::int64_t taken40 = allocate_testing_item_guid(ACCOUNT, 40, {});
    const BoundNewAccountTestingPolicy forbidding = policy_with({}, {taken40});
    // The rifle row carries its GUID under "item_guid" alone, and that is accepted. The next row
    // has both names, and the unusable "x" does no harm because "guid" is present. Type 15 already
    // has 40 units, so only 16 and 40 need rows.
    Value p = payload(R"([{"item_guid": "100", "item_id": 12, "slot": 1, "units": null},
                          {"guid": ")" + std::to_string(taken16) + R"(", "item_guid": "x", "item_id": 60, "slot": 5, "units": null},
                          {"guid": "101", "item_id": 15, "slot": 1, "units": 40}])",
                      R"([{"item_id": 60}, {"item_id": 15, "units": 20, "captured": true}, {"item_id": 99}])");
    forbidding.apply_hunt_ammo_floor(p, ACCOUNT, &catalog(), &authority());
    const Array& rows = p.at("inventory").at("items").as_array();
    // Three given rows plus one new row each for 16 and 40, appended after the existing ones.
    ASSERT_EQ(rows.size(), 5u);
    // The GUIDs the allocator has to avoid: the forbidden one and those of the three payload rows.
    std::unordered_set<std::int64_t> used = {taken40, 100, taken16, 101};
    for (std::size_t i = 3; i < 5; ++i) {
        const std::int64_t id = rows[i].at("item_id").as_int64();
        const std::int64_t guid = allocate_testing_item_guid(ACCOUNT, id, used);
        EXPECT_NE(guid, taken16);
        EXPECT_NE(guid, taken40);
        // Matching the exact text fixes the shape of a new row: the GUID is a string, the item ID
        // a number, and no further members appear.
        EXPECT_EQ(json::to_answer_json(rows[i]), R"({"guid":")" + std::to_string(guid) + R"(","item_id":)" +
                                                     std::to_string(id) + R"(,"metadata":{},"slot":0,"units":30})");
        // Allocation is sequential, so the second new row must also avoid the GUID just given to
        // the first.
        used.insert(guid);
    }
    // The payload's definition of 15 becomes the native one, in its place,
    // keeping the units it showed.
    EXPECT_EQ(info_ids(p), "60 15 99 16 40 ");
    // Only "units" survives from the payload's entry; its "captured" member is gone because the
    // rest is the native definition.
    Value expected = authority().definition(Value(15));
    expected.as_object().insert_or_assign("units", 20);
    EXPECT_EQ(p.at("inventory").at("infos").at(1), expected);
}

TEST(HuntAmmoFloor, RefusalsKeepTheirSentences) {
    const std::string rifle = R"({"guid": "100", "item_id": 12, "slot": 1, "units": null})";
    // The payload is taken by value, so each call edits its own copy. The defaults form a working
    // setup, and a case overrides just the argument it wants refused.
    auto message = [&](Value p, const store::NativeInventoryDefinitionAuthority* native = &authority(),
                       const BoundNewAccountTestingPolicy& bound = policy(), const std::string& account = ACCOUNT,
                       const store::PurchaseCatalog* c = &catalog()) {
        return refusal<NewAccountTestingPolicyError>([&] { bound.apply_hunt_ammo_floor(p, account, c, native); });
    };
    // The extra text follows the rifle directly, so it must be empty or begin with a comma.
    auto with_rows = [&](const std::string& extra) { return payload("[" + rifle + extra + "]"); };
    // Each altered definition of 15 differs from the native one in a single member: a changed
    // "define", a missing "wounding_factor", or 21 units where the pack holds 20.
    Object drifted_define = authority().definition(Value(15)).as_object();
    drifted_define.insert_or_assign("define", "AMMO_X");
    Object no_wounding = authority().definition(Value(15)).as_object();
    no_wounding.erase("wounding_factor");
    Object wrong_units = authority().definition(Value(15)).as_object();
    wrong_units.insert_or_assign("units", 21);
    const auto drifted = brackmoor::testing::purchase_test_authority({{15, Value(drifted_define)}});
    const auto wounding = brackmoor::testing::purchase_test_authority({{15, Value(no_wounding)}});
    const auto units = brackmoor::testing::purchase_test_authority({{15, Value(wrong_units)}});
    // Knows 15 and 16 but not 40, which rifle 12 also fits, so one type without a definition is
    // enough to refuse the whole call.
    const store::NativeInventoryDefinitionAuthority without_40(std::string(64, 'A'), std::string(64, 'B'), {12}, {15, 16},
                                                               {{15, json::to_digest_json(authority().definition(Value(15)))},
                                                                {16, json::to_digest_json(authority().definition(Value(16)))}});
    const Value d15 = authority().definition(Value(15));

    EXPECT_EQ(message(with_rows(""), &authority(), policy(), "0123456789ABCDEF0123456789abcdef"), "testing grant account ID is invalid");
    // A null catalogue is refused rather than read as "no weapon fits anything".
    EXPECT_EQ(message(with_rows(""), &authority(), policy(), ACCOUNT, nullptr), "hunt ammunition catalogue is unavailable");
    // A missing list or one of the wrong type is "unavailable"; lists that exist but hold bad or
    // repeated entries are "invalid".
    EXPECT_EQ(message(json::parse(R"({"inventory": {"items": []}})")), "hunt ammunition inventory is unavailable");
    EXPECT_EQ(message(json::parse(R"({"inventory": {"items": {}, "infos": []}})")), "hunt ammunition inventory is unavailable");
    EXPECT_EQ(message(payload("[" + rifle + "]", R"([{"item_id": 15}, {"item_id": 15}])")), "hunt ammunition inventory is invalid");
    EXPECT_EQ(message(payload("[" + rifle + "]", R"([{"item_id": "15"}])")), "hunt ammunition inventory is invalid");
    // In order: a GUID the rifle already has, a leading zero, one past the 32-bit maximum of
    // 2147483647, no GUID at all, a GUID given as a number, an item ID past the same maximum, and
    // a negative item ID.
    for (const char* row : {R"(, {"guid": "100", "item_id": 15, "units": 1})", R"(, {"guid": "0101", "item_id": 15, "units": 1})",
                            R"(, {"guid": "2147483648", "item_id": 15, "units": 1})", R"(, {"item_id": 15, "units": 1})",
                            R"(, {"guid": 101, "item_id": 15, "units": 1})", R"(, {"guid": "101", "item_id": 2147483648, "units": 1})",
                            R"(, {"guid": "101", "item_guid": "102", "item_id": -1, "units": 1})"}) {
        EXPECT_EQ(message(with_rows(row)), "hunt ammunition inventory is invalid") << row;
    }
    // The units a payload definition shows are carried over to the native one, so a negative count
    // is refused instead of being kept.
    EXPECT_EQ(message(payload("[" + rifle + "]", R"([{"item_id": 15, "units": -2}])")), "hunt ammunition definition is unavailable");
    EXPECT_EQ(message(with_rows(""), &drifted), "hunt ammunition native definition is unavailable");
    EXPECT_EQ(message(with_rows(""), &wounding), "hunt ammunition native definition is unavailable");
    EXPECT_EQ(message(with_rows(""), &units), "hunt ammunition native definition is unavailable");
    EXPECT_EQ(message(with_rows(""), &without_40), "hunt ammunition native definition is unavailable");
    // Captured definitions: one unknown, or an id met twice.
    EXPECT_EQ(message(with_rows(""), nullptr, policy_with({d15})), "hunt ammunition native definition is unavailable");
    EXPECT_EQ(message(with_rows(""), nullptr, policy_with({d15, d15})), "hunt ammunition native definition is unavailable");
    EXPECT_EQ(message(with_rows(R"(, {"guid": "101", "item_id": 15, "units": -1})")), "hunt ammunition units are invalid");
    // Each row is within range on its own, but the total is 2147483647 + 1 = 2147483648, so the
    // limit holds for the sum as well.
    EXPECT_EQ(message(with_rows(R"(, {"guid": "101", "item_id": 15, "units": 2147483647}, {"guid": "102", "item_id": 15, "units": 1})")),
              "hunt ammunition units are invalid");
    EXPECT_EQ(message(with_rows(R"(, {"guid": "101", "item_id": 15, "units": "3"})")), "hunt ammunition units are invalid");
}

}  // namespace
}  // namespace brackmoor::server::launch
