/*
 * Renders a score the way the client shows it and refuses evidence it cannot vouch for. The two
 * format functions share one number path: check the separator, narrow to binary32, print with
 * fixed decimals, then swap in the separator. The projector first cross-checks the lifecycle
 * against the raw-score reconstruction, then decodes the wire score type, looks for a matching row
 * in the support table, and finally joins the caller's score text with a CSS suffix. Malformed or
 * contradictory input raises the invalid error, while well-formed input without a proven policy
 * raises the unsupported one.
 */
#include "server/progression/score_presentation.hpp"

#include <cmath>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace brackmoor::server::progression {

namespace {

using json::Value;

constexpr std::int64_t I32_MAX = 2147483647LL;

[[noreturn]] void invalid(const std::string& sentence) { throw InvalidScorePresentationError(sentence); }
[[noreturn]] void unsupported(const char* sentence) { throw UnsupportedScorePresentationError(sentence); }

// Lengths are in code points, not bytes, and both bounds are inclusive. Text whose code points
// cannot be counted, or that the printable test refuses with an error, is treated as not
// printable.
bool printable_within(const std::string& s, std::size_t min_length, std::size_t max_length) {
    const auto count = utf8::code_point_count(s);
    if (!count || *count < min_length || *count > max_length) return false;
    try {
        return text::is_printable(s);
    } catch (const text::TextError&) {
        return false;
    }
}

void check_separator(std::string_view separator) {
    const auto count = utf8::code_point_count(separator);
    // The count is tested first, so the decoding below runs on exactly one code point.
    bool ok = count && *count == 1 && printable_within(std::string(separator), 1, 1);
    if (ok) {
        std::size_t pos = 0;
        // The fallback is a space, which the whitespace test then rejects, so a failed decode ends
        // as an invalid separator. Digits and signs are refused because they would read as part of
        // the number.
        const char32_t cp = utf8::decode(separator, pos).value_or(U' ');
        ok = !text::is_whitespace(cp) && !text::is_decimal_or_digit(cp) && cp != U'+' && cp != U'-';
    }
    if (!ok) invalid("decimal separator is invalid");
}

// The number narrowed to binary32 in fixed notation with `places` decimals.
std::string fixed_binary32(const Value& number, int places, std::string_view separator, const char* label) {
    // The separator is checked before the number, so when both are bad the separator is the one
    // reported.
    check_separator(separator);
    double value = 0.0;
    if (number.is_double()) value = number.as_double();
    else if (number.is_int64()) value = static_cast<double>(number.as_int64());
    else if (number.is_big_integer()) value = std::stod(number.integer_text());
    else invalid(std::string(label) + " is invalid");
    double narrowed = 0.0;
    try {
        // Narrowing comes before formatting because it can change the printed digits: 123456.789
        // becomes 123456.7890625 in binary32 and prints as "123456.7891" with four decimals, where
        // the unrounded double would give "123456.7890".
        narrowed = numbers::round_to_binary32(value);
    } catch (const numbers::NumberError&) {
        invalid(std::string(label) + " is invalid");
    }
    std::string out = numbers::fixed_text(narrowed, places);
    const auto point = out.find('.');
    // The separator may take several bytes in UTF-8, so the point is replaced by a string rather
    // than overwritten in place.
    if (point != std::string::npos) out.replace(point, 1, separator);
    return out;
}

std::string css_suffix(const Value& css, std::string_view separator) {
    // The literal before the number is seven characters long, and the projector relies on that
    // length to cut the bare number out again. Change both together.
    return ". CSS: " + fixed_binary32(css, 1, separator, "score presentation number");
}

}  // namespace

const char* wire_name(ClientScoreType type) noexcept {
    switch (type) {
        case ClientScoreType::REGULAR: return "regular";
        case ClientScoreType::WEIGHT: return "weight";
        case ClientScoreType::TUSK: return "tusk";
        case ClientScoreType::AIR: return "air";
        case ClientScoreType::GROUND: return "ground";
        case ClientScoreType::POLAR_BEAR_SPECIAL: return "polar_bear_special";
    }
    // Reached when the enum holds a value outside its named members, which a cast can produce.
    return "regular";
}

// The reverse of decode_client_score_type, except that decoding "S" also depends on the species.
std::optional<std::string> wire_score_type_of(ClientScoreType type) {
    switch (type) {
        case ClientScoreType::REGULAR: return std::nullopt;
        case ClientScoreType::WEIGHT: return "W";
        case ClientScoreType::TUSK: return "T";
        case ClientScoreType::AIR: return "A";
        case ClientScoreType::GROUND: return "G";
        case ClientScoreType::POLAR_BEAR_SPECIAL: return "S";
    }
    return std::nullopt;
}

// The provenance is looked up in the registry once, for this family and the confirm-kill policy
// version, and stored as a member; the registry itself is not kept.
ClientScorePresentationProjection::ClientScorePresentationProjection(std::int64_t base_species_id,
                                                                     LifecycleRawScoreFamily family,
                                                                     ClientScoreType client_score_type,
                                                                     std::string display_text, std::string css_text,
                                                                     const ScoringProvenanceRegistry& registry)
    : base_species_id_(base_species_id),
      family_(family),
      client_score_type_(client_score_type),
      display_text_(std::move(display_text)),
      css_text_(std::move(css_text)),
      provenance_(registry.score_projection_provenance(wire_name(family), CONFIRM_KILL_PRESENTATION_POLICY_VERSION)) {}

ClientScoreType decode_client_score_type(const Value& wire_score_type, std::int64_t base_species_id) {
    // The species is checked even when the score type is null and would not need it.
    if (base_species_id < 0 || base_species_id > I32_MAX) invalid("base species ID is invalid");
    if (wire_score_type.is_null()) return ClientScoreType::REGULAR;
    if (!wire_score_type.is_string()) invalid("score type is invalid");
    const std::string& s = wire_score_type.as_string();
    const auto count = utf8::code_point_count(s);
    // Separates malformed from unknown types: an empty string or "WW" is invalid here, while a
    // single unknown character such as "X" passes on and ends as unsupported.
    if (!count || *count != 1) invalid("score type is invalid");
    if (s == "W") return ClientScoreType::WEIGHT;
    if (s == "T") return ClientScoreType::TUSK;
    if (s == "A") return ClientScoreType::AIR;
    if (s == "G") return ClientScoreType::GROUND;
    if (s == "S") {
        // "S" is the one letter whose meaning depends on the species; with any species other than
        // 30 it is unsupported, not invalid.
        if (base_species_id == 30) return ClientScoreType::POLAR_BEAR_SPECIAL;
        unsupported("the special score type is guarded to Polar Bear by the client");
    }
    unsupported("score type is not supported");
}

std::string format_native_trophy_score(const Value& localized_prefix, const Value& raw_score,
                                       std::string_view decimal_separator) {
    // The prefix must be a string but may be empty; null is refused. It is checked before the
    // separator and the number.
    if (!localized_prefix.is_string() ||
        !printable_within(localized_prefix.as_string(), 0, MAX_LOCALIZED_PREFIX_LENGTH)) {
        invalid("localized score prefix is invalid");
    }
    return localized_prefix.as_string() + fixed_binary32(raw_score, 4, decimal_separator, "score presentation number");
}

std::string format_confirm_kill_css_suffix(const Value& css, std::string_view decimal_separator) {
    return css_suffix(css, decimal_separator);
}

ClientScorePresentationProjection project_supported_base_score_presentation(
    const ScoringLifecycleCorrelation& lifecycle, const LifecycleRawScoreReconstruction& reconstruction,
    const Value& score_text, const Value& wire_score_type, const Value& css, std::string_view decimal_separator,
    const ScoringProvenanceRegistry& registry) {
    const ScoreProjectionProvenance& provenance = reconstruction.provenance();
    // Accepts a correlated base-branch lifecycle with a quantised reconstruction whose provenance
    // equals the registry's entry for that family. Evidence claiming to be authoritative or reward
    // eligible is refused as well, since a presentation must not carry such a claim forward.
    if (lifecycle.selector_branch != Event3ScoringBranch::BASE || !lifecycle.lifecycle_correlated() ||
        lifecycle.score_authoritative() || lifecycle.reward_eligible() || reconstruction.authoritative() ||
        reconstruction.reward_eligible() || !reconstruction.quantized() ||
        provenance != registry.score_projection_provenance(wire_name(reconstruction.family())) ||
        provenance.score_authoritative() || provenance.reward_eligible()) {
        invalid("score lifecycle evidence is inconsistent");
    }
    if (lifecycle.base_species_id != reconstruction.base_species_id() || lifecycle.family != reconstruction.family()) {
        invalid("score lifecycle and raw reconstruction do not match");
    }
    // The list is derived again from the requirement, so a lifecycle whose two fields disagree is
    // caught.
    if (lifecycle.required_event_ids != required_event_ids(lifecycle.evidence_requirement)) {
        invalid("required scoring events are inconsistent");
    }
    if (lifecycle.evidence_requirement == ScoringEvidenceRequirement::EVENT7_AND_EVENT22 && !lifecycle.event22_present) {
        invalid("required event 22 is missing");
    }
    // At least one animal hit is required, while world hits and pending shots may be zero.
    if (lifecycle.animal_hit_count < 1 || lifecycle.world_hit_count < 0 || lifecycle.pending_shot_count < 0) {
        invalid("scoring event counts are invalid");
    }
    if (!score_text.is_string() || !printable_within(score_text.as_string(), 1, MAX_SCORE_TEXT_LENGTH)) {
        invalid("score text is invalid");
    }
    const ClientScoreType decoded = decode_client_score_type(wire_score_type, lifecycle.base_species_id);
    // The decoded type is null or a one-character text.
    const auto same_wire = [&](const std::optional<std::string_view>& row_type) {
        // A row without a type matches a null wire value and nothing else; an empty string does
        // not count as null.
        if (!row_type) return wire_score_type.is_null();
        return wire_score_type.is_string() && wire_score_type.as_string() == *row_type;
    };
    const BaseScorePresentationSupport* row = nullptr;
    // Five fields must agree, and an empty animal class matches only another empty one. Species 51
    // therefore needs class 4 and "A", while species 8 with "W" decodes correctly but finds no row
    // and is unsupported.
    for (const auto& candidate : BASE_SCORE_PRESENTATION_SUPPORT) {
        if (candidate.base_species_id == lifecycle.base_species_id && candidate.family == lifecycle.family &&
            candidate.inferred_animal_class == lifecycle.inferred_animal_class && same_wire(candidate.wire_score_type) &&
            candidate.client_score_type == decoded) {
            row = &candidate;
            break;
        }
    }
    if (row == nullptr) unsupported("score type and text policy is not proven for this base lifecycle");
    // The class in the row was inferred from event shape, so the reconstruction's own class must
    // confirm it. Rows without a class skip this test.
    if (row->inferred_animal_class && reconstruction.animal_class() != *row->inferred_animal_class) {
        invalid("raw-score animal class conflicts with presentation evidence");
    }
    double narrowed = 0.0;
    try {
        narrowed = numbers::round_to_binary32(reconstruction.raw_score());
    } catch (const numbers::NumberError&) {
        invalid("raw score is invalid");
    }
    // The test is made on the narrowed value, so a tiny positive score that becomes zero in
    // binary32 is refused too. Writing it as a negation also catches NaN, for which every
    // comparison is false.
    if (!(narrowed > 0.0)) unsupported("non-positive and disqualified result policy is not projected");
    const std::string suffix = css_suffix(css, decimal_separator);
    // The raw score acts as a gate and is not printed; the display uses the caller's score text
    // unchanged. With CSS 2.5 and a comma separator, the suffix is ". CSS: 2,5" and substr(7)
    // leaves "2,5".
    return ClientScorePresentationProjection(row->base_species_id, row->family, row->client_score_type,
                                             score_text.as_string() + suffix, suffix.substr(7), registry);
}

}  // namespace brackmoor::server::progression
