/*
 * Exercises the JSON reader's strict mode, its options and its error kinds, first with hand-picked
 * texts and then with damaged and random ones. Most refusals go through one helper that parses
 * from an exactly sized buffer and hands back the error kind. The two comparison tests send a
 * batch of inputs, one hex line each, to a python3 script and match its answers by position
 * against the reader's own result written in Python's default JSON form. Random inputs come from
 * fixed seeds, so a failing input turns up again on the next run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/json/reader.hpp"
#include "common/crypto.hpp"
#include "common/json/writer.hpp"
#include "json_oracle.hpp"

namespace json = brackmoor::json;
using json::ParseErrorKind;
using json::Value;

namespace {

struct Refusal {
    std::string input;
    ParseErrorKind kind;
};

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Parses from a heap buffer of exactly the input's size, so a read past
// the end is caught by AddressSanitizer.
Value parse_exact(std::string_view text, const json::ReadOptions& options = {}) {
    // The copy has no terminating NUL, unlike a literal or std::string, so a reader that leaned on
    // one would run off the end. The buffer dies on return while callers still use the result, so
    // a Value must own its text.
    std::vector<char> buffer(text.begin(), text.end());
    return json::parse(std::string_view(buffer.data(), buffer.size()), options);
}

// Accepted text is recorded as a failure on the spot; the syntax kind returned afterwards only
// fills the return type, so a caller expecting syntax still fails. Exceptions of other types pass
// through to the test framework.
ParseErrorKind refusal_kind(std::string_view text, const json::ReadOptions& options = {}) {
    try {
        parse_exact(text, options);
    } catch (const json::ParseError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "accepted: " << text;
    return ParseErrorKind::syntax;
}

TEST(JsonReader, StrictReaderRefusesWithTypedErrors) {
    // A hundred different keys come before the repeat of k42, so duplicates must also be found in
    // a large object and far from their first use.
    std::string big_duplicate = "{";
    for (int i = 0; i < 100; ++i) big_duplicate += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    big_duplicate += "\"k42\":0}";
    // Several cases sit right at a limit. 1.7976931348623159e308 is just past the largest double
    // and rounds to infinity. The 2 with 300 zeros and e8 is 2e308, too large only once integer
    // part and exponent are combined. The integer of 4301 digits is one digit over the length
    // still accepted in NumbersKeepTheirKind.
    const std::vector<Refusal> cases = {
        {R"({"a":{"b":{"c":1,"c":2}}})", ParseErrorKind::duplicate_key},
        {R"([{"a":1},{"b":1,"b":1}])", ParseErrorKind::duplicate_key},
        {big_duplicate, ParseErrorKind::duplicate_key},
        // Repeats past, at and short of a word's length, and of nothing.
        {R"({"positionX1":1,"positionX2":1,"positionX1":2})", ParseErrorKind::duplicate_key},
        {R"({"abcdefgh":1,"abcdefg":1,"abcdefgh":2})", ParseErrorKind::duplicate_key},
        {R"({"abcdefg":1,"abcdefgh":1,"abcdefg":2})", ParseErrorKind::duplicate_key},
        {R"({"":1,"a":1,"":2})", ParseErrorKind::duplicate_key},
        {"[NaN]", ParseErrorKind::constant},
        {"[Infinity]", ParseErrorKind::constant},
        {"[-Infinity]", ParseErrorKind::constant},
        {"{\"a\":NaN}", ParseErrorKind::constant},
        {"[1e400]", ParseErrorKind::non_finite},
        {"[-1e400]", ParseErrorKind::non_finite},
        {"1.7976931348623159e308", ParseErrorKind::non_finite},
        {"123456789e99999999999999999999", ParseErrorKind::non_finite},
        // Written in full: the integer part's length is the power of ten.
        {"1" + std::string(309, '0') + ".0", ParseErrorKind::non_finite},
        {"-1" + std::string(309, '0') + ".5", ParseErrorKind::non_finite},
        {"[2" + std::string(300, '0') + ".0e8]", ParseErrorKind::non_finite},
        {"\"\xFF\"", ParseErrorKind::invalid_utf8},
        {"\"\xED\xA0\x80\"", ParseErrorKind::invalid_utf8},  // an encoded surrogate
        {"\"\xC0\xAF\"", ParseErrorKind::invalid_utf8},      // overlong
        {"\"\xF4\x90\x80\x80\"", ParseErrorKind::invalid_utf8},
        {"[\"\xE2\x82\"]", ParseErrorKind::invalid_utf8},
        {"[1, \xFF", ParseErrorKind::invalid_utf8},  // the encoding is checked before the syntax
        {R"("\ud800")", ParseErrorKind::lone_surrogate},
        {R"("\udc00")", ParseErrorKind::lone_surrogate},
        {R"("\ud800\u0041")", ParseErrorKind::lone_surrogate},
        {R"("\ud800x")", ParseErrorKind::lone_surrogate},
        {R"("\ud800\ud800")", ParseErrorKind::lone_surrogate},
        {repeat("[", 100000), ParseErrorKind::too_deep},
        {repeat("{\"a\":", 100000), ParseErrorKind::too_deep},
        {"1" + std::string(4300, '0'), ParseErrorKind::too_long},
        {"\xEF\xBB\xBF[1]", ParseErrorKind::syntax},
    };
    // Some inputs are hundreds of thousands of characters long, so a failure prints only the first
    // 60.
    for (const auto& c : cases) {
        EXPECT_EQ(refusal_kind(c.input), c.kind) << c.input.substr(0, 60);
    }
    // Keys alike in length and first bytes, or a prefix of one another, are not repeats.
    const Value alike = json::parse(
        R"({"positionX1":1,"positionX2":2,"abcdefgh":3,"abcdefgi":4,"a":5,"a\u0000":6,"":7,"abcdefg":8})");
    EXPECT_EQ(alike.as_object().size(), 8U);
}

TEST(JsonReader, SyntaxFaultsAreRefused) {
    // A signed or lower-case NaN counts as syntax, not as a constant. The form feed in the last
    // text is not JSON whitespace, and in "\"\\\"" the escape uses up the closing quote.
    for (const char* text : {"", " ", "[1,]", "{\"a\":1,}", "[1 2]", "01", "-01", "1.", ".5", "+1", "1e", "1e+",
                             "-", "tru", "nul", "True", "[\"a\nb\"]", "\"\\x\"", "\"\\u12G4\"", "\"\\u12\"", "{1:2}",
                             "{'a':1}", "[1]x", "\"abc", "[", "{\"a\"", "{\"a\":", "{\"a\" 1}", "-NaN", "nan", "[1]]",
                             "{}}", "[,1]", "{,}", "\"\\\"", "[1,,2]", "\x0c[1]"}) {
        EXPECT_EQ(refusal_kind(text), ParseErrorKind::syntax) << text;
    }
    // The explicit length keeps the trailing NUL in the input; without it the string would end at
    // the NUL and be the valid text [1].
    EXPECT_EQ(refusal_kind(std::string("[1]\0", 4)), ParseErrorKind::syntax);
}

TEST(JsonReader, ConstantsAsDoublesOnlyWhenAsked) {
    json::ReadOptions options;
    options.allow_constants = true;
    const Value v = json::parse(R"([NaN, Infinity, -Infinity, {"a": -Infinity}])", options);
    EXPECT_TRUE(std::isnan(v.at(0).as_double()));
    EXPECT_EQ(v.at(1).as_double(), INFINITY);
    EXPECT_EQ(v.at(2).as_double(), -INFINITY);
    EXPECT_EQ(v.at(3).at("a").as_double(), -INFINITY);
    // With default options the same constant is refused, and under its own kind.
    EXPECT_EQ(refusal_kind("NaN"), ParseErrorKind::constant);
    // The option admits just the three exact spellings, not signed, shortened or lower-case forms.
    for (const char* text : {"-NaN", "nan", "Infinit", "-Inf", "[NaN1]"}) {
        EXPECT_THROW(json::parse(text, options), json::ParseError) << text;
    }
}

// The key and the number in these inputs must not show up in the message; the constant named in
// some of them is one of three fixed spellings.
TEST(JsonReader, MessagesAreFixedAndCarryNoInput) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"secret-7f3a":1,"secret-7f3a":2})", "duplicate JSON object key"},
        {"[-Infinity]", "unsupported JSON constant: -Infinity"},
        {"[NaN]", "unsupported JSON constant: NaN"},
        {"[Infinity]", "unsupported JSON constant: Infinity"},
        {"[7e777]", "non-finite JSON number"},
        {"{\"secret-7f3a\" 1}", "invalid JSON"},
    };
    for (const auto& [text, sentence] : cases) {
        try {
            json::parse(text);
            ADD_FAILURE() << text;
        } catch (const json::ParseError& e) {
            EXPECT_EQ(std::string(e.what()), sentence);
        }
    }
    try {
        json::parse("[1,-Infinity]");
    } catch (const json::ParseError& e) {
        EXPECT_EQ(e.constant(), "-Infinity");
        // Offsets count from zero and point at the start of the constant, sign included: in
        // [1,-Infinity] the minus is at 3.
        EXPECT_EQ(e.offset(), 3U);
    }
}

TEST(JsonReader, NumbersKeepTheirKind) {
    struct Case {
        const char* text;
        Value expected;
    };
    // A fraction or exponent makes a double, so 1e2 is 100.0 while -0 is the integer 0. Half the
    // smallest subnormal is about 2.47032822920623272e-324: the text ending in 28 lies above it
    // and rounds up to 5e-324, the one ending in 27 lies below and gives 0. An integer past the
    // 64-bit range, such as 9223372036854775808, keeps its digits as text.
    const std::vector<Case> cases = {
        {"1", Value(1)},
        {"1.0", Value(1.0)},
        {"-0", Value(0)},
        {"1e2", Value(100.0)},
        {"1E+2", Value(100.0)},
        {"0.1", Value(0.1)},
        {"5e-324", Value(5e-324)},
        {"1e-400", Value(0.0)},
        {"2.4703282292062328e-324", Value(5e-324)},
        {"2.4703282292062327e-324", Value(0.0)},
        {"1e-310", Value(1e-310)},
        {"2.225073858507201e-308", Value(2.225073858507201e-308)},
        {"1.7976931348623158e308", Value(1.7976931348623157e308)},
        {"9223372036854775807", Value(9223372036854775807LL)},
        {"-9223372036854775808", Value(static_cast<long long>(-9223372036854775807LL - 1))},
        {"9223372036854775808", Value::integer_from_text("9223372036854775808")},
        {"-123456789012345678901234567890", Value::integer_from_text("-123456789012345678901234567890")},
        {"true", Value(true)},
        {"false", Value(false)},
        {"null", Value()},
    };
    for (const auto& c : cases) {
        const Value v = json::parse(c.text);
        EXPECT_EQ(v.kind(), c.expected.kind()) << c.text;
        EXPECT_EQ(v, c.expected) << c.text;
    }
    // Equality takes the kind into account, so 1, 1.0 and true are three different values.
    EXPECT_NE(json::parse("1"), json::parse("1.0"));
    EXPECT_NE(json::parse("true"), json::parse("1"));
    EXPECT_FALSE(json::parse("true").is_integer());
    // Zero and negative zero compare equal, so only the sign bit shows whether the minus survived,
    // also after an underflow.
    EXPECT_TRUE(std::signbit(json::parse("-0.0").as_double()));
    EXPECT_TRUE(std::signbit(json::parse("-1e-400").as_double()));
    // The sign does not count towards the limit: this is 4300 digits in 4301 characters.
    const std::string longest = "-1" + std::string(4299, '0');
    EXPECT_EQ(json::parse(longest).integer_text(), longest);
}

TEST(JsonReader, StringsDecodeEscapesAndKeepUtf8) {
    const Value v = json::parse(R"(["\ud83d\ude00\u00e9\/\b\f\n\r\t\"\\", "caf)"
                                "\xC3\xA9\xF0\x9F\x98\x80\"]");
    EXPECT_EQ(v.at(0).as_string(), "\xF0\x9F\x98\x80\xC3\xA9/\b\f\n\r\t\"\\");
    EXPECT_EQ(v.at(1).as_string(), "caf\xC3\xA9\xF0\x9F\x98\x80");
    // Escaped member names at several depths, among plain ones and escaped
    // texts that reuse the same scratch room.
    const Value o = json::parse(
        R"({"a\"b":{"c\\d":"\u00e9\n","\u00e9":{"\ud83e\udd8c":[{"x\ny":"\t"}],"k":1},"z\/":2},"plain":3,"\t":4})");
    // The written text shows the decoded names in their original order; non-ASCII characters come
    // out as UTF-8 and the slash stays unescaped.
    EXPECT_EQ(json::to_answer_json(o),
              "{\"a\\\"b\":{\"c\\\\d\":\"\xC3\xA9\\n\",\"\xC3\xA9\":{\"\xF0\x9F\xA6\x8C\":[{\"x\\ny\":\"\\t\"}],\"k\":1},"
              "\"z/\":2},\"plain\":3,\"\\t\":4}");
}

// The string scanner reads eight bytes at a time: put every kind of stop
// at every offset of a word.
TEST(JsonReader, StringStopsAtEveryOffset) {
    // Pads of 0 to 19 letters carry the stop past two whole words, so it is met in the first word
    // and in later ones.
    for (std::size_t at = 0; at < 20; ++at) {
        const std::string pad(at, 'x');
        EXPECT_EQ(parse_exact("\"" + pad + "\\\"" + pad + "\"").as_string(), pad + "\"" + pad);
        EXPECT_EQ(parse_exact("\"" + pad + "\\u00e9\"").as_string(), pad + "\xC3\xA9");
        // Nothing here but the closing quote may end the string: DEL is allowed unescaped, and
        // bytes with the high bit set must not be taken for control characters.
        EXPECT_EQ(parse_exact("\"" + pad + "\xC3\xA9\x7F~\"").as_string(), pad + "\xC3\xA9\x7F~");
        EXPECT_EQ(refusal_kind("\"" + pad + "\x1F\""), ParseErrorKind::syntax);
        // With no closing quote, the scan has to stop at the end of the buffer even when less than
        // a word is left.
        EXPECT_EQ(refusal_kind("\"" + pad), ParseErrorKind::syntax);
    }
}

TEST(JsonReader, LaxReaderKeepsFirstPositionAndLastValue) {
    std::string big = "{";
    for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    big += "\"k3\":\"last\"}";
    for (const std::string& text : {std::string(R"({"a":1,"b":2,"a":{"c":1,"c":"last"}})"), big}) {
        // The same texts must fail under the default options, which shows that the lax option
        // makes the difference.
        EXPECT_EQ(refusal_kind(text), ParseErrorKind::duplicate_key);
    }
    const Value small = json::parse(R"({"a":1,"b":2,"a":{"c":1,"c":"last"}})", json::ReadOptions::lax());
    // "a" keeps its place before "b" but takes the later value, and the repeat inside the nested
    // object is settled in the same way.
    EXPECT_EQ(json::to_compact_json(small), R"({"a":{"c":"last"},"b":2})");
    const Value large = json::parse(big, json::ReadOptions::lax());
    EXPECT_EQ(large.as_object().size(), 40U);
    // k3 was the fourth key written and stays at index 3, although its value comes from the end of
    // the text.
    EXPECT_EQ(large.as_object().members()[3].first, "k3");
    EXPECT_EQ(large.at("k3").as_string(), "last");
    // Lax reading still refuses the constants and overflow.
    EXPECT_EQ(refusal_kind("[NaN]", json::ReadOptions::lax()), ParseErrorKind::constant);
    EXPECT_EQ(refusal_kind("[1e400]", json::ReadOptions::lax()), ParseErrorKind::non_finite);
}

TEST(JsonReader, OptionsForBomAsciiAndDepth) {
    json::ReadOptions bom;
    bom.allow_bom = true;
    EXPECT_EQ(json::parse("\xEF\xBB\xBF [1]", bom), Value(json::Array{1}));
    // Only one byte order mark is skipped; a second one is ordinary, invalid input.
    EXPECT_EQ(refusal_kind("\xEF\xBB\xBF\xEF\xBB\xBF[1]", bom), ParseErrorKind::syntax);

    json::ReadOptions ascii;
    ascii.ascii_only = true;
    EXPECT_EQ(refusal_kind("[\"caf\xC3\xA9\"]", ascii), ParseErrorKind::not_ascii);
    // The restriction is on the input bytes, not on the value: an escape may still produce a
    // non-ASCII character.
    EXPECT_EQ(json::parse(R"(["caf\u00e9"])", ascii).at(0).as_string(), "caf\xC3\xA9");

    json::ReadOptions shallow;
    shallow.max_depth = 3;
    // Depth counts open containers, and a scalar adds none: two arrays and an object reach 3,
    // while an empty array inside them is already the fourth.
    EXPECT_NO_THROW(json::parse("[[{\"a\":1}]]", shallow));
    EXPECT_EQ(refusal_kind("[[{\"a\":[]}]]", shallow), ParseErrorKind::too_deep);
    EXPECT_EQ(refusal_kind("[[[{}]]]", shallow), ParseErrorKind::too_deep);
    // Without the option the limit is 512 levels: 512 pass and 513 are refused.
    EXPECT_NO_THROW(json::parse(repeat("[", 512) + repeat("]", 512)));
    EXPECT_EQ(refusal_kind(repeat("[", 513) + repeat("]", 513)), ParseErrorKind::too_deep);
}

// Every prefix and many single-byte corruptions of valid documents either
// parse or fail with ParseError, without reading outside the input.
TEST(JsonReader, DamagedInputFailsCleanly) {
    const std::vector<std::string> seeds = {
        R"({"a":[1,-2.5e-3,true,false,null,"x\u00e9\ud83d\ude00\n"],"b":{"c":{}},"d":123456789012345678901})",
        "[\"caf\xC3\xA9\xF0\x9F\x98\x80\",-0,1E+2,{\"k\":[[],{}]}]",
    };
    std::mt19937 rng(7);
    for (const auto& seed : seeds) {
        // The undamaged seed has to parse, or the damaged copies would test little beyond an early
        // refusal.
        ASSERT_NO_THROW(parse_exact(seed));
        std::vector<std::string> damaged;
        for (std::size_t n = 0; n < seed.size(); ++n) damaged.push_back(seed.substr(0, n));
        for (int i = 0; i < 1500; ++i) {
            std::string copy = seed;
            copy[rng() % copy.size()] = static_cast<char>(rng() % 256);
            damaged.push_back(copy);
        }
        for (const auto& text : damaged) {
            // Acceptance is fine here, since some damage leaves valid JSON. An exception of
            // another type is not caught and fails the test.
            try {
                parse_exact(text);
            } catch (const json::ParseError&) {
            }
        }
    }
}

// Prints one line per input line: "A " and the hex of json.dumps, or R for a refusal. Python's
// reader by itself allows repeated keys, NaN and infinities, overflow to infinity and lone
// surrogates, so the three hooks and check() turn these into refusals. ValueError also covers bad
// UTF-8 and syntax errors.
constexpr const char* STRICT_ORACLE = R"PY(
import sys, json
class Refuse(Exception): pass
def pairs(ps):
    d = {}
    for k, v in ps:
        if k in d: raise Refuse()
        d[k] = v
    return d
def const(s): raise Refuse()
def flt(s):
    f = float(s)
    if f in (float('inf'), float('-inf')): raise Refuse()
    return f
def check(v):
    if isinstance(v, str):
        if any(0xD800 <= ord(c) <= 0xDFFF for c in v): raise Refuse()
    elif isinstance(v, list):
        for x in v: check(x)
    elif isinstance(v, dict):
        for k, x in v.items():
            check(k)
            check(x)
for line in open(sys.argv[1]):
    try:
        v = json.loads(bytes.fromhex(line.strip()).decode('utf-8'), object_pairs_hook=pairs,
                       parse_constant=const, parse_float=flt)
        check(v)
        print('A ' + json.dumps(v).encode().hex())
    except (Refuse, ValueError, RecursionError):
        print('R')
)PY";

// Damaged documents: python3's json.loads with the strict hooks (and lone
// surrogates refused) must accept exactly what the strict reader accepts,
// with the same value.
TEST(JsonReader, AgreesWithPythonStrictReading) {
    const std::vector<std::string> seeds = {
        R"({"a":[1,-2.5e-3,true,false,null,"x\u00e9\ud83d\ude00\n"],"b":{"c":{}},"d":123456789012345678901})",
        "[\"caf\xC3\xA9\xF0\x9F\x98\x80\",-0,1E+2,{\"k\":[[],{}]},0.0001,1e16,5e-324]",
        R"({"k":1,"l":{"k":[{"m":"\"\\/"}]},"n":-0.0})",
        " [ 1 , { \"a\" : 2 } ] ",
    };
    // The NUL entry is built with a length because a plain literal would give an empty string.
    const std::vector<std::string> inserts = {"\"", "\\", ",", ":", "[", "]", "{", "}", "0", "1", "-", ".", "e", "E",
                                              "+", " ", "\t", std::string(1, '\0'), "\xFF", "\xC3", "\xED\xA0\x80",
                                              "\\u", "\\ud800", "\\udc00", "NaN", "-Infinity", "1e999", "1e-999",
                                              "true", "null", "\"k\":1,", "\x7F", "\n"};
    std::mt19937 rng(11);
    std::vector<std::string> inputs;
    for (int i = 0; i < 3000; ++i) {
        std::string text = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = rng() % (text.size() + 1);
            switch (rng() % 3) {
                case 0:
                    text.insert(at, inserts[rng() % inserts.size()]);
                    break;
                case 1:
                    if (at < text.size()) text.erase(at, 1 + rng() % 3);
                    break;
                default: {  // repeat a slice elsewhere (repeated members, nesting)
                    const std::size_t from = rng() % (text.size() + 1);
                    // The slice is a separate copy, so inserting it cannot disturb its own source.
                    // `from` may equal the size, which yields an empty slice.
                    const std::string slice = text.substr(from, rng() % 12);
                    text.insert(at, slice);
                }
            }
        }
        inputs.push_back(text);
    }
    std::string batch;
    for (const auto& text : inputs) {
        // Hex keeps each input on one line even when it holds newlines, NULs or invalid UTF-8.
        batch += brackmoor::crypto::hex_encode(text, brackmoor::crypto::HexCase::lower) + "\n";
    }
    const auto answers = brackmoor::testing::run_python(STRICT_ORACLE, batch);
    // Answers are matched to inputs by index, so one line too many or too few would shift all
    // later comparisons.
    ASSERT_EQ(answers.size(), inputs.size());
    int accepted = 0;
    int mismatches = 0;
    // Stops after five mismatches to keep the output readable when something basic is wrong.
    for (std::size_t i = 0; i < inputs.size() && mismatches < 5; ++i) {
        std::string ours = "R";
        try {
            // Both sides compare written text, so a difference in member order, number kind or the
            // digits of a double shows up as well as a different value.
            ours = "A " + brackmoor::crypto::hex_encode(json::to_python_default_json(parse_exact(inputs[i])),
                                                        brackmoor::crypto::HexCase::lower);
            ++accepted;
        } catch (const json::ParseError&) {
        }
        if (ours != answers[i]) {
            ++mismatches;
            ADD_FAILURE() << "input: " << inputs[i] << "\nours: " << ours << "\npython: " << answers[i];
        }
    }
    // If both sides refused nearly everything they would agree without proving much, so a minimum
    // of accepted inputs is required.
    EXPECT_GT(accepted, 100);
}

// Number texts of random integer and fraction lengths, exponents and signs,
// around the edges of binary64 (overflow, underflow, subnormals, long digit
// runs): python3's float() and int() must give the same value or refusal.
TEST(JsonReader, NumbersAgreeWithPython) {
    std::mt19937 rng(20261214);
    // JSON forbids leading zeros in the integer part, so callers ask for a non-zero first digit
    // there; fractions may start with any digit.
    const auto digits = [&](std::size_t n, bool leading_non_zero) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back(static_cast<char>('0' + (i == 0 && leading_non_zero ? 1 + rng() % 9 : rng() % 10)));
        }
        return out;
    };
    const auto length = [&]() -> std::size_t {
        switch (rng() % 4) {
            case 0: return 1 + rng() % 3;
            case 1: return 1 + rng() % 20;
            case 2: return 290 + rng() % 40;  // around the largest power of ten
            default: return 1 + rng() % 400;
        }
    };
    std::vector<std::string> inputs;
    for (int i = 0; i < 20'000; ++i) {
        std::string text = rng() % 2 ? "-" : "";
        text += rng() % 8 == 0 ? "0" : digits(length(), true);
        const bool fraction = rng() % 4 != 0;
        // One fraction in three is a run of zeros with one to four digits after it, which puts the
        // first significant digit far behind the point.
        if (fraction) text += "." + (rng() % 3 == 0 ? std::string(length(), '0') + digits(1 + rng() % 4, true)
                                                    : digits(length(), false));
        // A number without a fraction always gets an exponent, so this loop yields no plain
        // integers; those are added further down.
        const bool exponent = rng() % 2 == 0 || !fraction;
        if (exponent) {
            text += rng() % 2 ? "e" : "E";
            const unsigned sign = rng() % 3;
            text += sign == 0 ? "" : sign == 1 ? "+" : "-";
            const int magnitude = static_cast<int>(rng() % 4 == 0 ? rng() % 20 : 250 + rng() % 200);
            text += std::to_string(magnitude);
        }
        inputs.push_back(text);
    }
    // Short decimals, read without the general conversion when their digits
    // fit 2^53 and their power of ten 10^22: the bounds either side, then
    // random ones near them.
    for (const char* edge : {"9007199254740992.0", "9007199254740993.0", "-9007199254740993e-3", "900719925474099.3",
                             "1234567890123456789e-22", "12345678901234567890e-22", "1.5e22", "1.5e23", "15e-22",
                             "15e-23", "0.0e22", "-0.0", "-0e-5", "4.35e-22", "1e000", "1e0000", "1e-023", "0.1",
                             "0.30000000000000004", "179769313486231.57e-3"}) {
        // What counts is the power of ten left after the fraction is folded in: 1.5e23 is 15 times
        // 10^22 and still within the bound, while 4.35e-22 is 435 times 10^-24 and outside it.
        inputs.emplace_back(edge);
    }
    // Plain integers of every length around the eight-digit steps and the
    // largest read without the general conversion.
    for (std::size_t n = 1; n <= 21; ++n) {
        // Lengths up to 21 go past the 19 digits of the largest signed 64-bit integer.
        for (int k = 0; k < 4; ++k) inputs.push_back((k % 2 ? "-" : "") + digits(n, true));
        inputs.push_back(std::string(n, '9'));
        inputs.push_back("-1" + std::string(n - 1, '0'));
    }
    for (int i = 0; i < 5'000; ++i) {
        std::string text = rng() % 2 ? "-" : "";
        const std::size_t whole = 1 + rng() % 10;
        text += rng() % 8 == 0 ? "0" : digits(whole, true);
        // Whole part and fraction together have at most 20 digits, so their digits fall on both
        // sides of 2^53, which has 16.
        text += "." + digits(1 + rng() % (20 - whole), false);
        if (rng() % 2 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 51) - 25);
        inputs.push_back(text);
    }
    std::string batch;
    for (const auto& text : inputs) batch += brackmoor::crypto::hex_encode(text, brackmoor::crypto::HexCase::lower) + "\n";
    const auto answers = brackmoor::testing::run_python(STRICT_ORACLE, batch);
    ASSERT_EQ(answers.size(), inputs.size());
    int mismatches = 0;
    int refused = 0;
    for (std::size_t i = 0; i < inputs.size() && mismatches < 5; ++i) {
        std::string ours = "R";
        try {
            ours = "A " + brackmoor::crypto::hex_encode(json::to_python_default_json(parse_exact(inputs[i])),
                                                        brackmoor::crypto::HexCase::lower);
        } catch (const json::ParseError& e) {
            // Every input is a well-formed number, so only these two kinds are acceptable.
            // Python's plain R would not reveal a refusal for the wrong reason.
            EXPECT_TRUE(e.kind() == ParseErrorKind::non_finite || e.kind() == ParseErrorKind::too_long) << inputs[i];
            ++refused;
        }
        if (ours != answers[i]) {
            ++mismatches;
            ADD_FAILURE() << "input: " << inputs[i] << "\nours: " << ours << "\npython: " << answers[i];
        }
    }
    // Both bounds make sure the batch holds plenty of refused and plenty of accepted numbers.
    EXPECT_GT(refused, 1000);
    EXPECT_LT(refused, 19'000);
}

}  // namespace
