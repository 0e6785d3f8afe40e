// Proof that the telemetry one game session sent before a harvest describes
// one consistent kill: every hit registered by a shot, the animal observed
// before it was hit and dead after the last hit, and a client score dispatch
// the raw-score reconstruction implements. It keeps no animal id, shot id,
// coordinate or texture. No request path calls it; the score presentation
// demands it as evidence.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/json/value.hpp"
#include "server/progression/lifecycle_raw_score.hpp"

namespace brackmoor::server::progression {

class ScoringLifecycleError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};
// Malformed, conflicting, mismatched or misordered evidence.
class InvalidScoringLifecycleError : public ScoringLifecycleError {
public:
    using ScoringLifecycleError::ScoringLifecycleError;
};
// A required event is absent.
class MissingScoringLifecycleError : public ScoringLifecycleError {
public:
    using ScoringLifecycleError::ScoringLifecycleError;
};
// The branch is known but the wire cannot select it.
class UnresolvedScoringBranchError : public ScoringLifecycleError {
public:
    using ScoringLifecycleError::ScoringLifecycleError;
};
// No implemented scorer matches.
class UnsupportedScoringLifecycleError : public ScoringLifecycleError {
public:
    using ScoringLifecycleError::ScoringLifecycleError;
};

enum class Event3ScoringBranch : std::uint8_t { BASE, NON_TYPICAL };
enum class ScoringEvidenceRequirement : std::uint8_t { EVENT7_ONLY, EVENT7_AND_EVENT22 };
// "base", "non_typical"; "event7_only", "event7_and_event22".
const char* wire_name(Event3ScoringBranch branch) noexcept;
const char* wire_name(ScoringEvidenceRequirement requirement) noexcept;

inline constexpr std::size_t MAX_HISTORY_EVENTS = 2048;
inline constexpr std::size_t MAX_TEXTURE_LENGTH = 2048;

struct ScoringLifecycleCorrelation {
    std::int64_t base_species_id = 0;
    LifecycleRawScoreFamily family = LifecycleRawScoreFamily::WEIGHT_POUNDS;
    Event3ScoringBranch selector_branch = Event3ScoringBranch::BASE;
    ScoringEvidenceRequirement evidence_requirement = ScoringEvidenceRequirement::EVENT7_ONLY;
    std::vector<std::int64_t> required_event_ids;
    std::optional<std::int64_t> inferred_animal_class;
    std::int64_t animal_hit_count = 0;
    std::int64_t world_hit_count = 0;
    std::int64_t pending_shot_count = 0;
    bool event22_present = false;
    static constexpr bool lifecycle_correlated() noexcept { return true; }
    static constexpr bool score_authoritative() noexcept { return false; }
    static constexpr bool reward_eligible() noexcept { return false; }
};

// The ids a requirement names: (1, 2, 3, 4, 7, 22) or (1, 2, 3, 4, 7).
std::vector<std::int64_t> required_event_ids(ScoringEvidenceRequirement requirement);

// `history` is the wire-ordered list of events 1, 2, 4, 7, 21 and 22 before
// the harvest; `harvest_event` the strict event 3. Pure.
ScoringLifecycleCorrelation validate_scoring_lifecycle(const json::Value& history, const json::Value& harvest_event);

}  // namespace brackmoor::server::progression
