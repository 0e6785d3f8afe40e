/*
 * Compares the conversion between binary32 values and their eight upper-case hex digits with
 * Python's struct module. Values travel to Python as exact hexadecimal floats, and the returned
 * digits are then checked in both directions. Malformed digit strings must raise an argument
 * error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

#include "common/numbers.hpp"
#include "json_oracle.hpp"

namespace numbers = brackmoor::numbers;

namespace {

// python3 struct: the bit pattern of float.fromhex(x) stored as binary32.
constexpr const char* ORACLE = R"PY(
import sys, struct
for line in open(sys.argv[1]):
    x = float.fromhex(line.strip())
    print(struct.pack('>f', x).hex().upper())
)PY";

TEST(Binary32, HexDigitsAgainstPythonStruct) {
    std::mt19937_64 rng(32);
    std::vector<float> values = {0.0F, -0.0F, 1.0F, 1000.0F, 0.6F, 2.2046226218487757F, 16777216.0F};
    for (int i = 0; i < 1000; ++i) {
        // The cast keeps the low 32 bits of the draw, so signs, subnormals and extreme exponents
        // all can occur.
        const auto bits = static_cast<std::uint32_t>(rng());
        float f = 0;
        std::memcpy(&f, &bits, sizeof f);
        if (std::isfinite(f)) values.push_back(f);
    }
    std::string input;
    for (float f : values) {
        char buf[64];
        // The %a form is exact, so no decimal rounding can blur the comparison.
        std::snprintf(buf, sizeof buf, "%a\n", static_cast<double>(f));
        input += buf;
    }
    const auto expected = brackmoor::testing::run_python(ORACLE, input);
    ASSERT_EQ(expected.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(numbers::binary32_to_hex(values[i]), expected[i]);
        const float back = numbers::binary32_from_hex(expected[i]);
        // Comparing bytes tells -0.0 from 0.0, which == would treat as equal.
        ASSERT_EQ(std::memcmp(&back, &values[i], sizeof back), 0) << expected[i];
    }
    EXPECT_EQ(numbers::binary32_to_hex(static_cast<float>(numbers::round_to_binary32(2.2046226218487757))), "400D1889");
}

TEST(Binary32, RefusesOtherHexText) {
    // Lower case, seven digits, nine digits, a foreign letter and a sign are each refused.
    for (const char* bad : {"", "400d1889", "400D188", "400D18890", "400D188G", "-00D1889"}) {
        EXPECT_THROW(numbers::binary32_from_hex(bad), std::invalid_argument) << bad;
    }
}

}  // namespace
