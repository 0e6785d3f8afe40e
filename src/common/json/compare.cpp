/*
 * Compares two JSON numbers by value, taking a mixed integer and double pair to decimal text so
 * that no integer is rounded to a double.
 */
#include "common/json/compare.hpp"

#include <cmath>

#include "common/numbers.hpp"

namespace brackmoor::json {

bool is_number(const Value& value) noexcept { return value.is_integer() || value.is_double(); }

bool numbers_equal(const Value& left, const Value& right) {
    if (!is_number(left) || !is_number(right)) return false;
    if (left.is_double() && right.is_double()) return left.as_double() == right.as_double();
    if (left.is_integer() && right.is_integer()) return left.integer_text() == right.integer_text();
    const double d = left.is_double() ? left.as_double() : right.as_double();
    const Value& integer = left.is_double() ? right : left;
    // Infinity and NaN stop here, and so does 0.5, as no integer equals a fraction.
    if (!std::isfinite(d) || std::floor(d) != d) return false;
    return numbers::integral_double_text(d) == integer.integer_text();
}

}  // namespace brackmoor::json
