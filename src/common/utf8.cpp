/*
 * Decodes, checks and encodes UTF-8 one sequence at a time. The rules for valid input sit in
 * decode; first_invalid, is_valid and code_point_count rely on it, so a change there alters what
 * all of them accept. They share a byte offset that moves only past a complete valid sequence.
 */
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace brackmoor::utf8 {

std::optional<char32_t> decode(std::string_view bytes, std::size_t& pos) noexcept {
    const std::size_t n = bytes.size();
    if (pos >= n) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + pos;
    const std::size_t left = n - pos;
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        pos += 1;
        return b0;
    }
    auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    // C0 and C1 could only begin overlong forms, so the range starts at C2. Stray continuation
    // bytes match no range and reach the final return. Example: C3 A9 gives (0x03 << 6) | 0x29 =
    // U+00E9.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (left < 2 || !cont(p[1])) return std::nullopt;
        pos += 2;
        return static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F));
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3 || !cont(p[1]) || !cont(p[2])) return std::nullopt;
        // After E0, a second byte below A0 would give a value under U+0800, which fits in two
        // bytes.
        if (b0 == 0xE0 && p[1] < 0xA0) return std::nullopt;  // overlong
        if (b0 == 0xED && p[1] > 0x9F) return std::nullopt;  // surrogate
        pos += 3;
        return static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return std::nullopt;
        if (b0 == 0xF0 && p[1] < 0x90) return std::nullopt;  // overlong
        if (b0 == 0xF4 && p[1] > 0x8F) return std::nullopt;  // above U+10FFFF
        pos += 4;
        return static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                     (p[3] & 0x3F));
    }
    return std::nullopt;
}

std::optional<std::size_t> first_invalid(std::string_view bytes) noexcept {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Eight ASCII bytes at a time.
        if (bytes.size() - pos >= 8) {
            std::uint64_t word = 0;
            // memcpy reads the word at any alignment. The mask tests the top bit of each byte, so
            // byte order does not matter.
            std::memcpy(&word, bytes.data() + pos, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                pos += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        // A failed decode leaves pos alone, so the result is the offset of the sequence's lead
        // byte, even when a later byte is the wrong one.
        if (!decode(bytes, pos)) return pos;
    }
    return std::nullopt;
}

bool is_valid(std::string_view bytes) noexcept { return !first_invalid(bytes).has_value(); }

bool is_ascii(std::string_view bytes) noexcept {
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Picks the shortest form by range, then writes six bits per continuation byte: U+20AC becomes E2
// 82 AC.
bool append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // Must come before the first push_back, so that a refused surrogate leaves out unchanged.
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        return false;
    }
    return true;
}

std::optional<std::size_t> code_point_count(std::string_view bytes) noexcept {
    std::size_t pos = 0;
    std::size_t count = 0;
    while (pos < bytes.size()) {
        if (!decode(bytes, pos)) return std::nullopt;
        ++count;
    }
    return count;
}

}  // namespace brackmoor::utf8
