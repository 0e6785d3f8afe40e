// The one wallet sum. Every wallet surface (the purchase affordability
// check, the administrator's balance, the purchase overlay) adds the same
// terms in the same way, so a balance that is shown always equals the one
// that authorises a purchase.
#pragma once

#include <string_view>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::server::state {

// The terms of one wallet branch: the start, the EM awarded (the `em`
// branch only), the branch's taxidermy debit and the price of every grant
// debited from it, in ledger order.
struct WalletTerms {
    double start = 0.0;
    double em_awarded = 0.0;
    double taxidermy_debit = 0.0;
    std::vector<double> prices;
};

// The account's wallet start: the policy's starting EM plus the
// administrator's durable adjustment, one binary64 addition. The account
// transaction and the administrator writers (each taking the policy start
// and reading the stored adjustment under the lock) and the wallet reads
// all fold it here, so all sum from the same start.
inline double wallet_start_em(double policy_em, double em_adjustment) { return policy_em + em_adjustment; }

// The correctly rounded exact sum start - taxidermy + awarded - prices.
// Throws numbers::NumberError on a non-finite term or an overflow; each
// caller words that itself.
double wallet_branch_balance(const WalletTerms& terms);

// The terms of branch "em" or "gm" from the document's normalised ledgers
// (nullptr: the domain is absent, so empty).
WalletTerms wallet_terms(std::string_view branch, double start, const json::Value* harvest_rewards,
                         const json::Value* purchases, const json::Value* taxidermy);

}  // namespace brackmoor::server::state
