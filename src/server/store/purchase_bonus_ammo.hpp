// Automatic ammunition grants: the free grants the buy path adds when a
// purchase makes new ammunition useful during a hunt. The purchases domain
// keeps its schema; only the operation id marks such a grant, and every read
// surface shows it with the hunt floor's rounds instead of the pack size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.hpp"

namespace brackmoor::server::store {

inline constexpr std::string_view AUTOMATIC_AMMO_OPERATION_PREFIX = "hunt-ammo-v1-";

// "hunt-ammo-v1-" and the first 32 lower-case hex digits of SHA-256 over the
// tag, NUL, the 32 fingerprint bytes and both integers as 4 bytes
// big-endian. `subject_fingerprint`: 64 hex digits of the gameplay-state
// document; the integers 0..2,147,483,647. PurchaseOverlayError
// "automatic ammunition identity is invalid" otherwise.
std::string automatic_ammo_operation_id(std::string_view subject_fingerprint, std::int64_t item_id,
                                        std::int64_t grant_index);

// An object whose `operationId` is exactly the prefix and 32 lower-case hex
// digits; false for any other value.
bool is_automatic_ammo_grant(const json::Value& grant) noexcept;

// The hunt floor's rounds for an automatic grant, else `catalog_units`.
std::optional<std::int64_t> projected_purchase_units(const json::Value& grant,
                                                     std::optional<std::int64_t> catalog_units) noexcept;

}  // namespace brackmoor::server::store
