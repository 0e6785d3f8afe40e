// Collectible finds of an account: the newest pickups with their evidence,
// keyed by game session and spawn id, and lifetime aggregates per type that
// dropping an old record never reduces. Pure functions of plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t COLLECTABLES_DOMAIN_SCHEMA_VERSION = 1;
inline constexpr std::size_t COLLECTABLES_MAX_RECORDS = 4096;
inline constexpr std::size_t COLLECTABLES_MAX_TYPES = 10000;
inline constexpr double COLLECTABLES_MAX_MEASUREMENT = 1000000000.0;
inline constexpr double COLLECTABLES_MAX_SUM = 1e18;

class CollectablesDomainError : public InvalidValueError {
public:
    explicit CollectablesDomainError(const char* message) : InvalidValueError(message) {}
};

// One parsed pickup as the heartbeat hands it over.
struct CollectablePickup {
    std::string_view session_fingerprint{};
    std::int64_t collectable_id = 0;
    std::int64_t type_id = 0;
    std::string_view category{};
    double measurement = 0.0;
    std::string_view display{};
    std::int64_t collected_at = 0;
    std::optional<std::int64_t> species_id{};  // sheds only
    std::optional<bool> double_antler{};     // sheds only
};

struct CollectableTransition {
    json::Value domain;
    json::Value record;  // the new record, or the stored one on a replay
    bool created = false;
};

json::Value empty_collectables_domain();
json::Value normalize_collectables_domain(const json::Value& value);
CollectableTransition collectables_domain_with_record(const json::Value& domain, std::string_view operation_id,
                                                      const CollectablePickup& pickup);
// The lifetime aggregates: type id text to collected, max, sum and max_id.
json::Value collectable_statistics(const json::Value& domain);

}  // namespace brackmoor::server::state
