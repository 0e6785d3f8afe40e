// The account's append-only ledger of bought and granted item instances:
// the only source of purchased items and of their wallet debits. Pure
// functions over JSON values.
#pragma once

#include <cstdint>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"
#include "server/state/purchase_limits.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t PURCHASES_DOMAIN_SCHEMA_VERSION = 1;
inline constexpr double PURCHASE_MAX_PRICE = 1000000000.0;

class PurchasesDomainError : public InvalidValueError {
public:
    explicit PurchasesDomainError(const char* message) : InvalidValueError(message) {}
};

// {"schemaVersion": 1, "grants": []}
json::Value empty_purchases_domain();
// One grant in stored form: its six keys in order, currency "em", the
// price as a float.
json::Value normalize_purchase_grant(const json::Value& grant);
json::Value normalize_purchases_domain(const json::Value& value);

}  // namespace brackmoor::server::state
