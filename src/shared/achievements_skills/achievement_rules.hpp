// The game's achievement definitions, read for what decides progress only
// (identity, value selector, threshold ladder), with pure evaluations of a
// rule against a Statistics/total body. No persistence, no reward: every
// record says so through fixed false authority flags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::server::progression {

// Of the invalid-value kind; fixed sentences only.
class AchievementRuleError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The module's tags, qualified by the module: other progression modules
// have a provenance schema and an algorithm version of their own.
namespace achievement_rules {
inline constexpr std::string_view CATALOGUE_SCHEMA_VERSION = "brackmoor-veltane-achievement-rule-catalogue/v1";
inline constexpr std::string_view PROVENANCE_SCHEMA_VERSION = "brackmoor-veltane-achievement-rule-provenance/v1";
inline constexpr std::string_view RULE_PROJECTION_SCHEMA_VERSION = "brackmoor-veltane-achievement-rule-projection/v1";
inline constexpr std::string_view INPUT_CONTRACT_SCHEMA_VERSION =
    "brackmoor-veltane-achievement-rule-input-contract/v1";
inline constexpr std::string_view ALGORITHM_VERSION = "incremental-dotted-stat-path/v1";
}  // namespace achievement_rules

inline constexpr std::size_t ACHIEVEMENT_DOCUMENT_MAX_BYTES = 524288;
inline constexpr std::size_t ACHIEVEMENT_MAX_DEFINITIONS = 4096;
inline constexpr std::size_t ACHIEVEMENT_MAX_DISPLAY_CHARACTERS = 4096;
inline constexpr std::size_t ACHIEVEMENT_MAX_TITLES = 32;
inline constexpr std::size_t ACHIEVEMENT_MAX_TRIGGERS = 32;
inline constexpr std::size_t ACHIEVEMENT_MAX_SELECTOR_CHARACTERS = 256;
inline constexpr std::size_t ACHIEVEMENT_MAX_COUNTER_ROWS = 4096;
inline constexpr std::size_t SUPPORTED_ACHIEVEMENT_COUNT = 174;

// The four evidence files of the installed game and their lengths.
inline constexpr std::string_view DEFINITIONS_EVIDENCE_NAME = "json_achievements.json";
inline constexpr std::string_view ACHIEVEMENT_SOURCE_EVIDENCE_NAME = "achievement_module.src";
inline constexpr std::string_view CONDITION_SOURCE_EVIDENCE_NAME = "condition_module.src";
inline constexpr std::string_view HUNTER_CONSTANTS_SOURCE_EVIDENCE_NAME = "hunter_constants_module.src";
inline constexpr std::size_t DEFINITIONS_EVIDENCE_LENGTH = 118819;
inline constexpr std::size_t ACHIEVEMENT_SOURCE_EVIDENCE_LENGTH = 5731;
inline constexpr std::size_t CONDITION_SOURCE_EVIDENCE_LENGTH = 5364;
inline constexpr std::size_t HUNTER_CONSTANTS_SOURCE_EVIDENCE_LENGTH = 3260;

enum class AchievementValueFamily : std::uint8_t {
    animal_all,             // "animal.*.ethical_kills"
    animal_species,         // animal.<DEFINE>.ethical_kills
    weapon_all_ammunition,  // weapon.<DEFINE>.*.ethical_kills
    distance_kilometres,    // "distance"
    duration_hours,         // "duration"
    daily_mission_days,     // daily_missions.<EASY|MEDIUM|HARD>.days
};
inline constexpr std::size_t ACHIEVEMENT_VALUE_FAMILY_COUNT = 6;

// "animal_all", ...; AchievementRuleError "achievement family is invalid"
// for a value outside the enumeration.
std::string_view family_name(AchievementValueFamily family);
// Whether the family's selector names a symbol.
bool family_has_symbol(AchievementValueFamily family);

// An upper-case ASCII letter or digit, then upper-case letters, digits or
// underscores; 1 to 64 characters.
bool is_achievement_define(std::string_view text) noexcept;

class AchievementValueSelector {
public:
    // "achievement selector is invalid" unless the symbol is present (and a
    // define) exactly for the families that name one.
    AchievementValueSelector(AchievementValueFamily family, std::optional<std::string> symbol);

    AchievementValueFamily family() const noexcept { return family_; }
    const std::optional<std::string>& symbol() const noexcept { return symbol_; }
    friend bool operator==(const AchievementValueSelector&, const AchievementValueSelector&) = default;

private:
    AchievementValueFamily family_;
    std::optional<std::string> symbol_;
};

class AchievementRule {
public:
    AchievementRule(std::int64_t achievement_id, std::int64_t category_id, std::int64_t group_id,
                    AchievementValueSelector selector, std::vector<std::int64_t> triggers);

    std::int64_t achievement_id() const noexcept { return achievement_id_; }
    std::int64_t category_id() const noexcept { return category_id_; }
    std::int64_t group_id() const noexcept { return group_id_; }
    const AchievementValueSelector& selector() const noexcept { return selector_; }
    const std::vector<std::int64_t>& triggers() const noexcept { return triggers_; }
    friend bool operator==(const AchievementRule&, const AchievementRule&) = default;

private:
    std::int64_t achievement_id_;
    std::int64_t category_id_;
    std::int64_t group_id_;
    AchievementValueSelector selector_;
    std::vector<std::int64_t> triggers_;
};

// The six digests the operator configures (64 upper-case hex digits each):
// the four evidence files, the game executable they belong to (recorded,
// never compared) and the supported rule projection.
struct AchievementRuleEvidence {
    std::string definitions_sha256;
    std::string achievement_source_sha256;
    std::string condition_source_sha256;
    std::string hunter_constants_source_sha256;
    std::string associated_client_executable_sha256;
    std::string supported_rule_projection_sha256;
};

// The canonical description of this module's rules under the evidence, and
// its digest (ACHIEVEMENT_RULE_INPUT_CONTRACT_SHA256 of that evidence).
// "achievement rule evidence configuration is invalid" for a digest that is
// not 64 upper-case hex digits.
json::Value achievement_rule_input_contract(const AchievementRuleEvidence& evidence);
std::string achievement_rule_input_contract_sha256(const AchievementRuleEvidence& evidence);

class AchievementRuleProvenance {
public:
    // "achievement provenance is inconsistent" unless the digest is the
    // input contract digest of the evidence.
    AchievementRuleProvenance(const AchievementRuleEvidence& evidence, std::string_view input_contract_sha256);

    std::string_view schema_version() const noexcept { return achievement_rules::PROVENANCE_SCHEMA_VERSION; }
    const AchievementRuleEvidence& evidence() const noexcept { return evidence_; }
    const std::string& rule_projection_sha256() const noexcept { return evidence_.supported_rule_projection_sha256; }
    const std::string& input_contract_sha256() const noexcept { return input_contract_sha256_; }
    std::string_view algorithm_version() const noexcept { return achievement_rules::ALGORITHM_VERSION; }
    static constexpr bool provenance_exact = true;
    static constexpr bool historical_service_equivalent = false;
    static constexpr bool progression_authoritative = false;
    static constexpr bool reward_eligible = false;
    static constexpr bool steam_sync_eligible = false;
    static constexpr bool persistence_enabled = false;
    // The fifteen fields in their fixed order.
    json::Value as_record() const;

private:
    AchievementRuleEvidence evidence_;
    std::string input_contract_sha256_;
};

// The rule projection digest: upper-case SHA-256 of the canonical ASCII text
// of {"schema", "rules"} over the rules in order.
json::Value achievement_rule_projection(const std::vector<AchievementRule>& rules);
std::string achievement_rule_projection_sha256(const std::vector<AchievementRule>& rules);

class AchievementRuleCatalogue {
public:
    AchievementRuleCatalogue(std::string_view schema_version, std::vector<AchievementRule> rules,
                             AchievementRuleProvenance provenance);

    std::string_view schema_version() const noexcept { return achievement_rules::CATALOGUE_SCHEMA_VERSION; }
    const std::vector<AchievementRule>& rules() const noexcept { return rules_; }
    const AchievementRuleProvenance& provenance() const noexcept { return provenance_; }

private:
    std::vector<AchievementRule> rules_;
    AchievementRuleProvenance provenance_;
};

// Caller-supplied define -> id maps.
class AchievementSymbolTable {
public:
    using Map = std::map<std::string, std::int64_t, std::less<>>;
    // "achievement symbol table is invalid" for more than 4,096 entries, a
    // name that is no define or an id outside 0 to 2^31-1.
    AchievementSymbolTable(Map animal_ids, Map weapon_ids, Map daily_mission_difficulty_ids);

    const Map& animal_ids() const noexcept { return animal_ids_; }
    const Map& weapon_ids() const noexcept { return weapon_ids_; }
    const Map& daily_mission_difficulty_ids() const noexcept { return daily_mission_difficulty_ids_; }

private:
    Map animal_ids_;
    Map weapon_ids_;
    Map daily_mission_difficulty_ids_;
};

struct AchievementThresholdProjection {
    std::int64_t achievement_id = 0;
    std::int64_t value = 0;
    std::vector<std::size_t> reached_trigger_indexes;
    std::vector<std::int64_t> reached_trigger_values;
    static constexpr bool historical_service_equivalent = false;
    static constexpr bool progression_authoritative = false;
    static constexpr bool reward_eligible = false;
    static constexpr bool persistence_enabled = false;
};

// The rules of a definitions document, in document order.
std::vector<AchievementRule> parse_achievement_rule_document(std::string_view raw);

// Evidence name -> bytes: exactly the four evidence files.
using AchievementEvidenceSources = std::map<std::string, std::string, std::less<>>;
AchievementRuleCatalogue load_supported_achievement_rule_catalogue(const AchievementEvidenceSources& evidence_sources,
                                                                   const AchievementRuleEvidence& evidence);

void validate_achievement_symbol_coverage(const AchievementRuleCatalogue& catalogue,
                                          const AchievementSymbolTable& symbols);

// A rule's current value from a Statistics/total body.
std::int64_t evaluate_achievement_value(const AchievementRule& rule, const json::Value& statistics,
                                        const AchievementSymbolTable& symbols);
AchievementThresholdProjection project_achievement_thresholds(const AchievementRule& rule, std::int64_t value);
AchievementThresholdProjection evaluate_achievement_rule(const AchievementRule& rule, const json::Value& statistics,
                                                         const AchievementSymbolTable& symbols);

}  // namespace brackmoor::server::progression
