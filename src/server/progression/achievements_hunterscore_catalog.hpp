// The unlock parameters the heartbeat passes to the progression domain when
// it credits a harvest.
#pragma once

#include <cstdint>
#include <vector>

namespace brackmoor::server::progression {

struct AchievementUnlockParams {
    std::int64_t achievement_id = 0;
    std::int64_t category_id = 0;
    std::int64_t group_id = 0;
    std::vector<std::int64_t> thresholds;  // ascending
};

// The all-animals achievement, credited for every ethical harvest.
extern const AchievementUnlockParams ANIMAL_ALL_UNLOCK_PARAMS;

// Stored as `reward` in every unlock row; nothing adds it up.
inline constexpr std::int64_t ACHIEVEMENT_HUNTERSCORE_REWARD = 100;

}  // namespace brackmoor::server::progression
