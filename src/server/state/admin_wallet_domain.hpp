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

// {"schemaVersion": 1, "emAdjustment": 0.0}
json::Value empty_admin_wallet_domain();
// `emAdjustment` comes back as a binary64 float.
json::Value normalize_admin_wallet_domain(const json::Value& value);

}  // namespace brackmoor::server::state
