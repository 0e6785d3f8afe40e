// Skill read models: the Skill/list body and the `skills` object of the
// connect document, projected from an account's skills snapshot. The wire
// value of a skill is 1.0 plus the accrued skill; its level is the integer
// part of that value. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::server::progression {

// Of the invalid-value kind; a bad snapshot carries the domain's sentence.
class SkillsOverlayError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

inline constexpr double SKILL_LEVEL_BASE = 1.0;
inline constexpr double SKILL_SPECIES_BASE = SKILL_LEVEL_BASE;
inline constexpr std::size_t SKILL_SPECIES_SLOTS = 59;
inline constexpr bool SKILL_WEAPON_DENSIFICATION = true;
// {"spotting":[],"tracking":[],"weapon":{}}
extern const json::Value SKILL_LIST_EMPTY_BODY;

// The caller's weapon item ids (the purchase catalogue's); negative ids are
// ignored.
using WeaponItemIds = std::span<const std::int64_t>;

// Weapon item id text -> 1.0 + accrued, over the table ids, the given ids
// and the domain's keys, in ascending numeric order.
json::Value build_weapon_skills(const json::Value& skills_state,
                                std::optional<WeaponItemIds> weapon_ids = std::nullopt);
// Copies of the domain's species maps, without the base.
json::Value build_spotting_skills(const json::Value& skills_state);
json::Value build_tracking_skills(const json::Value& skills_state);
// The 59 slots of species ids 0 to 58.
std::vector<double> build_spotting_slots(const json::Value& skills_state);
std::vector<double> build_tracking_slots(const json::Value& skills_state);

json::Value project_skill_list_read(const json::Value& skills_state,
                                    std::optional<WeaponItemIds> weapon_ids = std::nullopt);

// Weapon item id text -> integer level.
json::Value build_connect_weapon_levels(const json::Value& skills_state,
                                        std::optional<WeaponItemIds> weapon_ids = std::nullopt);
// The 59 integer levels of "spotting" or "tracking".
std::vector<std::int64_t> build_connect_species_levels(const json::Value& skills_state, std::string_view branch);

// Writes the levels into connect's `skills`; refuses to overwrite what an
// earlier projection wrote. Nothing is written on a failure.
void apply_skills_to_connect(json::Value& payload, const json::Value& skills_state,
                             std::optional<WeaponItemIds> weapon_ids = std::nullopt);

}  // namespace brackmoor::server::progression
