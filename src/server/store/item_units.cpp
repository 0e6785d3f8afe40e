/*
 * Simulates one batch of unit events against an account's catalog of items, keeping a running unit
 * count per GUID. A catalog comes from a connect document or a plain list, and effective_units
 * turns it, plus optional overrides, into the starting counts. Events then run in array order:
 * each recognised one is validated, debited from its source and, if it names a target, credited
 * there, so later events see what earlier ones left. Each contract failure throws
 * ItemUnitContractError with a fixed sentence. The strict planner lets it escape, while the
 * lenient one turns the sentence into a slug and carries on.
 */
#include "server/store/item_units.hpp"

#include <algorithm>

namespace brackmoor::server::store {

using json::Object;
using json::Value;

// The lookup compares the whole what() text, so a sentence reworded in a fail() call must be
// reworded here too or it falls back to UNKNOWN_SKIP_REASON. Keys and slugs are views of string
// literals, which live as long as the program.
const std::map<std::string_view, std::string_view> ITEM_UNIT_SKIP_REASONS{
    {"connect inventory item count is invalid", "catalog_invalid"},
    {"connect inventory items are unavailable", "catalog_invalid"},
    {"connect inventory unit item is invalid", "catalog_invalid"},
    {"connect inventory contains duplicate GUIDs", "catalog_invalid"},
    {"connect inventory units are invalid", "catalog_invalid"},
    {"connect inventory item ID is invalid", "catalog_invalid"},
    {"item-unit additions are invalid", "catalog_invalid"},
    {"item-unit catalog is invalid", "catalog_invalid"},
    {"item-unit overlay is invalid", "overlay_invalid"},
    {"item-unit event collection is invalid", "collection_invalid"},
    {"item-unit event collection is too large", "collection_too_large"},
    {"item-unit event discriminator is invalid", "discriminator_invalid"},
    {"item-unit event references an unowned GUID", "unowned_guid"},
    {"item-unit event source is not counted", "not_counted"},
    {"item-unit source has insufficient units", "insufficient_units"},
    {"item-unit target capacity is exceeded", "target_capacity"},
    {"item-unit transfer source equals target", "move_source_equals_target"},
    {"item-unit GUID is invalid", "guid_invalid"},
    {"item-unit quantity is invalid", "quantity_invalid"},
    {"item-use event shape is invalid", "use_shape"},
    {"item-use parent cannot equal its source", "use_parent_equals_source"},
    {"item-move-uses event shape is invalid", "move_shape"},
};

namespace {

[[noreturn]] void fail(const char* message) { throw ItemUnitContractError(message); }

// Null and values not held as int64 give false, so callers can pass the result of find() without a
// check of their own.
bool int_in(const Value* v, std::int64_t low, std::int64_t high) noexcept {
    return v != nullptr && v->is_int64() && v->as_int64() >= low && v->as_int64() <= high;
}

// ^[1-9][0-9]{0,18}$ and within 1..2147483647.
std::int64_t unit_guid(const Value* value) {
    if (value == nullptr || !value->is_string()) fail("item-unit GUID is invalid");
    const std::string& t = value->as_string();
    // Digits only and no leading zero, so "0", "007" and "+5" are refused and each GUID has just
    // one spelling.
    if (t.empty() || t.size() > 19 || t[0] < '1' || t[0] > '9' ||
        !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        fail("item-unit GUID is invalid");
    }
    // ITEM_UNIT_MAX has ten digits, so a longer text is out of range. Stopping here also keeps
    // stoll from overflowing; "2147483648" passes this line and is stopped by the comparison
    // below.
    if (t.size() > 10) fail("item-unit GUID is invalid");
    const std::int64_t guid = std::stoll(t);
    if (guid > ITEM_UNIT_MAX) fail("item-unit GUID is invalid");
    return guid;
}

// Equal size plus presence of each key means exactly this key set, provided the list itself holds
// no repeats. After a true result, at() on these keys cannot fail.
bool has_keys(const Object& o, std::initializer_list<std::string_view> keys) {
    return o.size() == keys.size() &&
           std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return o.contains(key); });
}

// A missing count or item ID is valid and both may be 0, whereas a GUID starts at 1.
bool is_addition_valid(const CountedItem& item) {
    return item.guid >= 1 && item.guid <= ITEM_UNIT_MAX &&
           (!item.captured_units || (*item.captured_units >= 0 && *item.captured_units <= ITEM_UNIT_MAX)) &&
           (!item.item_id || (*item.item_id >= 0 && *item.item_id <= ITEM_UNIT_MAX));
}

// Zero is refused, so an event that passes always changes a count. validate_event calls this last,
// so shape, GUID and ownership errors are reported before a bad quantity.
std::int64_t quantity_of(const Object& event) {
    const Value* q = event.find("quantity");
    if (!int_in(q, 1, ITEM_UNIT_MAX)) fail("item-unit quantity is invalid");
    return q->as_int64();
}

// A validated event: the source, its optional target and the quantity.
struct UnitEvent {
    std::int64_t kind;
    std::int64_t source;
    // Empty for a use event and for a move without item_to; such events only debit.
    std::optional<std::int64_t> target;
    std::int64_t quantity;
};

// Reads the event and the catalog without touching the plan, so a failure here leaves the counts
// as they were. Whether the source is counted and has enough units is left to debit.
UnitEvent validate_event(const Object& event, std::int64_t kind, const ItemUnitCatalog& catalog) {
    if (kind == ITEM_USE_EVENT) {
        if (!has_keys(event, {"item", "event", "quantity", "parent_item"})) fail("item-use event shape is invalid");
        const std::int64_t source = catalog.item(unit_guid(event.find("item"))).guid;
        const Value& parent = event.at("parent_item");
        // An empty parent_item means no parent. Otherwise it must be the GUID of another item in
        // the catalog; it is checked and then dropped, so a use never changes the parent's units.
        if (!(parent.is_string() && parent.as_string().empty())) {
            const std::int64_t p = catalog.item(unit_guid(&parent)).guid;
            if (p == source) fail("item-use parent cannot equal its source");
        }
        return UnitEvent{kind, source, std::nullopt, quantity_of(event)};
    }
    // The presence of the key decides, not its value: an item_to of null selects the four-key
    // shape and then fails as an invalid GUID.
    const bool with_target = event.contains("item_to");
    if (!(with_target ? has_keys(event, {"event", "quantity", "item_from", "item_to"})
                      : has_keys(event, {"event", "quantity", "item_from"}))) {
        fail("item-move-uses event shape is invalid");
    }
    const std::int64_t source = catalog.item(unit_guid(event.find("item_from"))).guid;
    std::optional<std::int64_t> target;
    if (with_target) {
        target = catalog.item(unit_guid(event.find("item_to"))).guid;
        if (*target == source) fail("item-unit transfer source equals target");
    }
    return UnitEvent{kind, source, target, quantity_of(event)};
}

// Both checks come before the first change, so a throw leaves the plan untouched. Example: a
// source holding 5 with quantity 5 ends at 0, joins zero_sources and records before 5, after 0 and
// removed_locally true.
void debit(UnitPlan& plan, const UnitEvent& e) {
    const auto found = plan.final_units.find(e.source);
    if (found == plan.final_units.end()) fail("item-unit event source is not counted");
    if (found->second < e.quantity) fail("item-unit source has insufficient units");
    const std::int64_t before = found->second;
    found->second -= e.quantity;
    if (found->second == 0) plan.zero_sources.insert(e.source);
    plan.mutations.push_back(UnitMutation{e.kind, e.source, before, found->second, found->second == 0});
}

// The target's room, proved before anything changes.
void check_credit(const UnitPlan& plan, const UnitEvent& e) {
    const auto found = plan.final_units.find(*e.target);
    if (found == plan.final_units.end()) fail("item-unit event source is not counted");
    // Compares against the room left: with quantity 10 the target may hold at most 2147483637.
    if (found->second > ITEM_UNIT_MAX - e.quantity) fail("item-unit target capacity is exceeded");
}

void credit(UnitPlan& plan, const UnitEvent& e) {
    // Repeated here because the strict planner calls credit without a check first. It also proves
    // that the at() below finds its entry.
    check_credit(plan, e);
    auto& units = plan.final_units.at(*e.target);
    const std::int64_t before = units;
    units += e.quantity;
    plan.mutations.push_back(UnitMutation{e.kind, *e.target, before, units, false});
}

// The discriminator of a unit event; none for every other entry.
std::optional<std::int64_t> unit_discriminator(const Object& event) {
    const Value* d = event.find("event");
    if (d == nullptr || d->is_null()) return std::nullopt;
    if (!d->is_int64()) fail("item-unit event discriminator is invalid");
    const std::int64_t v = d->as_int64();
    if (v != ITEM_USE_EVENT && v != ITEM_MOVE_USES_EVENT) return std::nullopt;
    return v;
}

}  // namespace

ItemUnitCatalog::ItemUnitCatalog(std::vector<CountedItem> items) {
    if (items.empty() || items.size() > ITEM_UNIT_MAX_ITEMS) fail("connect inventory item count is invalid");
    for (CountedItem& item : items) {
        const std::int64_t guid = item.guid;
        // Validation runs before the move, and emplace returns false for a GUID already present,
        // so an invalid item and a duplicate give the same error.
        if (!is_addition_valid(item) || !items_.emplace(guid, std::move(item)).second) fail("item-unit catalog is invalid");
    }
}

// Builds the catalog from payload.inventory.items. A missing or empty list is an error, not an
// empty catalog, and one bad row rejects the whole document.
ItemUnitCatalog ItemUnitCatalog::from_connect(const Value& payload) {
    const Value* inventory = payload.is_object() ? payload.find("inventory") : nullptr;
    const Value* items = inventory != nullptr && inventory->is_object() ? inventory->find("items") : nullptr;
    if (items == nullptr || !items->is_array() || items->as_array().empty() ||
        items->as_array().size() > ITEM_UNIT_MAX_ITEMS) {
        fail("connect inventory items are unavailable");
    }
    std::vector<CountedItem> out;
    std::set<std::int64_t> seen;
    for (const Value& row : items->as_array()) {
        // Both keys must be present, but units may be null; item_id may be missing or null.
        if (!row.is_object() || !row.as_object().contains("guid") || !row.as_object().contains("units")) {
            fail("connect inventory unit item is invalid");
        }
        CountedItem item;
        item.guid = unit_guid(row.find("guid"));
        if (!seen.insert(item.guid).second) fail("connect inventory contains duplicate GUIDs");
        const Value& units = row.at("units");
        // Null units leave the item owned but uncounted: effective_units omits it, so an event
        // that draws on it fails as not counted.
        if (!units.is_null()) {
            if (!int_in(&units, 0, ITEM_UNIT_MAX)) fail("connect inventory units are invalid");
            item.captured_units = units.as_int64();
        }
        if (const Value* item_id = row.find("item_id"); item_id != nullptr && !item_id->is_null()) {
            if (!int_in(item_id, 0, ITEM_UNIT_MAX)) fail("connect inventory item ID is invalid");
            item.item_id = item_id->as_int64();
        }
        out.push_back(item);
    }
    return ItemUnitCatalog(std::move(out));
}

// The pointer refers into this catalog's map and must not outlive it.
const CountedItem* ItemUnitCatalog::find(std::int64_t guid) const noexcept {
    const auto found = items_.find(guid);
    return found == items_.end() ? nullptr : &found->second;
}

// Doubles as the ownership check: validate_event calls it just to throw for a GUID the account
// does not hold.
const CountedItem& ItemUnitCatalog::item(std::int64_t guid) const {
    const CountedItem* item = find(guid);
    if (item == nullptr) fail("item-unit event references an unowned GUID");
    return *item;
}

std::vector<CountedItem> ItemUnitCatalog::items() const {
    std::vector<CountedItem> out;
    out.reserve(items_.size());
    for (const auto& [guid, item] : items_) out.push_back(item);
    return out;
}

// Returns a new catalog and leaves this one unchanged.
ItemUnitCatalog ItemUnitCatalog::with_items(const std::vector<CountedItem>& additions) const {
    if (additions.size() > ITEM_UNIT_MAX_ITEMS || items_.size() + additions.size() > ITEM_UNIT_MAX_ITEMS) {
        fail("connect inventory item count is invalid");
    }
    std::vector<CountedItem> all = items();
    std::set<std::int64_t> seen;
    // Seeded with the GUIDs already held, so an addition can neither replace an existing item nor
    // repeat another addition.
    for (const auto& [guid, item] : items_) seen.insert(guid);
    for (const CountedItem& addition : additions) {
        if (!is_addition_valid(addition) || !seen.insert(addition.guid).second) fail("item-unit additions are invalid");
        all.push_back(addition);
    }
    return ItemUnitCatalog(std::move(all));
}

// Gives an entry only to counted items, which is how the planner tells them apart. An override
// replaces the captured count: 10 captured with an override of 4 starts the plan at 4.
std::map<std::int64_t, std::int64_t> ItemUnitCatalog::effective_units(const std::optional<UnitOverrides>& overrides) const {
    std::map<std::int64_t, std::int64_t> units;
    for (const auto& [guid, item] : items_) {
        if (item.captured_units) units.emplace(guid, *item.captured_units);
    }
    if (!overrides) return units;
    if (overrides->size() > ITEM_UNIT_MAX_ITEMS) fail("item-unit overlay is invalid");
    std::set<std::int64_t> seen;
    for (const auto& [guid, count] : *overrides) {
        if (!guid.is_int64() || !seen.insert(guid.as_int64()).second) fail("item-unit overlay is invalid");
        // An override cannot make an uncounted item counted. A GUID outside the catalog throws
        // item()'s unowned error instead of the overlay one.
        if (!item(guid.as_int64()).counted() || !int_in(&count, 0, ITEM_UNIT_MAX)) fail("item-unit overlay is invalid");
        units[guid.as_int64()] = count.as_int64();
    }
    return units;
}

// A throw discards the local plan, so a debit made before a failing credit never reaches the
// caller.
UnitPlan plan_unit_events(const Value& events, const ItemUnitCatalog* catalog, const std::optional<UnitOverrides>& overrides) {
    if (catalog == nullptr) fail("item-unit catalog is invalid");
    if (!events.is_array()) fail("item-unit event collection is invalid");
    if (events.as_array().size() > ITEM_UNIT_MAX_EVENTS) fail("item-unit event collection is too large");
    UnitPlan plan;
    plan.final_units = catalog->effective_units(overrides);
    for (const Value& entry : events.as_array()) {
        if (!entry.is_object()) continue;
        const std::optional<std::int64_t> kind = unit_discriminator(entry.as_object());
        if (!kind) continue;
        const UnitEvent e = validate_event(entry.as_object(), *kind, *catalog);
        debit(plan, e);
        if (e.target) credit(plan, e);
    }
    return plan;
}

std::pair<UnitPlan, std::vector<std::string>> plan_unit_events_lenient(const Value& events, const ItemUnitCatalog* catalog,
                                                                       const std::optional<UnitOverrides>& overrides) {
    if (catalog == nullptr) return {UnitPlan{}, {"catalog_invalid"}};
    if (!events.is_array()) return {UnitPlan{}, {"collection_invalid"}};
    std::vector<std::string> reasons;
    // Keeps each slug once, in order of first appearance, up to ITEM_UNIT_MAX_REASONS.
    auto note = [&](std::string_view slug) {
        if (reasons.size() < ITEM_UNIT_MAX_REASONS && std::find(reasons.begin(), reasons.end(), slug) == reasons.end()) {
            reasons.emplace_back(slug);
        }
    };
    const json::Array& all = events.as_array();
    // An oversized batch is cut to its first 1024 entries and noted, where the strict planner
    // refuses it.
    const std::size_t count = std::min(all.size(), ITEM_UNIT_MAX_EVENTS);
    if (all.size() > ITEM_UNIT_MAX_EVENTS) note("collection_too_large");
    UnitPlan plan;
    try {
        plan.final_units = catalog->effective_units(overrides);
    } catch (const ItemUnitContractError& error) {
        // Without starting counts no event can be modelled, so a bad overlay ends the run with an
        // empty plan.
        return {UnitPlan{}, {std::string(item_unit_skip_reason(error))}};
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!all[i].is_object()) continue;
        try {
            const std::optional<std::int64_t> kind = unit_discriminator(all[i].as_object());
            if (!kind) continue;
            const UnitEvent e = validate_event(all[i].as_object(), *kind, *catalog);
            // Every check before any change, so a skipped event changes nothing.
            if (e.target) check_credit(plan, e);
            // debit throws only before it changes anything, and source and target differ, so the
            // credit proved above still fits. Because the target is checked first, an event with
            // both a full target and a short source is reported as target_capacity, where the
            // strict planner reports insufficient units.
            debit(plan, e);
            if (e.target) credit(plan, e);
        } catch (const ItemUnitContractError& error) {
            note(item_unit_skip_reason(error));
        }
    }
    return {std::move(plan), std::move(reasons)};
}

// The returned view points at a literal, so it stays valid after the error is gone.
std::string_view item_unit_skip_reason(const ItemUnitContractError& error) {
    const auto found = ITEM_UNIT_SKIP_REASONS.find(error.what());
    return found == ITEM_UNIT_SKIP_REASONS.end() ? UNKNOWN_SKIP_REASON : found->second;
}

}  // namespace brackmoor::server::store
