/*
 * Builds, for each known scorer family, a JSON contract that states which events, fields, dispatch
 * facts, constants and evidence digests its scores rest on, and hashes it into a versioned
 * descriptor. The constructor checks the operator's pins, then joins each table row with its
 * dispatch facts and those pins, so the lookups and record checks have nothing left to compute.
 * New provenance and stored records both go through one comparison against the pinned client build
 * and the descriptors. Text in the tables is hashed, so even a reworded phrase changes a digest,
 * and records that carry the old digest are then refused.
 */
#include "server/progression/scoring_provenance.hpp"

#include <array>
#include <set>

#include "common/crypto.hpp"
#include "common/json/writer.hpp"
#include "common/numbers.hpp"
#include "server/progression/direct_raw_score.hpp"

namespace brackmoor::server::progression {

namespace {

using json::Array;
using json::Object;
using json::Value;

// Accepts exactly 64 upper-case hex digits. Digests computed here are also rendered in upper case,
// so plain string comparison is enough later on; a lower-case spelling of the same digest counts
// as different.
bool is_digest(std::string_view text) { return crypto::is_hex(text, 64, crypto::HexCase::upper); }

enum Evidence { CONFIG, BOUNDS, SELECTOR, RACK, CLASS_MAPPING };

// One row of the family table. The order inside the three lists is carried into JSON arrays, so
// reordering entries changes the contract just as adding one does.
struct Family {
    // Serves as lookup key, as branch selector in dispatch_and_constants and as hashed content,
    // and must be unique in the table.
    const char* name;
    // Must satisfy is_provenance_version or the registry refuses to start. It is not part of the
    // hashed contract: raising it alone leaves the digest as it was, and build compares the two
    // separately.
    const char* version;
    // Ids of the telemetry events the scorer reads, written to the contract as wire_events.
    std::vector<int> events;
    std::vector<const char*> source_fields;
    // Pins the family depends on besides the CSS policy, which contract_document adds for each
    // family. An empty list therefore still yields one evidence digest.
    std::vector<Evidence> evidence;
};

// Hashed into the contract of each family other than the two percentile ones, so editing this
// wording changes all of those digests at once.
const char* const RECONSTRUCTED_NUMERIC_CONTRACT =
    "Validated client wire integers are combined with an explicit IEEE 754 binary32 store after every operation, "
    "in the client's operation order.";
// Hashed only into the vessaline_trophy_measurement_percentile contract. It is a statement of the
// arithmetic, not the arithmetic itself, so a change to the calculation has to be mirrored here by
// hand.
const char* const MEASUREMENT_PERCENTILE_NUMERIC_CONTRACT =
    "A finite client trophy-shape percentage bounded by the selected sex's shipped weight-plus-deviation interval; "
    "quality clamped to one before decimal interpolation through the shipped score bounds; CSS rounded half up to "
    "one decimal and bounded to 0..100 x css_multiplier; malformed or absent advisory values are ineligible without "
    "rejecting the transport.";
// Hashed only into the vessaline_weight_percentile contract. The one-gram tolerance named here is
// the same limit that the dispatch facts give as 0.001 kg.
const char* const WEIGHT_PERCENTILE_NUMERIC_CONTRACT =
    "Validated integer grams converted to decimal kilograms; a sex-specific plausibility gate with one-gram "
    "tolerance; the selected sex's weight percentile interpolated through the shipped score bounds; CSS rounded half "
    "up to one decimal and bounded to 0..100 x css_multiplier.";

// The table is built on the first call and shared by later ones; C++ makes that initialisation
// thread-safe. A new row also needs its own branch in dispatch_and_constants, because the final
// return there takes any name no earlier branch matched and would give it the reindeer_rack facts.
const std::vector<Family>& families() {
    static const std::vector<Family> table = {
        {"vessaline_trophy_measurement_percentile",
         "event3-event7-vessaline-trophy-measurement-percentile/v1",
         {3, 7},
         {"event3.individual", "event3.extended_species", "event3.antlers_score_percentage", "event7.individual",
          "event7.species", "event7.gender", "static.extended_to_base_link", "static.gender_weight_bounds",
          "static.min_score", "static.max_score", "static.css_multiplier"},
         {CONFIG, BOUNDS, SELECTOR}},
        {"vessaline_weight_percentile",
         "event3-event7-vessaline-weight-percentile/v3",
         {3, 7},
         {"event3.individual", "event3.extended_species", "event7.individual", "event7.species", "event7.gender",
          "event7.weight_grams", "static.gender_weight_bounds", "static.min_score", "static.max_score",
          "static.css_multiplier"},
         {CONFIG, BOUNDS}},
        {"weight_pounds", "event7-weight-pounds/v1", {7}, {"event7.weight_grams"}, {}},
        {"configured_coyote_weight_pounds",
         "event7-configured-coyote-weight-pounds/v1",
         {7},
         {"event7.weight_grams", "static.configured_scorer_family"},
         {CONFIG, RACK}},
        {"weight_grams", "event7-weight-grams/v1", {7}, {"event7.weight_grams"}, {}},
        {"weight_kilograms", "event7-weight-kilograms/v1", {7}, {"event7.weight_grams"}, {}},
        {"pheasant_body_features",
         "event7-event22-pheasant-body-features/v1",
         {7, 22},
         {"event7.gender", "event22.tail", "event22.left_spur", "event22.right_spur"},
         {}},
        {"turkey",
         "event7-event22-turkey/v1",
         {7, 22},
         {"event7.gender", "event7.weight_grams", "event22.beard", "event22.left_spur", "event22.right_spur"},
         {}},
        {"bear_body_features", "event7-packed-bear-body-features/v1", {7}, {"event7.feature.packed_body_measurements"}, {}},
        {"hog_female_weight", "event7-hog-female-weight/v1", {7}, {"event7.gender", "event7.weight_grams"}, {}},
        {"hog_male_tusks",
         "event7-event22-hog-male-tusks/v1",
         {7, 22},
         {"event7.weight_grams", "event7.gender", "event22.quantized_rack", "static.configured_magic_scale"},
         {CONFIG, RACK}},
        {"feline_body_features",
         "event7-packed-feline-body-features/v1",
         {7},
         {"event7.feature.packed_body_measurements"},
         {}},
        {"generic_deer_zero_abnormal_rack",
         "event22-generic-deer-zero-abnormal-rack/v2",
         {7, 22},
         {"event22.quantized_rack", "event22.empty_abnormal_vectors", "static.equal_normal_non_typical_scale",
          "static.non_class_four_dispatch"},
         {CONFIG, RACK, CLASS_MAPPING}},
        {"generic_deer_non_typical_rack",
         "event3-event22-generic-deer-non-typical-rack/v1",
         {3, 7, 22},
         {"event22.quantized_rack", "event3.extended_species", "static.extended_to_base_link",
          "static.configured_non_typical_scale", "static.non_class_four_dispatch"},
         {CONFIG, RACK, CLASS_MAPPING, SELECTOR}},
        {"generic_deer_normal_only_zero_abnormal_rack",
         "event22-generic-deer-normal-only-zero-abnormal-rack/v1",
         {7, 22},
         {"event22.quantized_rack", "event22.empty_abnormal_vectors", "static.single_configured_normal_scale",
          "static.non_class_four_dispatch"},
         {CONFIG, RACK, CLASS_MAPPING}},
        {"moose_rack", "event22-moose-rack/v1", {7, 22}, {"event22.quantized_rack", "static.configured_magic_scale"}, {CONFIG}},
        {"alpine_ibex_horns",
         "event22-alpine-family-horns/v1",
         {7, 22},
         {"event22.quantized_rack", "static.configured_magic_scale"},
         {CONFIG, RACK}},
        {"safari_deer_rack",
         "event22-safari-deer-rack/v1",
         {7, 22},
         {"event22.quantized_rack", "static.configured_magic_scale"},
         {CONFIG, RACK}},
        {"fallow_deer_rack",
         "event22-fallow-deer-rack/v1",
         {7, 22},
         {"event22.quantized_rack", "static.configured_magic_scale"},
         {CONFIG, RACK}},
        {"bighorn_dall_rack",
         "event22-bighorn-dall-rack/v1",
         {7, 22},
         {"event22.quantized_rack", "static.configured_magic_scale"},
         {CONFIG, RACK}},
        {"bison_family_rack",
         "event22-bison-family-rack/v1",
         {7, 22},
         {"event22.quantized_rack", "static.configured_magic_scale"},
         {CONFIG, RACK}},
        {"reindeer_rack",
         "event22-reindeer-rack/v1",
         {7, 22},
         {"event22.quantized_rack", "static.configured_magic_scale"},
         {CONFIG, RACK}},
    };
    return table;
}

// Turns species ids into a JSON array in the order given. Nothing is sorted or deduplicated, so
// the lists at the call sites are exactly what gets hashed.
Value ids(std::initializer_list<int> values) {
    Array out;
    for (int v : values) out.emplace_back(v);
    return Value(std::move(out));
}

// {"<id>": "<binary32 hex>"} in the order given.
Value scales(std::initializer_list<std::pair<const char*, const char*>> entries) {
    Object out;
    // A repeated id would not fail: the later scale would replace the earlier one.
    for (const auto& [id, hex] : entries) out.insert_or_assign(id, Value(hex));
    return Value(std::move(out));
}

// Takes JSON values rather than strings so that an entry can be null, as the pheasant tail divisor
// is.
Value constants(std::initializer_list<std::pair<const char*, Value>> entries) {
    Object out;
    for (const auto& [name, hex] : entries) out.insert_or_assign(name, hex);
    return Value(std::move(out));
}

// The array behind a named initializer_list lives as long as the list object, so these
// namespace-scope lists stay valid for the whole run.
const std::initializer_list<int> MEASUREMENT_BASES = {0,  1,  2,  3,  5,  6,  7,  8,  10, 11, 12, 18, 19,
                                                      24, 26, 38, 39, 40, 41, 42, 44, 45, 46, 54, 55};
// The measurement list without 2 and 7, the ids that the turkey and pheasant contracts dispatch
// on. Both percentile contracts embed this list, so an edit changes two digests.
const std::initializer_list<int> MALE_ONLY_BASES = {0,  1,  3,  5,  6,  8,  10, 11, 12, 18, 19, 24,
                                                    26, 38, 39, 40, 41, 42, 44, 45, 46, 54, 55};

// Dispatch facts and binary32 constants of one family.
std::pair<Value, Value> dispatch_and_constants(std::string_view family) {
    // The two unit factors are rendered from the named constants instead of being written as hex.
    // If a constant changes, the contracts that embed it get new digests without an edit here.
    const Value grams_per_kg(numbers::binary32_to_hex(GRAMS_PER_KILOGRAM));
    const Value pounds_per_kg(numbers::binary32_to_hex(POUNDS_PER_KILOGRAM));
    // Shared by weight_pounds, configured_coyote_weight_pounds and hog_female_weight. The turkey
    // and male hog contracts list the same two factors among others of their own.
    const Value weight_constants = constants({{"grams_per_kilogram", grams_per_kg}, {"pounds_per_kilogram", pounds_per_kg}});
    // Shared by the bear and feline contracts, so a change here alters both digests.
    const Value body_constants =
        constants({{"packed_measurement_divisor", Value("42C80000")}, {"millimetres_to_inches", Value("3D21428B")}});
    // Shared by the non-typical generic deer, safari deer, bighorn and reindeer contracts.
    // Families that need a further factor spell out their own set instead of extending this one.
    const Value rack_inches =
        constants({{"wire_measurement_divisor", Value("447A0000")}, {"metres_to_inches", Value("421D7AF6")}});
    // For the two generic deer families that require empty abnormal vectors. The abnormal total is
    // recorded as an explicit zero, not left out.
    const Value zero_abnormal_constants = constants({{"wire_measurement_divisor", Value("447A0000")},
                                                     {"metres_to_inches", Value("421D7AF6")},
                                                     {"zero_abnormal_total", Value("00000000")}});
    // The formula caps the percentage at 1: with score bounds 100 and 200, a percentage of 0.5
    // gives 150 and one of 1.2 gives 200. The constants object is empty because this family's
    // numeric contract is decimal, not binary32.
    if (family == "vessaline_trophy_measurement_percentile") {
        return {Value(Object{
                    {"configured_nonzero_scoring_range_required", true},
                    {"event3_event7_identity_correlation_required", true},
                    {"base_species_ids", ids(MEASUREMENT_BASES)},
                    {"supported_non_typical_extended_species_ids", ids({100, 101, 106})},
                    {"male_only_base_species_ids", ids(MALE_ONLY_BASES)},
                    {"trophy_percentage_interval",
                     "above 0, up to the selected sex's weight range widened by its maximum deviation, plus one gram"},
                    {"formula", "min_score + min(percentage, 1) * (max_score - min_score)"},
                    {"css_ceiling", "100 * css_multiplier"},
                    {"policy", "inferred trophy measurement fallback when the exact scorer reports the branch "
                               "unsupported"},
                }),
                Value(Object{})};
    }
    // Unlike the measurement fallback, this one requires the extended species to equal the base
    // species. By its formulas, a weight of 60 in a range of 40 to 80 has quality 0.5, which
    // between score bounds 10 and 20 gives 15.
    if (family == "vessaline_weight_percentile") {
        return {Value(Object{
                    {"configured_nonzero_scoring_range_required", true},
                    {"event3_event7_identity_correlation_required", true},
                    {"extended_species_must_equal_base_species", true},
                    {"male_only_base_species_ids", ids(MALE_ONLY_BASES)},
                    {"weight_tolerance_kg", "0.001"},
                    {"minimum_css", "0.0"},
                    {"primary_dispatch_requirement",
                     "the exact scorer reported the branch unsupported; invalid evidence and the native no-score "
                     "branches are excluded"},
                    {"quality_formula", "(weight - sex minimum) / (sex maximum - sex minimum)"},
                    {"formula", "min_score + quality * (max_score - min_score)"},
                    {"css_ceiling", "100 * css_multiplier"},
                    {"policy", "balance fallback by the selected sex's weight percentile"},
                }),
                Value(Object{})};
    }
    if (family == "weight_pounds") return {Value(Object{{"base_species_ids", ids({4, 14, 23, 50})}}), weight_constants};
    // Records the same constants as weight_pounds and refers to two of its ids, 4 and 50, for the
    // formula. It stays a separate family because its contract also cites the configuration and
    // rack-scale digests, which weight_pounds does not.
    if (family == "configured_coyote_weight_pounds") {
        return {Value(Object{{"base_species_ids", ids({58})},
                             {"configured_scorer", "CoyoteScore"},
                             {"formula_reference_base_species_ids", ids({4, 50})}}),
                weight_constants};
    }
    // Either a listed base id or animal class 4 leads here. The generic deer contracts record the
    // opposite condition through their non_class_four lists. Grams need no conversion, hence no
    // constants.
    if (family == "weight_grams") {
        return {Value(Object{{"base_species_ids", ids({17, 20, 25, 33, 34, 35, 53, 57})}, {"or_animal_class", 4}}),
                Value(Object{})};
    }
    if (family == "weight_kilograms") {
        return {Value(Object{{"base_species_ids", ids({21})}}), constants({{"grams_per_kilogram", grams_per_kg}})};
    }
    // The tail divisor is an explicit null while the spurs have a divisor. Dropping the key would
    // make a different document and so a different digest.
    if (family == "pheasant_body_features") {
        return {Value(Object{{"base_species_ids", ids({7})}, {"female_tail_only", true}, {"male_tail_and_two_spurs", true}}),
                constants({{"spur_wire_measurement_divisor", Value("447A0000")},
                           {"tail_wire_measurement_divisor", Value()},
                           {"millimetres_to_inches", Value("3D21428B")}})};
    }
    if (family == "turkey") {
        return {Value(Object{{"base_species_ids", ids({2})}, {"female_zero_branch", true}}),
                constants({{"grams_per_kilogram", grams_per_kg},
                           {"pounds_per_kilogram", pounds_per_kg},
                           {"millimetres_to_inches", Value("3D21428B")},
                           {"beard_multiplier", Value("40000000")},
                           {"spur_multiplier", Value("41200000")}})};
    }
    if (family == "bear_body_features") {
        return {Value(Object{{"base_species_ids", ids({9, 13, 30, 36, 37})}}), body_constants};
    }
    // Species 5 and 10 appear in both hog contracts, and gender decides between them: 1 leads here
    // and needs event 7 alone, 0 leads to the tusk contract, which needs event 22 as well.
    if (family == "hog_female_weight") {
        return {Value(Object{{"base_species_ids", ids({5, 10})}, {"gender", 1}}), weight_constants};
    }
    if (family == "hog_male_tusks") {
        // Both species map to the value that is listed again as configured_magic_scale below, so
        // the two places have to change together.
        return {Value(Object{{"configured_scale_by_base_species_id", scales({{"5", "3F800000"}, {"10", "3F800000"}})},
                             {"gender", 0}}),
                constants({{"configured_magic_scale", Value("3F800000")},
                           {"grams_per_kilogram", grams_per_kg},
                           {"pounds_per_kilogram", pounds_per_kg},
                           {"wire_measurement_divisor", Value("447A0000")},
                           {"metres_to_inches", Value("421D7AF6")},
                           {"tusk_point_multiplier", Value("42480000")}})};
    }
    if (family == "feline_body_features") {
        return {Value(Object{{"base_species_ids", ids({43, 49, 52})}}), body_constants};
    }
    // Normal and non-typical scales are equal for these species, and the contract cites neither
    // event 3 nor the selector digest. The non-typical rack contract below cites both.
    if (family == "generic_deer_zero_abnormal_rack") {
        return {Value(Object{
                    {"equal_normal_non_typical_scale_by_base_species_id", scales({{"0", "3F30A3D7"}, {"6", "3F4CCCCD"}})},
                    {"non_class_four_base_species_ids", ids({0, 6})},
                    {"requires_empty_left_and_right_abnormal_vectors", true}}),
                zero_abnormal_constants};
    }
    // The mapping follows the recorded delta of 100: extended id 106 less 100 is base id 6. The
    // three extended ids are also the ones the trophy measurement contract lists as supported, so
    // keep the lists in step.
    if (family == "generic_deer_non_typical_rack") {
        return {Value(Object{
                    {"extended_to_base_species_id", Value(Object{{"100", 0}, {"101", 1}, {"106", 6}})},
                    {"configured_non_typical_scale_by_base_species_id",
                     scales({{"0", "3F30A3D7"}, {"1", "3F28F5C3"}, {"6", "3F4CCCCD"}})},
                    {"event3_extended_species_delta", 100},
                    {"requires_non_typical_true_branch", true},
                    {"non_class_four_base_species_ids", ids({0, 1, 6})}}),
                rack_inches};
    }
    // Covers species with a single configured scale. Its ids 3, 26 and 38 do not overlap those of
    // the other two generic deer contracts.
    if (family == "generic_deer_normal_only_zero_abnormal_rack") {
        return {Value(Object{{"single_configured_normal_scale_by_base_species_id",
                              scales({{"3", "3F2E147B"}, {"26", "3F4CCCCD"}, {"38", "3F2E147B"}})},
                             {"non_class_four_base_species_ids", ids({3, 26, 38})},
                             {"requires_empty_left_and_right_abnormal_vectors", true}}),
                zero_abnormal_constants};
    }
    // The only rack family that cites no rack-scale digest, so replacing that pin leaves this
    // contract unchanged.
    if (family == "moose_rack") {
        return {Value(Object{{"base_species_ids", ids({8})}}),
                constants({{"configured_magic_scale", Value("3F19999A")},
                           {"wire_measurement_divisor", Value("447A0000")},
                           {"metres_to_inches", Value("421D7AF6")}})};
    }
    // Has no metres_to_inches entry, which is why it cannot use the shared rack constants; the
    // fallow deer contract is in the same position.
    if (family == "alpine_ibex_horns") {
        return {Value(Object{{"configured_scale_by_base_species_id", scales({{"19", "3F6E147B"}, {"40", "3F800000"}})}}),
                constants({{"wire_measurement_divisor", Value("447A0000")}, {"hundred", Value("42C80000")}})};
    }
    if (family == "safari_deer_rack") {
        return {Value(Object{{"configured_scale_by_base_species_id",
                              scales({{"44", "3F800000"}, {"45", "3F800000"}, {"54", "3F800000"}})}}),
                rack_inches};
    }
    if (family == "fallow_deer_rack") {
        return {Value(Object{{"configured_scale_by_base_species_id", scales({{"55", "3F028F5C"}})}}),
                constants({{"wire_measurement_divisor", Value("447A0000")},
                           {"to_centimetres", Value("42C80000")},
                           {"quarter", Value("3E800000")},
                           {"half", Value("3F000000")},
                           {"one_and_half", Value("3FC00000")}})};
    }
    if (family == "bighorn_dall_rack") {
        return {Value(Object{{"configured_scale_by_base_species_id", scales({{"39", "3F6E147B"}, {"41", "3F6E147B"}})}}),
                rack_inches};
    }
    // The shared rack factors plus a point credit, hence a list of its own.
    if (family == "bison_family_rack") {
        return {Value(Object{{"configured_scale_by_base_species_id",
                              scales({{"24", "3F800000"}, {"42", "3F666666"}, {"46", "3F800000"}})}}),
                constants({{"wire_measurement_divisor", Value("447A0000")},
                           {"metres_to_inches", Value("421D7AF6")},
                           {"point_credit", Value("3C23D70A")}})};
    }
    // reindeer_rack
    return {Value(Object{{"configured_scale_by_base_species_id", scales({{"18", "3F6E147B"}})}}), rack_inches};
}

// Assembles the document that gets hashed, from one table row and the pins alone, so equal input
// gives an equal contract. The pins are copied in unchecked; the constructor has to validate them
// first.
Value contract_document(const Family& family, const ScoringPins& pins) {
    const auto [dispatch, binary32_constants] = dispatch_and_constants(family.name);
    Array events;
    for (int e : family.events) events.emplace_back(e);
    Array fields;
    for (const char* f : family.source_fields) fields.emplace_back(f);
    // The CSS policy digest leads the list for each family, so replacing that pin changes every
    // contract digest. The non-typical generic deer contract ends up with five entries,
    // weight_pounds with just this one.
    Array evidence{Value(pins.css_scoring_policy_sha256)};
    for (Evidence e : family.evidence) {
        // Digests follow the order of the row, not of the enum. With no default case, compilers
        // that check enum switches can warn when a new kind of evidence has no pin assigned.
        switch (e) {
            case CONFIG: evidence.emplace_back(pins.static_scoring_config_sha256); break;
            case BOUNDS: evidence.emplace_back(pins.static_animal_scoring_bounds_sha256); break;
            case SELECTOR: evidence.emplace_back(pins.generic_deer_selector_evidence_sha256); break;
            case RACK: evidence.emplace_back(pins.runtime_rack_scale_evidence_sha256); break;
            case CLASS_MAPPING: evidence.emplace_back(pins.animal_class_mapping_artifact_sha256); break;
        }
    }
    // As a string_view the name is compared by content; comparing the raw pointers with == would
    // test addresses.
    const std::string_view name = family.name;
    const char* numeric = name == "vessaline_trophy_measurement_percentile" ? MEASUREMENT_PERCENTILE_NUMERIC_CONTRACT
                          : name == "vessaline_weight_percentile"          ? WEIGHT_PERCENTILE_NUMERIC_CONTRACT
                                                                           : RECONSTRUCTED_NUMERIC_CONTRACT;
    // The client build digest is not part of this document. Supporting another build therefore
    // leaves the contract digests alone, and build checks the client separately.
    return Value(Object{
        {"schema", SCORE_INPUT_CONTRACT_SCHEMA},
        {"scorer_family", family.name},
        {"wire_events", Value(std::move(events))},
        {"source_fields", Value(std::move(fields))},
        {"dispatch", dispatch},
        {"binary32_constants", binary32_constants},
        {"evidence_artifact_sha256", Value(std::move(evidence))},
        {"numeric_contract", numeric},
        {"authority_contract", Value(Object{{"historical_service_equivalent", false},
                                            {"score_authoritative", false},
                                            {"reward_eligible", false}})},
    });
}

// Being noreturn, it lets callers use a pointer or value directly after the check that guards it.
[[noreturn]] void refuse(const char* message) { throw ScoringProvenanceError(message); }
// One fixed message for each way a stored record can fail, so the caller does not learn which
// field was wrong.
[[noreturn]] void invalid() { refuse("score provenance record is invalid"); }

}  // namespace

// Expects a name, a slash and a version such as v1 or v10. The split is at the last slash, so the
// name may contain slashes: a/b/v2 has the name a/b.
bool is_provenance_version(std::string_view text) noexcept {
    const auto slash = text.rfind('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view prefix = text.substr(0, slash);
    const std::string_view suffix = text.substr(slash + 1);
    // The length test has to come first, since the index reads and the substr(2) below rely on two
    // characters being there. A leading zero is refused, so v0 and v01 both fail.
    if (suffix.size() < 2 || suffix[0] != 'v' || suffix[1] < '1' || suffix[1] > '9') return false;
    // Runs zero times for a single digit such as v1. The number of digits has no upper limit.
    for (char c : suffix.substr(2)) {
        if (c < '0' || c > '9') return false;
    }
    // The limit of 128 covers the name only, without the slash and version. Refusing an empty name
    // also protects the read of prefix[0].
    if (prefix.empty() || prefix.size() > 128) return false;
    // Explicit ASCII ranges do not depend on the locale and are well defined for negative char
    // values, unlike the C character functions.
    const auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_alnum(prefix[0])) return false;
    for (char c : prefix) {
        if (!lower_alnum(c) && c != '.' && c != '_' && c != '/' && c != '-') return false;
    }
    return true;
}

// Writes exactly the ten keys that validate_score_projection_provenance_record demands, with the
// same fixed flags, so both must change together. An absent presentation policy becomes null; the
// key itself has to stay because the validator counts it.
json::Value ScoreProjectionProvenance::as_record() const {
    return Value(Object{
        {"schema_version", PROVENANCE_SCHEMA_VERSION},
        {"client_build_sha256", client_build_sha256_},
        {"scorer_family", scorer_family_},
        {"algorithm_version", algorithm_version_},
        {"configuration_input_contract_sha256", contract_sha256_},
        {"presentation_policy_version", presentation_ ? Value(*presentation_) : Value()},
        {"provenance_exact", true},
        {"historical_service_equivalent", false},
        {"score_authoritative", false},
        {"reward_eligible", false},
    });
}

// Checks all seven pins before any contract is built and throws at the first bad one, so no
// registry exists with a malformed digest in its contracts. The pins are copied, and the caller's
// record need not outlive the constructor.
ScoringProvenanceRegistry::ScoringProvenanceRegistry(const ScoringPins& pins) : pins_(pins) {
    if (!is_digest(pins.supported_client_build_sha256)) refuse("supported scoring client digest is invalid");
    if (!is_digest(pins.static_scoring_config_sha256)) refuse("static scoring configuration digest is invalid");
    if (!is_digest(pins.static_animal_scoring_bounds_sha256)) refuse("static animal scoring bounds digest is invalid");
    if (!is_digest(pins.css_scoring_policy_sha256)) refuse("CSS scoring policy digest is invalid");
    if (!is_digest(pins.runtime_rack_scale_evidence_sha256)) refuse("runtime rack-scale evidence digest is invalid");
    if (!is_digest(pins.generic_deer_selector_evidence_sha256)) refuse("generic deer selector evidence digest is invalid");
    if (!is_digest(pins.animal_class_mapping_artifact_sha256)) refuse("animal class mapping digest is invalid");
    // Checks a built-in constant, not operator input: a badly formed policy version stops
    // construction instead of surfacing in issued records.
    if (!is_provenance_version(CONFIRM_KILL_PRESENTATION_POLICY_VERSION)) {
        refuse("score presentation policy version is invalid");
    }
    // The views point at string literals in the static table, so they stay valid without copies.
    std::set<std::string_view> seen;
    for (const Family& family : families()) {
        // With a duplicate name, find would only ever return the first row and the second contract
        // would be unreachable.
        if (!seen.insert(family.name).second) refuse("score provenance families are duplicated");
        Value contract = contract_document(family, pins);
        // Must run before the contract is moved into contracts_ below. Upper case matches the form
        // is_digest requires.
        std::string digest = crypto::sha256_hex(json::to_contract_digest_json(contract), crypto::HexCase::upper);
        if (!is_provenance_version(family.version) || !is_digest(digest)) refuse("score provenance registry is invalid");
        // Descriptor and contract are appended in the same pass, so both vectors share one index.
        // input_contract depends on that pairing.
        descriptors_.push_back({family.name, family.version, std::move(digest)});
        contracts_.push_back(std::move(contract));
    }
}

// Linear search by exact name; returns null for an unknown family. The pointer refers into
// descriptors_ and is valid only as long as the registry.
const ScorerAlgorithmDescriptor* ScoringProvenanceRegistry::find(std::string_view family) const noexcept {
    for (const auto& d : descriptors_) {
        if (d.scorer_family == family) return &d;
    }
    return nullptr;
}

// The throwing form of find: an unknown family is an error here, never a default. The reference
// points into the registry, which input_contract needs.
const ScorerAlgorithmDescriptor& ScoringProvenanceRegistry::scorer_algorithm_descriptor(std::string_view family) const {
    const ScorerAlgorithmDescriptor* d = find(family);
    if (d == nullptr) refuse("scorer family is not versioned");
    return *d;
}

// For a family name that arrives as JSON. A value that is not a string gets its own message before
// the name lookup is tried.
const ScorerAlgorithmDescriptor& ScoringProvenanceRegistry::scorer_algorithm_descriptor(const json::Value& family) const {
    if (!family.is_string()) refuse("scorer family is invalid");
    return scorer_algorithm_descriptor(family.as_string());
}

const json::Value& ScoringProvenanceRegistry::input_contract(std::string_view family) const {
    const ScorerAlgorithmDescriptor& d = scorer_algorithm_descriptor(family);
    // The position of the descriptor in its vector is the index of the contract: the third
    // descriptor gives 2 and so contracts_[2]. This holds only because d refers to the stored
    // element; with a copy the pointer difference would be meaningless.
    return contracts_[static_cast<std::size_t>(&d - descriptors_.data())];
}

// Both ways of obtaining provenance end here, so the rules sit in one place. The strings are taken
// by value and handed on to the result once all comparisons have passed.
ScoreProjectionProvenance ScoringProvenanceRegistry::build(std::string client_build_sha256, std::string scorer_family,
                                                           std::string algorithm_version,
                                                           std::string configuration_input_contract_sha256,
                                                           std::optional<std::string> presentation_policy_version) const {
    if (client_build_sha256 != pins_.supported_client_build_sha256) {
        refuse("score provenance client build is not supported");
    }
    // Throws for an unknown family. The reference belongs to the registry, not to the argument, so
    // moving scorer_family later does not affect it.
    const ScorerAlgorithmDescriptor& d = scorer_algorithm_descriptor(scorer_family);
    // Version and digest must both match the current descriptor. A record made before a contract
    // changed fails on the digest even if its version string is still the same.
    if (algorithm_version != d.algorithm_version ||
        configuration_input_contract_sha256 != d.configuration_input_contract_sha256) {
        refuse("score provenance descriptor is inconsistent");
    }
    // A missing policy is allowed and stays missing in the result; one that is given must be
    // exactly the current version.
    if (presentation_policy_version && *presentation_policy_version != CONFIRM_KILL_PRESENTATION_POLICY_VERSION) {
        refuse("score provenance presentation policy is unsupported");
    }
    return ScoreProjectionProvenance(std::move(client_build_sha256), std::move(scorer_family),
                                     std::move(algorithm_version), std::move(configuration_input_contract_sha256),
                                     std::move(presentation_policy_version));
}

// Issues new provenance from the registry's own values, so the caller chooses only the family and
// whether a presentation policy applies.
ScoreProjectionProvenance ScoringProvenanceRegistry::score_projection_provenance(
    std::string_view family, const std::optional<std::string>& presentation_policy_version) const {
    // Checked ahead of the family lookup, so an unsupported policy is reported first and with this
    // method's own message, although build applies the same rule again.
    if (presentation_policy_version && *presentation_policy_version != CONFIRM_KILL_PRESENTATION_POLICY_VERSION) {
        refuse("presentation policy version is not supported");
    }
    const ScorerAlgorithmDescriptor& d = scorer_algorithm_descriptor(family);
    return build(pins_.supported_client_build_sha256, d.scorer_family, d.algorithm_version,
                 d.configuration_input_contract_sha256, presentation_policy_version);
}

// Reads a stored record back by checking its shape and fixed fields and then passing the rest to
// build. A record is thus accepted only if it fits this registry's current pins and contracts.
ScoreProjectionProvenance ScoringProvenanceRegistry::validate_score_projection_provenance_record(
    const json::Value& record) const {
    static constexpr std::array<std::string_view, 10> KEYS = {
        "schema_version",        "client_build_sha256",        "scorer_family",
        "algorithm_version",     "configuration_input_contract_sha256", "presentation_policy_version",
        "provenance_exact",      "historical_service_equivalent", "score_authoritative",
        "reward_eligible"};
    // The size test together with the loop below proves the key set is exact. An eleventh key
    // fails here, while ten keys with one misspelt fail in the loop.
    if (!record.is_object() || record.as_object().size() != KEYS.size()) invalid();
    for (std::string_view key : KEYS) {
        if (!record.as_object().contains(key)) invalid();
    }
    // Returns a copy of a field that must be a string. The key is known to exist, because the loop
    // above has already run.
    const auto text = [&](std::string_view key) -> std::string {
        const Value& v = record.at(key);
        if (!v.is_string()) invalid();
        return v.as_string();
    };
    // Wants a real JSON boolean with the expected value; a number 1 or the text "true" is refused.
    const auto flag = [&](std::string_view key, bool expected) {
        const Value& v = record.at(key);
        if (!v.is_bool() || v.as_bool() != expected) invalid();
    };
    if (text("schema_version") != PROVENANCE_SCHEMA_VERSION) invalid();
    flag("provenance_exact", true);
    flag("historical_service_equivalent", false);
    flag("score_authoritative", false);
    flag("reward_eligible", false);
    std::optional<std::string> presentation;
    const Value& p = record.at("presentation_policy_version");
    // Null means that no policy was recorded. Anything else must be a string, and build then
    // compares it with the current version.
    if (!p.is_null()) presentation = text("presentation_policy_version");
    // The more specific messages from build are replaced by the uniform one. Exceptions of other
    // types pass through unchanged.
    try {
        return build(text("client_build_sha256"), text("scorer_family"), text("algorithm_version"),
                     text("configuration_input_contract_sha256"), std::move(presentation));
    } catch (const ScoringProvenanceError&) {
        invalid();
    }
}

}  // namespace brackmoor::server::progression
