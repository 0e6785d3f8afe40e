/*
 * Finds an account's starting balance in two steps. The policy step compares the reference
 * recorded in the account's grant with the references the bound policy knows and picks a balance;
 * the second step adds the stored administrator adjustment to its em. State that cannot be read or
 * recognised raises AccountStateUnavailable and never falls back to a default amount.
 */
#include "server/app/wallet_baseline.hpp"

#include <cmath>

#include "server/app/app.hpp"
#include "server/launch/new_account_testing_policy.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/seed_policy_reference.hpp"
#include "server/state/wallet_balance.hpp"

namespace brackmoor::server {

store::StartingBalance wallet_policy_balance(const state::GameplayState& state,
                                             const launch::BoundNewAccountTestingPolicy* policy) {
    json::Value grant;
    try {
        grant = state.testing_grant_snapshot();
    } catch (const std::exception&) {
        throw detail::AccountStateUnavailable();
    }
    if (grant.is_null()) return store::STARTING_BALANCE;
    const json::Value* reference = grant.is_object() ? grant.as_object().find("policy") : nullptr;
    if (policy == nullptr || reference == nullptr || !reference->is_object()) {
        throw detail::AccountStateUnavailable();
    }
    // The superseded reference is optional, so it is tested for presence before its document is
    // compared.
    if (*reference == policy->reference().document() ||
        (policy->superseded_reference() && *reference == policy->superseded_reference()->document())) {
        return store::STARTING_BALANCE;
    }
    if (*reference == policy->previous_reference().document()) return store::LEGACY_STARTING_BALANCE;
    throw detail::AccountStateUnavailable();
}

store::StartingBalance wallet_starting_balance(const state::GameplayState& state,
                                               const launch::BoundNewAccountTestingPolicy* policy) {
    store::StartingBalance start = wallet_policy_balance(state, policy);
    json::Value wallet;
    try {
        wallet = state.admin_wallet_snapshot();
    } catch (const std::exception&) {
        throw detail::AccountStateUnavailable();
    }
    const json::Value* adjustment = wallet.is_object() ? wallet.as_object().find("emAdjustment") : nullptr;
    // A missing adjustment is refused, not read as zero, so an account without one must store a
    // numeric 0. An integer too large for 64 bits is refused as well.
    if (adjustment == nullptr || !(adjustment->is_int64() || adjustment->is_double())) {
        throw detail::AccountStateUnavailable();
    }
    const double amount =
        adjustment->is_double() ? adjustment->as_double() : static_cast<double>(adjustment->as_int64());
    const double em = state::wallet_start_em(start.em, amount);
    // Adding a very large adjustment can overflow to infinity, which must not become a balance.
    if (!std::isfinite(em)) throw detail::AccountStateUnavailable();
    return {em, 0.0};
}

}  // namespace brackmoor::server
