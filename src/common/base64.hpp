// base64 (RFC 4648 section 4) and base64url (section 5) with strict decoding:
// only the canonical encoding of some byte string is accepted, so no padding
// mistakes, stray bits, white space or foreign alphabet letters get through.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace brackmoor::base64 {

class Base64Error : public std::runtime_error {
public:
    Base64Error();  // "base64 text is invalid"
};

enum class Padding {
    with,     // '=' padding to a multiple of four characters, required when decoding
    without,  // no '=' at all; a length of 4k+1 is refused
};

// Standard alphabet (+ /).
std::string encode(std::string_view bytes, Padding padding = Padding::with);
std::string decode(std::string_view text, Padding padding = Padding::with);

// URL-safe alphabet (- _).
std::string url_encode(std::string_view bytes, Padding padding = Padding::without);
std::string url_decode(std::string_view text, Padding padding = Padding::without);

}  // namespace brackmoor::base64
