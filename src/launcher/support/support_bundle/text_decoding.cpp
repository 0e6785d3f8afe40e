/*
 * Turns bytes of unknown encoding into UTF-8 and cuts such text into lines. decode_text goes from
 * the surest sign of UTF-16 to the weakest, the mark first and the NUL count second, and ends in
 * the lenient UTF-8 reading, which has an answer for any input. Both lenient functions share one
 * walk, so they replace the same sequences. Nothing is kept between calls, but split_lines returns
 * views into its argument, so that text must outlive the lines.
 */
#include "launcher/support/support_bundle/text_decoding.hpp"

#include <algorithm>

#include "common/utf8.hpp"

namespace brackmoor::launcher::support_text {

namespace {

// The bytes at `pos` that form one invalid sequence: the maximal subpart of
// a well-formed sequence, at least one byte.
std::size_t invalid_sequence_length(std::string_view bytes, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    std::size_t length = 0;
    // The second byte has a narrower range after four of the leads, which keeps out overlong
    // forms, surrogates and values above U+10FFFF. ED A0 80 thus stops at A0 and counts one byte,
    // while E2 82 41 counts two and leaves the 41 to be read as a letter.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    }
    std::size_t taken = 1;
    for (std::size_t i = 1; i < length && pos + i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[pos + i]);
        if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) break;
        ++taken;
    }
    return taken;
}

// Calls `take(code point, its UTF-8 bytes)` for each character, U+FFFD for
// each invalid sequence.
template <class Take>
void read_leniently(std::string_view bytes, Take&& take) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        if (const std::optional<char32_t> cp = utf8::decode(bytes, pos)) {
            take(*cp, bytes.substr(start, pos - start));
            continue;
        }
        take(U'\uFFFD', std::string_view("\xEF\xBF\xBD"));
        // This relies on a failed decode leaving pos at the bad lead. The length is at least one,
        // so the loop moves on.
        pos += invalid_sequence_length(bytes, pos);
    }
}

}  // namespace

std::optional<std::string> utf16_text(std::string_view bytes, bool little_endian) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    const auto unit = [&](std::size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return little_endian ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
    };
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t cp = unit(i);
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 2 >= bytes.size()) return std::nullopt;
            const char32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is U+1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        utf8::append(out, cp);
    }
    return out;
}

std::u32string lenient_code_points(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    read_leniently(bytes, [&](char32_t cp, std::string_view) { out.push_back(cp); });
    return out;
}

std::string lenient_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    read_leniently(bytes, [&](char32_t, std::string_view encoded) { out.append(encoded); });
    return out;
}

std::string decode_text(std::string_view bytes, const ByteDecoding& rules) {
    const auto utf16_or = [&](std::string_view units, bool little_endian) -> std::optional<std::string> {
        std::optional<std::string> text = utf16_text(units, little_endian);
        // An empty text ends decode_text at once, while nullopt lets it go on to the next guess
        // and at last to UTF-8.
        if (!text && rules.bad_utf16 == BadUtf16::empty) return std::string();
        return text;
    };
    if (bytes.size() >= 2) {
        const auto a = static_cast<unsigned char>(bytes[0]), b = static_cast<unsigned char>(bytes[1]);
        if ((a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF)) {
            if (auto text = utf16_or(bytes.substr(2), a == 0xFF)) return std::move(*text);
        }
    }
    const std::string_view head = bytes.substr(0, rules.head_bytes);
    // The count must exceed the limit: with a limit of 0 one NUL is enough. A head longer than the
    // input is just the whole input.
    if (static_cast<std::size_t>(std::count(head.begin(), head.end(), '\0')) > rules.max_head_nuls) {
        if (auto text = utf16_or(bytes, true)) return std::move(*text);
    }
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return lenient_utf8(bytes);
}

std::size_t length_of(std::string_view utf8_text) noexcept {
    return utf8::code_point_count(utf8_text).value_or(utf8_text.size());
}

// Needs decoded code points, not bytes: NEL is C2 85 in UTF-8, and a byte 85 can also belong to
// another character.
bool is_line_boundary(char32_t cp) noexcept {
    return cp == U'\n' || cp == U'\r' || cp == 0x0B || cp == 0x0C || (cp >= 0x1C && cp <= 0x1E) || cp == 0x85 ||
           cp == 0x2028 || cp == 0x2029;
}

std::vector<std::string_view> split_lines(std::string_view text, std::size_t max_lines) {
    std::vector<std::string_view> lines;
    std::size_t start = 0, pos = 0;
    while (pos < text.size() && lines.size() < max_lines) {
        const std::size_t at = pos;
        const char32_t cp = utf8::decode(text, pos).value_or(U'\uFFFD');
        // An invalid byte leaves pos where it was, so it is stepped over here or the loop would
        // never end.
        if (pos == at) ++pos;
        if (!is_line_boundary(cp)) continue;
        lines.push_back(text.substr(start, at - start));
        if (cp == U'\r' && pos < text.size() && text[pos] == '\n') ++pos;
        start = pos;
    }
    if (start < text.size() && lines.size() < max_lines) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace brackmoor::launcher::support_text
