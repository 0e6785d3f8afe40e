// Small checks shared by the domain normalisers of the gameplay-state
// document. Integers are JSON integers only: never a boolean, never a
// number written with a fraction or exponent.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "common/json/value.hpp"

namespace brackmoor::server::state::detail {

inline constexpr std::int64_t MAX_INT31 = 2147483647;

// An integer within [low, high].
inline bool is_int_in(const json::Value& v, std::int64_t low, std::int64_t high) noexcept {
    if (!v.is_int64()) return false;
    const std::int64_t x = v.as_int64();
    return x >= low && x <= high;
}

// An object holding exactly these keys, in any order.
bool has_exact_keys(const json::Value& v, std::initializer_list<std::string_view> keys);

// The value of canonical decimal text: 1 to `max_digits` (at most 19)
// digits without a leading zero.
std::optional<std::uint64_t> canonical_decimal(std::string_view text, std::size_t max_digits);

}  // namespace brackmoor::server::state::detail
