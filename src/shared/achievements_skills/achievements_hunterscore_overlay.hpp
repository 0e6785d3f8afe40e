// Achievement statistics rows: the `achievement_stats` list of connect and
// the Achievement/stats body, projected from the progression domain's unlock
// rows, with each achievement's current count read where possible from the
// statistics the client itself evaluates. Pure functions.
#pragma once

#include <stdexcept>

#include "common/json/value.hpp"
#include "shared/achievements_skills/achievements_symbol_catalog.hpp"

namespace brackmoor::server::progression {

// The read side's error, of the invalid-value kind; a bad snapshot carries
// the progression domain's sentence.
class AchievementOverlayError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// What the rows are read with beyond the progression snapshot; each may be
// absent. Without a species table no species achievement and without a
// weapon table no weapon achievement is read from statistics.
struct AchievementStatsSources {
    const json::Value* statistics_state = nullptr;  // the statistics domain as stored
    const SpeciesSymbolTable* species_table = nullptr;
    const WeaponAchievementTable* weapon_table = nullptr;
};

// One row per achievement with an unlock, in ascending achievement id
// order: {"triggers", "category_id", "group_id", "value", "id"}.
json::Value build_achievement_stats(const json::Value& progression_state, const AchievementStatsSources& sources = {});
// Sets connect's `user_stats.achievement_stats` to the rows.
void apply_achievements_to_connect(json::Value& payload, const json::Value& progression_state,
                                   const AchievementStatsSources& sources = {});
// The Achievement/stats body: the bare list.
json::Value project_achievement_stats_read(const json::Value& progression_state,
                                           const AchievementStatsSources& sources = {});

}  // namespace brackmoor::server::progression
