/*
 * Collects the amounts of one wallet branch from the state ledgers and adds them in a single exact
 * sum. wallet_terms gathers the amounts as the ledgers state them; wallet_branch_balance turns the
 * debits negative and rounds once, at the end.
 */
#include "server/state/wallet_balance.hpp"

#include "common/numbers.hpp"
#include "server/state/taxidermy_domain.hpp"

namespace brackmoor::server::state {

double wallet_branch_balance(const WalletTerms& terms) {
    std::vector<double> all;
    all.reserve(terms.prices.size() + 3);
    all.push_back(terms.start);
    all.push_back(-terms.taxidermy_debit);
    all.push_back(terms.em_awarded);
    // Each price stays a separate term, since a running subtotal of fractional prices could round
    // before the final sum.
    for (double price : terms.prices) all.push_back(-price);
    return numbers::exact_sum(all);
}

WalletTerms wallet_terms(std::string_view branch, double start, const json::Value* harvest_rewards,
                         const json::Value* purchases, const json::Value* taxidermy) {
    WalletTerms terms;
    terms.start = start;
    // Whole amounts whose totals stay far below 2^53 at the ledgers' caps:
    // these partial sums are exact.
    if (branch == "em" && harvest_rewards != nullptr) {
        for (const json::Value& row : harvest_rewards->at("records").as_array()) {
            terms.em_awarded += static_cast<double>(row.at("emAwarded").as_int64());
        }
    }
    if (taxidermy != nullptr) {
        for (const json::Value& row : taxidermy->at("records").as_array()) {
            if (taxidermy_wallet_currency(row.at("currency").as_string()) == branch) {
                terms.taxidermy_debit += static_cast<double>(row.at("price").as_int64());
            }
        }
    }
    if (purchases != nullptr) {
        const auto& grants = purchases->at("grants").as_array();
        terms.prices.reserve(grants.size());
        for (const json::Value& grant : grants) {
            // With branch em, a grant in gm is passed over, while prices 5 and 2.5 in em are
            // stored with their sign unchanged.
            if (grant.at("currency").as_string() == branch) terms.prices.push_back(grant.at("price").as_double());
        }
    }
    return terms;
}

}  // namespace brackmoor::server::state
