/*
 * Checks how an application document in JSON becomes the static Map rows of each reserve, and
 * which documents are refused with which sentence. Small builders put together a valid document as
 * text, and each test bends one part of it before passing it to from_application_body, the single
 * entry to the catalogue. Accepted bodies are read back through rows_for. The size tests sit
 * exactly on a limit and then one past it. The encoding test re-encodes one text in several ways
 * and compares the rows with each other and with what Python's json module reads.
 */
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "common/utf8.hpp"
#include "server/multiplayer/multiplayer_static_map.hpp"
#include "server/multiplayer/multiplayer_test_support.hpp"

namespace brackmoor::server::multiplayer {
namespace {

using testing::expect_error;

// The 16 members besides locations, which document() appends itself. The set is exact: one member
// more or one fewer is refused as a wrong shape.
const char* const MEMBERS[] = {"items",       "ranks",        "locale",         "season",         "bundles",
                               "species",     "missions",     "reserves",       "tutorials",      "categories",
                               "dog_skills",  "achievements", "collectables",   "featured_items", "mission_groups",
                               "achievement_categories"};

std::string location(int id, int reserve, const std::string& type = "LODGE", const std::string& extra = "") {
    return R"({"id":)" + std::to_string(id) + R"(,"pos":{"x":1,"y":2.0,"z":3},"name":"Lodge \u00e9 )" +
           std::to_string(id) + R"(","type":")" + type + R"(","define":"LODGE_)" + std::to_string(id) +
           R"(","reserve":)" + std::to_string(reserve) + R"(,"metadata":"","description":"d")" + extra + "}";
}

// A synthetic Application document: the 17 members, `locations` given.
std::string document(const std::string& locations, const std::string& items = "[]",
                     const std::function<void(std::string&)>& tweak = nullptr) {
    std::string out = "{";
    for (const char* member : MEMBERS) {
        // Every member ends in a comma, which is valid only because locations always follows as
        // the last one.
        out += std::string("\"") + member + "\":" + (std::string(member) == "items" ? items : "[]") + ",";
    }
    out += "\"locations\":" + locations;
    // Runs while the object is still open, so a tweak can append a member or cut one out and the
    // closing brace still fits.
    if (tweak) tweak(out);
    return out + "}";
}

// Reserve 2 owns ids 10 and 12 with reserve 1's id 11 between them, so grouping and document order
// can both be seen.
const std::string THREE = "[" + location(10, 2) + "," + location(11, 1) + "," + location(12, 2) + "]";

// Re-encodes UTF-8 text as UTF-16 in either byte order, with or without a byte order mark. The
// input must be valid UTF-8, since the decoded value is dereferenced unchecked.
std::string utf16(const std::string& utf8_text, bool big_endian, bool bom) {
    std::string out;
    const auto unit = [&](unsigned u) {
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
    };
    // The mark goes through the same lambda as the text and so takes its byte order: FF FE for
    // little endian, FE FF for big endian.
    if (bom) unit(0xFEFF);
    std::size_t pos = 0;
    while (pos < utf8_text.size()) {
        // decode moves pos past the character it read; the loop relies on this to end.
        const char32_t cp = *utf8::decode(utf8_text, pos);
        if (cp >= 0x10000) {
            // Characters above U+FFFF need a surrogate pair. For U+1F98C the offset is 0xF98C: its
            // upper bits 0x3E give D83E and its lower ten bits 0x18C give DD8C.
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

std::string utf32(const std::string& utf8_text, bool big_endian, bool bom) {
    std::string out;
    const auto unit = [&](char32_t u) {
        char b[4] = {static_cast<char>(u >> 24), static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                     static_cast<char>(u & 0xFF)};
        // The bytes are laid out big endian first; swapping the outer and the inner pair reverses
        // them.
        if (!big_endian) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
        // The explicit length matters because the units contain zero bytes, which would end a C
        // string early.
        out.append(b, 4);
    };
    if (bom) unit(0xFEFF);
    std::size_t pos = 0;
    while (pos < utf8_text.size()) unit(*utf8::decode(utf8_text, pos));
    return out;
}

TEST(StaticMapCatalog, RowsPerReserveInDocumentOrder) {
    const auto catalog = StaticMapLocationCatalog::from_application_body(document(THREE));
    EXPECT_EQ(catalog.location_count(), 3u);
    // Reserves are listed by first appearance, not sorted: id 10 brings in reserve 2 before id 11
    // brings in reserve 1.
    EXPECT_EQ(catalog.reserve_ids(), (std::vector<std::int64_t>{2, 1}));
    const json::Value rows = catalog.rows_for(2);
    ASSERT_EQ(rows.as_array().size(), 2u);
    EXPECT_EQ(rows.as_array()[0].at("id").as_int64(), 10);
    EXPECT_EQ(rows.as_array()[1].at("id").as_int64(), 12);
    std::vector<std::string> keys;
    for (const auto& [key, value] : rows.as_array()[0].as_object()) keys.push_back(key);
    // Rows have a fixed member order of their own, unlike the input, which starts with id and pos.
    EXPECT_EQ(keys, (std::vector<std::string>{"metadata", "pos", "name", "description", "reserve", "type", "id", "define"}));
    EXPECT_TRUE(rows.as_array()[0].at("pos").at("y").is_double());
    // A valid reserve without locations gives an empty array, whereas an id outside the range
    // throws. The upper bound is 2147483647, so 2147483648 is the first value too large.
    EXPECT_TRUE(catalog.rows_for(99).as_array().empty());
    expect_error<StaticMapCatalogError>([&] { catalog.rows_for(0); }, "static Map reserve is invalid");
    expect_error<StaticMapCatalogError>([&] { catalog.rows_for(2147483648LL); }, "static Map reserve is invalid");
    // Each call hands out its own value, so a caller that empties its rows leaves the catalogue
    // intact.
    json::Value fresh = catalog.rows_for(2);
    fresh.as_array().clear();
    EXPECT_EQ(catalog.rows_for(2), rows);

    EXPECT_NO_THROW(catalog.require_reserves(std::vector<std::int64_t>{1, 2}));
    // Coverage fails for an empty list, a repeated id, an unknown reserve and an invalid id, all
    // with one sentence. The order of the ids does not matter, as {1, 2} passes above.
    for (const std::vector<std::int64_t>& bad : {std::vector<std::int64_t>{}, std::vector<std::int64_t>{1, 1},
                                                  std::vector<std::int64_t>{1, 3}, std::vector<std::int64_t>{0}}) {
        expect_error<StaticMapCatalogError>([&] { catalog.require_reserves(bad); },
                                            "static Map reserve coverage is incomplete");
    }
    std::ostringstream out;
    out << catalog;
    EXPECT_EQ(out.str(), "StaticMapLocationCatalog(reserves=2, locations=3, <redacted>)");
}

TEST(StaticMapCatalog, Refusals) {
    struct Case {
        std::string body;
        const char* message;
    };
    std::string deep = "0";
    for (int i = 0; i < 30; ++i) deep = "[" + deep + "]";  // with the items array: 0 at level 33
    // 600 levels already stop the parser, so this counts as an invalid body, while the 30 levels
    // above parse and are then refused as too complex.
    std::string too_deep_for_parser = "0";
    for (int i = 0; i < 600; ++i) too_deep_for_parser = "[" + too_deep_for_parser + "]";
    const std::vector<Case> cases = {
        {"", "application contract body is invalid"},
        {"not json", "application contract body is invalid"},
        {document(THREE) + "x", "application contract body is invalid"},
        {document(THREE, "[NaN]"), "application contract body is invalid"},
        {document(THREE, R"({"a":1,"a":2})"), "application contract body is invalid"},
        {document(THREE, too_deep_for_parser), "application contract body is invalid"},
        {document(THREE, "[]", [](std::string& s) { s += ",\"extra\":1"; }), "application contract shape is invalid"},
        {document(THREE, "[]",
                  [](std::string& s) {
                      // The trailing comma is erased with the member, so the text stays valid JSON
                      // and the refusal is about shape, not syntax.
                      const auto at = s.find("\"tutorials\":[],");
                      s.erase(at, std::string("\"tutorials\":[],").size());
                  }),
         "application contract shape is invalid"},
        {"[]", "application contract shape is invalid"},
        {document(THREE, "[" + deep + "]"), "application contract is too complex"},
        {document("[]"), "application static locations are invalid"},
        {document("{}"), "application static locations are invalid"},
        {document("[" + location(1, 1) + "," + location(1, 2) + "]"), "application static locations are invalid"},
        {document("[" + location(1, 1, "LODGE", ",\"item_id\":3") + "]"), "application static locations are invalid"},
        {document("[1]"), "application static location is invalid"},
        {document("[" + location(1, 1, "LODGE_1") + "]"), "application static location is invalid"},
        {document("[" + location(1, 1, "LODGE", ",\"colour\":3") + "]"), "application static location is invalid"},
        {document(R"([{"id":1,"pos":{"x":1,"y":2,"z":3},"name":"n","type":"T","define":"D","reserve":true,"metadata":"","description":null}])"),
         "application static location reserve is invalid"},
        {document(R"([{"id":1,"pos":{"x":1,"y":2,"z":3},"name":"n","type":"T","define":"D","reserve":0,"metadata":"","description":null}])"),
         "application static location reserve is invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        expect_error<StaticMapCatalogError>([&] { StaticMapLocationCatalog::from_application_body(c.body); }, c.message);
    }
    // 32 levels pass.
    std::string deep32 = "0";
    // One bracket pair fewer than in the refused case: object, items array, outer bracket and 29
    // more would be too many, so deep32 itself supplies 29 and the 0 lands on level 32.
    for (int i = 0; i < 29; ++i) deep32 = "[" + deep32 + "]";
    EXPECT_NO_THROW(StaticMapLocationCatalog::from_application_body(document(THREE, "[" + deep32 + "]")));
}

// Counts a value together with everything nested in it, but not the member names: {"a":[1,2]}
// gives 4, for the object, the array and two numbers.
std::size_t count_values(const json::Value& v) {
    std::size_t n = 1;
    if (v.is_array()) for (const auto& item : v.as_array()) n += count_values(item);
    if (v.is_object()) for (const auto& [k, m] : v.as_object()) n += count_values(m);
    return n;
}

TEST(StaticMapCatalog, SizeBounds) {
    const std::size_t base = count_values(json::parse(document(THREE)));
    const auto zeros = [](std::size_t n) {
        std::string items = "[";
        for (std::size_t i = 0; i < n; ++i) items += i == 0 ? "0" : ",0";
        return items + "]";
    };
    // The empty items array is already part of base, so each zero put into it adds exactly one
    // value and room zeros reach the limit.
    const std::size_t room = MAX_APPLICATION_VALUES - base;
    EXPECT_NO_THROW(StaticMapLocationCatalog::from_application_body(document(THREE, zeros(room))));
    expect_error<StaticMapCatalogError>(
        [&] { StaticMapLocationCatalog::from_application_body(document(THREE, zeros(room + 1))); },
        "application contract is too complex");

    std::string padded = document(THREE);
    // Trailing spaces are legal JSON whitespace: they bring the body to the byte limit without
    // adding values.
    padded += std::string(MAX_APPLICATION_BODY_BYTES - padded.size(), ' ');
    EXPECT_NO_THROW(StaticMapLocationCatalog::from_application_body(padded));
    padded += ' ';
    expect_error<StaticMapCatalogError>([&] { StaticMapLocationCatalog::from_application_body(padded); },
                                        "application contract body is invalid");
}

TEST(StaticMapCatalog, EncodingsGiveTheSameRows) {
    // The name mixes an escaped character with a raw four-byte one, so the UTF-16 bodies must
    // contain a surrogate pair. The raw bytes sit in an ordinary literal because a raw string
    // would not interpret \x.
    const std::string text = document("[" + location(10, 2) + R"(,{"id":11,"pos":{"x":0,"y":0,"z":0},"name":"\u2744 )"
                                      "\xF0\x9F\xA6\x8C" R"(","type":"T","define":"D","reserve":2,"metadata":"m","description":null}])");
    const auto reference = StaticMapLocationCatalog::from_application_body(text).rows_for(2);
    const std::vector<std::pair<std::string, std::string>> bodies = {
        {"utf-8", text},
        {"utf-8 bom", "\xEF\xBB\xBF" + text},
        {"utf-16-le", utf16(text, false, false)},
        {"utf-16-be", utf16(text, true, false)},
        {"utf-16 le bom", utf16(text, false, true)},
        {"utf-16 be bom", utf16(text, true, true)},
        {"utf-32-le", utf32(text, false, false)},
        {"utf-32-be", utf32(text, true, false)},
        {"utf-32 le bom", utf32(text, false, true)},
        {"utf-32 be bom", utf32(text, true, true)},
    };
    std::string oracle_input;
    for (const auto& [name, body] : bodies) {
        SCOPED_TRACE(name);
        EXPECT_EQ(StaticMapLocationCatalog::from_application_body(body).rows_for(2), reference);
        // Hex keeps each body on one line of the script's input, whatever zero or newline bytes
        // its encoding contains.
        oracle_input += crypto::hex_encode(body, crypto::HexCase::lower) + "\n";
    }
    // Python's json.loads detects the encoding of bytes by itself, which makes it an independent
    // judge of the same ten bodies.
    const auto lines = brackmoor::testing::run_python(R"(import json, sys
for line in open(sys.argv[1]):
    doc = json.loads(bytes.fromhex(line.strip()))
    print(json.dumps(doc["locations"], separators=(",", ":")))
)",
                                                      oracle_input);
    const std::string expected = json::to_compact_json(json::parse(text).at("locations"));
    // Without this check, missing output would let the loop below pass on too few lines.
    ASSERT_EQ(lines.size(), bodies.size());
    for (const std::string& line : lines) EXPECT_EQ(line, expected);

    const std::string u16 = utf16(text, false, false);
    // The literals with zero bytes carry explicit lengths, or they would be cut at the first zero.
    // In the last body C3 announces a two-byte character, but the brace after it is no
    // continuation byte.
    for (const std::string& bad : {u16.substr(0, u16.size() - 1),                       // odd length
                                   std::string("\xFF\xFE\x00\xD8{\x00", 6),             // lone high surrogate
                                   std::string("\xFF\xFE\x00\xDC{\x00", 6),             // lone low surrogate
                                   std::string("\x00\x00\xFE\xFF\x00\x11\x00\x00", 8),  // beyond U+10FFFF
                                   std::string("\x00\x00\xFE\xFF\x00\x00\xD8\x00", 8),  // a surrogate in UTF-32
                                   utf32(text, true, false) + std::string(1, '\0'),       // not whole units
                                   "\xEF\xBB\xBF\xEF\xBB\xBF" + text,                   // a second mark
                                   "\xC3" + text}) {
        SCOPED_TRACE(crypto::hex_encode(bad.substr(0, 8), crypto::HexCase::lower));
        expect_error<StaticMapCatalogError>([&] { StaticMapLocationCatalog::from_application_body(bad); },
                                            "application contract body is invalid");
    }
}

}  // namespace
}  // namespace brackmoor::server::multiplayer
