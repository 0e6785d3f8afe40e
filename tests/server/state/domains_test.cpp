// The inventory, world-item, testing-grant and feeder-refill domains.
#include <gtest/gtest.h>

#include <string>

#include "server/state/feeder_refill_domain.hpp"
#include "server/state/inventory_domain.hpp"
#include "server/state/testing_grant_domain.hpp"
#include "state_test_support.hpp"

namespace brackmoor::server::state {
namespace {

using json::Value;
using testing::J;
using testing::message_of;
using testing::Refusal;

// Messages are compared as exact text, so rewording a refusal breaks this test even when the same
// input is still refused. An input otherwise in order with one thing wrong pins a check to its
// message; when adding a case, keep the rest of the document valid, or an earlier check may answer
// instead.
TEST(InventoryDomain, RefusalsInOrder) {
    // An inventory whose only fault is its length: 20,001 entries with distinct GUIDs from 1 up
    // and slot 0, so neither the GUID, slot nor duplicate check has anything to object to. The
    // table below takes big.c_str(), so the text has to be finished before the table is built and
    // left alone afterwards.
    std::string big = R"({"schemaVersion":2,"clonedItems":[],"mapping":[)";
    // The comma goes in front of each entry but the first, which keeps the list valid JSON: i = 1
    // adds {"item_guid":1,"slot_id":0} and i = 2 adds the same form with a leading comma.
    for (int i = 1; i <= 20001; ++i) big += (i > 1 ? "," : "") + std::string(R"({"item_guid":)") + std::to_string(i) + R"(,"slot_id":0})";
    big += "]}";
    // Several rows sit just past a bound or a type: GUID 0 and 2147483648 fall either side of 1 to
    // 2147483647, and slot 65536 is one past 65535. The number 1.0 is refused as a GUID although
    // its value is whole, and true is refused as a schema version. A missing clonedItems is a
    // fault of the whole document's shape, while a missing slot_id is one of the entry's.
    const Refusal cases[] = {
        {R"({"schemaVersion":2,"mapping":[]})", "inventory state has an unsupported shape"},
        {R"({"schemaVersion":3,"mapping":[],"clonedItems":[]})", "inventory state has an unsupported schema version"},
        {R"({"schemaVersion":true,"mapping":[],"clonedItems":[]})", "inventory state has an unsupported schema version"},
        {R"({"schemaVersion":1,"mapping":[],"clonedItems":[]})", "inventory state has an unsupported schema version"},
        {R"({"schemaVersion":2,"mapping":{},"clonedItems":[]})", "inventory mapping has an unsupported shape"},
        {big.c_str(), "inventory mapping has an unsupported shape"},
        {R"({"schemaVersion":2,"mapping":[{"item_guid":1}],"clonedItems":[]})", "inventory mapping entry has an unsupported shape"},
        {R"({"schemaVersion":2,"mapping":[{"item_guid":0,"slot_id":1}],"clonedItems":[]})", "inventory mapping entry has an invalid item GUID"},
        {R"({"schemaVersion":2,"mapping":[{"item_guid":2147483648,"slot_id":1}],"clonedItems":[]})", "inventory mapping entry has an invalid item GUID"},
        {R"({"schemaVersion":2,"mapping":[{"item_guid":1.0,"slot_id":1}],"clonedItems":[]})", "inventory mapping entry has an invalid item GUID"},
        {R"({"schemaVersion":2,"mapping":[{"item_guid":1,"slot_id":65536}],"clonedItems":[]})", "inventory mapping entry has an invalid slot"},
        {R"({"schemaVersion":2,"mapping":[{"item_guid":1,"slot_id":1},{"item_guid":1,"slot_id":2}],"clonedItems":[]})", "inventory mapping contains a duplicate item GUID"},
        {R"({"schemaVersion":2,"mapping":[],"clonedItems":[{}]})", "non-empty cloned inventory items are not supported"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of<InvalidValueError>([&] { normalize_inventory_domain(J(c.input)); }), c.message) << c.input;
    }
    // Bounds that pass, and the legacy allowance of a schema-1 inventory.
    EXPECT_NO_THROW(normalize_inventory_domain(J(R"({"schemaVersion":2,"mapping":[{"item_guid":2147483647,"slot_id":65535}],"clonedItems":[]})")));
    // The GUID is 2^63 - 1, the largest signed 64-bit integer and far beyond what a schema-2
    // mapping accepts.
    const Value wide = J(R"({"schemaVersion":1,"mapping":[{"item_guid":9223372036854775807,"slot_id":0}],"clonedItems":[]})");
    // The flag turns on the legacy GUID range, and the result must equal the input, so the schema
    // version stays 1 and the wide GUID is neither clipped nor rewritten.
    EXPECT_EQ(detail::normalize_inventory(wide, true), wide);
    // Without the flag the same document is refused for its GUID and not for its schema version.
    // This helper therefore lets schema 1 through where normalize_inventory_domain, in the table
    // above, refuses it.
    EXPECT_EQ(message_of<InvalidValueError>([&] { detail::normalize_inventory(wide, false); }),
              "inventory mapping entry has an invalid item GUID");
}

// Slots from world-item patches are carried over into the mapping the client saved, so that the
// two records agree on where an item is. Only the mapping is compared here; the patches are the
// same guid and slot objects the world-item domain takes.
TEST(InventoryDomain, WorldItemSlotsMirrorIntoSavedMapping) {
    const Value saved = J(R"({"schemaVersion":2,"mapping":[{"item_guid":7,"slot_id":1},{"item_guid":8,"slot_id":2}],"clonedItems":[]})");
    struct Case {
        const char* patches;
        const char* mapping;
    };
    // A known GUID has its slot replaced in place, and an unknown one gains an entry: 9 ends up
    // after 8 although its patch comes first. The last two rows must leave the mapping untouched.
    // Slot 23 does so although it is a number the mapping could hold, and a patch without a slot
    // has nothing to mirror.
    const Case cases[] = {
        {R"([{"guid":7,"slot":5}])", R"([{"item_guid":7,"slot_id":5},{"item_guid":8,"slot_id":2}])"},
        {R"([{"guid":9,"slot":4},{"guid":8,"slot":3}])", R"([{"item_guid":7,"slot_id":1},{"item_guid":8,"slot_id":3},{"item_guid":9,"slot_id":4}])"},
        {R"([{"guid":7,"slot":23}])", R"([{"item_guid":7,"slot_id":1},{"item_guid":8,"slot_id":2}])"},
        {R"([{"guid":7,"reserveId":3}])", R"([{"item_guid":7,"slot_id":1},{"item_guid":8,"slot_id":2}])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(inventory_domain_with_world_item_slots(saved, J(c.patches)).at("mapping"), J(c.mapping)) << c.patches;
    }
    // A mapping the client never saved stays empty.
    EXPECT_EQ(inventory_domain_with_world_item_slots(empty_inventory_domain(), J(R"([{"guid":7,"slot":5}])")),
              empty_inventory_domain());
    // An empty patch list is an error here, not a change of nothing, so a caller with no patches
    // must not make the call. Two patches for one GUID are refused as well, rather than letting
    // the later slot 6 win over 5.
    const Refusal refusals[] = {
        {"[]", "world-item inventory slot patches are invalid"},
        {R"([{"slot":5}])", "world-item inventory slot patch is invalid"},
        {R"([{"guid":7,"slot":5},{"guid":7,"slot":6}])", "world-item inventory slot patch is invalid"},
        {R"([{"guid":7,"slot":65536}])", "world-item inventory slot patch is invalid"},
    };
    // Every call starts from the same saved mapping, which is const, so the rows do not depend on
    // their order.
    for (const auto& c : refusals) {
        EXPECT_EQ(message_of<InvalidValueError>([&] { inventory_domain_with_world_item_slots(saved, J(c.input)); }), c.message)
            << c.input;
    }
}

TEST(WorldItemsDomain, NormalisationRefusals) {
    // Wraps the text of an items object in a valid schema-1 document, so a row spells out only the
    // entry under test. Passing "1":{"slot":46} gives
    // {"schemaVersion":1,"items":{"1":{"slot":46}}}.
    auto domain = [](const std::string& items) { return R"({"schemaVersion":1,"items":{)" + items + "}}"; };
    // The rows own their text as std::string because domain() returns a temporary; a plain
    // character pointer into it would dangle once the row was built. Some near neighbours get
    // different messages: "0123" is not canonical, while "2147483648" is canonical but out of
    // range. An entry {} has the wrong shape, while one holding just an empty metadata object has
    // a valid shape but no durable state. The long text is 1 + 512 = 513 characters, and the
    // escapes decode to a tab and to DEL.
    const std::string cases[][2] = {
        {R"({"schemaVersion":1})", "world-item state has an unsupported shape"},
        {R"({"schemaVersion":2,"items":{}})", "world-item state has an unsupported schema version"},
        {R"({"schemaVersion":1,"items":[]})", "world-item state has an unsupported item collection"},
        {domain(R"("0123":{"slot":1})"), "world-item state contains a non-canonical item GUID"},
        {domain(R"("2147483648":{"slot":1})"), "world-item mutation has an invalid item GUID"},
        {domain(R"("1":{})"), "world-item entry has an unsupported shape"},
        {domain(R"("1":{"colour":1})"), "world-item entry has an unsupported shape"},
        {domain(R"("1":{"position":{"x":0,"y":0,"z":0}})"), "world-item orientation vectors must be paired"},
        {domain(R"("1":{"slot":46})"), "world-item mutation has an invalid slot"},
        {domain(R"("1":{"position":{"x":0,"y":0},"direction":{"x":0,"y":0,"z":0}})"), "world-item position has an unsupported shape"},
        {domain(R"("1":{"position":{"x":0,"y":0,"z":2147483648},"direction":{"x":0,"y":0,"z":0}})"), "world-item position has an invalid component"},
        {domain(R"("1":{"position":{"x":0,"y":0,"z":0},"direction":{"x":0.5,"y":0,"z":0}})"), "world-item direction has an invalid component"},
        {domain(R"("1":{"reserveId":0})"), "world-item mutation has an invalid reserve ID"},
        {domain(R"("1":{"metadata":[]})"), "world-item metadata has an unsupported shape"},
        {domain(R"("1":{"metadata":{"a b":1}})"), "world-item metadata contains an invalid key"},
        {domain(R"("1":{"metadata":{"a":9223372036854775808}})"), "world-item metadata integer is out of range"},
        {domain(R"("1":{"metadata":{"a":1000000000000.5}})"), "world-item metadata number is out of range"},
        {domain(R"("1":{"metadata":{"a":"tab\there"}})"), "world-item metadata text is invalid"},
        {domain(R"("1":{"metadata":{"a":"\u007f"}})"), "world-item metadata text is invalid"},
        {domain(R"("1":{"metadata":{"a":"x)" + std::string(512, 'y') + R"("}})"), "world-item metadata text is invalid"},
        {domain(R"("1":{"metadata":{"a":{}}})"), "world-item metadata values must be JSON primitives"},
        {domain(R"("1":{"metadata":{}})"), "world-item entry contains no durable state"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of<InvalidValueError>([&] { normalize_world_items_domain(J(c[0])); }), c[1]) << c[0];
    }
    // Legacy allowance: 2^53 - 1 under a schema-1 grant, one more refused.
    EXPECT_NO_THROW(detail::normalize_world_items(J(domain(R"("9007199254740991":{"slot":1})")), true));
    // The legacy ceiling is narrower here than for the inventory, whose legacy mapping takes GUIDs
    // up to 2^63 - 1. The two flags must not be treated as one shared range.
    EXPECT_EQ(message_of<InvalidValueError>(
                  [&] { detail::normalize_world_items(J(domain(R"("9007199254740992":{"slot":1})")), true); }),
              "world-item mutation has an invalid item GUID");
    // Fixed key order of a normalised entry; item order kept.
    const Value normal = normalize_world_items_domain(J(domain(
        R"("9":{"metadata":{"k":1.5},"reserveId":2,"direction":{"z":1,"y":0,"x":0},"position":{"x":1,"y":2,"z":3},"slot":0},"3":{"slot":1})")));
    std::string keys;
    // The input lists metadata first and slot last, so the expected string can only come from an
    // entry rebuilt in the fixed order. The loop puts a comma after every key, hence the trailing
    // one in the expected text.
    for (const auto& [k, v] : normal.at("items").at("9").as_object()) keys += k + ",";
    EXPECT_EQ(keys, "slot,position,direction,reserveId,metadata,");
    // The input names 9 before 3, so 9 staying first shows that items are not sorted. The
    // feeder-refill domain differs: it does sort its GUIDs.
    EXPECT_EQ(normal.at("items").as_object().members().front().first, "9");
}

// A patch overwrites the fields it names and leaves the others as stored; metadata is merged key
// by key instead of being replaced whole.
TEST(WorldItemsDomain, PatchesAreAbsoluteAndMergeMetadata) {
    // Three patches build on one another. The first creates item 5 in slot 23 with metadata a = 1
    // and b = "x". The second moves it to slot 4 and sets a = 2, leaving b. The third adds only a
    // reserve ID, so position and direction are still those of the first.
    Value d = world_items_domain_with_patches(
        empty_world_items_domain(),
        J(R"([{"guid":5,"slot":23,"position":{"x":1,"y":2,"z":3},"direction":{"x":0,"y":0,"z":1},"metadata":{"a":1,"b":"x"}}])"));
    d = world_items_domain_with_patches(d, J(R"([{"guid":5,"slot":4,"metadata":{"a":2}}])"));
    d = world_items_domain_with_patches(d, J(R"([{"guid":5,"reserveId":7}])"));
    EXPECT_EQ(d.at("items").at("5"),
              J(R"({"slot":4,"position":{"x":1,"y":2,"z":3},"direction":{"x":0,"y":0,"z":1},"reserveId":7,"metadata":{"a":2,"b":"x"}})"));

    // A patch must change something: a bare GUID is refused, and so is an empty metadata object,
    // which would merge no keys. A position without a direction is refused in a patch just as it
    // is in a stored entry.
    const Refusal cases[] = {
        {"[]", "world-item patches have an unsupported shape"},
        {R"([{"slot":1}])", "world-item patch has an unsupported shape"},
        {R"([{"guid":1,"colour":1}])", "world-item patch has an unsupported shape"},
        {R"([{"guid":0,"slot":1}])", "world-item mutation has an invalid item GUID"},
        {R"([{"guid":1,"slot":1},{"guid":1,"slot":2}])", "world-item patches contain a duplicate item GUID"},
        {R"([{"guid":1,"position":{"x":0,"y":0,"z":0}}])", "world-item orientation vectors must be paired"},
        {R"([{"guid":1,"metadata":{}}])", "world-item patch contains no mutation"},
        {R"([{"guid":1}])", "world-item patch contains no mutation"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of<InvalidValueError>([&] { world_items_domain_with_patches(d, J(c.input)); }), c.message) << c.input;
    }
}

// Builds a whole grant document around the given items text. The schema number goes into both the
// document and its inventory, and only schema 2 names a GUID allocator; any other number gets the
// schema-1 form of the inventory. The two digests are 64 repeated characters, which normalisation
// accepts as they stand.
Value grant(int schema, const std::string& items) {
    std::string inventory = schema == 2 ? R"({"schemaVersion":2,"guidAllocator":"positive-signed-int32-sha256-v2","items":)"
                                        : R"({"schemaVersion":1,"items":)";
    return J(R"({"schemaVersion":)" + std::to_string(schema) +
             R"(,"policy":{"schema":"brackmoor-veltane-new-account-testing-policy/v1","policyId":"p1","digestFormat":"sha256-canonical-json-v1","contentSha256":")" +
             std::string(64, 'B') +
             R"("},"catalogue":{"schema":"brackmoor-veltane-testing-grant-catalogue/v1","digestFormat":"sha256-canonical-json-v1","contentSha256":")" +
             std::string(64, 'C') + R"("},"inventory":)" + inventory + items + "}}");
}

TEST(TestingGrantDomain, ShapesAndRefusals) {
    const std::string item = R"({"guid":"11","item_id":3,"metadata":{},"slot":0,"units":null})";
    // The one-item grant that the refusals below are derived from. It must normalise to itself,
    // otherwise a refusal could come from the base document and not from the change made to it.
    const Value good = grant(2, "[" + item + "]");
    EXPECT_EQ(normalize_testing_grant_domain(good), good);
    // Schema 1 keeps the wider GUID range, here 2^53 - 1, while "2147483648" is refused under
    // schema 2 below. A units value of 5 passes as null does, but 0 is refused.
    EXPECT_NO_THROW(normalize_testing_grant_domain(grant(1, R"([{"guid":"9007199254740991","item_id":3,"metadata":{},"slot":0,"units":5}])")));

    // Copies the good grant and replaces one top-level member with parsed JSON, so the base stays
    // intact from row to row.
    auto with = [&](const char* key, const char* value) {
        Value v = good;
        v.as_object().insert_or_assign(key, J(value));
        return v;
    };
    // GUIDs are decimal strings here: the number 7 and the padded "007" are refused as GUIDs,
    // while "2147483648" is well formed but out of range and so counts against the item. The last
    // two rows add a second item to a valid one: the first has a new GUID but the same slot and
    // item id, the second is an exact copy. Both are refused.
    const std::pair<Value, const char*> cases[] = {
        {J("{}"), "testing grant state has an unsupported shape"},
        {with("schemaVersion", "3"), "testing grant state has an unsupported schema version"},
        {with("policy", R"({"schema":"x"})"), "testing grant policy reference is invalid"},
        {with("catalogue", R"({"schema":"other/v1","digestFormat":"sha256-canonical-json-v1","contentSha256":"00"})"),
         "testing grant catalogue reference is invalid"},
        {grant(2, "[]"), "testing grant inventory is invalid"},
        {with("inventory", R"({"schemaVersion":1,"items":[]})"), "testing grant inventory is invalid"},
        {grant(2, R"([{"guid":"1"}])"), "testing grant inventory item is invalid"},
        {grant(2, R"([{"guid":"007","item_id":3,"metadata":{},"slot":0,"units":null}])"), "testing grant inventory GUID is invalid"},
        {grant(2, R"([{"guid":7,"item_id":3,"metadata":{},"slot":0,"units":null}])"), "testing grant inventory GUID is invalid"},
        {grant(2, R"([{"guid":"2147483648","item_id":3,"metadata":{},"slot":0,"units":null}])"), "testing grant inventory item is invalid"},
        {grant(2, R"([{"guid":"1","item_id":3,"metadata":{"a":1},"slot":0,"units":null}])"), "testing grant inventory item is invalid"},
        {grant(2, R"([{"guid":"1","item_id":3,"metadata":{},"slot":0,"units":0}])"), "testing grant inventory item is invalid"},
        {grant(2, "[" + item + R"(,{"guid":"12","item_id":3,"metadata":{},"slot":0,"units":null}])"), "testing grant inventory item is invalid"},
        {grant(2, "[" + item + "," + item + "]"), "testing grant inventory item is invalid"},
    };
    for (const auto& [value, message] : cases) {
        EXPECT_EQ(message_of<InvalidValueError>([&] { normalize_testing_grant_domain(value); }), message) << message;
    }
}

// A refill of feeder 100 (capacity 50) from source 200, which started with 40 units. Callers vary
// only the amount the feeder should end at and the units taken to get there, so tests can chain
// fills on one feeder and source.
FeederRefill fill(std::int64_t target, std::int64_t quantity) {
    return {.feeder_guid = 100, .feeder_item_id = 50, .source_guid = 200, .source_item_id = 60, .source_baseline = 40,
            .target_baseline = 0, .target_amount = target, .quantity = quantity, .capacity = 50};
}

TEST(FeederRefillDomain, FillsConvergeOnTheAbsoluteTarget) {
    // Starting from nothing, the feeder is recorded at 10 and the source at 40 - 10 = 30
    // remaining. The baseline of 40 is kept beside it, so that a later refill can be checked
    // against it.
    auto first = domain_with_refill(empty_feeder_refills_domain(), fill(10, 10));
    ASSERT_TRUE(first.changed);
    EXPECT_EQ(first.domain, J(R"({"schemaVersion":1,"feeders":{"100":{"itemId":50,"baitAmount":10}},"sources":{"200":{"itemId":60,"baseline":40,"remaining":30}}})"));
    EXPECT_FALSE(domain_with_refill(first.domain, fill(10, 10)).changed);  // replay
    EXPECT_FALSE(domain_with_refill(first.domain, fill(10, 5)).changed);   // target already reached
    // The feeder holds 10 and the fill adds 10, which matches the target of 20, so the source
    // drops from 30 to 20. The target is the full amount, not an increment, which is what lets a
    // repeated request be recognised.
    const auto second = domain_with_refill(first.domain, fill(20, 10));
    EXPECT_TRUE(second.changed);
    EXPECT_EQ(second.domain.at("sources").at("200").at("remaining"), Value(20));

    // Tries a refill against the state after the first fill: 10 in the feeder and 30 left in the
    // source. The refusals below depend on those two numbers.
    auto bad = [&](FeederRefill f) {
        return message_of<FeederRefillDomainError>([&] { domain_with_refill(first.domain, f); });
    };
    // The altered refills start from fill(20, 10), which was just accepted on this same state, so
    // the one field changed in each is what causes its refusal.
    FeederRefill other_feeder_item = fill(20, 10);
    other_feeder_item.feeder_item_id = 51;
    FeederRefill other_baseline = fill(20, 10);
    other_baseline.source_baseline = 41;
    FeederRefill zero_guid = fill(20, 10);
    zero_guid.source_guid = 0;
    FeederRefill zero_quantity = fill(20, 10);
    zero_quantity.quantity = 0;
    // The feeder's 10 plus a quantity of 10 makes 20, not the 25 asked for.
    EXPECT_EQ(bad(fill(25, 10)), "feeder refill target delta is inconsistent");
    // The quantity is 41 so that 10 + 41 = 51 agrees with the target; only the capacity of 50 is
    // then exceeded.
    EXPECT_EQ(bad(fill(51, 41)), "feeder refill exceeds target capacity");
    EXPECT_EQ(bad(other_feeder_item), "feeder refill target identity changed");
    EXPECT_EQ(bad(other_baseline), "feeder refill source identity changed");
    EXPECT_EQ(bad(zero_guid), "feeder refill GUID is invalid");
    EXPECT_EQ(bad(zero_quantity), "feeder refill integer is invalid");
    // Here 10 + 40 = 50 is consistent and just fits the capacity, which leaves the source as the
    // only obstacle: it has 30 units, not 40.
    FeederRefill drain = fill(50, 40);
    EXPECT_EQ(bad(drain), "feeder refill source has insufficient units");
}

TEST(FeederRefillDomain, NormalisationRefusalsAndOrder) {
    // Feeders given as a list are answered with the bounds message, the same one as for too many
    // entries. A baseline must be at least 1, and what remains may not exceed it: 3 of 2 is
    // refused.
    const Refusal cases[] = {
        {R"({"schemaVersion":1,"feeders":{}})", "feeder refill state has an unsupported shape"},
        {R"({"schemaVersion":2,"feeders":{},"sources":{}})", "feeder refill state has an unsupported schema version"},
        {R"({"schemaVersion":1,"feeders":[],"sources":{}})", "feeder refill state exceeds safe bounds"},
        {R"({"schemaVersion":1,"feeders":{"01":{"itemId":1,"baitAmount":1}},"sources":{}})", "feeder refill GUID is invalid"},
        {R"({"schemaVersion":1,"feeders":{"2147483648":{"itemId":1,"baitAmount":1}},"sources":{}})", "feeder refill GUID is invalid"},
        {R"({"schemaVersion":1,"feeders":{"1":{"itemId":1}},"sources":{}})", "feeder refill target is invalid"},
        {R"({"schemaVersion":1,"feeders":{"1":{"itemId":1,"baitAmount":-1}},"sources":{}})", "feeder refill integer is invalid"},
        {R"({"schemaVersion":1,"feeders":{},"sources":{"1":{"itemId":1,"baseline":1}}})", "feeder refill source is invalid"},
        {R"({"schemaVersion":1,"feeders":{},"sources":{"1":{"itemId":1,"baseline":0,"remaining":0}}})", "feeder refill integer is invalid"},
        {R"({"schemaVersion":1,"feeders":{},"sources":{"1":{"itemId":1,"baseline":2,"remaining":3}}})", "feeder refill source exceeds its baseline"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of<FeederRefillDomainError>([&] { normalize_feeder_refills_domain(J(c.input)); }), c.message) << c.input;
    }
    // Each of the 257 feeders is valid and has its own GUID, so the number of them is the only
    // thing left to refuse.
    std::string many = R"({"schemaVersion":1,"sources":{},"feeders":{)";
    for (int i = 1; i <= 257; ++i) many += (i > 1 ? "," : "") + ("\"" + std::to_string(i) + R"(":{"itemId":1,"baitAmount":1})");
    many += "}}";
    EXPECT_EQ(message_of<FeederRefillDomainError>([&] { normalize_feeder_refills_domain(J(many)); }),
              "feeder refill state exceeds safe bounds");
    // GUIDs are ordered as numbers. Ordered as text, "10" would come before "9" and the expected
    // first key would be wrong.
    const Value sorted = normalize_feeder_refills_domain(
        J(R"({"schemaVersion":1,"feeders":{"10":{"itemId":1,"baitAmount":1},"9":{"itemId":1,"baitAmount":1}},"sources":{}})"));
    EXPECT_EQ(sorted.at("feeders").as_object().members().front().first, "9");
}

TEST(FeederRefillDomain, Overlays) {
    // Source 200 drained to 0, source 201 partly used; feeder 100 filled.
    const Value domain = J(R"({"schemaVersion":1,"feeders":{"100":{"itemId":50,"baitAmount":10}},"sources":{"200":{"itemId":60,"baseline":10,"remaining":0},"201":{"itemId":60,"baseline":10,"remaining":7}}})");
    Value connect = J(R"({"inventory":{"items":[{"guid":"100","item_id":50,"metadata":{"bait_amount":0}},{"guid":"200","item_id":60,"units":10},{"guid":"201","item_id":60,"units":10},{"guid":"300","item_id":1}]}})");
    // The overlay edits the payload in place. Source 200 has nothing remaining, so its item
    // disappears from the list altogether; 201 shows 7 units, feeder 100 shows its bait, and item
    // 300, which the domain does not know, is untouched.
    apply_feeder_refills_to_connect(connect, domain);
    EXPECT_EQ(connect, J(R"({"inventory":{"items":[{"guid":"100","item_id":50,"metadata":{"bait_amount":10}},{"guid":"201","item_id":60,"units":7},{"guid":"300","item_id":1}]}})"));

    // In this payload items are grouped by item id as a pair, the number of items and their total
    // units, so two sources of item 60 with 10 units each appear as [2,20].
    Value me = J(R"({"items":{"60":[2,20],"50":[1]},"worlditems":[{"id":100,"item_id":50,"metadata":{}},{"id":"7","item_id":50,"metadata":{}}]})");
    apply_feeder_refills_to_me(me, domain);
    apply_feeder_refills_to_worlditems(me, domain);
    // Source 200 used 10 units and 201 used 3, so 20 - 13 = 7 units are left, and the drained
    // source takes the count from 2 to 1.
    EXPECT_EQ(me.at("items").at("60"), J("[1,7]"));
    EXPECT_EQ(me.at("worlditems"), J(R"([{"id":100,"item_id":50,"metadata":{"bait_amount":10}},{"id":"7","item_id":50,"metadata":{}}])"));

    // The three overlays share one signature, so a function pointer lets a single table cover them
    // all.
    struct Case {
        const char* payload;
        void (*apply)(Value&, const Value&);
        const char* message;
    };
    // All rows run against the domain above, so a connect payload must contain feeder 100 and give
    // a source the item id on record: 61 in place of 60 makes it unavailable. For the totals,
    // [2,12] fails because 13 units were used, and [0,20] because the drained source cannot be
    // taken from a count of 0. A missing entry for item 60 is refused too, not skipped.
    const Case cases[] = {
        {R"({"inventory":{}})", apply_feeder_refills_to_connect, "connect inventory is unavailable"},
        {R"({"inventory":{"items":[1]}})", apply_feeder_refills_to_connect, "connect inventory item is invalid"},
        {R"({"inventory":{"items":[{"guid":5}]}})", apply_feeder_refills_to_connect, "feeder refill GUID is invalid"},
        {R"({"inventory":{"items":[{"guid":"5"},{"guid":"5"}]}})", apply_feeder_refills_to_connect, "connect inventory GUID is duplicated"},
        {R"({"inventory":{"items":[{"guid":"200","item_id":60,"units":10},{"guid":"201","item_id":60,"units":10}]}})",
         apply_feeder_refills_to_connect, "feeder refill target is unavailable"},
        {R"({"inventory":{"items":[{"guid":"100","item_id":50}]}})", apply_feeder_refills_to_connect, "feeder refill metadata is unavailable"},
        {R"({"inventory":{"items":[{"guid":"100","item_id":50,"metadata":{}},{"guid":"200","item_id":61,"units":1}]}})",
         apply_feeder_refills_to_connect, "feeder refill source is unavailable"},
        {R"({"items":[]})", apply_feeder_refills_to_me, "Me/me items are unavailable"},
        {R"({"items":{"60":[0,20]}})", apply_feeder_refills_to_me, "Me/me feeder source is inconsistent"},
        {R"({"items":{"60":[2,12]}})", apply_feeder_refills_to_me, "Me/me feeder source is inconsistent"},
        {R"({"items":{}})", apply_feeder_refills_to_me, "Me/me feeder source is inconsistent"},
        {R"({"worlditems":{}})", apply_feeder_refills_to_worlditems, "Me/me world items are unavailable"},
        {R"({"worlditems":[{"id":100,"item_id":50,"metadata":null}]})", apply_feeder_refills_to_worlditems, "Me/me feeder metadata is unavailable"},
    };
    for (const auto& c : cases) {
        // Parsed anew for every row because the overlays take the payload by mutable reference.
        Value payload = J(c.payload);
        EXPECT_EQ(message_of<FeederRefillDomainError>([&] { c.apply(payload, domain); }), c.message) << c.payload;
    }
}

}  // namespace
}  // namespace brackmoor::server::state
