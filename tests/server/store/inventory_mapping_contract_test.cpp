// A submitted equipment mapping normalised against the projected connect
// inventory, and a stored mapping projected onto connect.
#include "server/store/inventory_mapping_contract.hpp"

#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "world_item_fixtures.hpp"

namespace {

namespace json = brackmoor::json;
using namespace brackmoor::server::store;
using json::parse;
namespace world = brackmoor::testing::world;

// A second rifle (2102) and a feeder placed in the world are added to the
// fixture: 7008 rifle B in slot 0, 7009 a feeder at slot 23.
json::Value connect() {
    json::Value c = world::connect();
    auto& infos = c.at("inventory").at("infos").as_array();
    infos.push_back(parse(R"({"item_id": 2102, "define": "RIFLE_B", "client_type": 1, "cat": 1,
        "allowedSlots": [0, 2, 3], "fitItems": []})"));
    infos.push_back(parse(R"({"item_id": 198, "define": "BROADCAST_FEEDER_01", "client_type": 12, "cat": 0, "type": null,
        "allowedSlots": [0, 1, 17, 23, 32, 43, 45], "fitItems": []})"));
    auto& items = c.at("inventory").at("items").as_array();
    items.push_back(parse(R"({"guid": "7008", "item_id": 2102, "slot": 0})"));
    items.push_back(parse(R"({"guid": "7009", "item_id": 198, "slot": 23})"));
    items.push_back(parse(R"({"guid": "7010", "item_id": 198, "slot": 0})"));
    return c;
}

struct Outcome {
    std::string reason;  // "accepted" when normalised
    json::Value mapping;
};

Outcome normalise(const std::string& mapping, const json::Value& payload = connect()) {
    try {
        return {"accepted", normalize_inventory_mapping(parse(mapping), payload)};
    } catch (const InventoryMappingContractError& e) {
        return {e.reason_code(), json::Value()};
    }
}

// The mapping as guid -> slot.
std::map<std::int64_t, std::int64_t> slots(const json::Value& mapping) {
    std::map<std::int64_t, std::int64_t> out;
    for (const json::Value& e : mapping.as_array()) out[e.at("item_guid").as_int64()] = e.at("slot_id").as_int64();
    return out;
}

TEST(InventoryMappingContract, OmittedRowsAreAppendedAtTheirSlots) {
    const Outcome empty = normalise("[]");
    ASSERT_EQ(empty.reason, "accepted");
    // Placed world items (7001, 7009) and the dog GPS boost (7007) are not mappable.
    EXPECT_EQ(empty.mapping, parse(R"([{"item_guid": 7002, "slot_id": 0}, {"item_guid": 7003, "slot_id": 0},
        {"item_guid": 7004, "slot_id": 2}, {"item_guid": 7005, "slot_id": 4}, {"item_guid": 7006, "slot_id": 5},
        {"item_guid": 7008, "slot_id": 0}, {"item_guid": 7010, "slot_id": 0}])"));
}

TEST(InventoryMappingContract, CollisionsAndDependants) {
    // Two rifles of different items in slot 2: the later submitted one keeps it.
    EXPECT_EQ(slots(normalise(R"([{"item_guid": 7008, "slot_id": 2}, {"item_guid": 7004, "slot_id": 2}])").mapping).at(7008), 0);
    // A submitted entry beats the appended row of another item.
    const auto submitted = slots(normalise(R"([{"item_guid": 7008, "slot_id": 2}])").mapping);
    EXPECT_EQ(submitted.at(7008), 2);
    EXPECT_EQ(submitted.at(7004), 0);
    // The rifle's scope and ammunition follow it to slot 0.
    const auto unequipped = slots(normalise(R"([{"item_guid": 7004, "slot_id": 0}])").mapping);
    EXPECT_EQ(unequipped.at(7005), 0);
    EXPECT_EQ(unequipped.at(7006), 0);
    // Two instances of one item share an exclusive slot.
    json::Value twice = connect();
    twice.at("inventory").at("items").as_array().push_back(parse(R"({"guid": "7011", "item_id": 2101, "slot": 2})"));
    const auto both = slots(normalise("[]", twice).mapping);
    EXPECT_EQ(both.at(7004), 2);
    EXPECT_EQ(both.at(7011), 2);
    // Fit stated by the weapon only.
    json::Value one_sided = connect();
    one_sided.at("inventory").at("infos").at(std::size_t(3)).at("fitItems") = parse("[]");
    EXPECT_EQ(normalise("[]", one_sided).reason, "dependency_authority");
    // Slot 0 is accepted whatever the allowed slots.
    EXPECT_EQ(normalise(R"([{"item_guid": 7002, "slot_id": 0}])").reason, "accepted");
}

TEST(InventoryMappingContract, Refusals) {
    struct Case {
        const char* mapping;
        const char* reason;
    };
    const Case cases[] = {
        {R"({})", "request_shape"},
        {R"([{"item_guid": 7002}])", "entry_shape"},
        {R"([{"item_guid": 7002, "slot_id": 0, "x": 1}])", "entry_shape"},
        {R"([{"item_guid": "7002", "slot_id": 0}])", "guid_shape"},
        {R"([{"item_guid": 0, "slot_id": 0}])", "guid_shape"},
        {R"([{"item_guid": 7002, "slot_id": 0}, {"item_guid": 7002, "slot_id": 0}])", "duplicate_guid"},
        {R"([{"item_guid": 7002, "slot_id": 65536}])", "slot_shape"},
        {R"([{"item_guid": 7002, "slot_id": true}])", "slot_shape"},
        {R"([{"item_guid": 7007, "slot_id": 0}])", "unknown_instance"},
        {R"([{"item_guid": 7009, "slot_id": 0}])", "unknown_instance"},
        {R"([{"item_guid": 9, "slot_id": 0}])", "unknown_instance"},
        {R"([{"item_guid": 7004, "slot_id": 4}])", "illegal_slot"},
        {R"([{"item_guid": 7010, "slot_id": 23}])", "world_placement"},
    };
    for (const Case& k : cases) EXPECT_EQ(normalise(k.mapping).reason, k.reason) << k.mapping;
    try {
        normalize_inventory_mapping(parse(R"([{"item_guid": 7002, "slot_id": 0}, {"item_guid": 7004, "slot_id": 4}])"),
                                    connect());
        FAIL();
    } catch (const InventoryMappingContractError& e) {
        EXPECT_STREQ(e.what(), "inventory mapping is invalid");
        EXPECT_EQ(e.submitted_count(), 2);
        EXPECT_EQ(e.authority_count(), 7);
        EXPECT_TRUE(e.missing_client_types().empty());
    }
    json::Value broken = connect();
    broken.at("inventory").at("infos").at(std::size_t(0)).at("item_id") = -1;
    try {
        normalize_inventory_mapping(parse("[]"), broken);
        FAIL();
    } catch (const InventoryMappingContractError& e) {
        EXPECT_STREQ(e.what(), "inventory authority is invalid");
        EXPECT_EQ(e.reason_code(), "invalid");
        EXPECT_FALSE(e.submitted_count());
    }
}

TEST(InventoryMappingContract, ApplyToConnect) {
    auto slot_of = [](const json::Value& c, std::size_t i) {
        const json::Value& row = c.at("inventory").at("items").at(i);
        return row.find("slot_id") != nullptr ? row.at("slot_id") : row.at("slot");
    };
    // Never saved: nothing changes.
    json::Value c = connect();
    apply_inventory_mapping_to_connect(parse("[]"), c);
    EXPECT_EQ(c, connect());
    // A mapping naming only a vanished GUID leaves every movable row at 0;
    // placed and non-movable rows keep theirs.
    apply_inventory_mapping_to_connect(parse(R"([{"item_guid": 99, "slot_id": 2}])"), c);
    EXPECT_EQ(slot_of(c, 3), json::Value(0));
    EXPECT_EQ(slot_of(c, 0), json::Value(23));
    EXPECT_EQ(slot_of(c, 8), json::Value(23));
    // A row keyed item_guid with slot_id is updated in slot_id.
    c = connect();
    c.at("inventory").at("items").at(std::size_t(3)) = parse(R"({"item_guid": "7004", "item_id": 2101, "slot_id": 0})");
    apply_inventory_mapping_to_connect(parse(R"([{"item_guid": 7004, "slot_id": 3}])"), c);
    EXPECT_EQ(c.at("inventory").at("items").at(std::size_t(3)), parse(R"({"item_guid": "7004", "item_id": 2101, "slot_id": 3})"));
    // A malformed definition: only the named GUIDs change.
    c = connect();
    c.at("inventory").at("infos").at(std::size_t(0)).at("cat") = "x";
    apply_inventory_mapping_to_connect(parse(R"([{"item_guid": 7004, "slot_id": 3}])"), c);
    EXPECT_EQ(slot_of(c, 3), json::Value(3));
    EXPECT_EQ(slot_of(c, 4), json::Value(4));
    EXPECT_THROW(apply_inventory_mapping_to_connect(parse(R"([{"item_guid": 7004}])"), c), InventoryMappingContractError);
}

}  // namespace
