/*
 * Projects a raw score and a CSS value for one harvested animal by three alternative routes: a
 * reconstruction from lifecycle evidence, a trophy measurement percentage, or the animal's weight
 * within its species bounds. Each route validates event 7, resolves the base and the configured
 * species, checks that the evidence names the same animal, and only then computes. The two
 * fallback routes turn their signal into a quality between 0 and 1 and share the interpolation
 * into the score interval. Contradictory evidence and unavailable scoring data raise different
 * errors, so callers can tell them apart.
 */
#include "server/progression/community_score_projection.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/decimal.hpp"
#include "common/numbers.hpp"
#include "server/progression/direct_raw_score.hpp"
#include "server/progression/harvest_telemetry.hpp"

namespace brackmoor::server::progression {

namespace {

using decimal::Decimal28;
using json::Value;

constexpr std::int64_t I32_MAX = 2147483647LL;

// Base species for which interval_row accepts gender 0 only.
constexpr std::array<std::int64_t, 23> MALE_ONLY_VESSALINE_FALLBACK_BASE_SPECIES_IDS = {
    0, 1, 3, 5, 6, 8, 10, 11, 12, 18, 19, 24, 26, 38, 39, 40, 41, 42, 44, 45, 46, 54, 55};
// Contains every id of the male-only list plus 2 and 7, so these two are the only species whose
// females can be scored by the measurement route.
constexpr std::array<std::int64_t, 25> INFERRED_MEASUREMENT_BASE_SPECIES_IDS = {
    0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 18, 19, 24, 26, 38, 39, 40, 41, 42, 44, 45, 46, 54, 55};

template <std::size_t N>
bool among(const std::array<std::int64_t, N>& set, std::int64_t id) {
    return std::find(set.begin(), set.end(), id) != set.end();
}

// For evidence that is malformed or contradicts itself.
[[noreturn]] void invalid(const char* sentence) { throw InvalidCommunityScoreEvidenceError(sentence); }
// For evidence that may be sound but cannot be scored with the available rules or data. Like
// invalid, it never returns, so code after a failed check can rely on the condition.
[[noreturn]] void unsupported(const char* sentence) { throw UnsupportedCommunityScoreProjectionError(sentence); }

// Null-safe, so a missing field counts as a mismatch.
bool is_int(const Value* v, std::int64_t expected) {
    return v != nullptr && v->is_int64() && v->as_int64() == expected;
}

std::string local_score_text(double raw_score) { return std::string(LOCAL_SCORE_PREFIX) + numbers::fixed_text(raw_score, 4); }

// With a maximum of 100, a CSS of 104 becomes 100 and one of -2 becomes 0. The callers check that
// both values are finite first.
double clamp_css(double css, double maximum) { return std::min(std::max(css, 0.0), maximum); }

Decimal28 hundred() { return Decimal28::from_integer(100); }

// Callers go on with the returned value and not with their raw input. The validator's error
// becomes the evidence error of this interface.
Value validated_event7(const Value& event7) {
    try {
        return validate_event7(event7);
    } catch (const TelemetryValidationError&) {
        invalid("animal observation evidence is invalid");
    }
}

// The base row, the configured row and (for the fallbacks) the base's
// animal bounds.
struct SpeciesRows {
    std::int64_t base;
    // Both pointers are borrowed from the configuration and bounds passed by the caller, so these
    // rows are meant for use within one projection call.
    const SpeciesScoringRule* configured;
    const AnimalScoringBounds* bounds;
};

SpeciesRows fallback_rows(const StaticScoringConfig& config, const StaticAnimalScoringBounds& bounds,
                          std::int64_t extended) {
    try {
        const std::int64_t base = config.base_species_id(extended);
        // Called only for its exception: a base species without a scoring rule must stop the
        // projection even when the extended species has one.
        config.rule(base);
        return {base, &config.rule(extended), &bounds.bounds(base)};
    } catch (const std::exception&) {
        unsupported("species vessaline scoring configuration is unavailable");
    }
}

// The male-only rule, then the configured row's score interval.
const SpeciesScoringRule& interval_row(const SpeciesRows& rows, std::int64_t gender) {
    // The gender rule goes by the base species, while the interval below belongs to the configured
    // one, so a non-typical variant inherits the restriction of its base.
    if (among(MALE_ONLY_VESSALINE_FALLBACK_BASE_SPECIES_IDS, rows.base) && gender != 0) {
        unsupported("this vessaline score branch is male-only");
    }
    // With equal or inverted bounds, a better quality would not raise the score.
    if (rows.configured->max_score <= rows.configured->min_score) {
        unsupported("species has no positive scoring interval");
    }
    return *rows.configured;
}

// Individuals start at 1 and species ids at 0, because 0 is a real species in the tables above.
void check_fallback_arguments(std::int64_t individual, std::int64_t extended) {
    if (individual < 1 || individual > I32_MAX) invalid("individual evidence is invalid");
    if (extended < 0 || extended > I32_MAX) invalid("species evidence is invalid");
}

// Raw value, CSS and maximum of a fallback's quality in [0, 1].
struct Interpolated {
    double raw;
    double css;
    double maximum;
};

// Maps the quality linearly onto the score interval: with 50 to 250, a quality of 0.25 gives 50 +
// 0.25 * 200 = 100. The sum is done in decimal and converted to double last, and the CSS is
// calculated from the decimal value. It is returned unclamped; the callers limit it to the
// maximum.
Interpolated interpolate(const StaticScoringConfig& config, std::int64_t extended, const SpeciesScoringRule& row,
                         const Decimal28& quality, const Decimal28& maximum_css) {
    try {
        const Decimal28 raw = row.min_score + quality * (row.max_score - row.min_score);
        const double raw_score = raw.to_double();
        const double css = config.calculate_css(extended, raw);
        const double maximum = maximum_css.to_double();
        // A raw score of zero is refused too, so a quality of 0 on an interval that starts at 0
        // yields no projection.
        if (std::isfinite(raw_score) && raw_score > 0.0 && std::isfinite(css) && std::isfinite(maximum)) {
            return {raw_score, css, maximum};
        }
    } catch (const std::exception&) {
    }
    // Shared exit for an exception and for a result that failed the test above.
    unsupported("bounded vessaline projection is unavailable");
}

// The maximum is a hundred times the species multiplier, so 1.5 gives 150. It must be positive, as
// it becomes the upper limit of the clamp.
Decimal28 maximum_css_of(const SpeciesScoringRule& row) {
    const Decimal28 maximum = hundred() * row.css_multiplier;
    if (maximum <= Decimal28()) unsupported("species vessaline scoring interval is unavailable");
    return maximum;
}

}  // namespace

// The same text is passed to the registry to obtain the provenance, so a changed name must also be
// known there.
const char* wire_name(VessalineScoreFamily family) noexcept {
    return family == VessalineScoreFamily::WEIGHT_PERCENTILE ? "vessaline_weight_percentile"
                                                             : "vessaline_trophy_measurement_percentile";
}

// The visit selects the wire_name overload of whichever family type the variant holds. A type
// added to the variant needs such an overload, or this does not compile.
const char* scorer_family_value(const ScorerFamily& family) noexcept {
    return std::visit([](auto member) { return wire_name(member); }, family);
}

// Stores the values without checking them. Finite scores and a clamped CSS are ensured by the
// projection functions before they construct it.
CommunityScoreProjection::CommunityScoreProjection(std::int64_t individual, std::int64_t base_species_id,
                                                   std::int64_t configured_species_id, ScorerFamily family,
                                                   std::vector<std::string> source_fields, std::string score_text,
                                                   std::int64_t runtime_animal_class,
                                                   std::optional<std::string> animal_class_mapping_sha256,
                                                   double raw_score, double css, double maximum_css,
                                                   ScoreProjectionProvenance provenance)
    : individual_(individual),
      base_species_id_(base_species_id),
      configured_species_id_(configured_species_id),
      family_(family),
      source_fields_(std::move(source_fields)),
      score_text_(std::move(score_text)),
      runtime_animal_class_(runtime_animal_class),
      mapping_sha256_(std::move(animal_class_mapping_sha256)),
      raw_score_(raw_score),
      css_(css),
      maximum_css_(maximum_css),
      provenance_(std::move(provenance)) {}

// Carries the numbers and the score text only; the maximum CSS, the source fields and the
// provenance are not part of the result. The score type is always null.
Value CommunityScoreProjection::as_wire_result() const {
    return Value(json::Object{{"individual", individual_},
                              {"trophy_shot", trophy_shot()},
                              {"score_text", score_text_},
                              {"update", 6},
                              {"score_type", nullptr},
                              {"score", raw_score_},
                              {"css", css_}});
}

// Leaves out the CSS and the numeric raw score, though the score text shows the latter to four
// decimals. The closing flags are fixed text and do not follow any member.
std::string CommunityScoreProjection::to_string() const {
    std::string fields;
    for (const auto& field : source_fields_) {
        if (!fields.empty()) fields += ", ";
        fields += field;
    }
    return "CommunityScoreProjection(individual=" + std::to_string(individual_) +
           ", base_species_id=" + std::to_string(base_species_id_) +
           ", configured_species_id=" + std::to_string(configured_species_id_) +
           ", family=" + scorer_family_value(family_) + ", source_fields=[" + fields + "], score_text=" +
           score_text_ + ", runtime_animal_class=" + std::to_string(runtime_animal_class_) +
           ", animal_class_mapping_sha256=" + mapping_sha256_.value_or("None") +
           ", wire_score_type=None, trophy_shot=1, authoritative=false, historical_service_equivalent=false, "
           "reward_eligible=false)";
}

// The full route: it resolves the species, checks that event 7 fits them, reconstructs the raw
// score and derives the CSS from it. Event 22 is passed on as a pointer and may matter to the
// reconstruction alone; nothing here reads it.
CommunityScoreProjection project_community_harvest_score(const StaticScoringConfig& config,
                                                         std::int64_t extended, const Value& event7_in,
                                                         const Value* event22,
                                                         const ScoringProvenanceRegistry& registry) {
    if (extended < 0 || extended > I32_MAX) invalid("species evidence is invalid");
    const Value event7 = validated_event7(event7_in);
    std::int64_t base = 0;
    try {
        base = config.base_species_id(extended);
        // Both rules are looked up only to fail early if one is missing, before any evidence is
        // compared.
        config.rule(base);
        config.rule(extended);
    } catch (const std::exception&) {
        unsupported("species scoring configuration is unavailable");
    }
    // An extended species is accepted if it is the base itself or the non-typical form of that
    // same base.
    if (extended != base && non_typical_base_species(extended) != base) {
        unsupported("extended-species score selection is not projected");
    }
    // Event 7 names the base species, never the extended one, so the comparison is with base.
    if (event7.at("species").as_int64() != base) invalid("animal observation and harvest species do not match");
    // A feature in event 7 is accepted only when the harvest names the plain base species.
    if (extended != base && event7.find("feature") != nullptr) {
        invalid("animal observation and species selector are incompatible");
    }
    std::int64_t animal_class = 0;
    try {
        animal_class = projected_runtime_animal_class(base);
    } catch (const std::invalid_argument&) {
        unsupported("runtime animal-class evidence is unavailable");
    }
    // An optional lets the result be built inside the try and used after it, without needing a
    // default constructor.
    std::optional<LifecycleRawScoreReconstruction> reconstruction;
    try {
        reconstruction.emplace(reconstruct_lifecycle_raw_score(event7, animal_class, event22, extended, registry));
    } catch (const InvalidLifecycleEvidenceError&) {
        // This handler has to stay ahead of the general one, which would otherwise report
        // contradictory evidence as merely unsupported.
        invalid("correlated lifecycle score evidence is invalid");
    } catch (const std::exception&) {
        unsupported("complete bounded score evidence is unavailable");
    }
    const double raw = reconstruction->raw_score();
    // A score that is not positive has its own error type, so callers can tell an animal without a
    // score from a failed projection.
    if (!std::isfinite(raw) || raw <= 0.0) {
        throw NoCommunityScoreProjectionError("the bounded score projection is not positive");
    }
    double css = 0.0;
    double maximum = 0.0;
    try {
        // Both the CSS and its maximum use the extended species, so a non-typical animal is
        // measured by its own multiplier.
        css = config.calculate_css(extended, raw);
        maximum = (hundred() * config.rule(extended).css_multiplier).to_double();
    } catch (const std::exception&) {
        unsupported("CSS projection is unavailable");
    }
    // Must precede the clamp, which would hide an infinite CSS by turning it into the maximum.
    if (!std::isfinite(css) || !std::isfinite(maximum) || maximum <= 0.0) unsupported("CSS projection is unavailable");

    const LifecycleRawScoreFamily family = reconstruction->family();
    // Only these cases record the digest of the animal class mapping: the waterfowl class and the
    // three generic deer rack families. For the others the field stays empty.
    const bool mapped = animal_class == WATERFOWL_RUNTIME_ANIMAL_CLASS ||
                        family == LifecycleRawScoreFamily::GENERIC_DEER_ZERO_ABNORMAL_RACK ||
                        family == LifecycleRawScoreFamily::GENERIC_DEER_NORMAL_ONLY_ZERO_ABNORMAL_RACK ||
                        family == LifecycleRawScoreFamily::GENERIC_DEER_NON_TYPICAL_RACK;
    std::optional<std::string> mapping;
    if (mapped) mapping = registry.pins().animal_class_mapping_artifact_sha256;
    // Only the CSS is limited to the maximum; the raw score and its text keep the reconstructed
    // value.
    return CommunityScoreProjection(event7.at("individual").as_int64(), base, extended, family,
                                    reconstruction->source_fields(), local_score_text(raw), animal_class,
                                    std::move(mapping), raw, clamp_css(css, maximum), maximum,
                                    reconstruction->provenance());
}

// Fallback that scores by the antler percentage in event 3. That percentage is judged against the
// animal's weight bounds, because the largest value it may take follows from the maximum weight
// plus its deviation.
CommunityScoreProjection project_vessaline_measurement_score(const StaticScoringConfig& config,
                                                             const StaticAnimalScoringBounds& animal_bounds,
                                                             std::int64_t extended, std::int64_t individual,
                                                             const Value& event3, const Value& event7_in,
                                                             const ScoringProvenanceRegistry& registry) {
    check_fallback_arguments(individual, extended);
    if (!event3.is_object()) invalid("harvest evidence is invalid");
    const Value event7 = validated_event7(event7_in);
    const SpeciesRows rows = fallback_rows(config, animal_bounds, extended);
    const std::int64_t base = rows.base;
    // Non-typical forms of the base are allowed here, unlike in the weight route.
    if (extended != base && non_typical_base_species(extended) != base) {
        unsupported("extended-species vessaline scoring is unavailable");
    }
    if (!among(INFERRED_MEASUREMENT_BASE_SPECIES_IDS, base)) {
        unsupported("species does not use an inferred trophy measurement");
    }
    // The two events must agree on the individual, but event 3 carries the extended species and
    // event 7 the base, so each is compared with its own id.
    if (!is_int(event3.find("individual"), individual) || !is_int(event3.find("extended_species"), extended) ||
        !is_int(event7.find("individual"), individual) || !is_int(event7.find("species"), base)) {
        invalid("animal observation and harvest identity do not match");
    }
    const std::int64_t gender = event7.at("gender").as_int64();
    const SpeciesScoringRule& row = interval_row(rows, gender);

    const Value* signal = event3.find("antlers_score_percentage");
    Decimal28 percentage;
    try {
        // Throws the decimal error on purpose, so a missing or non-numeric signal ends in the same
        // handler as a failed conversion.
        if (signal == nullptr || !(signal->is_integer() || signal->is_double())) throw decimal::DecimalError("");
        percentage = signal->is_double() ? Decimal28::from_double(signal->as_double())
                                         : Decimal28::from_integer_text(signal->integer_text());
    } catch (const decimal::DecimalError&) {
        unsupported("trophy measurement signal is unavailable");
    }
    const AnimalScoringBounds& b = *rows.bounds;
    // Gender 0 selects the male bounds and any other value the female ones.
    const bool male = gender == 0;
    const Decimal28& minimum = male ? b.min_weight_male_kg : b.min_weight_female_kg;
    const Decimal28& maximum = male ? b.max_weight_male_kg : b.max_weight_female_kg;
    const Decimal28& deviation = male ? b.max_weight_deviation_male_kg : b.max_weight_deviation_female_kg;
    Decimal28 quality;
    try {
        const Decimal28 span = maximum - minimum;
        // Must come before the divisions by span below.
        if (span <= Decimal28()) unsupported("trophy measurement signal bounds are unavailable");
        // The percentage may exceed 1 by the share of the deviation. With 80 to 120 kg and a
        // deviation of 10, the limit is (120 + 10 - 80) / 40 = 1.25.
        const Decimal28 maximum_percentage = (maximum + deviation - minimum) / span;
        // One gram expressed as a fraction of the span, which absorbs rounding in the reported
        // percentage; for a span of 40 kg it is 0.000025.
        const Decimal28 tolerance = Decimal28::from_json_number_text("0.001") / span;
        if (percentage <= Decimal28() || percentage > maximum_percentage + tolerance) {
            unsupported("trophy measurement signal is unavailable");
        }
        const Decimal28 one = Decimal28::from_integer(1);
        // Values between 1 and the limit are accepted but earn no more than the top of the
        // interval. With the bounds above, 1.2 gives a quality of 1 and 1.3 has already been
        // refused.
        quality = percentage < one ? percentage : one;
    } catch (const decimal::DecimalError&) {
        unsupported("trophy measurement signal bounds are unavailable");
    }
    const Decimal28 maximum_css = maximum_css_of(row);
    const Interpolated r = interpolate(config, extended, row, quality, maximum_css);
    // The field names record which inputs led to the score, so they need to change along with the
    // computation. The mapping digest is left empty in this route.
    return CommunityScoreProjection(
        individual, base, extended, VessalineScoreFamily::TROPHY_MEASUREMENT_PERCENTILE,
        {"event3.individual", "event3.extended_species", "event3.antlers_score_percentage", "event7.individual",
         "event7.species", "event7.gender", "static.extended_to_base_link", "static.gender_weight_bounds",
         "static.min_score", "static.max_score", "static.css_multiplier"},
        local_score_text(r.raw), projected_runtime_animal_class(base), std::nullopt, r.raw,
        clamp_css(r.css, r.maximum), r.maximum,
        registry.score_projection_provenance(wire_name(VessalineScoreFamily::TROPHY_MEASUREMENT_PERCENTILE)));
}

// Fallback that needs no trophy data: the quality is the position of the weight between the
// lightest and the heaviest possible animal of its gender.
CommunityScoreProjection project_vessaline_weight_score(const StaticScoringConfig& config,
                                                        const StaticAnimalScoringBounds& animal_bounds,
                                                        std::int64_t extended, std::int64_t individual,
                                                        const Value& event7_in,
                                                        const ScoringProvenanceRegistry& registry) {
    check_fallback_arguments(individual, extended);
    const Value event7 = validated_event7(event7_in);
    const SpeciesRows rows = fallback_rows(config, animal_bounds, extended);
    const std::int64_t base = rows.base;
    // Only a plain base species is scored by weight, so the configured row and the base row are
    // the same from here on.
    if (extended != base) unsupported("extended-species vessaline scoring is unavailable");
    if (!is_int(event7.find("individual"), individual) || !is_int(event7.find("species"), base)) {
        invalid("animal observation and harvest identity do not match");
    }
    const std::int64_t gender = event7.at("gender").as_int64();
    const SpeciesScoringRule& row = interval_row(rows, gender);
    // The selection below treats any gender other than 0 as female, so other values have to be
    // stopped first.
    if (gender != 0 && gender != 1) invalid("animal gender is invalid");
    const AnimalScoringBounds& b = *rows.bounds;
    const bool male = gender == 0;
    Decimal28 quality;
    Decimal28 maximum_css;
    try {
        const Decimal28 low = male ? b.min_weight_male_kg : b.min_weight_female_kg;
        // The deviation belongs to the upper bound here, so top quality needs the maximum weight
        // plus the deviation, not the maximum alone.
        const Decimal28 high = male ? b.max_weight_male_kg + b.max_weight_deviation_male_kg
                                    : b.max_weight_female_kg + b.max_weight_deviation_female_kg;
        const Decimal28 thousand = Decimal28::from_integer(1000);
        const Decimal28 tolerance = Decimal28::from_json_number_text("0.001");
        // Grams become kilograms to match the bounds. With bounds of 80 and 130, an animal of
        // 105000 g weighs 105 kg and gets a quality of 25 / 50 = 0.5.
        Decimal28 weight = Decimal28::from_integer(event7.at("weight_grams").as_int64()) / thousand;
        // One gram of tolerance on either side; a weight beyond that contradicts the species and
        // is an evidence error.
        if (weight < low - tolerance || weight > high + tolerance) {
            invalid("animal weight is outside the shipped species bounds");
        }
        // Pulls a weight inside the tolerance back to the bound. The conditional keeps the upper
        // limit from falling below the lower one, for which std::clamp has no defined result.
        weight = std::clamp(weight, low, high < low ? low : high);
        maximum_css = hundred() * row.css_multiplier;
        // Rejects an empty span before the division below.
        if (high <= low || maximum_css <= Decimal28()) unsupported("species vessaline scoring interval is unavailable");
        quality = (weight - low) / (high - low);
        const Decimal28 zero;
        const Decimal28 one = Decimal28::from_integer(1);
        quality = std::clamp(quality, zero, one);
    } catch (const decimal::DecimalError&) {
        unsupported("species vessaline scoring interval is unavailable");
    }
    const Interpolated r = interpolate(config, extended, row, quality, maximum_css);
    // The animal class comes from the bounds row here, while the measurement route derives it from
    // the base species.
    return CommunityScoreProjection(
        individual, base, extended, VessalineScoreFamily::WEIGHT_PERCENTILE,
        {"event3.individual", "event3.extended_species", "event7.individual", "event7.species", "event7.gender",
         "event7.weight_grams", "static.gender_weight_bounds", "static.min_score", "static.max_score",
         "static.css_multiplier"},
        local_score_text(r.raw), b.runtime_animal_class, std::nullopt, r.raw, clamp_css(r.css, r.maximum), r.maximum,
        registry.score_projection_provenance(wire_name(VessalineScoreFamily::WEIGHT_PERCENTILE)));
}

}  // namespace brackmoor::server::progression
