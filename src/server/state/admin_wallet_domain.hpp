// The administrator's additive checkpoint adjustment of the EM balance. The
// wallet is derived from its ledgers, so an administrator never rewrites
// one: the adjustment is added to the seed starting balance's `em`.
#pragma once

#include <cstdint>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t ADMIN_WALLET_SCHEMA_VERSION = 1;
inline constexpr double MAX_ADMIN_EM_ADJUSTMENT = 1e15;

class AdminWalletDomainError : public InvalidValueError {
public:
    explicit AdminWalletDomainError(const char* message) : InvalidValueError(message) {}
};

// The largest balance an administrator may set, and the largest move.
inline constexpr double MAX_ADMIN_EM_BALANCE = 1e12;

// An administrator's amount the wallet refuses: a target or a move out of
// range, or a move that would take the balance out of it. The caller's
// mistake, never the state's.
class AdminEmAmountError : public InvalidValueError {
public:
    explicit AdminEmAmountError(const char* message) : InvalidValueError(message) {}
};

// A set's target (finite, 0 to MAX_ADMIN_EM_BALANCE) or an adjustment's
// delta (finite, magnitude at most MAX_ADMIN_EM_BALANCE); AdminEmAmountError
// "administrator EM balance is invalid" or "administrator EM adjustment is
// invalid" otherwise.
void check_admin_em_amount(bool set_mode, double amount);

// {"schemaVersion": 1, "emAdjustment": 0.0}
json::Value empty_admin_wallet_domain();
// `emAdjustment` comes back as a binary64 float.
json::Value normalize_admin_wallet_domain(const json::Value& value);

}  // namespace brackmoor::server::state
