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
        throw HarvestRewardOverlayError(e.what());
    }
    // At most 200,000 rows of at most 2^31 - 1 each: no overflow.
    std::int64_t total = 0;
    for (const Value& row : ledger.at("records").as_array()) total += row.at("emAwarded").as_int64();
    return total;
}

Value reconciled_starting_balance(const Value& starting_balance, const Value& snapshot) {
    const std::int64_t total = reward_total_em(snapshot);
    auto number = [&](std::string_view key, const char* message) {
        const Value* v = starting_balance.is_object() ? starting_balance.find(key) : nullptr;
        const auto x = v != nullptr ? state::detail::number_as_double(*v) : std::nullopt;
        if (!x) throw HarvestRewardOverlayError(message);
        return *x;
    };
    const double em = number("em", "starting balance em is invalid");
    number("gm", "starting balance gm is invalid");
    return Value(Object{{"em", em + static_cast<double>(total)}, {"gm", 0.0}});
}

}  // namespace brackmoor::server::progression
