// One heartbeat's item events (moves, orientations, metadata) validated
// against the account's catalogue and overlay and coalesced into one
// absolute patch per placeable instance; the batch yields all or nothing.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "server/state/unit_of_work/gameplay_unit_of_work.hpp"
#include "server/store/world_items.hpp"
#include "server/store/world_items_support.hpp"

namespace brackmoor::server::store {

using json::Object;
using json::Value;

namespace wi = world_items_detail;
using wi::fail;
using wi::int_in;

namespace {

// Keys a client may not set when the metadata is judged by check_unbound_metadata. The test is by
// key alone, so even an unchanged value is refused.
const std::set<std::string> SERVICE_CONTROLLED_KEYS{"feeder_status",  "start_attr_ts",     "start_bait_ts",
                                                    "delay_start_ts", "bait_amount_org",   "penalty_remaining",
                                                    "bait_attractiveness_org"};

// Exact shape test: equal size plus presence of each listed key leaves no room for an extra one.
// It relies on the list naming no key twice.
bool has_keys(const Object& o, std::initializer_list<std::string_view> keys) {
    return o.size() == keys.size() &&
           std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return o.contains(key); });
}

// The event's discriminator when it is one of ours; 8.0 and the like fail.
std::optional<std::int64_t> discriminator(const Object& event) {
    const Value* d = event.find("event");
    if (d == nullptr) return std::nullopt;
    auto ours = [](double v) { return v == 8.0 || v == 23.0 || v == 25.0 || v == 33.0; };
    if (d->is_int64()) {
        const std::int64_t v = d->as_int64();
        if (v == MOVE_ITEM_EVENT || v == SET_ITEM_METADATA_EVENT || v == SET_ITEM_ORIENTATION_EVENT ||
            v == ITEM_MOVE_USES_EVENT) {
            return v;
        }
        return std::nullopt;
    }
    if (d->is_double() && ours(d->as_double())) fail("item event discriminator is invalid");
    return std::nullopt;
}

const OwnedItem& owned_item(const WorldItemCatalog& catalog, const Value* guid) {
    return catalog.item(parse_guid(guid == nullptr ? Value() : *guid));
}

// Step shared with the advisory classification: a valid move of `item`.
void check_move(const Object& event, const OwnedItem& item) {
    if (!has_keys(event, {"item", "slot", "event"})) fail("move-item event shape is invalid");
    const Value* slot = event.find("slot");
    if (!int_in(slot, 0, WORLD_ITEM_MAX_SLOT)) fail("move-item slot is invalid");
    // The world slot depends on the item being placeable and not on its slot list; other slots
    // must be in that list.
    if (slot->as_int64() == WORLD_ITEM_SLOT) {
        if (!item.placeable()) fail("non-placeable item cannot enter world slot");
    } else if (!item.allowed_slots.contains(slot->as_int64())) {
        fail("move-item target slot is unsupported");
    }
}

// Accepts ASCII identifiers of 1 to 64 bytes: bait_amount passes, while 2nd and bait-amount fail.
// The ranges are spelt out, so the locale plays no part.
bool is_event_metadata_key(std::string_view key) noexcept {
    if (key.empty() || key.size() > 64) return false;
    auto word = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!word(key[0])) return false;
    return std::all_of(key.begin() + 1, key.end(), [&](char c) { return word(c) || (c >= '0' && c <= '9'); });
}

void check_event_metadata(const Value* metadata) {
    if (metadata == nullptr || !metadata->is_object() || metadata->as_object().empty() ||
        metadata->as_object().size() > 64) {
        fail("item event metadata is invalid");
    }
    for (const auto& [key, value] : metadata->as_object()) {
        if (!is_event_metadata_key(key)) fail("item metadata key is invalid");
        switch (value.kind()) {
            case Value::Kind::integer:
                if (value.as_int64() < INT32_MIN || value.as_int64() > INT32_MAX) fail("item metadata integer is invalid");
                break;
            case Value::Kind::big_integer: fail("item metadata integer is invalid");
            case Value::Kind::number:
                // The finite test is needed beside the limit, since a NaN compares false with 1e12
                // and would slip through.
                if (!std::isfinite(value.as_double()) || std::fabs(value.as_double()) > 1e12) {
                    fail("item metadata number is invalid");
                }
                break;
            case Value::Kind::string:
                if (value.as_string().size() > 512 || !wi::is_printable_overlay_text(value.as_string())) {
                    fail("item metadata text is invalid");
                }
                break;
            default: fail("item metadata value type is unsupported");
        }
    }
}

// What the batch asks of one placeable. An empty optional means that no event touched that field.
// Position and direction are filled by the same event, so testing position covers both. The item
// is borrowed from the catalogue.
struct Pending {
    const OwnedItem* item;
    std::optional<std::int64_t> slot;
    std::optional<WorldVector> position;
    std::optional<WorldVector> direction;
    std::optional<Object> metadata;
};

// The item's state before the batch: the stored record where it has a value, otherwise what the
// catalogue captured.
struct Current {
    const Object* record;  // none when unrecorded
    std::int64_t slot;
    std::optional<std::int64_t> reserve;
    Value metadata;
};

// An absent key and a value that is no integer both give none, so a comparison with -1 is false
// for them.
std::optional<std::int64_t> metadata_int(const Value& metadata, std::string_view key) {
    const Value* v = metadata.is_object() ? metadata.find(key) : nullptr;
    if (v == nullptr || !v->is_int64()) return std::nullopt;
    return v->as_int64();
}

// The lifecycle rules without a placeable catalogue.
void check_unbound_metadata(const Pending& p, const Object& patch_keys_metadata, bool currently_placed,
                            const Value& current_metadata, std::optional<std::int64_t> effective_reserve) {
    const Object& m = patch_keys_metadata;
    for (const auto& [key, value] : m) {
        if (SERVICE_CONTROLLED_KEYS.contains(key)) fail("item metadata field is server-controlled");
    }
    // bait_amount has its own refusal, ahead of the feeder rules, so no combination with other
    // keys can let it through.
    if (m.contains("bait_amount")) fail("item metadata requires atomic item-unit persistence");
    if (!m.contains("bait_attractiveness") && !m.contains("reserve")) return;
    // Placing a feeder: these two keys alone, with slot and position in the same batch. For an
    // active reserve of 7, attractiveness 40 with reserve 7 passes; reserve 8 or attractiveness
    // 101 doesn't.
    if (has_keys(m, {"bait_attractiveness", "reserve"}) && p.slot == WORLD_ITEM_SLOT && p.position &&
        int_in(m.find("bait_attractiveness"), 0, 100) && effective_reserve && m.at("reserve").is_int64() &&
        m.at("reserve").as_int64() == *effective_reserve) {
        return;
    }
    // Taking a feeder out of the world: reserve -1 alone, with a move to another slot. An already
    // stored -1 is accepted as well, so that repeating the same removal succeeds.
    if (has_keys(m, {"reserve"}) && m.at("reserve").is_int64() && m.at("reserve").as_int64() == -1 && p.slot &&
        *p.slot != WORLD_ITEM_SLOT && (currently_placed || metadata_int(current_metadata, "reserve") == -1)) {
        return;
    }
    fail("feeder metadata transition is invalid");
}

// Derives which lifecycle step the batch performs, then lets the placeable catalogue decide
// whether the metadata fits that step. The step comes from comparing the requested slot with the
// current one, or from recognising a repeat of what is already stored.
void check_bound_metadata(const Pending& p, const Current& c, const PlaceableDefinition& definition,
                          const PlaceableCatalogue& placeable, std::optional<std::int64_t> effective_reserve) {
    std::optional<MetadataTransition> transition;
    if (p.slot == WORLD_ITEM_SLOT && c.slot != WORLD_ITEM_SLOT && p.position) {
        transition = MetadataTransition::placement;
    } else if (p.slot && *p.slot != WORLD_ITEM_SLOT && c.slot == WORLD_ITEM_SLOT) {
        transition = MetadataTransition::dismantle;
    } else if (p.metadata && c.record != nullptr) {
        // No slot change across the world boundary: the metadata may still belong to a step that
        // was stored before and is sent again.
        const Object& r = *c.record;
        const Value* recorded_slot = r.find("slot");
        const Value* recorded_metadata = r.find("metadata");
        // A repeated placement has to match the record in slot, position, direction, reserve and
        // each metadata key it sends. One different value leaves the transition empty, and the
        // patch is refused below.
        if (recorded_slot != nullptr && recorded_slot->as_int64() == WORLD_ITEM_SLOT && p.slot == WORLD_ITEM_SLOT &&
            p.position && r.contains("position") && wi::vector_of(r.find("position"), false) == p.position &&
            wi::vector_of(r.find("direction"), true) == p.direction && effective_reserve &&
            r.at("reserveId").as_int64() == *effective_reserve && recorded_metadata != nullptr &&
            std::all_of(p.metadata->begin(), p.metadata->end(), [&](const auto& member) {
                const Value* recorded = recorded_metadata->find(member.first);
                return recorded != nullptr && state::json_values_equal(*recorded, member.second);
            })) {
            transition = MetadataTransition::placement;
        } else if (recorded_slot != nullptr && recorded_slot->as_int64() != WORLD_ITEM_SLOT &&
                   p.slot == recorded_slot->as_int64() && metadata_int(c.metadata, "reserve") == -1 &&
                   metadata_int(Value(*p.metadata), "reserve") == -1) {
            // A repeated removal names the stored slot again, with reserve -1 both in the current
            // state and in the patch.
            transition = MetadataTransition::dismantle;
        }
    }
    if (!p.metadata) {
        // Placing or removing an item whose definition has metadata rules must bring the metadata
        // along; a plain move between inventory slots need not.
        if (!definition.metadata_rules.empty() && transition) fail("profiled placeable lifecycle metadata is missing");
        return;
    }
    if (!transition) fail("item metadata has no established lifecycle transition");
    const Value active = *transition == MetadataTransition::placement && effective_reserve ? Value(*effective_reserve)
                                                                                           : Value();
    try {
        placeable.authorize_durable_client_patch(Value(p.item->item_id), Value(*p.metadata), *transition, active);
    } catch (const PlaceableCatalogueError&) {
        fail("item metadata transition is not authorized for its definition");
    }
}

}  // namespace

// Works in two passes. The first validates the events and folds them into one Pending for each
// placeable; the second compares each Pending with the stored state and writes its patch. Folding
// comes first, since a move and its orientation or metadata can arrive as separate events in
// either order.
Value build_world_item_patches(const Value& events, const WorldItemCatalog& catalog, const Value& persisted,
                               const Value& reserve_id) {
    std::optional<std::int64_t> given_reserve;
    if (!reserve_id.is_null()) {
        if (!wi::is_reserve_id(&reserve_id)) fail("reserve ID is invalid");
        given_reserve = reserve_id.as_int64();
    }
    const std::vector<detail::OverlayRecord> records = detail::persisted_items(persisted);
    if (catalog.placeable_catalogue()) wi::validate_all(records, catalog);
    if (!events.is_array()) fail("item event collection is invalid");

    std::vector<Pending> pending;
    std::unordered_map<std::int64_t, std::size_t> pending_index;
    // Finds or creates the Pending of an item; the order of first mention sets the order of the
    // output. The index map stores positions because push_back may move the elements, so a
    // returned reference holds just until the next call.
    auto open = [&](const OwnedItem& item) -> Pending& {
        const auto [it, inserted] = pending_index.emplace(item.guid, pending.size());
        if (inserted) pending.push_back(Pending{&item, {}, {}, {}, {}});
        return pending[it->second];
    };

    for (const Value& entry : events.as_array()) {
        if (!entry.is_object()) continue;
        const Object& event = entry.as_object();
        const std::optional<std::int64_t> kind = discriminator(event);
        if (!kind) continue;
        if (*kind == ITEM_MOVE_USES_EVENT) {
            const bool with_target = event.contains("item_to");
            if (!(with_target ? has_keys(event, {"event", "quantity", "item_from", "item_to"})
                              : has_keys(event, {"event", "quantity", "item_from"}))) {
                fail("item-move-uses event shape is invalid");
            }
            owned_item(catalog, event.find("item_from"));
            if (with_target) owned_item(catalog, event.find("item_to"));
            if (!int_in(event.find("quantity"), 1, WORLD_ITEM_GUID_MAX)) fail("item-move-uses quantity is invalid");
            continue;
        }
        const OwnedItem& item = owned_item(catalog, event.find("item"));
        if (*kind == MOVE_ITEM_EVENT) {
            check_move(event, item);
            // The last move wins: slots 3 then 5 leave 5. A move of any other item is validated
            // and then dropped.
            if (item.placeable()) open(item).slot = event.at("slot").as_int64();
        } else if (*kind == SET_ITEM_ORIENTATION_EVENT) {
            if (!item.placeable() || !has_keys(event, {"item", "event", "position_x", "position_y", "position_z",
                                                       "direction_x", "direction_y", "direction_z"})) {
                fail("item-orientation event shape is invalid");
            }
            Pending& p = open(item);
            // Unlike moves, a second orientation is refused, even when it equals the first.
            if (p.position) fail("heartbeat orients one item more than once");
            const Value position(Object{{"x", event.at("position_x")}, {"y", event.at("position_y")}, {"z", event.at("position_z")}});
            const Value direction(
                Object{{"x", event.at("direction_x")}, {"y", event.at("direction_y")}, {"z", event.at("direction_z")}});
            p.position = wi::vector_or_fail(&position, false);
            p.direction = wi::vector_or_fail(&direction, true);
        } else {
            if (!has_keys(event, {"item", "event", "metadata"})) fail("item-metadata event shape is invalid");
            check_event_metadata(event.find("metadata"));
            // Metadata of a non-placeable is dropped after its check, so a malformed one still
            // fails the batch.
            if (!item.placeable()) continue;
            Pending& p = open(item);
            if (!p.metadata) p.metadata.emplace();
            for (const auto& [key, value] : event.at("metadata").as_object()) {
                if (p.metadata->contains(key)) fail("heartbeat repeats an item metadata key");
                p.metadata->insert_or_assign(key, value);
            }
            // Each event was held to 64 keys by itself; this limits their union, so 40 and 30
            // distinct keys fail at 70.
            if (p.metadata->size() > 64) fail("heartbeat metadata patch is too large");
        }
    }

    std::unordered_map<std::int64_t, const Object*> by_guid;
    for (const detail::OverlayRecord& r : records) by_guid.emplace(r.guid, r.record);
    json::Array out;
    out.reserve(pending.size());
    for (const Pending& p : pending) {
        const OwnedItem& item = *p.item;
        Current c;
        const auto found = by_guid.find(item.guid);
        c.record = found == by_guid.end() ? nullptr : found->second;
        const Value* recorded_slot = c.record != nullptr ? c.record->find("slot") : nullptr;
        const Value* recorded_reserve = c.record != nullptr ? c.record->find("reserveId") : nullptr;
        const Value* recorded_metadata = c.record != nullptr ? c.record->find("metadata") : nullptr;
        c.slot = recorded_slot != nullptr ? recorded_slot->as_int64() : item.captured_slot;
        c.reserve = recorded_reserve != nullptr ? std::optional(recorded_reserve->as_int64()) : item.captured_reserve_id;
        c.metadata = wi::merged_metadata(item.captured_metadata,
                                         recorded_metadata != nullptr && recorded_metadata->is_object()
                                             ? &recorded_metadata->as_object()
                                             : nullptr);
        const std::int64_t final_slot = p.slot.value_or(c.slot);

        if (p.metadata) {
            // The limit holds for current and new keys together: 60 current keys plus 5 new ones
            // fail, while 5 that replace current keys pass.
            std::set<std::string> keys = wi::key_set(c.metadata.as_object());
            for (const auto& [key, value] : *p.metadata) keys.insert(key);
            if (keys.size() > 64) fail("persisted metadata patch is too large");
        }
        // When a reserve is given, an item standing in the world can be changed or removed only
        // under that same reserve. An item without a binding differs from it and fails too.
        if (c.slot == WORLD_ITEM_SLOT && given_reserve && c.reserve != given_reserve) {
            fail("world-item mutation does not match the active reserve");
        }
        if (p.position && final_slot != WORLD_ITEM_SLOT) fail("non-world item cannot retain a new orientation");
        if (final_slot == WORLD_ITEM_SLOT && c.slot != WORLD_ITEM_SLOT && !p.position) {
            fail("world placement is missing orientation");
        }
        std::optional<std::int64_t> effective_reserve;
        bool write_reserve = false;
        if (final_slot == WORLD_ITEM_SLOT) {
            // The given reserve goes before the stored one. The two can differ for an item just
            // entering the world, while a placed one has passed the match above.
            effective_reserve = given_reserve ? given_reserve : c.reserve;
            if (!effective_reserve) fail("world placement has no reserve binding");
            // The binding is written with each placement or new orientation; a metadata change on
            // a placed item leaves it alone.
            write_reserve = p.position.has_value() || c.slot != WORLD_ITEM_SLOT;
        }

        Object patch;
        patch.insert_or_assign("guid", item.guid);
        if (p.slot) patch.insert_or_assign("slot", *p.slot);
        if (p.position) {
            patch.insert_or_assign("position", p.position->to_value());
            patch.insert_or_assign("direction", p.direction->to_value());
        }
        if (write_reserve) patch.insert_or_assign("reserveId", *effective_reserve);
        if (p.metadata) patch.insert_or_assign("metadata", Value(*p.metadata));

        // A purchased feeder is judged here before any placeable catalogue is consulted. Its patch
        // must be a full placement, so moving it back to the inventory or sending metadata alone
        // fails.
        if (catalog.is_purchased_broadcast_feeder(item.guid)) {
            // The key test comes first: once reserveId is present, effective_reserve holds a value
            // and can be dereferenced.
            if (!has_keys(patch, p.metadata ? std::initializer_list<std::string_view>{"guid", "slot", "position", "direction",
                                                                                      "reserveId", "metadata"}
                                            : std::initializer_list<std::string_view>{"guid", "slot", "position",
                                                                                      "direction", "reserveId"}) ||
                p.slot != WORLD_ITEM_SLOT || patch.at("reserveId").as_int64() != *effective_reserve) {
                fail("purchased feeder transition is not an exact placement");
            }
            if (p.metadata) check_unbound_metadata(p, *p.metadata, false, c.metadata, effective_reserve);
        } else if (const auto& placeable = catalog.placeable_catalogue()) {
            // Called even without metadata, because a lifecycle step that lacks required metadata
            // must be caught.
            check_bound_metadata(p, c, *catalog.semantic_definition(item), *placeable, effective_reserve);
        } else if (p.metadata) {
            check_unbound_metadata(p, *p.metadata, c.slot == WORLD_ITEM_SLOT, c.metadata, effective_reserve);
        }
        out.emplace_back(std::move(patch));
    }
    return Value(std::move(out));
}

// Tells whether a valid move concerns an item that isn't placeable, whose move yields no patch. An
// invalid event throws instead of returning false.
bool is_advisory_general_inventory_move(const Value& value, const WorldItemCatalog& catalog) {
    const Value* kind = value.is_object() ? value.find("event") : nullptr;
    if (kind == nullptr || !kind->is_int64() || kind->as_int64() != MOVE_ITEM_EVENT) {
        fail("general inventory move event is invalid");
    }
    const Value* slot = value.find("slot");
    // A move to the world slot is answered before the item is looked up, so its remaining faults
    // aren't reported here.
    if (slot != nullptr && slot->is_int64() && slot->as_int64() == WORLD_ITEM_SLOT) return false;
    const OwnedItem& item = owned_item(catalog, value.find("item"));
    check_move(value.as_object(), item);
    return !item.placeable();
}

}  // namespace brackmoor::server::store
