// Provenance of every score projected from client evidence: the supported
// client build, the scorer family, its algorithm version and the digest of
// its input contract, with fixed markers that the score is neither
// authoritative, nor equivalent to the retired service, nor reward-eligible.
// The registry of the 22 families is built once from the operator's pins.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "server/progression/scoring_pins.hpp"

namespace brackmoor::server::progression {

class ScoringProvenanceError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

inline constexpr const char* PROVENANCE_SCHEMA_VERSION = "brackmoor-veltane-score-provenance/v1";
inline constexpr const char* CONFIRM_KILL_PRESENTATION_POLICY_VERSION = "confirm-kill-update6-opaque-text/v1";
inline constexpr const char* SCORE_INPUT_CONTRACT_SCHEMA = "brackmoor-veltane-score-input-contract/v1";

struct ScorerAlgorithmDescriptor {
    std::string scorer_family;
    std::string algorithm_version;
    std::string configuration_input_contract_sha256;
    bool operator==(const ScorerAlgorithmDescriptor&) const = default;
};

class ScoringProvenanceRegistry;

class ScoreProjectionProvenance {
public:
    const std::string& client_build_sha256() const noexcept { return client_build_sha256_; }
    const std::string& scorer_family() const noexcept { return scorer_family_; }
    const std::string& algorithm_version() const noexcept { return algorithm_version_; }
    const std::string& configuration_input_contract_sha256() const noexcept { return contract_sha256_; }
    const std::optional<std::string>& presentation_policy_version() const noexcept { return presentation_; }
    static constexpr const char* schema_version() noexcept { return PROVENANCE_SCHEMA_VERSION; }
    static constexpr bool provenance_exact() noexcept { return true; }
    static constexpr bool historical_service_equivalent() noexcept { return false; }
    static constexpr bool score_authoritative() noexcept { return false; }
    static constexpr bool reward_eligible() noexcept { return false; }

    // The ten-key persistence record, in its fixed member order.
    json::Value as_record() const;

    bool operator==(const ScoreProjectionProvenance&) const = default;

private:
    friend class ScoringProvenanceRegistry;
    ScoreProjectionProvenance(std::string client_build, std::string family, std::string version, std::string contract,
                              std::optional<std::string> presentation)
        : client_build_sha256_(std::move(client_build)),
          scorer_family_(std::move(family)),
          algorithm_version_(std::move(version)),
          contract_sha256_(std::move(contract)),
          presentation_(std::move(presentation)) {}

    std::string client_build_sha256_;
    std::string scorer_family_;
    std::string algorithm_version_;
    std::string contract_sha256_;
    std::optional<std::string> presentation_;
};

class ScoringProvenanceRegistry {
public:
    // Runs the self-check of the pins and the registry and computes every
    // family's contract digest; ScoringProvenanceError with its fixed
    // sentence otherwise.
    explicit ScoringProvenanceRegistry(const ScoringPins& pins);

    // One per family, in registry order.
    const std::vector<ScorerAlgorithmDescriptor>& descriptors() const noexcept { return descriptors_; }
    // "scorer family is invalid" for a non-text value, "scorer family is not
    // versioned" for an unregistered one.
    const ScorerAlgorithmDescriptor& scorer_algorithm_descriptor(std::string_view family) const;
    const ScorerAlgorithmDescriptor& scorer_algorithm_descriptor(const json::Value& family) const;
    const ScorerAlgorithmDescriptor& scorer_algorithm_descriptor(const std::string& family) const {
        return scorer_algorithm_descriptor(std::string_view(family));
    }
    const ScorerAlgorithmDescriptor& scorer_algorithm_descriptor(const char* family) const {
        return scorer_algorithm_descriptor(std::string_view(family));
    }
    // The family's input contract document (its digest is the descriptor's).
    const json::Value& input_contract(std::string_view family) const;

    ScoreProjectionProvenance score_projection_provenance(
        std::string_view family, const std::optional<std::string>& presentation_policy_version = std::nullopt) const;
    // The provenance a record describes, or "score provenance record is invalid".
    ScoreProjectionProvenance validate_score_projection_provenance_record(const json::Value& record) const;

    // Builds a provenance from its five variable fields with every check.
    ScoreProjectionProvenance build(std::string client_build_sha256, std::string scorer_family,
                                    std::string algorithm_version, std::string configuration_input_contract_sha256,
                                    std::optional<std::string> presentation_policy_version) const;

    const ScoringPins& pins() const noexcept { return pins_; }

private:
    const ScorerAlgorithmDescriptor* find(std::string_view family) const noexcept;

    ScoringPins pins_;
    std::vector<ScorerAlgorithmDescriptor> descriptors_;
    std::vector<json::Value> contracts_;
};

// The version form: ^[a-z0-9][a-z0-9._/-]{0,127}/v[1-9][0-9]*$
bool is_provenance_version(std::string_view text) noexcept;

}  // namespace brackmoor::server::progression
