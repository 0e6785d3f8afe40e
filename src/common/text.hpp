// Unicode text over utf8proc: NFC, general categories, the printable rule,
// full case folding, white space and decimal digit values. Text arguments are
// UTF-8; invalid UTF-8 (including encoded surrogates) is TextError.
// Categories follow Unicode 15.1 throughout.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brackmoor::text {

class TextError : public std::runtime_error {
public:
    TextError();  // "text is not valid UTF-8"
};

enum class GeneralCategory {
    Cn, Lu, Ll, Lt, Lm, Lo, Mn, Mc, Me, Nd, Nl, No, Pc, Pd, Ps, Pe, Pi, Pf, Po,
    Sm, Sc, Sk, So, Zs, Zl, Zp, Cc, Cf, Cs, Co,
};

// A code point above U+10FFFF is Cn.
GeneralCategory general_category(char32_t cp) noexcept;
// Two-letter name, e.g. "Lu".
std::string_view category_name(GeneralCategory category) noexcept;

// Category C: Cc, Cf, Cs, Co or Cn.
bool is_other(char32_t cp) noexcept;
// Printable: not Cc, Cf, Cs, Co, Cn, Zl, Zp or Zs, except that U+0020 is
// printable (so tab, no-break space and right-to-left mark are not).
bool is_printable(char32_t cp) noexcept;
// Every code point of the text is printable (empty text is true).
bool is_printable(std::string_view utf8);
// White space as Python's str.isspace: category Zs or bidirectional class
// WS, B or S.
bool is_whitespace(char32_t cp) noexcept;
// The text without leading and trailing white space (as str.strip()); a
// view into the argument.
std::string_view strip(std::string_view utf8);

// Unicode normalisation form C.
bool is_nfc(std::string_view utf8);
std::string to_nfc(std::string_view utf8);

// Full case folding (as Python's str.casefold; no normalisation).
std::string casefold(std::string_view utf8);

// The Unicode lower-case mapping as Python's str.lower(): U+0130 becomes
// "i" + U+0307, and a capital sigma at the end of a word becomes U+03C2.
std::string lower(std::string_view utf8);

// Only A-Z become a-z; every other byte is kept (identifiers, host names).
std::string ascii_lower(std::string_view text);

// The Unicode upper-case mapping as Python's str.upper(): the full mapping,
// so U+00DF becomes "SS" and U+FB01 "FI".
std::string upper(std::string_view utf8);

// The value 0-9 of a character of category Nd; empty for anything else.
std::optional<int> decimal_digit_value(char32_t cp) noexcept;

// A digit in Unicode's numeric sense: category Nd (numeric type Decimal) or
// numeric type Digit (superscripts, circled and parenthesised digits, ...);
// what Python's unicodedata.digit accepts.
bool is_decimal_or_digit(char32_t cp) noexcept;

}  // namespace brackmoor::text
