// The fresh-account projections of connect, Me/me and Me/poll: each proves
// that the captured template still has the shape it was written against,
// resets the account values to those of a fresh account and (connect, Me/me)
// replaces the inventory with the grant's. The members that take a seed
// domain are members of BoundNewAccountTestingPolicy; here are the resets
// and their fixed documents, which the catalogue document also carries.
#pragma once

#include "common/json/value.hpp"

namespace brackmoor::server::launch {

inline constexpr std::int64_t FRESH_AVATAR_ID = 1000002;
inline constexpr std::int64_t FRESH_FULLBODY_AVATAR = 39089395;
inline constexpr std::int64_t FRESH_INVENTORY_CAPACITY = 10000;

// The fixed reset documents, members in order.
json::Value connect_reset_document();
json::Value me_reset_document();
json::Value poll_reset_document();

// The resets alone, in place; each returns its reset document.
// NewAccountTestingPolicyError with the reset's fixed sentences.
json::Value reset_connect_account_values(json::Value& payload);
json::Value reset_me_account_values(json::Value& payload);
json::Value reset_poll_account_values(json::Value& payload);

// The Me/me inventory summary of seed rows: item id text -> [1] or [1, units].
json::Value inventory_summary(const json::Array& rows);

}  // namespace brackmoor::server::launch
