// An account's missions: which are available, active or completed, the
// objectives reached in each active one, the favourite mission groups and
// three binary preferences. The captured projection is the baseline until
// the first change copies it into the document's `mission` domain. The pure
// functions here are shared with the mission unit of work, so both paths
// accept exactly the same shapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t MISSION_DOMAIN_SCHEMA_VERSION = 1;
inline constexpr std::size_t MISSION_MAX_IDS = 20000;
inline constexpr std::int64_t MISSION_MAX_ID = 2147483647;

// The domain: `schemaVersion` 1 and the eight projection members, in the
// order the mission handlers serialise them. Refusals are InvalidValueError
// with a fixed sentence.
json::Value normalize_mission_domain(const json::Value& domain);
// The projection must hold exactly the eight projection members.
json::Value mission_domain_from_projection(const json::Value& projection);
// The normalised domain without `schemaVersion`.
json::Value mission_projection_from_domain(const json::Value& domain);
// `preference` is one of auto_mission_activate, activate_only_favourite and
// hide_completed_favourite; `value` the integer 0 or 1. Setting one of the
// two activation preferences to 1 clears the other.
json::Value set_mission_preference(const json::Value& domain, std::string_view preference, const json::Value& value);
std::int64_t normalize_mission_id(const json::Value& value);
std::int64_t normalize_mission_group_id(const json::Value& value);

// Pure transitions over a normalised domain (or a projection: both keep the
// same members); each returns the changed copy, not normalised again.
namespace detail {
bool mission_preference_name_known(std::string_view preference) noexcept;
// None-available is the caller's refusal: false leaves `domain` unchanged.
bool activate_mission_in(json::Value& domain, std::int64_t mission_id);
// The number of missions moved from `available` to `active`.
std::size_t activate_all_missions_in(json::Value& domain);
void set_mission_favourite_in(json::Value& domain, std::int64_t group_id, bool favourite);
// Clears the other activation preference when `value` is 1.
void set_mission_preference_in(json::Value& domain, std::string_view preference, std::int64_t value);
}  // namespace detail

}  // namespace brackmoor::server::state
