/*
 * Checks UTF-8 validation, decoding and encoding from two sides. A table pairs byte strings with
 * the offset where the first bad sequence begins, and is_valid must agree with first_invalid on
 * each row. A second test builds one long string with append, then reads it back with decode, so
 * the two must agree on the length and value of each code point.
 */
#include <gtest/gtest.h>

#include "common/utf8.hpp"

namespace utf8 = brackmoor::utf8;

namespace {

TEST(Utf8, ValidationFollowsRfc3629) {
    struct Case {
        std::string bytes;
        // Offset where the bad sequence starts, not where reading it broke off: "x\xE2\x82" gives
        // 1, though the input runs out at 3.
        std::optional<std::size_t> first_invalid;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"plain", std::nullopt},
        {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         std::nullopt},
        {"a\x80", 1},              // stray continuation
        {"a\xC0\xAF", 1},          // overlong two-byte
        {"\xC1\xBF", 0},           // overlong two-byte
        {"\xE0\x9F\xBF", 0},       // overlong three-byte
        {"\xF0\x8F\xBF\xBF", 0},   // overlong four-byte
        {"ab\xED\xA0\x80", 2},     // surrogate
        {"\xED\xBF\xBF", 0},       // surrogate
        {"\xF4\x90\x80\x80", 0},   // above U+10FFFF
        {"\xF5\x80\x80\x80", 0},
        {"\xFF", 0},
        {"x\xE2\x82", 1},          // truncated
        {"\xE2\x82x", 0},
        {std::string("\0ok", 3), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::first_invalid(c.bytes), c.first_invalid);
        EXPECT_EQ(utf8::is_valid(c.bytes), !c.first_invalid.has_value());
    }
    EXPECT_TRUE(utf8::is_ascii("plain\x7F"));
    EXPECT_FALSE(utf8::is_ascii("caf\xC3\xA9"));
}

TEST(Utf8, DecodeAndAppendRoundTripEveryScalarValue) {
    std::string all;
    std::size_t count = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
        // A refused surrogate must also leave the string untouched, or the count below would no
        // longer match.
        EXPECT_EQ(utf8::append(all, cp), !surrogate);
        count += !surrogate;
    }
    EXPECT_FALSE(utf8::append(all, 0x110000));
    EXPECT_EQ(utf8::code_point_count(all), count);
    std::size_t pos = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const auto decoded = utf8::decode(all, pos);
        // Fatal, because after one mismatch pos may be out of step and the remaining million or so
        // comparisons would fail as well.
        ASSERT_EQ(decoded, cp);
    }
    EXPECT_EQ(pos, all.size());
    EXPECT_EQ(utf8::decode(all, pos), std::nullopt);
    EXPECT_EQ(utf8::code_point_count("a\xFF"), std::nullopt);
}

}  // namespace
