// The heartbeat purchase push and the wallet update: what connect marks as
// already delivered to a session, and what a later heartbeat claims and
// builds for it. Connect and the heartbeat both run it, so it sits below
// both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::server::launch {
class BoundNewAccountTestingPolicy;
}
namespace brackmoor::server::progression {
class ProgressionDiagnostics;
}
namespace brackmoor::server::state {
class GameplayState;
}
namespace brackmoor::server::store {
class NativeInventoryDefinitionAuthority;
class PurchaseCatalog;
}  // namespace brackmoor::server::store

namespace brackmoor::server {

// Grants one purchase push claims at most.
inline constexpr std::int64_t MAX_PURCHASE_PUSH_BATCH = 256;

// What the wallet update and the purchase push read besides the state.
struct PurchasePushSettings {
    bool purchase_push_enabled = false;
    bool purchase_push_wallet_echo = true;
    const store::PurchaseCatalog* purchase_catalog = nullptr;
    const store::NativeInventoryDefinitionAuthority* native_definitions = nullptr;
    const launch::BoundNewAccountTestingPolicy* testing_policy = nullptr;
    progression::ProgressionDiagnostics* diagnostics = nullptr;
};

// Update 15 with the account's absolute balance of `currency`: the one
// wallet sum over the account's start and its reward, taxidermy and
// purchase ledgers. A ledger or builder fault is noted under `reason` and
// gives none; an unreadable start (detail::AccountStateUnavailable) is not
// caught.
std::optional<json::Value> wallet_balance_update(const PurchasePushSettings& settings, const state::GameplayState& state,
                                                 std::string_view currency, std::string_view reason);

// At connect: marks the grants of the purchases snapshot the connect
// document projected as delivered to the session, when the push is on.
// Any failure is noted; the session then simply receives no push.
void register_purchase_delivery_session(const PurchasePushSettings& settings, state::GameplayState& state,
                                        const std::optional<std::string>& session_id,
                                        const json::Value& purchases_snapshot) noexcept;

// The grants bought since the session's last push: one update 10 (when any
// grant is delivered) and, with the wallet echo, one update 15 per currency
// of the batch. The claim is durable before anything is built, so a batch
// that fails to build is never pushed again; every fault is noted and gives
// nothing. An unreadable wallet start propagates.
std::vector<json::Value> drain_purchase_push(const PurchasePushSettings& settings, state::GameplayState& state,
                                             const std::string& session_id);

}  // namespace brackmoor::server
