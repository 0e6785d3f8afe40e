// One visible, non-authoritative local score for a harvest: the native
// reconstruction of the client's trophy formula, or one of two operator
// fallbacks that map a trophy-shape percentage or the animal's weight into
// the species' score interval. Pure projectors; they award nothing.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "common/json/value.hpp"
#include "server/progression/lifecycle_raw_score.hpp"
#include "server/progression/scoring_provenance.hpp"
#include "server/progression/static_scoring.hpp"

namespace brackmoor::server::progression {

enum class VessalineScoreFamily : std::uint8_t { TROPHY_MEASUREMENT_PERCENTILE, WEIGHT_PERCENTILE };
// "vessaline_trophy_measurement_percentile", "vessaline_weight_percentile".
const char* wire_name(VessalineScoreFamily family) noexcept;

using ScorerFamily = std::variant<LifecycleRawScoreFamily, VessalineScoreFamily>;
// The family's value: the scorer-family key of its provenance.
const char* scorer_family_value(const ScorerFamily& family) noexcept;

class CommunityScoreProjectionError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};
// Evidence malformed, inconsistent or not matching the harvest.
class InvalidCommunityScoreEvidenceError : public CommunityScoreProjectionError {
public:
    using CommunityScoreProjectionError::CommunityScoreProjectionError;
};
// Outside the bounded policy.
class UnsupportedCommunityScoreProjectionError : public CommunityScoreProjectionError {
public:
    using CommunityScoreProjectionError::CommunityScoreProjectionError;
};
// The native reconstruction ran and gave no positive score: no fallback.
class NoCommunityScoreProjectionError : public CommunityScoreProjectionError {
public:
    using CommunityScoreProjectionError::CommunityScoreProjectionError;
};

inline constexpr const char* LOCAL_SCORE_PREFIX = "Local score: ";

class CommunityScoreProjection {
public:
    CommunityScoreProjection(std::int64_t individual, std::int64_t base_species_id, std::int64_t configured_species_id,
                             ScorerFamily family, std::vector<std::string> source_fields, std::string score_text,
                             std::int64_t runtime_animal_class, std::optional<std::string> animal_class_mapping_sha256,
                             double raw_score, double css, double maximum_css, ScoreProjectionProvenance provenance);

    std::int64_t individual() const noexcept { return individual_; }
    std::int64_t base_species_id() const noexcept { return base_species_id_; }
    std::int64_t configured_species_id() const noexcept { return configured_species_id_; }
    const ScorerFamily& family() const noexcept { return family_; }
    const std::vector<std::string>& source_fields() const noexcept { return source_fields_; }
    const std::string& score_text() const noexcept { return score_text_; }
    std::int64_t runtime_animal_class() const noexcept { return runtime_animal_class_; }
    const std::optional<std::string>& animal_class_mapping_sha256() const noexcept { return mapping_sha256_; }
    double raw_score() const noexcept { return raw_score_; }
    double css() const noexcept { return css_; }
    double maximum_css() const noexcept { return maximum_css_; }
    const ScoreProjectionProvenance& provenance() const noexcept { return provenance_; }
    // Fixed members.
    static constexpr std::nullptr_t wire_score_type() noexcept { return nullptr; }
    static constexpr std::int64_t trophy_shot() noexcept { return 1; }
    static constexpr bool authoritative() noexcept { return false; }
    static constexpr bool historical_service_equivalent() noexcept { return false; }
    static constexpr bool reward_eligible() noexcept { return false; }

    // The update-6 fields without the kill id: individual, trophy_shot,
    // score_text, update, score_type, score, css.
    json::Value as_wire_result() const;
    // For logs: leaves out the raw score, the CSS, its maximum and the
    // provenance.
    std::string to_string() const;

private:
    std::int64_t individual_;
    std::int64_t base_species_id_;
    std::int64_t configured_species_id_;
    ScorerFamily family_;
    std::vector<std::string> source_fields_;
    std::string score_text_;
    std::int64_t runtime_animal_class_;
    std::optional<std::string> mapping_sha256_;
    double raw_score_;
    double css_;
    double maximum_css_;
    ScoreProjectionProvenance provenance_;
};

// The native projector: event 7 (and event 22 where the family needs it) of
// the harvested individual through the client's scorer.
CommunityScoreProjection project_community_harvest_score(const StaticScoringConfig& scoring_config,
                                                         std::int64_t extended_species_id, const json::Value& event7,
                                                         const json::Value* event22,
                                                         const ScoringProvenanceRegistry& registry);
// The harvest's trophy-shape percentage within the sex's weight bounds.
CommunityScoreProjection project_vessaline_measurement_score(const StaticScoringConfig& scoring_config,
                                                             const StaticAnimalScoringBounds& animal_scoring_bounds,
                                                             std::int64_t extended_species_id, std::int64_t individual,
                                                             const json::Value& event3, const json::Value& event7,
                                                             const ScoringProvenanceRegistry& registry);
// The animal's weight within the sex's shipped weight bounds.
CommunityScoreProjection project_vessaline_weight_score(const StaticScoringConfig& scoring_config,
                                                        const StaticAnimalScoringBounds& animal_scoring_bounds,
                                                        std::int64_t extended_species_id, std::int64_t individual,
                                                        const json::Value& event7,
                                                        const ScoringProvenanceRegistry& registry);

template <std::same_as<bool> B>
CommunityScoreProjection project_community_harvest_score(const StaticScoringConfig&, B, const json::Value&,
                                                         const json::Value*, const ScoringProvenanceRegistry&) = delete;

}  // namespace brackmoor::server::progression
