// The purchase steps of connect, Me/me and Me/poll: the ledger projected
// with the account's wallet, the hunt ammunition floor, the delivery
// pre-mark of the heartbeat push, and the session's ammunition provenance.
#pragma once

#include <optional>
#include <string>

#include "common/json/value.hpp"
#include "server/store/purchase_overlay.hpp"

namespace brackmoor::server {

struct GameplayProjections;
struct GameplayRequestContext;

// The baseline every wallet surface sums: the account's start and its
// reward and taxidermy ledgers. detail::AccountStateUnavailable without a
// wallet start or when a ledger cannot be read.
store::WalletBaseline account_wallet_baseline(const GameplayProjections& projections,
                                              const GameplayRequestContext& context);

// Connect step 3, for a granted account with a purchase catalogue: the
// purchase overlay, the hunt ammunition floor, then (push enabled, with a
// session) the delivery pre-mark, which only notes a failure.
void apply_purchase_steps_to_connect(const GameplayProjections& projections, json::Value& payload,
                                     const GameplayRequestContext& context,
                                     const std::optional<std::string>& session_id);

// Connect step 18: what the final answer supplied, for the session's later
// purchases. Never fails.
void record_connect_ammunition_provenance(const GameplayProjections& projections, const json::Value& payload,
                                          const GameplayRequestContext& context,
                                          const std::optional<std::string>& session_id) noexcept;

// Me/me: counts and `ems`/`gms`; Me/poll: `ems`/`gms`. Granted accounts
// with a purchase catalogue only.
void apply_purchase_steps_to_me(const GameplayProjections& projections, json::Value& payload,
                                const GameplayRequestContext& context);
void apply_purchase_steps_to_poll(const GameplayProjections& projections, json::Value& payload,
                                  const GameplayRequestContext& context);

}  // namespace brackmoor::server
