// Exact decimal numbers with the arithmetic of Python's default decimal
// context: operands are kept exactly, and each + - * / is rounded to 28
// significant digits, ties to even. Scores and rewards that must agree with
// that arithmetic digit for digit are computed here, never in binary floats.
#pragma once

#include <compare>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brackmoor::decimal {

// An operation the context refuses (Python's InvalidOperation, division by
// zero, overflow beyond the context's exponent range) or text that is not a
// number. Fixed sentences only, never the operand.
class DecimalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Rounding : std::uint8_t {
    half_even,  // ties to even (the context's default)
    half_up,    // ties away from zero
};

inline constexpr int DECIMAL28_PRECISION = 28;

class Decimal28 {
public:
    // Zero with exponent 0.
    Decimal28() = default;

    static Decimal28 from_integer(std::int64_t value);
    // Decimal integer text of any length (optional '-', digits).
    static Decimal28 from_integer_text(std::string_view text);
    // A JSON number's text, kept exactly (no rounding); DecimalError for
    // anything that is not JSON number syntax or whose exponent is beyond
    // what any context could use.
    static Decimal28 from_json_number_text(std::string_view text);
    // Through the double's shortest round-trip text (Python's repr), as
    // Decimal(repr(x)); DecimalError for NaN or an infinity.
    static Decimal28 from_double(double value);

    // Correctly rounded binary64 value (as Python's float(d)): beyond the
    // range an infinity, below it zero.
    double to_double() const;
    // Python's str(d): "75.0", "1E+3", "0.0001", "-0".
    std::string to_string() const;

    bool is_zero() const noexcept { return digits_ == "0"; }
    bool is_negative() const noexcept { return negative_; }  // true also for -0
    // The number of significant digits kept and the exponent of the last one.
    const std::string& coefficient_digits() const noexcept { return digits_; }
    std::int64_t exponent() const noexcept { return exponent_; }

    Decimal28 operator+(const Decimal28& other) const;
    Decimal28 operator-(const Decimal28& other) const;
    Decimal28 operator*(const Decimal28& other) const;
    // DecimalError on a zero divisor.
    Decimal28 operator/(const Decimal28& other) const;

    // The value with exponent `exponent` (-1 for one decimal place), rounded
    // as asked; DecimalError when the result needs more than 28 digits.
    Decimal28 quantize(std::int64_t exponent, Rounding rounding) const;

    // Numeric comparison: 1.0 == 1.00, -0 == 0.
    std::strong_ordering operator<=>(const Decimal28& other) const;
    bool operator==(const Decimal28& other) const { return (*this <=> other) == 0; }

private:
    Decimal28(bool negative, std::string digits, std::int64_t exponent)
        : negative_(negative), digits_(std::move(digits)), exponent_(exponent) {}
    friend struct DecimalAccess;

    bool negative_ = false;
    std::string digits_ = "0";  // no leading zeros; "0" for zero
    std::int64_t exponent_ = 0;
};

}  // namespace brackmoor::decimal
