/*
 * Decides whether one harvest may pay and, if so, returns the projected CSS that the payment is
 * based on. The constructor settles the version and the registry, so authorized_css relies on both
 * without checking again. authorized_css then runs its gates in order: credit, species id and CSS
 * range, then provenance, then agreement with the stored result; the first failure ends it with no
 * value. The EM amount is computed here only to refuse a payment of zero.
 */
#include "server/progression/vessaline_reward_policy.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include "server/state/harvest_reward_domain.hpp"

namespace brackmoor::server::progression {

namespace {

using json::Value;

// Families match by whole, case-sensitive text, and their order has no effect. Keep the array size
// equal to the number of entries: a size left too large adds empty views, and an empty family name
// would then be approved.
constexpr std::array<std::string_view, 22> REWARD_APPROVED_SCORER_FAMILIES_V4 = {
    "turkey",
    "moose_rack",
    "weight_grams",
    "reindeer_rack",
    "weight_pounds",
    "hog_male_tusks",
    "fallow_deer_rack",
    "safari_deer_rack",
    "weight_kilograms",
    "alpine_ibex_horns",
    "bighorn_dall_rack",
    "bison_family_rack",
    "hog_female_weight",
    "bear_body_features",
    "feline_body_features",
    "pheasant_body_features",
    "generic_deer_non_typical_rack",
    "vessaline_weight_percentile",
    "configured_coyote_weight_pounds",
    "generic_deer_zero_abnormal_rack",
    "vessaline_trophy_measurement_percentile",
    "generic_deer_normal_only_zero_abnormal_rack",
};

// A null pointer, meaning an absent member, simply fails the comparison.
bool is_int(const Value* v, std::int64_t expected) {
    return v != nullptr && v->is_int64() && v->as_int64() == expected;
}

// A stored score equals the raw score exactly, as an integer or a double.
bool same_number(const Value& stored, double raw) {
    if (stored.is_double()) return stored.as_double() == raw;
    // For an integer, raw must be whole and in range before the cast, since casting an
    // out-of-range double is undefined. A stored 250 matches 250.0, but not 250.5, whose
    // truncation differs from it.
    if (!stored.is_int64()) return false;
    // Below 2^63 in magnitude an integral double converts exactly.
    return std::trunc(raw) == raw && std::fabs(raw) < 9.2e18 && static_cast<std::int64_t>(raw) == stored.as_int64();
}

}  // namespace

bool is_reward_approved_scorer_family(std::string_view family) noexcept {
    for (std::string_view approved : REWARD_APPROVED_SCORER_FAMILIES_V4) {
        if (approved == family) return true;
    }
    return false;
}

VessalineHarvestRewardPolicy::VessalineHarvestRewardPolicy(std::string policy_version,
                                                           std::shared_ptr<const ScoringProvenanceRegistry> registry)
    : policy_version_(std::move(policy_version)), registry_(std::move(registry)) {
    // Tests the members, not the parameters, which have already been moved from.
    if (policy_version_ != VESSALINE_HARVEST_REWARD_POLICY_VERSION) {
        throw VessalineHarvestRewardPolicyError("vessaline harvest reward policy version is unsupported");
    }
    if (registry_ == nullptr) {
        throw VessalineHarvestRewardPolicyError("vessaline harvest reward policy requires the scoring provenance");
    }
}

bool VessalineHarvestRewardPolicy::provenance_accepted(const CommunityScoreProjection& projection) const {
    const ScoreProjectionProvenance& provenance = projection.provenance();
    // The registry rebuilds the provenance from its record, and the outcome must equal what the
    // projection carries; a throw from here becomes a refusal in authorized_css.
    if (registry_->validate_score_projection_provenance_record(provenance.as_record()) != provenance) return false;
    // The provenance must be exact yet claim no authority: a projection or provenance that marks
    // itself authoritative or reward eligible is refused. The family must be approved and also
    // agree with the projection's own.
    return std::string_view(provenance.schema_version()) == PROVENANCE_SCHEMA_VERSION &&
           provenance.client_build_sha256() == registry_->pins().supported_client_build_sha256 &&
           provenance.provenance_exact() && !provenance.historical_service_equivalent() &&
           !provenance.score_authoritative() && !provenance.reward_eligible() &&
           is_reward_approved_scorer_family(provenance.scorer_family()) &&
           provenance.scorer_family() == scorer_family_value(projection.family()) && !projection.authoritative() &&
           !projection.historical_service_equivalent() && !projection.reward_eligible();
}

std::optional<double> VessalineHarvestRewardPolicy::authorized_css(const CommunityScoreProjection* projection,
                                                                   bool credit_verified,
                                                                   const Value& extended_species_id,
                                                                   const Value& stored_result) const noexcept {
    try {
        if (!credit_verified) return std::nullopt;
        if (!extended_species_id.is_int64() || extended_species_id.as_int64() < 0) return std::nullopt;
        if (projection == nullptr) return std::nullopt;
        const double css = projection->css();
        const double maximum = projection->maximum_css();
        // The ceiling applies to the maximum, so a CSS of 120 passes with a maximum of 170 but
        // fails with 171. The finite checks come first because a NaN maximum would slip through
        // both comparisons.
        if (!std::isfinite(css) || !std::isfinite(maximum) || !(css > 0.0) || css > maximum ||
            maximum > MAX_AUTHORIZED_CSS) {
            return std::nullopt;
        }
        if (!provenance_accepted(*projection)) return std::nullopt;
        if (projection->configured_species_id() != extended_species_id.as_int64()) return std::nullopt;

        if (!stored_result.is_object()) return std::nullopt;
        const Value* score = stored_result.find("score");
        const Value* stored_css = stored_result.find("css");
        // `score` and `css` are tested for null here because they are dereferenced below; is_int
        // covers absence for the other three.
        if (!is_int(stored_result.find("individual"), projection->individual()) ||
            !is_int(stored_result.find("trophy_shot"), 1) || !is_int(stored_result.find("update"), 6) ||
            score == nullptr || stored_css == nullptr) {
            return std::nullopt;
        }
        const double raw = projection->raw_score();
        if (!std::isfinite(raw) || !(raw > 0.0) || !same_number(*score, raw)) return std::nullopt;
        // Stricter than the score check: the stored CSS must be a double, so an integer 120 is
        // refused even when the projection holds 120.0.
        if (!stored_css->is_double() || stored_css->as_double() != css) return std::nullopt;

        // A positive CSS can still round to nothing: 0.4 gives 0 EM and is refused, while 0.5
        // rounds up to 1.
        if (state::round_half_up_em(css) == 0) return std::nullopt;
        return css;
    } catch (...) {
        // Any exception counts as a refusal; letting one leave this noexcept function would
        // terminate the process.
        return std::nullopt;
    }
}

VessalineHarvestRewardPolicy load_vessaline_harvest_reward_policy(
    const Value& policy_version, std::shared_ptr<const ScoringProvenanceRegistry> registry) {
    if (!policy_version.is_string()) {
        throw VessalineHarvestRewardPolicyError("vessaline harvest reward policy version is invalid");
    }
    // Text other than the supported version is rejected by the constructor, with its own message.
    return VessalineHarvestRewardPolicy(policy_version.as_string(), std::move(registry));
}

}  // namespace brackmoor::server::progression
