// Fractional skill progress of an account: weapon skill per weapon item id,
// spotting and tracking skill per species. The domain adds the increment it
// is given, once per operation id. Pure functions of plain values.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "server/state/credit_domain_support.hpp"
#include "server/state/errors.hpp"
#include "shared/gameplay_records/skills_record.hpp"

namespace brackmoor::server::state {

// The stored form and its bounds: shared/gameplay_records/skills_record.hpp.
inline constexpr double WEAPON_SKILL_PER_SHOT_FIRED = 0.03;
inline constexpr double WEAPON_SKILL_PER_HIT = 0.015;
inline constexpr double SPOTTING_SKILL_PER_SPOT = 0.027;
inline constexpr double TRACKING_SKILL_PER_TRACK = 0.024;
inline constexpr std::size_t SKILLS_RETAINED_OPERATIONS = 4000;
inline constexpr std::size_t SKILLS_MAX_FANOUT = 256;
inline constexpr double SKILLS_MAX_INCREMENT = 1000000.0;

class SkillsDomainError : public InvalidValueError {
public:
    explicit SkillsDomainError(const char* message) : InvalidValueError(message) {}
};

json::Value empty_skills_domain();
// The stored form's reader, refusing with SkillsDomainError.
json::Value normalize_skills_domain(const json::Value& value);

// Adds the whole increment to each of the weapon's variant keys.
DomainTransition skills_domain_with_weapon_progress(const json::Value& domain, std::string_view operation_id,
                                                    std::span<const std::int64_t> variant_ids, double increment);
DomainTransition skills_domain_with_spotting_progress(const json::Value& domain, std::string_view operation_id,
                                                      std::int64_t species_id,
                                                      double increment = SPOTTING_SKILL_PER_SPOT);
DomainTransition skills_domain_with_tracking_progress(const json::Value& domain, std::string_view operation_id,
                                                      std::int64_t species_id,
                                                      double increment = TRACKING_SKILL_PER_TRACK);
// One credit of a batch: the weapon branch adds to each of the weapon's
// variant ids, a species branch to its one species id.
enum class SkillBranch { weapon, spotting, tracking };
struct SkillCredit {
    SkillBranch branch = SkillBranch::weapon;
    std::string operation_id;
    std::vector<std::int64_t> ids;
    double increment = 0.0;
};
struct SkillCreditOutcome : CreditOutcome {
    // The species' value before and after the credit (species branches).
    double before = 0.0;
    double after = 0.0;
};
struct SkillsCreditsTransition {
    json::Value domain;
    bool changed = false;
    std::vector<SkillCreditOutcome> outcomes;  // one per credit, in order
};

// The credits applied one after another, exactly as the single transitions
// would apply them, over one working copy: a heartbeat's thousands of
// credits cost one pass over the ledger instead of one each. A refused
// credit skips only itself.
SkillsCreditsTransition skills_domain_with_credits(const json::Value& domain, std::span<const SkillCredit> credits);
// The same over a domain already in normal form, as the state stores it:
// `domain` is left null when nothing changed.
SkillsCreditsTransition skills_normal_domain_with_credits(const json::Value& normal,
                                                          std::span<const SkillCredit> credits);
// The same without copying the ledger, for a state that changes its stored
// domain in place: a changed `domain` holds an empty "appliedOps", and
// `roll` says how the stored ledger moves.
SkillsCreditsTransition skills_normal_domain_with_credits_rolled(const json::Value& normal,
                                                                 std::span<const SkillCredit> credits,
                                                                 detail::LedgerRoll& roll);

// A boolean is no increment.
template <std::same_as<bool> B>
DomainTransition skills_domain_with_weapon_progress(const json::Value&, std::string_view, std::span<const std::int64_t>,
                                                    B) = delete;
template <std::same_as<bool> B>
DomainTransition skills_domain_with_spotting_progress(const json::Value&, std::string_view, std::int64_t, B) = delete;
template <std::same_as<bool> B>
DomainTransition skills_domain_with_tracking_progress(const json::Value&, std::string_view, std::int64_t, B) = delete;

}  // namespace brackmoor::server::state
