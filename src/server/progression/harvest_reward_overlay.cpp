/*
 * Adds the sum of a harvest reward ledger to a wallet's EM balance and sets its GM balance to
 * zero. Both entry points for payloads pass their key names and error sentences to add_rewards,
 * which edits the wallet in place, while reconciled_starting_balance builds a new object instead.
 * All of them get the sum from reward_total_em, and failures reach the caller as
 * HarvestRewardOverlayError.
 */
#include "server/progression/harvest_reward_overlay.hpp"

#include <utility>

#include "server/state/credit_domain_support.hpp"
#include "server/state/harvest_reward_domain.hpp"

namespace brackmoor::server::progression {
namespace {

using json::Object;
using json::Value;

}  // namespace

std::int64_t reward_total_em(const Value& snapshot) {
    Value ledger;
    try {
        ledger = state::normalize_harvest_reward_domain(snapshot);
    } catch (const state::InvalidValueError& e) {
        // Only the ledger's own invalid-value error is translated, with its text kept; other
        // exceptions pass through.
        throw HarvestRewardOverlayError(e.what());
    }
    // At most 200,000 rows of at most 2^31 - 1 each: no overflow.
    std::int64_t total = 0;
    for (const Value& row : ledger.at("records").as_array()) total += row.at("emAwarded").as_int64();
    return total;
}

Value reconciled_starting_balance(const Value& starting_balance, const Value& snapshot) {
    // The ledger is summed before the balance is checked, so when both are bad the ledger's error
    // is the one reported.
    const std::int64_t total = reward_total_em(snapshot);
    auto number = [&](std::string_view key, const char* message) {
        const Value* v = starting_balance.is_object() ? starting_balance.find(key) : nullptr;
        const auto x = v != nullptr ? state::detail::number_as_double(*v) : std::nullopt;
        if (!x) throw HarvestRewardOverlayError(message);
        return *x;
    };
    const double em = number("em", "starting balance em is invalid");
    // The gm value is checked but not used. A start of em 100 and gm 5 with rewards of 30 and 20
    // gives em 150.0 and gm 0.0.
    number("gm", "starting balance gm is invalid");
    return Value(Object{{"em", em + static_cast<double>(total)}, {"gm", 0.0}});
}

namespace {

// Checks that gm, then em, of `wallet` are numbers, then adds the reward
// total to em and zeroes gm.
void add_rewards(Value* wallet, std::string_view em_key, std::string_view gm_key, const char* wallet_sentence,
                 const char* em_sentence, const char* gm_sentence, const Value& snapshot) {
    if (wallet == nullptr || !wallet->is_object()) throw HarvestRewardOverlayError(wallet_sentence);
    const Value* gm = wallet->find(gm_key);
    if (gm == nullptr || !state::detail::number_as_double(*gm)) throw HarvestRewardOverlayError(gm_sentence);
    const Value* em = wallet->find(em_key);
    const auto em_value = em != nullptr ? state::detail::number_as_double(*em) : std::nullopt;
    if (!em_value) throw HarvestRewardOverlayError(em_sentence);
    // Nothing has been written yet, so a ledger that fails here leaves the wallet as it was.
    const std::int64_t total = reward_total_em(snapshot);
    wallet->as_object().insert_or_assign(em_key, *em_value + static_cast<double>(total));
    wallet->as_object().insert_or_assign(gm_key, 0.0);
}

}  // namespace

// Adds to whatever em the payload holds: a second call on the same payload would count the rewards
// twice.
void apply_rewards_to_connect(Value& payload, const Value& snapshot) {
    Value* wallet = payload.is_object() ? payload.find("wallet") : nullptr;
    add_rewards(wallet, "em", "gm", "connect wallet is unavailable", "connect wallet em is unavailable",
                "connect wallet gm is unavailable", snapshot);
}

void apply_rewards_to_me(Value& payload, const Value& snapshot) {
    if (!payload.is_object()) throw HarvestRewardOverlayError("Me/me gms are unavailable");
    add_rewards(&payload, "ems", "gms", "Me/me gms are unavailable", "Me/me ems are unavailable",
                "Me/me gms are unavailable", snapshot);
}

}  // namespace brackmoor::server::progression
