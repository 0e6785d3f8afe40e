/*
 * Checks and rebuilds two saved JSON domains, the inventory mapping and the placed world items,
 * and applies batches of world-item patches to them. Normalisers check the key set first, then the
 * values, and leave members in one fixed order; a refusal throws InvalidValueError with a fixed
 * sentence. A batch for the world items is validated whole by normalize_patches before
 * with_batch_applied merges it. The merged result still has to pass a normaliser, because merging
 * can break the field order and the caps.
 */
#include "server/state/inventory_domain.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/state/value_checks.hpp"

namespace brackmoor::server::state {
namespace {

using detail::has_exact_keys;
using detail::is_int_in;
using detail::MAX_INT31;
using json::Array;
using json::Object;
using json::Value;

constexpr std::int64_t LEGACY_INVENTORY_GUID_MAX = INT64_MAX;
constexpr std::int64_t LEGACY_WORLD_ITEM_GUID_MAX = 9007199254740991;  // 2^53 - 1
constexpr std::int64_t MAX_SLOT_ID = 65535;
constexpr std::int64_t MAX_WORLD_SLOT = 45;
constexpr std::int64_t INT32_LOW = -2147483648LL;
constexpr std::size_t METADATA_MAX_KEY_BYTES = 64;
constexpr std::size_t METADATA_MAX_TEXT_BYTES = 512;
constexpr double METADATA_MAX_MAGNITUDE = 1000000000000.0;

[[noreturn]] void refuse(const char* message) { throw InvalidValueError(message); }

// Shared by the whole-domain normaliser and the partial one, so both refuse an overfull collection
// with the same sentence.
void check_world_item_count(std::size_t count) {
    if (count > WORLD_ITEMS_MAX_ITEMS) refuse("world-item state has an unsupported item collection");
}

// ---- inventory ----

Value normalize_mapping_entry(const Value& entry, std::int64_t guid_max, std::unordered_set<std::int64_t>& seen) {
    if (!has_exact_keys(entry, {"item_guid", "slot_id"})) refuse("inventory mapping entry has an unsupported shape");
    const Value& guid = entry.at("item_guid");
    if (!is_int_in(guid, 1, guid_max)) refuse("inventory mapping entry has an invalid item GUID");
    const Value& slot = entry.at("slot_id");
    if (!is_int_in(slot, 0, MAX_SLOT_ID)) refuse("inventory mapping entry has an invalid slot");
    // The caller passes one set for the whole mapping, so a GUID repeated anywhere in it is
    // refused.
    if (!seen.insert(guid.as_int64()).second) refuse("inventory mapping contains a duplicate item GUID");
    return Value(Object{{"item_guid", guid}, {"slot_id", slot}});
}

Value inventory_of(std::int64_t schema, Array mapping) {
    Object out;
    out.insert_or_assign("schemaVersion", schema);
    out.insert_or_assign("mapping", std::move(mapping));
    out.insert_or_assign("clonedItems", Array{});
    return Value(std::move(out));
}

// ---- world items ----

constexpr const char* kEntryKeys[] = {"slot", "position", "direction", "reserveId", "metadata"};

bool is_entry_key(std::string_view key) {
    for (const char* k : kEntryKeys) {
        if (key == k) return true;
    }
    return false;
}

// True when the object's keys appear in the order of `order` (absent ones skipped).
template <std::size_t N>
bool in_order(const Object& object, const char* const (&order)[N]) {
    // next moves forward through order and does not go back. With kEntryKeys, slot then metadata
    // match at 0 and 4 and pass; metadata then slot leaves next at 5 after the first key, so slot
    // finds nothing and the result is false. A key outside order ends the same way.
    std::size_t next = 0;
    for (const auto& [key, value] : object) {
        while (next < N && key != order[next]) ++next;
        if (next == N) return false;
        ++next;
    }
    return true;
}

// Moves the members into the order of `order`.
template <std::size_t N>
void reorder(Value& v, const char* const (&order)[N]) {
    // Members whose keys are not in order would be lost here, so the key set has to be checked
    // beforehand. in refers into v, which is why v is replaced after the last member has been
    // moved out.
    Object& in = v.as_object();
    Object out;
    out.reserve(in.size());
    for (const char* key : order) {
        if (Value* member = in.find(key)) out.insert_or_assign(key, std::move(*member));
    }
    v = Value(std::move(out));
}

const char* const kAxes[] = {"x", "y", "z"};

void normalize_vector(Value& v, const char* shape_message, const char* component_message) {
    if (!has_exact_keys(v, {"x", "y", "z"})) refuse(shape_message);
    for (const char* axis : kAxes) {
        if (!is_int_in(v.at(axis), INT32_LOW, MAX_INT31)) refuse(component_message);
    }
    if (!in_order(v.as_object(), kAxes)) reorder(v, kAxes);
}

bool is_metadata_key(std::string_view key) {
    if (key.empty() || key.size() > METADATA_MAX_KEY_BYTES) return false;
    for (char c : key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Keys are all checked before the first value, so a bad key is reported ahead of a bad value. An
// empty object passes here; the callers decide whether it counts as content.
void check_metadata(const Value& v) {
    if (!v.is_object() || v.as_object().size() > WORLD_ITEM_METADATA_MAX_MEMBERS) refuse("world-item metadata has an unsupported shape");
    for (const auto& [key, value] : v.as_object()) {
        if (!is_metadata_key(key)) refuse("world-item metadata contains an invalid key");
    }
    for (const auto& [key, value] : v.as_object()) {
        switch (value.kind()) {
            case Value::Kind::null:
            case Value::Kind::boolean:
            case Value::Kind::integer:
                break;
            case Value::Kind::big_integer:
                refuse("world-item metadata integer is out of range");
            case Value::Kind::number: {
                const double d = value.as_double();
                // isfinite is needed for NaN, which compares false with the limit and would pass
                // the second test. Exactly 1e12 or -1e12 is accepted.
                if (!std::isfinite(d) || std::fabs(d) > METADATA_MAX_MAGNITUDE) refuse("world-item metadata number is out of range");
                break;
            }
            case Value::Kind::string: {
                const auto& text = value.as_string();
                if (text.size() > METADATA_MAX_TEXT_BYTES) refuse("world-item metadata text is invalid");
                // unsigned char matters: where plain char is signed, bytes from 0x80 up would be
                // negative, fall below 0x20 and make non-ASCII text fail.
                for (unsigned char c : text) {
                    if (c < 0x20 || c == 0x7F) refuse("world-item metadata text is invalid");
                }
                break;
            }
            default:
                refuse("world-item metadata values must be JSON primitives");
        }
    }
}

// Field checks shared by stored entries and patches (the caller has checked
// the key set); afterwards the fields are in their fixed order. Works in
// place so that a commit of a large, already normal domain copies nothing.
void normalize_entry_fields(Value& entry) {
    Object& in = entry.as_object();
    Value* position = in.find("position");
    Value* direction = in.find("direction");
    // Both or neither: the code below dereferences direction once position is found, so this check
    // also guards that pointer.
    if ((position == nullptr) != (direction == nullptr)) refuse("world-item orientation vectors must be paired");
    if (const Value* slot = in.find("slot")) {
        if (!is_int_in(*slot, 0, MAX_WORLD_SLOT)) refuse("world-item mutation has an invalid slot");
    }
    if (position != nullptr) {
        normalize_vector(*position, "world-item position has an unsupported shape", "world-item position has an invalid component");
        normalize_vector(*direction, "world-item direction has an unsupported shape", "world-item direction has an invalid component");
    }
    if (const Value* reserve = in.find("reserveId")) {
        if (!is_int_in(*reserve, 1, MAX_INT31)) refuse("world-item mutation has an invalid reserve ID");
    }
    if (const Value* metadata = in.find("metadata")) check_metadata(*metadata);
    // Has to stay last, because reorder replaces the object that in, position and direction point
    // into. When the order is already right nothing is rebuilt.
    if (!in_order(in, kEntryKeys)) reorder(entry, kEntryKeys);
}

void normalize_world_entry(Value& entry) {
    if (!entry.is_object() || entry.as_object().empty()) refuse("world-item entry has an unsupported shape");
    for (const auto& [key, value] : entry.as_object()) {
        if (!is_entry_key(key)) refuse("world-item entry has an unsupported shape");
    }
    normalize_entry_fields(entry);
    const Object& out = entry.as_object();
    // An entry of just an empty metadata object is refused, while {slot: 5, metadata: {}} passes
    // because the slot is state.
    if (out.size() == 1 && out.contains("metadata") && out.at("metadata").as_object().empty()) {
        refuse("world-item entry contains no durable state");
    }
}

struct Patch {
    std::int64_t guid;
    Object fields;  // normalised, without guid
};

// All patches are checked before the batch is returned, so one bad patch refuses the whole batch
// before anything is applied. An empty batch is refused too.
std::vector<Patch> normalize_patches(const Value& patches) {
    if (!patches.is_array() || patches.as_array().empty() || patches.as_array().size() > WORLD_ITEM_PATCHES_MAX_ITEMS) {
        refuse("world-item patches have an unsupported shape");
    }
    std::vector<Patch> out;
    out.reserve(patches.as_array().size());
    std::unordered_set<std::int64_t> seen;
    for (const Value& patch : patches.as_array()) {
        if (!patch.is_object() || !patch.as_object().contains("guid")) refuse("world-item patch has an unsupported shape");
        for (const auto& [key, value] : patch.as_object()) {
            if (key != "guid" && !is_entry_key(key)) refuse("world-item patch has an unsupported shape");
        }
        const Value& guid = patch.at("guid");
        if (!is_int_in(guid, 1, MAX_INT31)) refuse("world-item mutation has an invalid item GUID");
        if (!seen.insert(guid.as_int64()).second) refuse("world-item patches contain a duplicate item GUID");
        // Works on a copy since the input is const. guid is taken out first because
        // normalize_entry_fields expects entry keys alone.
        Value patch_fields = patch;
        patch_fields.as_object().erase("guid");
        normalize_entry_fields(patch_fields);
        Object fields = std::move(patch_fields.as_object());
        const Value* metadata = fields.find("metadata");
        // direction needs no test of its own: it cannot be present without position. Empty
        // metadata does not count, so {guid: 5, metadata: {}} is refused as changing nothing.
        const bool mutates = fields.contains("slot") || fields.contains("position") || fields.contains("reserveId") ||
                             (metadata != nullptr && !metadata->as_object().empty());
        if (!mutates) refuse("world-item patch contains no mutation");
        out.push_back({guid.as_int64(), std::move(fields)});
    }
    return out;
}

}  // namespace

namespace detail {

Value normalize_inventory(const Value& domain, bool legacy_allowance) {
    if (!has_exact_keys(domain, {"mapping", "clonedItems", "schemaVersion"})) refuse("inventory state has an unsupported shape");
    const Value& schema = domain.at("schemaVersion");
    if (!is_int_in(schema, 1, 2)) refuse("inventory state has an unsupported schema version");
    const std::int64_t version = schema.as_int64();
    // The wider bound needs both conditions: schema 2 keeps MAX_INT31 even with the allowance, and
    // so does schema 1 without it.
    const std::int64_t guid_max = (version == 1 && legacy_allowance) ? LEGACY_INVENTORY_GUID_MAX : MAX_INT31;
    const Value& mapping = domain.at("mapping");
    if (!mapping.is_array() || mapping.as_array().size() > INVENTORY_MAPPING_MAX_ITEMS) {
        refuse("inventory mapping has an unsupported shape");
    }
    Array entries;
    entries.reserve(mapping.as_array().size());
    std::unordered_set<std::int64_t> seen;
    seen.reserve(mapping.as_array().size());
    for (const Value& entry : mapping.as_array()) entries.push_back(normalize_mapping_entry(entry, guid_max, seen));
    const Value& cloned = domain.at("clonedItems");
    if (!cloned.is_array() || cloned.as_array().size() > INVENTORY_CLONED_ITEMS_MAX_ITEMS) {
        refuse("non-empty cloned inventory items are not supported");
    }
    // The version read is kept, so a schema-1 domain comes back as schema 1; nothing is upgraded
    // here.
    return inventory_of(version, std::move(entries));
}

// domain is taken by value so that a caller can move a large one in and have its entries
// normalised in place instead of copied.
Value normalize_world_items(Value domain, bool legacy_allowance) {
    if (!has_exact_keys(domain, {"schemaVersion", "items"})) refuse("world-item state has an unsupported shape");
    if (!is_int_in(domain.at("schemaVersion"), 1, 1)) refuse("world-item state has an unsupported schema version");
    Value& items = domain.at("items");
    if (!items.is_object()) refuse("world-item state has an unsupported item collection");
    check_world_item_count(items.as_object().size());
    const std::uint64_t guid_max = legacy_allowance ? LEGACY_WORLD_ITEM_GUID_MAX : MAX_INT31;
    for (auto& [key, entry] : items.as_object()) {
        // Keys are the GUIDs as text. Requiring one canonical spelling keeps an item from being
        // stored under two keys, and matches the std::to_string keys by which patches look entries
        // up.
        const auto guid = canonical_decimal(key, 19);
        if (!guid) refuse("world-item state contains a non-canonical item GUID");
        if (*guid > guid_max) refuse("world-item mutation has an invalid item GUID");
        normalize_world_entry(entry);
    }
    // Members of an initializer list are copied: the items are moved in instead.
    Object out;
    out.insert_or_assign("schemaVersion", WORLD_ITEMS_DOMAIN_SCHEMA_VERSION);
    out.insert_or_assign("items", std::move(items));
    return Value(std::move(out));
}

}  // namespace detail

Value empty_inventory_domain() { return inventory_of(INVENTORY_DOMAIN_SCHEMA_VERSION, Array{}); }

// The shared normaliser also takes schema 1, so the version is checked again here for the exact
// one. Passing false keeps GUIDs within MAX_INT31.
Value normalize_inventory_domain(const Value& domain) {
    Value out = detail::normalize_inventory(domain, false);
    if (out.at("schemaVersion").as_int64() != INVENTORY_DOMAIN_SCHEMA_VERSION) {
        refuse("inventory state has an unsupported schema version");
    }
    return out;
}

Value inventory_domain_from_replacement(const Value& mapping, const Value& cloned_items) {
    Object domain;
    domain.insert_or_assign("schemaVersion", INVENTORY_DOMAIN_SCHEMA_VERSION);
    domain.insert_or_assign("mapping", mapping);
    domain.insert_or_assign("clonedItems", cloned_items);
    return normalize_inventory_domain(Value(std::move(domain)));
}

Value inventory_domain_with_world_item_slots(const Value& domain, const Value& patches) {
    Value inventory = normalize_inventory_domain(domain);
    const Array& mapping = inventory.at("mapping").as_array();
    // With nothing saved to mirror into, the patches are not even looked at, so an invalid batch
    // is not refused on this path.
    if (mapping.empty()) return inventory;
    if (!patches.is_array() || patches.as_array().empty() || patches.as_array().size() > WORLD_ITEM_PATCHES_MAX_ITEMS) {
        refuse("world-item inventory slot patches are invalid");
    }
    std::vector<std::pair<std::int64_t, Value>> collected;
    std::unordered_map<std::int64_t, std::size_t> index;
    for (const Value& patch : patches.as_array()) {
        if (!patch.is_object() || !patch.as_object().contains("guid")) refuse("world-item inventory slot patch is invalid");
        const Value* slot = patch.find("slot");
        // Skipped before the GUID is checked. A move to WORLD_ITEM_SLOT leaves the item's saved
        // mapping slot as it was.
        if (slot == nullptr || (slot->is_int64() && slot->as_int64() == WORLD_ITEM_SLOT)) continue;
        const Value& guid = patch.at("guid");
        // The range test runs before index.contains, which reads the GUID as an integer. A second
        // slot for one GUID is refused; the last does not win.
        if (!is_int_in(guid, 1, MAX_INT31) || index.contains(guid.as_int64()) || !is_int_in(*slot, 0, MAX_SLOT_ID)) {
            refuse("world-item inventory slot patch is invalid");
        }
        index.emplace(guid.as_int64(), collected.size());
        collected.emplace_back(guid.as_int64(), *slot);
    }
    if (collected.empty()) return inventory;
    Array next;
    next.reserve(mapping.size() + collected.size());
    std::vector<bool> placed(collected.size(), false);
    // Known items change slot in place and new ones follow in batch order. Item 7 in slot 2 and
    // item 9 in slot 4, with patches moving 9 to slot 5 and 12 to slot 6, become 7 in 2, 9 in 5
    // and 12 in 6.
    for (const Value& entry : mapping) {
        const auto found = index.find(entry.at("item_guid").as_int64());
        if (found == index.end()) {
            next.push_back(entry);
            continue;
        }
        placed[found->second] = true;
        next.push_back(Value(Object{{"item_guid", entry.at("item_guid")}, {"slot_id", collected[found->second].second}}));
    }
    for (std::size_t i = 0; i < collected.size(); ++i) {
        if (!placed[i]) next.push_back(Value(Object{{"item_guid", collected[i].first}, {"slot_id", collected[i].second}}));
    }
    // Normalised again because the appended items can take the mapping past
    // INVENTORY_MAPPING_MAX_ITEMS, which refuses the whole change.
    return inventory_domain_from_replacement(Value(std::move(next)), Value(Array{}));
}

Value empty_world_items_domain() {
    return Value(Object{{"schemaVersion", WORLD_ITEMS_DOMAIN_SCHEMA_VERSION}, {"items", Value(Object{})}});
}

Value normalize_world_items_domain(const Value& domain) { return detail::normalize_world_items(domain, false); }

namespace {

// Expects a domain and a batch that have both been validated. Plain fields are replaced whole,
// metadata is merged by member: stored {a: 1, b: 2} with patch {b: 3, c: 4} gives {a: 1, b: 3, c:
// 4}. A patch therefore cannot remove a field or a metadata member, and a null value is stored as
// null.
Value with_batch_applied(Value result, const std::vector<Patch>& batch) {
    Object& items = result.at("items").as_object();
    for (const Patch& patch : batch) {
        const std::string key = std::to_string(patch.guid);
        Value* stored = items.find(key);
        Object entry = stored != nullptr ? std::move(stored->as_object()) : Object{};
        for (const auto& [field, value] : patch.fields) {
            if (field != "metadata") entry.insert_or_assign(field, value);
        }
        // Empty metadata is skipped so that it does not add an empty metadata member to an entry
        // that has none.
        if (const Value* metadata = patch.fields.find("metadata"); metadata != nullptr && !metadata->as_object().empty()) {
            Value* current = entry.find("metadata");
            if (current == nullptr) current = &entry.insert_or_assign("metadata", Value(Object{}));
            for (const auto& [name, value] : metadata->as_object()) current->as_object().insert_or_assign(name, value);
        }
        items.insert_or_assign(key, Value(std::move(entry)));
    }
    return result;
}

}  // namespace

Value detail::world_items_with_patches_applied(Value normal_domain, const Value& patches) {
    return with_batch_applied(std::move(normal_domain), normalize_patches(patches));
}

std::optional<Value> detail::world_item_entries_with_patches(const Value& normal_domain, const Value& patches) {
    const std::vector<Patch> batch = normalize_patches(patches);
    const Object& items = normal_domain.at("items").as_object();
    std::unordered_set<std::string> named;
    for (const Patch& patch : batch) {
        std::string key = std::to_string(patch.guid);
        if (items.contains(key)) named.insert(std::move(key));
    }
    Object touched;
    touched.reserve(named.size());
    // A single stored entry is looked up directly, which spares the walk through the whole domain
    // that several need to keep its order.
    if (named.size() == 1) {
        touched.insert_or_assign(*named.begin(), items.at(*named.begin()));
    } else if (!named.empty()) {
        for (const auto& [key, entry] : items) {
            if (named.contains(key)) touched.insert_or_assign(key, entry);
        }
    }
    Object domain;
    domain.insert_or_assign("schemaVersion", normal_domain.at("schemaVersion"));
    domain.insert_or_assign("items", Value(std::move(touched)));
    Value patched = with_batch_applied(Value(std::move(domain)), batch);
    for (const auto& [key, entry] : patched.at("items").as_object()) {
        const Value* before = items.find(key);
        // One new or different entry is enough to return the whole patched set, unchanged entries
        // included. Reaching the end means that each named entry equals its stored form.
        if (before == nullptr || !(*before == entry)) return patched;
    }
    return std::nullopt;
}

Value detail::normalize_world_item_entries(const Value& normal_domain, Value entries) {
    const Object& items = normal_domain.at("items").as_object();
    std::size_t added = 0;
    // Entries that replace stored ones do not grow the domain. With 19999 items stored, one
    // replaced and two new entries give 20001 and are refused, though the normaliser below would
    // count just 3.
    for (const auto& [key, entry] : entries.at("items").as_object()) added += items.contains(key) ? 0 : 1;
    check_world_item_count(items.size() + added);
    return normalize_world_items(std::move(entries), false);
}

// The second normalisation is needed: a merge can append a field out of order, exceed the item cap
// or push an entry's metadata past its 64 members.
Value world_items_domain_with_patches(const Value& domain, const Value& patches) {
    return normalize_world_items_domain(detail::world_items_with_patches_applied(normalize_world_items_domain(domain), patches));
}

}  // namespace brackmoor::server::state
