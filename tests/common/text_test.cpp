/*
 * Checks character properties, normalisation, case folding, stripping and digit values of Unicode
 * text. Hand-picked cases state the rules first, and two later tests walk the code points and
 * compare with Python's unicodedata. Because the Unicode tables on the two sides may differ in
 * age, code points Python has not assigned are not held against this library. String functions are
 * also given malformed UTF-8, which they must refuse by throwing.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "json_oracle.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace text = brackmoor::text;
using text::GeneralCategory;

// Encodes code points as UTF-8. One that can't be encoded fails the test at this point, rather
// than silently shortening the input.
std::string u8(std::u32string_view cps) {
    std::string out;
    for (char32_t cp : cps) EXPECT_TRUE(brackmoor::utf8::append(out, cp));
    return out;
}

TEST(Text, PrintableRule) {
    struct Case {
        char32_t cp;
        bool printable;
    };
    // Takes bare code points, since surrogates and values above 0x10FFFF have no valid UTF-8 form.
    // They must give false and not an error.
    const std::vector<Case> cases = {
        {U'a', true},      {U' ', true},      {U'~', true},       {0x00E9, true},  {0x1F98C, true},
        {0x0009, false},   {0x000A, false},   {0x007F, false},    {0x0085, false},  // Cc
        {0x00A0, false},   {0x2003, false},   {0x3000, false},                      // Zs other than space
        {0x200F, false},   {0x200B, false},   {0xFEFF, false},    {0x00AD, false},  // Cf
        {0x2028, false},   {0x2029, false},                                        // Zl, Zp
        {0xD800, false},   {0xE000, false},   {0x10FFFD, false},                   // Cs, Co
        {0x0378, false},   {0xFFFF, false},   {0x110000, false},                   // Cn
        // Characters of Unicode 15.1.
        {0x2EBF0, true},   {0x2EE5D, true},   {0x2EE5E, false},   {0x2FFC, true},   {0x31EF, true},
    };
    for (const auto& c : cases) EXPECT_EQ(text::is_printable(c.cp), c.printable) << std::hex << static_cast<std::uint32_t>(c.cp);

    // Empty text counts as printable, and a single unprintable character makes the whole text
    // unprintable.
    EXPECT_TRUE(text::is_printable(""));
    EXPECT_TRUE(text::is_printable("Disqualified "));
    EXPECT_FALSE(text::is_printable("two\twords"));
    EXPECT_FALSE(text::is_printable(u8(U"no\u00a0break")));
    EXPECT_EQ(text::category_name(text::general_category(0x2EBF0)), "Lo");
    EXPECT_EQ(text::category_name(text::general_category(0x31EF)), "So");
    // Only the categories starting with C count as other. U+200B is a format character, while
    // U+00A0 is a space separator and so is not, though neither is printable.
    EXPECT_TRUE(text::is_other(0x200B));
    EXPECT_FALSE(text::is_other(0x00A0));
}

TEST(Text, NormalisationCaseFoldingStripAndDigits) {
    const std::string decomposed = u8(U"e\u0301");
    EXPECT_FALSE(text::is_nfc(decomposed));
    EXPECT_EQ(text::to_nfc(decomposed), u8(U"\u00e9"));
    EXPECT_TRUE(text::is_nfc(u8(U"\u00e9")));
    EXPECT_TRUE(text::is_nfc(""));
    // Canonical reordering of marks and Hangul composition.
    EXPECT_EQ(text::to_nfc(u8(U"a\u0328\u0301")), u8(U"\u0105\u0301"));
    // The ogonek has a lower combining class than the acute, so it sorts first and joins the a.
    // Both input orders must therefore give the same text.
    EXPECT_EQ(text::to_nfc(u8(U"a\u0301\u0328")), u8(U"\u0105\u0301"));
    // The first two jamo form U+AC00, and the trailing one turns it into U+AC01.
    EXPECT_EQ(text::to_nfc(u8(U"\u1100\u1161\u11a8")), u8(U"\uac01"));
    // Singletons change even though nothing composes.
    EXPECT_EQ(text::to_nfc(u8(U"\u212b")), u8(U"\u00c5"));
    // The length is passed explicitly so that the zero byte stays in the string; text must not end
    // at it.
    EXPECT_EQ(text::to_nfc(std::string("a\0b", 3)), std::string("a\0b", 3));

    EXPECT_EQ(text::casefold(u8(U"Stra\u00dfe")), "strasse");
    // Folding has no final form of sigma: the last letter gives the same result as the first,
    // unlike in lower casing.
    EXPECT_EQ(text::casefold(u8(U"\u03a3\u0391\u03a3")), u8(U"\u03c3\u03b1\u03c3"));
    EXPECT_EQ(text::casefold(u8(U"\ufb01")), "fi");
    EXPECT_EQ(text::casefold(u8(U"\u0130")), u8(U"i\u0307"));
    EXPECT_EQ(text::casefold("Brackmoor.EXE"), "brackmoor.exe");
    // Folding does not normalise.
    EXPECT_EQ(text::casefold(decomposed), decomposed);

    // Only the ends are trimmed; the space inside stays.
    EXPECT_EQ(text::strip(u8(U" \t\u00a0\u2003 mid dle \u3000\n")), "mid dle");
    EXPECT_EQ(text::strip(u8(U" \u200b ")), u8(U"\u200b"));  // zero-width space is not white space
    EXPECT_EQ(text::strip("   "), "");
    EXPECT_EQ(text::strip(""), "");
    EXPECT_TRUE(text::is_whitespace(0x1F));   // bidi S
    EXPECT_TRUE(text::is_whitespace(0x1C));   // bidi B
    EXPECT_FALSE(text::is_whitespace(0x200B));

    struct Digit {
        char32_t cp;
        std::optional<int> value;
    };
    // The mathematical digits from U+1D7CE are runs of ten, so U+1D7D8 starts over at 0.
    // Superscript two and the Roman numeral have numeric meaning but are not decimal digits, and
    // so give no value.
    const std::vector<Digit> digits = {
        {U'0', 0},       {U'9', 9},       {0x0660, 0}, {0x0669, 9}, {0xFF15, 5}, {0x1D7CE, 0},
        {0x1D7D8, 0},    {0x1D7FF, 9},    {0x1FBF9, 9}, {U'x', std::nullopt}, {0x00B2, std::nullopt},
        {0x2167, std::nullopt}, {0x110000, std::nullopt},
    };
    for (const auto& d : digits) EXPECT_EQ(text::decimal_digit_value(d.cp), d.value) << std::hex << static_cast<std::uint32_t>(d.cp);
}

TEST(Text, InvalidUtf8IsRefusedByEveryTextFunction) {
    // A lone continuation byte, overlong forms, an encoded surrogate, a value above U+10FFFF, a
    // five-byte form, sequences cut short at the end, and a byte that never occurs in UTF-8.
    const std::vector<std::string> bad = {
        "\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80",
        "ok\xc3", "ok\xe2\x82", "\xff",
    };
    for (const auto& b : bad) {
        EXPECT_THROW(text::is_printable(b), text::TextError);
        EXPECT_THROW(text::is_nfc(b), text::TextError);
        EXPECT_THROW(text::to_nfc(b), text::TextError);
        EXPECT_THROW(text::casefold(b), text::TextError);
        EXPECT_THROW(text::strip(b), text::TextError);
    }
    try {
        text::to_nfc("\xff");
    } catch (const text::TextError& e) {
        EXPECT_STREQ(e.what(), "text is not valid UTF-8");
    }
}

// Python's unicodedata is the oracle: for every code point it assigns, the
// category, white space, decimal value, full case folding and NFC of the
// character alone must agree. Characters newer than Python's tables are
// skipped (Python reports them as unassigned).
TEST(Text, AgreesWithPythonOnEveryAssignedCodePoint) {
    brackmoor::testing::TempDir dir;
    const auto script = dir / "oracle.py";
    // Writes one line per assigned code point with six fields. An equals sign stands for an
    // unchanged mapping, so a field is never blank and the whitespace-separated reading below
    // stays in step. The stream closes at the end of the statement, before Python runs the script.
    std::ofstream(script) << R"(import sys, unicodedata as u
out = sys.stdout
for cp in range(0x110000):
    c = chr(cp)
    cat = u.category(c)
    if cat == 'Cn':
        continue
    def cps(s):
        return '=' if s == c else '.'.join('%x' % ord(x) for x in s)
    fold = cps(c.casefold()) if cat != 'Cs' else '='
    nfc = cps(u.normalize('NFC', c)) if cat != 'Cs' else '='
    d = u.decimal(c, -1)
    out.write('%x %s %d %d %s %s\n' % (cp, cat, c.isspace(), d, fold, nfc))
)";
    const std::string command = "python3 " + script.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[65536];
    // Drains the pipe to its end before closing it, since the child would block once the pipe
    // filled up.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    // A non-zero status means Python failed, and its output can't be relied on.
    ASSERT_EQ(::pclose(pipe), 0) << "python3 oracle failed";

    // Turns a field such as 73.73 back into the two code points for ss.
    auto from_cps = [](const std::string& field) {
        std::u32string cps;
        std::stringstream ss(field);
        for (std::string part; std::getline(ss, part, '.');) cps.push_back(static_cast<char32_t>(std::stoul(part, nullptr, 16)));
        return cps;
    };

    std::istringstream lines(output);
    std::size_t checked = 0, mismatches = 0;
    std::string hex, cat, fold, nfc;
    int space = 0, decimal = 0;
    while (lines >> hex >> cat >> space >> decimal >> fold >> nfc) {
        const auto cp = static_cast<char32_t>(std::stoul(hex, nullptr, 16));
        ++checked;
        std::vector<std::string> wrong;
        if (text::category_name(text::general_category(cp)) != cat) wrong.push_back("category");
        if (text::is_whitespace(cp) != (space == 1)) wrong.push_back("space");
        // Python was asked to give -1 for characters without a decimal value, so the empty
        // optional is mapped to the same number.
        if (text::decimal_digit_value(cp).value_or(-1) != decimal) wrong.push_back("decimal");
        // Surrogates can't be encoded as UTF-8, so just their per-character properties are
        // compared.
        if (cat != "Cs") {
            const std::string self = u8(std::u32string(1, cp));
            const std::string want_fold = fold == "=" ? self : u8(from_cps(fold));
            const std::string want_nfc = nfc == "=" ? self : u8(from_cps(nfc));
            if (text::casefold(self) != want_fold) wrong.push_back("casefold");
            if (text::to_nfc(self) != want_nfc) wrong.push_back("nfc");
        }
        // All faults of one character count as a single mismatch, and the first twenty are
        // described.
        if (!wrong.empty() && ++mismatches <= 20) {
            std::string what;
            for (const auto& w : wrong) what += " " + w;
            ADD_FAILURE() << "U+" << hex << ":" << what;
        }
    }
    // Guards against a short output, with which the mismatch count would be zero for want of data.
    EXPECT_GT(checked, 250000u);
    EXPECT_EQ(mismatches, 0u);
}

TEST(Text, DecimalOrDigitAgreesWithPythonDigit) {
    std::string ours;
    // Collects our digits as decimal numbers, one per line, for the script to load as a set.
    // Python then checks both directions, digits we lack and digits we have in excess.
    for (char32_t cp = 0; cp < 0x110000; ++cp) {
        if (text::is_decimal_or_digit(cp)) ours += std::to_string(static_cast<unsigned long>(cp)) + "\n";
    }
    // Python's Unicode may be older: a code point it has not assigned yet
    // may be a digit here.
    const auto report = brackmoor::testing::run_python(R"PY(
import sys, unicodedata as u
ours = set(int(line) for line in open(sys.argv[1]))
for cp in range(0x110000):
    c = chr(cp)
    digit = u.digit(c, None) is not None
    if digit and cp not in ours: print('missing %x' % cp)
    if not digit and cp in ours and u.category(c) != 'Cn': print('extra %x' % cp)
print('checked', len(ours))
)PY", ours);
    ASSERT_FALSE(report.empty());
    // On full agreement the closing count is the only line. Otherwise the first line names a code
    // point that differs.
    EXPECT_EQ(report.size(), 1U) << report.front();
    // Skips the eight characters of the word checked and its space to reach the count, which shows
    // that the set was not nearly empty.
    EXPECT_GT(std::stoul(report.back().substr(8)), 700U);
    EXPECT_TRUE(text::is_decimal_or_digit(U'7'));
    // Superscript two is accepted here, although decimal_digit_value gives it no value.
    EXPECT_TRUE(text::is_decimal_or_digit(U'\u00B2'));
    EXPECT_TRUE(text::is_decimal_or_digit(U'\u0663'));
    EXPECT_FALSE(text::is_decimal_or_digit(U'\u00BD'));  // numeric, but no digit
    EXPECT_FALSE(text::is_decimal_or_digit(U','));
}

}  // namespace
