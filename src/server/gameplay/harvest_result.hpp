// The harvest verdict and the harvest result (heartbeat update 6): the
// ammunition used on the animal judged against the static scoring table,
// and the result the client shows, from a disqualification through a
// projected local score to "No score". Pure: nothing here changes state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "server/gameplay/gameplay_services.hpp"
#include "server/progression/community_score_projection.hpp"

namespace brackmoor::server::gameplay {

inline constexpr std::string_view HARVEST_CREDIT_PERMITTED = "permitted";
inline constexpr std::string_view HARVEST_CREDIT_DISQUALIFIED = "disqualified";
inline constexpr std::string_view HARVEST_CREDIT_UNVERIFIABLE = "unverifiable";
inline constexpr std::string_view HARVEST_QUARANTINED_REASON = "telemetry_quarantined";
inline constexpr std::int64_t ABSENT_AMMUNITION_ID = 0;
inline constexpr double MAX_HARVEST_PRESENTATION_NUMBER = 1000000000.0;
inline constexpr std::size_t MAX_HARVEST_PRESENTATION_TEXT = 256;

// One of the three verdicts with its fixed reason; never a request value.
struct AmmunitionVerdict {
    std::string_view verdict;
    std::string_view reason;
    bool operator==(const AmmunitionVerdict&) const = default;
};

// The result without its kill id, and the projection behind it (for the
// reward policy; never on the wire).
struct HarvestResultAndProjection {
    json::Value result;
    std::optional<progression::CommunityScoreProjection> projection;
};

// `harvest` is the canonical harvest event (integer `individual` and
// `extended_species`); `session_id` the reporting session.
HarvestResultAndProjection harvest_result_and_projection(const GameplayServices& services,
                                                         const std::string& session_id, const json::Value& harvest);
json::Value harvest_result(const GameplayServices& services, const std::string& session_id,
                           const json::Value& harvest);

// The verdict functions write no diagnostic about the verdict itself.
AmmunitionVerdict harvest_ammunition_verdict_detail(const GameplayServices& services, const std::string& session_id,
                                                    const json::Value& harvest);
std::string_view harvest_ammunition_verdict(const GameplayServices& services, const std::string& session_id,
                                            const json::Value& harvest);
bool is_nonpermitted_ammo_disqualification(const GameplayServices& services, const std::string& session_id,
                                           const json::Value& harvest);

bool harvest_references_suppressed_species(const GameplayServices& services, const std::string& session_id,
                                           const json::Value& harvest);

std::optional<progression::CommunityScoreProjection> community_harvest_score_projection(
    const GameplayServices& services, const std::string& session_id, const json::Value& harvest);
// The projection's wire fields, or none.
std::optional<json::Value> project_community_harvest_score(const GameplayServices& services,
                                                           const std::string& session_id,
                                                           const json::Value& harvest);

// The projected result relabelled "Score: <score to four decimals>[ <type>]"
// for a species with proven presentation, or unchanged.
json::Value apply_authoritative_presentation(const GameplayServices& services, const json::Value& harvest,
                                             const json::Value& projected);

// "A", or null for a base species whose proven wire type is none.
json::Value disqualified_score_type(const GameplayServices& services, const json::Value& harvest);

// The base species of `extended_species` when the scoring configuration
// knows the species; none otherwise.
std::optional<std::int64_t> configured_base_species(const GameplayServices& services, const json::Value& harvest);

// The presentation catalogue of the services, or the built-in one.
const progression::HarvestScorePresentationCatalog& presentation_catalog(const GameplayServices& services);

}  // namespace brackmoor::server::gameplay
