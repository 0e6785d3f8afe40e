// Exact floating-point helpers: a correctly rounded sum, binary32 narrowing
// and the text Python gives a double.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brackmoor::numbers {

enum class NumberErrorKind : std::uint8_t {
    non_finite,  // an input is NaN or infinite
    overflow,    // the result (or an intermediate sum) is beyond the finite range
};

class NumberError : public std::runtime_error {
public:
    explicit NumberError(NumberErrorKind kind);
    NumberErrorKind kind() const noexcept { return kind_; }

private:
    NumberErrorKind kind_;
};

// The correctly rounded value of the exact sum (same result as Python's
// math.fsum). An empty span sums to 0.0. Throws NumberError on a non-finite
// term or when the sum overflows.
double exact_sum(std::span<const double> terms);

// The nearest binary32 value (ties to even). Throws NumberError for a
// non-finite input or a value that rounds beyond the binary32 range.
float narrow_to_binary32(double value);
// The same, widened back to a double.
double round_to_binary32(double value);

// Python's repr(float): the shortest text that reads back as the same
// double; "1.0" for whole values; exponent form ("1e+16", "1.5e-05") at
// magnitude 1e16 and above or below 1e-4; "inf", "-inf", "nan".
std::string python_repr(double value);
// The same text appended to out (no allocation beyond out's growth).
void append_python_repr(std::string& out, double value);
// The shortest decimal digits that read back as `value` (finite, not
// zero), the nearest of them to it, ties to an even last digit: value is
// about significand * 10^exponent; the significand ends in no zero.
struct ShortestDecimal {
    std::uint64_t significand;
    int exponent;
};
ShortestDecimal shortest_decimal(double value);
// The same text written at `out`, which has room for PYTHON_REPR_MAX_CHARS
// bytes; returns its end.
inline constexpr std::size_t PYTHON_REPR_MAX_CHARS = 32;
char* write_python_repr(char* out, double value);

// The decimal text of value ("-9223372036854775808" at most) written at
// `out`, which has room for INT64_MAX_CHARS bytes; returns its end.
inline constexpr std::size_t INT64_MAX_CHARS = 20;
char* write_int64(char* out, std::int64_t value);

// The exact decimal text of a double with an integral value ("-0.0" gives
// "0", 1e308 gives all 309 digits). Throws NumberError for a non-finite
// value; the caller checks that the value is integral.
std::string integral_double_text(double value);

// The 8 upper-case hex digits of a binary32 bit pattern ("400D1889").
std::string binary32_to_hex(float value);
// The binary32 value of 8 upper-case hex digits; std::invalid_argument for
// any other text.
float binary32_from_hex(std::string_view hex);
// The decimal with `places` fractional digits (0 to 17) nearest to the exact
// value (ties to the even last digit), taken back as the nearest double:
// Python's round(value, places). Throws NumberError for a non-finite value.
double round_to_decimal_places(double value, int places);
inline double round_to_six_decimals(double value) { return round_to_decimal_places(value, 6); }
// Fixed notation with `places` fractional digits (0 to 17) of the exact
// value, ties to the even last digit, "." as the point and no grouping:
// Python's '%.*f'. Throws NumberError for a non-finite value.
std::string fixed_text(double value, int places);

}  // namespace brackmoor::numbers
