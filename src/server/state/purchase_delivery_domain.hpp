// Per running game session, how many of the account's purchase grants it
// has been given. The purchase ledger is append-only, so a high-water mark
// over its order names exactly the delivered grants; a mark only rises, so
// delivery is at most once per connected session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"
#include "server/state/purchase_limits.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t PURCHASE_DELIVERY_DOMAIN_SCHEMA_VERSION = 1;
inline constexpr std::size_t PURCHASE_DELIVERY_MAX_SESSIONS = 512;
inline constexpr std::int64_t PURCHASE_DELIVERY_MAX_DELIVERED = static_cast<std::int64_t>(PURCHASES_MAX_GRANTS);
inline constexpr std::int64_t PURCHASE_DELIVERY_MAX_SEQ = 9007199254740991;  // 2^53 - 1

class PurchaseDeliveryDomainError : public InvalidValueError {
public:
    explicit PurchaseDeliveryDomainError(const char* message) : InvalidValueError(message) {}
};

struct PurchaseDeliveryChange {
    json::Value domain;
    bool changed = false;
};

json::Value empty_purchase_delivery_domain();
// Session keys are 64 upper-case hex digits; a lower-case key is refused.
json::Value normalize_purchase_delivery_domain(const json::Value& value);
// Raises the session's mark (never lowers it). A new session takes the next
// sequence number; with 512 registered, the one registered first goes.
PurchaseDeliveryChange purchase_delivery_domain_with_mark(const json::Value& domain, std::string_view session_fingerprint,
                                                          std::int64_t delivered_count);
// The session's mark; none when it was never marked (nothing may be pushed
// to it then), which differs from 0.
std::optional<std::int64_t> purchase_delivery_count(const json::Value& domain, std::string_view session_fingerprint);

}  // namespace brackmoor::server::state
