/*
 * Does decimal arithmetic on numbers held as a sign, a string of decimal digits and a power-of-ten
 * exponent. The parsers keep every significant digit they are given; the operators unpack their
 * operands into big integers, compute an exact or guarded result, and hand it to fix, which rounds
 * to the context precision and enforces the exponent range. Quantize rounds to a chosen exponent
 * instead and throws when the result would need too many digits. Comparison works straight on the
 * stored digits, so it relies on the parsers having stripped leading zeros.
 */
#include "common/decimal.hpp"

#include <array>
#include <cmath>
#include <cstdlib>

#include <boost/multiprecision/cpp_int.hpp>

#include "common/numbers.hpp"

namespace brackmoor::decimal {

namespace mp = boost::multiprecision;
using Int = mp::cpp_int;

// Python's default context: prec 28, Emax 999999, Emin -999999, clamp 0.
constexpr std::int64_t PREC = DECIMAL28_PRECISION;
constexpr std::int64_t EMAX = 999999;
constexpr std::int64_t EMIN = -999999;
// With 28 digits this is -1000026, the lowest exponent a result may carry; values near it keep
// fewer digits. ETOP, 999972, is the highest exponent a full 28-digit coefficient may have before
// the value passes EMAX.
constexpr std::int64_t ETINY = EMIN - PREC + 1;
constexpr std::int64_t ETOP = EMAX - PREC + 1;
// Exponents written in an input beyond this are refused: no context could
// use them, and they keep every exponent sum well inside int64.
constexpr std::int64_t INPUT_EXPONENT_LIMIT = 1'000'000'000'000'000LL;

// Gives the free functions below a way to the three-part constructor. No rounding happens here, so
// a result has to go through fix first.
struct DecimalAccess {
    static Decimal28 make(bool negative, std::string digits, std::int64_t exponent) {
        return Decimal28(negative, std::move(digits), exponent);
    }
};

namespace {

// An unpacked operand or an unrounded result: the coefficient may be longer than the context
// precision until fix has seen it.
struct Work {
    bool negative = false;
    Int coefficient{};
    std::int64_t exponent = 0;
};

// Powers below 10^64 come from a shared table. A larger one sits in a single per-thread slot that
// the next large call overwrites, so a caller must not hold two such references at once or call
// pow10 again while using one.
const Int& pow10(std::uint64_t n) {
    static const std::array<Int, 64> small = [] {
        std::array<Int, 64> table{};
        Int v = 1;
        for (auto& entry : table) {
            entry = v;
            v *= 10;
        }
        return table;
    }();
    if (n < small.size()) return small[n];
    thread_local Int large;
    large = mp::pow(Int(10), static_cast<unsigned>(n));
    return large;
}

// Zero counts as one digit, matching its stored text "0"; msb has no answer for it.
std::int64_t digit_count(const Int& c) {
    if (c.is_zero()) return 1;
    // msb gives a near estimate; correct it with one or two comparisons.
    const auto bits = static_cast<std::int64_t>(mp::msb(c)) + 1;
    // The factor is log10(2). For 1000 the top bit is 9, so the estimate is 2 + 1 = 3, and the
    // second loop raises it to 4 because 1000 >= 10^3.
    auto estimate = static_cast<std::int64_t>(static_cast<double>(bits - 1) * 0.30102999566398120) + 1;
    while (estimate > 1 && c < pow10(static_cast<std::uint64_t>(estimate - 1))) --estimate;
    while (c >= pow10(static_cast<std::uint64_t>(estimate))) ++estimate;
    return estimate;
}

// The coefficient with its last `drop` digits removed, rounded.
Int round_off(const Int& c, std::int64_t drop, Rounding rounding, std::int64_t c_digits) {
    if (drop <= 0) return c;
    // With more digits dropped than there are, the value is below a tenth of the unit. When drop
    // equals c_digits the division must still run: 7 with one digit dropped rounds to 1.
    if (drop > c_digits) return Int(0);  // less than half a unit
    const Int& unit = pow10(static_cast<std::uint64_t>(drop));
    Int q;
    Int r;
    mp::divide_qr(c, unit, q, r);
    // Comparing twice the remainder with the unit finds a tie without fractions. Dropping one
    // digit of 25 leaves q = 2 and a tie: half_even keeps the even 2, half_up gives 3. The sign is
    // not seen here, so half_up moves ties away from zero.
    const Int twice = r * 2;
    const int side = twice.compare(unit);
    if (side > 0 || (side == 0 && (rounding == Rounding::half_up || mp::bit_test(q, 0)))) q += 1;
    return q;
}

Decimal28 from_work(bool negative, const Int& c, std::int64_t exponent) {
    return DecimalAccess::make(negative, c.is_zero() ? std::string("0") : c.str(), exponent);
}

[[noreturn]] void overflow() { throw DecimalError("decimal result is out of range"); }

// The context's rounding of a result (Python's _fix with ROUND_HALF_EVEN).
Decimal28 fix(const Work& w) {
    // A zero cannot overflow; its exponent is pulled into range and its sign kept.
    if (w.coefficient.is_zero()) {
        return from_work(w.negative, w.coefficient, std::min(std::max(w.exponent, ETINY), EMAX));
    }
    const std::int64_t n = digit_count(w.coefficient);
    // The lowest exponent at which the coefficient fits the precision: 30 digits at exponent 0
    // give 2, so two digits go. A coefficient that already fits keeps its exponent and is not
    // padded.
    std::int64_t exp_min = n + w.exponent - PREC;
    if (exp_min > ETOP) overflow();
    if (exp_min < ETINY) exp_min = ETINY;
    if (w.exponent < exp_min) {
        Int q = round_off(w.coefficient, exp_min - w.exponent, Rounding::half_even, n);
        // Rounding up 28 nines carries to 10^28, which has 29 digits. Dividing by ten is then
        // exact, but the raised exponent can cross the limit, hence the second overflow check.
        if (!q.is_zero() && digit_count(q) > PREC) {
            q /= 10;
            ++exp_min;
        }
        if (exp_min > ETOP) overflow();
        return from_work(w.negative, q, exp_min);
    }
    return from_work(w.negative, w.coefficient, w.exponent);
}

Work work_of(const Decimal28& d) {
    return Work{d.is_negative(), Int(d.coefficient_digits()), d.exponent()};
}

// Both operators end here; subtraction only flips the sign of the second operand. The exact result
// takes the smaller of the two exponents, so 5 + 0.000 gives 5.000.
Decimal28 add(const Decimal28& a_in, const Decimal28& b_in, bool subtract) {
    Work a = work_of(a_in);
    Work b = work_of(b_in);
    if (subtract) b.negative = !b.negative;
    const std::int64_t exp = std::min(a.exponent, b.exponent);
    const bool a_zero = a.coefficient.is_zero();
    const bool b_zero = b.coefficient.is_zero();
    if (a_zero && b_zero) return fix(Work{a.negative && b.negative, Int(0), exp});
    if (a_zero || b_zero) {
        Work& only = a_zero ? b : a;
        // Padding towards the zero's exponent stops just past the precision, so a zero with a very
        // low exponent cannot blow up the coefficient; fix drops the surplus zeros.
        const std::int64_t target = std::max(exp, only.exponent - PREC - 1);
        only.coefficient *= pow10(static_cast<std::uint64_t>(only.exponent - target));
        only.exponent = target;
        return fix(only);
    }
    // Align; an operand far below the other's last kept digit acts as one
    // unit just below it (Python's _normalize), which rounds the same.
    Work& top = a.exponent < b.exponent ? b : a;
    Work& low = a.exponent < b.exponent ? a : b;
    const std::int64_t top_len = digit_count(top.coefficient);
    const std::int64_t low_len = digit_count(low.coefficient);
    // For 1 + 1E-40, top has one digit and the floor is -29, so the small operand becomes 1E-29.
    // The sum 10^29 + 1 still rounds to 1 with 27 decimal zeros. The replacement also bounds the
    // power of ten used for aligning below.
    const std::int64_t floor_exp = top.exponent + std::min<std::int64_t>(-1, top_len - PREC - 2);
    if (low_len + low.exponent - 1 < floor_exp) {
        low.coefficient = 1;
        low.exponent = floor_exp;
    }
    top.coefficient *= pow10(static_cast<std::uint64_t>(top.exponent - low.exponent));
    top.exponent = low.exponent;

    Work result;
    result.exponent = a.exponent;
    if (a.negative != b.negative) {
        const int order = a.coefficient.compare(b.coefficient);
        // Exact cancellation gives a positive zero at the operands' smaller original exponent:
        // 1.00 - 1 is 0.00.
        if (order == 0) return fix(Work{false, Int(0), exp});
        const Work& big = order > 0 ? a : b;
        const Work& small = order > 0 ? b : a;
        result.negative = big.negative;
        result.coefficient = big.coefficient - small.coefficient;
    } else {
        result.negative = a.negative;
        result.coefficient = a.coefficient + b.coefficient;
    }
    return fix(result);
}

std::int64_t parse_exponent_digits(std::string_view digits) {
    std::int64_t value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        // Testing after each digit stops the value long before the multiplication could overflow
        // int64.
        if (value > INPUT_EXPONENT_LIMIT) throw DecimalError("decimal exponent is out of range");
    }
    return value;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

std::string strip_leading_zeros(std::string digits) {
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return "0";
    digits.erase(0, first);
    return digits;
}

}  // namespace

Decimal28 Decimal28::from_integer(std::int64_t value) {
    const bool negative = value < 0;
    // Adding 1 before negating keeps the lowest int64 value from overflowing; the 1 is put back in
    // unsigned arithmetic.
    const std::uint64_t magnitude =
        negative ? static_cast<std::uint64_t>(-(value + 1)) + 1U : static_cast<std::uint64_t>(value);
    return Decimal28(negative, std::to_string(magnitude), 0);
}

// Accepts an optional minus and digits, with no plus sign or spaces. Leading zeros are dropped,
// "-0" stays negative, and long input is not rounded until it is used in arithmetic.
Decimal28 Decimal28::from_integer_text(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    const std::string_view digits = negative ? text.substr(1) : text;
    if (digits.empty()) throw DecimalError("decimal text is invalid");
    for (char c : digits) {
        if (!is_digit(c)) throw DecimalError("decimal text is invalid");
    }
    return Decimal28(negative, strip_leading_zeros(std::string(digits)), 0);
}

// Follows the JSON number grammar: no leading plus, no extra leading zeros, and at least one digit
// after a point or exponent mark. Fraction digits join the integer digits and lower the exponent:
// "-12.50e1" becomes digits 1250 with exponent 1 - 2 = -1.
Decimal28 Decimal28::from_json_number_text(std::string_view text) {
    std::size_t i = 0;
    const bool negative = i < text.size() && text[i] == '-';
    if (negative) ++i;
    const std::size_t int_start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    const std::string_view int_part = text.substr(int_start, i - int_start);
    if (int_part.empty() || (int_part.size() > 1 && int_part.front() == '0')) {
        throw DecimalError("decimal text is invalid");
    }
    std::string_view frac_part;
    if (i < text.size() && text[i] == '.') {
        const std::size_t frac_start = ++i;
        while (i < text.size() && is_digit(text[i])) ++i;
        frac_part = text.substr(frac_start, i - frac_start);
        if (frac_part.empty()) throw DecimalError("decimal text is invalid");
    }
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
        const std::size_t exp_start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        const std::string_view exp_digits = text.substr(exp_start, i - exp_start);
        if (exp_digits.empty()) throw DecimalError("decimal text is invalid");
        exponent = parse_exponent_digits(exp_digits);
        if (exp_negative) exponent = -exponent;
    }
    if (i != text.size()) throw DecimalError("decimal text is invalid");
    exponent -= static_cast<std::int64_t>(frac_part.size());
    std::string digits(int_part);
    digits.append(frac_part);
    return Decimal28(negative, strip_leading_zeros(std::move(digits)), exponent);
}

// Takes its digits from the double's text form rather than its exact binary expansion. Infinities
// and NaN are refused first, as they have no JSON number form.
Decimal28 Decimal28::from_double(double value) {
    if (!std::isfinite(value)) throw DecimalError("decimal operand is not finite");
    return from_json_number_text(numbers::python_repr(value));
}

double Decimal28::to_double() const {
    if (is_zero()) return negative_ ? -0.0 : 0.0;
    const std::string text = digits_ + "e" + std::to_string(exponent_);
    const double magnitude = std::strtod(text.c_str(), nullptr);  // correctly rounded; inf or 0 out of range
    return negative_ ? -magnitude : magnitude;
}

std::string Decimal28::to_string() const {
    const auto n = static_cast<std::int64_t>(digits_.size());
    const std::int64_t leftdigits = exponent_ + n;
    // Plain notation needs an exponent of at most 0 and a value not too small: digits 5 with
    // exponent -3 print as 0.005, with -7 as 5E-7, and with 2 as 5E+2.
    const std::int64_t dotplace = (exponent_ <= 0 && leftdigits > -6) ? leftdigits : 1;
    std::string out = negative_ ? "-" : "";
    if (dotplace <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-dotplace), '0');
        out += digits_;
    } else if (dotplace >= n) {
        out += digits_;
        out.append(static_cast<std::size_t>(dotplace - n), '0');
    } else {
        out.append(digits_, 0, static_cast<std::size_t>(dotplace));
        out += '.';
        out.append(digits_, static_cast<std::size_t>(dotplace));
    }
    if (leftdigits != dotplace) {
        const std::int64_t e = leftdigits - dotplace;
        out += 'E';
        out += e < 0 ? '-' : '+';
        out += std::to_string(e < 0 ? -e : e);
    }
    return out;
}

Decimal28 Decimal28::operator+(const Decimal28& other) const { return add(*this, other, false); }

Decimal28 Decimal28::operator-(const Decimal28& other) const { return add(*this, other, true); }

Decimal28 Decimal28::operator*(const Decimal28& other) const {
    const bool negative = negative_ != other.negative_;
    const std::int64_t exponent = exponent_ + other.exponent_;
    if (is_zero() || other.is_zero()) return fix(Work{negative, Int(0), exponent});
    return fix(Work{negative, Int(digits_) * Int(other.digits_), exponent});
}

Decimal28 Decimal28::operator/(const Decimal28& other) const {
    const bool negative = negative_ != other.negative_;
    if (other.is_zero()) {
        throw DecimalError(is_zero() ? "decimal division is undefined" : "decimal division by zero");
    }
    if (is_zero()) return fix(Work{negative, Int(0), exponent_ - other.exponent_});
    const Int a(digits_);
    const Int b(other.digits_);
    // Scales the operands so that the integer quotient has 29 or 30 digits, at least one beyond
    // the precision for fix to round on. For 1 / 3 the shift is 29. A negative shift scales the
    // divisor instead.
    const std::int64_t shift =
        static_cast<std::int64_t>(other.digits_.size()) - static_cast<std::int64_t>(digits_.size()) + PREC + 1;
    std::int64_t exponent = exponent_ - other.exponent_ - shift;
    Int q;
    Int r;
    if (shift >= 0) {
        mp::divide_qr(Int(a * pow10(static_cast<std::uint64_t>(shift))), b, q, r);
    } else {
        mp::divide_qr(a, Int(b * pow10(static_cast<std::uint64_t>(-shift))), q, r);
    }
    if (!r.is_zero()) {
        // Inexact: make sure a 0 or 5 in the last place cannot pass for a tie.
        if (Int(q % 5).is_zero()) q += 1;
    } else {
        const std::int64_t ideal = exponent_ - other.exponent_;
        // An exact quotient sheds its padding zeros, but never past the difference of the operand
        // exponents: 6 / 2 goes from 3 * 10^29 at exponent -29 back to 3 at exponent 0.
        while (exponent < ideal && Int(q % 10).is_zero()) {
            q /= 10;
            ++exponent;
        }
    }
    return fix(Work{negative, q, exponent});
}

Decimal28 Decimal28::quantize(std::int64_t exponent, Rounding rounding) const {
    if (exponent < ETINY || exponent > EMAX) throw DecimalError("decimal quantize exponent is out of range");
    if (is_zero()) return fix(Work{negative_, Int(0), exponent});
    const auto n = static_cast<std::int64_t>(digits_.size());
    const std::int64_t adjusted = exponent_ + n - 1;
    // Counts the digits the result needs before rounding. Refusing early also keeps the power of
    // ten below small when the coefficient has to be padded.
    if (adjusted > EMAX || adjusted - exponent + 1 > PREC) {
        throw DecimalError("decimal quantize result has too many digits");
    }
    Int q;
    if (exponent_ >= exponent) {
        q = Int(digits_) * pow10(static_cast<std::uint64_t>(exponent_ - exponent));
    } else {
        q = round_off(Int(digits_), exponent - exponent_, rounding, n);
    }
    // Rounding can add a digit the first check did not count: 9.99 at exponent -1 becomes 10.0.
    if (!q.is_zero() && (digit_count(q) > PREC || exponent + digit_count(q) - 1 > EMAX)) {
        throw DecimalError("decimal quantize result has too many digits");
    }
    return fix(Work{negative_, q, exponent});
}

std::strong_ordering Decimal28::operator<=>(const Decimal28& other) const {
    const int sign_a = is_zero() ? 0 : (negative_ ? -1 : 1);
    const int sign_b = other.is_zero() ? 0 : (other.negative_ ? -1 : 1);
    if (sign_a != sign_b) return sign_a <=> sign_b;
    if (sign_a == 0) return std::strong_ordering::equal;
    // Same sign: compare magnitudes, then flip for negatives.
    std::strong_ordering magnitude = std::strong_ordering::equal;
    // The position of the leading digit decides first, which holds only without leading zeros. On
    // a match the shorter digits are padded on the right: 15 becomes 150 before the text
    // comparison.
    const std::int64_t adj_a = exponent_ + static_cast<std::int64_t>(digits_.size());
    const std::int64_t adj_b = other.exponent_ + static_cast<std::int64_t>(other.digits_.size());
    if (adj_a != adj_b) {
        magnitude = adj_a <=> adj_b;
    } else {
        const std::size_t len = std::max(digits_.size(), other.digits_.size());
        std::string pa = digits_;
        std::string pb = other.digits_;
        pa.append(len - pa.size(), '0');
        pb.append(len - pb.size(), '0');
        const int c = pa.compare(pb);
        magnitude = c <=> 0;
    }
    if (sign_a > 0) return magnitude;
    return 0 <=> magnitude;
}

}  // namespace brackmoor::decimal
