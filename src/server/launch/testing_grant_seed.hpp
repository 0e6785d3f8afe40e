// The testing-grant seed domain: the exact seed of an account's grant with
// deterministic item GUIDs, its builders and exact comparisons (members of
// BoundNewAccountTestingPolicy), the GUID allocator, and the resolution of
// an account's grant over its leased gameplay state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "common/json/value.hpp"
#include "server/launch/new_account_testing_policy.hpp"
#include "server/state/seed_policy_reference.hpp"

namespace brackmoor::server::state {
class GameplayState;
}

namespace brackmoor::server::launch {

inline constexpr std::int64_t STATE_SCHEMA_VERSION = 2;
inline constexpr std::int64_t LEGACY_STATE_SCHEMA_VERSION = 1;
inline constexpr std::string_view ITEM_GUID_ALLOCATOR = "positive-signed-int32-sha256-v2";
inline constexpr std::size_t SEED_COMPARE_BUDGET = 100'000;
inline constexpr int GUID_ATTEMPTS = 256;

enum class GuidAllocatorVersion { v1, v2 };

// The first of the 256 candidates for (account, item) that is not in
// `used`: SHA-256 over the version's tag and NUL, the account id's 16 bytes,
// the item id (4 bytes big-endian) and the counter (1 byte); the first 8
// bytes big-endian, modulo 2^31-1 (v2) or 2^53-1 (v1), plus 1. The account
// id must be valid; "testing grant item GUID allocation failed" when every
// candidate is used.
std::int64_t allocate_testing_item_guid(std::string_view account_id, std::int64_t item_id,
                                        const std::unordered_set<std::int64_t>& used,
                                        GuidAllocatorVersion version = GuidAllocatorVersion::v2);

// Exact JSON equality under the seed comparison budget.
bool seed_values_equal(const json::Value& left, const json::Value& right);

// The account's grant, resolved while the request holds its lease: nothing
// for an account without a grant, else the validated current-form seed.
// Stores a fresh account's seed once and migrates a legacy seed in one
// commit. Throws NewAccountTestingPolicyError, or the state's own error
// when a write is refused; the caller answers state unavailable.
std::optional<json::Value> resolve_testing_grant(state::GameplayState& state, std::string_view account_id,
                                                 const std::optional<state::AccountSeedPolicyReference>& recorded,
                                                 const BoundNewAccountTestingPolicy* policy);

}  // namespace brackmoor::server::launch
