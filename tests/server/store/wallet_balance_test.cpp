// The one wallet sum: the administrator's derived balance and the purchase
// balance projection against python3's math.fsum of the same terms, in
// every order of the prices, and the balance shown is exactly what a
// purchase may spend.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/json_oracle.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/harvest_reward_domain.hpp"
#include "server/state/taxidermy_domain.hpp"
#include "server/store/purchase_overlay.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::store {
namespace {

using brackmoor::testing::TempDir;
using json::Array;
using json::Object;
using json::Value;
using state::GameplayState;

const std::string FINGERPRINT(64, 'A');
const Value UNSUPPORTED_LEDGER(Object{{"schemaVersion", 9}, {"records", Value(Array{})}});

std::string repr(double d) {
    std::ostringstream out;
    out.precision(17);
    out << d;
    return out.str();
}

std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

Value grants_of(const std::vector<double>& prices) {
    Array grants;
    int n = 1;
    for (double price : prices) {
        grants.push_back(Value(Object{{"operationId", "buy-" + std::to_string(n)},
                                      {"item_id", 5},
                                      {"ownership_id", 1000 + n},
                                      {"guid", n},
                                      {"currency", n % 2 == 0 ? "gm" : "em"},
                                      {"price", price}}));
        ++n;
    }
    return Value(std::move(grants));
}

struct Terms {
    double start;
    double css;  // one reward of round_half_up(css) EM
    std::vector<double> prices;
};

TEST(WalletBalance, EqualsPythonFsumOfTheSameTerms) {
    const std::vector<Terms> cases = {
        {1000.1, 57.5, {0.1, 0.2, 0.3}},
        {0.3, 32.4, {0.1, 0.2, 0.3}},
        {123456.789, 3.0, {0.1, 0.2, 0.3, 1e-9}},
        {-499.7, 150.0, {0.1, 0.2, 0.3}},
    };
    std::string input;
    std::vector<std::vector<double>> orders;
    std::vector<const Terms*> of_case;
    for (const Terms& c : cases) {
        std::vector<double> prices = c.prices;
        std::sort(prices.begin(), prices.end());
        do {
            orders.push_back(prices);
            of_case.push_back(&c);
            // start, reward EM, taxidermy debit (one gold, 10), then prices.
            input += repr(c.start) + " " + std::to_string(static_cast<long long>(std::floor(c.css + 0.5))) + " 10";
            for (double p : prices) input += " " + repr(p);
            input += "\n";
        } while (std::next_permutation(prices.begin(), prices.end()));
    }
    const std::string script = R"(import math, sys
for line in open(sys.argv[1]):
    v = [float(x) for x in line.split()]
    start, reward, tax, prices = v[0], v[1], v[2], v[3:]
    print(repr(math.fsum([start, -tax, reward] + [-p for p in prices])))
)";
    const auto lines = brackmoor::testing::run_python(script, input);
    ASSERT_EQ(lines.size(), orders.size());
    for (std::size_t i = 0; i < orders.size(); ++i) {
        const Terms& c = *of_case[i];
        const double derived = std::strtod(lines[i].c_str(), nullptr);

        TempDir dir;
        GameplayState state(dir / "state.json", FINGERPRINT);
        ASSERT_TRUE(state.record_harvest_reward("harvest-reward:1", 1, c.css));
        ASSERT_TRUE(state.record_taxidermy("taxidermy:1", 1, "gold", "2026-01-01T00:00:00Z"));
        state.commit_domains({{"purchases", Value(Object{{"schemaVersion", 1}, {"grants", grants_of(orders[i])}})}});
        const Value start(Object{{"em", c.start}, {"gm", 0.0}});
        // A zero move reads a balance; below zero only a set can (it moves
        // the balance, so it comes last for that case).
        const double before = derived >= 0.0 ? state.adjust_admin_em_balance(Value(0), start).before_em
                                             : state.set_admin_em_balance(Value(0), start).before_em;
        EXPECT_EQ(bits(before), bits(derived)) << lines[i];
        const Value balances = project_purchase_balances(start, state.purchases_snapshot(), state.harvest_rewards_snapshot(),
                                                         state.taxidermy_snapshot());
        EXPECT_EQ(bits(balances.at("em").as_double()), bits(derived)) << lines[i];
        EXPECT_EQ(balances.at("gm"), Value(0.0));

        // A purchase one step above the balance shown is refused, and the
        // refusal names exactly the balance shown as available.
        if (derived > 0.0) {
            state::AccountTransactionRequest over;
            over.starting_balance = start;
            over.purchase_grants = Value(Array{Value(Object{{"operationId", "last"}, {"item_id", 5}, {"ownership_id", 90000},
                                                            {"guid", 90001}, {"currency", "em"},
                                                            {"price", std::nextafter(derived, INFINITY)}})});
            try {
                state.commit_account_transaction(state.document_snapshot().at("revision"), over);
                ADD_FAILURE() << lines[i];
            } catch (const state::AccountTransactionInsufficientFundsError& e) {
                EXPECT_EQ(bits(e.available()), bits(derived)) << lines[i];
            }
        }
    }
}

// The balance shown is exactly what a purchase may spend: buying all of it
// succeeds (here it is a rounding step above the exact sum, which the check
// once refused) and one step more is refused with it as available.
// Folding the reward into the start first rounds once more: here it showed
// 3735.4000000000005 while the check allowed 3735.4000000000001.
TEST(WalletBalance, ReadsAndPurchasesUseOneSum) {
    TempDir dir;
    GameplayState state(dir / "state.json", FINGERPRINT);
    const Value start(Object{{"em", 1046.6}, {"gm", 0.0}});
    ASSERT_TRUE(state.record_harvest_reward("harvest-reward:1", 1, 3114.0));
    ASSERT_EQ(state.harvest_rewards_snapshot().at("records").at(0).at("emAwarded"), Value(3114));
    auto buy = [&](const std::string& operation, int n, double price) {
        state::AccountTransactionRequest request;
        request.starting_balance = start;
        request.purchase_grants = Value(Array{Value(Object{{"operationId", operation}, {"item_id", 5}, {"ownership_id", 1000 + n},
                                                           {"guid", n}, {"currency", "em"}, {"price", price}})});
        return state.commit_account_transaction(state.document_snapshot().at("revision"), request);
    };
    ASSERT_TRUE(buy("buy-1", 1, 267.5).changed);
    ASSERT_TRUE(buy("buy-2", 2, 157.7).changed);
    auto shown = [&] {
        return project_purchase_balances(start, state.purchases_snapshot(), state.harvest_rewards_snapshot(),
                                         state.taxidermy_snapshot())
            .at("em")
            .as_double();
    };
    const auto oracle = brackmoor::testing::run_python(
        "import math\nprint(repr(math.fsum([1046.6, 3114.0, -267.5, -157.7])))\n", "");
    ASSERT_EQ(oracle.size(), 1u);
    const double balance = shown();
    EXPECT_EQ(bits(balance), bits(std::strtod(oracle[0].c_str(), nullptr))) << repr(balance);
    EXPECT_EQ(bits(state.adjust_admin_em_balance(Value(0), start).before_em), bits(balance));

    try {
        buy("over", 3, std::nextafter(balance, INFINITY));
        ADD_FAILURE() << "a purchase above the balance shown was accepted";
    } catch (const state::AccountTransactionInsufficientFundsError& e) {
        EXPECT_EQ(bits(e.available()), bits(balance));
    }
    EXPECT_TRUE(buy("all", 4, balance).changed);
    // Left: the start's rounding, within a step of zero (here just below
    // it, as the balance shown was just above the exact sum); nothing more
    // can be bought.
    EXPECT_LT(std::fabs(shown()), 1e-12);
    EXPECT_THROW(buy("more", 5, 0.01), state::AccountTransactionInsufficientFundsError);
}

TEST(WalletBalance, ProjectionRefusals) {
    const Value start = STARTING_BALANCE.to_value();
    EXPECT_EQ(start, Value(Object{{"em", 1000.0}, {"gm", 0.0}}));
    EXPECT_EQ(LEGACY_STARTING_BALANCE.to_value().at("em"), Value(999999.0));
    const Value none(Object{{"schemaVersion", 1}, {"grants", Value(Array{})}});
    const Value no_rewards = state::empty_harvest_reward_domain();
    const Value no_taxidermy = state::empty_taxidermy_domain();
    EXPECT_EQ(project_purchase_balances(Value(Object{{"em", 5}, {"gm", 5.0}}), none, no_rewards, no_taxidermy),
              Value(Object{{"em", 5.0}, {"gm", 0.0}}));
    auto message = [&](const Value& s, const Value& p) {
        try {
            project_purchase_balances(s, p, no_rewards, no_taxidermy);
        } catch (const PurchaseOverlayError& e) {
            return std::string(e.what());
        }
        return std::string("<none>");
    };
    auto with_grant = [](Value grant) { return Value(Object{{"grants", Value(Array{std::move(grant)})}}); };
    EXPECT_EQ(message(start, Value(1)), "purchases snapshot is not an object");
    EXPECT_EQ(message(start, Value(Object{{"grants", 1}})), "purchases snapshot has no grants list");
    EXPECT_EQ(message(Value(Object{{"em", true}, {"gm", 0.0}}), none), "starting balance is invalid");
    EXPECT_EQ(message(Value(Object{{"em", 1.0}}), none), "starting balance is invalid");
    EXPECT_EQ(message(start, with_grant(Value(Object{{"price", 1.0}}))), "purchase grant is invalid");
    EXPECT_EQ(message(start, with_grant(Value(Object{{"currency", "xp"}, {"price", 1.0}}))), "purchase grant currency is invalid");
    EXPECT_EQ(message(start, with_grant(Value(Object{{"currency", "em"}, {"price", -1.0}}))), "purchase grant price is invalid");
    EXPECT_EQ(message(start, with_grant(Value(Object{{"currency", "em"}, {"price", false}}))), "purchase grant price is invalid");
    EXPECT_EQ(message(Value(Object{{"em", -1.7e308}, {"gm", 0.0}}), with_grant(Value(Object{{"currency", "gm"}, {"price", 1.7e308}}))),
              "wallet arithmetic overflowed");
    // A gm grant lowers em.
    EXPECT_EQ(project_purchase_balances(start, with_grant(Value(Object{{"currency", "gm"}, {"price", 10}})), no_rewards, no_taxidermy)
                  .at("em"),
              Value(990.0));
    // A malformed reward or taxidermy ledger is that ledger's own refusal.
    EXPECT_THROW(project_purchase_balances(start, none, UNSUPPORTED_LEDGER, no_taxidermy), state::HarvestRewardDomainError);
    EXPECT_THROW(project_purchase_balances(start, none, no_rewards, UNSUPPORTED_LEDGER), state::TaxidermyDomainError);
}

}  // namespace
}  // namespace brackmoor::server::store
