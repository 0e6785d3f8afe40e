/*
 * Exercises digests, keyed digests, password-based key derivation, random draws and hex
 * conversion, largely against published vectors. Raw-byte functions are tied to their hex forms
 * through hex_decode, so one table of expected digits covers both. Bad input is told apart by the
 * kind carried in the exception, and in places by a fixed message as well. The random functions
 * are checked by length, range and spread, since their values cannot be predicted.
 */
#include "common/crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace brackmoor::crypto;

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(Sha256, KnownDigestsInBothCases) {
    struct Case {
        std::string data;
        std::string lower;
    };
    // The length passed with the last string keeps its leading NUL; built from the literal alone
    // it would be empty.
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.data, HexCase::lower), c.lower);
        std::string upper = c.lower;
        // toupper is defined only for unsigned char values and EOF, hence the inner cast.
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(sha256_hex(c.data, HexCase::upper), upper);
        // sha256 returns the 32 raw bytes, so the expected digits are decoded before comparing.
        EXPECT_EQ(sha256(c.data), hex_decode(c.lower));
    }
}

TEST(Hex, EncodeDecodeAndShapeChecks) {
    const std::string bytes("\x00\x01\xab\xcd\xef\xff", 6);
    EXPECT_EQ(hex_encode(bytes, HexCase::lower), "0001abcdefff");
    EXPECT_EQ(hex_encode(bytes, HexCase::upper), "0001ABCDEFFF");
    EXPECT_EQ(hex_decode("0001ABcdEFff"), bytes);
    EXPECT_EQ(hex_decode(""), "");

    // Besides odd lengths and foreign letters, the list holds forms that common number parsers
    // accept, such as leading space, "0x" and a sign. The last entry has an even length and fails
    // only because of its NUL.
    const std::vector<std::string> bad_hex = {"0", "abc", "0g", "zz", " 00", "00 ", "0x00", "+1", std::string("0\0", 2)};
    for (const std::string& bad : bad_hex) {
        try {
            hex_decode(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const CryptoError& e) {
            EXPECT_EQ(e.kind(), CryptoErrorKind::invalid_hex);
            EXPECT_STREQ(e.what(), "hex text is invalid");
        }
    }

    struct Shape {
        std::string text;
        std::size_t digits;
        std::optional<HexCase> letter_case;
        bool ok;
    };
    // The digit count must match exactly, and a missing case means that even mixed case passes.
    // "0123" passes as upper because it has no letters to judge, and empty text passes when zero
    // digits are asked for.
    const std::vector<Shape> shapes = {
        {"09af", 4, std::nullopt, true},   {"09AF", 4, std::nullopt, true},  {"09aF", 4, std::nullopt, true},
        {"09af", 4, HexCase::lower, true}, {"09Af", 4, HexCase::lower, false}, {"09AF", 4, HexCase::upper, true},
        {"09aF", 4, HexCase::upper, false}, {"0123", 4, HexCase::upper, true}, {"09af", 3, std::nullopt, false},
        {"09ag", 4, std::nullopt, false},  {"", 0, HexCase::lower, true},
    };
    for (const auto& s : shapes) EXPECT_EQ(is_hex(s.text, s.digits, s.letter_case), s.ok) << s.text;
}

TEST(TaggedSha256, IsDigestOfTagNulValue) {
    // Checked against Python: sha256(b"brackmoor-veltane-account-v1\x00123").
    EXPECT_EQ(tagged_sha256_hex("brackmoor-veltane-account-v1", "123", HexCase::upper),
              "9F6C80BF3EAB90D494D2486FB4E155F1B31DE59C2A49A60442843C4F266A6B03");
    // A value may hold a NUL, as here, because only the first NUL ends the tag.
    const std::string value("v\0\xff", 3);
    EXPECT_EQ(tagged_sha256("tag", value), sha256(std::string("tag\0", 4) + value));
    EXPECT_EQ(tagged_sha256("tag", ""), sha256(std::string("tag\0", 4)));
    // The separator keeps (tag, value) pairs apart.
    EXPECT_NE(tagged_sha256("ab", "c"), tagged_sha256("a", "bc"));

    // A tag must be non-empty printable ASCII. A NUL inside it would defeat the separator: tag
    // "a\0b" with value "x" would hash the same bytes as tag "a" with value "b\0x".
    const std::vector<std::string> bad_tags = {"", std::string("a\0b", 3), "tab\there", "caf\xc3\xa9", "del\x7f"};
    for (const std::string& bad : bad_tags) {
        try {
            tagged_sha256(bad, "x");
            ADD_FAILURE() << "accepted a bad tag";
        } catch (const CryptoError& e) {
            EXPECT_EQ(e.kind(), CryptoErrorKind::invalid_tag);
        }
    }
}

TEST(HmacSha256, Rfc4231Vectors) {
    // The fourth vector's key is the 25 bytes 0x01 to 0x19.
    std::string key4;
    for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<char>(i));
    struct Case {
        std::string key;
        std::string data;
        std::string mac;  // a prefix when the vector is truncated
    };
    const std::vector<Case> cases = {
        {repeat('\x0b', 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {repeat('\xaa', 20), repeat('\xdd', 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {key4, repeat('\xcd', 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {repeat('\x0c', 20), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {repeat('\xaa', 131), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {repeat('\xaa', 131),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        // Empty key and data, checked against Python's hmac.
        {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto& c : cases) {
        const std::string mac = hmac_sha256_hex(c.key, c.data, HexCase::lower);
        // For the truncated vector only the first 32 hex digits are published, so the comparison
        // stops there; elsewhere the whole 64 digits are compared.
        EXPECT_EQ(mac.substr(0, c.mac.size()), c.mac);
        EXPECT_EQ(hmac_sha256(c.key, c.data), hex_decode(mac));
    }
}

// Sets the cost, output length and memory ceiling together, so that a table row states each limit
// it runs under and does not lean on defaults of ScryptParams.
ScryptParams params(std::uint64_t n, std::uint64_t r, std::uint64_t p, std::size_t length, std::uint64_t ceiling) {
    ScryptParams sp;
    sp.n = n;
    sp.r = r;
    sp.p = p;
    sp.length = length;
    sp.max_memory = ceiling;
    return sp;
}

constexpr std::uint64_t MIB64 = 64ull << 20;

TEST(Scrypt, Rfc7914Vectors) {
    struct Case {
        std::string password, salt;
        std::uint64_t n, r, p;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"", "", 16, 1, 1,
         "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d36"
         "28cf35e20c38d18906"},
        {"password", "NaCl", 1024, 8, 16,
         "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83ee"
         "6d8360cbdfa2cc0640"},
        {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
         "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9e61e85dc0d651e"
         "40dfcf017b45575887"},
    };
    // The 64 MiB ceiling leaves room for all three rows; the largest, N = 16384 with r = 8, needs
    // a little over 16 MiB.
    for (const auto& c : cases) {
        EXPECT_EQ(hex_encode(scrypt(c.password, c.salt, params(c.n, c.r, c.p, 64, MIB64)), HexCase::lower), c.key);
    }
    // A shorter output is the prefix of the longer one.
    EXPECT_EQ(hex_encode(scrypt("", "", params(16, 1, 1, 32, MIB64)), HexCase::lower), cases[0].key.substr(0, 64));
}

TEST(Scrypt, MemoryCeilingIsExactAndRefusesTheLargeVector) {
    // The fourth published vector (N = 2^20, r = 8) needs 1 GiB: over a 64 MiB ceiling.
    try {
        // The main table alone takes 128 * N * r bytes, here 128 * 1048576 * 8 = 2^30. The refusal
        // has to come before the work, or the test would allocate it.
        scrypt("pleaseletmein", "SodiumChloride", params(1048576, 8, 1, 64, MIB64));
        ADD_FAILURE() << "ceiling not applied";
    } catch (const CryptoError& e) {
        EXPECT_EQ(e.kind(), CryptoErrorKind::memory_limit);
    }
    // The count matches what OpenSSL allocates: exactly at the need it runs,
    // one byte below it is refused.
    const std::uint64_t need = scrypt_memory_needed(16, 1, 1);
    // For N = 16, r = 1, p = 1 this is 128 * 19 = 2432 bytes: N blocks for the table, p for the
    // mixed data and two for scratch.
    EXPECT_EQ(need, 128u * (16 + 1 + 2));
    // The ceiling only permits or refuses; it must not change the derived key.
    EXPECT_EQ(scrypt("", "", params(16, 1, 1, 64, need)), scrypt("", "", params(16, 1, 1, 64, MIB64)));
    EXPECT_THROW(scrypt("", "", params(16, 1, 1, 64, need - 1)), CryptoError);
    // The account profile fits a 64 MiB ceiling; the launcher profile too.
    EXPECT_LE(scrypt_memory_needed(32768, 8, 3), MIB64);
    // The table needs 128 * 16384 * 8 = 16,777,216 bytes, about a quarter of the ceiling.
    EXPECT_LE(scrypt_memory_needed(16384, 8, 1), MIB64);
    // The product does not fit in 64 bits. Returning the largest value keeps a wrapped, small
    // number from slipping under a ceiling.
    EXPECT_EQ(scrypt_memory_needed(~0ull, 8, 1), ~0ull);
}

TEST(Scrypt, RefusesBadParameters) {
    // N must be a power of two above 1, r and p at least 1, and the output between 1 byte and 2^20
    // bytes. A ceiling of zero counts as a bad parameter, not as a memory refusal. The last row
    // has r * p = 2^30, just past what scrypt permits, and a huge ceiling so that memory cannot be
    // the reason.
    const std::vector<ScryptParams> bad = {
        params(0, 1, 1, 32, MIB64),      params(1, 1, 1, 32, MIB64),     params(24, 1, 1, 32, MIB64),
        params(16, 0, 1, 32, MIB64),     params(16, 1, 0, 32, MIB64),    params(16, 1, 1, 0, MIB64),
        params(16, 1, 1, (1u << 20) + 1, MIB64), params(16, 1, 1, 32, 0),
        params(65536, 1, 1, 32, MIB64),  // N must stay below 2^(16 r)
        params(16, 1u << 15, 1u << 15, 32, ~0ull),
    };
    for (const auto& sp : bad) {
        try {
            scrypt("pw", "salt", sp);
            ADD_FAILURE() << "accepted N=" << sp.n << " r=" << sp.r << " p=" << sp.p;
        } catch (const CryptoError& e) {
            EXPECT_EQ(e.kind(), CryptoErrorKind::invalid_parameters);
            EXPECT_STREQ(e.what(), "scrypt parameters are invalid");
        }
    }
}

TEST(Random, BytesTokensAndUniformDraws) {
    EXPECT_EQ(random_bytes(0), "");
    EXPECT_EQ(random_bytes(3'000'000).size(), 3'000'000u);
    std::set<std::string> tokens;
    for (int i = 0; i < 64; ++i) {
        // The argument counts bytes, so 20 of them give 40 digits.
        const std::string t = token_hex(20);
        EXPECT_TRUE(is_hex(t, 40, HexCase::lower));
        tokens.insert(t);
    }
    EXPECT_EQ(tokens.size(), 64u);

    // Both bounds are inclusive, so a range of one value is valid and has one answer.
    EXPECT_EQ(random_uniform(7, 7), 7u);
    std::set<std::uint64_t> seen;
    // With four equally likely values, the chance that 400 draws miss one of them is about 4 *
    // 0.75^400, far below any practical concern.
    for (int i = 0; i < 400; ++i) {
        const auto v = random_uniform(1, 4);
        ASSERT_GE(v, 1u);
        ASSERT_LE(v, 4u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 4u);
    const auto big = random_uniform(1, 2147483647);
    EXPECT_GE(big, 1u);
    EXPECT_LE(big, 2147483647u);
    (void)random_uniform(0, ~0ull);
    EXPECT_THROW(random_uniform(5, 4), CryptoError);
}

TEST(ConstantTimeEqual, ComparesWholeValues) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    // Unequal lengths compare as different, and the bytes after an embedded NUL count. Only
    // results are checked here, not timing.
    const std::vector<Case> cases = {
        {"", "", true},          {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false},
        {"", "a", false},        {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {std::string("\0", 1), std::string("\0", 1), true},
    };
    for (const auto& c : cases) EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal);
}

}  // namespace

TEST(Sha256Incremental, EqualsOneShotDigestForAnySplit) {
    using namespace brackmoor::crypto;
    const std::string data(1000, 'x');
    // Splits 0 and 1000 make one of the two updates empty, 64 falls on a SHA-256 block boundary,
    // and 1 and 999 leave partial blocks to be carried over.
    for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{999}, std::size_t{1000}}) {
        Sha256 digest;
        digest.update(std::string_view(data).substr(0, split));
        digest.update(std::string_view(data).substr(split));
        EXPECT_EQ(digest.finish(), sha256(data));
        // A finished digest takes no more data; it throws, so bytes cannot be dropped unnoticed.
        // That is why each split builds a new object.
        EXPECT_THROW(digest.update("more"), CryptoError);
    }
}

TEST(HexDigitValue, TakesBothCasesAndRefusesOthers) {
    using brackmoor::crypto::hex_digit_value;
    EXPECT_EQ(hex_digit_value('0'), 0);
    EXPECT_EQ(hex_digit_value('a'), 10);
    EXPECT_EQ(hex_digit_value('F'), 15);
    // Most of these are the ASCII neighbours of the accepted ranges: '/' and ':' around the
    // digits, '@' and 'G' around A to F, '`' and 'g' around a to f.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(hex_digit_value(c), -1);
}
