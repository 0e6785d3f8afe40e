// Harvest processing: the harvest result stored under a durable kill id,
// the decision whether the harvest counts (accepted) and whether its value
// may be paid (verified), and each credit of the kill exactly once: the
// hunt and trophy detail records, achievements, statistics, the trophy
// score with its shot range, and the EM reward.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "server/gameplay/gameplay_services.hpp"
#include "shared/achievements_skills/achievements_hunterscore_catalog.hpp"

namespace brackmoor::server::gameplay {

// A harvest the heartbeat refuses (400): `stage` is one of
// "harvest_session", "harvest_result", "harvest_persistence"; the event is 3.
class HarvestRejected : public std::runtime_error {
public:
    explicit HarvestRejected(const char* stage) : std::runtime_error(stage), stage_(stage) {}
    const char* stage() const noexcept { return stage_; }
    static constexpr std::int64_t event() noexcept { return 3; }

private:
    const char* stage_;
};

struct HarvestCreditDecision {
    bool accepted = false;
    bool verified = false;  // implies accepted
    bool operator==(const HarvestCreditDecision&) const = default;
};

struct HarvestProcessingOutcome {
    json::Value stored;      // the stored result, kill id included
    bool created = false;    // false for a replay, which credits nothing
    bool reward_credited = false;  // a new EM reward: the answer carries the wallet update
};

// Runs the whole stage for one canonical harvest of an issued or not
// issued session. Refusals of single credits are contained; a failed
// write propagates.
HarvestProcessingOutcome process_harvest(const GameplayServices& services, CreditState& state,
                                         const std::string& session_id, bool session_is_issued,
                                         const json::Value& harvest, std::int64_t now);

// With `report`, a verdict other than `permitted` writes its one
// diagnostic ("harvest.disqualified" or "harvest.unverifiable").
HarvestCreditDecision harvest_credit_decision(const GameplayServices& services, const std::string& session_id,
                                              const json::Value& harvest, const json::Value& stored,
                                              bool report = true);
bool ethical_harvest_credit_is_verified(const GameplayServices& services, const std::string& session_id,
                                        const json::Value& harvest, const json::Value& stored);

std::optional<progression::AchievementUnlockParams> resolve_weapon_unlock_params(const GameplayServices& services,
                                                                                const std::string& session_id,
                                                                                const json::Value& harvest);
std::optional<progression::AchievementUnlockParams> resolve_species_unlock_params(const GameplayServices& services,
                                                                                 const std::string& session_id,
                                                                                 const json::Value& harvest);
std::optional<std::int64_t> species_ethical_kills(const GameplayServices& services, const CreditState& state,
                                                  const std::string& session_id, const json::Value& harvest);

// The killing shot: the last shot naming weapon, ammunition and distance.
struct WeaponMatrixAttribution {
    std::int64_t weapon_id = 0;
    std::int64_t ammunition_id = 0;
    std::int64_t distance_cms = 0;
};
std::optional<WeaponMatrixAttribution> resolve_weapon_matrix_attribution(const GameplayServices& services,
                                                                         const std::string& session_id,
                                                                         const json::Value& harvest);

void record_trophy_detail(const GameplayServices& services, CreditState& state, const std::string& session_id,
                          const json::Value& harvest, const json::Value& stored);
void record_hunt_detail(const GameplayServices& services, CreditState& state, const std::string& session_id,
                        const json::Value& harvest, const json::Value& stored, std::int64_t now);

// The account testing grant's reserve (0..2,147,483,647), else 0.
std::int64_t reserve_id_for(const CreditState& state);

// A finite integer or double of at least 0; never a boolean.
bool is_trophy_bearing_score(const json::Value& score) noexcept;

}  // namespace brackmoor::server::gameplay
