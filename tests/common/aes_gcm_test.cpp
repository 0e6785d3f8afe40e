/*
 * Checks AES-256-GCM sealing against two known vectors, opens each result again, and then makes
 * sure that altered input does not open and that wrong key or nonce sizes throw.
 */
#include <gtest/gtest.h>

#include "common/crypto.hpp"

namespace crypto = brackmoor::crypto;

namespace {

// The published AES-256 GCM test vectors (cases 14 and 16 of the GCM reference set).
TEST(AesGcm, PublishedVectors) {
    struct Case {
        const char* key;
        const char* nonce;
        const char* plaintext;
        const char* aad;
        const char* sealed;  // ciphertext then tag
    };
    // The first case seals 16 bytes into 32, ciphertext plus a 16-byte tag. The second has 60
    // bytes, so its last block is partial, and it also covers additional data.
    const Case cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
         "00000000000000000000000000000000", "",
         "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5"
         "aa0de657ba637b39",
         "feedfacedeadbeeffeedfacedeadbeefabaddad2",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e63"
         "93ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const Case& c : cases) {
        const std::string key = crypto::hex_decode(c.key);
        const std::string nonce = crypto::hex_decode(c.nonce);
        const std::string plaintext = crypto::hex_decode(c.plaintext);
        const std::string aad = crypto::hex_decode(c.aad);
        const std::string sealed = crypto::aes256_gcm_seal(key, nonce, plaintext, aad);
        EXPECT_EQ(crypto::hex_encode(sealed, crypto::HexCase::lower), c.sealed);
        EXPECT_EQ(crypto::aes256_gcm_open(key, nonce, sealed, aad), plaintext);

        // One changed bit, 0xce to 0xcf in the first case, must make the tag check fail.
        std::string flipped = sealed;
        flipped[0] = static_cast<char>(flipped[0] ^ 1);
        EXPECT_FALSE(crypto::aes256_gcm_open(key, nonce, flipped, aad));
        // The additional data is not part of the sealed text, but the tag covers it.
        EXPECT_FALSE(crypto::aes256_gcm_open(key, nonce, sealed, aad + "x"));
        // 15 bytes cannot even hold the tag.
        EXPECT_FALSE(crypto::aes256_gcm_open(key, nonce, sealed.substr(0, 15), aad));
    }
    // A wrong size throws, while a failed open returns an empty result. The key is one byte short
    // here; below, the nonce has 16 bytes instead of 12.
    EXPECT_THROW(crypto::aes256_gcm_seal(std::string(31, 'k'), std::string(12, 'n'), "x", ""), crypto::CryptoError);
    EXPECT_THROW(crypto::aes256_gcm_seal(std::string(32, 'k'), std::string(16, 'n'), "x", ""), crypto::CryptoError);
}

}  // namespace
