// Digests, HMAC, scrypt, secure randomness and hex over OpenSSL 3.
// Raw results are byte strings in std::string; hex forms take the letter case
// at the call because stored fingerprints differ (upper for pins and ids,
// lower for tokens and spawn ids).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brackmoor::crypto {

// Why a call was refused; the sentence never carries the input.
enum class CryptoErrorKind {
    invalid_hex,          // hex text of odd length or with a non-hex character
    invalid_tag,          // tagged digest tag empty or not printable ASCII
    invalid_parameters,   // scrypt parameters out of range (N, r, p, length, salt)
    memory_limit,         // scrypt would need more memory than the ceiling allows
    unavailable,          // the OpenSSL primitive or random source failed
    invalid_key,          // a cipher key or nonce of the wrong length
};

class CryptoError : public std::runtime_error {
public:
    explicit CryptoError(CryptoErrorKind kind);
    CryptoErrorKind kind() const noexcept { return kind_; }

private:
    CryptoErrorKind kind_;
};

enum class HexCase { lower, upper };

inline constexpr std::size_t SHA256_BYTES = 32;

// Hex text of the bytes, two digits per byte.
std::string hex_encode(std::string_view bytes, HexCase letter_case);
// Value 0-15 of one hex digit in either case, or -1 for any other character.
int hex_digit_value(char c) noexcept;
// Bytes of even-length hex text in either case; CryptoError(invalid_hex) otherwise.
std::string hex_decode(std::string_view text);
// True when text is exactly `digits` hex digits; when a case is given, letters
// must be in that case (digits 0-9 always pass).
bool is_hex(std::string_view text, std::size_t digits, std::optional<HexCase> required_case = std::nullopt);

// SHA-256: 32 raw bytes, or 64 hex digits.
std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data, HexCase letter_case);

// SHA-256 over data given in pieces (a file read in chunks).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data);
    // The 32 raw bytes; the object then takes no more data.
    std::string finish();

private:
    void* ctx_;  // EVP_MD_CTX, kept out of this header
    bool finished_ = false;
};

// The system's fingerprint form: SHA-256 over the ASCII tag, one NUL byte,
// then the value. The tag is 1 or more printable ASCII characters (0x20-0x7E)
// and is given without its NUL.
std::string tagged_sha256(std::string_view tag, std::string_view value);
std::string tagged_sha256_hex(std::string_view tag, std::string_view value, HexCase letter_case);

// HMAC-SHA256: 32 raw bytes, or 64 hex digits. Any key length (including empty).
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data, HexCase letter_case);

// scrypt as RFC 7914. `max_memory` is the ceiling in bytes on what the
// derivation may allocate (128 * r * (N + p + 2), as OpenSSL counts it);
// a larger need is CryptoError(memory_limit) before any allocation.
struct ScryptParams {
    std::uint64_t n = 0;            // a power of two, at least 2
    std::uint64_t r = 0;            // at least 1
    std::uint64_t p = 0;            // at least 1
    std::size_t length = 32;        // output bytes, 1 .. 2^20
    std::uint64_t max_memory = 0;   // ceiling in bytes, required (non-zero)
};
std::uint64_t scrypt_memory_needed(std::uint64_t n, std::uint64_t r, std::uint64_t p);
std::string scrypt(std::string_view password, std::string_view salt, const ScryptParams& params);

// Bytes from the operating system's secure source (RAND_bytes).
std::string random_bytes(std::size_t count);
// 2 * count lower-case hex digits of fresh secure random bytes.
std::string token_hex(std::size_t count);
// A uniform secure random integer in [low, high]; low <= high.
std::uint64_t random_uniform(std::uint64_t low, std::uint64_t high);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. Sealing gives the
// ciphertext followed by the tag; opening gives nothing when the tag does
// not verify the ciphertext and associated data under the key.
inline constexpr std::size_t AES256_KEY_BYTES = 32;
inline constexpr std::size_t AES_GCM_NONCE_BYTES = 12;
inline constexpr std::size_t AES_GCM_TAG_BYTES = 16;
std::string aes256_gcm_seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                            std::string_view associated_data);
std::optional<std::string> aes256_gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed,
                                           std::string_view associated_data);

// Equality that takes the same time for every pair of equal-length inputs.
// Inputs of different lengths compare unequal.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

// ---- Signature verification --------------------------------------------------

// The public key algorithms a signed document may name.
enum class KeyAlgorithm { ed25519, ecdsa, rsa };

// How a signature was made with a key.
enum class SignatureScheme {
    ed25519,              // pure Ed25519
    ecdsa_sha256,         // ECDSA over SHA-256, DER signature
    ecdsa_sha384,         // ECDSA over SHA-384, DER signature
    rsa_pss_sha256,       // RSASSA-PSS with SHA-256 and MGF1-SHA-256, any salt length
    rsa_pkcs1v15_sha256,  // RSASSA-PKCS1-v1_5 with SHA-256
};

// A public key read through OpenSSL's EVP interface. Copies share the key.
class VerifyingKey {
public:
    // 32 raw bytes of an Ed25519 public key; nothing for any other input.
    static std::optional<VerifyingKey> ed25519(std::string_view raw_public_key);
    // A PEM "PUBLIC KEY" (SubjectPublicKeyInfo) of an EC or RSA key; nothing
    // when the text is not one, or the key is of another algorithm.
    static std::optional<VerifyingKey> from_public_pem(std::string_view pem);

    KeyAlgorithm algorithm() const noexcept { return algorithm_; }
    // True only when the signature over the message verifies under this key
    // with the scheme; a scheme that does not fit the key is false.
    bool verify(SignatureScheme scheme, std::string_view message, std::string_view signature) const;

private:
    VerifyingKey(std::shared_ptr<void> key, KeyAlgorithm algorithm) : key_(std::move(key)), algorithm_(algorithm) {}
    std::shared_ptr<void> key_;  // EVP_PKEY, kept out of this header
    KeyAlgorithm algorithm_;
};

}  // namespace brackmoor::crypto
