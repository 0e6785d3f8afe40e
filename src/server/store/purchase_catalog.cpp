/*
 * Builds the purchase catalogue from a JSON seed and answers price, item, bundle and ammunition
 * queries on it. Loading merges the optional overlays, parses the items, checks the links between
 * them and then builds the bundles, which look their members up among the finished items. It ends
 * by hashing five collections of both the merged and the original seed, so that another document
 * can later be matched against either digest. Queries with a JSON key go through parse_item_key;
 * malformed data is reported through fail, and a well-formed request that cannot be served through
 * unavailable.
 */
#include "server/store/purchase_catalog.hpp"

#include <algorithm>
#include <utility>

#include "common/json/compare.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "server/accounts/admin_entitlement_catalog.hpp"
#include "server/state/purchase_limits.hpp"
#include "server/state/trophy_lodge_types.hpp"
#include "server/store/store_bundle_overlay.hpp"

namespace brackmoor::server::store {

namespace {

// The largest signed 32-bit value, and the upper bound for item, bundle and fit ids alike.
constexpr std::int64_t MAX_ID = 2'147'483'647;

[[noreturn]] void fail(const std::string& sentence) { throw PurchaseCatalogError(sentence); }
[[noreturn]] void unavailable(const std::string& sentence) { throw PurchaseUnavailableError(sentence); }

// Thrown for the one bundle error that stops the whole build.
class BundleCapacityError : public PurchaseCatalogError {
public:
    using PurchaseCatalogError::PurchaseCatalogError;
};

// One accepted add-on. A catalogue row with this id must also carry this define, and the prey
// value is taken from here, not from the row.
struct CallerAddOn {
    std::int64_t item_id;
    std::string_view define;
    std::int64_t attracts_prey;
};
constexpr CallerAddOn CALLER_ADD_ONS[] = {
    {956, "ELECTRONIC_CALLER_LYNX_USB", 49},
    {957, "ELECTRONIC_CALLER_BOBCAT_USB", 43},
    {995, "ELECTRONIC_CALLER_WOLF_USB", 36},
    {1066, "ELECTRONIC_CALLER_PUMA_USB", 52},
};

const CallerAddOn* find_add_on(std::int64_t item_id) {
    for (const CallerAddOn& add_on : CALLER_ADD_ONS) {
        if (add_on.item_id == item_id) return &add_on;
    }
    return nullptr;
}

// The family slot of each clothing client type (7 to 11).
std::optional<std::int64_t> clothing_slot(std::int64_t client_type) {
    if (client_type < 7 || client_type > 11) return std::nullopt;
    // Types 7 to 11 map to slots 18 to 22, so type 9 gives 20.
    return client_type + 11;
}

// Python truthiness of a seed value.
bool truthy(const json::Value* value) {
    if (value == nullptr) return false;
    switch (value->kind()) {
        case json::Value::Kind::null: return false;
        case json::Value::Kind::boolean: return value->as_bool();
        case json::Value::Kind::integer: return value->as_int64() != 0;
        case json::Value::Kind::big_integer: return true;
        case json::Value::Kind::number: return value->as_double() != 0.0;
        case json::Value::Kind::string: return !value->as_string().empty();
        case json::Value::Kind::array: return !value->as_array().empty();
        case json::Value::Kind::object: return !value->as_object().empty();
    }
    return false;
}

// A value of the wrong kind, such as a string or a fraction, gives the fallback just as a missing
// one does, with no error. Fields that must be refused when malformed need their own check.
std::int64_t integer_or(const json::Value* value, std::int64_t fallback) {
    return value != nullptr && value->is_int64() ? value->as_int64() : fallback;
}

std::string string_or_empty(const json::Value* value) {
    return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// A missing or null price means the item has no price in that column, which is different from a
// price of 0: PurchaseItem::price refuses the first and returns the second.
std::optional<double> read_price(const json::Value* value) {
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!json::is_number(*value)) fail("catalog item price is invalid");
    if (value->is_big_integer()) fail("catalog item price is out of range");
    const double price = value->is_int64() ? static_cast<double>(value->as_int64()) : value->as_double();
    // The condition is written as a negated range so that NaN is refused too; every comparison
    // with NaN is false, and a test for below zero or above the maximum would let it through.
    if (!(price >= 0.0 && price <= PURCHASE_PRICE_MAX)) fail("catalog item price is out of range");
    return price;
}

bool is_ascii_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Copies the listed fields of the row, checks the nested shapes and returns the result as
// serialised text, which connect_boost_item later parses. Fields outside the list are dropped.
std::string build_boost_projection(const json::Value& row) {
    static constexpr std::string_view FIELDS[] = {
        "cat",       "client_type", "define",      "extra",    "group",   "hidden",     "hunterscoreGiveLevel", "id",
        "image",     "inventory",   "name",        "notbuyable", "ownLimit", "ownMultiple", "price",              "saletype",
        "shortname", "silver_price", "subcat",     "type",     "units",   "variationname"};
    const char* invalid = "catalog functional boost is invalid";
    json::Object projection;
    for (std::string_view field : FIELDS) {
        const json::Value* value = row.find(field);
        // An absent field is stored as null, so the projection has the same keys for any row. The
        // checks below then refuse null for ownMultiple, inventory, subcat and extra, while the
        // other fields may stay null.
        projection.insert_or_assign(field, value != nullptr ? *value : json::Value());
    }
    if (!projection.at("ownMultiple").is_bool()) fail(invalid);
    const json::Value& inventory = projection.at("inventory");
    // The size test together with the five lookups below means exactly these five keys: a missing
    // key fails its lookup and an additional one changes the size. The subcat check works the same
    // way with three.
    if (!inventory.is_object() || inventory.as_object().size() != 5) fail(invalid);
    const json::Value* slots = inventory.find("slots");
    const json::Value* weight = inventory.find("weight");
    const json::Value* capacity = inventory.find("capacity");
    const json::Value* inbackpack = inventory.find("inbackpack");
    const json::Value* unlock = inventory.find("slotUnlock");
    if (slots == nullptr || !slots->is_array() || weight == nullptr || !weight->is_integer() || capacity == nullptr ||
        !capacity->is_integer() || inbackpack == nullptr || !inbackpack->is_bool() || unlock == nullptr ||
        !(unlock->is_null() || unlock->is_string())) {
        fail(invalid);
    }
    for (const json::Value& slot : slots->as_array()) {
        if (!slot.is_integer()) fail(invalid);
    }
    const json::Value& subcat = projection.at("subcat");
    if (!subcat.is_object() || subcat.as_object().size() != 3 || !subcat.find("id") || !subcat.find("name") ||
        !subcat.find("define")) {
        fail(invalid);
    }
    if (!projection.at("extra").is_object()) fail(invalid);
    try {
        return json::to_digest_json(json::Value(std::move(projection)));
    } catch (const json::Error&) {
        fail(invalid);
    }
}

json::Array int_array(const std::vector<std::int64_t>& values) {
    json::Array out;
    out.reserve(values.size());
    for (const std::int64_t v : values) out.emplace_back(v);
    return out;
}

json::Array int_array(const std::set<std::int64_t>& values) {
    return int_array(std::vector<std::int64_t>(values.begin(), values.end()));
}

// Needs the complete item map, since members are resolved against it. An ordinary failure here
// makes from_seed drop this one bundle, while BundleCapacityError aborts the load, so the type of
// exception thrown decides how far an error reaches.
PurchaseBundle build_bundle(const json::Value& row, const std::unordered_map<std::int64_t, PurchaseItem>& items) {
    const json::Value* id = row.find("id");
    if (id == nullptr || !id->is_int64() || id->as_int64() < 0 || id->as_int64() > MAX_ID) {
        fail("catalog bundle id is invalid");
    }
    const json::Value* price = row.find("price");
    if (price == nullptr || !json::is_number(*price)) fail("catalog bundle price is invalid");
    // A number that is neither an int64 nor a double becomes -1.0, which the range check below
    // then refuses.
    const double p = price->is_int64() ? static_cast<double>(price->as_int64())
                     : price->is_double() ? price->as_double()
                                          : -1.0;
    if (!(p >= 0.0 && p <= PURCHASE_PRICE_MAX)) fail("catalog bundle price is out of range");
    const json::Value* members = row.find("items");
    if (members == nullptr || !members->is_array() || members->as_array().empty()) {
        fail("catalog bundle has no contents");
    }
    // Checked before the members are resolved, so an oversized bundle stops the load even if it
    // also contains an unknown item that would merely have dropped it.
    if (members->as_array().size() > state::PURCHASES_MAX_GRANTS) {
        throw BundleCapacityError("catalog bundle exceeds the durable purchase grant limit");
    }
    PurchaseBundle bundle;
    bundle.bundle_id = id->as_int64();
    bundle.price = p;
    std::set<std::int64_t> unique_seen;
    for (const json::Value& member : members->as_array()) {
        const auto found = member.is_int64() ? items.find(member.as_int64()) : items.end();
        if (found == items.end()) fail("catalog bundle contains an unknown item");
        const PurchaseItem& item = found->second;
        if (item.item_type == ITEM_TYPE_SERVICE) fail("catalog bundle contains an unsupported service item");
        if (item.admin_only) fail("catalog bundle contains an administrator-only item");
        // The insert runs just for items that may be owned once, so repeatable items can appear
        // several times. With a weapon 5 listed as [5, 5], the second insert reports that 5 is
        // already present and the bundle is refused.
        if (!item.own_multiple && !unique_seen.insert(item.item_id).second) fail("catalog bundle repeats a unique item");
        bundle.items.push_back(item.item_id);
    }
    const json::Value* define = row.find("define");
    const json::Value* name = row.find("name");
    // An absent define or name becomes an empty string, but one that is present with another type,
    // null included, makes the bundle invalid.
    if (define != nullptr && !define->is_string()) fail("catalog bundle define is invalid");
    if (name != nullptr && !name->is_string()) fail("catalog bundle name is invalid");
    bundle.define = string_or_empty(define);
    bundle.name = string_or_empty(name);
    return bundle;
}

// The canonical bytes of a document's five bound collections, with the
// catalogue's ownership and administrator rules applied to its item rows.
std::string binding_bytes(const json::Value& document, const std::set<std::int64_t>& admin_only_ids) {
    // Works on copies, so the caller's document is not changed. A missing collection is stored as
    // null, which keeps the five keys present in the hashed bytes whatever the document contains.
    json::Object binding;
    for (const char* member : {"items", "bundles", "species", "collectables", "ranks"}) {
        const json::Value* value = document.find(member);
        binding.insert_or_assign(member, value != nullptr ? *value : json::Value());
    }
    json::Value& items = binding.at("items");
    if (items.is_array()) {
        for (json::Value& row : items.as_array()) {
            if (!row.is_object()) continue;
            // Overwrites the row's own value with the rule that from_row applies, so two documents
            // that differ in this field alone give the same bytes. A missing or non-integer cat
            // counts as 0, again as in from_row.
            row.as_object().insert_or_assign("ownMultiple", integer_or(row.find("cat"), 0) != CATEGORY_WEAPON);
            const json::Value* id = row.find("id");
            if (id != nullptr && id->is_int64() && admin_only_ids.contains(id->as_int64())) {
                // Administrator rows are marked as not buyable before hashing, so a document that
                // leaves the mark out still matches one that has it.
                row.as_object().insert_or_assign("notbuyable", 1);
            }
        }
    }
    try {
        return json::to_digest_json(json::Value(std::move(binding)));
    } catch (const json::Error&) {
        fail("catalog Application binding is not canonical JSON");
    }
}

std::string upper_sha256(std::string_view bytes) { return crypto::sha256_hex(bytes, crypto::HexCase::upper); }

}  // namespace

// Accepts an integer or a string of decimal digits, the latter after text::strip. Leading zeros
// are allowed, so "0956" gives 956, while an empty string, a sign or a decimal point is refused.
std::int64_t parse_item_key(const json::Value& key) {
    if (key.is_bool()) fail("item id must be an integer");
    if (key.is_int64() && key.as_int64() >= 0 && key.as_int64() <= MAX_ID) return key.as_int64();
    if (key.is_string()) {
        const std::string_view digits = text::strip(key.as_string());
        if (is_ascii_digits(digits)) {
            std::int64_t value = 0;
            bool in_range = true;
            for (const char c : digits) {
                value = value * 10 + (c - '0');
                // Testing after each digit keeps the arithmetic far from overflow: the value is at
                // most 2,147,483,647 before the next step, which can reach no more than
                // 21,474,836,479. A very long digit string therefore ends early and is refused.
                if (value > MAX_ID) {
                    in_range = false;
                    break;
                }
            }
            if (in_range) return value;
        }
    }
    fail("item id is invalid");
}

// ---- PurchaseItem -------------------------------------------------------------

PurchaseItem PurchaseItem::from_row(const json::Value& row, bool admin_only) {
    // Turns one catalogue row into an item or throws. The id, define, name and description are
    // mandatory; many other fields quietly take a default when absent or mistyped. Prices, units,
    // fit links, bait links, clothing and add-ons are checked strictly, because a wrong value
    // there is refused, not replaced.
    if (!row.is_object()) fail("catalog item is not an object");
    const json::Value* id = row.find("id");
    if (id == nullptr || !id->is_int64() || id->as_int64() < 0 || id->as_int64() > MAX_ID) {
        fail("catalog item id is invalid");
    }
    PurchaseItem item;
    item.item_id = id->as_int64();
    for (auto [field, target, may_be_empty] : {std::tuple{"define", &item.define, false},
                                               std::tuple{"name", &item.name, false},
                                               std::tuple{"description", &item.description, true}}) {
        const json::Value* value = row.find(field);
        if (value == nullptr || !value->is_string() || (!may_be_empty && value->as_string().empty())) {
            fail(std::string("catalog item ") + field + " is invalid");
        }
        *target = value->as_string();
    }
    item.item_type = integer_or(row.find("type"), 0);
    // The client type falls back to the item type just read, so the order of these two lines
    // matters.
    item.client_type = integer_or(row.find("client_type"), item.item_type);
    item.price_em = read_price(row.find("price"));
    item.price_silver = read_price(row.find("silver_price"));
    item.notbuyable = truthy(row.find("notbuyable"));
    item.admin_only = admin_only;
    item.cat = integer_or(row.find("cat"), 0);
    // Derived from the category alone; an ownMultiple value in the row is ignored here. Bundles
    // rely on it to refuse a repeated weapon.
    item.own_multiple = item.cat != CATEGORY_WEAPON;
    const json::Value* inventory = row.find("inventory");
    if (inventory != nullptr && inventory->is_object()) {
        if (const json::Value* slots = inventory->find("slots"); slots != nullptr && slots->is_array()) {
            for (const json::Value& slot : slots->as_array()) {
                // Entries that are not integers are skipped, so the list may be shorter than in
                // the row. The order is kept, which default_slot and the clothing check depend on.
                if (slot.is_int64()) item.slots.push_back(slot.as_int64());
            }
        }
        item.weight = integer_or(inventory->find("weight"), 0);
        item.capacity = integer_or(inventory->find("capacity"), 0);
    }
    item.group = integer_or(row.find("group"), 0);
    item.image = string_or_empty(row.find("image"));
    item.variation_name = string_or_empty(row.find("variationname"));

    // Electronic-caller add-ons.
    const CallerAddOn* add_on = find_add_on(item.item_id);
    // The check runs in both directions. A listed id such as 956 with a different client type
    // fails, and so does a row with the add-on client type whose id is not listed or whose define,
    // type or category differs. A new add-on therefore needs an entry in CALLER_ADD_ONS before its
    // row can load.
    if (item.client_type != CLIENT_TYPE_CALLER_ADD_ON) {
        if (add_on != nullptr) fail("electronic-caller add-on discriminator is invalid");
    } else {
        if (add_on == nullptr || item.define != add_on->define || item.item_type != 39 || item.cat != 4) {
            fail("electronic-caller add-on native definition is unavailable");
        }
        item.attracts_prey = add_on->attracts_prey;
    }

    // Units are either a plain count or an object with a count and a non-empty unit name. Absent
    // or null leaves them unset, which is not the same as 0: an ammunition row without units is
    // not offered as compatible ammunition.
    if (const json::Value* units = row.find("units"); units != nullptr && !units->is_null()) {
        if (units->is_int64() && units->as_int64() >= 0) {
            item.units = units->as_int64();
        } else if (units->is_object()) {
            const json::Value* count = units->find("count");
            const json::Value* name = units->find("name");
            if (count == nullptr || !count->is_int64() || count->as_int64() < 0 || name == nullptr ||
                !name->is_string() || name->as_string().empty()) {
                fail("catalog item units are invalid");
            }
            item.units = count->as_int64();
            item.unit_name = name->as_string();
        } else {
            fail("catalog item units are invalid");
        }
    }

    if (const json::Value* fit = row.find("fit"); fit != nullptr && !fit->is_null()) {
        const char* invalid = "catalog item fit relationship is invalid";
        if (!fit->is_object()) fail(invalid);
        // The keys must be digits but are not kept; the ids from all groups end up in one set,
        // where duplicates collapse. Whether each id exists is checked in from_seed, as the row it
        // names may not have been read yet.
        for (const auto& [key, entries] : fit->as_object()) {
            if (!is_ascii_digits(key) || !entries.is_array()) fail(invalid);
            for (const json::Value& entry : entries.as_array()) {
                const json::Value* fit_id = entry.is_object() ? entry.find("id") : nullptr;
                if (fit_id == nullptr || !fit_id->is_int64() || fit_id->as_int64() < 0 || fit_id->as_int64() > MAX_ID) {
                    fail(invalid);
                }
                item.fit_item_ids.insert(fit_id->as_int64());
            }
        }
    }

    if (const json::Value* bait = row.find("bait_item"); bait != nullptr && !bait->is_null()) {
        if (!bait->is_string() || bait->as_string().empty()) fail("catalog bait-item link is invalid");
        item.bait_item_define = bait->as_string();
    }

    if (const std::optional<std::int64_t> family = clothing_slot(item.client_type)) {
        if (item.item_type != item.client_type) fail("catalog clothing native type is invalid");
        // The list must match in content and order. Client type 7 needs exactly 0, 1, 18 and
        // client type 11 needs 0, 1, 22.
        if (item.slots != std::vector<std::int64_t>{0, 1, *family}) fail("catalog clothing slots are invalid");
        if (item.client_type == 7) {
            const json::Value* extra = row.find("extra");
            const json::Value* arm = extra != nullptr && extra->is_object() ? extra->find("arm_type") : nullptr;
            if (arm == nullptr || !arm->is_int64() || (arm->as_int64() != 0 && arm->as_int64() != 1)) {
                fail("catalog upper-body arm type is invalid");
            }
            item.arm_type = arm->as_int64();
        }
    }

    // Built from the raw row, not from the item, because the projection carries fields that the
    // item does not store, such as hidden and subcat.
    if (item.is_functional_boost()) item.boost_projection = build_boost_projection(row);
    return item;
}

// The tests run in a fixed order and the first that applies decides the message: service,
// administrator-only, not buyable, then no price in the column. A price of 0 is returned like any
// other. An unknown column is a caller error and goes through fail, the refusals through
// unavailable.
double PurchaseItem::price(std::string_view price_column) const {
    if (price_column != "em" && price_column != "silver") fail("unsupported purchase price column");
    const std::string id = std::to_string(item_id);
    if (item_type == ITEM_TYPE_SERVICE) unavailable("service item " + id + " requires expiry delivery");
    if (admin_only) unavailable("item " + id + " is administrator-only");
    if (notbuyable) unavailable("item " + id + " is not buyable");
    const std::optional<double>& value = price_column == "em" ? price_em : price_silver;
    if (!value) unavailable("item " + id + " has no " + std::string(price_column) + " price");
    return *value;
}

json::Value PurchaseItem::connect_info() const {
    // Unset units are sent as -2, which keeps them distinct from a real count of 0.
    const json::Value units_value = units ? json::Value(*units) : json::Value(-2);
    const json::Value variation = variation_name.empty() ? json::Value() : json::Value(variation_name);
    json::Object out;
    auto put = [&out](std::string_view key, json::Value value) { out.insert_or_assign(key, std::move(value)); };
    // The three branches write the same sixteen keys, each in its own order; an add-on also gets
    // attracts_prey and client type 7 gets arm_type. A new common key has to be added to all
    // three.
    if (attracts_prey) {
        put("allowedCombinationSlots", json::Array{});
        put("allowedSlots", int_array(slots));
        put("attracts_prey", *attracts_prey);
        put("capacity", capacity);
        put("cat", cat);
        put("client_type", client_type);
        put("define", define);
        put("description", description);
        put("fitItems", int_array(fit_item_ids));
        put("group", group);
        put("image", image);
        put("item_id", item_id);
        put("name", name);
        put("type", item_type);
        put("units", units_value);
        put("variationName", variation);
        put("weight", weight);
    } else if (clothing_slot(client_type)) {
        put("allowedSlots", int_array(slots));
        put("group", group);
        put("name", name);
        put("weight", weight);
        put("description", description);
        put("fitItems", int_array(fit_item_ids));
        put("cat", cat);
        put("units", units_value);
        put("client_type", client_type);
        if (client_type == 7) put("arm_type", arm_type ? json::Value(*arm_type) : json::Value());
        put("item_id", item_id);
        put("capacity", capacity);
        put("allowedCombinationSlots", json::Array{});
        put("type", item_type);
        put("image", image);
        put("variationName", variation);
        put("define", define);
    } else {
        put("item_id", item_id);
        put("client_type", client_type);
        put("type", item_type);
        put("allowedSlots", int_array(slots));
        put("allowedCombinationSlots", json::Array{});
        put("fitItems", int_array(fit_item_ids));
        put("define", define);
        put("name", name);
        put("description", description);
        put("cat", cat);
        put("group", group);
        put("image", image);
        put("weight", weight);
        put("capacity", capacity);
        put("units", units_value);
        put("variationName", variation);
    }
    return out;
}

std::int64_t PurchaseItem::default_slot() const {
    // The first slot in row order other than the world slot wins. The result is 0 when no such
    // slot exists, so a caller cannot tell that case from an item whose slot really is 0.
    for (const std::int64_t slot : slots) {
        if (slot != WORLD_ITEM_SLOT) return slot;
    }
    return 0;
}

bool PurchaseItem::is_inventory_item() const {
    const state::LodgeType* lodge = state::find_lodge_type(define);
    // Both the define and the id must match a lodge type for the item to be excluded. An item that
    // shares a lodge define under a different id still counts as an inventory item.
    return lodge == nullptr || lodge->lodge_type_id != item_id;
}

json::Value PurchaseItem::connect_boost_item() const {
    if (!boost_projection) fail("item " + std::to_string(item_id) + " is not a functional boost");
    // Parsed afresh on each call, so a caller may change the result without affecting the
    // catalogue.
    return json::parse(*boost_projection);
}

// ---- PurchaseCatalog ------------------------------------------------------------

PurchaseCatalog::PurchaseCatalog(std::unordered_map<std::int64_t, PurchaseItem> items,
                                 std::unordered_map<std::int64_t, PurchaseBundle> bundles,
                                 std::optional<progression::HunterScoreCatalog> hunter_score)
    : items_(std::move(items)), bundles_(std::move(bundles)), hunter_score_(std::move(hunter_score)) {}

PurchaseCatalog PurchaseCatalog::from_seed(const json::Value& seed,
                                           const accounts::AdminEntitlementCatalog* admin_entitlements,
                                           const StoreBundleOverlay* store_bundle_overlay) {
    if (!seed.is_object()) fail("catalog seed is not an object");
    // The overlays work on this copy, and the second one sees the result of the first. The seed
    // itself stays unchanged because its own digest is taken at the end.
    json::Value merged = seed;
    std::map<std::int64_t, std::string> admin_defines;
    if (admin_entitlements != nullptr) {
        try {
            merged = admin_entitlements->merge_seed(merged);
        } catch (const accounts::AdminEntitlementCatalogError& error) {
            // Overlay errors are turned into catalogue errors with the same text, so callers need
            // to handle just one type for a bad seed.
            fail(error.what());
        }
        admin_defines = admin_entitlements->entitlement_defines();
    }
    if (store_bundle_overlay != nullptr) {
        try {
            merged = store_bundle_overlay->merge_seed(merged);
        } catch (const StoreBundleOverlayError& error) {
            fail(error.what());
        }
    }
    const json::Value* rows = merged.find("items");
    if (rows == nullptr || !rows->is_array() || rows->as_array().empty()) fail("catalog seed has no items");

    std::unordered_map<std::int64_t, PurchaseItem> items;
    std::set<std::int64_t> admin_only_ids;
    for (const json::Value& row : rows->as_array()) {
        if (!row.is_object()) continue;
        const json::Value* id = row.find("id");
        // Rows without an integer id are skipped. An integer too large for int64 is not skipped
        // here; from_row refuses it, which stops the load.
        if (id == nullptr || !id->is_integer()) continue;
        bool admin_only = false;
        if (id->is_int64()) {
            const auto found = admin_defines.find(id->as_int64());
            const json::Value* define = row.find("define");
            // The id and the define must both match the entitlement. A row with a listed id but
            // another define is loaded as an ordinary item, and the comparison after the loop then
            // refuses the seed.
            admin_only = found != admin_defines.end() && define != nullptr && define->is_string() &&
                         define->as_string() == found->second;
        }
        PurchaseItem item = PurchaseItem::from_row(row, admin_only);
        if (items.contains(item.item_id)) fail("catalog seed contains a duplicate item id");
        if (item.admin_only) admin_only_ids.insert(item.item_id);
        items.emplace(item.item_id, std::move(item));
    }
    if (items.empty()) fail("catalog seed produced no valid items");
    std::set<std::int64_t> listed;
    for (const auto& [id, define] : admin_defines) listed.insert(id);
    // admin_only_ids can hold nothing but listed ids, so a difference means that an entitlement
    // has no matching row.
    if (admin_only_ids != listed) fail("catalog administrator entitlement identity is incomplete");
    // This needs a second pass, since an item may name another that comes later in the seed.
    for (const auto& [id, item] : items) {
        for (const std::int64_t fit : item.fit_item_ids) {
            if (!items.contains(fit)) fail("catalog item fit relationship is invalid");
        }
    }
    std::optional<progression::HunterScoreCatalog> hunter_score;
    // Without rank rules the catalogue still loads; rank_rows and hunter_score then report them as
    // unavailable. Rules that are present but invalid stop the load.
    if (const json::Value* ranks = merged.find("ranks"); ranks != nullptr && !ranks->is_null()) {
        try {
            hunter_score = progression::HunterScoreCatalog::from_seed(merged);
        } catch (const progression::HunterScoreCatalogError& error) {
            fail(std::string("catalog Dedazi Rivud rules are invalid: ") + error.what());
        }
    }
    std::unordered_map<std::int64_t, PurchaseBundle> bundles;
    if (const json::Value* bundle_rows = merged.find("bundles"); bundle_rows != nullptr && bundle_rows->is_array()) {
        for (const json::Value& row : bundle_rows->as_array()) {
            if (!row.is_object()) continue;
            std::optional<PurchaseBundle> bundle;
            // The capacity error derives from PurchaseCatalogError, so its handler must come
            // first; in the other order the general handler would swallow it and merely skip the
            // bundle.
            try {
                bundle = build_bundle(row, items);
            } catch (const BundleCapacityError&) {
                throw;
            } catch (const PurchaseCatalogError&) {
                continue;  // this bundle is unavailable; the rest of the store loads
            }
            // Bundles that failed to build are not in the map, so a duplicate is noticed just
            // between two usable bundles.
            if (bundles.contains(bundle->bundle_id)) fail("catalog seed contains a duplicate bundle id");
            bundles.emplace(bundle->bundle_id, std::move(*bundle));
        }
    }
    Binding binding;
    binding.bytes = binding_bytes(merged, admin_only_ids);
    binding.sha256 = upper_sha256(binding.bytes);
    // The same administrator ids are applied to both digests, so they differ by what the overlays
    // changed and not by the ownership or buyable rules. With no overlay the two are equal.
    binding.pre_merge_sha256 = upper_sha256(binding_bytes(seed, admin_only_ids));

    // The constructor leaves the binding unset and it is filled in here. A catalogue made directly
    // through the constructor has none, and the methods that need it fail.
    PurchaseCatalog catalog(std::move(items), std::move(bundles), std::move(hunter_score));
    catalog.binding_ = std::move(binding);
    catalog.admin_only_ids_ = std::move(admin_only_ids);
    return catalog;
}

const PurchaseCatalog::Binding& PurchaseCatalog::binding() const {
    if (!binding_) fail("catalog has no Application binding");
    return *binding_;
}

json::Value PurchaseCatalog::application_binding_payload() const { return json::parse(binding().bytes); }

const std::string& PurchaseCatalog::application_binding_sha256() const { return binding().sha256; }

const std::string& PurchaseCatalog::pre_merge_application_binding_sha256() const {
    return binding().pre_merge_sha256;
}

void PurchaseCatalog::validate_application_binding(std::string_view body) const {
    // Called for its exception alone, so that a catalogue without a binding is reported before any
    // fault in the body.
    binding();
    json::Value document;
    try {
        document = json::parse(body);
    } catch (const json::ParseError&) {
        fail("Application catalogue is invalid JSON");
    }
    validate_application_document(document);
}

void PurchaseCatalog::validate_application_document(const json::Value& document) const {
    const Binding& own = binding();
    if (!document.is_object()) fail("Application catalogue has an unsupported shape");
    // The document gets the same treatment as the seed before hashing, with this catalogue's
    // administrator ids. Members outside the five bound collections do not affect the outcome.
    const std::string digest = upper_sha256(binding_bytes(document, admin_only_ids_));
    // Matching either digest is enough, so a document from before or after the overlays were
    // merged is accepted; the failure needs both comparisons to miss.
    if (!crypto::constant_time_equal(digest, own.sha256) && !crypto::constant_time_equal(digest, own.pre_merge_sha256)) {
        fail("purchase catalogue does not match Application/application");
    }
}

// The returned reference points into the catalogue and must not outlive it. A malformed key goes
// through fail, while a valid id that is not listed goes through unavailable, and the queries
// below that use get inherit this distinction.
const PurchaseItem& PurchaseCatalog::get(const json::Value& item_id) const {
    const std::int64_t id = parse_item_key(item_id);
    const auto found = items_.find(id);
    if (found == items_.end()) unavailable("item " + std::to_string(id) + " is not in the catalog");
    return found->second;
}

double PurchaseCatalog::price_for(const json::Value& item_id, std::string_view price_column) const {
    return get(item_id).price(price_column);
}

json::Value PurchaseCatalog::connect_info(const json::Value& item_id) const { return get(item_id).connect_info(); }

std::optional<std::int64_t> PurchaseCatalog::item_units(const json::Value& item_id) const {
    return get(item_id).units;
}

std::int64_t PurchaseCatalog::default_slot(const json::Value& item_id) const { return get(item_id).default_slot(); }

bool PurchaseCatalog::is_inventory_item(const json::Value& item_id) const { return get(item_id).is_inventory_item(); }

json::Value PurchaseCatalog::connect_boost_item(const json::Value& item_id) const {
    return get(item_id).connect_boost_item();
}

bool PurchaseCatalog::contains(const json::Value& item_id) const noexcept {
    // A malformed key gives false here instead of the exception that get would throw, so this can
    // be asked about unchecked input.
    try {
        return items_.contains(parse_item_key(item_id));
    } catch (...) {
        return false;
    }
}

const PurchaseBundle& PurchaseCatalog::bundle(const json::Value& bundle_id) const {
    const std::int64_t id = parse_item_key(bundle_id);
    const auto found = bundles_.find(id);
    // A bundle that was dropped while loading gives the same answer as one that was never listed.
    if (found == bundles_.end()) unavailable("bundle " + std::to_string(id) + " is not in the catalog");
    return found->second;
}

std::set<std::int64_t> PurchaseCatalog::bundle_ids() const {
    // The ordered set gives ascending ids, whereas the order of the unordered map is unspecified.
    std::set<std::int64_t> out;
    for (const auto& [id, bundle] : bundles_) out.insert(id);
    return out;
}

std::set<std::int64_t> PurchaseCatalog::weapon_item_ids() const {
    std::set<std::int64_t> out;
    for (const auto& [id, item] : items_) {
        if (item.cat == CATEGORY_WEAPON) out.insert(id);
    }
    return out;
}

std::vector<std::int64_t> PurchaseCatalog::compatible_ammunition_item_ids(const json::Value& owned) const {
    // A single malformed key rejects the whole collection, while repeated ids collapse in the set.
    // Well-formed ids that are not in the catalogue are ignored by the overload called below.
    if (!owned.is_array()) fail("owned item collection is invalid");
    std::set<std::int64_t> ids;
    for (const json::Value& key : owned.as_array()) ids.insert(parse_item_key(key));
    return compatible_ammunition_item_ids(ids);
}

std::vector<std::int64_t> PurchaseCatalog::compatible_ammunition_item_ids(const std::set<std::int64_t>& owned) const {
    std::set<std::int64_t> weapons;
    for (const std::int64_t id : owned) {
        const auto found = items_.find(id);
        if (found != items_.end() && found->second.cat == CATEGORY_WEAPON) weapons.insert(id);
    }
    // Units merely have to be set, so ammunition with a count of 0 qualifies.
    auto is_ammunition = [](const PurchaseItem& item) { return item.cat == CATEGORY_AMMUNITION && item.units; };
    std::set<std::int64_t> out;
    // Compatibility is recorded on both sides; either side alone counts.
    for (const std::int64_t weapon : weapons) {
        // The lookup with at cannot fail, because the weapons set was filled from ids found in
        // items_.
        for (const std::int64_t fit : items_.at(weapon).fit_item_ids) {
            const auto found = items_.find(fit);
            if (found != items_.end() && is_ammunition(found->second)) out.insert(fit);
        }
    }
    // Covers links recorded just on the ammunition row. If weapon 10 lists no fits but ammunition
    // 20 lists 10, this pass adds 20; if both list each other, the set still holds 20 once. It
    // scans the whole catalogue on each call.
    for (const auto& [id, item] : items_) {
        if (!is_ammunition(item)) continue;
        if (std::any_of(item.fit_item_ids.begin(), item.fit_item_ids.end(),
                        [&](std::int64_t fit) { return weapons.contains(fit); })) {
            out.insert(id);
        }
    }
    // Copied from an ordered set, so the ids are unique and ascending.
    return std::vector<std::int64_t>(out.begin(), out.end());
}

std::vector<progression::RankRow> PurchaseCatalog::rank_rows(const json::Value& statistics_total) const {
    if (!hunter_score_) unavailable("catalog has no Dedazi Rivud rank rules");
    return hunter_score_->rank_rows(statistics_total);
}

std::int64_t PurchaseCatalog::hunter_score(const json::Value& statistics_total) const {
    if (!hunter_score_) unavailable("catalog has no Dedazi Rivud rank rules");
    return hunter_score_->hunter_score(statistics_total);
}

}  // namespace brackmoor::server::store
