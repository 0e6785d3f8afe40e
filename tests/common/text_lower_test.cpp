/*
 * Compares lower and upper casing with Python for each code point on its own. Literal cases then
 * cover what single characters can't show: sigma, whose lower form depends on its neighbours,
 * whole words, and invalid UTF-8, which must raise TextError.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "json_oracle.hpp"

namespace text = brackmoor::text;

namespace {

// Every code point alone (surrogates aside), case-mapped by us and by
// python3's str.<method>(): the changed ones must match, and nothing else
// may change.
void expect_python_mapping_on_every_code_point(const char* method, std::string (*mapping)(std::string_view)) {
    // The method name is spliced between two raw strings to form a call such as chr(cp).lower().
    // Only changed characters are printed, as the code point followed by its mapping in hex.
    const std::string script = std::string(R"PY(
import sys
for cp in range(0x110000):
    if 0xD800 <= cp <= 0xDFFF:
        continue
    mapped = chr(cp).)PY") + method + R"PY(()
    if mapped != chr(cp):
        print('%x %s' % (cp, ' '.join('%x' % ord(c) for c in mapped)))
)PY";
    std::map<char32_t, std::string> expected;
    for (const std::string& line : brackmoor::testing::run_python(script, "")) {
        std::istringstream in(line);
        unsigned long cp = 0;
        in >> std::hex >> cp;
        std::string mapped;
        // One character may map to several, so the rest of the line is read until no number is
        // left.
        for (unsigned long part = 0; in >> std::hex >> part;) {
            brackmoor::utf8::append(mapped, static_cast<char32_t>(part));
        }
        expected.emplace(static_cast<char32_t>(cp), mapped);
    }
    // Without this a script that printed little would make the identity mapping look right.
    ASSERT_GT(expected.size(), 1000u);
    int mismatches = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF && mismatches < 10; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::string input;
        brackmoor::utf8::append(input, cp);
        const auto found = expected.find(cp);
        // A code point missing from Python's output must map to itself.
        const std::string want = found != expected.end() ? found->second : input;
        if (mapping(input) != want) {
            ++mismatches;
            ADD_FAILURE() << method << std::hex << " U+" << static_cast<unsigned>(cp);
        }
    }
}

TEST(TextLower, EqualsPythonOnEveryCodePoint) { expect_python_mapping_on_every_code_point("lower", text::lower); }

TEST(TextUpper, EqualsPythonOnEveryCodePoint) { expect_python_mapping_on_every_code_point("upper", text::upper); }

TEST(TextUpper, FullMappingsAndBadText) {
    EXPECT_EQ(text::upper("Straße"), "STRASSE");
    // The single ligature U+FB01 expands to the two letters F and I.
    EXPECT_EQ(text::upper("\xEF\xAC\x81le"), "FILE");  // U+FB01
    EXPECT_EQ(text::upper("silver"), "SILVER");
    EXPECT_THROW(text::upper("\xff"), text::TextError);
}

TEST(TextLower, DottedCapitalIAndFinalSigma) {
    // A sigma becomes the final form when a cased letter comes before it and none follows. In the
    // fifth case this holds before both the space and the full stop.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"İ", "i\xCC\x87"},
        {"ΟΔΟΣ", "οδος"},          // final
        {"ΣΟΦΙΑ", "σοφια"},        // initial
        {"Σ", "σ"},                // alone: nothing cased before it
        {"ΟΔΟΣ ΝΟΣ.", "οδος νος."},
        {"ΑΣ'Α", "ασ'α"},          // a cased letter follows across an apostrophe
        {"Straße", "straße"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::lower(c.in), c.out) << c.in;
    EXPECT_THROW(text::lower("\xff"), text::TextError);
}

}  // namespace
