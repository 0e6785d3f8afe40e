// Statistics read models: the Statistics/total body and the counters of the
// connect document's inner `user_stats` aggregate, projected from an
// account's statistics and collectables snapshots. Pure functions.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "common/json/value.hpp"

namespace brackmoor::server::progression {

// Of the invalid-value kind; a bad snapshot carries the domain's sentence.
class StatisticsOverlayError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// {"data":{"animal":{},"collectables":{},"daily_missions":{},"weapon":{}},
//  "distance":0,"duration":0}: what an account with nothing recorded reads.
extern const json::Value STATISTICS_EMPTY_BODY;

json::Value build_animal_stats(const json::Value& statistics_state);
json::Value build_weapon_stats(const json::Value& statistics_state);
// (distance, duration); (0, 0) without totals.
std::pair<std::int64_t, std::int64_t> build_total_aggregates(const json::Value& statistics_state);

// The Statistics/total body; `collectables_state` may be null.
json::Value project_statistics_total_read(const json::Value& statistics_state,
                                          const json::Value* collectables_state = nullptr);

// Writes the inner aggregate's `animal`, `weapon` and (with a collectables
// state) `collectables`; nothing else. Nothing is written on a failure.
void apply_statistics_to_connect(json::Value& payload, const json::Value& statistics_state,
                                 const json::Value* collectables_state = nullptr);

}  // namespace brackmoor::server::progression
