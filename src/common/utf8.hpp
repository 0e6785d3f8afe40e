// UTF-8 validation and code point decoding/encoding (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::utf8 {

bool is_valid(std::string_view bytes) noexcept;
bool is_ascii(std::string_view bytes) noexcept;

// Offset of the first byte that does not start a valid sequence, if any.
std::optional<std::size_t> first_invalid(std::string_view bytes) noexcept;

// Decodes the sequence starting at pos and advances pos past it; nothing
// (pos unchanged) when the bytes at pos are not a valid sequence or pos is
// at the end.
std::optional<char32_t> decode(std::string_view bytes, std::size_t& pos) noexcept;

// Appends the encoding of cp. Returns false (appending nothing) for a
// surrogate or a value above U+10FFFF.
bool append(std::string& out, char32_t cp);

// Number of code points of valid UTF-8 text; nothing for invalid bytes.
std::optional<std::size_t> code_point_count(std::string_view bytes) noexcept;

}  // namespace brackmoor::utf8
