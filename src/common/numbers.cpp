#include "common/numbers.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace brackmoor::numbers {

namespace {

const char* number_sentence(NumberErrorKind kind) noexcept {
    switch (kind) {
        case NumberErrorKind::non_finite:
            return "number is not finite";
        case NumberErrorKind::overflow:
            return "number is out of range";
    }
    return "number is invalid";
}

}  // namespace

NumberError::NumberError(NumberErrorKind kind) : std::runtime_error(number_sentence(kind)), kind_(kind) {}

// Shewchuk's exact summation with non-overlapping partials, finished with
// the half-even fix-up across partials, as Python's math.fsum does it.
double exact_sum(std::span<const double> terms) {
    std::vector<double> partials;
    partials.reserve(32);
    for (double term : terms) {
        if (!std::isfinite(term)) throw NumberError(NumberErrorKind::non_finite);
        double x = term;
        std::size_t i = 0;
        for (std::size_t j = 0; j < partials.size(); ++j) {
            double y = partials[j];
            if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
            const double hi = x + y;
            const double lo = y - (hi - x);
            if (lo != 0.0) partials[i++] = lo;
            x = hi;
        }
        partials.resize(i);
        if (x != 0.0) {
            if (!std::isfinite(x)) throw NumberError(NumberErrorKind::overflow);
            partials.push_back(x);
        }
    }

    double hi = 0.0;
    std::size_t n = partials.size();
    if (n > 0) {
        double lo = 0.0;
        hi = partials[--n];
        while (n > 0) {
            const double x = hi;
            const double y = partials[--n];
            hi = x + y;
            const double yr = hi - x;
            lo = y - yr;
            if (lo != 0.0) break;
        }
        if (n > 0 && ((lo < 0.0 && partials[n - 1] < 0.0) || (lo > 0.0 && partials[n - 1] > 0.0))) {
            const double y = lo * 2.0;
            const double x = hi + y;
            const double yr = x - hi;
            if (y == yr) hi = x;
        }
    }
    if (!std::isfinite(hi)) throw NumberError(NumberErrorKind::overflow);
    return hi;
}

float narrow_to_binary32(double value) {
    if (!std::isfinite(value)) throw NumberError(NumberErrorKind::non_finite);
    // Halfway between FLT_MAX and 2^128: from here on, rounding gives an
    // infinity (FLT_MAX has an odd significand, so the tie goes up too).
    static const double limit = std::ldexp(2.0 - std::ldexp(1.0, -24), 127);
    if (std::fabs(value) >= limit) throw NumberError(NumberErrorKind::overflow);
    return static_cast<float>(value);
}

double round_to_binary32(double value) { return static_cast<double>(narrow_to_binary32(value)); }

namespace {

constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The decimal digits of v (below 10^17) at out, most significant first;
// returns how many.
std::size_t write_digits(char* out, std::uint64_t v) {
    std::size_t n = 1;
    for (std::uint64_t p = 10; n < 17 && v >= p; p *= 10) ++n;
    char* t = out + n;
    while (v >= 100) {
        const auto pair = static_cast<std::size_t>(v % 100) * 2;
        v /= 100;
        t -= 2;
        std::memcpy(t, DIGIT_PAIRS + pair, 2);
    }
    if (v >= 10) {
        t -= 2;
        std::memcpy(t, DIGIT_PAIRS + static_cast<std::size_t>(v) * 2, 2);
    } else {
        *--t = static_cast<char>('0' + v);
    }
    return n;
}

}  // namespace

char* write_python_repr(char* out, double value) {
    auto literal = [out](std::string_view text) { return std::copy(text.begin(), text.end(), out); };
    if (std::isnan(value)) return literal("nan");
    if (std::isinf(value)) return literal(value < 0 ? "-inf" : "inf");
    if (value == 0.0) return literal(std::signbit(value) ? "-0.0" : "0.0");

    // Shortest round-trip digits, the nearest of them when several are
    // shortest (Dragonbox, as Python's repr picks them).
    const auto decimal = fmt::detail::dragonbox::to_decimal(value);
    char* t = out;
    if (std::signbit(value)) *t++ = '-';
    std::array<char, 24> digits{};
    const std::size_t n = write_digits(digits.data(), decimal.significand);
    // Digits before the decimal point.
    const int decpt = decimal.exponent + static_cast<int>(n);
    const char* d = digits.data();

    if (decpt <= -4 || decpt > 16) {
        *t++ = d[0];
        if (n > 1) {
            *t++ = '.';
            t = std::copy(d + 1, d + n, t);
        }
        const int exponent = decpt - 1;
        *t++ = 'e';
        *t++ = exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) *t++ = '0';
        return std::to_chars(t, out + PYTHON_REPR_MAX_CHARS, magnitude).ptr;
    }
    if (decpt <= 0) {
        *t++ = '0';
        *t++ = '.';
        t = std::fill_n(t, -decpt, '0');
        return std::copy(d, d + n, t);
    }
    const auto whole = static_cast<std::size_t>(decpt);
    if (whole < n) {
        t = std::copy(d, d + whole, t);
        *t++ = '.';
        return std::copy(d + whole, d + n, t);
    }
    t = std::copy(d, d + n, t);
    t = std::fill_n(t, whole - n, '0');
    *t++ = '.';
    *t++ = '0';
    return t;
}

void append_python_repr(std::string& out, double value) {
    std::array<char, PYTHON_REPR_MAX_CHARS> text{};
    out.append(text.data(), write_python_repr(text.data(), value));
}

std::string python_repr(double value) {
    std::string out;
    append_python_repr(out, value);
    return out;
}

std::string integral_double_text(double value) {
    if (!std::isfinite(value)) throw NumberError(NumberErrorKind::non_finite);
    const double whole = std::trunc(value);
    if (std::fabs(whole) < 9.2e18) return std::to_string(static_cast<long long>(whole));

    // |whole| = mantissa * 2^shift with a 53-bit mantissa; multiply out in
    // base 10^9 limbs (least significant first).
    int exp2 = 0;
    const double frac = std::frexp(std::fabs(whole), &exp2);
    auto mantissa = static_cast<std::uint64_t>(std::ldexp(frac, 53));
    int shift = exp2 - 53;
    std::vector<std::uint32_t> limbs;
    constexpr std::uint32_t base = 1000000000U;
    while (mantissa != 0) {
        limbs.push_back(static_cast<std::uint32_t>(mantissa % base));
        mantissa /= base;
    }
    while (shift > 0) {
        const int step = shift > 28 ? 28 : shift;
        shift -= step;
        std::uint64_t carry = 0;
        for (auto& limb : limbs) {
            const std::uint64_t v = (static_cast<std::uint64_t>(limb) << step) + carry;
            limb = static_cast<std::uint32_t>(v % base);
            carry = v / base;
        }
        while (carry != 0) {
            limbs.push_back(static_cast<std::uint32_t>(carry % base));
            carry /= base;
        }
    }
    std::string out = value < 0 ? "-" : "";
    out.append(std::to_string(limbs.back()));
    for (std::size_t i = limbs.size() - 1; i-- > 0;) {
        const std::string part = std::to_string(limbs[i]);
        out.append(9 - part.size(), '0');
        out.append(part);
    }
    return out;
}

std::string binary32_to_hex(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out(8, '0');
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = DIGITS[bits & 0xFU];
        bits >>= 4U;
    }
    return out;
}

float binary32_from_hex(std::string_view hex) {
    if (hex.size() != 8) throw std::invalid_argument("binary32 hex text is invalid");
    std::uint32_t bits = 0;
    for (char c : hex) {
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
        else throw std::invalid_argument("binary32 hex text is invalid");
        bits = (bits << 4U) | digit;
    }
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

double round_to_decimal_places(double value, int places) {
    if (!std::isfinite(value)) throw NumberError(NumberErrorKind::non_finite);
    if (places < 0 || places > 17) throw std::invalid_argument("decimal places are out of range");
    // Fixed notation with a precision is exact and rounds ties to even; the
    // largest double needs 309 integral digits.
    std::array<char, 330> text{};
    const auto written =
        std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, places);
    double out = 0.0;
    std::from_chars(text.data(), written.ptr, out);
    return out;
}

std::string fixed_text(double value, int places) {
    if (!std::isfinite(value)) throw NumberError(NumberErrorKind::non_finite);
    if (places < 0 || places > 17) throw std::invalid_argument("decimal places are out of range");
    std::array<char, 330> text{};
    const auto written =
        std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, places);
    return std::string(text.data(), written.ptr);
}

}  // namespace brackmoor::numbers
