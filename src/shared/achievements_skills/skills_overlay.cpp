/*
 * Turns a skills state into the skill list body and the connect skills by adding stored accruals
 * to fixed bases. Each builder normalises the state first, then treats weapons as a map keyed by
 * item id and species as a fixed-length list indexed by species id. The read side keeps fractions,
 * while the connect side floors to whole levels and leaves out weapons below level 1. The connect
 * payload is checked in full before the first write, so a failed check leaves it unchanged.
 */
#include "shared/achievements_skills/skills_overlay.hpp"

#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "shared/achievements_skills/weapon_family_catalog.hpp"
#include "shared/gameplay_records/skills_record.hpp"

namespace brackmoor::server::progression {

namespace {

using json::Array;
using json::Object;
using json::Value;

Value empty_body() {
    Object body;
    body.insert_or_assign("spotting", Value(Array{}));
    body.insert_or_assign("tracking", Value(Array{}));
    body.insert_or_assign("weapon", Value(Object{}));
    return Value(std::move(body));
}

// Each public builder passes its state through here, which is why the helpers can read members as
// objects and numbers without testing them again. A state that is refused surfaces as
// SkillsOverlayError.
Value normal(const Value& skills_state) {
    return state::normal_skills_record(skills_state, [](const char* message) { throw SkillsOverlayError(message); });
}

// Normal form: keys are canonical decimals and values finite numbers.
std::int64_t key_id(const std::string& key) { return std::stoll(key); }
double number_of(const Value& v) { return v.is_double() ? v.as_double() : static_cast<double>(v.as_int64()); }

// Built in three layers: the known weapon ids at the base, then the caller's extra ids at the
// base, then the accruals. A weapon that has an accrual but is in neither id list still gets an
// entry.
std::map<std::int64_t, double> weapon_values(const Value& domain, std::optional<WeaponItemIds> weapon_ids) {
    std::map<std::int64_t, double> out;
    for (const std::int64_t id : known_weapon_ids()) out.emplace(id, SKILL_LEVEL_BASE);
    if (weapon_ids.has_value()) {
        for (const std::int64_t id : *weapon_ids) {
            if (id >= 0) out.emplace(id, SKILL_LEVEL_BASE);
        }
    }
    if (const Value* accrued = domain.find("weapon")) {
        // Assigns instead of using emplace, which would keep the base entry already there and lose
        // the accrual.
        for (const auto& [key, value] : accrued->as_object()) out[key_id(key)] = SKILL_LEVEL_BASE + number_of(value);
    }
    return out;
}

// The position in the list is the species id, so a species without an accrual still takes up its
// slot, at the base.
std::vector<double> slots_of(const Value& domain, const char* branch) {
    std::vector<double> slots(SKILL_SPECIES_SLOTS, SKILL_SPECIES_BASE);
    if (const Value* accrued = domain.find(branch)) {
        for (const auto& [key, value] : accrued->as_object()) {
            const std::int64_t id = key_id(key);
            // No slot above the list: never shifted into another species'.
            if (id >= static_cast<std::int64_t>(SKILL_SPECIES_SLOTS)) continue;
            slots[static_cast<std::size_t>(id)] = SKILL_SPECIES_BASE + number_of(value);
        }
    }
    return slots;
}

Value list_of(const std::vector<double>& slots) {
    Array out;
    out.reserve(slots.size());
    for (const double v : slots) out.emplace_back(v);
    return Value(std::move(out));
}

// Floors rather than truncates: 1.99 gives 1, and -0.5 gives -1 where a bare cast would give 0.
std::int64_t level_of(double value) { return static_cast<std::int64_t>(std::floor(value)); }

std::vector<std::int64_t> levels_of(const std::vector<double>& slots) {
    std::vector<std::int64_t> out;
    out.reserve(slots.size());
    for (const double v : slots) out.push_back(level_of(v));
    return out;
}

// Hands back a literal because the lookups take a null-terminated name, which a string_view does
// not promise.
const char* checked_branch(std::string_view branch) {
    if (branch == "spotting") return "spotting";
    if (branch == "tracking") return "tracking";
    throw SkillsOverlayError("skills species branch is unsupported");
}

// A value of 0.9 floors to 0 and is left out; 1.0 is written as level 1.
Value weapon_levels(const std::map<std::int64_t, double>& values) {
    Object out;
    out.reserve(values.size());
    for (const auto& [id, value] : values) {
        const std::int64_t level = level_of(value);
        if (level >= 1) out.insert_or_assign(std::to_string(id), level);
    }
    return Value(std::move(out));
}

}  // namespace

const Value SKILL_LIST_EMPTY_BODY = empty_body();

Value build_weapon_skills(const Value& skills_state, std::optional<WeaponItemIds> weapon_ids) {
    const auto values = weapon_values(normal(skills_state), weapon_ids);
    Object out;
    out.reserve(values.size());
    for (const auto& [id, value] : values) out.insert_or_assign(std::to_string(id), value);
    return Value(std::move(out));
}

// Gives the accruals as stored, keyed by species id and without the base, unlike the slot lists. A
// missing branch gives an empty object.
Value build_spotting_skills(const Value& skills_state) {
    const Value domain = normal(skills_state);
    const Value* map = domain.find("spotting");
    return map == nullptr ? Value(Object{}) : *map;
}

Value build_tracking_skills(const Value& skills_state) {
    const Value domain = normal(skills_state);
    const Value* map = domain.find("tracking");
    return map == nullptr ? Value(Object{}) : *map;
}

std::vector<double> build_spotting_slots(const Value& skills_state) {
    return slots_of(normal(skills_state), "spotting");
}

std::vector<double> build_tracking_slots(const Value& skills_state) {
    return slots_of(normal(skills_state), "tracking");
}

Value project_skill_list_read(const Value& skills_state, std::optional<WeaponItemIds> weapon_ids) {
    const Value domain = normal(skills_state);
    // Works on a copy so the shared constant stays empty; the copy supplies the three members that
    // at() replaces below.
    Value body = SKILL_LIST_EMPTY_BODY;
    Object weapon;
    const auto values = weapon_values(domain, weapon_ids);
    weapon.reserve(values.size());
    for (const auto& [id, value] : values) weapon.insert_or_assign(std::to_string(id), value);
    body.at("weapon") = Value(std::move(weapon));
    body.at("spotting") = list_of(slots_of(domain, "spotting"));
    body.at("tracking") = list_of(slots_of(domain, "tracking"));
    return body;
}

Value build_connect_weapon_levels(const Value& skills_state, std::optional<WeaponItemIds> weapon_ids) {
    return weapon_levels(weapon_values(normal(skills_state), weapon_ids));
}

std::vector<std::int64_t> build_connect_species_levels(const Value& skills_state, std::string_view branch) {
    // The branch is checked before the state is normalised, so an unsupported name is the error
    // reported when both are bad.
    const char* name = checked_branch(branch);
    return levels_of(slots_of(normal(skills_state), name));
}

void apply_skills_to_connect(Value& payload, const Value& skills_state, std::optional<WeaponItemIds> weapon_ids) {
    const Value domain = normal(skills_state);
    const Value levels = weapon_levels(weapon_values(domain, weapon_ids));
    Value* skills = payload.is_object() ? payload.find("skills") : nullptr;
    if (skills == nullptr || !skills->is_object()) throw SkillsOverlayError("connect skills are unavailable");
    Value* weapon = skills->find("weapon");
    if (weapon == nullptr || !weapon->is_object()) throw SkillsOverlayError("connect skills weapon map is unavailable");
    // The write below would silently replace an existing level, so any overlap is refused first.
    for (const auto& [key, level] : levels.as_object()) {
        if (weapon->as_object().contains(key)) throw SkillsOverlayError("connect skills already contain a weapon key");
    }
    struct Branch {
        const char* name;
        std::vector<std::int64_t> levels;
        // Set when at least one slot reaches level 1.
        bool written;
    };
    Branch branches[] = {{"spotting", levels_of(slots_of(domain, "spotting")), false},
                         {"tracking", levels_of(slots_of(domain, "tracking")), false}};
    for (Branch& branch : branches) {
        for (const std::int64_t level : branch.levels) branch.written = branch.written || level >= 1;
        // A branch with nothing to show is skipped before its list is looked at, so the payload
        // may lack that list.
        if (!branch.written) continue;
        const Value* list = skills->find(branch.name);
        if (list == nullptr || !list->is_array()) {
            throw SkillsOverlayError(std::string("connect skills ") + branch.name + " list is unavailable");
        }
        if (!list->as_array().empty()) {
            throw SkillsOverlayError(std::string("connect skills already contain ") + branch.name + " slots");
        }
    }
    // Every check passed: write.
    for (const auto& [key, level] : levels.as_object()) weapon->as_object().insert_or_assign(key, level);
    // Writes the whole list, low slots included: levels 0, 0, 3 stay three entries so that the 3
    // remains at species id 2. The earlier loop has shown that the member exists and is an empty
    // list, so at() finds it and no slots are lost.
    for (Branch& branch : branches) {
        if (!branch.written) continue;
        Array out;
        for (const std::int64_t level : branch.levels) out.emplace_back(level);
        skills->at(branch.name) = Value(std::move(out));
    }
}

}  // namespace brackmoor::server::progression
