/*
 * Checks, edits and projects the JSON record of trophy lodges, throwing TrophyLodgeDomainError
 * when a value breaks a rule. Edits normalize the given domain into a baseline, change a copy of
 * it and normalize the result again; that last pass catches faults spanning several slots or
 * lodges, such as repeated ids. Write, stored and read slots differ in their key sets but share
 * placement_facts for the placement values. The projections for reads leave lodges and animal
 * slots unchecked, so they expect a lodge taken from a normalized domain. No state is kept between
 * calls.
 */
#include "server/state/trophy_lodge_domain.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/derived_ids.hpp"
#include "server/state/record_value_checks.hpp"
#include "server/state/trophy_lodge_wire.hpp"
#include "server/state/value_checks.hpp"

namespace brackmoor::server::state {
namespace {

using json::Array;
using json::Object;
using json::Value;

constexpr std::int64_t MAX_INT31_INCLUSIVE = 2147483648;  // 2^31 itself is accepted
// Also the upper bound of a lodge's style_id, so changing it moves both limits.
constexpr std::int64_t MAX_POSE = 65536;
constexpr std::size_t MAX_TEXT_CHARACTERS = 128;
constexpr std::size_t ALLOCATION_CANDIDATES = 4096;
// The explicit length 31 counts the 30 visible characters plus the trailing NUL, which a view
// built from the bare literal would drop. The tag is hashed into the seed of allocate_lodge_id, so
// altering a single byte changes the ids drawn for the same account, item and ordinal.
constexpr std::string_view LODGE_SEED_TAG{"brackmoor-veltane-trophy-lodge\0", 31};

[[noreturn]] void refuse(const char* message) { throw TrophyLodgeDomainError(message); }

[[noreturn]] void refuse_label(std::string_view label) {
    const std::string message = "lodge " + std::string(label) + " is invalid";
    throw TrophyLodgeDomainError(message.c_str());
}

// Both ends of the range belong to it. Once this has passed, as_int64 can be called on the value,
// which the uniqueness checks and sorts further down rely on.
void check_bounded(const Value& v, std::int64_t low, std::int64_t high, std::string_view label) {
    if (!detail::is_int_in(v, low, high)) refuse_label(label);
}

// Allows optional keys, unlike has_exact_keys: a key outside `allowed` fails, and so does a
// missing `required` one. Callers may then use at() on the required keys but must use find() on
// the rest.
bool key_set_within(const Object& object, std::initializer_list<std::string_view> allowed,
                    std::initializer_list<std::string_view> required) {
    for (const auto& [key, value] : object) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return false;
    }
    return std::all_of(required.begin(), required.end(), [&](std::string_view k) { return object.find(k) != nullptr; });
}

// A number in shortest form; `invalid` for a boolean or non-number, the
// label's sentence for a non-finite value.
Value shortest_number(const Value& v, const char* invalid, std::string_view label) {
    // With a null `invalid`, a wrong type gives the label's sentence too, so weapon rotations and
    // trophy details report one message for both kinds of failure.
    if (!v.is_integer() && !v.is_double()) {
        if (invalid != nullptr) refuse(invalid);
        refuse_label(label);
    }
    // The wire layer has its own error type. It is turned into the domain's error here, so a
    // caller catching TrophyLodgeDomainError also sees a number that cannot be written.
    try {
        return shortest_float(v);
    } catch (const TrophyLodgeWireError&) {
        refuse_label(label);
    }
}

// min_chars acts as a switch: 0 admits the empty string and 1 demands some text. The upper limit
// counts code points, not bytes, so accented names are not cut short by their encoding.
bool is_text_within(const Value& v, std::size_t min_chars, std::size_t max_chars) {
    if (!v.is_string()) return false;
    const auto& s = v.as_string();
    if (!detail::code_points_within(s, max_chars, min_chars == 0)) return false;
    return min_chars == 0 || !s.empty();
}

// The placement facts of a slot whose key set has passed.
Value placement_facts(const Object& slot) {
    // Builds a fresh object from the five placement keys instead of copying the slot, which is how
    // is_skull, is_full_body and trophy_details fall away. slot_id and trophy_id must already be
    // known to exist; the other three are checked and copied only when present, so an absent key
    // stays absent rather than gaining a default.
    Object out;
    const Value& slot_id = slot.at("slot_id");
    check_bounded(slot_id, 0, MAX_INT31_INCLUSIVE, "slot id");
    const Value& trophy_id = slot.at("trophy_id");
    check_bounded(trophy_id, 1, INT64_MAX, "trophy id");
    out.insert_or_assign("slot_id", slot_id);
    out.insert_or_assign("trophy_id", trophy_id);
    if (const Value* pose = slot.find("pose_id")) {
        check_bounded(*pose, 0, MAX_POSE, "pose id");
        out.insert_or_assign("pose_id", *pose);
    }
    if (const Value* rotation = slot.find("rotation")) {
        out.insert_or_assign("rotation", shortest_number(*rotation, "slot rotation is invalid", "rotation"));
    }
    if (const Value* texture = slot.find("base_texture")) {
        if (!is_text_within(*texture, 0, MAX_TEXT_CHARACTERS)) refuse("slot base_texture is invalid");
        out.insert_or_assign("base_texture", *texture);
    }
    return Value(std::move(out));
}

const Object& slot_object(const Value& slot) {
    if (!slot.is_object()) refuse("slot is not an object");
    return slot.as_object();
}

// Rebuilds one lodge in the ten-key form, checking slots first and scalar fields afterwards. The
// two boolean fields are copied unchecked, because normalize_trophy_lodge_domain tests them on the
// returned record; another caller would have to do the same.
Value normalize_lodge(const Value& lodge, bool schema_one) {
    if (!lodge.is_object()) refuse("lodge is not an object");
    const Object& in = lodge.as_object();
    const bool full = detail::has_exact_keys(lodge, {"animal_slots", "id", "locked", "lodge_engine_id", "lodge_type_define",
                                                     "lodge_type_id", "name", "style_id", "weapon_slots",
                                                     "weapon_slots_unlocked"});
    // A record may lack weapon_slots altogether. It then leaves with an empty array, so code
    // working on a normalized lodge can count on the key.
    const bool without_weapons =
        !full && detail::has_exact_keys(lodge, {"animal_slots", "id", "locked", "lodge_engine_id", "lodge_type_define",
                                                "lodge_type_id", "name", "style_id", "weapon_slots_unlocked"});
    if (!full && !without_weapons) refuse("lodge record has an unsupported key set");

    const Value& animals = in.at("animal_slots");
    if (!animals.is_array() || animals.as_array().size() > MAX_SLOTS_PER_LODGE) refuse("lodge animal_slots is invalid");
    Array slots;
    slots.reserve(animals.as_array().size());
    for (const Value& slot : animals.as_array()) {
        if (schema_one) {
            // A corrupt schema-1 row is refused rather than half migrated.
            const Value read = normalize_slot(slot);
            // normalize_slot returns the read form with its derived keys, so only the placement
            // keys are carried over into the stored form.
            Object facts;
            for (std::string_view key : {"slot_id", "trophy_id", "pose_id", "rotation", "base_texture"}) {
                if (const Value* v = read.find(key)) facts.insert_or_assign(key, *v);
            }
            slots.emplace_back(std::move(facts));
        } else {
            slots.push_back(normalize_stored_slot(slot));
        }
    }
    // These sets live for one lodge, so uniqueness is per lodge: trophy 7 in slots 1 and 2 of the
    // same lodge is refused, while the same trophy in two lodges is not noticed here. The loop
    // runs after normalization because as_int64 needs ids already checked as integers.
    std::unordered_set<std::int64_t> slot_ids;
    std::unordered_set<std::int64_t> trophy_ids;
    for (const Value& slot : slots) {
        if (!slot_ids.insert(slot.at("slot_id").as_int64()).second) refuse("two trophies occupy one slot");
        if (!trophy_ids.insert(slot.at("trophy_id").as_int64()).second) refuse("one trophy occupies two slots");
    }

    Array weapons;
    if (const Value* given = in.find("weapon_slots")) {
        if (!given->is_array() || given->as_array().size() > MAX_WEAPON_SLOTS_PER_LODGE) refuse("lodge weapon_slots is invalid");
        std::unordered_set<std::int64_t> weapon_slot_ids;
        weapons.reserve(given->as_array().size());
        for (const Value& slot : given->as_array()) {
            weapons.push_back(normalize_weapon_slot(slot));
            // Only the slot must be unique; the same weapon_id may appear in several weapon slots.
            if (!weapon_slot_ids.insert(weapons.back().at("slot_id").as_int64()).second) refuse("two weapons occupy one slot");
        }
    }

    check_bounded(in.at("id"), 1, INT64_MAX, "id");
    check_bounded(in.at("lodge_engine_id"), 0, MAX_INT31_INCLUSIVE, "engine id");
    const Value& define = in.at("lodge_type_define");
    // At most 64 bytes, starting with an upper-case letter and continuing with upper-case letters,
    // digits or underscores: "A_1" passes, "1A" and "a_1" do not. The emptiness test must come
    // first, since s[0] is read as soon as define_ok holds.
    bool define_ok = define.is_string() && !define.as_string().empty() && define.as_string().size() <= 64;
    if (define_ok) {
        const std::string& s = define.as_string();
        define_ok = s[0] >= 'A' && s[0] <= 'Z';
        for (char c : s) define_ok = define_ok && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    }
    if (!define_ok) refuse("lodge type define is invalid");
    check_bounded(in.at("lodge_type_id"), 0, MAX_INT31_INCLUSIVE, "type id");
    if (!is_text_within(in.at("name"), 1, MAX_TEXT_CHARACTERS)) refuse("lodge name is invalid");
    check_bounded(in.at("style_id"), 0, MAX_POSE, "style id");

    Object out;
    out.reserve(DETAIL_KEYS.size());
    out.insert_or_assign("animal_slots", Value(std::move(slots)));
    out.insert_or_assign("id", in.at("id"));
    out.insert_or_assign("locked", in.at("locked"));
    out.insert_or_assign("lodge_engine_id", in.at("lodge_engine_id"));
    out.insert_or_assign("lodge_type_define", define);
    out.insert_or_assign("lodge_type_id", in.at("lodge_type_id"));
    out.insert_or_assign("name", in.at("name"));
    out.insert_or_assign("style_id", in.at("style_id"));
    out.insert_or_assign("weapon_slots", Value(std::move(weapons)));
    out.insert_or_assign("weapon_slots_unlocked", in.at("weapon_slots_unlocked"));
    return Value(std::move(out));
}

// Returns a pointer into the domain's own array, so it must not be used after the array grows or
// the domain is moved. lodge_id may be unchecked input: a value equal to no stored id just gives
// null, which the edits refuse and create_lodge takes as free.
Value* find_lodge(Value& domain, const Value& lodge_id) {
    for (Value& lodge : domain.at("lodges").as_array()) {
        if (lodge.at("id") == lodge_id) return &lodge;
    }
    return nullptr;
}

// The size limit is tested before any element is normalized, so an oversized array costs no
// per-slot work. Elements are checked one at a time; clashes between them are left to the
// normalization of the whole domain.
Value checked_slot_array(const Value& given, const char* not_array, const char* too_many,
                         Value (*normalize)(const Value&), std::size_t max) {
    if (!given.is_array()) refuse(not_array);
    if (given.as_array().size() > max) refuse(too_many);
    Array out;
    out.reserve(given.as_array().size());
    for (const Value& slot : given.as_array()) out.push_back(normalize(slot));
    return Value(std::move(out));
}

// Both sides must be normalized, otherwise a mere difference in form would count as a change.
// Resending the stored values therefore reports false.
TrophyLodgeChange change_of(const Value& before, Value after) {
    const bool changed = !(after == before);
    return {std::move(after), changed};
}

std::int64_t slot_id_of(const Value& slot) { return slot.at("slot_id").as_int64(); }

}  // namespace

Value empty_trophy_lodge_domain() {
    Object out;
    out.insert_or_assign("schemaVersion", TROPHY_LODGE_DOMAIN_SCHEMA_VERSION);
    out.insert_or_assign("lodges", Value(Array{}));
    return Value(std::move(out));
}

// Accepts version 1 or 2 and writes the current version. An upgrade alone is not reported by the
// edits, because they compare against the already normalized baseline: a schema-1 domain can come
// back as schema 2 with changed false.
Value normalize_trophy_lodge_domain(const Value& value) {
    if (!detail::has_exact_keys(value, {"schemaVersion", "lodges"})) refuse("trophy lodge state has an unsupported shape");
    if (!detail::is_int_in(value.at("schemaVersion"), 1, 2)) refuse("trophy lodge state has an unsupported schema version");
    const bool schema_one = value.at("schemaVersion").as_int64() == 1;
    const Value& lodges = value.at("lodges");
    if (!lodges.is_array() || lodges.as_array().size() > MAX_LODGES) refuse("trophy lodge state has an unsupported collection");
    Array out;
    out.reserve(lodges.as_array().size());
    std::unordered_set<std::int64_t> ids;
    for (const Value& lodge : lodges.as_array()) {
        out.push_back(normalize_lodge(lodge, schema_one));
        const Value& record = out.back();
        // Completes the checks of normalize_lodge, which copies these two fields as given.
        if (!record.at("locked").is_bool() || !record.at("weapon_slots_unlocked").is_bool()) {
            refuse("lodge boolean field is invalid");
        }
        if (!ids.insert(record.at("id").as_int64()).second) refuse("duplicate lodge id");
    }
    Object domain;
    domain.insert_or_assign("schemaVersion", TROPHY_LODGE_DOMAIN_SCHEMA_VERSION);
    domain.insert_or_assign("lodges", Value(std::move(out)));
    return Value(std::move(domain));
}

Value normalize_stored_slot(const Value& slot) {
    const Object& in = slot_object(slot);
    if (!key_set_within(in, {"slot_id", "trophy_id", "pose_id", "rotation", "base_texture"}, {"slot_id", "trophy_id"})) {
        refuse("slot has an unsupported key set");
    }
    return placement_facts(in);
}

// Here pose_id and is_skull are mandatory, whereas a stored slot may omit the pose and must not
// carry is_skull at all. Only rotation and base_texture are optional.
Value normalize_write_slot(const Value& slot) {
    const Object& in = slot_object(slot);
    if (!key_set_within(in, {"pose_id", "slot_id", "is_skull", "trophy_id", "rotation", "base_texture"},
                        {"pose_id", "slot_id", "is_skull", "trophy_id"})) {
        refuse("write slot has an unsupported key set");
    }
    // Validated, then dropped: a trophy's skull state is its taxidermy
    // record's, never the placement's.
    if (!in.at("is_skull").is_bool()) refuse("slot is_skull is invalid");
    return placement_facts(in);
}

Value normalize_slot(const Value& slot) {
    const Object& in = slot_object(slot);
    if (!key_set_within(in, {"is_full_body", "slot_id", "trophy_details", "trophy_id", "pose_id", "rotation", "base_texture"},
                        {"is_full_body", "slot_id", "trophy_details", "trophy_id"})) {
        refuse("slot has an unsupported key set");
    }
    // placement_facts checks both ids again. Testing them here fixes which refusal wins when
    // several values are bad: slot id, then details, trophy id, is_full_body, and last the
    // optional placement values.
    check_bounded(in.at("slot_id"), 0, MAX_INT31_INCLUSIVE, "slot id");
    Value details = normalize_trophy_details(in.at("trophy_details"));
    check_bounded(in.at("trophy_id"), 1, INT64_MAX, "trophy id");
    if (!in.at("is_full_body").is_bool()) refuse("slot is_full_body is invalid");
    Value facts = placement_facts(in);
    Object out;
    out.insert_or_assign("is_full_body", in.at("is_full_body"));
    out.insert_or_assign("slot_id", facts.at("slot_id"));
    out.insert_or_assign("trophy_details", std::move(details));
    out.insert_or_assign("trophy_id", facts.at("trophy_id"));
    for (std::string_view key : {"pose_id", "rotation", "base_texture"}) {
        if (const Value* v = facts.find(key)) out.insert_or_assign(key, *v);
    }
    return Value(std::move(out));
}

// Weapon slot ids may go up to INT64_MAX, unlike animal slot ids, which stop at 2^31. Rotation is
// required here and is checked before the ids.
Value normalize_weapon_slot(const Value& slot) {
    if (!detail::has_exact_keys(slot, {"slot_id", "weapon_id", "rotation"})) refuse("weapon slot has an unsupported key set");
    Value rotation = shortest_number(slot.at("rotation"), nullptr, "weapon rotation");
    check_bounded(slot.at("slot_id"), 0, INT64_MAX, "weapon slot id");
    check_bounded(slot.at("weapon_id"), 1, INT64_MAX, "weapon id");
    Object out;
    out.insert_or_assign("rotation", std::move(rotation));
    out.insert_or_assign("slot_id", slot.at("slot_id"));
    out.insert_or_assign("weapon_id", slot.at("weapon_id"));
    return Value(std::move(out));
}

Value normalize_trophy_details(const Value& details) {
    // The size test together with finding each of the 16 distinct keys proves the key set is
    // exact, with no extra key left over. Values are checked for being scalar, not for a type per
    // key, and the numbers are brought to shortest form.
    bool exact = details.is_object() && details.as_object().size() == TROPHY_DETAIL_KEYS.size();
    if (exact) {
        for (std::string_view key : TROPHY_DETAIL_KEYS) exact = exact && details.as_object().find(key) != nullptr;
    }
    if (!exact) refuse("trophy_details must carry exactly the 16 captured keys");
    Object out;
    out.reserve(TROPHY_DETAIL_KEYS.size());
    for (std::string_view key : TROPHY_DETAIL_KEYS) {
        const Value& v = details.at(key);
        if (v.is_bool() || v.is_string() || v.is_null()) {
            out.insert_or_assign(key, v);
        } else if (v.is_integer() || v.is_double()) {
            // The joined label is a temporary that lives until the full expression ends, so the
            // string_view parameter stays valid throughout the call.
            out.insert_or_assign(key, shortest_number(v, nullptr, "trophy_details." + std::string(key)));
        } else {
            const std::string message = "trophy_details." + std::string(key) + " is not a scalar";
            throw TrophyLodgeDomainError(message.c_str());
        }
    }
    return Value(std::move(out));
}

// Each array is looked at only when its selector is true; the other may hold anything and the
// stored one stays. Selected arrays are validated before the lodge is looked up, so a bad slot is
// reported ahead of an unknown lodge id.
TrophyLodgeChange replace_slots(const Value& domain, const Value& lodge_id, const Value& animal_slots,
                                const Value& replace_animal, const Value& weapon_slots, const Value& replace_weapon) {
    if (!replace_animal.is_bool() || !replace_weapon.is_bool()) refuse("lodge replacement selector is invalid");
    const Value before = normalize_trophy_lodge_domain(domain);
    std::optional<Value> animals;
    std::optional<Value> weapons;
    if (replace_animal.as_bool()) {
        animals = checked_slot_array(animal_slots, "animal_slots must be an array", "lodge animal_slots is invalid",
                                     normalize_write_slot, MAX_SLOTS_PER_LODGE);
    }
    if (replace_weapon.as_bool()) {
        weapons = checked_slot_array(weapon_slots, "weapon_slots must be an array", "lodge weapon_slots is invalid",
                                     normalize_weapon_slot, MAX_WEAPON_SLOTS_PER_LODGE);
    }
    Value next = before;
    Value* lodge = find_lodge(next, lodge_id);
    if (lodge == nullptr) refuse("no such lodge");
    if (animals) lodge->at("animal_slots") = std::move(*animals);
    if (weapons) lodge->at("weapon_slots") = std::move(*weapons);
    // The arrays were checked slot by slot only, so this pass is what refuses two trophies in one
    // slot or one trophy in two. It throws before anything is returned, and the caller's domain is
    // const, so a refused edit leaves no partial result.
    return change_of(before, normalize_trophy_lodge_domain(next));
}

TrophyLodgeChange replace_animal_slots(const Value& domain, const Value& lodge_id, const Value& animal_slots) {
    // The empty weapon array is a filler that is never read, since its selector is false.
    return replace_slots(domain, lodge_id, animal_slots, Value(true), Value(Array{}), Value(false));
}

TrophyLodgeChange apply_settings(const Value& domain, const Value& lodge_id, const Value& name, const Value& locked,
                                 const Value& style_id) {
    const Value before = normalize_trophy_lodge_domain(domain);
    Value next = before;
    Value* lodge = find_lodge(next, lodge_id);
    if (lodge == nullptr) refuse("no such lodge");
    // The three values go in unchecked; normalizing `next` below demands a name of 1 to 128
    // characters, a boolean lock and a style from 0 to 65536. All three are replaced together, so
    // a caller changing one must pass the current values of the others.
    lodge->at("name") = name;
    lodge->at("locked") = locked;
    lodge->at("style_id") = style_id;
    return change_of(before, normalize_trophy_lodge_domain(next));
}

TrophyLodgeChange create_lodge(const Value& domain, const Value& lodge_id, const Value& lodge_type_define,
                               const Value& name) {
    const Value before = normalize_trophy_lodge_domain(domain);
    const LodgeType* type = lodge_type_define.is_string() ? find_lodge_type(lodge_type_define.as_string()) : nullptr;
    if (type == nullptr) refuse("item is not a captured lodge type");
    check_bounded(lodge_id, 1, INT64_MAX, "id");
    Value next = before;
    // Must stay ahead of the limit test, so that repeating a creation with all 64 lodges in place
    // returns unchanged instead of being refused. The existing lodge wins even if the type or name
    // given now differs, and that name is not validated.
    if (find_lodge(next, lodge_id) != nullptr) return {std::move(next), false};
    if (next.at("lodges").as_array().size() >= MAX_LODGES) refuse("lodge limit reached");
    Object lodge;
    lodge.insert_or_assign("animal_slots", Value(Array{}));
    lodge.insert_or_assign("id", lodge_id);
    lodge.insert_or_assign("locked", false);
    lodge.insert_or_assign("lodge_engine_id", type->lodge_engine_id);
    lodge.insert_or_assign("lodge_type_define", type->lodge_type_define);
    lodge.insert_or_assign("lodge_type_id", type->lodge_type_id);
    lodge.insert_or_assign("name", name);
    lodge.insert_or_assign("style_id", 0);
    lodge.insert_or_assign("weapon_slots", Value(Array{}));
    lodge.insert_or_assign("weapon_slots_unlocked", false);
    next.at("lodges").as_array().emplace_back(std::move(lodge));
    // The name is first checked here, by the normalization. The flag can be a plain true because a
    // lodge was just appended.
    return {normalize_trophy_lodge_domain(next), true};
}

// The same inputs and used ids give the same id. Once that id has joined used_ids, a repeat call
// draws a different one, so a retry that relies on create_lodge being idempotent must pass the
// earlier id rather than allocate again.
std::int64_t allocate_lodge_id(std::string_view subject_fingerprint, std::uint32_t item_id, std::uint32_t ordinal,
                               const std::set<std::int64_t>& used_ids) {
    if (!crypto::is_hex(subject_fingerprint, 64)) refuse("lodge id seed is invalid");
    // The seed is 71 bytes: the 31-byte tag, 32 bytes decoded from 64 hex digits, and two 4-byte
    // big-endian integers. Fixed widths keep item 1 with ordinal 12 distinct from item 11 with
    // ordinal 2.
    std::string seed(LODGE_SEED_TAG);
    seed += crypto::hex_decode(subject_fingerprint);
    derived_ids::append_u32_be(seed, item_id);
    derived_ids::append_u32_be(seed, ordinal);
    // Both ends are included, hence the + 1: 2147483647 - 1900000000 + 1 = 247483648 possible ids,
    // each of which fits a signed 32-bit integer.
    constexpr std::uint64_t span = static_cast<std::uint64_t>(LODGE_ID_MAX - LODGE_ID_MIN + 1);
    const std::optional<std::int64_t> id =
        derived_ids::draw_counter_id(seed, LODGE_ID_MIN, span, ALLOCATION_CANDIDATES,
                                     [&](std::int64_t candidate) { return used_ids.contains(candidate); });
    if (!id) refuse("no free lodge id");
    return *id;
}

std::string default_lodge_name(const Value& owner_handle, const Value& ordinal) {
    if (!owner_handle.is_string() || owner_handle.as_string().empty()) refuse("lodge owner handle is invalid");
    // An integer may be held as int64 or as a big integer, and each form needs its own test: below
    // 1 for the first, a leading minus sign for the second.
    if (!ordinal.is_integer() || (ordinal.is_int64() && ordinal.as_int64() < 1) ||
        (ordinal.is_big_integer() && ordinal.as_big_integer().digits.starts_with("-"))) {
        refuse("lodge name ordinal is invalid");
    }
    std::string name = owner_handle.as_string() + "'s Lodge #" + ordinal.integer_text();
    // An overlong name is refused, not shortened. The fixed middle part takes 10 characters, so
    // with a one-digit ordinal the handle may have at most 117: 117 + 10 + 1 = 128.
    if (!is_text_within(Value(name), 1, MAX_TEXT_CHARACTERS)) refuse("lodge name is invalid");
    return name;
}

Value project_animal_slot(const Value& placement, const Value& trophy_details, bool is_full_body, bool can_rotate) {
    Object out;
    out.insert_or_assign("is_full_body", is_full_body);
    out.insert_or_assign("slot_id", placement.at("slot_id"));
    out.insert_or_assign("trophy_details", trophy_details);
    out.insert_or_assign("trophy_id", placement.at("trophy_id"));
    if (const Value* pose = placement.find("pose_id")) out.insert_or_assign("pose_id", *pose);
    // For a mount that can rotate, the key is always sent, as 0 when none is stored. Otherwise a
    // stored rotation is withheld, while pose and texture depend only on being stored.
    if (can_rotate) {
        const Value* rotation = placement.find("rotation");
        out.insert_or_assign("rotation", rotation != nullptr ? *rotation : Value(0));
    }
    if (const Value* texture = placement.find("base_texture")) out.insert_or_assign("base_texture", *texture);
    return Value(std::move(out));
}

Value project_lodge_detail(const Value& lodge, const LodgeSlotProjector& project_slot) {
    Object out;
    for (std::string_view key : {"id", "locked", "lodge_engine_id", "lodge_type_define", "lodge_type_id", "name", "style_id",
                                 "weapon_slots_unlocked"}) {
        out.insert_or_assign(key, lodge.at(key));
    }
    // Sorts pointers so that no placement is copied and the const lodge keeps its stored order.
    // They point into `lodge`, which must stay alive and unchanged until the loop below has
    // finished.
    std::vector<const Value*> placements;
    for (const Value& slot : lodge.at("animal_slots").as_array()) placements.push_back(&slot);
    std::stable_sort(placements.begin(), placements.end(),
                     [](const Value* a, const Value* b) { return slot_id_of(*a) < slot_id_of(*b); });
    Array slots;
    for (const Value* placement : placements) {
        // A placement the projector cannot resolve is left out of the read without an error,
        // though it remains stored.
        if (auto projected = project_slot(*placement)) slots.push_back(std::move(*projected));
    }
    // The key is omitted rather than sent as an empty array, both when the lodge has no placements
    // and when none of them resolved. Weapon slots follow the same rule.
    if (!slots.empty()) out.insert_or_assign("animal_slots", Value(std::move(slots)));
    const Value* weapons = lodge.find("weapon_slots");
    if (weapons != nullptr && weapons->is_array() && !weapons->as_array().empty()) {
        Array sorted;
        // Normalizing before the sort ensures that slot_id is an integer when slot_id_of reads it;
        // a malformed weapon slot makes the whole projection throw.
        for (const Value& slot : weapons->as_array()) sorted.push_back(normalize_weapon_slot(slot));
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Value& a, const Value& b) { return slot_id_of(a) < slot_id_of(b); });
        out.insert_or_assign("weapon_slots", Value(std::move(sorted)));
    }
    return Value(std::move(out));
}

// Lodges keep their stored order here, with no sorting. A null pointer gives an empty array, but a
// non-null one must refer to an array whose lodges hold all seven keys read below.
Value project_lodge_collection(const Value* lodges) {
    Array out;
    if (lodges == nullptr) return Value(std::move(out));
    for (const Value& lodge : lodges->as_array()) {
        Object element;
        for (std::string_view key : {"id", "locked", "lodge_engine_id", "lodge_type_define", "lodge_type_id", "name", "style_id"}) {
            element.insert_or_assign(key, lodge.at(key));
        }
        out.emplace_back(std::move(element));
    }
    return Value(std::move(out));
}

}  // namespace brackmoor::server::state
