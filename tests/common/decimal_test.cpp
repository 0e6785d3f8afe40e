/*
 * Compares a 28-digit decimal type with Python's decimal module, question by question. Seeded
 * generators build the operands, the questions go to Python in one batch, and the same questions
 * are then answered in C++ and compared as text. Comparing text checks the exponent and trailing
 * zeros as well as the value. A refusal on either side becomes the word "error", so both must
 * refuse the same questions. Conversions to and from double get a batch of their own, and syntax
 * and exactness are checked directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>

#include "common/decimal.hpp"
#include "common/numbers.hpp"
#include "json_oracle.hpp"

namespace {

using brackmoor::decimal::Decimal28;
using brackmoor::decimal::DecimalError;
using brackmoor::decimal::Rounding;

// One question per line; python3's decimal module (default context) answers.
constexpr const char* ORACLE = R"PY(
import sys
from decimal import Decimal, InvalidOperation, DivisionByZero, Overflow, ROUND_HALF_UP, ROUND_HALF_EVEN
for line in open(sys.argv[1]):
    op, *a = line.split()
    try:
        if op == 'add': r = str(Decimal(a[0]) + Decimal(a[1]))
        elif op == 'sub': r = str(Decimal(a[0]) - Decimal(a[1]))
        elif op == 'mul': r = str(Decimal(a[0]) * Decimal(a[1]))
        elif op == 'div': r = str(Decimal(a[0]) / Decimal(a[1]))
        elif op == 'qu': r = str(Decimal(a[0]).quantize(Decimal((0, (1,), int(a[1]))), rounding=ROUND_HALF_UP))
        elif op == 'qe': r = str(Decimal(a[0]).quantize(Decimal((0, (1,), int(a[1]))), rounding=ROUND_HALF_EVEN))
        elif op == 'cmp':
            x, y = Decimal(a[0]), Decimal(a[1])
            r = str((x > y) - (x < y))
        elif op == 'flt': r = float(Decimal(a[0])).hex()
        elif op == 'dbl': r = str(Decimal(repr(float.fromhex(a[0]))))
        elif op == 'str': r = str(Decimal(a[0]))
    except (InvalidOperation, DivisionByZero, Overflow):
        r = 'error'
    print(r)
)PY";

std::string hex_float(double d) {
    std::ostringstream out;
    out << std::hexfloat << d;
    std::string s = out.str();
    if (s == "inf" || s == "-inf") return s;
    return s;
}

// Must match Python character for character, since the results are compared as strings. For
// example, 3.0 has biased exponent 1024 and gives "0x1.8000000000000p+1".
std::string python_float_hex(double d) {
    // Python's float.hex(): "0x1.8000000000000p+1" style, "0x0.0p+0" for zero.
    if (d == 0.0) return std::signbit(d) ? "-0x0.0p+0" : "0x0.0p+0";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // Copying the bits gives access to sign, exponent and fraction without arithmetic that could
    // round.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    const bool negative = (bits >> 63U) != 0;
    const auto biased = static_cast<int>((bits >> 52U) & 0x7FFU);
    const std::uint64_t fraction = bits & ((1ULL << 52U) - 1);
    char buf[64];
    // A biased exponent of zero marks a subnormal: there is no implied leading 1 and the exponent
    // stays at -1022. The 52 fraction bits fill exactly 13 hex digits, so 5e-324 ends in a single
    // 1.
    if (biased == 0) {
        std::snprintf(buf, sizeof buf, "%s0x0.%013llxp-1022", negative ? "-" : "",
                      static_cast<unsigned long long>(fraction));
    } else {
        std::snprintf(buf, sizeof buf, "%s0x1.%013llxp%+d", negative ? "-" : "",
                      static_cast<unsigned long long>(fraction), biased - 1023);
    }
    return buf;
}

// Seeded source of operands. Each call draws from the one generator, so adding, removing or
// reordering draws changes every later case of a run.
class Operands {
public:
    explicit Operands(std::uint64_t seed) : rng_(seed) {}

    std::string digits(int max_len) {
        const int len = 1 + static_cast<int>(rng_() % static_cast<std::uint64_t>(max_len));
        std::string s;
        for (int i = 0; i < len; ++i) s.push_back(static_cast<char>('0' + rng_() % 10));
        // Leading zeros are stripped because the JSON grammar refuses a number such as "01". A run
        // of zeros becomes a single "0", so the result may be shorter than the drawn length.
        const auto first = s.find_first_not_of('0');
        return first == std::string::npos ? "0" : s.substr(first);
    }

    // JSON number text: up to 40 digits, exponent -30..30, some zeros.
    std::string operand() {
        std::string sign = rng_() % 2 ? "-" : "";
        // One time in sixteen the coefficient is zero. Otherwise a third of the draws allow up to
        // 40 digits, more than the 28 that results keep, so operands that must stay unrounded do
        // occur.
        std::string coefficient = rng_() % 16 == 0 ? "0" : digits(rng_() % 3 == 0 ? 40 : 12);
        const int exponent = static_cast<int>(rng_() % 61) - 30;
        return sign + coefficient + "e" + std::to_string(exponent);
    }

    // A value whose 29th significant digit is a 5 followed by zeros (a tie
    // for any 28-digit rounding), or just off it.
    std::string tie() {
        // digits may return fewer than 28, so the loop below fills up at the front with 1 to 9.
        // The first digit is then never a padded zero, and the 5 that follows is surely the 29th
        // digit.
        std::string c = digits(28);
        while (c.size() < 28) c.insert(c.begin(), static_cast<char>('1' + rng_() % 9));
        c += "5";
        // The extra digits put a third of the values just above the tie, where half-up and
        // half-even must agree.
        if (rng_() % 3 == 0) c += "0001";
        const int exponent = static_cast<int>(rng_() % 21) - 10;
        return (rng_() % 2 ? "-" : "") + c + "e" + std::to_string(exponent);
    }

    int exponent() { return static_cast<int>(rng_() % 61) - 30; }

    double any_double() {
        for (;;) {
            const std::uint64_t bits = rng_();
            double d = 0;
            std::memcpy(&d, &bits, sizeof d);
            // About one bit pattern in 2048 is an infinity or NaN; those are drawn again.
            if (std::isfinite(d)) return d;
        }
    }

    std::uint64_t next() { return rng_(); }

private:
    std::mt19937_64 rng_;
};

// Answers a question as the Python script does. The first operand is parsed inside the try block,
// so a syntax refusal also gives "error". The second is parsed only after the one-operand and
// quantize cases, because there it is a placeholder or a plain exponent, not a decimal.
std::string answer(const std::string& op, const std::string& a, const std::string& b) {
    try {
        const Decimal28 x = Decimal28::from_json_number_text(a);
        if (op == "str") return x.to_string();
        if (op == "flt") return python_float_hex(x.to_double());
        if (op == "qu" || op == "qe") {
            return x.quantize(std::stoll(b), op == "qu" ? Rounding::half_up : Rounding::half_even).to_string();
        }
        const Decimal28 y = Decimal28::from_json_number_text(b);
        if (op == "add") return (x + y).to_string();
        if (op == "sub") return (x - y).to_string();
        if (op == "mul") return (x * y).to_string();
        if (op == "div") return (x / y).to_string();
        if (op == "cmp") {
            // Reduced to the -1, 0 or 1 that the script prints; 1.0 and 1 must come out as 0.
            const auto c = x <=> y;
            return c < 0 ? "-1" : (c > 0 ? "1" : "0");
        }
    } catch (const DecimalError&) {
        return "error";
    }
    return "?";
}

TEST(Decimal28, RandomisedDifferentialAgainstPythonDecimal) {
    Operands gen(20261214);
    struct Case {
        std::string op, a, b;
    };
    std::vector<Case> cases;
    const char* ops[] = {"add", "sub", "mul", "div", "cmp"};
    for (int i = 0; i < 6000; ++i) {
        const std::string op = ops[gen.next() % 5];
        const bool ties = gen.next() % 4 == 0;
        // A braced list is evaluated left to right, so the draws happen in a fixed order and the
        // seed gives the same cases on each run.
        cases.push_back({op, ties ? gen.tie() : gen.operand(), ties ? gen.tie() : gen.operand()});
    }
    for (int i = 0; i < 2000; ++i) {
        const std::string a = gen.next() % 4 == 0 ? gen.tie() : gen.operand();
        cases.push_back({gen.next() % 2 ? "qu" : "qe", a, std::to_string(gen.exponent())});
    }
    // The "-" keeps three fields on a line; neither side reads it for these operations.
    for (int i = 0; i < 1000; ++i) cases.push_back({"flt", gen.operand(), "-"});
    for (int i = 0; i < 500; ++i) cases.push_back({"str", gen.operand(), "-"});
    // Ties at the 28th digit through the context rounding of a sum.
    cases.push_back({"add", "1234567890123456789012345675e0", "0.5e0"});
    // The exact sum has 29 digits and ends in 5.5. Half-even moves the odd last digit up, so the
    // result ends in 686.
    cases.push_back({"add", "1234567890123456789012345685e0", "0.5e0"});
    // Rounding the tie upward carries through 28 nines into a new power of ten, so the exponent
    // must grow.
    cases.push_back({"add", "9999999999999999999999999999e0", "0.5e0"});
    cases.push_back({"div", "2e0", "3e0"});
    // Division by zero and zero by zero raise different exceptions in Python, but both are
    // reported as "error".
    cases.push_back({"div", "1e0", "0e0"});
    cases.push_back({"div", "0e0", "0e0"});
    // On this tie the two modes part: half-up gives 0.3, and half-even gives 0.2 on the next line.
    cases.push_back({"qu", "0.25e0", "-1"});
    cases.push_back({"qe", "0.25e0", "-1"});
    // 1e27 has 28 digits before the point, so one decimal place would need 29 and must be refused.
    cases.push_back({"qu", "1e27", "-1"});

    std::string input;
    for (const auto& c : cases) input += c.op + " " + c.a + " " + c.b + "\n";
    const auto expected = brackmoor::testing::run_python(ORACLE, input);
    ASSERT_EQ(expected.size(), cases.size());
    std::size_t refused = 0;
    for (const auto& line : expected) refused += line == "error" ? 1 : 0;
    EXPECT_LT(refused, cases.size() / 8);  // the oracle answers most questions with a number
    int failures = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string got = answer(cases[i].op, cases[i].a, cases[i].b);
        // Mismatches are counted throughout, but only the first 19 are printed, so one systematic
        // error does not flood the output.
        if (got != expected[i] && ++failures < 20) {
            ADD_FAILURE() << cases[i].op << " " << cases[i].a << " " << cases[i].b << ": got " << got << ", python "
                          << expected[i];
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(Decimal28, BinaryDoublesBothWaysAgainstPython) {
    Operands gen(77);
    // The second value is what the binary32 number nearest 0.1 becomes as a double. The others sit
    // where Python changes to exponent notation, at signed zero, and at the smallest and largest
    // doubles.
    std::vector<double> values = {0.1, 0.100000001490116119384765625, 1e16, 1e-5, -0.0, 5e-324, 1.7976931348623157e308};
    for (int i = 0; i < 2000; ++i) values.push_back(gen.any_double());
    std::string input;
    for (double d : values) input += "dbl " + python_float_hex(d) + "\n";
    const auto expected = brackmoor::testing::run_python(ORACLE, input);
    ASSERT_EQ(expected.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The script builds its decimal from repr, so the expected digits are the shortest that
        // read back as the same double: 0.1 stays "0.1" and does not become its long binary
        // expansion.
        const Decimal28 d = Decimal28::from_double(values[i]);
        ASSERT_EQ(d.to_string(), expected[i]) << hex_float(values[i]);
        // The decimal of a double reads back as the same double.
        const double back = d.to_double();
        // Bytes are compared so that losing the sign of -0.0 would count as a failure.
        ASSERT_EQ(std::memcmp(&back, &values[i], sizeof back), 0) << expected[i];
    }
    EXPECT_THROW(Decimal28::from_double(std::nan("")), DecimalError);
    EXPECT_THROW(Decimal28::from_double(INFINITY), DecimalError);
}

TEST(Decimal28, ExactOperandsAndSyntax) {
    EXPECT_EQ(Decimal28::from_json_number_text("1.0").to_string(), "1.0");
    EXPECT_EQ(Decimal28::from_json_number_text("1.0"), Decimal28::from_integer(1));
    // The magnitude of this value has no positive int64_t counterpart, so negating it before
    // conversion would overflow.
    EXPECT_EQ(Decimal28::from_integer(INT64_MIN).to_string(), "-9223372036854775808");
    const std::string forty(40, '7');
    EXPECT_EQ(Decimal28::from_integer_text(forty).to_string(), forty);  // kept, not rounded
    // Python's own parser accepts some of these, such as "+1", ".5", "01" and "NaN"; the stricter
    // JSON grammar decides here. The last entry is well formed, but its exponent is too large.
    for (const char* bad : {"", "-", "01", "1.", ".5", "1e", "1e+", "+1", "1.5x", "NaN", "1e9999999999999999999"}) {
        EXPECT_THROW(Decimal28::from_json_number_text(bad), DecimalError) << bad;
    }
}

}  // namespace
