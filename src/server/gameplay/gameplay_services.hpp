// What the heartbeat's credit stages read: the operator's switches and the
// composed catalogues (each may be absent), the telemetry cache, the
// bounded diagnostics and where queued feed lines go.
#pragma once

#include <functional>
#include <string>

#include "common/first_party_hosts.hpp"
#include "common/json/value.hpp"
#include "server/state/gameplay_state.hpp"

namespace brackmoor::server::progression {
class FeedNameCatalog;
class HarvestScorePresentationCatalog;
class HarvestTelemetryCache;
class ProgressionDiagnostics;
class ScoringProvenanceRegistry;
class SpeciesSymbolTable;
class StaticAnimalScoringBounds;
class StaticScoringConfig;
class VessalineHarvestRewardPolicy;
class WeaponAchievementTable;
}  // namespace brackmoor::server::progression

namespace brackmoor::server::gameplay {

// The state the stages write through: every writer and snapshot the
// heartbeat uses has the same signature on it.
using CreditState = state::GameplayState;

struct GameplaySwitches {
    bool statistics_enabled = false;
    bool skills_enabled = false;
    bool achievements_enabled = false;
    bool enable_community_score_projection = false;
    bool enable_authoritative_harvest_score = false;
};

struct GameplayServices {
    GameplaySwitches switches;
    const progression::FeedNameCatalog* feed_names = nullptr;
    const progression::StaticScoringConfig* scoring = nullptr;
    const progression::StaticAnimalScoringBounds* scoring_bounds = nullptr;
    const progression::ScoringProvenanceRegistry* provenance = nullptr;
    const progression::HarvestScorePresentationCatalog* presentation = nullptr;
    const progression::VessalineHarvestRewardPolicy* reward_policy = nullptr;
    const progression::SpeciesSymbolTable* species_symbols = nullptr;
    const progression::WeaponAchievementTable* weapon_achievements = nullptr;
    progression::HarvestTelemetryCache* telemetry = nullptr;
    progression::ProgressionDiagnostics* diagnostics = nullptr;
    // The first-party host table in force: feed lines link to its hosts.
    const FirstPartyHosts* hosts = &FirstPartyHosts::defaults();
    // Queues one feed line (heartbeat update 3) for the session.
    std::function<void(const std::string& session_id, json::Value line)> queue_feed_message;
};

}  // namespace brackmoor::server::gameplay
