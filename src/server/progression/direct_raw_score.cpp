/*
 * Turns a validated event 7 into a raw score by rounding its grams to binary32 and converting them
 * stepwise, and separately maps a base species to a runtime animal class. The species decides the
 * unit first; the class counts only for a species in none of the unit lists. The chosen unit also
 * fixes the key under which the registry is asked for provenance. Neither function calls the
 * other, so the caller supplies the class.
 */
#include "server/progression/direct_raw_score.hpp"

#include <algorithm>
#include <array>

#include "common/numbers.hpp"
#include "server/progression/harvest_telemetry.hpp"

namespace brackmoor::server::progression {

namespace {

constexpr std::int64_t I32_MAX = 2147483647LL;
constexpr std::int64_t MAX_BASE_SPECIES_ID = 58;
constexpr std::array<std::int64_t, 4> POUNDS_SPECIES = {4, 14, 23, 50};
constexpr std::int64_t KILOGRAMS_SPECIES = 21;
constexpr std::array<std::int64_t, 8> GRAMS_SPECIES = {17, 20, 25, 33, 34, 35, 53, 57};
constexpr std::array<std::int64_t, 7> CLASS_FOUR_SPECIES = {15, 16, 27, 28, 29, 47, 51};

template <std::size_t N>
bool among(const std::array<std::int64_t, N>& set, std::int64_t id) {
    return std::find(set.begin(), set.end(), id) != set.end();
}

// One binary32 store.
double f(double x) { return numbers::round_to_binary32(x); }

}  // namespace

const char* unit_name(DirectRawScoreUnit unit) noexcept {
    switch (unit) {
        case DirectRawScoreUnit::pounds:
            return "pounds";
        case DirectRawScoreUnit::grams:
            return "grams";
        case DirectRawScoreUnit::kilograms:
            return "kilograms";
    }
    return "pounds";
}

std::string Event7RawScoreReconstruction::to_string() const {
    return "Event7RawScoreReconstruction(base_species_id=" + std::to_string(base_species_id_) +
           ", animal_class=" + std::to_string(animal_class_) + ", unit=" + unit_name(unit_) +
           ", source_field=" + source_field() + ", scorer_family=" + provenance_.scorer_family() +
           ", quantized=true, authoritative=false, reward_eligible=false)";
}

Event7RawScoreReconstruction reconstruct_event7_direct_raw_score(const json::Value& event7, std::int64_t animal_class,
                                                                 const ScoringProvenanceRegistry& registry) {
    if (animal_class < 0 || animal_class > I32_MAX) throw DirectRawScoreError("animal class is invalid");
    json::Value event;
    // A failed validation is rethrown as this module's own error type, and the fields below are
    // read from the validated result, not from the argument.
    try {
        event = validate_event7(event7);
    } catch (const TelemetryValidationError&) {
        throw DirectRawScoreError("event 7 is invalid for score reconstruction");
    }
    const std::int64_t species = event.at("species").as_int64();
    DirectRawScoreUnit unit = DirectRawScoreUnit::grams;
    // The unit lists share no id, so only the class test depends on order: species 4 stays in
    // pounds even with class 4, while species 15 gets grams with class 4 and is refused with class
    // 0.
    if (among(POUNDS_SPECIES, species)) unit = DirectRawScoreUnit::pounds;
    else if (species == KILOGRAMS_SPECIES) unit = DirectRawScoreUnit::kilograms;
    else if (among(GRAMS_SPECIES, species) || animal_class == WATERFOWL_RUNTIME_ANIMAL_CLASS) unit = DirectRawScoreUnit::grams;
    else throw UnsupportedDirectRawScorerError("event 7 does not select a verified direct-weight scorer");

    const std::int64_t grams = event.at("weight_grams").as_int64();
    // Binary32 holds whole numbers exactly up to 16,777,216; a larger count may shift here, so the
    // result also carries the integer grams.
    const double g = f(static_cast<double>(grams));
    double raw = g;
    const char* family = "weight_grams";
    if (unit != DirectRawScoreUnit::grams) {
        // Each step is rounded before the next, since a single rounding at the end could differ in
        // the last bit. 5000 g gives 5 kg, then about 11.0231 pounds.
        const double kg = f(g / static_cast<double>(GRAMS_PER_KILOGRAM));
        raw = kg;
        family = "weight_kilograms";
        if (unit == DirectRawScoreUnit::pounds) {
            raw = f(kg * static_cast<double>(POUNDS_PER_KILOGRAM));
            family = "weight_pounds";
        }
    }
    return Event7RawScoreReconstruction(species, animal_class, unit, raw, grams,
                                        registry.score_projection_provenance(family));
}

std::int64_t projected_runtime_animal_class(std::int64_t base_species_id) {
    if (base_species_id < 0 || base_species_id > MAX_BASE_SPECIES_ID) {
        throw std::invalid_argument("base species ID is invalid");
    }
    return among(CLASS_FOUR_SPECIES, base_species_id) ? WATERFOWL_RUNTIME_ANIMAL_CLASS : 0;
}

}  // namespace brackmoor::server::progression
