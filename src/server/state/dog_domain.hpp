// The latest reported state of each purchased hunting dog, keyed by its
// inventory GUID. Reports are absolute and repeated by the client, so the
// stamina time stamp orders them: a replay or an older report changes
// nothing and is no error. Ownership is the callers' business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"
#include "server/state/purchase_limits.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t DOG_CLIENT_TYPE = 25;
inline constexpr std::int64_t DOGS_DOMAIN_SCHEMA_VERSION = 1;
inline constexpr std::size_t DOGS_MAX_ITEMS = PURCHASES_MAX_GRANTS;
inline constexpr std::size_t DOG_NAME_MAX_CHARACTERS = 64;
inline constexpr std::int64_t DOG_MAX_GUID = 2147483647;

class DogDomainError : public InvalidValueError {
public:
    explicit DogDomainError(const char* message) : InvalidValueError(message) {}
};

// One validated event-23 report, not yet bound to the account's purchases.
class DogHeartbeatReport {
public:
    // Validates both: GUID 1..2,147,483,647 and stored dog metadata.
    DogHeartbeatReport(std::int64_t guid, const json::Value& metadata);
    std::int64_t guid() const noexcept { return guid_; }
    const json::Value& metadata() const noexcept { return metadata_; }

private:
    std::int64_t guid_;
    json::Value metadata_;
};

struct DogsDomainChange {
    json::Value domain;
    bool changed = false;
};

json::Value empty_dogs_domain();
// Canonical decimal text of 1..2,147,483,647 (a JSON string, never a number).
std::int64_t parse_dog_guid(const json::Value& text);
// An object carrying a `dog_name` key, even a malformed one.
bool is_dog_metadata_shape(const json::Value& value) noexcept;
DogHeartbeatReport validate_dog_heartbeat_event(const json::Value& event);
json::Value normalize_dogs_domain(const json::Value& value);
std::map<std::int64_t, json::Value> dogs_metadata_by_guid(const json::Value& domain);
DogsDomainChange dogs_domain_with_report(const json::Value& domain, std::int64_t guid, const json::Value& metadata);

}  // namespace brackmoor::server::state
