/*
 * Checks number conversions by comparing them with independent answers: Python for sums,
 * narrowing, repr, integer and fixed-point text, fmt for shortest digits, and std::to_chars for
 * integers. Doubles go to Python as hexadecimal text, which carries their exact bits, so a
 * difference can't come from printing the input. The Python-backed tests write one question per
 * line and pair answers with questions by position, which is why each asserts the answer count
 * before indexing. Random inputs come from generators with fixed seeds, mixed with hand-picked
 * boundary values. Values with no hexadecimal form, NaN and infinity, are checked apart from the
 * oracle.
 */
#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <fmt/format.h>

#include "common/numbers.hpp"
#include "json_oracle.hpp"

namespace numbers = brackmoor::numbers;
using numbers::NumberErrorKind;

namespace {

// The sign comes from signbit and the digits from the absolute value, so negative zero keeps its
// sign. std::to_chars writes no 0x prefix in hex format, so it is added here: -3.0 becomes
// -0x1.8p+1. Pass finite values only, since infinity would give text that is not a hex float.
std::string hex_float(double d) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::hex);
    return std::string(std::signbit(d) ? "-0x" : "0x") + std::string(buf, res.ptr);
}

// One line per question; python3 answers each on its own line.
constexpr const char* ORACLE = R"PY(
import sys, math, struct
for line in open(sys.argv[1]):
    op, *args = line.split()
    xs = [float.fromhex(a) for a in args]
    try:
        if op == 'sum': print(math.fsum(xs).hex())
        elif op == 'f32': print(struct.unpack('<f', struct.pack('<f', xs[0]))[0].hex())
        elif op == 'repr': print(repr(xs[0]))
        elif op == 'int': print(int(xs[0]))
    except OverflowError:
        print('overflow')
)PY";

// Source of random doubles for the tests. All methods draw from the one engine, so adding,
// removing or reordering calls changes the values that follow.
class Terms {
public:
    explicit Terms(std::uint64_t seed) : rng_(seed) {}

    // Draws raw 64-bit patterns and retries on infinity or NaN, so that subnormals, both signs and
    // every exponent size can turn up. A uniform real distribution would almost never give tiny
    // values.
    double any() {
        for (;;) {
            const std::uint64_t bits = rng_();
            double d = 0;
            std::memcpy(&d, &bits, sizeof d);
            if (std::isfinite(d)) return d;
        }
    }

    // Builds a list of 0 to 23 terms, mixing kinds that strain a summation in different ways. The
    // scale is drawn once per list, so the huge terms of one list share the same upper bound.
    std::vector<double> sum_terms() {
        std::vector<double> terms;
        const auto n = rng_() % 24;
        const int scale = static_cast<int>(rng_() % 3);
        for (std::uint64_t i = 0; i < n; ++i) {
            switch (rng_() % 6) {
                case 0:  // mixed magnitudes that lose bits in naive sums
                    // The factor lies in [-0.5, 0.5) and the exponent in -100 to 99, so
                    // neighbouring terms can differ by far more than the 53 bits a double holds.
                    terms.push_back(std::ldexp(uniform() - 0.5, static_cast<int>(rng_() % 200) - 100));
                    break;
                case 1:  // cancellation
                    // An empty list has nothing to negate, and a remainder by size zero would be
                    // undefined, so the first term falls through to the decimal case.
                    if (!terms.empty()) {
                        terms.push_back(-terms[rng_() % terms.size()]);
                        break;
                    }
                    [[fallthrough]];
                case 2:  // wallet-like decimals
                    // Gives whole hundredths from -10000.00 to 9999.99, most of which have no
                    // exact binary form.
                    terms.push_back(static_cast<double>(static_cast<std::int64_t>(rng_() % 2000000) - 1000000) / 100.0);
                    break;
                case 3:
                    // With a scale of 0 to 2 a term stays below 2^1022 and is finite itself; only
                    // a sum of several can leave the range.
                    terms.push_back(std::ldexp(uniform(), 1020 + scale));  // may overflow
                    break;
                case 4:
                    // Dividing by 1e10 keeps the magnitude below about 1.8e298, so these terms do
                    // not overflow a sum by themselves.
                    terms.push_back(any() / 1e10);
                    break;
                default:
                    // Signed powers of two from 2^-60 to 2^59 have a single significant bit, which
                    // makes exact halfway sums likely.
                    terms.push_back(std::ldexp(1.0, static_cast<int>(rng_() % 120) - 60) * (rng_() % 2 ? 1 : -1));
            }
        }
        return terms;
    }

    // Keeps the top 53 bits, which a double holds exactly, and scales them by 2^-53. The result
    // lies in [0, 1), the largest being 1 - 2^-53.
    double uniform() { return static_cast<double>(rng_() >> 11) * 0x1p-53; }

private:
    std::mt19937_64 rng_;
};

// Puts a result or an overflow error into the text form the oracle uses. Another error kind fails
// the test but still returns the word, so the loop over the table goes on.
std::string sum_answer(const std::vector<double>& terms) {
    try {
        return hex_float(numbers::exact_sum(terms));
    } catch (const numbers::NumberError& e) {
        EXPECT_EQ(e.kind(), NumberErrorKind::overflow);
        return "overflow";
    }
}

// Python prints 0x1.8000000000000p+1 where C++ prints 0x1.8p+1: compare values.
bool same_answer(const std::string& ours, const std::string& python) {
    // The word overflow can't be parsed as a number, so it matches only itself.
    if (ours == "overflow" || python == "overflow") return ours == python;
    double a = 0;
    double b = 0;
    // std::from_chars rejects a 0x prefix, so two characters are skipped, or three when a minus
    // sign comes first. The parsed values are therefore magnitudes without a sign.
    std::from_chars(ours.data() + (ours[0] == '-' ? 3 : 2), ours.data() + ours.size(), a, std::chars_format::hex);
    std::from_chars(python.data() + (python[0] == '-' ? 3 : 2), python.data() + python.size(), b,
                    std::chars_format::hex);
    // Since 0 == -0 and the sign was skipped in parsing, comparing the leading characters is what
    // tells -0x0p+0 from 0x0p+0.
    return a == b && std::signbit(a) == std::signbit(b) && (ours[0] == '-') == (python[0] == '-');
}

TEST(Numbers, ExactSumMatchesFsumOnRandomTable) {
    Terms gen(424242);
    // Fixed rows cover the empty list, negative zero and lost low bits. In the last row a plain
    // left-to-right sum drops the 1.0 into 1e100 and ends at 1e-100, while the exact sum rounds to
    // 1.0. In the fourth row 1e308 + 1e308 leaves the double range before the third term brings it
    // back, and Python's answer to that is what counts.
    std::vector<std::vector<double>> table = {
        {},
        {0.1, 0.2, 0.3},
        {1e-16, 1.0, 1e16},
        {1e308, 1e308, -1e308},
        {1.7976931348623157e308, -1.7976931348623157e308, 1.0},
        {-0.0},
        {0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1},
        {1e100, 1.0, -1e100, 1e-100},
    };
    for (int i = 0; i < 1500; ++i) table.push_back(gen.sum_terms());
    std::string input;
    for (const auto& terms : table) {
        // An empty list gives a line with just the word sum, which the script reads as an
        // operation without arguments, so it still gets an answer line.
        input += "sum";
        for (double t : terms) input += " " + hex_float(t);
        input += "\n";
    }
    const auto expected = brackmoor::testing::run_python(ORACLE, input);
    // Must stop here on a difference: one missing line would shift all later pairs or index past
    // the end.
    ASSERT_EQ(expected.size(), table.size());
    int overflows = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::string ours = sum_answer(table[i]);
        overflows += ours == "overflow";
        EXPECT_TRUE(same_answer(ours, expected[i])) << "#" << i << " ours " << ours << " python " << expected[i];
    }
    // Guards the table itself: without a single overflow the error path of sum_answer would go
    // untested.
    EXPECT_GT(overflows, 0);
    EXPECT_THROW(numbers::exact_sum(std::vector<double>{1.0, std::nan("")}), numbers::NumberError);
}

// Three groups of questions share one Python run. The answers are read back with one running line
// number, so the loops that check must visit the groups in the same order as the loops that write.
TEST(Numbers, Binary32NarrowingAndDoubleTextsMatchPython) {
    Terms gen(99);
    const double flt_max = std::numeric_limits<float>::max();
    // This is (2 - 2^-24) * 2^127, halfway between the largest float and 2^128. Rounding to even
    // sends the tie up and out of range, while the double just below it still rounds to the
    // largest float. Both neighbours and the negative tie are in the list, as is 16777217, or 2^24
    // + 1, a tie that rounds down to 16777216.
    const double limit = std::ldexp(2.0 - std::ldexp(1.0, -24), 127);
    std::vector<double> narrow = {0.1, -0.0, 1e-46, 1e-45, 3.4e38, flt_max, std::nextafter(limit, 0.0), limit,
                                  -limit, 1e39, 16777217.0, 0.3};
    // Values around the places where repr changes form: exponents are used from 1e16 upwards and
    // below 0.0001. The smallest subnormal and the largest double are included.
    std::vector<double> texts = {1.0, 0.5, -0.0, 0.0, 1e16, 1e-05, 0.0001, 1.5e-05, 5e-324, 1e22, 9999999999999998.0,
                                 0.1 + 0.2, 1.7976931348623157e308, 123456789.123, 1e-4 * 0.99999};
    // Every digit count at every place of the point, each side of the
    // exponent form's bounds.
    for (std::size_t n = 1; n <= 17; ++n) {
        // The value is 0.98765... times ten to the power of point, cut to n digits. With n = 3,
        // point 16 gives 987e13, printed as 9870000000000000.0, and point 17 gives 987e14, printed
        // as 9.87e+16. At the low end point -3 prints as 0.000987 and point -4 as 9.87e-05.
        for (const int point : {-5, -4, -3, -1, 0, 1, 2, 7, 8, 9, 10, 15, 16, 17, 18}) {
            const std::string text = std::string("98765432187654321").substr(0, n) + "e" +
                                     std::to_string(point - static_cast<int>(n));
            texts.push_back(std::strtod(text.c_str(), nullptr));
        }
    }
    for (int i = 0; i < 500; ++i) {
        // Exponents from -150 to 149 reach below the smallest float subnormal, 2^-149, and above
        // the float limit near 2^128, so rounding to zero and overflow can both occur.
        narrow.push_back(std::ldexp(gen.uniform() * 2 - 1, static_cast<int>(gen.uniform() * 300) - 150));
        texts.push_back(gen.any());
    }
    // The literal 9007199254740993.0 is 2^53 + 1, which no double holds, so it is stored as
    // 9007199254740992. Negative zero must print as a plain 0, as Python's int does.
    std::vector<double> integral = {1e300, -1e300, 1.7976931348623157e308, 9007199254740993.0, 1e19, -0.0, 90.0};
    // The exponent grows in steps of five up to 995, giving integers from zero to around 300
    // digits. The first round truncates a value within half of zero, so it yields a zero of either
    // sign.
    for (int i = 0; i < 200; ++i) integral.push_back(std::trunc(std::ldexp(gen.uniform() - 0.5, i * 5)));

    std::string input;
    for (double d : narrow) input += "f32 " + hex_float(d) + "\n";
    for (double d : texts) input += "repr " + hex_float(d) + "\n";
    for (double d : integral) input += "int " + hex_float(d) + "\n";
    const auto expected = brackmoor::testing::run_python(ORACLE, input);
    ASSERT_EQ(expected.size(), narrow.size() + texts.size() + integral.size());

    std::size_t line = 0;
    for (double d : narrow) {
        std::string ours;
        try {
            // Python reports a value too large for a float as an OverflowError, so our overflow
            // error is mapped to the same word before comparing.
            ours = hex_float(numbers::round_to_binary32(d));
        } catch (const numbers::NumberError& e) {
            EXPECT_EQ(e.kind(), NumberErrorKind::overflow);
            ours = "overflow";
        }
        EXPECT_TRUE(same_answer(ours, expected[line])) << hex_float(d) << " " << ours << " " << expected[line];
        ++line;
    }
    // These answers are decimal text and must match character for character, unlike the hex floats
    // above.
    for (double d : texts) EXPECT_EQ(numbers::python_repr(d), expected[line++]);
    for (double d : integral) EXPECT_EQ(numbers::integral_double_text(d), expected[line++]);

    // Infinity and NaN can't pass through hex_float, so their results are written out here.
    EXPECT_THROW(numbers::narrow_to_binary32(std::numeric_limits<double>::infinity()), numbers::NumberError);
    EXPECT_EQ(numbers::python_repr(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(numbers::python_repr(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(numbers::python_repr(std::nan("")), "nan");
}

// The shortest digits against the fmt library's version of the same
// method: both ends and the middle of every binade (powers of two and
// subnormals included), short decimals, whole numbers, and random bits.
TEST(Numbers, ShortestDigitsAgreeWithFmt) {
    std::mt19937_64 rng(7);
    // Mask of the 52 stored fraction bits; the exponent field sits directly above it.
    constexpr std::uint64_t FRACTION = (std::uint64_t{1} << 52) - 1;
    std::vector<double> values;
    const auto add_bits = [&](std::uint64_t bits) {
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        values.push_back(d);
    };
    // An exponent field of 2047 encodes infinity and NaN, so the loop ends at 2046. Field 0 holds
    // the subnormals.
    for (std::uint64_t e = 0; e < 2047; ++e) {
        for (const std::uint64_t m : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, FRACTION, FRACTION - 1,
                                      std::uint64_t{1} << 51}) {
            add_bits(e << 52 | m);
        }
        // A zero fraction gives a power of two, where the gap to the next lower double is
        // generally half the gap above, a special case for shortest digits. With exponent field 0
        // it would be zero itself, so that is left out.
        if (e != 0) add_bits(e << 52);
        for (int i = 0; i < 32; ++i) add_bits(e << 52 | (rng() & FRACTION));
    }
    for (int i = 0; i < 200'000; ++i) {
        // Up to six digits with an exponent from -40 to 39. The digits may be 0, and such zeros
        // are passed over in the comparison loop.
        const std::string text = std::to_string(rng() % 1'000'000) + "e" + std::to_string(static_cast<int>(rng() % 80) - 40);
        values.push_back(std::strtod(text.c_str(), nullptr));
        // A shift of 0 to 63 varies the bit length, so small whole numbers are as well covered as
        // those near 2^64.
        values.push_back(static_cast<double>(rng() >> (rng() % 64)));
    }
    for (int i = 0; i < 1'000'000; ++i) {
        // Clears the sign bit, so just magnitudes are compared.
        const std::uint64_t bits = rng() & ~(std::uint64_t{1} << 63);
        if ((bits >> 52) != 0x7FF) add_bits(bits);
    }
    int mismatches = 0;
    for (const double d : values) {
        if (d == 0) continue;
        const auto ours = numbers::shortest_decimal(d);
        const auto theirs = fmt::detail::dragonbox::to_decimal(d);
        // Both parts must agree, not merely the value: 12e1 against 120e0 counts as a mismatch, so
        // the handling of trailing zeros is tested too.
        if (ours.significand == theirs.significand && ours.exponent == theirs.exponent) continue;
        // Details are printed for the first ten mismatches, while the count goes on for the final
        // check.
        if (++mismatches <= 10) {
            ADD_FAILURE() << hex_float(d) << ": " << ours.significand << "e" << ours.exponent << " against "
                          << theirs.significand << "e" << theirs.exponent;
        }
    }
    EXPECT_EQ(mismatches, 0) << "of " << values.size();
}

// Integers are laid out in blocks of eight digits after the leading ones:
// every digit count on both sides of each power of ten, and both ends.
TEST(Numbers, Int64TextAtEveryDigitCount) {
    // The minimum goes in directly because its negation doesn't fit in 64 bits; the loop below
    // negates only values that do.
    std::vector<std::int64_t> values = {0, std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::int64_t>::max()};
    std::int64_t power = 1;
    for (int digits = 1; digits <= 19; ++digits) {
        // The last value adds low digits to a number of the same length: for 1000 it is 7000 + 345
        // = 7345. At 10^18 it is just over 7 * 10^18, still below the maximum of about 9.22 *
        // 10^18.
        for (const std::int64_t v : {power - 1, power, power + 1, power * 7 + 12345 % power}) {
            values.push_back(v);
            values.push_back(-v);
        }
        // The last round uses 10^18; multiplying once more would overflow.
        if (digits < 19) power *= 10;
    }
    std::mt19937_64 rng(2027);
    // Shifting right by 0 to 63 keeps the sign and spreads the values over all lengths.
    for (int i = 0; i < 20000; ++i) values.push_back(static_cast<std::int64_t>(rng()) >> (rng() % 64));
    for (const std::int64_t v : values) {
        std::array<char, numbers::INT64_MAX_CHARS> ours{};
        std::array<char, 32> expected{};
        // The buffer has exactly the declared maximum size. The returned pointer marks the end of
        // the text, and no terminator is relied on.
        const char* end = numbers::write_int64(ours.data(), v);
        const auto res = std::to_chars(expected.data(), expected.data() + expected.size(), v);
        ASSERT_EQ(std::string_view(ours.data(), end), std::string_view(expected.data(), res.ptr)) << v;
    }
}

// Rounding must work on the exact binary value, not on its shortest decimal text. Python's %.*f
// does so and supplies the expected strings, which are compared whole, sign and trailing zeros
// included.
TEST(Numbers, FixedTextRoundsTheExactValueAsPercentF) {
    Terms gen(7);
    // Ties of the exact value (0.125, 2.5) go to even; 3438.2992 is not a tie.
    std::vector<std::pair<double, int>> cases = {{126.3386, 4},   {126.33860015869140625, 4}, {3438.2992, 4},
                                                 {0.125, 2},      {0.375, 2},                 {2.5, 0},
                                                 {3.5, 0},        {-0.0, 4},                  {-0.00004, 4},
                                                 {1e300, 3},      {5e-324, 17},               {12.345, 3},
                                                 {0.05, 1},       {1.0000000000000002, 17}};
    // Places run from 0 to 17, the accepted range; the checks at the end show that 18 and -1 are
    // refused.
    for (int i = 0; i < 300; ++i) cases.emplace_back(gen.any(), static_cast<int>(gen.uniform() * 18) % 18);
    std::string input;
    for (const auto& [d, places] : cases) input += hex_float(d) + " " + std::to_string(places) + "\n";
    const auto expected = brackmoor::testing::run_python(R"PY(
import sys
for line in open(sys.argv[1]):
    x, p = line.split()
    print('%.*f' % (int(p), float.fromhex(x)))
)PY", input);
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(numbers::fixed_text(cases[i].first, cases[i].second), expected[i]) << hex_float(cases[i].first);
    }
    // These two ties are spelled out so the rule can be read here: 2.5 lies between 2 and 3 and
    // takes the even 2, and 0.125 takes 0.12.
    EXPECT_EQ(numbers::fixed_text(2.5, 0), "2");
    EXPECT_EQ(numbers::fixed_text(0.125, 2), "0.12");
    EXPECT_THROW(numbers::fixed_text(std::numeric_limits<double>::infinity(), 2), numbers::NumberError);
    EXPECT_THROW(numbers::fixed_text(std::nan(""), 2), numbers::NumberError);
    // A bad number of places is reported as std::invalid_argument, whereas a value without digits
    // raises NumberError.
    EXPECT_THROW(numbers::fixed_text(1.0, 18), std::invalid_argument);
    EXPECT_THROW(numbers::fixed_text(1.0, -1), std::invalid_argument);
}

}  // namespace
