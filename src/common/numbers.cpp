#include "common/numbers.hpp"

#include <algorithm>
#include <array>
#include <bit>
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

// Exactly eight digits of v (below 10^8) at out: four independent pairs.
void write_eight_digits(char* out, std::uint32_t v) {
    const std::uint32_t high = v / 10000;
    const std::uint32_t low = v % 10000;
    std::memcpy(out, DIGIT_PAIRS + (high / 100) * 2, 2);
    std::memcpy(out + 2, DIGIT_PAIRS + (high % 100) * 2, 2);
    std::memcpy(out + 4, DIGIT_PAIRS + (low / 100) * 2, 2);
    std::memcpy(out + 6, DIGIT_PAIRS + (low % 100) * 2, 2);
}

constexpr std::array<std::uint64_t, 18> POWERS_OF_TEN = [] {
    std::array<std::uint64_t, 18> p{};
    p[0] = 1;
    for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
    return p;
}();

// The number of decimal digits of v (1 to 10^17 - 1): log10 from the bit
// length, corrected by one comparison.
std::size_t digit_count_below_10_17(std::uint64_t v) {
    const auto estimate = static_cast<std::size_t>((64 - std::countl_zero(v | 1)) * 1233) >> 12;
    return estimate + (v >= POWERS_OF_TEN[estimate] ? 1 : 0);
}

// The decimal digits of v (1 to 10^17 - 1) as the last of 17 bytes at
// out; returns how many there are.
std::size_t write_digits(char* out, std::uint64_t v) {
    out[0] = static_cast<char>('0' + v / 100000000'00000000ULL);
    write_eight_digits(out + 1, static_cast<std::uint32_t>(v / 100000000 % 100000000));
    write_eight_digits(out + 9, static_cast<std::uint32_t>(v % 100000000));
    return digit_count_below_10_17(v);
}

// The digits of v (below 10^8, no leading zeros; "0" for 0) at out;
// returns their end.
char* write_up_to_eight_digits(char* out, std::uint32_t v) {
    const std::size_t n = v == 0 ? 1 : digit_count_below_10_17(v);
    char* p = out + n;
    while (v >= 100) {
        p -= 2;
        std::memcpy(p, DIGIT_PAIRS + (v % 100) * 2, 2);
        v /= 100;
    }
    if (v >= 10) {
        std::memcpy(p - 2, DIGIT_PAIRS + v * 2, 2);
    } else {
        p[-1] = static_cast<char>('0' + v);
    }
    return out + n;
}

}  // namespace

char* write_int64(char* out, std::int64_t value) {
    auto u = static_cast<std::uint64_t>(value);
    if (value < 0) {
        *out++ = '-';
        u = 0 - u;
    }
    // The leading digits, then whole blocks of eight, whose pairs are
    // independent of one another.
    if (u < 100000000) return write_up_to_eight_digits(out, static_cast<std::uint32_t>(u));
    if (u < 100000000'00000000ULL) {
        out = write_up_to_eight_digits(out, static_cast<std::uint32_t>(u / 100000000));
        write_eight_digits(out, static_cast<std::uint32_t>(u % 100000000));
        return out + 8;
    }
    const std::uint64_t rest = u % 100000000'00000000ULL;
    out = write_up_to_eight_digits(out, static_cast<std::uint32_t>(u / 100000000'00000000ULL));
    write_eight_digits(out, static_cast<std::uint32_t>(rest / 100000000));
    write_eight_digits(out + 8, static_cast<std::uint32_t>(rest % 100000000));
    return out + 16;
}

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
    // The digits end at digits[17]; what follows is slack, so that they
    // are moved in fixed-size blocks. No block reaches past
    // out + PYTHON_REPR_MAX_CHARS: at most one sign, 17 digits, a point,
    // and the exponent or the zeros of a whole number follow one another.
    std::array<char, 48> digits{};
    const std::size_t n = write_digits(digits.data(), decimal.significand);
    // Digits before the decimal point.
    const int decpt = decimal.exponent + static_cast<int>(n);
    const char* d = digits.data() + 17 - n;

    if (decpt <= -4 || decpt > 16) {
        *t++ = d[0];
        if (n > 1) {
            *t++ = '.';
            std::memcpy(t, d + 1, 16);
            t += n - 1;
        }
        const int exponent = decpt - 1;
        *t++ = 'e';
        *t++ = exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) *t++ = '0';
        return std::to_chars(t, out + PYTHON_REPR_MAX_CHARS, magnitude).ptr;
    }
    if (decpt <= 0) {
        // 0.0001 to 0.999...: at most three zeros after the point.
        std::memcpy(t, "0.000", 5);
        t += 2 - decpt;
        std::memcpy(t, d, 17);
        return t + n;
    }
    const auto whole = static_cast<std::size_t>(decpt);
    if (whole < n) {
        std::memcpy(t, d, 16);
        t += whole;
        *t++ = '.';
        // At most 17 - whole digits after the point.
        std::memcpy(t, d + whole, whole <= 8 ? 16 : 8);
        return t + (n - whole);
    }
    std::memcpy(t, d, 17);
    t += n;
    std::memset(t, '0', 15);  // whole <= 16 and n >= 1
    t += whole - n;
    std::memcpy(t, ".0", 2);
    return t + 2;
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
