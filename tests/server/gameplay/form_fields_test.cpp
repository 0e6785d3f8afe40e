/*
 * Checks how one form reader behaves under different policies, then the number and name helpers
 * that callers apply to the fields it returns. A policy decides how blank values, bare names,
 * empty fields, raw bytes and sizes are treated, so the same text can be accepted under one and
 * refused under another. The tests share no state.
 */
#include "server/form_fields.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace form_fields = brackmoor::server::form_fields;
using form_fields::Field;
using form_fields::Policy;

// Flattens a result to one comparable string: "a=1&b=2" becomes "[a|1][b|2]". A refusal becomes
// "refused", which stays distinct from the empty string of an accepted form without fields.
std::string joined(const std::optional<std::vector<Field>>& fields) {
    if (!fields) return "refused";
    std::string out;
    for (const Field& field : *fields) out += "[" + field.name + "|" + field.value + "]";
    return out;
}

TEST(FormFields, EachDialectReadsItsOwnSyntax) {
    struct Case {
        const char* name;
        Policy policy;
        std::string text;
        std::string expected;
    };
    // "a=" and 4094 letters make exactly 4096 bytes; the refused case appends one more.
    const std::string ascii_4096 = "a=" + std::string(4094, 'b');
    // Limits are tried on both sides where possible: "a=123" is 5 bytes and fits
    // multiplayer_form(4, 5), "a=1234" is 6 and does not. The strict count case holds nine fields.
    // Escapes are checked after decoding, so %C3%A9 passes under the leaderboard policy although
    // the same two raw bytes are refused.
    const std::vector<Case> cases{
        {"strict keeps blank values", form_fields::MISSION_FORM, "a=&b=%41+c", "[a|][b|A c]"},
        {"strict refuses a field without =", form_fields::MISSION_FORM, "a=1&b", "refused"},
        {"strict refuses an empty field", form_fields::MISSION_FORM, "a=1&&b=2", "refused"},
        {"strict refuses one field past the count", form_fields::MISSION_FORM, "a=1&a=1&a=1&a=1&a=1&a=1&a=1&a=1&a=1",
         "refused"},
        {"lenient reads a bare name as blank", form_fields::COMMUNITY_FORM, "a&b=2", "[a|][b|2]"},
        {"lenient skips empty fields", form_fields::COMMUNITY_FORM, "&a=1&&", "[a|1]"},
        {"leaderboard refuses a blank value", form_fields::LEADERBOARD_FORM, "type=", "refused"},
        {"leaderboard refuses raw non-ASCII", form_fields::LEADERBOARD_FORM, "type=\xC3\xA9", "refused"},
        {"leaderboard reads escaped UTF-8", form_fields::LEADERBOARD_FORM, "type=%C3%A9", "[type|\xC3\xA9]"},
        {"leaderboard takes 4,096 bytes", form_fields::LEADERBOARD_FORM, ascii_4096,
         "[a|" + std::string(4094, 'b') + "]"},
        {"leaderboard refuses 4,097 bytes", form_fields::LEADERBOARD_FORM, ascii_4096 + "b", "refused"},
        {"escapes must decode to UTF-8", form_fields::COMMUNITY_FORM, "a=%FF", "refused"},
        {"a short escape is refused", form_fields::COMMUNITY_FORM, "a=%4", "refused"},
        {"raw invalid UTF-8 is refused", form_fields::STORE_FORM, "a=\xFF", "refused"},
        {"multiplayer bound in bytes", form_fields::multiplayer_form(4, 5), "a=123", "[a|123]"},
        {"multiplayer one byte past", form_fields::multiplayer_form(4, 5), "a=1234", "refused"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(joined(form_fields::read(c.text, c.policy)), c.expected) << c.name;
    }
    // Empty text is an accepted form with no fields, even under the strict policy that refuses an
    // empty field between separators.
    EXPECT_EQ(joined(form_fields::read("", form_fields::MISSION_FORM)), "");
}

TEST(FormFields, AsciiDecimalIsDigitsOnlyWithinBounds) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> expected;
    };
    // Leading zeros are harmless at any length, since 27 digits still give 7. What counts is the
    // value: 9223372036854775807 fits and the next number must be refused, not wrapped round.
    // Signs, blanks, underscores and non-ASCII digits are refused.
    const std::vector<Case> cases{
        {"02", 2},          {"0", 0},     {"000000000000000000000000007", 7}, {"", std::nullopt},
        {"+1", std::nullopt}, {" 1", std::nullopt}, {"1_0", std::nullopt}, {"\xD9\xA3", std::nullopt},
        {"9223372036854775807", 9223372036854775807}, {"9223372036854775808", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(form_fields::ascii_decimal(c.text, 0, INT64_MAX), c.expected) << c.text;
    }
    // Values on either side of the range 1 to 100 give no result; they are not clamped to the
    // nearest bound.
    EXPECT_EQ(form_fields::ascii_decimal("101", 1, 100), std::nullopt);
    EXPECT_EQ(form_fields::ascii_decimal("0", 1, 100), std::nullopt);
}

TEST(FormFields, LenientIntegerReadsAsPythonInt) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> expected;
    };
    // Accepts what ascii_decimal refuses: a sign, surrounding Unicode spaces, decimal digits of
    // other scripts, and single underscores between digits. An underscore at an end or doubled is
    // still refused, as is a space after the sign. The negative limit is reachable, while one past
    // the positive limit gives no result.
    const std::vector<Case> cases{
        {" 12 ", 12},
        {"+7", 7},
        {"-7", -7},
        {"1_000", 1000},
        {"\xD9\xA3\xD9\xA4", 34},                  // Arabic-Indic digits
        {"\xE2\x80\x83" "5\xE3\x80\x80", 5},       // em space and ideographic space around
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"1__0", std::nullopt},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {"- 1", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"\xC2\xB2", std::nullopt},                // superscript two is a digit, not a decimal
        {"1.0", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(form_fields::lenient_integer(c.text), c.expected) << c.text;
    }
}

TEST(FormFields, NamesWithinOnceRefusesStrangersAndRepeats) {
    const auto fields = *form_fields::read("a=1&b=2", form_fields::MISSION_FORM);
    // Names on the list need not occur in the form, so the missing "c" does no harm. A name
    // outside the list, or one that occurs twice, makes the check fail.
    EXPECT_TRUE(form_fields::names_within_once(fields, {"a", "b", "c"}));
    EXPECT_FALSE(form_fields::names_within_once(fields, {"a"}));
    // The reader keeps repeated names, so a caller who wants each name once has to ask for it.
    // Otherwise first_value silently takes the earliest one.
    const auto repeated = *form_fields::read("a=1&a=2", form_fields::MISSION_FORM);
    EXPECT_FALSE(form_fields::names_within_once(repeated, {"a"}));
    EXPECT_EQ(*form_fields::first_value(repeated, "a"), "1");
}

}  // namespace
