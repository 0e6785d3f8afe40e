// The client's score types and number formatting, the table of the two
// species whose harvest presentation is proven on the wire, and a projector
// that renders an issued result the way the client shows it. No request path
// calls the formatting or the projector.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "server/progression/lifecycle_raw_score.hpp"
#include "server/progression/scoring_lifecycle.hpp"
#include "server/progression/scoring_provenance.hpp"

namespace brackmoor::server::progression {

enum class ClientScoreType : std::uint8_t { REGULAR, WEIGHT, TUSK, AIR, GROUND, POLAR_BEAR_SPECIAL };
// "regular", "weight", "tusk", "air", "ground", "polar_bear_special".
const char* wire_name(ClientScoreType type) noexcept;
// The wire value: none for REGULAR, else "W", "T", "A", "G", "S".
std::optional<std::string> wire_score_type_of(ClientScoreType type);

class ScorePresentationError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};
// Malformed, non-finite or inconsistent evidence.
class InvalidScorePresentationError : public ScorePresentationError {
public:
    using ScorePresentationError::ScorePresentationError;
};
// The client behaviour exists, but no service policy for it is proven.
class UnsupportedScorePresentationError : public ScorePresentationError {
public:
    using ScorePresentationError::ScorePresentationError;
};

struct BaseScorePresentationSupport {
    std::int64_t base_species_id;
    LifecycleRawScoreFamily family;
    std::optional<std::int64_t> inferred_animal_class;
    std::optional<std::string_view> wire_score_type;
    ClientScoreType client_score_type;
};

// Moose (8, null type) and Snow Goose (51, "A").
inline constexpr std::array<BaseScorePresentationSupport, 2> BASE_SCORE_PRESENTATION_SUPPORT = {{
    {8, LifecycleRawScoreFamily::MOOSE_RACK, std::nullopt, std::nullopt, ClientScoreType::REGULAR},
    {51, LifecycleRawScoreFamily::WEIGHT_GRAMS, 4, "A", ClientScoreType::AIR},
}};

inline constexpr std::size_t MAX_SCORE_TEXT_LENGTH = 256;
inline constexpr std::size_t MAX_LOCALIZED_PREFIX_LENGTH = 128;

class ClientScorePresentationProjection {
public:
    ClientScorePresentationProjection(std::int64_t base_species_id, LifecycleRawScoreFamily family,
                                      ClientScoreType client_score_type, std::string display_text,
                                      std::string css_text, const ScoringProvenanceRegistry& registry);

    std::int64_t base_species_id() const noexcept { return base_species_id_; }
    LifecycleRawScoreFamily family() const noexcept { return family_; }
    ClientScoreType client_score_type() const noexcept { return client_score_type_; }
    const std::string& display_text() const noexcept { return display_text_; }
    const std::string& css_text() const noexcept { return css_text_; }
    const ScoreProjectionProvenance& provenance() const noexcept { return provenance_; }
    static constexpr const char* source() noexcept { return "opaque_update6_score_text"; }
    static constexpr bool exact_client_projection() noexcept { return true; }
    static constexpr bool server_policy_complete() noexcept { return false; }
    static constexpr bool application_response_eligible() noexcept { return false; }
    static constexpr bool reward_eligible() noexcept { return false; }

private:
    std::int64_t base_species_id_;
    LifecycleRawScoreFamily family_;
    ClientScoreType client_score_type_;
    std::string display_text_;
    std::string css_text_;
    ScoreProjectionProvenance provenance_;
};

ClientScoreType decode_client_score_type(const json::Value& wire_score_type, std::int64_t base_species_id);

// The prefix and the raw score narrowed to binary32, four decimals.
std::string format_native_trophy_score(const json::Value& localized_prefix, const json::Value& raw_score,
                                       std::string_view decimal_separator);
// ". CSS: " and the CSS narrowed to binary32, one decimal.
std::string format_confirm_kill_css_suffix(const json::Value& css, std::string_view decimal_separator);

ClientScorePresentationProjection project_supported_base_score_presentation(
    const ScoringLifecycleCorrelation& lifecycle, const LifecycleRawScoreReconstruction& reconstruction,
    const json::Value& score_text, const json::Value& wire_score_type, const json::Value& css,
    std::string_view decimal_separator, const ScoringProvenanceRegistry& registry);

}  // namespace brackmoor::server::progression
