/*
 * Pins down how UUIDs are made, printed and parsed. Name-based UUIDs are compared with fixed
 * answers, random ones are checked for their marker bits and for repeats, and parsing is tried on
 * text that is nearly right. The tests lean on each other's ground: parse supplies the namespaces
 * for uuid5, and to_string supplies the text that parse must read back.
 */
#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using brackmoor::Uuid;
using brackmoor::UuidError;

TEST(Uuid, Version5MatchesPython) {
    // uuid.uuid5(namespace, name) from Python 3.
    struct Case {
        std::string ns, name, expected;
    };
    // The rows include an empty name, multi-byte UTF-8, and a 300-byte name, which with the 16
    // namespace bytes makes SHA-1 run over several 64-byte blocks.
    const std::vector<Case> cases = {
        {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
        {"6ba7b811-9dad-11d1-80b4-00c04fd430c8", "https://example.invalid/a?b=c", "74391310-c614-5294-880a-e4bfb4f0bc39"},
        {"6ba7b812-9dad-11d1-80b4-00c04fd430c8", "", "0a68eb57-c88a-5f34-9e9d-27f85e68af4f"},
        {"6ba7b814-9dad-11d1-80b4-00c04fd430c8", "cn=Hunter,o=Lodge", "87e8cd67-1eae-5620-9c8f-d5ec463456f3"},
        {"2089a2c0-2b8e-5310-8ae4-d9bfa67f1a0e", "account:0123456789abcdef0123456789abcdef",
         "5ebe38e4-1ba7-5996-a583-633b8a36b1a9"},
        {"2089a2c0-2b8e-5310-8ae4-d9bfa67f1a0e", "account:ffffffffffffffffffffffffffffffff",
         "2eccd72b-853d-563d-bbfc-c78b3cf76258"},
        {"2089a2c0-2b8e-5310-8ae4-d9bfa67f1a0e", "na\xc3\xafve \xe2\x9c\x93 \xf0\x9f\xa6\x8c",
         "53823526-b33b-54f3-8c36-0ac3d7e5ea06"},
        {"2089a2c0-2b8e-5310-8ae4-d9bfa67f1a0e", std::string(300, 'x'), "d3467b14-1c04-528d-913f-5d26b02868a0"},
        {"00000000-0000-0000-0000-000000000000", "nil", "d66cab92-6472-5fa2-8417-21f73afe25e4"},
    };
    for (const auto& c : cases) {
        const Uuid u = brackmoor::uuid5(Uuid::parse(c.ns), c.name);
        EXPECT_EQ(u.to_string(), c.expected);
        EXPECT_EQ(u.version(), 5);
    }
}

TEST(Uuid, Version4IsRandomWithVersionAndVariantBits) {
    std::set<Uuid> seen;
    for (int i = 0; i < 64; ++i) {
        const Uuid u = brackmoor::uuid4();
        EXPECT_EQ(u.version(), 4);
        // The variant is the top two bits of byte 8, which must be 10, so values from 0x80 to 0xbf
        // pass.
        EXPECT_EQ(u.bytes()[8] & 0xc0, 0x80);
        const std::string text = u.to_string();
        // The version digit opens the third group: 8 digits, a hyphen, 4 digits and a hyphen put
        // it at index 14.
        EXPECT_EQ(text[14], '4');
        EXPECT_EQ(Uuid::parse(text), u);
        seen.insert(u);
    }
    // The set drops duplicates, so 64 entries mean no value came up twice.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, ParseAcceptsOnlyTheCanonicalForm) {
    EXPECT_EQ(Uuid::parse("2089A2C0-2B8E-5310-8AE4-D9BFA67F1A0E").to_string(), "2089a2c0-2b8e-5310-8ae4-d9bfa67f1a0e");
    EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
    // Some entries keep the right length of 36 so that a length check alone can't reject them: one
    // has a hyphen moved by a place, and others start with a space or a plus sign, which lenient
    // number parsers accept.
    const std::vector<std::string> bad_texts = {
             "", "2089a2c0-2b8e-5310-8ae4-d9bfa67f1a0", "2089a2c0-2b8e-5310-8ae4-d9bfa67f1a0e0",
             "{2089a2c0-2b8e-5310-8ae4-d9bfa67f1a0e}", "2089a2c02b8e53108ae4d9bfa67f1a0e",
             "urn:uuid:2089a2c0-2b8e-5310-8ae4-d9bfa67f1a0e", "2089a2c0-2b8e-5310-8ae4d-9bfa67f1a0e",
             "2089a2c0-2b8e-5310-8ae4-d9bfa67f1a0g", "2089a2c0_2b8e_5310_8ae4_d9bfa67f1a0e",
             " 089a2c0-2b8e-5310-8ae4-d9bfa67f1a0e", "+089a2c0-2b8e-5310-8ae4-d9bfa67f1a0e"};
    for (const std::string& bad : bad_texts) {
        try {
            Uuid::parse(bad);
            // Reached only when parse returns normally; the failure is non-fatal, so the remaining
            // texts are still tried.
            ADD_FAILURE() << "accepted " << bad;
        } catch (const UuidError& e) {
            EXPECT_STREQ(e.what(), "UUID text is invalid");
        }
    }
}

}  // namespace
