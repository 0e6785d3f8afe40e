// Heartbeat updates 10 and 15: their bytes against python3's json.dumps of
// the same members in the documented key orders, and every refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "purchase_fixtures.hpp"
#include "server/store/purchase_push.hpp"

namespace brackmoor::server::store {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Built on first use and then shared. The tests pass its address to the builders and keep it in
// case tables, so it has to be one object returned by reference; a copy returned by value would
// leave no lasting address.
const PurchaseCatalog& catalog() {
    static const PurchaseCatalog c = brackmoor::testing::purchase_test_catalog();
    return c;
}

// Same single-instance rule as catalog(): the address goes into calls and into Case rows. Tests
// that need a different authority construct their own instead of changing this one.
const NativeInventoryDefinitionAuthority& authority() {
    static const NativeInventoryDefinitionAuthority a = brackmoor::testing::purchase_test_authority();
    return a;
}

// Each pair is item id first, guid second. Order and repeats are kept, because the tests count on
// both. Only integers can be made this way; cases with a text id or guid write the GrantedInstance
// by hand.
std::vector<GrantedInstance> grants_of(const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) {
    std::vector<GrantedInstance> out;
    for (const auto& [item, guid] : pairs) out.push_back({Value(item), Value(guid)});
    return out;
}

template <typename F>
std::string refusal(F&& f) {
    try {
        f();
    } catch (const PurchasePushError& e) {
        return e.what();
    }
    return "<none>";
}

// Python rebuilds each object in the documented order from the members the
// builder wrote and dumps it: equal bytes mean equal orders, members and
// number forms. Ammunition keeps the authority's keys, ascending.
TEST(PurchasePush, BatchAndWalletBytesEqualPythonJsonDumps) {
    // Item 15 is granted twice, at indexes 1 and 8, with guids 12 and 19. That repeat is what
    // separates the list of instances from the list of definitions further down.
    const std::vector<std::pair<std::int64_t, std::int64_t>> pairs = {
        {12, 11}, {15, 12}, {956, 13}, {71, 14}, {70, 15}, {60, 16}, {198, 17}, {83, 18}, {15, 19}, {80, 20}};
    // The key is a guid, not an item id. 19 is the guid of the second grant of item 15, so
    // items[8] gets 30 units while items[1], the same item under guid 12, keeps 20.
    const std::map<std::int64_t, std::int64_t> overrides = {{19, 30}};
    const Value batch = build_inventory_grant_update_batch(&catalog(), grants_of(pairs), &overrides, &authority());
    std::string input = json::to_answer_json(batch) + "\n";
    // The amounts cover the number forms that can differ between two JSON writers: an integer that
    // must come out as 1000.0, a zero that keeps its fraction, a negative fraction, and 1e16,
    // where Python changes to exponent form and prints 1e+16.
    for (const Value& wallet : {build_wallet_update("em", Value(1000)), build_wallet_update("gm", Value(0.0)),
                                build_wallet_update("em", Value(-12.25)), build_wallet_update("em", Value(1e16))}) {
        input += json::to_answer_json(wallet) + "\n";
    }
    // ordered() asserts that the member sets are equal before it reorders, so a missing or extra
    // member stops the script instead of being dropped silently. UPPER is CLOTHING with arm_type
    // placed directly after client_type. ensure_ascii=False keeps the emoji in an item name as raw
    // UTF-8, and float() turns a whole amount into 1000.0.
    const std::string script = R"(import json, sys
INFO = ["allowedSlots", "group", "name", "weight", "description", "fitItems", "usesCombinationSlots", "cat", "units",
        "client_type", "item_id", "capacity", "allowedCombinationSlots", "type", "image", "variationName", "define"]
CLOTHING = [k for k in INFO if k != "usesCombinationSlots"]
UPPER = CLOTHING[:CLOTHING.index("client_type") + 1] + ["arm_type"] + CLOTHING[CLOTHING.index("client_type") + 1:]
CALLER = sorted(CLOTHING + ["attracts_prey"])
INSTANCE = ["item_id", "slot", "guid", "metadata", "units"]
def ordered(d, keys):
    assert sorted(d) == sorted(keys), (sorted(d), keys)
    return {k: d[k] for k in keys}
def info(d):
    ct = d["client_type"]
    if d["cat"] == 3: keys = sorted(d)
    elif ct == 43: keys = CALLER
    elif 8 <= ct <= 11: keys = CLOTHING
    elif ct == 7: keys = UPPER
    else: keys = INFO
    return ordered(d, keys)
dump = lambda d: json.dumps(d, separators=(",", ":"), ensure_ascii=False)
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
b = json.loads(lines[0])
inner = ordered(b["items"], ["items", "infos"])
print(dump(ordered({"items": {"items": [ordered(i, INSTANCE) for i in inner["items"]],
                              "infos": [info(d) for d in inner["infos"]]}, "update": b["update"]}, ["items", "update"])))
for line in lines[1:]:
    w = json.loads(line)
    print(dump(ordered({"amount": float(w["amount"]), "type": w["type"], "update": 15}, ["amount", "type", "update"])))
)";
    // One line comes back per input line: the batch first, then the four wallets, which makes
    // five. The count is asserted because the lines are indexed next.
    const auto lines = brackmoor::testing::run_python(script, input);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], json::to_answer_json(batch));
    EXPECT_EQ(lines[1], R"({"amount":1000.0,"type":"em","update":15})");
    // Every wallet line as the builder wrote it.
    std::size_t pos = input.find('\n') + 1;
    // pos starts just behind the batch line and moves one newline at a time, so input line i is
    // compared with Python's line i. The comparison uses the bytes sent to Python, not a second
    // serialisation.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t end = input.find('\n', pos);
        EXPECT_EQ(input.substr(pos, end - pos), lines[i]);
        pos = end + 1;
    }

    // The repeated 15 comes at index 8, so both lists line up for indexes 0 to 7: index 5 is item
    // 60 in each. After that they part, and item 80 is items[9] but infos[8].
    const Array& infos = batch.at("items").at("infos").as_array();
    const Array& items = batch.at("items").at("items").as_array();
    ASSERT_EQ(items.size(), pairs.size());
    ASSERT_EQ(infos.size(), pairs.size() - 1);  // ammunition 15 twice, one definition
    // Ammunition is passed on exactly as the authority defines it, while the caller add-on comes
    // from the catalogue's connect_info.
    EXPECT_EQ(infos[1], authority().definition(Value(15)));
    EXPECT_EQ(infos[2], catalog().connect_info(Value(956)));
    // The ordinary definition: catalogue values, no combination slots, -2
    // for an item that is not counted (its instance keeps null).
    EXPECT_EQ(json::to_answer_json(infos[5]),
              R"({"allowedSlots":[],"group":0,"name":"Scope 🦌","weight":0,"description":"","fitItems":[],)"
              R"("usesCombinationSlots":false,"cat":2,"units":-2,"client_type":2,"item_id":60,"capacity":0,)"
              R"("allowedCombinationSlots":[],"type":2,"image":"","variationName":"Matte","define":"SCOPE_A"})");
    // The guid was granted as the integer 16 and is written as the text "16". An uncounted item
    // has null units here, although its definition says -2.
    EXPECT_EQ(json::to_answer_json(items[5]), R"({"item_id":60,"slot":0,"guid":"16","metadata":{},"units":null})");
    // The feeder's pushed instance has no bait metadata; the override wins.
    EXPECT_EQ(items[6].at("metadata"), Value(Object{}));
    EXPECT_EQ(items[8].at("units"), Value(30));
    EXPECT_EQ(items[1].at("units"), Value(20));
}

// Item 60 is granted under guids 5 and 9 with 83 between them. Both instances stay in grant order,
// and the definition appears once, at the place of the first grant. No authority is passed, since
// neither item is a weapon or ammunition.
TEST(PurchasePush, BatchesKeepGrantOrderAndOneDefinitionPerItem) {
    const Value batch = build_inventory_grant_update_batch(&catalog(), grants_of({{60, 5}, {83, 7}, {60, 9}}));
    std::string instances;
    for (const Value& i : batch.at("items").at("items").as_array()) instances += i.at("item_id").integer_text() + ":" + i.at("guid").as_string() + " ";
    EXPECT_EQ(instances, "60:5 83:7 60:9 ");
    std::string infos;
    for (const Value& i : batch.at("items").at("infos").as_array()) infos += i.at("item_id").integer_text() + " ";
    EXPECT_EQ(infos, "60 83 ");
    // The single-grant builder returns the same nested shape as the batch, with one instance in
    // it.
    EXPECT_EQ(build_inventory_grant_update(&catalog(), Value(83), Value(7)).at("items").at("items").as_array().size(), 1u);
}

// One bad member has to fail the whole call, with no partial batch returned. The sentences are
// compared exactly, so a refusal raised by the wrong check also fails the test.
TEST(PurchasePush, AnyDoubtRefusesTheWholeBatch) {
    // Overrides must name a guid that is in the batch. The cases grant guid 5, so 99 is a stray;
    // the second map has the right guid with a negative count, and the third uses 0, which is no
    // valid guid.
    const std::map<std::int64_t, std::int64_t> stray = {{99, 30}};
    const std::map<std::int64_t, std::int64_t> negative = {{5, -1}};
    const std::map<std::int64_t, std::int64_t> zero_guid = {{0, 1}};
    // One key is removed and another added, so the definition is refused for which members it has
    // and not merely for how many.
    Object short_weapon = authority().definition(Value(12)).as_object();
    short_weapon.erase("usesCombinationSlots");
    short_weapon.insert_or_assign("extra", 1);
    const NativeInventoryDefinitionAuthority drifted = brackmoor::testing::purchase_test_authority({{12, Value(short_weapon)}});
    // This authority exists but holds nothing for item 15. The refusal therefore speaks of the
    // definition, while a null authority gives the sentence about the authority itself.
    const NativeInventoryDefinitionAuthority no_ammo(std::string(64, 'A'), std::string(64, 'B'), {12}, {}, {});

    // The defaults let most rows give only a sentence and grants. A null native is itself a tested
    // condition, so rows meant to fail at a later check on weapons or ammunition must set it.
    struct Case {
        const char* sentence;
        std::vector<GrantedInstance> grants;
        const std::map<std::int64_t, std::int64_t>* overrides = nullptr;
        const NativeInventoryDefinitionAuthority* native = nullptr;
        const PurchaseCatalog* catalogue = &catalog();
    };
    // Guid 2147483648 is one more than a signed 32-bit integer can hold. Text such as "5" or "60"
    // is refused, not converted. In the row granting 60 and 12, the ordinary item would pass
    // alone, but the weapon without an authority refuses both.
    const std::vector<Case> cases = {
        {"purchase catalog is unavailable", grants_of({{60, 5}}), nullptr, nullptr, nullptr},
        {"purchase grant batch is invalid", {}},
        {"granted item guid is invalid", grants_of({{60, 0}})},
        {"granted item guid is invalid", {{Value(60), Value("5")}}},
        {"granted item guid is invalid", grants_of({{60, 2147483648}})},
        {"granted item id is invalid", {{Value("60"), Value(5)}}},
        {"granted item id is invalid", grants_of({{-1, 5}})},
        {"granted item is not in the catalog", grants_of({{999, 5}})},
        {"purchase grant unit overrides are invalid", grants_of({{15, 5}}), &stray, &authority()},
        {"purchase grant unit overrides are invalid", grants_of({{15, 5}}), &negative, &authority()},
        {"purchase grant unit overrides are invalid", grants_of({{15, 5}}), &zero_guid, &authority()},
        {"native weapon/ammunition definition authority is unavailable", grants_of({{60, 5}, {12, 6}})},
        {"native weapon/ammunition definition authority is unavailable", grants_of({{15, 6}})},
        {"native weapon/ammunition definition is unavailable", grants_of({{15, 6}}), nullptr, &no_ammo},
        {"native weapon definition ABI is invalid", grants_of({{12, 6}}), nullptr, &drifted},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusal([&] { build_inventory_grant_update_batch(c.catalogue, c.grants, c.overrides, c.native); }),
                  c.sentence);
    }

    // Catalogue rows assembled directly can drift where a seed cannot.
    PurchaseItem jacket = catalog().get(Value(70));
    // jacket is a copy, so clearing its field leaves the shared catalogue unchanged for other
    // tests. The same holds for caller below.
    jacket.arm_type.reset();
    PurchaseItem caller = catalog().get(Value(956));
    caller.attracts_prey.reset();
    const PurchaseCatalog drifted_catalog({{70, jacket}, {956, caller}}, {});
    EXPECT_EQ(refusal([&] { build_inventory_grant_update_batch(&drifted_catalog, grants_of({{70, 5}})); }),
              "upper-body arm type is unavailable");
    EXPECT_EQ(refusal([&] { build_inventory_grant_update_batch(&drifted_catalog, grants_of({{956, 5}})); }),
              "electronic-caller add-on definition key order drifted");

    // The checks have separate sentences: currency, then type, then finiteness. A boolean or a
    // text "1" is not taken as a number, while infinity is a number but has no JSON form.
    EXPECT_EQ(refusal([] { build_wallet_update("xp", Value(1.0)); }), "wallet currency is invalid");
    EXPECT_EQ(refusal([] { build_wallet_update("em", Value(true)); }), "wallet amount is invalid");
    EXPECT_EQ(refusal([] { build_wallet_update("em", Value("1")); }), "wallet amount is invalid");
    EXPECT_EQ(refusal([] { build_wallet_update("gm", Value(std::numeric_limits<double>::infinity())); }),
              "wallet amount is not finite");
}

}  // namespace
}  // namespace brackmoor::server::store
