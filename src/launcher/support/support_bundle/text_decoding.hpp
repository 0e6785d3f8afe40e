// Decoding of the bytes a support bundle reads from foreign files (logs,
// error reports) into UTF-8 text, and the line splitting they share. The
// callers differ only in how they guess UTF-16 and what a bad UTF-16 file
// gives, so those are parameters.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::launcher::support_text {

// UTF-16 in the given byte order; nothing for an odd length or an unpaired
// surrogate.
std::optional<std::string> utf16_text(std::string_view bytes, bool little_endian);

// The code points of the bytes, each maximal invalid UTF-8 sequence as one
// U+FFFD.
std::u32string lenient_code_points(std::string_view bytes);
// The same as UTF-8 text.
std::string lenient_utf8(std::string_view bytes);

// What a file whose UTF-16 cannot be decoded becomes.
enum class BadUtf16 { read_as_utf8, empty };

struct ByteDecoding {
    // UTF-16LE without a mark when more than `max_head_nuls` of the first
    // `head_bytes` bytes are NUL.
    std::size_t head_bytes;
    std::size_t max_head_nuls;
    BadUtf16 bad_utf16;
};

// UTF-16 by its byte-order mark or by the NUL guess, else UTF-8 (its mark
// dropped) read leniently.
std::string decode_text(std::string_view bytes, const ByteDecoding& rules);

// Characters in UTF-8 text; bytes in text that is not UTF-8.
std::size_t length_of(std::string_view utf8_text) noexcept;

// The line breaks of a log: LF, CR (CRLF is one), VT, FF, FS, GS, RS, NEL,
// LS and PS.
bool is_line_boundary(char32_t cp) noexcept;

// At most `max_lines` lines of UTF-8 text; a break at the very end starts no
// empty line.
std::vector<std::string_view> split_lines(std::string_view text,
                                          std::size_t max_lines = std::numeric_limits<std::size_t>::max());

}  // namespace brackmoor::launcher::support_text
