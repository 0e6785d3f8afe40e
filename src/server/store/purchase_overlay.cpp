#include "server/store/purchase_overlay.hpp"

#include <cmath>
#include <utility>

#include "common/numbers.hpp"
#include "server/state/credit_domain_support.hpp"
#include "server/state/harvest_reward_domain.hpp"
#include "server/state/taxidermy_domain.hpp"
#include "server/state/wallet_balance.hpp"

namespace brackmoor::server::store {
namespace {

using json::Object;
using json::Value;

[[noreturn]] void refuse(const char* message) { throw PurchaseOverlayError(message); }

const json::Array& grant_list(const Value& purchases_state) {
    if (!purchases_state.is_object()) refuse("purchases snapshot is not an object");
    const Value* grants = purchases_state.find("grants");
    if (grants == nullptr || !grants->is_array()) refuse("purchases snapshot has no grants list");
    return grants->as_array();
}

double starting_value(const Value& start, std::string_view key) {
    const Value* v = start.is_object() ? start.find(key) : nullptr;
    const auto x = v != nullptr ? state::detail::number_as_double(*v) : std::nullopt;
    if (!x || !std::isfinite(*x)) refuse("starting balance is invalid");
    return *x;
}

}  // namespace

Value StartingBalance::to_value() const { return Value(Object{{"em", em}, {"gm", gm}}); }

Value project_purchase_balances(const Value& starting_balance, const Value& purchases_state,
                                const Value& harvest_rewards_state, const Value& taxidermy_state) {
    const json::Array& grants = grant_list(purchases_state);
    const double start = starting_value(starting_balance, "em");
    starting_value(starting_balance, "gm");  // checked; the gm branch always reads 0.0
    const Value rewards = state::normalize_harvest_reward_domain(harvest_rewards_state);
    const Value taxidermy = state::normalize_taxidermy_domain(taxidermy_state);
    // The grants are checked here with their own sentences; every one
    // debits em, so the prices join the terms in ledger order.
    state::WalletTerms terms = state::wallet_terms("em", start, &rewards, nullptr, &taxidermy);
    terms.prices.reserve(grants.size());
    for (const Value& grant : grants) {
        const Value* currency = grant.is_object() ? grant.find("currency") : nullptr;
        const Value* price = grant.is_object() ? grant.find("price") : nullptr;
        if (currency == nullptr || price == nullptr) refuse("purchase grant is invalid");
        if (!currency->is_string() || (currency->as_string() != "em" && currency->as_string() != "gm")) {
            refuse("purchase grant currency is invalid");
        }
        const auto x = state::detail::number_as_double(*price);
        if (!x || !std::isfinite(*x) || *x < 0.0) refuse("purchase grant price is invalid");
        terms.prices.push_back(*x);
    }
    double em = 0.0;
    try {
        em = state::wallet_branch_balance(terms);
    } catch (const numbers::NumberError& e) {
        if (e.kind() == numbers::NumberErrorKind::overflow) refuse("wallet arithmetic overflowed");
        refuse("wallet balance is invalid");
    }
    if (!std::isfinite(em)) refuse("wallet balance is invalid");
    return Value(Object{{"em", em}, {"gm", 0.0}});
}

}  // namespace brackmoor::server::store
