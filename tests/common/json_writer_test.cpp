// The writers against python3's json.dumps, byte for byte: a golden table
// of awkward values plus a thousand generated documents per byte form.
#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/utf8.hpp"
#include "json_oracle.hpp"

namespace json = brackmoor::json;
using json::Array;
using json::Object;
using json::Value;

namespace {

// Lower case matches what Python's bytes.hex() prints, so both sides compare as plain strings.
std::string hex(std::string_view bytes) {
    return brackmoor::crypto::hex_encode(bytes, brackmoor::crypto::HexCase::lower);
}

// Tagged transport that python3 decodes without trusting our writer:
// strings as UTF-8 hex, doubles as C99 hex floats, integers as text.
Value transport(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::null:
            return Array{"n"};
        case Value::Kind::boolean:
            return Array{"b", v.as_bool()};
        case Value::Kind::integer:
        case Value::Kind::big_integer:
            // Both integer kinds travel as decimal text, which Python's int() reads at these
            // lengths without loss.
            return Array{"i", v.integer_text()};
        case Value::Kind::number: {
            std::array<char, 64> buf{};
            const double d = v.as_double();
            // to_chars writes hex floats without the 0x that fromhex conventionally carries, so
            // the prefix is added by hand and the sign has to go in front of it. Taking the sign
            // from signbit also keeps negative zero: -0.5 becomes -0x1p-1 and -0.0 becomes
            // -0x0p+0. The value must be finite.
            const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(d), std::chars_format::hex);
            return Array{"f", std::string(std::signbit(d) ? "-0x" : "0x") + std::string(buf.data(), res.ptr)};
        }
        case Value::Kind::string:
            return Array{"s", hex(v.as_string())};
        case Value::Kind::array: {
            Array items;
            for (const auto& item : v.as_array()) items.push_back(transport(item));
            return Array{"a", std::move(items)};
        }
        case Value::Kind::object: {
            Array members;
            // Members travel as a list of pairs, so keys can be hex too and the insertion order
            // reaches Python, where the unsorted forms depend on it.
            for (const auto& [key, value] : v.as_object()) members.push_back(Array{hex(key), transport(value)});
            return Array{"o", std::move(members)};
        }
    }
    return Value();
}

// dec turns the tagged transport back into Python values, and each name in the second argument
// then picks one json.dumps call. Every document yields one line with its forms as hex, in the
// order the names were given. lodge turns whole floats into integers at every depth before
// dumping, so 90.0 prints as 90 while 0.5 stays. Given an indent, json.dumps drops the space after
// its commas but keeps the one after colons, which indent0_form has to copy.
constexpr const char* ORACLE = R"PY(
import sys, json
def dec(n):
    t = n[0]
    if t == 'n': return None
    if t == 'b': return n[1]
    if t == 'i': return int(n[1])
    if t == 'f': return float.fromhex(n[1])
    if t == 's': return bytes.fromhex(n[1]).decode('utf-8')
    if t == 'a': return [dec(x) for x in n[1]]
    d = {}
    for k, v in n[1]:
        d[bytes.fromhex(k).decode('utf-8')] = dec(v)
    return d
def lodge(x):
    if isinstance(x, float): return int(x) if x.is_integer() else x
    if isinstance(x, list): return [lodge(y) for y in x]
    if isinstance(x, dict): return {k: lodge(v) for k, v in x.items()}
    return x
FORMS = {
    'python_default': lambda v: json.dumps(v),
    'compact': lambda v: json.dumps(v, separators=(',', ':')),
    'answer': lambda v: json.dumps(v, separators=(',', ':'), ensure_ascii=False),
    'document': lambda v: json.dumps(v, indent=2, sort_keys=True, ensure_ascii=False) + '\n',
    'digest': lambda v: json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False),
    'ascii_digest': lambda v: json.dumps(v, sort_keys=True, separators=(',', ':')),
    'ascii_line': lambda v: json.dumps(v, sort_keys=True, separators=(',', ':')) + '\n',
    'lodge': lambda v: json.dumps(lodge(v), sort_keys=True, separators=(',', ':')) + '\n',
    'indent0_spaced': lambda v: json.dumps(v, indent=0),
}
names = sys.argv[2].split(',')
for line in open(sys.argv[1], encoding='ascii'):
    value = dec(json.loads(line))
    print(' '.join(FORMS[name](value).encode('utf-8').hex() for name in names))
)PY";

std::string lodge_form(const Value& v) {
    json::WriteOptions o;
    o.item_separator = ",";
    o.key_separator = ":";
    o.sort_keys = true;
    o.final_line_feed = true;
    // Whole doubles lose their fraction and their exponent: Python turns 1e22 into an int and
    // prints all 23 digits, and -0.0 becomes 0.
    o.float_style = json::FloatStyle::integral_as_integer;
    return json::write(v, o);
}

// An indent of 0 still breaks lines, only without leading spaces: [1,2] becomes "[", "1,", "2" and
// "]" on four lines. The key separator is left at its default.
std::string indent0_form(const Value& v) {
    json::WriteOptions o;
    o.item_separator = ",";
    o.indent = 0;
    return json::write(v, o);
}

struct Form {
    // Must equal a key of FORMS in the Python script, since python_forms sends it there to choose
    // the matching dump.
    const char* name;
    std::function<std::string(const Value&)> write;
    bool keeps_value;  // reading the output gives the same value back
};

const std::vector<Form>& forms() {
    // The position in this list is the form's identity: it numbers the test parameters, the
    // columns of python_forms and DOCUMENT_FORM. A new form needs an entry in the script and a
    // wider range in the test suite below. Only lodge loses the value, as 1.0 is written as 1 and
    // reads back as an integer, which is not equal to it.
    static const std::vector<Form> all = {
        {"python_default", json::to_python_default_json, true},
        {"compact", json::to_compact_json, true},
        {"answer", json::to_answer_json, true},
        {"document", json::to_document_json, true},
        {"digest", json::to_digest_json, true},
        {"ascii_digest", json::to_ascii_digest_json, true},
        {"ascii_line", json::to_ascii_canonical_json_line, true},
        {"lodge", lodge_form, false},
        {"indent0_spaced", indent0_form, true},
    };
    return all;
}

std::string utf8_of(char32_t cp) {
    std::string s;
    brackmoor::utf8::append(s, cp);
    return s;
}

// Every control character, the characters with short escapes, DEL, the
// line and paragraph separators, and an astral character.
std::string awkward_text() {
    std::string s;
    // The loop starts at NUL, so the result has a zero byte in front and must stay a std::string;
    // as a C string it would look empty.
    for (char32_t c = 0; c < 0x20; ++c) s += utf8_of(c);
    s += "\"\\/ plain 'x' ~\x7F";
    for (char32_t c : {0xE9U, 0x80U, 0x7FFU, 0x800U, 0x2028U, 0x2029U, 0xFEFFU, 0xFFFFU, 0x1F600U, 0x10FFFFU}) {
        s += utf8_of(c);
    }
    return s;
}

std::vector<Value> golden_table() {
    const std::string awkward = awkward_text();
    // The doubles sit around the places where Python changes notation: 0.0001 prints in full but
    // 1e-05 with an exponent, 9999999999999998.0 in full but 1e+16 with one. Among the keys,
    // U+E000, U+FFFF and U+10000 must sort in that order, by code point; by UTF-16 units U+10000
    // would come first.
    std::vector<Value> table = {
        Value(),
        true,
        false,
        Array{},
        Object{},
        Array{1.0, 0.5, -0.0, 1e16, 1e-05, 0.0001, 5e-324, 1.5e-05, 9999999999999998.0, 1e300, 90.0, 2233.0,
              0.1 + 0.2, 1.7976931348623157e308, 2.2250738585072014e-308, -123.456, 1e22, 1.25},
        Array{Value::integer_from_text("123456789012345678901234567890"),
              Value::integer_from_text("-123456789012345678901234567890"), std::numeric_limits<std::int64_t>::min(),
              std::numeric_limits<std::int64_t>::max(), 18446744073709551615ULL, 0, -1},
        Value(awkward),
        Object{{awkward, awkward}, {"B", 1}, {"a", 2}, {"A", 3}, {"\xC3\xA9", 4}, {utf8_of(0xFFFF), 5},
               {utf8_of(0x10000), 6}, {utf8_of(0xE000), 7}, {"", 8}},
        Object{{"z", Object{{"y", Array{Object{}, Array{}, Object{{"b", Value()}, {"a", Array{1, 1.0, "1"}}}}}}},
               {"m", Object{{"\xC3\xA9t\xC3\xA9", "\xE2\x80\xA8"}}}},
    };
    return table;
}

// Builds random documents by recursive descent, always with finite numbers and valid UTF-8, so
// every form can write them. All draws come from one engine in sequence: adding or removing a
// single draw changes every document after it.
class Generator {
public:
    // The outermost container has depth 0 and children may nest while the depth is below the
    // limit, so a limit of 4 allows five containers inside one another.
    explicit Generator(std::uint64_t seed, int max_depth = 4) : rng_(seed), max_depth_(max_depth) {}

    Value document() { return rng_() % 4 == 0 ? scalar() : container(0); }

private:
    std::mt19937_64 rng_;
    int max_depth_;

    // Gives 0 to n - 1; n must not be zero. The slight bias of the modulo does not matter here.
    std::uint64_t pick(std::uint64_t n) { return rng_() % n; }

    std::string text() {
        static const char32_t specials[] = {0x00, 0x01, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x1F, '"', '\\', '/', 0x7F,
                                            0x80, 0xE9, 0x7FF, 0x800, 0x2028, 0x2029, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF,
                                            0x10000, 0x1F600, 0x10FFFF};
        std::string s;
        // Zero to seven characters, so empty strings and empty keys turn up often.
        const auto length = pick(8);
        for (std::uint64_t i = 0; i < length; ++i) {
            // Half of the characters are printable ASCII from 0x20 to 0x7E, three in ten come from
            // the table and two in ten are any code point.
            const auto r = pick(10);
            if (r < 5) {
                s.push_back(static_cast<char>(0x20 + pick(0x5F)));
            } else if (r < 8) {
                s += utf8_of(specials[pick(std::size(specials))]);
            } else {
                char32_t cp = static_cast<char32_t>(pick(0x110000));
                // Surrogates have no valid UTF-8 encoding and the writers refuse them, so they are
                // swapped for an A.
                if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0x41;
                s += utf8_of(cp);
            }
        }
        return s;
    }

    double number() {
        static const double edges[] = {0.0,   -0.0,   1.0,     0.5,        1e16,    1e-05,    0.0001,
                                       5e-324, 1e300, 1e-300,  9.9999e-05, 1e15,    123456.0, 1.7976931348623157e308,
                                       1e-4,  2.5e-5, 4.35e15, 1e17,       -2e-310, 0.1};
        switch (pick(5)) {
            case 0:
                return edges[pick(std::size(edges))];
            case 1: {  // any finite bit pattern
                // An exponent field of all ones means infinity or NaN, about one pattern in 2048,
                // so the loop seldom runs twice.
                for (;;) {
                    const std::uint64_t bits = rng_();
                    double d = 0;
                    std::memcpy(&d, &bits, sizeof d);
                    if (std::isfinite(d)) return d;
                }
            }
            case 2:  // integral, sometimes beyond 64 bits
                // The shift leaves 53 bits, as many as a double holds exactly, and ldexp only
                // moves the exponent by 0 to 79. The result is therefore a whole number of either
                // sign, below 2^132 in size.
                return std::ldexp(static_cast<double>(static_cast<std::int64_t>(rng_() >> 11)) * (pick(2) ? 1 : -1),
                                  static_cast<int>(pick(80)));
            case 3:  // short decimals across the exponent boundaries
                // A whole number from -50000 to 49999 times a power of ten from -15 to 14: draws
                // of 62345 and 10 give 12345 times 10^-5, about 0.12345.
                return static_cast<double>(static_cast<std::int64_t>(pick(100000)) - 50000) *
                       std::pow(10.0, static_cast<int>(pick(30)) - 15);
            default:
                // Eighths are exact in binary, so these print as short decimals, up to 124.875.
                return static_cast<double>(pick(1000)) / 8.0;
        }
    }

    Value integer() {
        switch (pick(4)) {
            case 0:
                // The cast maps the upper half of the unsigned range to negative numbers, so both
                // signs are equally likely.
                return static_cast<std::int64_t>(rng_());
            case 1: {
                std::string digits = pick(2) ? "-" : "";
                // The first digit is never zero, because integer_from_text refuses leading zeros.
                // With 19 to 43 more the number has 20 to 44 digits, always past the 19 of the
                // largest 64-bit integer.
                digits.push_back(static_cast<char>('1' + pick(9)));
                const auto more = 19 + pick(25);
                for (std::uint64_t i = 0; i < more; ++i) digits.push_back(static_cast<char>('0' + pick(10)));
                return Value::integer_from_text(digits);
            }
            default:
                // Half of all integers land here, between -1000 and 1000.
                return static_cast<std::int64_t>(pick(2001)) - 1000;
        }
    }

    Value scalar() {
        switch (pick(6)) {
            case 0:
                return Value();
            case 1:
                return pick(2) == 0;
            case 2:
                return integer();
            case 3:
                return number();
            // Text takes the two remaining draws of six, twice the share of each other kind.
            default:
                return text();
        }
    }

    Value container(int depth) {
        const auto size = pick(6);
        // A child is a container one time in three until the limit is reached. With 2.5 children
        // on average that is fewer than one nested container per level, so documents stay small
        // even with a deep limit.
        auto element = [&]() { return depth < max_depth_ && pick(3) == 0 ? container(depth + 1) : scalar(); };
        if (pick(2) == 0) {
            Array a;
            for (std::uint64_t i = 0; i < size; ++i) a.push_back(element());
            return a;
        }
        Object o;
        // A key drawn twice replaces the earlier value, so the object can end up with fewer
        // members than size.
        for (std::uint64_t i = 0; i < size; ++i) o.insert_or_assign(text(), element());
        return o;
    }
};

constexpr int GENERATED = 1200;

// Golden table first, then the generated documents.
const std::vector<Value>& documents() {
    // Built on first use and then kept, so every parameter of the suite sees the same documents at
    // the same indexes as the stored Python results.
    static const std::vector<Value> docs = [] {
        std::vector<Value> all = golden_table();
        Generator gen(20261214);
        for (int i = 0; i < GENERATED; ++i) all.push_back(gen.document());
        return all;
    }();
    return docs;
}

// python3's bytes (hex) of every document in every form, [form][document];
// one python3 run for the whole batch.
std::vector<std::vector<std::string>> python_forms(const std::vector<Value>& docs) {
    std::string input;
    // The compact form has no line breaks, so each document fills exactly one input line, and the
    // transport leaves only plain ASCII in its strings.
    for (const auto& doc : docs) input += json::to_compact_json(transport(doc)) + "\n";
    std::string names;
    for (const auto& form : forms()) names += (names.empty() ? "" : ",") + std::string(form.name);
    std::vector<std::vector<std::string>> out(forms().size());
    for (const auto& line : brackmoor::testing::run_python(ORACLE, input, names)) {
        std::size_t start = 0;
        for (auto& column : out) {
            // The last column has no space after it, so find returns npos and min cuts it back to
            // the line's end. For "aa bb" the columns are 0 to 2 and 3 to 5. A line with too few
            // columns makes the next substr throw, so results cannot slip into the wrong form.
            const auto end = std::min(line.find(' ', start), line.size());
            column.push_back(line.substr(start, end - start));
            start = end + 1;
        }
    }
    return out;
}

const std::vector<std::vector<std::string>>& oracle() {
    // Python starts once, for the first parameter that asks; the others in the same process read
    // their own column of the stored result.
    static const std::vector<std::vector<std::string>> results = python_forms(documents());
    return results;
}

class PythonWriterOracle : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PythonWriterOracle, MatchesJsonDumpsByteForByte) {
    const Form& form = forms()[GetParam()];
    const auto& expected = oracle()[GetParam()];
    // Must hold before the loop, which indexes both lists with the same i.
    ASSERT_EQ(expected.size(), documents().size());
    const std::size_t golden = golden_table().size();
    int failures = 0;
    // Stops after five mismatches, since one formatting mistake would otherwise print hundreds of
    // documents.
    for (std::size_t i = 0; i < documents().size() && failures < 5; ++i) {
        const Value& doc = documents()[i];
        const std::string ours = form.write(doc);
        if (hex(ours) != expected[i]) {
            ++failures;
            ADD_FAILURE() << form.name << (i < golden ? " golden #" : " generated #") << i << "\nours:   " << ours
                          << "\npython: " << brackmoor::crypto::hex_decode(expected[i]);
        }
        if (form.keeps_value) {
            // Sorted forms pass as well, because object equality ignores member order.
            EXPECT_EQ(json::parse(ours), doc) << form.name << " #" << i;
        }
    }
}

// The end of the range is exclusive and has to equal the number of forms: a smaller one leaves
// forms untested, a larger one indexes past the list. The form names become test names, so they
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryForm, PythonWriterOracle, ::testing::Range<std::size_t>(0, 9),
                         [](const auto& info) { return std::string(forms()[info.param].name); });

TEST(JsonWriter, NamedFormsOnOneDocument) {
    const Value doc = Object{{"b", Array{1.0, "\xC3\xA9\x7F"}}, {"a", 90.0}};
    const std::map<std::string, std::string> expected = {
        {"python_default", "{\"b\": [1.0, \"\\u00e9\\u007f\"], \"a\": 90.0}"},
        {"answer", "{\"b\":[1.0,\"\xC3\xA9\x7F\"],\"a\":90.0}"},
        {"document", "{\n  \"a\": 90.0,\n  \"b\": [\n    1.0,\n    \"\xC3\xA9\x7F\"\n  ]\n}\n"},
        {"digest", "{\"a\":90.0,\"b\":[1.0,\"\xC3\xA9\x7F\"]}"},
        {"ascii_digest", "{\"a\":90.0,\"b\":[1.0,\"\\u00e9\\u007f\"]}"},
        {"ascii_line", "{\"a\":90.0,\"b\":[1.0,\"\\u00e9\\u007f\"]}\n"},
        {"lodge", "{\"a\":90,\"b\":[1,\"\\u00e9\\u007f\"]}\n"},
    };
    for (const auto& form : forms()) {
        const auto it = expected.find(form.name);
        // Forms without an entry in the table, such as compact, are skipped here.
        if (it != expected.end()) {
            EXPECT_EQ(form.write(doc), it->second) << form.name;
        }
    }
}

TEST(JsonWriter, RefusesWhatJsonCannotCarryAndLeavesOutputUntouched) {
    Value deep = Array{};
    // Each round wraps the previous array in another, which gives 601 levels.
    for (int i = 0; i < 600; ++i) deep = Array{std::move(deep)};
    const std::vector<std::pair<Value, json::WriteErrorKind>> cases = {
        {Array{1, std::numeric_limits<double>::quiet_NaN()}, json::WriteErrorKind::non_finite},
        {Object{{"x", std::numeric_limits<double>::infinity()}}, json::WriteErrorKind::non_finite},
        {Array{-std::numeric_limits<double>::infinity()}, json::WriteErrorKind::non_finite},
        {Array{"ok", "\xFF"}, json::WriteErrorKind::invalid_utf8},
        {Object{{"\xED\xA0\x80", 1}}, json::WriteErrorKind::invalid_utf8},
        {deep, json::WriteErrorKind::too_deep},
    };
    for (const auto& [value, kind] : cases) {
        for (const auto& form : forms()) {
            try {
                form.write(value);
                ADD_FAILURE() << form.name << " wrote an unwritable value";
            } catch (const json::WriteError& e) {
                EXPECT_EQ(e.kind(), kind) << form.name;
            }
        }
        // By the time the bad element is met, earlier ones may already have been formatted; the
        // caller's text must still come back as it was.
        std::string out = "kept";
        EXPECT_THROW(json::write_to(out, value), json::WriteError);
        EXPECT_EQ(out, "kept");
    }
}

// ---- A larger differential run, the document in pieces, and a round trip

// A team of this size splits large containers however busy the machine is.
constexpr std::size_t PIECE_THREADS = 4;

// Joins the pieces in the order they are returned; for any writable value the result must equal
// to_document_json.
std::string joined_pieces(const Value& v) {
    std::string out;
    for (const auto& piece : json::document_json_pieces(v, 0, PIECE_THREADS)) out += piece;
    return out;
}

// Index of the document entry in forms(); the differential test below asserts that the two still
// agree.
constexpr std::size_t DOCUMENT_FORM = 3;

// Twenty thousand further documents, nested twice as deep, through every
// form and through the document's pieces, against one python3 run.
TEST(JsonWriterDifferential, TwentyThousandDocumentsInEveryFormMatchPython) {
    std::vector<Value> docs;
    // A seed and a limit of its own, so these are not the documents of the parameterised suite
    // again.
    Generator gen(0x5eed2027, 8);
    for (int i = 0; i < 20000; ++i) docs.push_back(gen.document());
    const auto expected = python_forms(docs);
    ASSERT_EQ(std::string(forms()[DOCUMENT_FORM].name), "document");
    for (std::size_t f = 0; f < forms().size(); ++f) {
        ASSERT_EQ(expected[f].size(), docs.size());
        int failures = 0;
        for (std::size_t i = 0; i < docs.size() && failures < 5; ++i) {
            const std::string ours = forms()[f].write(docs[i]);
            if (hex(ours) != expected[f][i]) {
                ++failures;
                ADD_FAILURE() << forms()[f].name << " #" << i << "\nours:   " << ours
                              << "\npython: " << brackmoor::crypto::hex_decode(expected[f][i]);
            }
            // Compared with the serial writer, not with Python, so a failure here points at the
            // splitting and one above at the formatting.
            if (f == DOCUMENT_FORM && joined_pieces(docs[i]) != ours) {
                ++failures;
                ADD_FAILURE() << "document pieces #" << i;
            }
        }
    }
}

// Sibling records mostly share their keys, so a sorted form may reuse the
// order of the previous object at the same depth; here every next sibling
// breaks it somewhere: same size other keys, keys in another insertion
// order, a key moved by one byte past a shared eight-byte prefix, the last
// pair swapped, a key that is another plus a NUL byte, nested objects
// whose parents differ.
TEST(JsonWriterDifferential, SiblingsInShiftingKeyOrdersMatchPython) {
    const std::vector<std::vector<std::string>> key_sets = {
        {"type", "killId", "species", "distance", "hit"},
        {"type", "killId", "species", "distance", "hit"},
        {"hit", "distance", "species", "killId", "type"},
        {"type", "killId", "species", "distance", "hiu"},
        {"type", "killId", "species", "distance", "hia"},
        {"position_b", "position_a", "position", "positio", "pos"},
        {"position_a", "position_b", "position", "positio", "pos"},
        {"positionX1", "positionX0", "x", "\xC3\xA9", "\xF0\x9F\xA6\x8C"},
        {"positionX0", "positionX1", "x", "\xF0\x9F\xA6\x8C", "\xC3\xA9"},
        {"a", "b", "c", "d", "f"},
        {"a", "b", "c", "d", "e"},
        {"a", "b", "c", "e", "d"},
        {"", "b", "c", "d", "e"},
        {"b", "", "c", "d", "e"},
        // Equal eight-byte prefixes once the bytes past the end are zero.
        {std::string("k\0", 2), "k", "c", "d", "e"},
        {"k", std::string("k\0", 2), "c", "d", "e"},
    };
    Array siblings;
    Array nested;
    int n = 0;
    for (const auto& keys : key_sets) {
        Object o;
        Object inner;
        for (const auto& key : keys) {
            o.insert_or_assign(key, n);
            // The first key of the small object changes with n, so even neighbouring members of
            // one parent hold objects with different keys.
            inner.insert_or_assign(key, Object{{key_sets[static_cast<std::size_t>(n) % key_sets.size()][0], n}, {"z", 1.5}});
            ++n;
        }
        // This copy has to come first, because the next line moves o away.
        siblings.push_back(o);
        // n grows by five per set, so the first name runs through k2, k1, k0. It always sorts
        // after b, so the parents are reordered too.
        nested.push_back(Object{{"k" + std::to_string(n % 3), Value(std::move(inner))}, {"b", Value(std::move(o))}});
    }
    // The third document holds both lists, so the writer passes from one kind of sibling to the
    // other within a single write.
    const std::vector<Value> docs = {Value(siblings), Value(nested), Object{{"x", Value(siblings)}, {"y", Value(nested)}}};
    const auto expected = python_forms(docs);
    for (std::size_t f = 0; f < forms().size(); ++f) {
        for (std::size_t i = 0; i < docs.size(); ++i) {
            const std::string ours = forms()[f].write(docs[i]);
            EXPECT_EQ(hex(ours), expected[f][i]) << forms()[f].name << " #" << i << "\nours: " << ours;
        }
    }
}

// Documents large enough to be written by several threads: wide containers
// at every level the pieces split, mixed with small ones.
std::vector<Value> large_documents() {
    Generator gen(0x1a49e, 6);
    auto many = [&](int n) {
        Object o;
        // The multiplier scatters the keys without repeating one, so sorting has real work to do:
        // k95028 is followed by k2944.
        for (int i = 0; i < n; ++i) o.insert_or_assign("k" + std::to_string(i * 7919 % 100003), gen.document());
        return o;
    };
    Array listed;
    for (int i = 0; i < 3000; ++i) listed.push_back(gen.document());
    Array of_objects;
    for (int i = 0; i < 20; ++i) of_objects.push_back(Value(many(200)));
    // The tests below reach into the first document by path: domains.records.records must stay an
    // object whose members can be overwritten, and domains.listed needs more than 2500 elements.
    // The second has its wide objects inside a short list, the third has one below two narrow
    // levels.
    return {
        Object{{"schemaVersion", 2},
               {"domains", Object{{"records", Object{{"records", Value(many(2500))}, {"n", 1}}},
                                  {"listed", Value(std::move(listed))},
                                  {"small", Object{{"x", 1.5}}},
                                  {"\xC3\xA9t\xC3\xA9", Value(many(50))}}}},
        Value(std::move(of_objects)),
        Object{{"a", Object{{"b", Value(many(2000))}, {"c", 1}}}},
    };
}

TEST(JsonWriterDifferential, LargeDocumentsInPiecesMatchPython) {
    const auto docs = large_documents();
    const auto expected = python_forms(docs)[DOCUMENT_FORM];
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const auto pieces = json::document_json_pieces(docs[i], 1U << 20, PIECE_THREADS);
        // Without this check the test would still pass if the writer stopped splitting, and would
        // then say nothing about joining pieces.
        EXPECT_GT(pieces.size(), 2U) << "#" << i << " was not split";
        std::string joined;
        for (const auto& piece : pieces) joined += piece;
        EXPECT_EQ(hex(joined), expected[i]) << "#" << i;
        EXPECT_EQ(json::to_document_json(docs[i]), joined) << "#" << i;
        // Alone, the writer does not plan: one piece, the same text.
        EXPECT_EQ(json::document_json_pieces(docs[i], 0, 1), std::vector<std::string>{joined}) << "#" << i;
        // Streamed, in runs as they are done: the same text, in order.
        for (const std::size_t threads : {std::size_t{1}, PIECE_THREADS}) {
            // Fresh for each thread count, so the size checked below belongs to this write alone.
            json::DocumentPieces kept;
            std::string streamed;
            json::stream_document_json_pieces(
                docs[i], kept,
                [&](std::span<const std::string_view> run) {
                    EXPECT_FALSE(run.empty());
                    // The views are copied at once, so the test does not rely on how long they
                    // stay valid.
                    for (const auto piece : run) streamed += piece;
                },
                0, threads);
            EXPECT_EQ(streamed, joined) << "#" << i << " on " << threads;
            // size() counts the bytes of the document, not its pieces.
            EXPECT_EQ(kept.size(), joined.size());
        }
    }
}

// What the sink throws ends the write there, passes through as it is, and
// leaves no pieces; the helpers are free for the next write. How the pieces
// group into runs depends on which thread finishes first, so the sink
// throws at the run that holds a given piece.
TEST(JsonWriterDifferential, AStreamStopsWhereItsSinkThrows) {
    // Not derived from std::exception, so the test passes only if an arbitrary type gets through
    // unchanged.
    struct Full {};
    const Value doc = large_documents()[0];
    const std::string expected = json::to_document_json(doc);
    {
        json::DocumentPieces all;
        json::write_document_json_pieces(doc, all, 0, PIECE_THREADS);
        // With at least five pieces, stopping at piece 3 still leaves text unwritten, which the
        // check for a shorter result relies on.
        ASSERT_GT(all.views().size(), 4u);
    }
    for (const std::size_t stop_at : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        json::DocumentPieces kept;
        std::size_t pieces = 0;
        bool thrown = false;
        std::string streamed;
        try {
            json::stream_document_json_pieces(
                doc, kept,
                [&](std::span<const std::string_view> run) {
                    EXPECT_FALSE(thrown) << "a run was handed on after the throw";
                    // True for the run that contains piece number stop_at, counting from zero.
                    // With stop_at 3 and two pieces taken, a run of two holds pieces 2 and 3 and
                    // throws; pieces stays at 2. The count can therefore never pass stop_at.
                    if (pieces + run.size() > stop_at) {
                        thrown = true;
                        throw Full{};
                    }
                    pieces += run.size();
                    for (const auto piece : run) streamed += piece;
                },
                0, PIECE_THREADS);
            ADD_FAILURE() << "finished, stopping at piece " << stop_at;
        } catch (const Full&) {
        }
        EXPECT_TRUE(thrown);
        EXPECT_LE(pieces, stop_at);
        // Whatever arrived before the throw must be the beginning of the real document, with no
        // gap and nothing out of order.
        EXPECT_EQ(expected.compare(0, streamed.size(), streamed), 0);
        EXPECT_LT(streamed.size(), expected.size());
        EXPECT_TRUE(kept.views().empty());
        // A complete write straight afterwards shows that the aborted one left nothing behind that
        // disturbs the next.
        EXPECT_EQ(joined_pieces(doc), expected);
    }
}

// Written in pieces, a document fails with the fault the serial writer
// meets first, wherever the faults sit among the pieces.
TEST(JsonWriterDifferential, PiecesRefuseWithTheFirstFaultInDocumentOrder) {
    const Value base = large_documents()[0];
    const std::string base_text = json::to_document_json(base);
    // Returns a reference into the document it is given, so a case changes its own copy and base
    // stays whole.
    auto records = [](Value& doc) -> Object& { return doc.at("domains").at("records").at("records").as_object(); };
    const Object& stored = base.at("domains").at("records").at("records").as_object();
    // First and last in insertion order; the document form writes its keys sorted, so these are
    // not its first and last lines.
    const std::string early_key = stored.begin()->first;
    const std::string late_key = std::prev(stored.end())->first;
    struct Case {
        const char* name;
        std::function<void(Value&)> spoil;
        json::WriteErrorKind kind;
    };
    const std::vector<Case> cases = {
        {"late bad text", [&](Value& d) { records(d).at(late_key) = "\xFF"; }, json::WriteErrorKind::invalid_utf8},
        {"early NaN, late bad text",
         [&](Value& d) {
             records(d).at(early_key) = std::numeric_limits<double>::quiet_NaN();
             records(d).at(late_key) = "\xFF";
         },
         json::WriteErrorKind::invalid_utf8},
        {"NaN inside, bad domain name after it",
         [&](Value& d) {
             records(d).at(late_key) = std::numeric_limits<double>::infinity();
             // Sorts after records, so the infinity inside records is reached before this broken
             // name.
             d.at("domains").as_object().insert_or_assign("zz\xFF", 1);
         },
         json::WriteErrorKind::non_finite},
        {"too deep inside a piece",
         [&](Value& d) {
             Value deep = Array{};
             for (int i = 0; i < 600; ++i) deep = Array{std::move(deep)};
             d.at("domains").at("listed").as_array()[2500] = std::move(deep);
         },
         json::WriteErrorKind::too_deep},
    };
    for (const auto& c : cases) {
        // Every case starts from an unspoilt copy, so faults do not pile up from one case to the
        // next.
        Value doc = base;
        c.spoil(doc);
        // Holds the kind of fault the serial writer reports, which the split and streamed writes
        // must then repeat. Should the serial writer not throw, it stays empty, equals no kind,
        // and the comparisons below fail.
        std::optional<json::WriteErrorKind> serial;
        try {
            json::to_document_json(doc);
        } catch (const json::WriteError& e) {
            serial = e.kind();
        }
        try {
            json::document_json_pieces(doc, 0, PIECE_THREADS);
            ADD_FAILURE() << c.name << ": written";
        } catch (const json::WriteError& e) {
            EXPECT_EQ(e.kind(), serial) << c.name;
        }
        // Streamed, nothing at or after the fault is handed on.
        std::string streamed;
        // Some runs may reach the sink before the fault is found, so streamed can hold text here,
        // unlike a write that returns its pieces at the end.
        try {
            json::DocumentPieces kept;
            json::stream_document_json_pieces(
                doc, kept,
                [&](std::span<const std::string_view> run) {
                    for (const auto piece : run) streamed += piece;
                },
                0, PIECE_THREADS);
            ADD_FAILURE() << c.name << ": streamed";
        } catch (const json::WriteError& e) {
            EXPECT_EQ(e.kind(), serial) << c.name;
        }
        // What was handed on is text of the document before its first fault.
        EXPECT_EQ(base_text.compare(0, streamed.size(), streamed), 0) << c.name;
    }
}

// Mutated texts that still parse are written in every form that keeps the
// value and read back to the same value.
TEST(JsonReaderWriterRoundTrip, MutatedTextsParseWriteAndParseBack) {
    Generator gen(0xf022, 6);
    std::mt19937_64 rng(0xf022);
    // Mostly characters with a meaning in JSON, so that many edits still give valid text, plus
    // single bytes of multi-byte characters, an encoded surrogate and 0xFF, which break strings.
    static const std::string alphabet =
        "{}[],:\"\\/0123456789-+.eEtrufalsn \n\t\r\xC3\xA9\xF0\x9F\x98\x80\xED\xA0\x80uU\xFF";
    int parsed = 0;
    for (int i = 0; i < 20000; ++i) {
        const Value source = gen.document();
        // Alternates between the tight and the indented form, so edits also fall on line breaks
        // and indentation.
        std::string text = i % 2 == 0 ? json::to_compact_json(source) : json::to_document_json(source);
        const auto edits = 1 + rng() % 3;
        // Erasing can empty a one-character text; the check then ends the loop before the modulo
        // would divide by zero.
        for (std::uint64_t e = 0; e < edits && !text.empty(); ++e) {
            const auto at = rng() % text.size();
            const char c = alphabet[rng() % alphabet.size()];
            switch (rng() % 3) {
                case 0:
                    text[at] = c;
                    break;
                case 1:
                    text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
                    break;
                default:
                    text.erase(at, 1);
            }
        }
        Value value;
        try {
            value = json::parse(text);
        } catch (const json::ParseError&) {
            // Most broken texts end here, which is expected. Any other exception type is not
            // caught and fails the test.
            continue;
        }
        ++parsed;
        for (const auto& form : forms()) {
            if (!form.keeps_value) continue;
            const std::string written = form.write(value);
            // The text just parsed may have odd spacing or escapes, so it is the values that are
            // compared, never the written text with the mutated one.
            ASSERT_EQ(json::parse(written), value) << form.name << " of " << text;
        }
        ASSERT_EQ(joined_pieces(value), json::to_document_json(value));
    }
    // More than a tenth of the 20000 texts must survive their edits; with fewer the round trip
    // would hardly have been tried.
    EXPECT_GT(parsed, 2000);
}

}  // namespace
