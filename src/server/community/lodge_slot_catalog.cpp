/*
 * Builds lookup tables from the engine's mount type rows and room templates, then answers slot
 * questions from them. Data takes one path: from_payloads checks each document and fills four
 * maps, the constructor compares the mount types with the fixed full-body table once more, and the
 * const queries read the maps without changing them. Bad input ends in refuse, which throws, so a
 * caller gets either a whole catalogue or an exception.
 */
#include "server/community/lodge_slot_catalog.hpp"

#include <algorithm>

#include "common/utf8.hpp"

namespace brackmoor::server::community {

namespace {

using json::Value;

[[noreturn]] void refuse(const char* message) { throw LodgeEngineCatalogError(message); }

// (type id, full body, captured): the captured rows come from the engine's
// own documents, the others from what the game shows.
struct FullBodyRow {
    std::int64_t type_id;
    bool is_full_body;
    bool captured;
};
// Only ids listed here can enter the catalogue. There is no row for 5, so a mount type 5 in the
// engine's list is skipped, and a slot of type 5 has no mount.
constexpr std::array<FullBodyRow, 10> FULL_BODY_TABLE{{
    {2, false, true},
    {3, false, true},
    {4, true, false},
    {6, true, true},
    {7, true, true},
    {8, true, true},
    {9, true, false},
    {10, false, false},
    {11, false, false},
    {12, false, false},
}};

// The is_int64 test must come first, because a Value can hold an integer too large for as_int64.
// Zero is accepted as an id.
bool is_id(const Value& v) { return v.is_int64() && v.as_int64() >= 0 && v.as_int64() <= MAX_LODGE_ENGINE_ID; }

// A missing or null list is empty; any other non-array is refused.
const json::Array* optional_list(const Value& object, std::string_view key, const char* message) {
    // Static so that the returned pointer outlives the call. Callers can loop over the result
    // directly, since it is never null.
    static const json::Array empty;
    const Value* v = object.find(key);
    if (v == nullptr || v->is_null()) return &empty;
    if (!v->is_array()) refuse(message);
    return &v->as_array();
}

void add_weapon_slot(const Value& slot, std::set<std::int64_t>& ids) {
    if (!slot.is_object()) refuse("room template weapon slot is not an object");
    const Value* id = slot.find("id");
    if (id == nullptr || !is_id(*id)) refuse("room template weapon slot is invalid");
    // Wall and cabinet slots of one engine share this set, so an id used by both is refused, as is
    // one repeated within a single list.
    if (!ids.insert(id->as_int64()).second) refuse("room template weapon slot id is ambiguous");
}

}  // namespace

std::optional<FullBodyValue> mount_type_is_full_body(std::int64_t type_id) {
    for (const FullBodyRow& row : FULL_BODY_TABLE) {
        if (row.type_id == type_id) return FullBodyValue{row.is_full_body, row.captured};
    }
    return std::nullopt;
}

std::optional<FullBodyValue> mount_type_is_full_body(const Value& type_id) {
    // An integer beyond 64 bits gives no value here instead of an error, which lets from_payloads
    // treat it like any other unknown type.
    if (!type_id.is_int64()) return std::nullopt;
    return mount_type_is_full_body(type_id.as_int64());
}

LodgeSlotCatalog::LodgeSlotCatalog(std::map<std::int64_t, MountType> mount_types,
                                   std::map<SlotKey, std::int64_t> slot_types,
                                   std::map<std::int64_t, std::set<std::int64_t>> weapon_slots,
                                   std::map<std::int64_t, std::optional<std::string>> weapon_unlock_defines)
    : mount_types_(std::move(mount_types)),
      slot_types_(std::move(slot_types)),
      weapon_slots_(std::move(weapon_slots)),
      weapon_unlock_defines_(std::move(weapon_unlock_defines)) {
    for (const auto& [id, type] : mount_types_) {
        // The constructor is public, so it can't rely on from_payloads having run. A map holding
        // key 6 with is_full_body false is refused, since the table says true for 6.
        const auto full_body = mount_type_is_full_body(id);
        if (type.type_id != id || !full_body || full_body->is_full_body != type.is_full_body ||
            full_body->captured != type.is_full_body_captured) {
            refuse("mount type catalogue is inconsistent");
        }
    }
}

LodgeSlotCatalog LodgeSlotCatalog::from_payloads(const Value& mount_types,
                                                 const std::vector<std::pair<std::int64_t, Value>>& room_templates) {
    if (!mount_types.is_array()) refuse("mount type catalogue is not an array");
    std::map<std::int64_t, MountType> types;
    for (const Value& row : mount_types.as_array()) {
        if (!row.is_object()) refuse("mount type row is not an object");
        const Value* id = row.find("id");
        const Value* can_rotate = row.find("can_rotate");
        if (id == nullptr || !id->is_integer() || can_rotate == nullptr || !can_rotate->is_bool()) {
            refuse("mount type row is invalid");
        }
        const auto full_body = mount_type_is_full_body(*id);
        // Must stay ahead of as_int64 below: the row check accepts integers of any size, and this
        // skip drops those that don't fit. Repeated unknown ids are skipped too, not reported as
        // duplicates.
        if (!full_body) continue;
        const MountType type{id->as_int64(), can_rotate->as_bool(), full_body->is_full_body, full_body->captured};
        if (!types.emplace(type.type_id, type).second) refuse("duplicate mount type id");
    }
    // Unknown types are skipped quietly, so a list made up entirely of them would otherwise give a
    // catalogue in which no slot has a mount.
    if (types.empty()) refuse("mount type catalogue carries no known type");

    std::map<SlotKey, std::int64_t> slot_types;
    // A slot's type may be any integer, even one beyond 64 bits; such a
    // type is never in the catalogue but still decides ambiguity.
    std::map<SlotKey, std::string> slot_type_texts;
    std::map<std::int64_t, std::set<std::int64_t>> weapon_slots;
    std::map<std::int64_t, std::optional<std::string>> unlock_defines;
    for (const auto& [engine_id, room] : room_templates) {
        if (engine_id < 0 || engine_id > MAX_LODGE_ENGINE_ID) refuse("lodge engine id is invalid");
        if (!room.is_object()) refuse("room template is not an object");
        const Value* declared = room.find("id");
        // An absent or null id is accepted and the id paired with the template is used. A present
        // one must be the same number.
        if (declared != nullptr && !declared->is_null() && !(declared->is_int64() && declared->as_int64() == engine_id)) {
            refuse("room template engine id disagrees");
        }
        for (const Value& slot : *optional_list(room, "animal_slots", "room template slot is invalid")) {
            if (!slot.is_object()) refuse("room template slot is not an object");
            const Value* id = slot.find("id");
            const Value* type = slot.find("type");
            if (id == nullptr || !is_id(*id) || type == nullptr || !type->is_integer()) {
                refuse("room template slot is invalid");
            }
            const SlotKey key{engine_id, id->as_int64()};
            // The same slot may be listed twice if its type agrees: slot 3 with type 6 twice
            // passes, with types 6 and 7 it is refused. The maps outlive the loop, so this also
            // holds between two templates of one engine.
            const auto [at, inserted] = slot_type_texts.emplace(key, type->integer_text());
            if (!inserted && at->second != type->integer_text()) refuse("room template slot id is ambiguous");
            // A type that doesn't fit is left out, so mount finds nothing for that slot and
            // engine_ids does not count it.
            if (type->is_int64()) slot_types.insert_or_assign(key, type->as_int64());
        }
        // Creates the engine's entry even when it has no weapon slots. A second template for the
        // same engine adds to the same set, so a repeated weapon slot id is refused there as well.
        std::set<std::int64_t>& weapons = weapon_slots[engine_id];
        for (const Value& slot : *optional_list(room, "weapon_slots", "room template weapon slots are invalid")) {
            add_weapon_slot(slot, weapons);
        }
        for (const Value& cabinet : *optional_list(room, "weapon_cabinets", "room template weapon cabinets are invalid")) {
            if (!cabinet.is_object()) refuse("room template weapon cabinet is not an object");
            for (const Value& slot : *optional_list(cabinet, "slots", "room template weapon cabinet slots are invalid")) {
                add_weapon_slot(slot, weapons);
            }
        }
        // Three cases are kept apart: no key leaves no rule, null stores a rule without a define,
        // and a string stores its define. A later template for the same engine replaces an earlier
        // rule.
        if (const Value* define = room.find("weapon_slots_item_define")) {
            if (define->is_null()) {
                unlock_defines.insert_or_assign(engine_id, std::nullopt);
            } else {
                // The limit counts code points, not bytes, so 128 two-byte characters are still
                // accepted. A value that is not a string has no length and fails the same check.
                const auto length = define->is_string() ? utf8::code_point_count(define->as_string()) : std::nullopt;
                if (!length || *length < 1 || *length > MAX_WEAPON_UNLOCK_DEFINE_CHARACTERS) {
                    refuse("room template weapon unlock define is invalid");
                }
                unlock_defines.insert_or_assign(engine_id, define->as_string());
            }
        }
    }
    return LodgeSlotCatalog(std::move(types), std::move(slot_types), std::move(weapon_slots), std::move(unlock_defines));
}

std::optional<MountType> LodgeSlotCatalog::mount(const Value& engine_id, const Value& slot_id) const {
    if (!engine_id.is_int64() || !slot_id.is_int64()) return std::nullopt;
    const auto slot = slot_types_.find({engine_id.as_int64(), slot_id.as_int64()});
    if (slot == slot_types_.end()) return std::nullopt;
    // Slots keep their type even when the catalogue does not know it, so this second lookup can
    // miss for a slot that is declared.
    const auto type = mount_types_.find(slot->second);
    if (type == mount_types_.end()) return std::nullopt;
    return type->second;
}

std::set<std::int64_t> LodgeSlotCatalog::weapon_slot_ids(std::int64_t engine_id) const {
    const auto it = weapon_slots_.find(engine_id);
    return it == weapon_slots_.end() ? std::set<std::int64_t>{} : it->second;
}

bool LodgeSlotCatalog::has_weapon_unlock_rule(std::int64_t engine_id) const {
    return weapon_unlock_defines_.contains(engine_id);
}

std::optional<std::string> LodgeSlotCatalog::weapon_slots_item_define(std::int64_t engine_id) const {
    const auto it = weapon_unlock_defines_.find(engine_id);
    // Both empty results look alike here; has_weapon_unlock_rule tells a rack declared free from
    // an engine without a rule.
    return it == weapon_unlock_defines_.end() ? std::nullopt : it->second;
}

std::set<std::int64_t> LodgeSlotCatalog::engine_ids() const {
    std::set<std::int64_t> out;
    for (const auto& [key, type] : slot_types_) out.insert(key.first);
    return out;
}

std::set<std::int64_t> LodgeSlotCatalog::mount_type_ids() const {
    std::set<std::int64_t> out;
    for (const auto& [id, type] : mount_types_) out.insert(id);
    return out;
}

}  // namespace brackmoor::server::community
