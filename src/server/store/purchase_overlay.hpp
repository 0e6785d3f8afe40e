// The wallet that every surface shows: the account's starting balances and
// the projection of the purchase ledger onto them. EM is the one live
// currency; `gm` always reads 0.0.
#pragma once

#include <cstdint>
#include <set>
#include <string_view>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"
#include "server/state/seed_policy_reference.hpp"

namespace brackmoor::server::store {

struct PurchaseItem;
class PurchaseCatalog;
class NativeInventoryDefinitionAuthority;

class PurchaseOverlayError : public state::InvalidValueError {
public:
    explicit PurchaseOverlayError(const char* message) : state::InvalidValueError(message) {}
};

struct StartingBalance {
    double em = 0.0;
    double gm = 0.0;
    // {"em": em, "gm": gm}
    json::Value to_value() const;
};

// Accounts without a testing grant and accounts on a current starter
// assignment.
inline constexpr StartingBalance STARTING_BALANCE{1000.0, 0.0};
// Accounts still on the previous full-access testing assignment.
inline constexpr StartingBalance LEGACY_STARTING_BALANCE{999999.0, 0.0};

// {"em": the wallet sum of state::wallet_terms over the account's start
// (policy start plus administrator adjustment, before any reward), the EM
// awarded, the taxidermy debits and every grant's price (both currencies
// debit em), "gm": 0.0}. Exactly the terms of the purchase transaction's
// affordability check, so the balance shown is the balance a purchase may
// spend; rewards are never folded into the start beforehand, since that
// rounds once more. The balance may be negative. A malformed reward or
// taxidermy ledger raises that domain's own error.
json::Value project_purchase_balances(const json::Value& starting_balance, const json::Value& purchases_state,
                                      const json::Value& harvest_rewards_state, const json::Value& taxidermy_state);

// What the wallet sum reads besides the purchases: the account's start
// ({"em", "gm"}: the policy start plus the administrator adjustment) and its
// harvest reward and taxidermy ledgers (the state's snapshots).
struct WalletBaseline {
    json::Value starting_balance;
    json::Value harvest_rewards;
    json::Value taxidermy;

    // A start with empty reward and taxidermy ledgers.
    static WalletBaseline of_start(json::Value starting_balance);
};

// project_purchase_balances over the baseline.
json::Value project_wallet(const WalletBaseline& baseline, const json::Value& purchases_state);

// The connect projection of the ledger, in place: one definition and one
// instance per deliverable grant (a weapon already owned gets none, a lodge
// product neither), functional boost rows, and the wallet. `authority`
// (optional) supplies the native weapon and ammunition definitions;
// `dog_state` (optional) the stored metadata of bought dogs. The payload may
// be partly changed when PurchaseOverlayError is raised: the caller discards
// it.
void apply_purchases_to_connect(json::Value& payload, const json::Value& purchases_state, const PurchaseCatalog& catalog,
                                const WalletBaseline& baseline,
                                const NativeInventoryDefinitionAuthority* authority = nullptr,
                                const json::Value* dog_state = nullptr);

// The launcher's per-item counts ([count] or [count, units]) and `ems`/`gms`.
void apply_purchases_to_me(json::Value& payload, const json::Value& purchases_state, const PurchaseCatalog& catalog,
                           const WalletBaseline& baseline);

// `ems` and `gms` alone.
void apply_purchases_to_poll(json::Value& payload, const json::Value& purchases_state, const WalletBaseline& baseline);

// Testing-policy references known to one-shot reconciliation tools, with
// the starting balance each implies. This deployment knows none; the
// service itself decides by its bound policy.
using TestingPolicyReferences = std::set<state::AccountSeedPolicyReference>;
inline const TestingPolicyReferences LEGACY_TESTING_POLICY_REFERENCES{};
inline const TestingPolicyReferences ACTIVE_TESTING_POLICY_REFERENCES{};

// For tools running without the account database or policy file: null
// gives STARTING_BALANCE; otherwise an object whose `policy` is a seed
// policy reference document in the legacy set (LEGACY_STARTING_BALANCE) or
// the active set (STARTING_BALANCE). Anything else is refused rather than
// guessed.
StartingBalance starting_balance_for_testing_grant(const json::Value& testing_grant,
                                                   const TestingPolicyReferences& legacy = LEGACY_TESTING_POLICY_REFERENCES,
                                                   const TestingPolicyReferences& active = ACTIVE_TESTING_POLICY_REFERENCES);

// Rounds of every hunt-compatible ammunition a testing-grant account starts a
// hunt with, and the units every read surface shows for an automatic
// ammunition grant.
inline constexpr std::int64_t HUNT_AMMO_FLOOR = 30;

// The one purchasable placeable whose bought instance starts with metadata.
inline constexpr std::int64_t BROADCAST_FEEDER_ITEM_ID = 198;
inline constexpr std::string_view BROADCAST_FEEDER_DEFINE = "BROADCAST_FEEDER_01";

// The metadata of a freshly bought instance: {"bait_attractiveness": 0} for
// the broadcast feeder (id, define and client type together, so a drifted
// catalogue cannot earn it by name), else {}. PurchaseOverlayError "purchase
// metadata item is invalid" without an item.
json::Value purchase_grant_initial_metadata(const PurchaseItem* item);

}  // namespace brackmoor::server::store
