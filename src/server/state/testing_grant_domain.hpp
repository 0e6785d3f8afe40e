// The starter grant assigned to an account by the new-account grant policy,
// as the gameplay-state document stores it. Its content is produced by the
// policy; this module only fixes and checks its shape.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t TESTING_GRANT_DOMAIN_SCHEMA_VERSION = 2;
inline constexpr std::size_t TESTING_GRANT_MAX_ITEMS = 20000;

json::Value normalize_testing_grant_domain(const json::Value& domain);

// The seed item GUIDs of a normalised grant: the account's starter GUID
// namespace, which no purchase may reuse.
std::unordered_set<std::int64_t> testing_grant_seed_guids(const json::Value& normalised_grant);

}  // namespace brackmoor::server::state
