// Achievement progress of an account: the all-animals harvest count, the
// per-weapon and per-species counters, the thresholds crossed and the
// rolling ledger of credited operations. Pure functions of plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/json/value.hpp"
#include "server/state/credit_domain_support.hpp"
#include "server/state/errors.hpp"
#include "shared/gameplay_records/progression_record.hpp"

namespace brackmoor::server::state {

// The stored form and its bounds: shared/gameplay_records/progression_record.hpp.
inline constexpr std::size_t PROGRESSION_RETAINED_OPERATIONS = 4000;
inline constexpr std::size_t PROGRESSION_MAX_THRESHOLDS = 32;

class ProgressionDomainError : public InvalidValueError {
public:
    explicit ProgressionDomainError(const char* message) : InvalidValueError(message) {}
};

json::Value empty_progression_domain();
// The stored form's reader, refusing with ProgressionDomainError.
json::Value normalize_progression_domain(const json::Value& value);

// Counts one harvest toward `harvestCount` and unlocks every threshold the
// new count reaches that is not yet unlocked for the achievement.
DomainTransition progression_domain_with_ethical_harvest(const json::Value& domain, std::string_view operation_id,
                                                         std::span<const std::int64_t> thresholds, std::int64_t reward,
                                                         std::int64_t at, const AchievementIds& ids = {});

// Counts one harvest toward the achievement's own counter; `reached` (the
// species' ethical kills) lifts the counter when it is larger.
DomainTransition progression_domain_with_symbol_ethical_harvest(const json::Value& domain, std::string_view operation_id,
                                                                std::span<const std::int64_t> thresholds,
                                                                std::int64_t reward, std::int64_t at,
                                                                const AchievementIds& ids,
                                                                std::optional<std::int64_t> reached = std::nullopt);

}  // namespace brackmoor::server::state
