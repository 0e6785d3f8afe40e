// The direct-weight scorers (the client's raw score rebuilt from event 7's
// whole grams in binary32, as pounds, grams or kilograms) and the runtime
// animal-class mapping (which base species are the game's class 4).
#pragma once

#include <concepts>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/json/value.hpp"
#include "server/progression/scoring_provenance.hpp"

namespace brackmoor::server::progression {

class DirectRawScoreError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};
class UnsupportedDirectRawScorerError : public DirectRawScoreError {
public:
    using DirectRawScoreError::DirectRawScoreError;
};

enum class DirectRawScoreUnit { pounds, grams, kilograms };
// "pounds", "grams", "kilograms".
const char* unit_name(DirectRawScoreUnit unit) noexcept;

inline constexpr std::int64_t WATERFOWL_RUNTIME_ANIMAL_CLASS = 4;
inline constexpr float GRAMS_PER_KILOGRAM = 1000.0F;
// f(2.2046226218487757), bits 400D1889.
inline constexpr float POUNDS_PER_KILOGRAM = static_cast<float>(2.2046226218487757);

class Event7RawScoreReconstruction {
public:
    std::int64_t base_species_id() const noexcept { return base_species_id_; }
    std::int64_t animal_class() const noexcept { return animal_class_; }
    DirectRawScoreUnit unit() const noexcept { return unit_; }
    double raw_score() const noexcept { return raw_score_; }  // a binary32 value
    std::int64_t wire_weight_grams() const noexcept { return wire_weight_grams_; }
    static constexpr const char* source_field() noexcept { return "event7.weight_grams"; }
    const ScoreProjectionProvenance& provenance() const noexcept { return provenance_; }
    static constexpr bool quantized() noexcept { return true; }
    static constexpr bool authoritative() noexcept { return false; }
    static constexpr bool reward_eligible() noexcept { return false; }

    // For logs: leaves out the raw score and the wire weight.
    std::string to_string() const;

private:
    friend Event7RawScoreReconstruction reconstruct_event7_direct_raw_score(const json::Value&, std::int64_t,
                                                                           const ScoringProvenanceRegistry&);
    Event7RawScoreReconstruction(std::int64_t base, std::int64_t animal_class, DirectRawScoreUnit unit, double raw,
                                 std::int64_t grams, ScoreProjectionProvenance provenance)
        : base_species_id_(base),
          animal_class_(animal_class),
          unit_(unit),
          raw_score_(raw),
          wire_weight_grams_(grams),
          provenance_(std::move(provenance)) {}

    std::int64_t base_species_id_;
    std::int64_t animal_class_;
    DirectRawScoreUnit unit_;
    double raw_score_;
    std::int64_t wire_weight_grams_;
    ScoreProjectionProvenance provenance_;
};

// The animal class must be 0..2,147,483,647 (checked before the event):
// "animal class is invalid"; an invalid event "event 7 is invalid for score
// reconstruction"; a species no direct scorer covers
// UnsupportedDirectRawScorerError.
Event7RawScoreReconstruction reconstruct_event7_direct_raw_score(const json::Value& event7,
                                                                 std::int64_t animal_class,
                                                                 const ScoringProvenanceRegistry& registry);
template <std::same_as<bool> B>
Event7RawScoreReconstruction reconstruct_event7_direct_raw_score(const json::Value&, B,
                                                                 const ScoringProvenanceRegistry&) = delete;

// 4 for the seven class-4 base species, else 0 ("not class 4"); an id
// outside 0..58 is std::invalid_argument "base species ID is invalid".
std::int64_t projected_runtime_animal_class(std::int64_t base_species_id);
template <std::same_as<bool> B>
std::int64_t projected_runtime_animal_class(B) = delete;

}  // namespace brackmoor::server::progression
