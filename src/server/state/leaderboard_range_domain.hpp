// Per harvested animal, the range of the killing shot, so the website can
// rank the longest shot per species. Rows are only appended, one per kill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::state {

namespace leaderboard_range_domain {
inline constexpr std::int64_t SCHEMA_VERSION = 1;
inline constexpr std::size_t MAX_RECORDS = 200000;
}  // namespace leaderboard_range_domain

class LeaderboardRangeDomainError : public InvalidValueError {
public:
    explicit LeaderboardRangeDomainError(const char* message) : InvalidValueError(message) {}
};

struct LeaderboardRangeChange {
    json::Value domain;
    bool changed = false;
};

json::Value empty_leaderboard_range_domain();
json::Value normalize_leaderboard_range_domain(const json::Value& value);
// The same, checking the given value in place (no copy of its rows).
json::Value normalize_leaderboard_range_domain(json::Value&& value);
LeaderboardRangeChange leaderboard_range_domain_with_record(json::Value domain, const std::string& operation_id,
                                                            std::int64_t kill_id, std::int64_t base_species_id,
                                                            std::int64_t distance_cm, std::int64_t at);

}  // namespace brackmoor::server::state
