// Faults found by attacking the wallet and purchase writers: rounding in the
// administrator's set, and other hostile inputs, on real document files.
#include <gtest/gtest.h>


#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "server/state/gameplay_state.hpp"
#include "state_test_support.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::state {
namespace {

using brackmoor::testing::TempDir;
using json::Array;
using json::Object;
using json::Value;
using testing::FINGERPRINT;

Value balance(double em) { return Value(Object{{"em", em}, {"gm", 0.0}}); }

Value identity(const std::string& operation, const std::string& kind) {
    return Value(Object{{"operationId", crypto::sha256_hex(operation, crypto::HexCase::upper)},
                        {"requestSha256", std::string(64, 'A')},
                        {"kind", kind}});
}

// A set to zero after fractional purchases leaves a wallet that reads zero
// or a rounding step above it, never below: a negative read would refuse
// every later administrator change and show a debt that was never there.
TEST(AdminWalletMutations, SetToZeroNeverLeavesTheBalanceBelowIt) {
    TempDir dir;
    GameplayState state(dir / "state.json", FINGERPRINT);
    const double seed = 1000.0;
    // The administrator writers and the purchase take the policy start.
    const std::vector<double> prices{0.1, 0.2, 0.3, 0.7, 1.1, 3.3, 7.77, 123.456, 333.3, 999.99};
    for (std::size_t i = 0; i < prices.size(); ++i) {
        SCOPED_TRACE(prices[i]);
        state.set_admin_em_balance(Value(1000), balance(seed));
        AccountTransactionRequest buy;
        buy.starting_balance = balance(seed);
        const auto n = static_cast<std::int64_t>(i) + 1;
        buy.purchase_grants = Value(Array{Value(Object{{"operationId", "buy-" + std::to_string(n)},
                                                       {"item_id", 100},
                                                       {"ownership_id", 100000 + n},
                                                       {"guid", n},
                                                       {"currency", "em"},
                                                       {"price", prices[i]}})});
        ASSERT_TRUE(state.commit_account_transaction(state.document_snapshot().at("revision"), buy).changed);
        const auto set = state.set_admin_em_balance(Value(0), balance(seed), identity("zero-" + std::to_string(n), "em_set"));
        ASSERT_TRUE(set.after_em);
        EXPECT_GE(*set.after_em, 0.0);
        EXPECT_LT(*set.after_em, 1e-9);
        // The balance reached is the one reported.
        const auto read = state.adjust_admin_em_balance(Value(0), balance(seed));
        EXPECT_EQ(read.before_em, *set.after_em);
    }
}

}  // namespace
}  // namespace brackmoor::server::state
