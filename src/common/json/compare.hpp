// Numeric comparison of JSON values, for the places that compare numbers by
// value (0.0 and 0, 0.30 and 0.3) where Value::operator== keeps integers and
// doubles apart.
#pragma once

#include "common/json/value.hpp"

namespace brackmoor::json {

// Whether the value is a number: an integer of either kind or a double,
// never a boolean.
bool is_number(const Value& value) noexcept;

// True when both values are numbers of exactly the same value (an integer
// and a double compare exactly, as Python compares them); false when either
// is no number or a double is not finite.
bool numbers_equal(const Value& left, const Value& right);

}  // namespace brackmoor::json
