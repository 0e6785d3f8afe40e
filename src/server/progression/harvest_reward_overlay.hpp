// The durable reward ledger's EM total. No wallet surface starts from a
// baseline with the rewards folded in: every balance shown or spent sums
// the start, the rewards and the debits once (state::wallet_terms).
#pragma once

#include <cstdint>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::progression {

class HarvestRewardOverlayError : public state::InvalidValueError {
public:
    explicit HarvestRewardOverlayError(const char* message) : state::InvalidValueError(message) {}
};

// The sum of `emAwarded` over the ledger (0 for the empty ledger).
std::int64_t reward_total_em(const json::Value& snapshot);

// {"em": starting em + reward total, "gm": 0.0}. A rounded partial sum:
// never the baseline of a wallet balance.
json::Value reconciled_starting_balance(const json::Value& starting_balance, const json::Value& snapshot);

// Post-hoc adders for a body already projected against a bare starting
// balance: em (Me/me `ems`) rises by the reward total and gm (`gms`) becomes
// 0.0, in place. The shape is checked before the ledger is summed.
void apply_rewards_to_connect(json::Value& payload, const json::Value& snapshot);
void apply_rewards_to_me(json::Value& payload, const json::Value& snapshot);

}  // namespace brackmoor::server::progression
