/*
 * Holds the nine ascending unlock thresholds, 50 to 32000, with all ids zero.
 */
#include "server/progression/achievements_hunterscore_catalog.hpp"

namespace brackmoor::server::progression {

const AchievementUnlockParams ANIMAL_ALL_UNLOCK_PARAMS{0, 0, 0, {50, 250, 500, 1000, 2000, 4000, 8000, 16000, 32000}};

}  // namespace brackmoor::server::progression
