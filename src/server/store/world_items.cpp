// The world-item catalogue and the persisted overlay record format.
#include "server/store/world_items.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "common/utf8.hpp"
#include "server/state/unit_of_work/gameplay_unit_of_work.hpp"
#include "server/store/world_items_support.hpp"

namespace brackmoor::server::store {

using json::Array;
using json::Object;
using json::Value;

namespace wi = world_items_detail;

namespace world_items_detail {

// Being noreturn, it lets callers dereference a pointer straight after the check that guards it.
[[noreturn]] void fail(const char* message) { throw WorldItemContractError(message); }

// Accepts null, so the result of a find call can be passed in directly and a missing member counts
// as not an integer.
bool is_int(const Value* value) noexcept { return value != nullptr && value->is_int64(); }

// Both bounds are inclusive.
bool int_in(const Value* value, std::int64_t low, std::int64_t high) noexcept {
    return is_int(value) && value->as_int64() >= low && value->as_int64() <= high;
}

// Checks for the 32-bit range but returns 64 bits, the width in which the item structures are
// filled.
std::int64_t int32_of(const Value* value, const char* message) {
    if (!int_in(value, INT32_MIN, INT32_MAX)) fail(message);
    return value->as_int64();
}

// The limit counts bytes, not characters. Type and UTF-8 validity are tested first, so malformed
// text is reported as invalid even when it is also too long.
std::string text_of(const Value* value, std::size_t max_bytes, const std::string& label) {
    if (value == nullptr || !value->is_string() || !utf8::is_valid(value->as_string())) {
        throw WorldItemContractError(label + " is invalid");
    }
    if (value->as_string().size() > max_bytes) throw WorldItemContractError(label + " is too long");
    return value->as_string();
}

// Returns nothing unless the value is an object with exactly x, y and z as 32-bit integers. The
// size test together with the three lookups rules out extra members. Callers that want an
// exception use vector_or_fail.
std::optional<WorldVector> vector_of(const Value* value, bool direction) {
    if (value == nullptr || !value->is_object()) return std::nullopt;
    const Object& o = value->as_object();
    if (o.size() != 3) return std::nullopt;
    WorldVector v;
    std::int64_t* parts[] = {&v.x, &v.y, &v.z};
    const char* keys[] = {"x", "y", "z"};
    for (int i = 0; i < 3; ++i) {
        const Value* c = o.find(keys[i]);
        if (!int_in(c, INT32_MIN, INT32_MAX)) return std::nullopt;
        *parts[i] = c->as_int64();
    }
    // A direction is a unit vector in thousandths, with its length allowed to be 2 percent off:
    // 960400 is 980 squared and 1040400 is 1020 squared. So {707, 0, 707} gives 999698 and passes,
    // while {690, 0, 690} gives 952200 and fails.
    if (direction) {
        // The component limit must come before the squares are summed: three squared 32-bit
        // extremes would overflow 64 bits.
        for (const std::int64_t c : {v.x, v.y, v.z}) {
            if (c < -1000 || c > 1000) return std::nullopt;
        }
        const std::int64_t length = v.x * v.x + v.y * v.y + v.z * v.z;
        if (length < 960400 || length > 1040400) return std::nullopt;
    }
    return v;
}

WorldVector vector_or_fail(const Value* value, bool direction) {
    const auto v = vector_of(value, direction);
    if (!v) fail(direction ? "item direction is invalid" : "item position is invalid");
    return *v;
}

// Reserve IDs share the positive range of GUIDs, so zero and the -1 of a dismantled feeder are
// refused here.
bool is_reserve_id(const Value* value) noexcept { return int_in(value, 1, WORLD_ITEM_GUID_MAX); }

// Refuses ASCII control bytes and DEL. Bytes from 128 up pass, so non-ASCII text is accepted;
// without the unsigned cast they would be negative where char is signed and would count as below
// 32.
bool is_printable_overlay_text(const std::string& text) noexcept {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 32 || u == 127;
    });
}

// Gives the keys in sorted order, so two objects can be compared by shape whatever their member
// order.
std::set<std::string> key_set(const Object& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object) keys.insert(key);
    return keys;
}

// Lays a record over the captured state: a field in the record wins, a missing one falls back to
// the item. The record must have passed persisted_items, because the integers are read here
// without a type check. A record with just a slot of 0, for an item captured in the world, yields
// slot 0 and still the captured vectors and reserve, so callers must look at the slot first.
EffectiveRecord effective(const Object& record, const OwnedItem& item) {
    EffectiveRecord e;
    const Value* slot = record.find("slot");
    e.slot = slot != nullptr ? slot->as_int64() : item.captured_slot;
    // Position and direction are taken as a pair from one source, so a new position is not
    // combined with the captured direction.
    if (const Value* position = record.find("position")) {
        e.position = vector_of(position, false);
        e.direction = vector_of(record.find("direction"), true);
    } else {
        e.position = item.captured_position;
        e.direction = item.captured_direction;
    }
    if (const Value* reserve = record.find("reserveId")) {
        e.reserve = reserve->as_int64();
    } else {
        e.reserve = item.captured_reserve_id;
    }
    return e;
}

// The merge is one level deep: a record's key replaces the captured value whole, and captured keys
// the record lacks remain. Captured {"bait_attractiveness": 0} under a record
// {"bait_attractiveness": 40, "reserve": 7} gives 40 and 7. A null in the record is stored as null
// and does not remove the key. The captured value must be an object if record metadata is given.
Value merged_metadata(const Value& captured, const Object* record_metadata) {
    Value merged = captured;
    if (record_metadata != nullptr) {
        for (const auto& [key, value] : *record_metadata) merged.as_object().insert_or_assign(key, value);
    }
    return merged;
}

}  // namespace world_items_detail

namespace {

using wi::fail;
using wi::int_in;

// Spelled-out ASCII ranges keep the result independent of the locale.
bool is_overlay_metadata_key(std::string_view key) noexcept {
    if (key.empty() || key.size() > 64) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == ':' || c == '-';
    });
}

// Overlay metadata is a flat, non-empty object of scalars, which is much narrower than what
// captured metadata may hold.
bool is_overlay_metadata(const Value& metadata) {
    if (!metadata.is_object()) return false;
    const Object& o = metadata.as_object();
    if (o.empty() || o.size() > WORLD_ITEM_OVERLAY_METADATA_MAX_KEYS) return false;
    for (const auto& [key, value] : o) {
        if (!is_overlay_metadata_key(key)) return false;
        switch (value.kind()) {
            case Value::Kind::null:
            case Value::Kind::boolean:
            case Value::Kind::integer: break;
            case Value::Kind::number:
                // The finite test is needed as well as the limit, since a NaN compares false with
                // 1e12 and would get through.
                if (!std::isfinite(value.as_double()) || std::fabs(value.as_double()) > 1e12) return false;
                break;
            case Value::Kind::string:
                if (value.as_string().size() > 512 || !wi::is_printable_overlay_text(value.as_string())) return false;
                break;
            // Lists, nested objects and integers beyond 64 bits end here. Keeping values flat is
            // what makes the one-level merge sufficient.
            default: return false;
        }
    }
    return true;
}

// Captured metadata: bounded in keys, nodes, depth, list and text sizes.
struct CapturedWalk {
    // Shared by the whole walk, so many small branches add up to one total, while depth is counted
    // along a single branch.
    std::size_t nodes = 0;

    // The root is depth 0, so 64 levels below it are allowed and node 4097 fails. Both limits are
    // tested before descending, which also bounds the recursion.
    void walk(const Value& value, std::size_t depth) {
        if (++nodes > 4096 || depth > 64) fail("captured item metadata is too complex");
        switch (value.kind()) {
            case Value::Kind::null:
            case Value::Kind::boolean:
            case Value::Kind::integer:
            // Large integers are accepted in captured data, though an overlay record may not hold
            // them.
            case Value::Kind::big_integer: return;
            case Value::Kind::number:
                if (!std::isfinite(value.as_double())) fail("captured item metadata is non-finite");
                return;
            case Value::Kind::string:
                if (!utf8::is_valid(value.as_string())) fail("captured metadata text is invalid");
                if (value.as_string().size() > 65536) fail("captured metadata text is too large");
                return;
            case Value::Kind::array:
                if (value.as_array().size() > 1024) fail("captured item metadata is too large");
                for (const Value& element : value.as_array()) walk(element, depth + 1);
                return;
            case Value::Kind::object:
                for (const auto& [key, member] : value.as_object()) {
                    if (key.size() > 256 || !utf8::is_valid(key)) fail("captured metadata key is invalid");
                    walk(member, depth + 1);
                }
                return;
        }
        // The listed kinds return from inside the switch, so this is reached just for a kind it
        // does not name.
        fail("captured item metadata type is invalid");
    }
};

// The limit of 256 members applies to the top object; nested objects are bounded by the node total
// instead. The result is a copy, so the item does not depend on the payload's lifetime.
Value captured_metadata(const Value* metadata) {
    if (metadata == nullptr || !metadata->is_object() || metadata->as_object().size() > 256) {
        fail("captured item metadata is invalid");
    }
    CapturedWalk walk;
    walk.walk(*metadata, 0);
    return *metadata;
}

// A repeated slot is refused rather than merged, while an empty list is valid and gives an empty
// set.
std::set<std::int64_t> definition_slots(const Value* slots) {
    if (slots == nullptr || !slots->is_array() || slots->as_array().size() > 256) {
        fail("inventory definition slots are invalid");
    }
    std::set<std::int64_t> out;
    for (const Value& slot : slots->as_array()) {
        if (!int_in(&slot, 0, WORLD_ITEM_MAX_SLOT) || !out.insert(slot.as_int64()).second) {
            fail("inventory definition slot is invalid");
        }
    }
    return out;
}

// Me/me `pos` component: truncating value x 1000 (binary64) toward zero
// must give the connect component.
bool pos_component_matches(const Value* value, std::int64_t connect) {
    if (value == nullptr || !(value->is_int64() || value->is_double())) return false;
    const double v = value->is_int64() ? static_cast<double>(value->as_int64()) : value->as_double();
    // The bound is 2 to the power 31 divided by 1000, so the scaled number stays within the
    // magnitude of a 32-bit connect component.
    if (!std::isfinite(v) || std::fabs(v) > 2147483.648) return false;
    // Truncation drops digits beyond thousandths on both sides of zero: 1.2349 becomes 1234 and
    // -1.2349 becomes -1234, where rounding down would give -1235.
    const double scaled = std::trunc(v * 1000.0);
    return scaled == static_cast<double>(connect);
}

bool pos_matches(const Value* pos, const WorldVector& position) {
    if (pos == nullptr || !pos->is_object() || pos->as_object().size() != 3) return false;
    return pos_component_matches(pos->find("x"), position.x) && pos_component_matches(pos->find("y"), position.y) &&
           pos_component_matches(pos->find("z"), position.z);
}

std::int64_t me_row_id(const Value* id) {
    if (!int_in(id, 1, WORLD_ITEM_GUID_MAX)) fail("world item ID is invalid");
    return id->as_int64();
}

// One static row of the inventory's infos list. Items refer to it by item_id, and from_payloads
// copies its fields into each owned item.
struct Definition {
    std::int64_t item_id;
    std::int64_t client_type;
    std::set<std::int64_t> allowed_slots;
    std::string define;
    std::string name;
    std::string description;
};

void check_feeder_profile(const OwnedItem& item) {
    if (!detail::has_purchased_feeder_profile(item)) fail("purchased feeder GUID binding is invalid");
}

}  // namespace

bool is_multi_item_slot(std::int64_t slot) noexcept {
    return std::find(MULTI_ITEM_SLOTS.begin(), MULTI_ITEM_SLOTS.end(), slot) != MULTI_ITEM_SLOTS.end();
}

// Keeps the integer thousandths, the form vector_of accepts, unlike the floating pos of a Me/me
// row.
Value WorldVector::to_value() const { return Value(Object{{"x", x}, {"y", y}, {"z", z}}); }

// Accepts just the canonical decimal form, so one GUID has one spelling: "7" is valid, while "07",
// "+7" and " 7" are not. This is what lets text keys be compared by their number without two keys
// meaning the same item.
std::int64_t parse_guid(const Value& value) {
    if (!value.is_string()) fail("item GUID is invalid");
    const std::string& text = value.as_string();
    if (text.empty() || text.size() > 10 || text[0] == '0' ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        fail("item GUID is invalid");
    }
    // At most ten digits reach this call, which fit a 64-bit integer, so the conversion cannot
    // overflow; the range test then applies the real limit.
    const std::int64_t guid = std::stoll(text);
    if (guid < 1 || guid > WORLD_ITEM_GUID_MAX) fail("item GUID is invalid");
    return guid;
}

// Matches one exact captured state: lying in slot 0, with no orientation or reserve, and with
// bait_attractiveness 0 as its sole metadata. A feeder captured while placed therefore does not
// qualify.
bool detail::has_purchased_feeder_profile(const OwnedItem& item) {
    const Value& metadata = item.captured_metadata;
    return item.item_id == PURCHASED_FEEDER_ITEM_ID && item.define == "BROADCAST_FEEDER_01" &&
           item.client_type == PLACEABLE_CLIENT_TYPE &&
           item.allowed_slots == std::set<std::int64_t>{0, 1, 17, 23, 32, 43, 45} && item.captured_slot == 0 &&
           !item.captured_position && !item.captured_direction && !item.captured_reserve_id && metadata.is_object() &&
           metadata.as_object().size() == 1 && metadata.find("bait_attractiveness") != nullptr &&
           metadata.at("bait_attractiveness").is_int64() && metadata.at("bait_attractiveness").as_int64() == 0;
}

// ---- the catalogue ----

struct WorldItemCatalog::State {
    // Kept in the order of the connect inventory; index maps a GUID to a position in this vector.
    // Copies of a catalogue share one State, so it must not change once the constructor has
    // published it.
    std::vector<OwnedItem> items;
    std::unordered_map<std::int64_t, std::size_t> index;
    std::shared_ptr<const PlaceableCatalogue> placeable;
    std::set<std::int64_t> feeders;
};

// Fills a local State and stores it in state_ last, after the items, the feeder GUIDs and, if one
// is given, the placeable catalogue have been checked against each other.
WorldItemCatalog::WorldItemCatalog(std::vector<OwnedItem> items, std::shared_ptr<const PlaceableCatalogue> placeable,
                                   const std::vector<Value>& feeder_guids) {
    if (items.empty()) fail("connect inventory contains no owned items");
    auto state = std::make_shared<State>();
    state->index.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The index holds positions, not pointers, so it remains correct when the vector is moved
        // into the state below.
        if (!state->index.emplace(items[i].guid, i).second) fail("connect inventory contains duplicate GUIDs");
    }
    state->items = std::move(items);
    // Feeder GUIDs arrive as JSON values and must be integers naming an owned item with the
    // bought-feeder profile. A repeated GUID simply collapses in the set.
    for (const Value& guid : feeder_guids) {
        if (!guid.is_int64()) fail("purchased feeder GUID binding is invalid");
        const auto found = state->index.find(guid.as_int64());
        if (found == state->index.end()) fail("purchased feeder GUID binding is invalid");
        check_feeder_profile(state->items[found->second]);
        state->feeders.insert(guid.as_int64());
    }
    if (placeable) {
        for (const OwnedItem& item : state->items) {
            // Items that are not placeable need no entry in the placeable catalogue.
            if (!item.placeable()) continue;
            const auto found = placeable->definitions().find(item.item_id);
            if (found == placeable->definitions().end()) fail("world-item definition is absent from the placeable catalogue");
            const PlaceableDefinition& definition = found->second;
            // The inventory and the placeable catalogue describe the same item separately; a
            // difference in name, client type or slots would make later slot and metadata checks
            // contradict each other.
            if (definition.define != item.define || definition.client_type != item.client_type ||
                definition.allowed_inventory_slots != item.allowed_slots) {
                fail("world-item definition disagrees with the placeable catalogue");
            }
            if (!definition.metadata_rules.empty()) {
                // The catalogue's own exception is turned into the contract error, so a caller has
                // one type to handle for bad captured data.
                try {
                    placeable->validate_service_projection(Value(item.item_id), item.captured_metadata);
                } catch (const PlaceableCatalogueError&) {
                    fail("captured metadata disagrees with its placeable profile");
                }
            }
        }
    }
    state->placeable = std::move(placeable);
    state_ = std::move(state);
}

// Returns null for an unowned GUID. The pointer leads into the shared state and is valid while
// some catalogue holding that state exists.
const OwnedItem* WorldItemCatalog::find(std::int64_t guid) const noexcept {
    const auto found = state_->index.find(guid);
    return found == state_->index.end() ? nullptr : &state_->items[found->second];
}

// The throwing form of find, used where a GUID comes from an overlay and must be owned.
const OwnedItem& WorldItemCatalog::item(std::int64_t guid) const {
    const OwnedItem* item = find(guid);
    if (item == nullptr) fail("item event references an unowned GUID");
    return *item;
}

const std::vector<OwnedItem>& WorldItemCatalog::items_in_map_order() const noexcept { return state_->items; }

// Returns a sorted copy, so the result does not depend on the order of the connect document. GUIDs
// are unique, so the sort has no ties.
std::vector<OwnedItem> WorldItemCatalog::owned_items() const {
    std::vector<OwnedItem> out = state_->items;
    std::sort(out.begin(), out.end(), [](const OwnedItem& a, const OwnedItem& b) { return a.guid < b.guid; });
    return out;
}

// Holds null until a catalogue is bound; validate_overlay_record then skips the definition checks.
const std::shared_ptr<const PlaceableCatalogue>& WorldItemCatalog::placeable_catalogue() const noexcept {
    return state_->placeable;
}

const std::set<std::int64_t>& WorldItemCatalog::purchased_broadcast_feeder_guids() const noexcept {
    return state_->feeders;
}

bool WorldItemCatalog::is_purchased_broadcast_feeder(std::int64_t guid) const noexcept {
    return state_->feeders.contains(guid);
}

// Leaves this catalogue as it is and returns a bound one. Binding the same object again returns a
// copy, while a different object is refused even if its content is equal, because the pointers are
// compared.
WorldItemCatalog WorldItemCatalog::bind_placeable_catalogue(std::shared_ptr<const PlaceableCatalogue> catalogue) const {
    if (!catalogue) fail("placeable catalogue binding is invalid");
    if (state_->placeable) {
        if (state_->placeable == catalogue) return *this;
        fail("world-item catalogue is already bound");
    }
    // The feeder GUIDs go back through the constructor as JSON integers, so their profiles are
    // checked again along with the new binding.
    std::vector<Value> feeders(state_->feeders.begin(), state_->feeders.end());
    return WorldItemCatalog(state_->items, std::move(catalogue), feeders);
}

// Null means that no catalogue is bound. A bound catalogue without the definition is an error
// instead, so the two cases stay apart.
const PlaceableDefinition* WorldItemCatalog::semantic_definition(const OwnedItem& item) const {
    if (!state_->placeable) return nullptr;
    const auto found = state_->placeable->definitions().find(item.item_id);
    if (found == state_->placeable->definitions().end()) fail("world-item definition is absent from the placeable catalogue");
    return &found->second;
}

// Joins the documents in steps: definitions by item_id, then Me/me rows by ID, then each inventory
// item with both, and last a search for Me/me rows left without an owner. Without a Me/me document
// the join is skipped and placed items have no captured reserve.
WorldItemCatalog WorldItemCatalog::from_payloads(const Value& connect_payload, const Value* me_payload) {
    const Value* inventory = connect_payload.is_object() ? connect_payload.find("inventory") : nullptr;
    if (inventory == nullptr || !inventory->is_object()) fail("connect inventory is unavailable");
    const Value* infos = inventory->find("infos");
    const Value* items = inventory->find("items");
    if (infos == nullptr || items == nullptr || !infos->is_array() || !items->is_array()) {
        fail("connect inventory has an unsupported shape");
    }
    // Both lists need between 1 and 20000 entries, so an empty inventory is refused here.
    for (const Value* list : {infos, items}) {
        if (list->as_array().empty() || list->as_array().size() > 20000) fail("connect inventory exceeds safe bounds");
    }

    std::unordered_map<std::int64_t, Definition> definitions;
    for (const Value& info : infos->as_array()) {
        if (!info.is_object()) fail("inventory definition is not an object");
        const Value* item_id = info.find("item_id");
        if (!int_in(item_id, 0, WORLD_ITEM_GUID_MAX)) fail("item ID is invalid");
        Definition d;
        d.item_id = item_id->as_int64();
        d.client_type = wi::int32_of(info.find("client_type"), "inventory definition client type is invalid");
        d.allowed_slots = definition_slots(info.find("allowedSlots"));
        d.define = wi::text_of(info.find("define"), 256, "item definition");
        d.name = wi::text_of(info.find("name"), 4096, "item name");
        d.description = wi::text_of(info.find("description"), 65536, "item description");
        if (!definitions.emplace(d.item_id, std::move(d)).second) fail("inventory contains duplicate definitions");
    }

    // The pointers borrow rows from me_payload, which outlives this call's use of them.
    std::unordered_map<std::int64_t, const Object*> me_rows;
    if (me_payload != nullptr) {
        const Value* rows = me_payload->is_object() ? me_payload->find("worlditems") : nullptr;
        if (rows == nullptr || !rows->is_array() || rows->as_array().size() > 20000) fail("Me/me worlditems are invalid");
        static const std::set<std::string> row_keys{"id",      "pos",     "name",     "type",       "define",
                                                    "item_id", "reserve", "metadata", "description"};
        for (const Value& row : rows->as_array()) {
            // The key set must match exactly. The later at calls for define, type, name,
            // description and metadata rely on it.
            if (!row.is_object() || wi::key_set(row.as_object()) != row_keys) fail("Me/me world item is not an object");
            const std::int64_t id = me_row_id(row.find("id"));
            if (!me_rows.emplace(id, &row.as_object()).second) fail("Me/me contains duplicate world items");
        }
    }

    std::vector<OwnedItem> owned;
    owned.reserve(items->as_array().size());
    // Serves twice: it catches repeated GUIDs during the loop and afterwards shows which Me/me
    // rows have an owner.
    std::set<std::int64_t> seen;
    for (const Value& row : items->as_array()) {
        if (!row.is_object()) fail("connect inventory item is not an object");
        const Value* guid_value = row.find("guid");
        OwnedItem item;
        item.guid = parse_guid(guid_value == nullptr ? Value() : *guid_value);
        if (!seen.insert(item.guid).second) fail("connect inventory contains duplicate GUIDs");
        const Value* item_id = row.find("item_id");
        if (!int_in(item_id, 0, WORLD_ITEM_GUID_MAX)) fail("item ID is invalid");
        const auto definition = definitions.find(item_id->as_int64());
        if (definition == definitions.end()) fail("inventory item has no static definition");
        const Definition& d = definition->second;
        const Value* slot = row.find("slot");
        if (!int_in(slot, 0, WORLD_ITEM_MAX_SLOT)) fail("inventory item slot is invalid");
        item.item_id = d.item_id;
        item.captured_slot = slot->as_int64();
        item.client_type = d.client_type;
        item.allowed_slots = d.allowed_slots;
        item.define = d.define;
        item.name = d.name;
        item.description = d.description;
        item.captured_metadata = captured_metadata(row.find("metadata"));
        // Vectors are read for placed items alone; a position on a row in another slot is ignored
        // and does not reach the item.
        if (item.captured_slot == WORLD_ITEM_SLOT) {
            item.captured_position = wi::vector_or_fail(row.find("position"), false);
            item.captured_direction = wi::vector_or_fail(row.find("direction"), true);
            if (d.client_type != PLACEABLE_CLIENT_TYPE) fail("placed inventory item is not placeable");
        }
        if (const auto me = me_rows.find(item.guid); me != me_rows.end()) {
            const Object& m = *me->second;
            // This check also guarantees that captured_position is set before it is dereferenced
            // for the pos comparison further down.
            if (item.captured_slot != WORLD_ITEM_SLOT) fail("Me/me item is not placed in connect");
            if (!wi::is_int(m.find("item_id")) || m.at("item_id").as_int64() != item.item_id) {
                fail("world-item definition linkage is invalid");
            }
            // The connect row is not read for a reserve; the Me/me row is where the captured
            // reserve ID comes from.
            if (!wi::is_reserve_id(m.find("reserve"))) fail("reserve ID is invalid");
            item.captured_reserve_id = m.at("reserve").as_int64();
            const auto text_equals = [&](const char* key, const std::string& expected) {
                const Value& v = m.at(key);
                return v.is_string() && v.as_string() == expected;
            };
            // Both define and type must equal the definition's define text.
            if (!text_equals("define", d.define) || !text_equals("type", d.define) || !text_equals("name", d.name) ||
                !text_equals("description", d.description)) {
                fail("world-item static projection is invalid");
            }
            // Since the two copies must agree, the metadata kept from connect can later stand for
            // the Me/me row as well.
            if (!state::json_values_equal(m.at("metadata"), item.captured_metadata, WORLD_ITEM_METADATA_COMPARE_BUDGET)) {
                fail("world-item metadata projection is invalid");
            }
            if (!pos_matches(m.find("pos"), *item.captured_position)) fail("world-item position projection is invalid");
        } else if (me_payload != nullptr && item.captured_slot == WORLD_ITEM_SLOT) {
            // The two documents must agree in both directions, but this can be asked just when a
            // Me/me document was given.
            fail("placed connect item is missing from Me/me");
        }
        owned.push_back(std::move(item));
    }
    // The loop above starts from inventory items, so a Me/me row with no such item can be noticed
    // only here.
    for (const auto& [id, row] : me_rows) {
        if (!seen.contains(id)) fail("Me/me references an unowned world item");
    }
    return WorldItemCatalog(std::move(owned));
}

// ---- the overlay ----

std::vector<detail::OverlayRecord> detail::persisted_items(const Value& persisted) {
    if (!persisted.is_object()) fail("world-item state is invalid");
    const Object& root = persisted.as_object();
    // An empty object is the valid form of having no overlay yet; anything else needs the full
    // schema.
    if (root.empty()) return {};
    const Value* schema = root.find("schemaVersion");
    // With the size fixed at two, finding both items and schemaVersion leaves no room for another
    // member.
    if (root.size() != 2 || !root.contains("items") || !int_in(schema, 1, 1)) fail("world-item state schema is invalid");
    const Value& items = root.at("items");
    if (!items.is_object() || items.as_object().size() > WORLD_ITEM_OVERLAY_MAX_ITEMS) {
        fail("world-item state items are invalid");
    }
    static const std::set<std::string> allowed{"slot", "metadata", "position", "direction", "reserveId"};
    std::vector<OverlayRecord> out;
    out.reserve(items.as_object().size());
    for (const auto& [key, record] : items.as_object()) {
        if (!record.is_object()) fail("world-item state entry is invalid");
        // Because parse_guid accepts one spelling per number, two different keys cannot yield the
        // same GUID.
        const std::int64_t guid = parse_guid(Value(key));
        const Object& r = record.as_object();
        // A record must change something; an item with nothing to override has no entry.
        if (r.empty()) fail("world-item state entry is invalid");
        for (const auto& [field, value] : r) {
            if (!allowed.contains(field)) fail("world-item state entry is invalid");
        }
        // effective looks at position alone to choose its source, so a lone direction would be
        // dropped silently and a lone position would leave the direction empty.
        if (r.contains("position") != r.contains("direction")) fail("world-item state orientation is invalid");
        if (const Value* slot = r.find("slot"); slot != nullptr && !int_in(slot, 0, WORLD_ITEM_MAX_SLOT)) {
            fail("world-item state slot is invalid");
        }
        if (r.contains("position")) {
            // Called for the exception alone. Once both pass, effective can rely on the same
            // parsing to give two present vectors.
            wi::vector_or_fail(r.find("position"), false);
            wi::vector_or_fail(r.find("direction"), true);
        }
        if (const Value* reserve = r.find("reserveId"); reserve != nullptr && !wi::is_reserve_id(reserve)) {
            fail("reserve ID is invalid");
        }
        if (const Value* metadata = r.find("metadata"); metadata != nullptr && !is_overlay_metadata(*metadata)) {
            fail("world-item state metadata is invalid");
        }
        // The record is borrowed from persisted, which must outlive the returned list and stay
        // unmodified while it is in use.
        out.push_back(OverlayRecord{guid, &r});
    }
    return out;
}

namespace {

// Equal sizes plus the presence of each key exclude extras, provided the given list has no
// repeats.
bool exact_keys(const Object& object, std::initializer_list<std::string_view> keys) {
    if (object.size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return object.contains(key); });
}

// The narrow rules of a bought broadcast feeder: placed, and either no
// record metadata or exactly the placement pair of its reserve.
void check_purchased_feeder_record(const Object& record, const wi::EffectiveRecord& e) {
    const char* message = "purchased feeder placement metadata is inconsistent";
    // A record may not take a bought feeder back out of the world slot.
    if (e.slot != WORLD_ITEM_SLOT) fail(message);
    const Value* metadata = record.find("metadata");
    if (metadata == nullptr) {
        // The feeder profile has no captured reserve, so the reserve must come from the record's
        // own reserveId.
        if (!e.reserve) fail(message);
        return;
    }
    const Object& m = metadata->as_object();
    // The metadata must name the same reserve as the record: with reserveId 7,
    // {"bait_attractiveness": 40, "reserve": 7} passes, whereas reserve 8 or a bait value of 101
    // fails.
    if (!exact_keys(m, {"bait_attractiveness", "reserve"}) || !int_in(m.find("bait_attractiveness"), 0, 100) ||
        !m.at("reserve").is_int64() || !e.reserve || m.at("reserve").as_int64() != *e.reserve) {
        fail(message);
    }
}

// The keys a bound feeder record may store. The same set limits the record and picks the values
// for the combined view below.
const std::set<std::string> DURABLE_FEEDER_KEYS{"bait_attractiveness", "reserve"};

// Checks a record against the bound placeable catalogue. It tests the captured and the stored
// metadata separately, then combines the two durable keys and compares them with the effective
// slot and reserve.
void check_bound_feeder_record(const Object& record, const OwnedItem& item, const PlaceableCatalogue& placeable,
                               const wi::EffectiveRecord& e) {
    const char* unauthorized = "persisted metadata is not authorized for its definition";
    const auto found = placeable.definitions().find(item.item_id);
    if (found == placeable.definitions().end()) fail(unauthorized);
    const PlaceableDefinition& definition = found->second;
    const Value* metadata = record.find("metadata");
    // A definition without metadata rules permits no stored metadata, and then there is nothing
    // further to compare.
    if (definition.metadata_rules.empty()) {
        if (metadata != nullptr) fail(unauthorized);
        return;
    }
    if (metadata != nullptr && !metadata->is_object()) fail("persisted world-item metadata is invalid");
    try {
        placeable.validate_service_projection(Value(item.item_id), item.captured_metadata);
        if (metadata != nullptr) placeable.validate_service_projection(Value(item.item_id), *metadata);
    } catch (const PlaceableCatalogueError&) {
        fail(unauthorized);
    }
    if (metadata != nullptr) {
        const Object& m = metadata->as_object();
        if (m.empty() || std::any_of(m.begin(), m.end(), [](const auto& member) {
                return !DURABLE_FEEDER_KEYS.contains(member.first);
            })) {
            fail("persisted metadata is not a durable client projection");
        }
    }
    // Reached for a definition that has rules, even if the record carries no metadata, so items of
    // another kind with rules cannot have a record at all.
    if (definition.kind != PlaceableKind::animal_feeder) fail("persisted metadata profile is unavailable for this definition");
    Object durable;
    for (const std::string& key : DURABLE_FEEDER_KEYS) {
        // The record's value wins and the captured one fills the gap, the same precedence as
        // merged_metadata.
        const Value* value = metadata != nullptr ? metadata->find(key) : nullptr;
        if (value == nullptr) value = item.captured_metadata.find(key);
        if (value != nullptr) durable.insert_or_assign(key, *value);
    }
    const Value* reserve = durable.find("reserve");
    if (e.slot == WORLD_ITEM_SLOT) {
        // The size test must come first: two entries mean both keys are present, so reserve is not
        // null when it is read. For a placed feeder it must equal the effective reserve.
        if (durable.size() != 2 || !reserve->is_int64() || !e.reserve || reserve->as_int64() != *e.reserve) {
            fail("persisted feeder placement metadata is inconsistent");
        }
        return;
    }
    if (durable.empty()) {
        // A feeder captured in the world must leave a trace of its removal in the metadata; one
        // captured elsewhere may have neither key.
        if (item.captured_slot == WORLD_ITEM_SLOT) fail("persisted feeder dismantle metadata is inconsistent");
        return;
    }
    // Outside the world slot the reserve must read -1. If a feeder was captured with reserve 7, a
    // record of slot 0 without metadata still combines to 7 and fails, and adding {"reserve": -1}
    // makes it pass.
    if (reserve == nullptr || !reserve->is_int64() || reserve->as_int64() != -1) {
        fail("persisted feeder dismantle metadata is inconsistent");
    }
}

}  // namespace

// Judges a record against its item and relies on persisted_items for the format. The rules for a
// bought feeder replace those of the placeable catalogue, and with neither in play just the
// general checks apply.
void detail::validate_overlay_record(const Object& record, const OwnedItem& item, const PlaceableCatalogue* placeable,
                                     bool purchased_feeder) {
    if (!item.placeable()) fail("persisted world-item state references a non-placeable item");
    // Together with the pairing of position and direction this means a record has all three fields
    // or none of them.
    if (record.contains("position") != record.contains("reserveId")) {
        fail("persisted world-item orientation and reserve must be paired");
    }
    // The world slot is accepted without being listed in allowed_slots, since being placeable
    // already permits it.
    if (const Value* slot = record.find("slot");
        slot != nullptr && slot->as_int64() != WORLD_ITEM_SLOT && !item.allowed_slots.contains(slot->as_int64())) {
        fail("persisted world-item slot is unsupported");
    }
    const wi::EffectiveRecord e = wi::effective(record, item);
    if (purchased_feeder) {
        check_purchased_feeder_record(record, e);
    } else if (placeable != nullptr) {
        check_bound_feeder_record(record, item, *placeable, e);
    }
    // Works on the merged view, so captured values can satisfy it. An item captured as placed but
    // without a Me/me row has no reserve, and its record must then supply one.
    if (e.slot == WORLD_ITEM_SLOT) {
        if (!e.position || !e.direction) fail("persisted world item has no orientation");
        if (!e.reserve) fail("persisted world item has no reserve");
    }
}

// Looks up each GUID through item, so a record for an unowned item fails here as well.
void world_items_detail::validate_all(const std::vector<detail::OverlayRecord>& records, const WorldItemCatalog& catalog) {
    for (const detail::OverlayRecord& r : records) {
        const OwnedItem& item = catalog.item(r.guid);
        detail::validate_overlay_record(*r.record, item, catalog.placeable_catalogue().get(),
                                        catalog.is_purchased_broadcast_feeder(r.guid));
    }
}

// Walks the catalogue rather than the overlay, so placed items without a record are included and
// the result follows the order of the connect inventory.
std::vector<PlacedWorldItem> WorldItemCatalog::placed_items(const Value& persisted) const {
    const std::vector<detail::OverlayRecord> records = detail::persisted_items(persisted);
    wi::validate_all(records, *this);
    std::unordered_map<std::int64_t, const Object*> by_guid;
    by_guid.reserve(records.size());
    for (const detail::OverlayRecord& r : records) by_guid.emplace(r.guid, r.record);
    // Stands in for a missing record, so effective returns the captured state unchanged.
    static const Object no_record;
    std::vector<PlacedWorldItem> out;
    for (const OwnedItem& item : state_->items) {
        if (!item.placeable()) continue;
        const auto found = by_guid.find(item.guid);
        const wi::EffectiveRecord e = wi::effective(found == by_guid.end() ? no_record : *found->second, item);
        if (e.slot != WORLD_ITEM_SLOT) continue;
        // validate_all saw just the items that have a record. For the others these two checks are
        // what keeps the dereferences below valid, for example when the catalogue was built
        // without a Me/me document and a placed item has no reserve.
        if (!e.position || !e.direction) fail("persisted world item has no orientation");
        if (!e.reserve) fail("persisted world item has no reserve");
        out.push_back(PlacedWorldItem{item.guid, item.item_id, item.define, *e.reserve, *e.position, *e.direction});
    }
    return out;
}

}  // namespace brackmoor::server::store
