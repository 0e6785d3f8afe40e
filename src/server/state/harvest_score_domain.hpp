// One row per scored harvest: the kill, the animal, its base species, the
// raw trophy score and CSS as binary32 values, and the score's type and text
// as the client shows them. Display facts only. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json/value.hpp"
#include "server/state/credit_domain_support.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t HARVEST_SCORE_DOMAIN_SCHEMA_VERSION = 1;
inline constexpr std::size_t HARVEST_SCORE_MAX_RECORDS = 200000;
inline constexpr double HARVEST_SCORE_MAX_VALUE = 1e12;

class HarvestScoreDomainError : public InvalidValueError {
public:
    explicit HarvestScoreDomainError(const char* message) : InvalidValueError(message) {}
};

struct HarvestScore {
    std::int64_t kill_id = 0;
    std::int64_t individual = 0;
    std::int64_t base_species_id = 0;
    double raw_score = 0.0;
    double css = 0.0;
    std::optional<std::string_view> score_type{};  // none for "No score"
    std::string_view score_text{};
    std::int64_t at = 0;
};

json::Value empty_harvest_score_domain();
json::Value normalize_harvest_score_domain(const json::Value& value);
// A repeat with all nine fields equal is a replay; any other reuse of the
// operation id or the kill id is refused.
DomainTransition harvest_score_domain_with_record(const json::Value& domain, std::string_view operation_id,
                                                  const HarvestScore& score);

}  // namespace brackmoor::server::state
