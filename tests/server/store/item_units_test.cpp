// Counted items and the advisory plan of a heartbeat's unit events.
#include "server/store/item_units.hpp"

#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "support/file_helpers.hpp"

namespace {

namespace json = brackmoor::json;
using namespace brackmoor::server::store;
using brackmoor::testing::refusal;
using json::parse;

// 11: 5 units, 12: 0 units, 13: not counted, 14: near the ceiling.
ItemUnitCatalog units() {
    // GUID 14 sits one below 2147483647, so one more unit would fit and two would not. The item ID
    // may be a number, null or absent.
    return ItemUnitCatalog::from_connect(parse(R"({"inventory": {"items": [
        {"guid": "11", "units": 5, "item_id": 1}, {"guid": "12", "units": 0}, {"guid": "13", "units": null},
        {"guid": "14", "units": 2147483646, "item_id": null}]}})"));
}

// The GUID is pasted in as string text, so a malformed one such as "011" reaches the planner
// unchanged. The parent member is always written, empty by default, because a use without it is
// refused for its shape.
json::Value use(const char* guid, int quantity, const char* parent = "") {
    return parse(std::string(R"({"item": ")") + guid + R"(", "event": 6, "quantity": )" + std::to_string(quantity) +
                 R"(, "parent_item": ")" + parent + R"("})");
}

json::Value move(const char* from, const char* to, int quantity) {
    std::string text = std::string(R"({"event": 33, "quantity": )") + std::to_string(quantity) + R"(, "item_from": ")" + from + "\"";
    // A null target leaves the member out altogether instead of writing an empty string, which
    // gives a move that only debits its source.
    if (to != nullptr) text += std::string(R"(, "item_to": ")") + to + "\"";
    return parse(text + "}");
}

// Equal events are not merged: 5 units less 2 leave 3, and less 2 again leave 1. The second
// mutation therefore starts from 3, the result of the first, not from the 5 in the catalogue.
TEST(ItemUnits, IdenticalUsesAreTwoUses) {
    const ItemUnitCatalog c = units();
    const json::Value events(json::Array{use("11", 2), use("11", 2)});
    const auto [plan, reasons] = plan_unit_events_lenient(events, &c);
    EXPECT_TRUE(reasons.empty());
    EXPECT_EQ(plan.final_units.at(11), 1);
    ASSERT_EQ(plan.mutations.size(), 2U);
    EXPECT_EQ(plan.mutations[1], (UnitMutation{6, 11, 3, 1, false}));
    // The strict planner reaches the same total when there is nothing to skip.
    EXPECT_EQ(plan_unit_events(events, &c).final_units.at(11), 1);
}

// Events in one plan build on each other, while each new plan starts again from the catalogue's
// own counts.
TEST(ItemUnits, MovesAndTheirLimits) {
    const ItemUnitCatalog c = units();
    // Three units move from 11 (after a use of 2) to 12; then 11 is empty.
    auto [plan, reasons] = plan_unit_events_lenient(json::Value(json::Array{use("11", 2), move("11", "12", 3)}), &c);
    EXPECT_TRUE(reasons.empty());
    // The use takes 11 from 5 to 3 and the move takes the remaining 3, so 12 goes from 0 to 3.
    EXPECT_EQ(plan.final_units.at(11), 0);
    EXPECT_EQ(plan.final_units.at(12), 3);
    EXPECT_TRUE(plan.zero_sources.contains(11));
    // A move with a target yields two mutations, the source debit and then the target credit.
    // Index 0 is the use, 1 the debit that empties item 11 and 2 the credit to item 12.
    EXPECT_TRUE(plan.mutations[1].removed_locally);
    EXPECT_FALSE(plan.mutations[2].removed_locally);
    // Without a target, only the source is debited.
    std::tie(plan, reasons) = plan_unit_events_lenient(json::Value(json::Array{move("11", nullptr, 1)}), &c);
    // Counted from 5 again, not from the 0 the previous plan ended on.
    EXPECT_EQ(plan.final_units.at(11), 4);
    EXPECT_EQ(plan.mutations.size(), 1U);

    struct Case {
        json::Value event;
        const char* slug;
    };
    // Each event is planned alone, so its slug cannot come from an earlier one. For the capacity
    // case, 2147483646 plus 2 passes the ceiling although the source has enough units; for the
    // insufficient case, 6 is one more than item 11 holds.
    const Case cases[] = {
        {use("11", 1, "11"), "use_parent_equals_source"},
        {use("13", 1), "not_counted"},
        {move("11", "13", 1), "not_counted"},
        {move("11", "14", 2), "target_capacity"},
        {move("11", "11", 1), "move_source_equals_target"},
        {use("11", 6), "insufficient_units"},
        {use("11", 0), "quantity_invalid"},
        {use("99", 1), "unowned_guid"},
        {use("011", 1), "guid_invalid"},
        {parse(R"({"item": "11", "event": 6, "quantity": 1})"), "use_shape"},
        {parse(R"({"event": 33, "quantity": 1})"), "move_shape"},
        {parse(R"({"item": "11", "event": "6", "quantity": 1, "parent_item": ""})"), "discriminator_invalid"},
    };
    for (const Case& k : cases) {
        const auto [skipped, slugs] = plan_unit_events_lenient(json::Value(json::Array{k.event}), &c);
        // Exact equality also shows that a faulty event gives one slug and no follow-up reasons.
        EXPECT_EQ(slugs, std::vector<std::string>{k.slug}) << k.slug;
        // A skipped event changes nothing.
        EXPECT_EQ(skipped.final_units, c.effective_units()) << k.slug;
        EXPECT_TRUE(skipped.mutations.empty());
    }
    // The strict planner throws on the fault that the lenient one reports as target_capacity.
    EXPECT_EQ(refusal<ItemUnitContractError>([&] { plan_unit_events(json::Value(json::Array{move("11", "14", 2)}), &c); }),
              "item-unit target capacity is exceeded");
    // A null discriminator and other events are ignored.
    EXPECT_TRUE(plan_unit_events_lenient(parse(R"([{"event": null}, {"event": 8}, 3])"), &c).second.empty());
}

TEST(ItemUnits, CollectionBoundsAndReasons) {
    const ItemUnitCatalog c = units();
    json::Array many;
    // 1,030 events are six over the limit, and each one is faulty because it moves zero units.
    for (int i = 0; i < 1030; ++i) many.push_back(move("14", "11", 0));
    const auto [plan, reasons] = plan_unit_events_lenient(json::Value(many), &c);
    // The size slug comes first, and the fault shared by all the planned events is listed once.
    EXPECT_EQ(reasons, (std::vector<std::string>{"collection_too_large", "quantity_invalid"}));
    EXPECT_EQ(refusal<ItemUnitContractError>([&] { plan_unit_events(json::Value(many), &c); }),
              "item-unit event collection is too large");
    // Only the first 1,024 are planned: the 1,025th would fail otherwise.
    json::Array tail(1024, parse(R"({"event": 7})"));
    // GUID 99 is not in the catalogue, so planning this event would add unowned_guid to the
    // reasons.
    tail.push_back(use("99", 1));
    EXPECT_EQ(plan_unit_events_lenient(json::Value(tail), &c).second, std::vector<std::string>{"collection_too_large"});
    // At most eight slugs, in first-seen order.
    const json::Value mixed(json::Array{use("11", 1, "11"), use("13", 1), move("11", "14", 2), move("11", "11", 1),
                                        use("11", 6), use("11", 0), use("99", 1), use("011", 1),
                                        parse(R"({"item": "11", "event": 6})"), parse(R"({"event": "6"})")});
    // The ten events have ten different faults. The first eight fill the list, so the slugs for
    // the bad use shape and the bad discriminator are dropped.
    const auto capped = plan_unit_events_lenient(mixed, &c).second;
    EXPECT_EQ(capped.size(), 8U);
    EXPECT_EQ(capped.front(), "use_parent_equals_source");
    EXPECT_EQ(plan_unit_events_lenient(json::Value(), &c).second, std::vector<std::string>{"collection_invalid"});
    // A missing catalogue is reported even though there are no events to plan.
    EXPECT_EQ(plan_unit_events_lenient(json::Value(json::Array{}), nullptr).second,
              std::vector<std::string>{"catalog_invalid"});
    // A fault of the overrides replaces every other slug.
    const UnitOverrides bad{{json::Value(13), json::Value(1)}};
    // Item 13 is not counted, so it cannot be given a count. Without this override the same events
    // give the two slugs seen above.
    EXPECT_EQ(plan_unit_events_lenient(json::Value(many), &c, bad).second, std::vector<std::string>{"overlay_invalid"});
    const UnitOverrides good{{json::Value(11), json::Value(9)}};
    // The override replaces the stored 5; it is not added to it.
    EXPECT_EQ(c.effective_units(good).at(11), 9);
    // A message that matches no known refusal still gets a slug.
    EXPECT_EQ(item_unit_skip_reason(ItemUnitContractError("something else")), "unmodelled");
}

TEST(ItemUnits, CatalogueRefusals) {
    struct Case {
        const char* connect;
        const char* message;
    };
    // The first case lacks the units member, which is refused, whereas an explicit null is
    // accepted and means not counted. The last GUID is one past the largest signed 32-bit value.
    const Case cases[] = {
        {R"({"inventory": {"items": [{"guid": "1", "units": 1}, {"guid": "2"}]}})", "connect inventory unit item is invalid"},
        {R"({"inventory": {"items": []}})", "connect inventory items are unavailable"},
        {R"({"inventory": {"items": [{"guid": "1", "units": -1}]}})", "connect inventory units are invalid"},
        {R"({"inventory": {"items": [{"guid": "1", "units": 1}, {"guid": "1", "units": 1}]}})",
         "connect inventory contains duplicate GUIDs"},
        {R"({"inventory": {"items": [{"guid": "1", "units": 1, "item_id": true}]}})", "connect inventory item ID is invalid"},
        {R"({"inventory": {"items": [{"guid": "2147483648", "units": 1}]}})", "item-unit GUID is invalid"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(refusal<ItemUnitContractError>([&] { ItemUnitCatalog::from_connect(parse(k.connect)); }), k.message);
    }
    const ItemUnitCatalog c = units();
    // GUID 11 is already in the catalogue, and an addition may not replace it.
    EXPECT_EQ(refusal<ItemUnitContractError>([&] { c.with_items({CountedItem{11, 1, std::nullopt}}); }),
              "item-unit additions are invalid");
    EXPECT_EQ(refusal<ItemUnitContractError>([&] { c.with_items({CountedItem{20, -1, std::nullopt}}); }),
              "item-unit additions are invalid");
    // Four items plus the maximum less three come to one over the maximum. The additions are also
    // all identical, yet the count is what gets reported.
    EXPECT_EQ(refusal<ItemUnitContractError>(
                  [&] { c.with_items(std::vector<CountedItem>(ITEM_UNIT_MAX_ITEMS - 3, CountedItem{})); }),
              "connect inventory item count is invalid");
    // The enlarged catalogue is a new object and the original is const. Its size of five includes
    // item 13, which is held although it is not counted.
    const ItemUnitCatalog more = c.with_items({CountedItem{20, 3, 7}});
    EXPECT_EQ(more.item(20).captured_units, 3);
    EXPECT_EQ(more.items().size(), 5U);
}

}  // namespace
