// Unlock parameters of the achievements a harvest credits: the all-animals
// achievement built in, the reward recorded with every unlock, and the
// extraction of unlock parameters from an achievement rule catalogue.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/achievements_skills/achievement_rules.hpp"
#include "shared/gameplay_records/progression_record.hpp"

namespace brackmoor::server::progression {

// The write side's error, of the invalid-value kind.
class AchievementCatalogBridgeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// One achievement's identity and threshold ladder, as a harvest credit
// passes them to the progression domain.
class AchievementUnlockParams {
public:
    // "achievement unlock parameters are invalid" for an id outside 0 to
    // 2^31-1 or a ladder that is not 1 to 32 ascending positive values.
    AchievementUnlockParams(std::int64_t achievement_id, std::int64_t category_id, std::int64_t group_id,
                            std::vector<std::int64_t> thresholds);

    std::int64_t achievement_id() const noexcept { return achievement_id_; }
    std::int64_t category_id() const noexcept { return category_id_; }
    std::int64_t group_id() const noexcept { return group_id_; }
    const std::vector<std::int64_t>& thresholds() const noexcept { return thresholds_; }
    // The ids the progression domain stores with each unlock row.
    state::AchievementIds ids() const noexcept { return {achievement_id_, category_id_, group_id_}; }
    friend bool operator==(const AchievementUnlockParams&, const AchievementUnlockParams&) = default;

private:
    std::int64_t achievement_id_;
    std::int64_t category_id_;
    std::int64_t group_id_;
    std::vector<std::int64_t> thresholds_;
};

inline constexpr std::int64_t ANIMAL_ALL_ACHIEVEMENT_ID = 0;
// Recorded as `reward` in every unlock row; no wire counterpart and no part
// of Dedazi Rivud.
inline constexpr std::int64_t ACHIEVEMENT_HUNTERSCORE_REWARD = 100;
// Achievement 0, counted over every ethical harvest.
extern const AchievementUnlockParams ANIMAL_ALL_UNLOCK_PARAMS;

using UnlockParamsBySymbol = std::map<std::string, AchievementUnlockParams, std::less<>>;

// The catalogue's single `animal_all` rule.
const AchievementRule& animal_all_rule(const AchievementRuleCatalogue& catalogue);
AchievementUnlockParams animal_all_unlock_params(const AchievementRuleCatalogue& catalogue);
// Symbol -> unlock parameters of a per-symbol family.
UnlockParamsBySymbol per_symbol_unlock_params(const AchievementRuleCatalogue& catalogue, AchievementValueFamily family);
UnlockParamsBySymbol weapon_unlock_params(const AchievementRuleCatalogue& catalogue);
UnlockParamsBySymbol species_unlock_params(const AchievementRuleCatalogue& catalogue);

}  // namespace brackmoor::server::progression
