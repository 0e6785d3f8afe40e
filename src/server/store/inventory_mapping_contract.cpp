/*
 * Validates a client's assignment of items to inventory slots against the connect payload, and
 * writes a stored assignment back into such a payload. Both entry points turn the payload into an
 * Authority of definitions, owned instances and mappable GUIDs, and settle rival claims to a slot
 * through the same collision rule. Normalising returns an entry for each mappable item and throws
 * on bad input, with a reason code for faults in the mapping. Applying changes the payload in
 * place and can go on without an Authority.
 */
#include "server/store/inventory_mapping_contract.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "server/store/world_items.hpp"

namespace brackmoor::server::store {

using json::Array;
using json::Object;
using json::Value;

namespace {

constexpr std::int64_t MAX_ID = 2'147'483'647;
constexpr std::int64_t MAX_SLOT = 65'535;
// Items of these client types stay out of the mappable set: a mapping that names one is refused,
// and applying with an Authority leaves its row alone.
const std::set<std::int64_t> NON_MOVABLE_CLIENT_TYPES{6, 15, 21, 29, 31, 32, 39, 43};

enum class Kind { none, weapon, scope, ammunition };

// Fit is stated from both sides: a weapon lists what it takes, a scope or ammunition what it fits.
struct Definition {
    std::int64_t item_id;
    std::int64_t client_type;
    Kind kind;
    std::unordered_set<std::int64_t> allowed_slots;
    std::unordered_set<std::int64_t> fit_items;
};

// The payload in checked form. Each GUID in item_of leads to an item ID that definitions holds,
// and the chained at() lookups further down rely on that. rows holds all instances; mappable is
// the subset a mapping may govern.
struct Authority {
    std::unordered_map<std::int64_t, Definition> definitions;
    std::unordered_map<std::int64_t, std::int64_t> item_of;  // GUID -> item id
    std::vector<std::pair<std::int64_t, std::int64_t>> rows;  // (GUID, projected slot) in row order
    std::unordered_set<std::int64_t> mappable;
    std::vector<std::int64_t> mappable_order;
};

// unavailable stands for lists that are missing, empty or too long, invalid_authority for lists
// whose content breaks a rule.
[[noreturn]] void unavailable() { throw InventoryMappingContractError("inventory authority is unavailable"); }
[[noreturn]] void invalid_authority() { throw InventoryMappingContractError("inventory authority is invalid"); }

bool int_in(const Value* v, std::int64_t low, std::int64_t high) noexcept {
    return v != nullptr && v->is_int64() && v->as_int64() >= low && v->as_int64() <= high;
}

template <class Set>
bool distinct_ints(const Value* list, std::size_t max_size, std::int64_t high, Set& out) {
    if (list == nullptr || !list->is_array() || list->as_array().size() > max_size) return false;
    for (const Value& v : list->as_array()) {
        // The insert doubles as the duplicate test. On failure the output set may be partly
        // filled, so callers have to discard it.
        if (!int_in(&v, 0, high) || !out.insert(v.as_int64()).second) return false;
    }
    return true;
}

// Canonical GUID text, as the world-item rule reads it; none otherwise.
std::optional<std::int64_t> guid_text(const Value* v) {
    if (v == nullptr) return std::nullopt;
    try {
        return parse_guid(*v);
    } catch (const WorldItemContractError&) {
        return std::nullopt;
    }
}

const Value* first_of(const Object& row, const char* key, const char* fallback) {
    const Value* v = row.find(key);
    return v != nullptr ? v : row.find(fallback);
}

Authority build_authority(const Value& connect_payload) {
    const Value* inventory = connect_payload.is_object() ? connect_payload.find("inventory") : nullptr;
    if (inventory == nullptr || !inventory->is_object()) unavailable();
    const Value* infos = inventory->find("infos");
    const Value* items = inventory->find("items");
    for (const Value* list : {infos, items}) {
        if (list == nullptr || !list->is_array() || list->as_array().empty() ||
            list->as_array().size() > INVENTORY_AUTHORITY_MAX_ROWS) {
            unavailable();
        }
    }
    Authority a;
    for (const Value& info : infos->as_array()) {
        if (!info.is_object()) invalid_authority();
        const Value* item_id = info.find("item_id");
        const Value* client_type = info.find("client_type");
        const Value* cat = info.find("cat");
        const Value* type = info.find("type");
        const Value* define = info.find("define");
        if (!int_in(item_id, 0, MAX_ID) || !int_in(client_type, 0, MAX_ID) || !int_in(cat, 0, MAX_ID)) invalid_authority();
        if (type != nullptr && !type->is_null() && !int_in(type, 0, MAX_ID)) invalid_authority();
        if (define != nullptr && !define->is_null() && !define->is_string()) invalid_authority();
        Definition d{item_id->as_int64(), client_type->as_int64(), Kind::none, {}, {}};
        const std::int64_t category = cat->as_int64();
        d.kind = category == 1 ? Kind::weapon : category == 2 ? Kind::scope : category == 3 ? Kind::ammunition : Kind::none;
        if (!distinct_ints(info.find("allowedSlots"), 65536, MAX_SLOT, d.allowed_slots) ||
            !distinct_ints(info.find("fitItems"), 20000, MAX_ID, d.fit_items)) {
            invalid_authority();
        }
        if (!a.definitions.emplace(d.item_id, std::move(d)).second) invalid_authority();
    }
    for (const Value& row : items->as_array()) {
        if (!row.is_object()) invalid_authority();
        const std::optional<std::int64_t> guid = guid_text(first_of(row.as_object(), "guid", "item_guid"));
        if (!guid || a.item_of.contains(*guid)) invalid_authority();
        const Value* item_id = row.find("item_id");
        if (!int_in(item_id, 0, MAX_ID)) invalid_authority();
        const auto definition = a.definitions.find(item_id->as_int64());
        if (definition == a.definitions.end()) invalid_authority();
        const Value* slot = first_of(row.as_object(), "slot", "slot_id");
        if (!int_in(slot, 0, MAX_SLOT)) invalid_authority();
        a.item_of.emplace(*guid, item_id->as_int64());
        a.rows.emplace_back(*guid, slot->as_int64());
        const std::int64_t client_type = definition->second.client_type;
        // A placeable standing in the world is kept out of the mapping, so a slot assignment can't
        // pull it back; the same placeable held in the inventory is mappable unless its type is
        // barred.
        const bool placed = client_type == PLACEABLE_CLIENT_TYPE && slot->as_int64() == WORLD_ITEM_SLOT;
        if (!placed && !NON_MOVABLE_CLIENT_TYPES.contains(client_type)) {
            a.mappable.insert(*guid);
            a.mappable_order.push_back(*guid);
        }
    }
    return a;
}

struct Entry {
    std::int64_t guid;
    std::int64_t slot;
};

// Per exclusive slot the highest (preferred, position) wins; entries of
// other items in that slot move to 0.
std::vector<Entry> resolve_collisions(const std::vector<Entry>& entries, std::size_t preferred, const Authority& a) {
    // Two passes: the first finds the winning position for each contested slot, the second
    // compares against the untouched input, so zeroing one entry can't affect the verdict on the
    // next.
    std::map<std::int64_t, std::size_t> winner;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::int64_t slot = entries[i].slot;
        if (slot == 0 || is_multi_item_slot(slot)) continue;
        // With preferred 2 and positions 0 to 3 all in one exclusive slot, the ranks are (1,0),
        // (1,1), (0,2) and (0,3), so position 1 wins: a preferred entry beats the others, and a
        // later one beats an earlier.
        auto rank = [&](std::size_t k) { return std::pair(k < preferred ? 1 : 0, k); };
        const auto found = winner.find(slot);
        if (found == winner.end() || rank(i) > rank(found->second)) winner[slot] = i;
    }
    std::vector<Entry> out = entries;
    for (Entry& e : out) {
        const auto found = winner.find(e.slot);
        if (found == winner.end()) continue;
        // Instances of the winner's own item ID stay, so several of the same item can share the
        // slot.
        if (a.item_of.at(e.guid) != a.item_of.at(entries[found->second].guid)) e.slot = 0;
    }
    return out;
}

// Each entry of a stored or submitted mapping: exact keys and bounds.
bool entry_shape(const Value& entry) {
    return entry.is_object() && entry.as_object().size() == 2 && entry.as_object().contains("item_guid") &&
           entry.as_object().contains("slot_id");
}

Value mapping_value(const std::vector<Entry>& entries) {
    Array out;
    out.reserve(entries.size());
    for (const Entry& e : entries) out.emplace_back(Object{{"item_guid", e.guid}, {"slot_id", e.slot}});
    return Value(std::move(out));
}

}  // namespace

// Returns submitted entries first, in their order, followed by the mappable items the client left
// out. Faults in the mapping throw with the submitted count and the number of mappable items for
// diagnosis.
Value normalize_inventory_mapping(const Value& mapping, const Value& connect_payload) {
    const Authority a = build_authority(connect_payload);
    const auto authority_count = static_cast<std::int64_t>(a.mappable.size());
    std::optional<std::int64_t> submitted;
    if (mapping.is_array()) submitted = static_cast<std::int64_t>(mapping.as_array().size());
    auto reject = [&](const char* reason) -> void {
        throw InventoryMappingContractError("inventory mapping is invalid", reason, submitted, authority_count);
    };
    if (!mapping.is_array() || mapping.as_array().size() > INVENTORY_AUTHORITY_MAX_ROWS) reject("request_shape");

    std::vector<Entry> entries;
    std::unordered_set<std::int64_t> seen;
    for (const Value& entry : mapping.as_array()) {
        if (!entry_shape(entry)) reject("entry_shape");
        const Value* guid = entry.find("item_guid");
        if (!int_in(guid, 1, MAX_ID)) reject("guid_shape");
        if (!seen.insert(guid->as_int64()).second) reject("duplicate_guid");
        const Value* slot = entry.find("slot_id");
        if (!int_in(slot, 0, MAX_SLOT)) reject("slot_shape");
        if (!a.mappable.contains(guid->as_int64())) reject("unknown_instance");
        const Definition& d = a.definitions.at(a.item_of.at(guid->as_int64()));
        const std::int64_t s = slot->as_int64();
        // Slot 0 means unassigned and needs no permission in allowed_slots.
        if (s != 0 && !d.allowed_slots.contains(s)) reject("illegal_slot");
        // Even where its allowed slots include the world slot, a placeable can't be placed through
        // a mapping, which carries no position.
        if (s == WORLD_ITEM_SLOT && d.client_type == PLACEABLE_CLIENT_TYPE) reject("world_placement");
        entries.push_back(Entry{guid->as_int64(), s});
    }
    submitted = static_cast<std::int64_t>(entries.size());
    const std::size_t preferred = entries.size();
    for (const auto& [guid, slot] : a.rows) {
        // Omitted items keep their projected slot but sit behind the preferred boundary, so a
        // submitted entry of another item displaces them from an exclusive slot.
        if (a.mappable.contains(guid) && !seen.contains(guid)) entries.push_back(Entry{guid, slot});
    }
    entries = resolve_collisions(entries, preferred, a);

    std::vector<const Definition*> weapons;
    // Weapons are gathered after collisions are settled, so one that has just lost its slot no
    // longer supports its scope or ammunition.
    for (const Entry& e : entries) {
        const Definition& d = a.definitions.at(a.item_of.at(e.guid));
        if (e.slot != 0 && d.kind == Kind::weapon) weapons.push_back(&d);
    }
    for (Entry& e : entries) {
        const Definition& d = a.definitions.at(a.item_of.at(e.guid));
        if (e.slot == 0 || (d.kind != Kind::scope && d.kind != Kind::ammunition)) continue;
        bool compatible = false;
        for (const Definition* weapon : weapons) {
            const bool names_weapon = d.fit_items.contains(weapon->item_id);
            const bool named_by_weapon = weapon->fit_items.contains(d.item_id);
            // The fit must be stated on both sides or on neither. The loop runs on after a match
            // so that a contradiction with a later weapon is still found.
            if (names_weapon != named_by_weapon) {
                throw InventoryMappingContractError("inventory dependency authority is inconsistent",
                                                    "dependency_authority", submitted, authority_count);
            }
            compatible = compatible || names_weapon;
        }
        // With no fitting weapon in a slot, the scope or ammunition is unassigned rather than
        // refused.
        if (!compatible) e.slot = 0;
    }
    return mapping_value(entries);
}

void apply_inventory_mapping_to_connect(const Value& mapping, Value& connect_payload) {
    if (!mapping.is_array()) throw InventoryMappingContractError("inventory mapping is invalid");
    if (mapping.as_array().empty()) return;
    std::vector<Entry> stored;
    std::unordered_set<std::int64_t> seen;
    for (const Value& entry : mapping.as_array()) {
        if (!entry_shape(entry) || !int_in(entry.find("item_guid"), 1, MAX_ID) ||
            !int_in(entry.find("slot_id"), 0, MAX_SLOT) || !seen.insert(entry.at("item_guid").as_int64()).second) {
            throw InventoryMappingContractError("inventory mapping is invalid");
        }
        stored.push_back(Entry{entry.at("item_guid").as_int64(), entry.at("slot_id").as_int64()});
    }

    std::unordered_map<std::int64_t, std::int64_t> mapped;
    std::optional<Authority> authority;
    try {
        authority = build_authority(connect_payload);
    } catch (const InventoryMappingContractError&) {
        // An unusable payload authority doesn't stop the stored slots from being applied; they are
        // then taken as they are, without collision handling.
        authority.reset();
    }
    if (authority) {
        std::vector<Entry> governing;
        for (const Entry& e : stored) {
            // Entries for GUIDs the payload doesn't hold are dropped first, both because they
            // mustn't win a slot and because resolve_collisions looks GUIDs up in item_of.
            if (authority->item_of.contains(e.guid)) governing.push_back(e);
        }
        // All entries count as preferred, so the last one in an exclusive slot wins.
        for (const Entry& e : resolve_collisions(governing, governing.size(), *authority)) mapped[e.guid] = e.slot;
    } else {
        for (const Entry& e : stored) mapped[e.guid] = e.slot;
    }

    Value* inventory = connect_payload.is_object() ? connect_payload.find("inventory") : nullptr;
    Value* items = inventory != nullptr && inventory->is_object() ? inventory->find("items") : nullptr;
    if (items == nullptr || !items->is_array()) unavailable();
    for (Value& row : items->as_array()) {
        if (!row.is_object()) invalid_authority();
        const Value* g = first_of(row.as_object(), "guid", "item_guid");
        std::optional<std::int64_t> guid;
        if (int_in(g, 1, MAX_ID)) guid = g->as_int64();
        else guid = guid_text(g);
        if (!guid) invalid_authority();
        // With an Authority each mappable row is governed, so one the mapping doesn't name goes to
        // slot 0. Without it just the named rows change and the rest keep their slot.
        const bool governed = authority ? authority->mappable.contains(*guid) : mapped.contains(*guid);
        if (!governed) continue;
        const auto found = mapped.find(*guid);
        const std::int64_t slot = found != mapped.end() ? found->second : 0;
        Object& r = row.as_object();
        // A field already present is overwritten and none is added, so the row keeps its layout.
        if (r.contains("slot_id")) r.insert_or_assign("slot_id", slot);
        else if (r.contains("slot")) r.insert_or_assign("slot", slot);
        else invalid_authority();
    }
}

}  // namespace brackmoor::server::store
