/*
 * Wraps OpenSSL for hex text, SHA-256, HMAC, scrypt, random values, AES-256-GCM and signature
 * checks. Failures of the library and arguments that break a rule are thrown as CryptoError, while
 * data that merely fails to authenticate or parse as a key comes back as nullopt or false. OpenSSL
 * contexts and keys are held by owners that free them on every path, exceptions included. Digests,
 * keys and sealed text travel as raw bytes in strings, and the functions ending in _hex encode the
 * raw result of their counterparts.
 */
#include "common/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <limits>
#include <utility>

namespace brackmoor::crypto {

namespace {

const char* message_for(CryptoErrorKind kind) {
    switch (kind) {
        case CryptoErrorKind::invalid_hex: return "hex text is invalid";
        case CryptoErrorKind::invalid_tag: return "digest tag is invalid";
        case CryptoErrorKind::invalid_parameters: return "scrypt parameters are invalid";
        case CryptoErrorKind::memory_limit: return "scrypt memory need exceeds the ceiling";
        case CryptoErrorKind::invalid_key: return "cipher key or nonce is invalid";
        // Leaves the switch for the shared return below, which also covers a value outside the
        // enumeration.
        case CryptoErrorKind::unavailable: break;
    }
    return "cryptographic primitive is unavailable";
}

// OpenSSL takes pointers that must not be null even for empty input.
const unsigned char* bytes_of(std::string_view s) {
    static const unsigned char empty = 0;
    return s.empty() ? &empty : reinterpret_cast<const unsigned char*>(s.data());
}

std::string raw(const unsigned char* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

CryptoError::CryptoError(CryptoErrorKind kind) : std::runtime_error(message_for(kind)), kind_(kind) {}

int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hex_encode(std::string_view bytes, HexCase letter_case) {
    const char* digits = letter_case == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Iterating as unsigned char matters: a negative char would shift to a negative index. The
    // byte 0xC3 gives digits 12 and 3, "c3".
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

std::string hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) throw CryptoError(CryptoErrorKind::invalid_hex);
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit_value(text[i]);
        const int lo = hex_digit_value(text[i + 1]);
        // hex_digit_value gives -1 for a foreign character, so both halves are checked before they
        // are combined. "1f" gives 1 and 15, hence the byte 31.
        if (hi < 0 || lo < 0) throw CryptoError(CryptoErrorKind::invalid_hex);
        out.push_back(static_cast<char>((hi << 4) | lo));
    }
    return out;
}

// Demands exactly `digits` characters. Decimal digits pass under either required case, and with no
// required case the letters may be mixed.
bool is_hex(std::string_view text, std::size_t digits, std::optional<HexCase> required_case) {
    if (text.size() != digits) return false;
    for (char c : text) {
        if (c >= '0' && c <= '9') continue;
        const bool lower = c >= 'a' && c <= 'f';
        const bool upper = c >= 'A' && c <= 'F';
        if (!lower && !upper) return false;
        if (required_case == HexCase::lower && !lower) return false;
        if (required_case == HexCase::upper && !upper) return false;
    }
    return true;
}

std::string sha256(std::string_view data) {
    std::array<unsigned char, SHA256_BYTES> out{};
    unsigned int size = 0;
    if (EVP_Digest(bytes_of(data), data.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != SHA256_BYTES) {
        throw CryptoError(CryptoErrorKind::unavailable);
    }
    return raw(out.data(), out.size());
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // freeing null does nothing.
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        throw CryptoError(CryptoErrorKind::unavailable);
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
    // After finish() the object can't be used again: a further update() or finish() throws,
    // because the context has already been finalised.
    if (finished_ || EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes_of(data), data.size()) != 1) {
        throw CryptoError(CryptoErrorKind::unavailable);
    }
}

std::string Sha256::finish() {
    std::array<unsigned char, SHA256_BYTES> out{};
    unsigned int size = 0;
    if (finished_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &size) != 1 ||
        size != SHA256_BYTES) {
        throw CryptoError(CryptoErrorKind::unavailable);
    }
    finished_ = true;
    return raw(out.data(), out.size());
}

std::string sha256_hex(std::string_view data, HexCase letter_case) {
    return hex_encode(sha256(data), letter_case);
}

std::string tagged_sha256(std::string_view tag, std::string_view value) {
    if (tag.empty()) throw CryptoError(CryptoErrorKind::invalid_tag);
    for (char c : tag) {
        // Only printable ASCII is allowed in a tag, so it can't contain the zero byte that
        // separates it from the value. Tag "a" with value "bc" therefore never hashes the same
        // bytes as tag "ab" with value "c".
        if (c < 0x20 || c > 0x7e) throw CryptoError(CryptoErrorKind::invalid_tag);
    }
    // Streamed so a large value is not copied to place the separator.
    Sha256 digest;
    digest.update(tag);
    digest.update(std::string_view("\0", 1));
    digest.update(value);
    return digest.finish();
}

std::string tagged_sha256_hex(std::string_view tag, std::string_view value, HexCase letter_case) {
    return hex_encode(tagged_sha256(tag, value), letter_case);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    // HMAC takes the key length as an int, so a longer key is refused before the cast could change
    // its length.
    if (key.size() > static_cast<std::size_t>(INT_MAX)) throw CryptoError(CryptoErrorKind::unavailable);
    std::array<unsigned char, SHA256_BYTES> out{};
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), bytes_of(key), static_cast<int>(key.size()), bytes_of(data), data.size(), out.data(),
             &size) == nullptr ||
        size != SHA256_BYTES) {
        throw CryptoError(CryptoErrorKind::unavailable);
    }
    return raw(out.data(), out.size());
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data, HexCase letter_case) {
    return hex_encode(hmac_sha256(key, data), letter_case);
}

std::uint64_t scrypt_memory_needed(std::uint64_t n, std::uint64_t r, std::uint64_t p) {
    // 128 * r * (n + p + 2): the block buffer (p * 128 * r) plus the table
    // (128 * r * (n + 2)); saturates instead of wrapping.
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    if (r == 0) return 0;
    // Each comparison is arranged so that it can't overflow itself. For n = 16384, r = 8 and p = 1
    // the result is 128 * 8 * 16387 = 16,780,288 bytes, a little over 16 MiB.
    if (n > max - 2 || p > max - 2 - n) return max;
    const std::uint64_t blocks = n + p + 2;
    if (blocks > max / 128 / r) return max;
    return 128 * r * blocks;
}

std::string scrypt(std::string_view password, std::string_view salt, const ScryptParams& params) {
    const auto [n, r, p, length, max_memory] = params;
    // A power of two has a single bit set, so n & (n - 1) is zero: 16 & 15 is 0, but 12 & 11 is 8.
    const bool n_ok = n >= 2 && (n & (n - 1)) == 0;
    // RFC 7914: r * p < 2^30 and N < 2^(16 r); the output is bounded here.
    const bool rp_ok = r >= 1 && p >= 1 && r < (std::uint64_t{1} << 30) && p < (std::uint64_t{1} << 30) &&
                       r * p < (std::uint64_t{1} << 30);
    // From r = 4 on, the limit 2^(16 r) is beyond 64 bits and any n fits; shifting by 64 or more
    // would be undefined. With r = 1, n must stay below 65536. When r or p is already out of range
    // this test is skipped, as the call is refused anyway.
    const bool n_fits_r = !rp_ok || 16 * r >= 64 || n < (std::uint64_t{1} << (16 * r));
    if (!n_ok || !rp_ok || !n_fits_r || length < 1 || length > (std::size_t{1} << 20) || max_memory == 0) {
        throw CryptoError(CryptoErrorKind::invalid_parameters);
    }
    // Checking the need first lets the caller tell a ceiling that is too low from a failure inside
    // OpenSSL, which would surface as unavailable.
    if (scrypt_memory_needed(n, r, p) > max_memory) throw CryptoError(CryptoErrorKind::memory_limit);

    std::string out(length, '\0');
    if (EVP_PBE_scrypt(reinterpret_cast<const char*>(bytes_of(password)), password.size(), bytes_of(salt),
                       salt.size(), n, r, p, max_memory, reinterpret_cast<unsigned char*>(out.data()),
                       out.size()) != 1) {
        // Wipes whatever part of the derived key was written before the failure.
        OPENSSL_cleanse(out.data(), out.size());
        throw CryptoError(CryptoErrorKind::unavailable);
    }
    return out;
}

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        // RAND_bytes takes its count as an int, so large requests are filled in pieces of at most
        // 1 MiB. A count of zero skips the loop and gives an empty string.
        const std::size_t chunk = std::min<std::size_t>(count - done, 1 << 20);
        if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1) {
            throw CryptoError(CryptoErrorKind::unavailable);
        }
        done += chunk;
    }
    return out;
}

// Returns two characters per random byte, so token_hex(16) has 32. The raw bytes are wiped once
// they have been encoded.
std::string token_hex(std::size_t count) {
    std::string bytes = random_bytes(count);
    std::string out = hex_encode(bytes, HexCase::lower);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return out;
}

std::uint64_t random_uniform(std::uint64_t low, std::uint64_t high) {
    if (low > high) throw CryptoError(CryptoErrorKind::invalid_parameters);
    const std::uint64_t span = high - low;
    auto draw = [] {
        std::uint64_t v = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
            throw CryptoError(CryptoErrorKind::unavailable);
        }
        return v;
    };
    // For the full 64-bit range span + 1 would wrap to 0 and the remainder below would divide by
    // zero. low must be 0 here, so the draw is the answer as it stands.
    if (span == std::numeric_limits<std::uint64_t>::max()) return draw();
    // Rejection sampling: accept only draws below the largest multiple of the range.
    const std::uint64_t range = span + 1;
    // A plain remainder would favour small results. For a range of 10 the largest 64-bit value
    // leaves 5, so the limit ends in ...610 and draws from there up are repeated; every remainder
    // below it is equally frequent.
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % range;
    for (;;) {
        const std::uint64_t v = draw();
        if (v < limit) return low + v % range;
    }
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
    // Returning early reveals only that the lengths differ. For equal lengths CRYPTO_memcmp takes
    // the same time wherever the first difference lies.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(bytes_of(a), bytes_of(b), a.size()) == 0;
}

namespace {

// Owns one cipher context for the length of a call, so a throw halfway through still frees it.
// Copying is deleted because two owners would free the same context twice.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
    CipherContext() {
        if (ctx == nullptr) throw CryptoError(CryptoErrorKind::unavailable);
    }
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
};

void check_key_and_nonce(std::string_view key, std::string_view nonce) {
    if (key.size() != AES256_KEY_BYTES || nonce.size() != AES_GCM_NONCE_BYTES) {
        throw CryptoError(CryptoErrorKind::invalid_key);
    }
}

int length_of(std::string_view s) {
    // The EVP update calls take int lengths; the margin of 64 keeps the cast and small additions
    // to the length within range.
    if (s.size() > static_cast<std::size_t>(INT_MAX) - 64) throw CryptoError(CryptoErrorKind::unavailable);
    return static_cast<int>(s.size());
}

}  // namespace

// The result is the ciphertext, as long as the plaintext, followed by the tag; the nonce is not
// included, so the caller must keep it for opening. A nonce must never be used twice with the same
// key, as GCM loses its protection then.
std::string aes256_gcm_seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                            std::string_view associated_data) {
    check_key_and_nonce(key, nonce);
    CipherContext c;
    std::string out(plaintext.size() + AES_GCM_TAG_BYTES, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int n = 0;
    int total = 0;
    if (EVP_EncryptInit_ex2(c.ctx, EVP_aes_256_gcm(), bytes_of(key), bytes_of(nonce), nullptr) != 1 ||
        (!associated_data.empty() &&
         EVP_EncryptUpdate(c.ctx, nullptr, &n, bytes_of(associated_data), length_of(associated_data)) != 1) ||
        EVP_EncryptUpdate(c.ctx, o, &n, bytes_of(plaintext), length_of(plaintext)) != 1) {
        throw CryptoError(CryptoErrorKind::unavailable);
    }
    total = n;
    if (EVP_EncryptFinal_ex(c.ctx, o + total, &n) != 1) throw CryptoError(CryptoErrorKind::unavailable);
    total += n;
    if (static_cast<std::size_t>(total) != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(AES_GCM_TAG_BYTES), o + total) != 1) {
        throw CryptoError(CryptoErrorKind::unavailable);
    }
    return out;
}

std::optional<std::string> aes256_gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed,
                                           std::string_view associated_data) {
    check_key_and_nonce(key, nonce);
    // Text shorter than a tag can't have come from aes256_gcm_seal. Exactly one tag length is
    // valid and stands for an empty plaintext.
    if (sealed.size() < AES_GCM_TAG_BYTES) return std::nullopt;
    const std::string_view ciphertext = sealed.substr(0, sealed.size() - AES_GCM_TAG_BYTES);
    std::string tag(sealed.substr(ciphertext.size()));
    CipherContext c;
    std::string out(ciphertext.size(), '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int n = 0;
    if (EVP_DecryptInit_ex2(c.ctx, EVP_aes_256_gcm(), bytes_of(key), bytes_of(nonce), nullptr) != 1 ||
        (!associated_data.empty() &&
         EVP_DecryptUpdate(c.ctx, nullptr, &n, bytes_of(associated_data), length_of(associated_data)) != 1) ||
        EVP_DecryptUpdate(c.ctx, o, &n, bytes_of(ciphertext), length_of(ciphertext)) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(AES_GCM_TAG_BYTES), tag.data()) != 1) {
        throw CryptoError(CryptoErrorKind::unavailable);
    }
    int last = 0;
    // This is where the tag is compared. Until it succeeds the bytes in out are unauthenticated,
    // so a mismatch drops them and gives nullopt. The associated data must equal that used for
    // sealing.
    if (EVP_DecryptFinal_ex(c.ctx, o + n, &last) != 1) return std::nullopt;
    return out;
}


// ---- Signature verification --------------------------------------------------

namespace {

// Type-erased ownership: the deleter remembers how to free the key, and copies of the pointer
// share one EVP_PKEY until the last is gone.
std::shared_ptr<void> own_key(EVP_PKEY* key) {
    return std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
}

struct MdContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    MdContext() {
        if (ctx == nullptr) throw CryptoError(CryptoErrorKind::unavailable);
    }
    ~MdContext() { EVP_MD_CTX_free(ctx); }
    MdContext(const MdContext&) = delete;
    MdContext& operator=(const MdContext&) = delete;
};

bool verify_with(EVP_MD_CTX* ctx, EVP_PKEY* key, SignatureScheme scheme, const char* digest, std::string_view message,
                 std::string_view signature);

// Ties each scheme to one kind of key, so verify refuses a mismatch such as an RSA scheme with an
// ECDSA key before OpenSSL sees it.
bool scheme_fits(KeyAlgorithm algorithm, SignatureScheme scheme) {
    switch (scheme) {
        case SignatureScheme::ed25519: return algorithm == KeyAlgorithm::ed25519;
        case SignatureScheme::ecdsa_sha256:
        case SignatureScheme::ecdsa_sha384: return algorithm == KeyAlgorithm::ecdsa;
        case SignatureScheme::rsa_pss_sha256:
        case SignatureScheme::rsa_pkcs1v15_sha256: return algorithm == KeyAlgorithm::rsa;
    }
    return false;
}

}  // namespace

std::optional<VerifyingKey> VerifyingKey::ed25519(std::string_view raw_public_key) {
    if (raw_public_key.size() != 32) return std::nullopt;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(raw_public_key),
                                                raw_public_key.size());
    if (key == nullptr) return std::nullopt;
    return VerifyingKey(own_key(key), KeyAlgorithm::ed25519);
}

std::optional<VerifyingKey> VerifyingKey::from_public_pem(std::string_view pem) {
    // The upper bound also keeps the cast of the size to int below in range.
    if (pem.empty() || pem.size() > 65536) return std::nullopt;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    if (!bio) throw CryptoError(CryptoErrorKind::unavailable);
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) {
        ERR_clear_error();  // a refused text leaves nothing for the next TLS call to misread
        return std::nullopt;
    }
    // Ownership is taken before the type is examined, so a key that is neither EC nor RSA is freed
    // when nullopt is returned.
    std::shared_ptr<void> owned = own_key(key);
    if (EVP_PKEY_is_a(key, "EC")) return VerifyingKey(std::move(owned), KeyAlgorithm::ecdsa);
    if (EVP_PKEY_is_a(key, "RSA")) return VerifyingKey(std::move(owned), KeyAlgorithm::rsa);
    return std::nullopt;
}

bool VerifyingKey::verify(SignatureScheme scheme, std::string_view message, std::string_view signature) const {
    if (!scheme_fits(algorithm_, scheme) || signature.empty()) return false;
    auto* key = static_cast<EVP_PKEY*>(key_.get());
    MdContext md;
    // The digest stays null for Ed25519, which hashes internally and for which OpenSSL refuses a
    // separate digest.
    const char* digest = nullptr;
    if (scheme == SignatureScheme::ecdsa_sha384) {
        digest = "SHA384";
    } else if (scheme != SignatureScheme::ed25519) {
        digest = "SHA256";
    }
    const bool verified = verify_with(md.ctx, key, scheme, digest, message, signature);
    // A failed check leaves entries in the thread's OpenSSL error queue, which a later call could
    // take for its own.
    ERR_clear_error();
    return verified;
}

namespace {

bool verify_with(EVP_MD_CTX* ctx, EVP_PKEY* key, SignatureScheme scheme, const char* digest, std::string_view message,
                 std::string_view signature) {
    // pctx belongs to ctx and is freed with it, so it must not be freed here. It exists only after
    // the initialisation, which is why the RSA padding is set afterwards.
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestVerifyInit_ex(ctx, &pctx, digest, nullptr, nullptr, key, nullptr) != 1) return false;
    if (scheme == SignatureScheme::rsa_pss_sha256) {
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) != 1 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, "SHA256", nullptr) != 1) {
            return false;
        }
    } else if (scheme == SignatureScheme::rsa_pkcs1v15_sha256) {
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
    }
    // Takes the message in one call, the only way OpenSSL offers for Ed25519. The result may be 0
    // or negative on failure, so it is compared with 1 and not used as a truth value.
    return EVP_DigestVerify(ctx, bytes_of(signature), signature.size(), bytes_of(message), message.size()) == 1;
}

}  // namespace

}  // namespace brackmoor::crypto
