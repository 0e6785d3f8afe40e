// Redaction of diagnostic text for support bundles: one line of text becomes
// a bounded line in which addresses, paths, identities, secrets and
// identifiers are replaced by fixed markers, through a fixed order of passes
// (patterns, and one scan over every label, separator and value); and the
// bytes read from the end of a log become a bounded list of such lines, the
// newest first in priority.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::launcher {

// The one error of the support bundle: a fixed sentence, never a path, a
// value or a line.
class SupportBundleError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Counts in code points.
inline constexpr std::size_t MAX_LINE_INPUT_CHARS = 4096;
inline constexpr std::size_t MAX_LINE_OUTPUT_CHARS = 768;
inline constexpr std::size_t MAX_LOG_LINES = 240;
inline constexpr std::size_t MAX_LOG_OUTPUT_CHARS = 24'576;
inline constexpr std::size_t MAX_SENSITIVE_VALUES = 32;
inline constexpr std::size_t MAX_SENSITIVE_VALUE_CHARS = 256;

// The caller's known identity texts, normalised once: stripped, distinct,
// 3 to 256 characters, longest first, then by case-folded text, then by
// text. "too many sensitive values" beyond 32 (blanks counted), "sensitive
// value is invalid" for one longer than 256 characters or holding NUL.
class SensitiveValues {
public:
    SensitiveValues();
    explicit SensitiveValues(const std::vector<std::string>& values);
    const std::vector<std::string>& values() const noexcept { return values_; }

    struct Matchers;
    const Matchers& matchers() const noexcept { return *matchers_; }

private:
    std::vector<std::string> values_;
    std::shared_ptr<const Matchers> matchers_;
};

// One redacted line of at most 768 characters (possibly empty), in time
// linear in the first 4,096 characters. Invalid UTF-8 is read with U+FFFD in
// place of each bad sequence. The known values are matched case-blind, their
// words across any white space. Labels and tokens are read with their
// escaped characters (JSON, C, URL encoding once or twice, HTML entities) as
// those characters. A sensitive label keeps its name and loses its whole
// value, whatever the value's syntax: a quoted text (in any quotes, with
// what is glued to its closing quote), an object or a list to its close, an
// option's next word; a label right after the quote that opens its word
// (set "NAME=x y") to that quote's close. Call-stack scopes (Session::Tick),
// a source file with its line (session.cpp:140) and a record's engine
// category (LogLogin:) are no labels.
std::string sanitize_diagnostic_text(std::string_view text, const SensitiveValues& sensitive_values = {});

// True when the secret passes (the values of sensitive labels, whole signed
// tokens, long tokens and long runs that do not read as words) would change
// the text: such a text must not be kept as is.
bool changed_by_secret_passes(std::string_view text);

// Log bytes to text: UTF-16 by its byte-order mark, UTF-16LE when the first
// 256 bytes hold more than 16 NULs, else UTF-8 (its mark dropped) with
// U+FFFD for each invalid sequence. Never fails.
std::string decode_log_text(std::string_view bytes);

// The redacted lines of one log snapshot, oldest first: at most 240 lines
// considered, newest kept first, at most 24,576 characters with separators.
// `truncated`: the snapshot was cut at its start, so its first line goes.
// A secret label that ends a line (its value on the next, a block scalar or
// a form part below it), a value still open in a quote or a bracket, and the
// folded lines of a header with a sensitive value are followed through every
// line read, those not kept included: up to a line that starts a log record
// of its own (a time stamp, a bracket with a time stamp or a level in it,
// an engine category) or a
// call-stack frame, and for a few lines at most. A line cut at the input cap
// leaves nothing open. A label split by a backslash line continuation is read
// whole, and a value split by one, or standing after one, is followed.
std::vector<std::string> log_tail(std::string_view bytes, bool truncated, const SensitiveValues& sensitive_values);

}  // namespace brackmoor::launcher
