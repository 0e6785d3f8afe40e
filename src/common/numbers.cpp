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

// ---- Shortest round-trip digits (Dragonbox, with a full power table) ----
//
// Every double's decimal digits come from one multiplication by a 128-bit
// power of ten taken from a table. The table is complete, so that no power
// is rebuilt from a nearby one on the way; what is rare (powers of two,
// subnormal values) goes to the fmt library's compressed version of the
// same method, whose answers are the same.

struct U128 {
    std::uint64_t high;
    std::uint64_t low;
};

// Powers of ten from 10^-292 to 10^326: each as 128 bits with the top bit
// set, rounded up, i.e. ceil(10^k * 2^(127 - floor(log2(10^k)))).
constexpr int MIN_POWER = -292;
constexpr int MAX_POWER = 326;

// A little unsigned big number for building the table at compile time.
struct BigNumber {
    static constexpr std::size_t LIMBS = 20;  // 1280 bits
    std::array<std::uint64_t, LIMBS> limb{};   // least significant first

    constexpr void multiply_by_10() {
        unsigned __int128 carry = 0;
        for (auto& l : limb) {
            const unsigned __int128 v = static_cast<unsigned __int128>(l) * 10 + carry;
            l = static_cast<std::uint64_t>(v);
            carry = v >> 64;
        }
    }
    constexpr void divide_by_10() {
        unsigned __int128 rest = 0;
        for (std::size_t i = LIMBS; i-- > 0;) {
            const unsigned __int128 v = (rest << 64) | limb[i];
            limb[i] = static_cast<std::uint64_t>(v / 10);
            rest = v % 10;
        }
    }
    constexpr int bit_length() const {
        for (std::size_t i = LIMBS; i-- > 0;) {
            if (limb[i] != 0) return static_cast<int>(64 * i) + 64 - std::countl_zero(limb[i]);
        }
        return 0;
    }
    constexpr bool bit(int at) const {
        return at >= 0 && ((limb[static_cast<std::size_t>(at / 64)] >> (at % 64)) & 1U) != 0;
    }
    // Bits [from, from + 128) as a number; whether any bit below `from` is set.
    constexpr U128 bits_from(int from, bool& below) const {
        U128 out{};
        for (int i = 0; i < 128; ++i) {
            if (!bit(from + i)) continue;
            if (i < 64) {
                out.low |= std::uint64_t{1} << i;
            } else {
                out.high |= std::uint64_t{1} << (i - 64);
            }
        }
        below = false;
        for (int i = 0; i < from; ++i) below = below || bit(i);
        return out;
    }
};

constexpr U128 plus_one(U128 v) {
    ++v.low;
    if (v.low == 0) ++v.high;
    return v;
}

constexpr std::array<U128, MAX_POWER - MIN_POWER + 1> make_powers() {
    std::array<U128, MAX_POWER - MIN_POWER + 1> table{};
    // Non-negative powers: 10^k exactly, its top 128 bits rounded up.
    BigNumber ten_to_k;
    ten_to_k.limb[0] = 1;
    for (int k = 0; k <= MAX_POWER; ++k) {
        const int length = ten_to_k.bit_length();
        bool below = false;
        const U128 top = ten_to_k.bits_from(length - 128, below);
        table[static_cast<std::size_t>(k - MIN_POWER)] = below ? plus_one(top) : top;
        ten_to_k.multiply_by_10();
    }
    // Negative powers: floor(2^N / 10^m) for m = 1, 2, ... by repeated
    // division (a floor of a floor is the floor of the whole quotient);
    // its top 128 bits, rounded up (10^-m is never a binary fraction).
    BigNumber quotient;
    quotient.limb[BigNumber::LIMBS - 1] = std::uint64_t{1} << 63;
    for (int m = 1; m <= -MIN_POWER; ++m) {
        quotient.divide_by_10();
        const int length = quotient.bit_length();
        bool below = false;
        table[static_cast<std::size_t>(-m - MIN_POWER)] = plus_one(quotient.bits_from(length - 128, below));
    }
    return table;
}

constexpr auto POWERS = make_powers();
static_assert(POWERS[0 - MIN_POWER].high == 0x8000000000000000ULL && POWERS[0 - MIN_POWER].low == 0);
static_assert(POWERS[-1 - MIN_POWER].high == 0xCCCCCCCCCCCCCCCCULL &&
              POWERS[-1 - MIN_POWER].low == 0xCCCCCCCCCCCCCCCDULL);

// floor(e * log10(2)) for |e| <= 2620 and floor(e * log2(10)) for |e| <= 1233.
constexpr int floor_log10_pow2(int e) { return (e * 315653) >> 20; }
constexpr int floor_log2_pow10(int e) { return (e * 1741647) >> 19; }

constexpr std::uint64_t high64(unsigned __int128 v) { return static_cast<std::uint64_t>(v >> 64); }

// The upper 128 bits of the 192-bit product of x and the power.
[[gnu::always_inline]] inline unsigned __int128 multiply_upper(std::uint64_t x, U128 power) {
    unsigned __int128 r = static_cast<unsigned __int128>(x) * power.high;
    r += high64(static_cast<unsigned __int128>(x) * power.low);
    return r;
}

// Of x times the power, with `beta` fraction bits: whether the bit above
// the fraction is set, and whether the fraction is zero.
struct Parity {
    bool odd;
    bool integer;
};
[[gnu::always_inline]] inline Parity multiply_parity(std::uint64_t x, U128 power, int beta) {
    const unsigned __int128 low_product = static_cast<unsigned __int128>(x) * power.low;
    const std::uint64_t high = x * power.high + high64(low_product);
    const auto low = static_cast<std::uint64_t>(low_product);
    return {((high >> (64 - beta)) & 1U) != 0, ((high << beta) | (low >> (64 - beta))) == 0};
}

int remove_trailing_zeros(std::uint64_t& n) {
    int removed = 0;
    while (n % 10 == 0) {
        n /= 10;
        ++removed;
    }
    return removed;
}

}  // namespace

ShortestDecimal shortest_decimal(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    std::uint64_t significand = bits & ((std::uint64_t{1} << 52) - 1);
    const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
    if (biased == 0 || significand == 0) {
        // Subnormal values and powers of two (a narrower interval below).
        const auto decimal = fmt::detail::dragonbox::to_decimal(value);
        return {decimal.significand, decimal.exponent};
    }
    const int exponent = biased - 1075;
    significand |= std::uint64_t{1} << 52;

    // The interval of values that read back as this one holds its ends
    // when the significand is even (ties round to even).
    const bool include_ends = significand % 2 == 0;
    constexpr int KAPPA = 2;
    constexpr std::uint32_t BIG_DIVISOR = 1000;
    constexpr std::uint32_t SMALL_DIVISOR = 100;

    const int minus_k = floor_log10_pow2(exponent) - KAPPA;
    const U128 power = POWERS[static_cast<std::size_t>(-minus_k - MIN_POWER)];
    const int beta = exponent + floor_log2_pow10(-minus_k);
    // The interval's width and its right end, scaled by 10^-minus_k.
    const auto delta = static_cast<std::uint32_t>(power.high >> (63 - beta));
    const std::uint64_t two_fc = significand << 1;
    const unsigned __int128 z = multiply_upper((two_fc | 1) << beta, power);
    const std::uint64_t zi = high64(z);
    const bool z_integer = static_cast<std::uint64_t>(z) == 0;

    // First with one more digit dropped than the width needs.
    std::uint64_t digits = zi / BIG_DIVISOR;
    auto r = static_cast<std::uint32_t>(zi - BIG_DIVISOR * digits);
    bool shorter = true;
    if (r < delta) {
        if (r == 0 && z_integer && !include_ends) {
            --digits;
            r = BIG_DIVISOR;
            shorter = false;
        }
    } else if (r > delta) {
        shorter = false;
    } else {
        const Parity x = multiply_parity(two_fc - 1, power, beta);
        shorter = x.odd || (x.integer && include_ends);
    }
    if (shorter) {
        const int removed = remove_trailing_zeros(digits);
        return {digits, minus_k + KAPPA + 1 + removed};
    }

    // Then the nearest with the digit kept.
    digits *= 10;
    std::uint32_t distance = r - (delta / 2) + (SMALL_DIVISOR / 2);
    const bool approximate_parity = ((distance ^ (SMALL_DIVISOR / 2)) & 1U) != 0;
    const bool divisible = distance % SMALL_DIVISOR == 0;
    distance /= SMALL_DIVISOR;
    digits += distance;
    if (divisible) {
        const Parity y = multiply_parity(two_fc, power, beta);
        if (y.odd != approximate_parity) {
            --digits;
        } else if (y.integer && digits % 2 != 0) {
            --digits;
        }
    }
    return {digits, minus_k + KAPPA};
}

namespace {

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
    const ShortestDecimal decimal = shortest_decimal(value);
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
