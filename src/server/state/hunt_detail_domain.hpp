// Per kill, the facts of the shot sequence: when the harvest was confirmed,
// its harvest value, trophy integrity and wound time, and the hits in the
// order they landed. One row per kill, written once, never changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t HUNT_DETAIL_DOMAIN_SCHEMA_VERSION = 1;
inline constexpr std::size_t HUNT_DETAIL_MAX_RECORDS = 200000;
inline constexpr std::size_t HUNT_DETAIL_MAX_HITS = 64;

class HuntDetailDomainError : public InvalidValueError {
public:
    explicit HuntDetailDomainError(const char* message) : InvalidValueError(message) {}
};

struct HuntDetailHit {
    std::int64_t distance = 0;  // centimetres
    std::int64_t weapon_id = 0;
    std::int64_t organ = 0;
    std::int64_t ammo_id = 0;
};

// The six row values besides the operation id.
struct HuntDetailRecord {
    std::int64_t kill_id = 0;
    std::int64_t confirmed_at = 0;  // whole seconds since the epoch
    double harvest_value = 0;
    double trophy_integrity = 0;
    double wound_time = 0;
    std::vector<HuntDetailHit> hits;
};

struct HuntDetailChange {
    json::Value domain;
    bool changed = false;
};

json::Value empty_hunt_detail_domain();
json::Value normalize_hunt_detail_domain(const json::Value& value);
// The same, checking the given value in place (no copy of its rows).
json::Value normalize_hunt_detail_domain(json::Value&& value);
// An identical replay of the operation changes nothing; any difference, or
// a second operation for the kill, is refused.
HuntDetailChange hunt_detail_domain_with_record(json::Value domain, const std::string& operation_id,
                                                const HuntDetailRecord& record);

}  // namespace brackmoor::server::state
