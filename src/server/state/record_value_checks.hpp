// Number and text checks shared by the record-keeping domains.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

#include "common/json/value.hpp"

namespace brackmoor::server::state::detail {

// A JSON integer or float (never a boolean) as a finite binary64 value: an
// integer is rounded to the nearest binary64; none for anything else,
// including an integer beyond the binary64 range and NaN or infinities.
std::optional<double> finite_number(const json::Value& v);

// finite_number within [low, high].
std::optional<double> number_in(const json::Value& v, double low, double high);

// 1 to `max_code_points` code points of valid UTF-8 (0 allowed when
// `allow_empty`).
bool code_points_within(std::string_view text, std::size_t max_code_points, bool allow_empty);

}  // namespace brackmoor::server::state::detail

namespace brackmoor::server::state::detail {

// Puts the members of an object holding exactly `keys` into that order;
// an object already in order is left alone, so normal rows cost nothing.
void put_in_order(json::Value& object, std::initializer_list<std::string_view> keys);

}  // namespace brackmoor::server::state::detail
