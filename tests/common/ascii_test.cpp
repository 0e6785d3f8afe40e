#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/ascii.hpp"

namespace ascii = brackmoor::ascii;

TEST(Ascii, ChangesOnlyAsciiLetters) {
    // Bytes either side of the letter ranges, a digit, and UTF-8 of letters
    // that have a Unicode case (É, ß) all stay as they are.
    const std::string mixed = "@AZ[`az{09-\xC3\x89\xC3\x9F";
    EXPECT_EQ(ascii::to_lower(mixed), "@az[`az{09-\xC3\x89\xC3\x9F");
    EXPECT_EQ(ascii::to_upper(mixed), "@AZ[`AZ{09-\xC3\x89\xC3\x9F");
    EXPECT_EQ(ascii::to_lower(std::string_view()), "");
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const bool upper = b >= 'A' && b <= 'Z';
        const bool lower = b >= 'a' && b <= 'z';
        EXPECT_EQ(ascii::to_lower(c), upper ? static_cast<char>(b + 32) : c) << b;
        EXPECT_EQ(ascii::to_upper(c), lower ? static_cast<char>(b - 32) : c) << b;
    }
}

TEST(Ascii, EqualsIgnoringCase) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"Content-Length", "content-length", true},
        {"", "", true},
        {"abc", "abcd", false},
        {"@", "`", false},  // 0x40 and 0x60 differ only in the case bit, but are not letters
        {"[", "{", false},
        {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ascii::iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(ascii::iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
    static_assert(ascii::iequals("HoSt", "host"));
}
