/*
 * Converts between bytes and base64 text for two alphabets that differ in their last two letters.
 * The public functions only choose an alphabet or its reverse table; encode_with and decode_with
 * do the work for both. Encoding takes three bytes at a time and treats the remainder separately,
 * while decoding runs the letters through a bit accumulator. Any refused text ends in Base64Error,
 * and no partial result is returned.
 */
#include "common/base64.hpp"

#include <array>
#include <cstdint>

namespace brackmoor::base64 {

namespace {

constexpr std::string_view STANDARD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_SAFE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(std::string_view alphabet, std::string_view bytes, Padding padding) {
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters. Without padding this
    // is slightly more than needed.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                                (static_cast<std::uint8_t>(bytes[i + 1]) << 8) | static_cast<std::uint8_t>(bytes[i + 2]);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return out;
    // One left-over byte gives two characters and two bytes give three; the missing low bits are
    // zero, which decode_with insists on.
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (padding == Padding::with) out.append(rest == 1 ? "==" : "=");
    return out;
}

std::array<std::int8_t, 256> table_for(std::string_view alphabet) {
    std::array<std::int8_t, 256> t{};
    // -1 marks every byte outside the alphabet, '=' included, and can't clash with the values 0 to
    // 63.
    t.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

std::string decode_with(const std::array<std::int8_t, 256>& table, std::string_view text, Padding padding) {
    std::size_t data_chars = text.size();
    if (padding == Padding::with) {
        if (text.size() % 4 != 0) throw Base64Error();
        while (data_chars > 0 && text.size() - data_chars < 2 && text[data_chars - 1] == '=') --data_chars;
    }
    // A lone character in the last group carries only 6 of 8 bits.
    if (data_chars % 4 == 1) throw Base64Error();

    std::string out;
    out.reserve(data_chars / 4 * 3 + 2);
    // Old bits may fall off the top of acc, since only the lowest `bits` bits are still needed.
    // For "TWE=", T (19) and W (22) give 1238, whose top 8 of 12 bits are 77, 'M'; E (4) then
    // completes 97, 'a', and leaves two zero bits.
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_chars; ++i) {
        const std::int8_t v = table[static_cast<std::uint8_t>(text[i])];
        if (v < 0) throw Base64Error();  // '=' inside, white space, foreign letters
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    // Canonical form: the bits left over after the last byte are zero.
    if ((acc & ((1u << bits) - 1)) != 0) throw Base64Error();
    return out;
}

}  // namespace

Base64Error::Base64Error() : std::runtime_error("base64 text is invalid") {}

std::string encode(std::string_view bytes, Padding padding) { return encode_with(STANDARD, bytes, padding); }

std::string decode(std::string_view text, Padding padding) {
    static const auto table = table_for(STANDARD);
    return decode_with(table, text, padding);
}

std::string url_encode(std::string_view bytes, Padding padding) { return encode_with(URL_SAFE, bytes, padding); }

std::string url_decode(std::string_view text, Padding padding) {
    static const auto table = table_for(URL_SAFE);
    return decode_with(table, text, padding);
}

}  // namespace brackmoor::base64
