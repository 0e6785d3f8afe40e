// The EM paid for scored harvests: one row per kill whose amount the domain
// itself computes from the CSS, so no caller can store another. A ledger of
// facts; the wallet overlay adds the sum. Pure functions.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json/value.hpp"
#include "server/state/credit_domain_support.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t HARVEST_REWARD_DOMAIN_SCHEMA_VERSION = 2;
inline constexpr std::size_t HARVEST_REWARD_MAX_RECORDS = 200000;

class HarvestRewardDomainError : public InvalidValueError {
public:
    explicit HarvestRewardDomainError(const char* message) : InvalidValueError(message) {}
};

// The CSS narrowed to binary32 as it travels on the wire, then rounded to a
// whole EM amount with halves going up: 32.4 pays 32, 2.4999999 pays 3.
std::int64_t round_half_up_em(double css);
// A boolean is no CSS.
template <std::same_as<bool> B>
std::int64_t round_half_up_em(B) = delete;

json::Value empty_harvest_reward_domain();
// Always version 2: a version-1 domain's `gmAwarded` amounts move unchanged
// into `emAwarded`.
json::Value normalize_harvest_reward_domain(const json::Value& value);
// A repeat that pays the same amount for the same kill is a replay.
DomainTransition harvest_reward_domain_with_reward(const json::Value& domain, std::string_view operation_id,
                                                   std::int64_t kill_id, double css);
template <std::same_as<bool> B>
DomainTransition harvest_reward_domain_with_reward(const json::Value&, std::string_view, std::int64_t, B) = delete;

}  // namespace brackmoor::server::state
