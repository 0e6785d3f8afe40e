// The operator's opt-in that lets one verified harvest pay EM equal to the
// half-up rounding of its projected CSS. It pays only from the projection the
// harvest-result builder produced in the same request, checked against the
// result as stored, so that no bare number becomes currency.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json/value.hpp"
#include "server/progression/community_score_projection.hpp"
#include "server/progression/scoring_provenance.hpp"

namespace brackmoor::server::progression {

inline constexpr const char* VESSALINE_HARVEST_REWARD_POLICY_VERSION = "verified-bounded-projected-css-to-em/v4";
inline constexpr const char* VESSALINE_HARVEST_REWARD_POLICY_SCHEMA =
    "brackmoor-veltane-vessaline-harvest-reward-policy/v1";
// The ceiling on a projection's maximum CSS (not on its CSS).
inline constexpr double MAX_AUTHORIZED_CSS = 170.0;

// Raised only at construction.
class VessalineHarvestRewardPolicyError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// True for the 22 scorer families whose projections may pay.
bool is_reward_approved_scorer_family(std::string_view family) noexcept;

class VessalineHarvestRewardPolicy {
public:
    // "vessaline harvest reward policy version is unsupported" for any other
    // version; the registry checks the provenance of every projection.
    VessalineHarvestRewardPolicy(std::string policy_version,
                                 std::shared_ptr<const ScoringProvenanceRegistry> registry);

    const std::string& policy_version() const noexcept { return policy_version_; }
    static constexpr const char* schema_version() noexcept { return VESSALINE_HARVEST_REWARD_POLICY_SCHEMA; }
    static constexpr const char* currency() noexcept { return "em"; }
    static constexpr const char* amount_source() noexcept { return "bounded_community_projection.css"; }
    static constexpr const char* rounding() noexcept { return "round_half_up"; }
    static constexpr bool requires_permitted_ammunition_verification() noexcept { return true; }
    static constexpr bool historical_service_equivalent() noexcept { return false; }

    // The CSS to reward, or none when any gate fails. Never throws.
    std::optional<double> authorized_css(const CommunityScoreProjection* projection, bool credit_verified,
                                         const json::Value& extended_species_id,
                                         const json::Value& stored_result) const noexcept;

private:
    bool provenance_accepted(const CommunityScoreProjection& projection) const;

    std::string policy_version_;
    std::shared_ptr<const ScoringProvenanceRegistry> registry_;
};

// A non-text version: "vessaline harvest reward policy version is invalid".
VessalineHarvestRewardPolicy load_vessaline_harvest_reward_policy(
    const json::Value& policy_version, std::shared_ptr<const ScoringProvenanceRegistry> registry);

}  // namespace brackmoor::server::progression
