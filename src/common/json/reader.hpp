// The one JSON reader. Strict by default: UTF-8 without replacement, a
// repeated key refused at every depth, NaN/Infinity/-Infinity refused, a
// number that overflows to an infinity refused, lone surrogates refused.
// Errors carry a kind so each caller answers with its own sentence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::json {

enum class ParseErrorKind : std::uint8_t {
    syntax,          // not JSON (including trailing data, empty input, a BOM unless allowed)
    invalid_utf8,    // bytes that are not UTF-8
    not_ascii,       // a byte above 0x7F when ASCII only was asked
    lone_surrogate,  // a \u escape naming half of a surrogate pair
    duplicate_key,   // a repeated object key
    constant,        // NaN, Infinity or -Infinity; see ParseError::constant()
    non_finite,      // a number with a fraction or exponent that overflows
    too_deep,        // nesting beyond the depth limit
    too_long,        // an integer of more decimal digits than the reader keeps
};

class ParseError : public Error {
public:
    ParseError(ParseErrorKind kind, std::size_t offset, std::string_view constant = {});
    ParseErrorKind kind() const noexcept { return kind_; }
    // Byte offset in the input where the failure was found.
    std::size_t offset() const noexcept { return offset_; }
    // For ParseErrorKind::constant: "NaN", "Infinity" or "-Infinity".
    const std::string& constant() const noexcept { return constant_; }

private:
    ParseErrorKind kind_;
    std::size_t offset_;
    std::string constant_;
};

enum class DuplicateKeys : std::uint8_t {
    refuse,     // strict
    last_wins,  // a repeated key keeps its first position and its last value
};

// Deepest nesting the reader accepts by default (arrays and objects).
inline constexpr std::size_t DEFAULT_MAX_DEPTH = 512;
// Longest integer text kept (as Python's default int conversion limit).
inline constexpr std::size_t MAX_INTEGER_DIGITS = 4300;

struct ReadOptions {
    DuplicateKeys duplicate_keys = DuplicateKeys::refuse;
    bool allow_bom = false;   // skip one leading UTF-8 byte-order mark
    bool ascii_only = false;  // refuse any byte above 0x7F
    // Read NaN, Infinity and -Infinity as doubles (Python's json.loads);
    // the caller then owns the non-finite values it got.
    bool allow_constants = false;
    std::size_t max_depth = DEFAULT_MAX_DEPTH;
    // When set, the exact source text of every number written with a
    // fraction or an exponent is appended here in document order (the order
    // a depth-first walk of the result meets its doubles when repeated keys
    // are refused), for readers that need the decimal as written.
    std::vector<std::string>* number_texts = nullptr;

    // Ordinary reading: a repeated key keeps its last value.
    static ReadOptions lax() {
        ReadOptions o;
        o.duplicate_keys = DuplicateKeys::last_wins;
        return o;
    }
};

// Reads exactly one JSON value surrounded by optional white space.
Value parse(std::string_view text, const ReadOptions& options = {});

// The fixed sentence of each kind (ParseError::what() for all but constant,
// whose message appends the literal).
const char* parse_error_sentence(ParseErrorKind kind) noexcept;

}  // namespace brackmoor::json
