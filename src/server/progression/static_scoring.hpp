// The static scoring configuration (species scoring rules, ethical
// ammunition, extended-species links) and the static animal bounds, each
// loaded once from a pinned file and validated strictly; the CSS of a raw
// score in exact decimal arithmetic.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "common/decimal.hpp"
#include "common/json/value.hpp"
#include "server/progression/scoring_pins.hpp"

namespace brackmoor::server::progression {

using decimal::Decimal28;

// Every file, schema and argument problem (a value error).
class ScoringConfigError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A missing row (a key-lookup error) carrying the id asked for.
class UnknownSpeciesError : public std::out_of_range {
public:
    explicit UnknownSpeciesError(std::int64_t species_id);
    std::int64_t species_id() const noexcept { return species_id_; }

private:
    std::int64_t species_id_;
};

// A species whose scoring interval is empty (a value error).
class NoScoringRangeError : public std::invalid_argument {
public:
    explicit NoScoringRangeError(std::int64_t species_id);
};

inline constexpr std::size_t STATIC_SCORING_MAX_BYTES = 2'097'152;
inline constexpr const char* STATIC_SCORING_CONFIG_SCHEMA = "brackmoor-veltane-static-scoring-config/v1";
inline constexpr const char* STATIC_ANIMAL_SCORING_BOUNDS_SCHEMA = "brackmoor-veltane-static-animal-scoring-bounds/v1";

struct SpeciesScoringRule {
    std::int64_t species_id = 0;
    std::string define;
    std::string species;  // family; an extended species shares its base's
    std::string scorer;
    Decimal28 min_score;
    Decimal28 max_score;
    Decimal28 css_multiplier;
    std::optional<Decimal28> scale_factor;
};

class StaticScoringConfig {
public:
    const std::map<std::int64_t, SpeciesScoringRule>& species_by_id() const noexcept { return species_by_id_; }
    const std::map<std::int64_t, std::int64_t>& base_species_by_extended() const noexcept { return base_by_extended_; }
    const std::map<std::int64_t, std::set<std::int64_t>>& permitted_ammo_by_base_species() const noexcept {
        return permitted_ammo_;
    }
    const std::optional<std::string>& css_policy_sha256() const noexcept { return css_policy_sha256_; }
    const std::string& artifact_sha256() const noexcept { return artifact_sha256_; }
    // The same configuration with the CSS policy identity attached (the
    // start-up composition's step; the loader leaves it empty).
    StaticScoringConfig with_css_policy(std::string css_policy_sha256) const;

    // Ids are 0..2,147,483,647, else ScoringConfigError "<label> is invalid".
    const SpeciesScoringRule& rule(std::int64_t species_id) const;
    // The linked base id, or the id itself (also for an id without a row).
    std::int64_t base_species_id(std::int64_t species_id) const;
    // Species id -> define, ascending.
    const std::map<std::int64_t, std::string>& species_defines() const noexcept { return defines_; }
    // True when the item is in the ethical list of the species' base.
    bool is_permitted_ammo(std::int64_t species_id, std::int64_t ammunition_item_id) const;

    // CSS rounded half up to one decimal place, as a binary64 number. The
    // raw score: an integer exactly, a double through its shortest text, a
    // decimal as it is; a boolean or non-number -> std::invalid_argument
    // "raw score must be numeric"; non-finite or beyond 10^12 -> "raw score
    // must be finite". A result the decimal context cannot round is
    // ScoringConfigError "CSS is unavailable".
    double calculate_css(std::int64_t species_id, const json::Value& raw_score) const;
    double calculate_css(std::int64_t species_id, double raw_score) const;
    double calculate_css(std::int64_t species_id, const Decimal28& raw_score) const;

    // Booleans are no ids.
    template <std::same_as<bool> B>
    const SpeciesScoringRule& rule(B) const = delete;
    template <std::same_as<bool> B>
    std::int64_t base_species_id(B) const = delete;

private:
    friend StaticScoringConfig load_static_scoring_config(const std::filesystem::path&,
                                                          const std::optional<std::string>&);
    std::map<std::int64_t, SpeciesScoringRule> species_by_id_;
    std::map<std::int64_t, std::int64_t> base_by_extended_;
    std::map<std::int64_t, std::set<std::int64_t>> permitted_ammo_;
    std::map<std::int64_t, std::string> defines_;
    std::optional<std::string> css_policy_sha256_;
    std::string artifact_sha256_;
};

struct AnimalScoringBounds {
    std::int64_t base_species_id = 0;
    std::string animal_type;
    std::string resource_archive;
    std::string resource_hash;
    std::string resource_sha256;
    std::string resolution;
    std::string animal_class_token;
    std::int64_t runtime_animal_class = 0;
    Decimal28 max_health;
    Decimal28 critical_death_health_threshold;
    Decimal28 min_weight_male_kg;
    Decimal28 max_weight_male_kg;
    Decimal28 max_weight_deviation_male_kg;
    Decimal28 min_weight_female_kg;
    Decimal28 max_weight_female_kg;
    Decimal28 max_weight_deviation_female_kg;
    Decimal28 min_visual_scale;
    Decimal28 max_visual_scale;
    Decimal28 max_wound_time_seconds;
};

class StaticAnimalScoringBounds {
public:
    const std::map<std::int64_t, AnimalScoringBounds>& bounds_by_base_species_id() const noexcept { return bounds_; }
    const std::string& artifact_sha256() const noexcept { return artifact_sha256_; }
    // UnknownSpeciesError for an id without a row.
    const AnimalScoringBounds& bounds(std::int64_t base_species_id) const;
    template <std::same_as<bool> B>
    const AnimalScoringBounds& bounds(B) const = delete;

private:
    friend StaticAnimalScoringBounds load_static_animal_scoring_bounds(const std::filesystem::path&,
                                                                       const std::optional<std::string>&);
    std::map<std::int64_t, AnimalScoringBounds> bounds_;
    std::string artifact_sha256_;
};

// Bounded stable read, pin (64 upper-case hex digits, checked before the
// bytes are parsed), strict JSON, validation; ScoringConfigError with the
// file's fixed sentence otherwise. Without a pin the digest is still taken.
StaticScoringConfig load_static_scoring_config(const std::filesystem::path& path,
                                               const std::optional<std::string>& expected_sha256 = std::nullopt);
StaticAnimalScoringBounds load_static_animal_scoring_bounds(
    const std::filesystem::path& path, const std::optional<std::string>& expected_sha256 = std::nullopt);
// The same with the operator's pin of the file.
StaticScoringConfig load_static_scoring_config(const std::filesystem::path& path, const ScoringPins& pins);
StaticAnimalScoringBounds load_static_animal_scoring_bounds(const std::filesystem::path& path,
                                                            const ScoringPins& pins);

// Whole EM for a CSS, rounded half up; std::invalid_argument "CSS must be
// numeric" / "CSS must be finite" / "CSS cannot be negative when
// calculating a reward".
std::int64_t calculate_em_reward(const json::Value& css);
std::int64_t calculate_em_reward(double css);

}  // namespace brackmoor::server::progression
