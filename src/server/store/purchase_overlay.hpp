// The wallet that every surface shows: the account's starting balances and
// the projection of the purchase ledger onto them. EM is the one live
// currency; `gm` always reads 0.0.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::store {

struct PurchaseItem;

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
