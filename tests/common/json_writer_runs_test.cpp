// The writers against python3's json.dumps on long strings with one byte
// that needs care at every offset, and on keys that share long prefixes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/json/writer.hpp"
#include "json_oracle.hpp"

namespace json = brackmoor::json;
using json::Array;
using json::Object;
using json::Value;

namespace {

constexpr const char* ORACLE = R"PY(
import sys, json
for line in open(sys.argv[1], encoding='ascii'):
    value = json.loads(bytes.fromhex(line.strip()).decode('utf-8'))
    document = json.dumps(value, indent=2, sort_keys=True, ensure_ascii=False) + '\n'
    ascii = json.dumps(value, sort_keys=True, separators=(',', ':'))
    print(document.encode('utf-8').hex(), ascii.encode('utf-8').hex())
)PY";

std::string hex(std::string_view bytes) {
    return brackmoor::crypto::hex_encode(bytes, brackmoor::crypto::HexCase::lower);
}

std::vector<Value> documents() {
    // The NUL needs the counted constructor, because a string built from a plain literal would
    // stop at it and be empty.
    const std::vector<std::string> specials = {std::string(1, '\0'), "\x1F", "\n", "\"", "\\", "\x7F", "/",
                                               "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\xA6\x8C", " ", "~"};
    std::vector<Value> out;
    for (const auto& special : specials) {
        Array strings;
        // All 25 strings carry 24 filler bytes, so only the position of the special moves: at 3 it
        // follows three a's and precedes 21 b's.
        for (std::size_t at = 0; at <= 24; ++at) {
            strings.push_back(std::string(at, 'a') + special + std::string(24 - at, 'b'));
        }
        strings.push_back(std::string(100, 'p') + special + special + std::string(9, 'q') + special);
        out.push_back(Value(std::move(strings)));
    }
    // Keys equal in their first eight bytes or more, and prefixes of each other.
    Object keys;
    for (const char* key : {"abcdefghij", "abcdefgh", "abcdefgh\x01", "abcdefghi", "abcdefg", "abcdefgh\xC3\xA9",
                            "abcdefgh ", "", "abcdefgi", "\xC3\xA9", "abcdefgh\x7F"}) {
        // The z-first key is inserted first but mostly sorts second, so the inner objects need
        // sorting as well.
        keys.insert_or_assign(key, Value(Object{{"z" + std::string(key), 1}, {std::string(key) + "z", 2}}));
    }
    // The explicit length keeps the trailing NUL. This key must sort after abcdefgh and before
    // abcdefgh\x01.
    keys.insert_or_assign(std::string("abcdefgh\0", 9), 3);
    out.push_back(Value(std::move(keys)));
    return out;
}

TEST(JsonWriterRuns, MatchJsonDumpsAtEveryOffsetAndKeyPrefix) {
    const auto docs = documents();
    std::string input;
    for (const auto& doc : docs) input += hex(json::to_answer_json(doc)) + "\n";
    const auto lines = brackmoor::testing::run_python(ORACLE, input);
    ASSERT_EQ(lines.size(), docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
        // Hex contains no spaces, so the first one separates the two forms.
        const auto space = lines[i].find(' ');
        EXPECT_EQ(hex(json::to_document_json(docs[i])), lines[i].substr(0, space)) << i;
        EXPECT_EQ(hex(json::to_ascii_digest_json(docs[i])), lines[i].substr(space + 1)) << i;
    }
}

}  // namespace
