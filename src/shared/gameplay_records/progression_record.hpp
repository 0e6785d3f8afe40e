// The progression domain as stored in the gameplay document: the
// all-animals harvest count, the per-symbol counters, the thresholds
// crossed and the rolling ledger of credited operations. Its normal form is
// read by the service's transitions and by both programs' achievement rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/json/value.hpp"
#include "shared/gameplay_records/record_checks.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t PROGRESSION_DOMAIN_SCHEMA_VERSION = 1;
inline constexpr std::size_t PROGRESSION_MAX_OPERATIONS = 20000;
inline constexpr std::size_t PROGRESSION_MAX_UNLOCKS = 20000;
inline constexpr std::size_t PROGRESSION_MAX_SYMBOL_COUNTERS = 4096;

// The ids stored with the unlock rows a credit appends.
struct AchievementIds {
    std::int64_t achievement_id = 0;
    std::int64_t category_id = 0;
    std::int64_t group_id = 0;
};

// The stored domain in normal form; a value out of shape is refused through
// `refuse` with its sentence.
json::Value normal_progression_record(const json::Value& value, detail::Refuse refuse);

namespace detail {
// One unlock row, keys in stored order.
json::Value progression_unlock_row(std::int64_t id, std::int64_t category, std::int64_t group, std::int64_t threshold,
                                   std::int64_t value, std::int64_t at, std::int64_t reward);
}  // namespace detail

}  // namespace brackmoor::server::state
