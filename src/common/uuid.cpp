/*
 * Parses, prints and generates UUIDs on a plain array of 16 bytes. Both generators fill the array,
 * from random bytes or a SHA-1 digest, and finish in stamped, which overwrites the version and
 * variant bits. Parsing does not check those bits.
 */
#include "common/uuid.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "common/crypto.hpp"

namespace brackmoor {

namespace {

constexpr bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Version in the high nibble of byte 6, RFC 4122 variant in the top bits of byte 8.
Uuid stamped(Uuid::Bytes b, int version) {
    // The low nibble survives: 0xAB with version 4 becomes 0x4B.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | (version << 4));
    // Six bits survive under the top bits 10, so this byte prints with 8, 9, a or b first.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    return Uuid(b);
}

}  // namespace

UuidError::UuidError() : std::runtime_error("UUID text is invalid") {}

Uuid Uuid::parse(std::string_view text) {
    // 36 characters less 4 hyphens leave 32 digits, which keeps nibble / 2 within the 16 bytes.
    if (text.size() != 36) throw UuidError();
    Bytes b{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_hyphen_position(i)) {
            if (text[i] != '-') throw UuidError();
            continue;
        }
        const int v = crypto::hex_digit_value(text[i]);
        if (v < 0) throw UuidError();
        // The high digit comes first and the low one is merged in, which needs b zeroed: "7f"
        // gives 0x70, then 0x7f.
        b[nibble / 2] = static_cast<std::uint8_t>(b[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
        ++nibble;
    }
    return Uuid(b);
}

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Byte indexes, not text positions: two digits per byte put the hyphens at 8, 13, 18 and
        // 23.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes_[i] >> 4]);
        out.push_back(digits[bytes_[i] & 0x0f]);
    }
    return out;
}

Uuid uuid4() {
    const std::string random = crypto::random_bytes(16);
    Uuid::Bytes b{};
    std::copy(random.begin(), random.end(), b.begin());
    return stamped(b, 4);
}

Uuid uuid5(const Uuid& namespace_id, std::string_view name) {
    std::string input(namespace_id.bytes().begin(), namespace_id.bytes().end());
    input.append(name);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // SHA-1 yields 20 bytes, of which the first 16 are used.
    if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr) != 1 || size < 16) {
        throw crypto::CryptoError(crypto::CryptoErrorKind::unavailable);
    }
    Uuid::Bytes b{};
    std::copy(digest, digest + 16, b.begin());
    return stamped(b, 5);
}

}  // namespace brackmoor
