/*
 * Checks an encoder and decoder for standard and URL-safe base64 against published vectors, round
 * trips and a list of malformed texts. The two alphabets share one set of expectations, with the
 * padding form chosen per call. Calls that leave the padding out show the defaults: the standard
 * functions pad and expect padding, while the URL decoder takes bare text. Refusals are checked by
 * exception type and by one fixed message, so a decoder that quietly repairs its input fails here.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace b64 = brackmoor::base64;
using b64::Padding;

TEST(Base64, Rfc4648VectorsInBothPaddingForms) {
    struct Case {
        std::string bytes, padded;
    };
    const std::vector<Case> cases = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(b64::encode(c.bytes), c.padded);
        EXPECT_EQ(b64::decode(c.padded), c.bytes);
        std::string bare = c.padded;
        // Cuts the text after its last data character: in "Zg==" that is index 1, so erasing from
        // 2 leaves "Zg".
        bare.erase(bare.find_last_not_of('=') + 1);
        if (c.padded.empty()) bare.clear();
        EXPECT_EQ(b64::encode(c.bytes, Padding::without), bare);
        EXPECT_EQ(b64::decode(bare, Padding::without), c.bytes);
        // The padding form is independent of the alphabet, and none of these vectors contains a
        // letter on which the alphabets differ, so the padded standard text serves for both.
        EXPECT_EQ(b64::url_encode(c.bytes, Padding::with), c.padded);
        EXPECT_EQ(b64::url_decode(bare), c.bytes);
    }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoLetters) {
    // The 24 bits split into the six-bit values 62, 63, 62, 63, which are exactly the two letters
    // that differ between the alphabets.
    const std::string bytes("\xfb\xff\xbf", 3);
    EXPECT_EQ(b64::encode(bytes), "+/+/");
    EXPECT_EQ(b64::url_encode(bytes), "-_-_");
    EXPECT_EQ(b64::decode("+/+/"), bytes);
    EXPECT_EQ(b64::url_decode("-_-_"), bytes);
    EXPECT_THROW(b64::decode("-_-_"), b64::Base64Error);
    EXPECT_THROW(b64::url_decode("+/+/"), b64::Base64Error);
    // A 32-byte bearer is always 43 URL-safe characters.
    EXPECT_EQ(b64::url_encode(std::string(32, '\xff')).size(), 43u);
}

TEST(Base64, RoundTripsEveryByteAndLength) {
    std::string bytes;
    // Because 7 is odd, i * 7 + 3 taken modulo 256 visits each byte value once, in a scattered
    // order.
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i * 7 + 3));
    for (std::size_t len = 0; len <= bytes.size(); ++len) {
        const std::string part = bytes.substr(0, len);
        for (Padding p : {Padding::with, Padding::without}) {
            ASSERT_EQ(b64::decode(b64::encode(part, p), p), part);
            ASSERT_EQ(b64::url_decode(b64::url_encode(part, p), p), part);
        }
    }
}

TEST(Base64, StrictDecodingRefusesNonCanonicalText) {
    struct Case {
        std::string text;
        Padding padding;
        bool url;
    };
    // The trailing-bit cases differ from valid text only in bits that decoding drops: "Zg==" is
    // "f", while "h" is 33, binary 100001, and leaves a 1 in the four unused bits.
    const std::vector<Case> bad = {
        {"Zg", Padding::with, false},        // padding missing
        {"Zg=", Padding::with, false},       // padding short
        {"Zg===", Padding::with, false},     // padding long
        {"Z===", Padding::with, false},      // one data character
        {"====", Padding::with, false},
        {"Zh==", Padding::with, false},      // non-zero trailing bits
        {"Zm9=", Padding::with, false},
        {"Zg==Zg==", Padding::with, false},  // padding inside
        {"Zm=v", Padding::with, false},
        {" Zg==", Padding::with, false},     // white space
        {"Zg==\n", Padding::with, false},
        {"Zm9v\r\nYmFy", Padding::with, false},
        {"Zm 9v", Padding::with, false},
        {"Zm9*", Padding::with, false},      // foreign letters
        {std::string("Zm9\0", 4), Padding::with, false},
        {"Zm9\xc3\xa9", Padding::with, false},
        {"Zg==", Padding::without, false},   // padding where none is allowed
        {"Zg==", Padding::without, true},
        {"Z", Padding::without, true},       // 4k+1 characters
        {"Zm9vY", Padding::without, true},
        {"Zh", Padding::without, true},      // non-zero trailing bits
        {"Zm9", Padding::without, true},
        {"Zm+v", Padding::without, true},    // standard letter in the URL alphabet
    };
    for (const auto& c : bad) {
        try {
            c.url ? b64::url_decode(c.text, c.padding) : b64::decode(c.text, c.padding);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const b64::Base64Error& e) {
            EXPECT_STREQ(e.what(), "base64 text is invalid");
        }
    }
}

}  // namespace
