// The client's raw trophy score rebuilt from the event-7 observation and the
// event-22 trophy measurements, for the 20 scorer families whose wire
// evidence is complete: the client's dispatch order and its exact order of
// binary32 operations. A quantized projection, never authoritative and never
// reward-eligible by itself.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "server/progression/scoring_provenance.hpp"

namespace brackmoor::server::progression {

enum class LifecycleRawScoreFamily : std::uint8_t {
    WEIGHT_POUNDS,
    CONFIGURED_COYOTE_WEIGHT_POUNDS,
    WEIGHT_GRAMS,
    WEIGHT_KILOGRAMS,
    PHEASANT_BODY_FEATURES,
    TURKEY,
    BEAR_BODY_FEATURES,
    HOG_FEMALE_WEIGHT,
    HOG_MALE_TUSKS,
    FELINE_BODY_FEATURES,
    GENERIC_DEER_NON_TYPICAL_RACK,
    GENERIC_DEER_ZERO_ABNORMAL_RACK,
    GENERIC_DEER_NORMAL_ONLY_ZERO_ABNORMAL_RACK,
    MOOSE_RACK,
    ALPINE_IBEX_HORNS,
    SAFARI_DEER_RACK,
    FALLOW_DEER_RACK,
    BIGHORN_DALL_RACK,
    BISON_FAMILY_RACK,
    REINDEER_RACK,
};

inline constexpr std::size_t LIFECYCLE_RAW_SCORE_FAMILY_COUNT = 20;

// "weight_pounds" and so on.
const char* wire_name(LifecycleRawScoreFamily family) noexcept;
// The family of a wire name; none for any other text.
std::optional<LifecycleRawScoreFamily> lifecycle_family_from_wire_name(std::string_view name) noexcept;

class LifecycleRawScoreError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};
// Malformed or uncorrelated evidence.
class InvalidLifecycleEvidenceError : public LifecycleRawScoreError {
public:
    using LifecycleRawScoreError::LifecycleRawScoreError;
};
// A needed event or field is absent.
class MissingLifecycleEvidenceError : public LifecycleRawScoreError {
public:
    using LifecycleRawScoreError::LifecycleRawScoreError;
};
// No wire reconstruction exists for the dispatch.
class UnsupportedLifecycleRawScorerError : public LifecycleRawScoreError {
public:
    using LifecycleRawScoreError::LifecycleRawScoreError;
};
// A scorer that would need an input the wire does not carry (no current
// branch raises it).
class PrivateScoringInputRequiredError : public LifecycleRawScoreError {
public:
    using LifecycleRawScoreError::LifecycleRawScoreError;
};

class LifecycleRawScoreReconstruction {
public:
    std::int64_t base_species_id() const noexcept { return base_species_id_; }
    std::int64_t animal_class() const noexcept { return animal_class_; }
    LifecycleRawScoreFamily family() const noexcept { return family_; }
    double raw_score() const noexcept { return raw_score_; }  // a binary32 value
    const std::vector<std::string>& source_fields() const noexcept { return source_fields_; }
    const ScoreProjectionProvenance& provenance() const noexcept { return provenance_; }
    static constexpr bool quantized() noexcept { return true; }
    static constexpr bool authoritative() noexcept { return false; }
    static constexpr bool reward_eligible() noexcept { return false; }

    // For logs: leaves out the raw score.
    std::string to_string() const;

    LifecycleRawScoreReconstruction(std::int64_t base_species_id, std::int64_t animal_class,
                                    LifecycleRawScoreFamily family, double raw_score,
                                    std::vector<std::string> source_fields, const ScoringProvenanceRegistry& registry);

private:
    std::int64_t base_species_id_;
    std::int64_t animal_class_;
    LifecycleRawScoreFamily family_;
    double raw_score_;
    std::vector<std::string> source_fields_;
    ScoreProjectionProvenance provenance_;
};

// Pure; every refusal is one of the errors above with its fixed sentence. A
// zero or negative score is returned as computed.
LifecycleRawScoreReconstruction reconstruct_lifecycle_raw_score(const json::Value& event7, std::int64_t animal_class,
                                                                const json::Value* event22,
                                                                std::optional<std::int64_t> extended_species_id,
                                                                const ScoringProvenanceRegistry& registry);
template <std::same_as<bool> B>
LifecycleRawScoreReconstruction reconstruct_lifecycle_raw_score(const json::Value&, B, const json::Value*,
                                                                std::optional<std::int64_t>,
                                                                const ScoringProvenanceRegistry&) = delete;

// The extended ids of the non-typical deer and the base each one belongs to:
// 100 -> 0, 101 -> 1, 106 -> 6; none for any other id.
std::optional<std::int64_t> non_typical_base_species(std::int64_t extended_species_id) noexcept;

}  // namespace brackmoor::server::progression
