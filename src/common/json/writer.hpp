// One JSON writer engine whose options reproduce Python's json.dumps byte
// for byte, and the named byte forms built on it. Each named form serves
// one purpose; never use one in place of another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::json {

enum class WriteErrorKind : std::uint8_t {
    non_finite,  // a NaN or infinite double
    too_deep,    // nesting beyond WriteOptions::max_depth
    invalid_utf8,  // a string or key that is not UTF-8
    not_integer,   // a double where WriteOptions::integers_only refuses it
};

class WriteError : public Error {
public:
    explicit WriteError(WriteErrorKind kind);
    WriteErrorKind kind() const noexcept { return kind_; }

private:
    WriteErrorKind kind_;
};

enum class FloatStyle : std::uint8_t {
    // Python's repr: shortest round trip, "1.0", "1e+16", "1e-05".
    python_repr,
    // A double with an integral value is written as that exact integer
    // ("90", "0" for -0.0, all 309 digits of 1e308); others as python_repr.
    integral_as_integer,
};

inline constexpr std::size_t DEFAULT_MAX_WRITE_DEPTH = 512;

// Defaults are those of json.dumps(value).
struct WriteOptions {
    std::string_view item_separator = ", ";
    std::string_view key_separator = ": ";
    // Negative: one line. Otherwise a line break before every member and
    // element, indented by this many spaces per level (json.dumps indent=).
    int indent = -1;
    bool sort_keys = false;     // by code point, at every level
    bool ensure_ascii = true;   // \uXXXX (lower-case hex, surrogate pairs) for all outside 0x20..0x7E
    bool final_line_feed = false;
    FloatStyle float_style = FloatStyle::python_repr;
    std::size_t max_depth = DEFAULT_MAX_WRITE_DEPTH;
    // Escape only '"' and '\\' and copy every other character as it is
    // (control characters included); ensure_ascii is then ignored.
    bool escape_quote_and_backslash_only = false;
    // Refuse every double (WriteErrorKind::not_integer).
    bool integers_only = false;
};

// Throws WriteError; nothing is returned partially.
std::string write(const Value& value, const WriteOptions& options = {});
// Appends to out; on failure out is left as it was.
void write_to(std::string& out, const Value& value, const WriteOptions& options = {});

// Service answer body: "," ":", insertion order, non-ASCII as UTF-8.
std::string to_answer_json(const Value& value);
// json.dumps(value) with its defaults.
std::string to_python_default_json(const Value& value);
// json.dumps(value, separators=(",", ":")): insertion order, ASCII escapes.
std::string to_compact_json(const Value& value);
// Stored documents: two-space indent, sorted keys, UTF-8, final line feed.
std::string to_document_json(const Value& value);
// The same form appended to out (which the caller may have reserved); on
// failure out is left as it was.
void append_document_json(std::string& out, const Value& value);
// The same text in consecutive pieces whose concatenation is exactly
// to_document_json(value), for one gather write: a large document's
// containers are written by several threads at once, each run of items into
// a piece of its own. `size_hint`, the length of the same document's
// previous text (0 when unknown), only sizes the pieces. `threads` counts
// the caller's thread too; 0 takes the processors the load leaves idle.
// With one thread the text is written alone, as one piece.
std::vector<std::string> document_json_pieces(const Value& value, std::size_t size_hint = 0, std::size_t threads = 0);
// Takes runs of consecutive pieces of a document's text, in order.
using PieceSink = std::function<void(std::span<const std::string_view>)>;
// Buffers for the pieces of document texts, kept from one write to the
// next so that their pages are warm and never filled again: scratch room,
// never a text to serve again (every write starts from nothing). One write
// at a time.
class DocumentPieces {
public:
    // The pieces of the last write, in order; valid until the next write.
    std::span<const std::string_view> views() const noexcept { return views_; }
    // The length of the last write's text.
    std::size_t size() const noexcept { return size_; }
    // The memory the buffers hold.
    std::size_t held_bytes() const noexcept;

private:
    friend void stream_document_json_pieces(const Value&, DocumentPieces&, const PieceSink&, std::size_t, std::size_t);
    std::vector<std::string> buffers_;
    std::vector<std::string> glue_;
    std::vector<std::string_view> views_;
    std::size_t size_ = 0;
};
// document_json_pieces' text into `into`'s buffers; on failure `into` holds
// no pieces.
void write_document_json_pieces(const Value& value, DocumentPieces& into, std::size_t size_hint = 0,
                                std::size_t threads = 0);
// The same, handing every piece to `sink` on the caller's thread as soon as
// it and every piece before it are written, so that the text can go out
// while the rest of it is still being written. What `sink` throws ends the
// write (no piece after it is handed on) and passes through once no helper
// thread writes any more.
void stream_document_json_pieces(const Value& value, DocumentPieces& into, const PieceSink& sink,
                                 std::size_t size_hint = 0, std::size_t threads = 0);
// Canonical form for digests: sorted keys, "," ":", UTF-8, no line feed.
std::string to_digest_json(const Value& value);
// Canonical digest form with everything outside printable ASCII escaped
// (the placeable catalogue digest).
std::string to_ascii_digest_json(const Value& value);
// Scorer input-contract digest form: sorted keys, "," ":", every character
// outside printable ASCII escaped, no line feed.
std::string to_contract_digest_json(const Value& value);
// Achievement rule digest form (the rule projection and the rule input
// contract): sorted keys, "," ":", everything outside printable ASCII
// escaped, no line feed.
std::string to_achievement_rule_digest_json(const Value& value);
// The stored launch context of a game session, also the form of the JWT
// segments: sorted keys, "," ":", everything outside printable ASCII
// escaped (lower-case hex, surrogate pairs), no line feed.
std::string to_launch_context_json(const Value& value);
// Canonical ASCII form with a final line feed (the web pack index).
std::string to_ascii_canonical_json_line(const Value& value);
// The signed-repository canonical form that signatures cover: sorted keys,
// no white space, no final line feed, UTF-8 as it is with only '"' and '\\'
// escaped, and integers only (a double is WriteErrorKind::not_integer).
std::string to_tuf_canonical_json(const Value& value);

}  // namespace brackmoor::json
