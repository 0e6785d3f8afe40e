// An account's wallet start, the first terms every wallet surface sums
// (state::wallet_terms): the policy start, then the administrator
// adjustment. Nothing is pre-added beyond what each function names.
#pragma once

#include "server/store/purchase_overlay.hpp"

namespace brackmoor::server {

namespace launch {
class BoundNewAccountTestingPolicy;
}
namespace state {
class GameplayState;
}

// The start the account's grant policy gives, without the administrator
// adjustment: STARTING_BALANCE without a grant or under the current (or
// superseded) reference, LEGACY_STARTING_BALANCE under the previous one.
// detail::AccountStateUnavailable for a grant that names no known reference
// or a grant without a composed policy.
store::StartingBalance wallet_policy_balance(const state::GameplayState& state,
                                             const launch::BoundNewAccountTestingPolicy* policy);

// The policy start plus the durable administrator adjustment (em only).
store::StartingBalance wallet_starting_balance(const state::GameplayState& state,
                                               const launch::BoundNewAccountTestingPolicy* policy);

}  // namespace brackmoor::server
