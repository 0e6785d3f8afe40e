// Labels and their values on a line's tokens: which labels are sensitive,
// where a label with its closing quote, gap and separator ends (one reader,
// in the forms a place asks for), and where a value ends: a quoted text, an
// object or a list to its close, a bare word, a shell word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/support/support_bundle/line_tokens.hpp"

namespace brackmoor::launcher::redaction {

enum class LabelKind { none, secret, query_secret, header, bearer, identity };

// One piece of a label, lower case, without '_' and '-'.
std::string compact(std::string_view piece);
bool one_of(std::string_view text, std::initializer_list<std::string_view> parts);

// The closed, case-blind list of sensitive labels.
LabelKind classify_label(std::string_view label, bool in_query);
bool is_sensitive_label(std::string_view label);
// "api key" written as two words: the key is an API key.
bool after_api_word(std::string_view text, std::size_t at);
// curl's option that takes user:password as its word (-u, -U, --user,
// --proxy-user).
bool is_user_option(std::string_view label);

// The quote that opens at `at` (after backslashes): which, the backslashes
// before it, and where it ends. Without a quote, `end` is `at`.
struct QuoteMark {
    int quote = -1;
    std::size_t escapes = 0;
    std::size_t end = 0;
    explicit operator bool() const { return quote >= 0; }
};
QuoteMark quote_mark(const Tokens& tokens, std::size_t at);

// Where a value that opened a bracket or a quote stands: the brackets still
// open, and the quote it is inside (with the backslashes before it), if any.
struct Nest {
    std::size_t depth = 0;
    int quote = -1;
    std::size_t escapes = 0;
    bool open() const { return depth > 0 || quote >= 0; }
};

class ValueChains;

// The end of the quote `quote` that opened after `escapes` backslashes, from
// token `i`, or npos when the line, or the text up to `limit`, ends first.
std::size_t quote_close(const Tokens& tokens, std::size_t i, int quote, std::size_t escapes,
                        std::size_t limit = std::string_view::npos);
// The end of a value inside `nest`, from `at`, with `nest` where the line
// left it; a bracket read once for the whole scan with `chains`.
std::size_t nested_end(const Tokens& tokens, std::size_t at, Nest& nest, ValueChains* chains = nullptr);
// A bare word from `at` (for a query to '&' and '#' too).
std::size_t bare_end(const Tokens& tokens, std::size_t at, bool query, Nest* nest = nullptr, ValueChains* chains = nullptr);

// Where a shell word ends besides white space: nowhere else (an option's
// word), or also where a bare value ends (',', ';', a closing bracket, and
// for a query '&' and '#'): text glued to a value's closing quote.
enum class WordStops { spaces, values, query_values };

// The end of a word from `at` as a shell reads it; inside a quoted text
// whose quotes take `inside` backslashes, at the latest where that text ends.
std::size_t shell_word_end(const Tokens& tokens, std::size_t at, WordStops stops = WordStops::spaces,
                           std::size_t inside = 0);
// What one scan of a line has read of cmd's commands (inside the quote
// `opened`, in a block or not): where the command ends from each token a
// reading passed (2 + the end; 1: nothing but white space from there; 0:
// not read), so that the sets in a set's value
// (set A=set B=x ...) read the rest of the command once.
struct CommandReads {
    QuoteMark opened{};
    bool block = false;
    std::vector<std::uint32_t> ends{};
};
// The end of cmd's set's value from `at`: the rest of its command, inside
// the quote `opened` that opens it, if any, and inside its block (`block`:
// a '(' before it still open); read once for the whole scan with `reads`.
std::size_t command_end(const Tokens& tokens, std::size_t at, QuoteMark opened, bool block, CommandReads* reads = nullptr);
// The end of a quoted value that closed at `end`, with what is glued to it.
std::size_t glued_end(const Tokens& tokens, std::size_t end, bool query);

// What may stand between a label and its separator: nothing (in a word),
// white space, or white space and escaped line breaks and tabs
// (password\n=).
enum class Gap { none, spaces, escaped_breaks };

// The end of the gap from `at`.
std::size_t skip_label_gap(const Tokens& tokens, std::size_t at, Gap gap);

// How a label is read where it stands: the closing quote it takes (none;
// any after its characters, its opening unknown; or only the one that
// closes the quote it `opened` in), and its gap. A value that reads as a
// label leads to the next value, so there the form is the strict one: a
// wider one would let it swallow a label after it. A mapping's key may be
// `words` (epic games: x): bare, label characters and spaces between them;
// quoted, any text up to the first quote that closes the one it `opened`
// in, whatever backslashes stand before it ("epic games": x).
struct LabelForm {
    enum class Closing { none, any, matching } closing = Closing::any;
    Gap gap = Gap::none;
    QuoteMark opened{};
    bool words = false;
};
inline constexpr LabelForm LABEL_IN_TEXT{LabelForm::Closing::any, Gap::escaped_breaks};  // found by its characters
inline constexpr LabelForm LABEL_AS_WORD{LabelForm::Closing::any, Gap::none};           // a word: curl's user
inline constexpr LabelForm LABEL_AS_VALUE{LabelForm::Closing::none, Gap::none};         // a bare value that leads

// A label as written: its characters (`start` to `end`), its closing quote,
// the gap and the separator, if any.
struct LabelToken {
    std::size_t start;
    std::size_t end;
    std::size_t after;      // its closing quote, or `end`
    std::size_t separator;  // after the gap
    std::size_t value;      // after the separator
    bool separated() const { return value > separator; }
};

// The label whose characters start at `start`, read in `form`: the one
// place where a label, its closing quote, its gap and its separator are read.
LabelToken read_label(const Tokens& tokens, std::size_t start, const LabelForm& form);
// A sensitive label with its separator at `at`, read in `form`: where its
// value starts, or nothing.
std::optional<std::size_t> label_with_separator(const Tokens& tokens, std::size_t at, LabelForm form,
                                                std::optional<std::size_t> word_end);

// Where a value ends, and whether it is still open: the line ended after a
// scheme or a label of its own (Authorization: Bearer, "password":), so the
// value itself is on the next line; or inside a quote or a bracket (`nest`),
// so the value goes on there.
struct ValueEnd {
    std::size_t end;
    bool open = false;
    Nest nest{};
};

// What one scan of a line has read of its chains of values (a value that
// is a scheme or a label of its own leads to the next): the end of each
// chain for every place it passed. The labels of a chain (token: token: x)
// are each the value of the one before, so each would read the rest of the
// chain again; kept, the chain is read once.
class ValueChains {
public:
    explicit ValueChains(const Tokens& tokens) : size_(tokens.size()) {}
    // The end of the chain that passed `at`, if one did.
    const ValueEnd* known(std::size_t at, bool query) const;
    void remember(const std::vector<std::size_t>& passed, bool query, const ValueEnd& end);
    // The end of the bare word read last that holds `at` (a word of labels
    // glued together, token:token:x, is each label's value from its place).
    std::optional<std::size_t> bare_word(const Tokens& tokens, std::size_t at, bool query) const;
    void remember_bare_word(const Tokens& tokens, std::size_t at, std::size_t end, bool query);
    // Where the bracket opened at token `i` ends, and how the line leaves
    // it, as a reading that passed it found (token: {token: {x ...).
    const std::pair<std::size_t, Nest>* bracket(std::size_t i) const;
    void remember_bracket(std::size_t i, std::size_t end, Nest nest);

private:
    std::vector<std::uint32_t> bracket_slots_;  // per token: 1 + the index of its bracket's end, or 0
    std::vector<std::pair<std::size_t, Nest>> brackets_;
    struct BareWord {
        std::size_t start = 1;
        std::size_t end = 0;
    };
    BareWord words_[2];
    std::size_t size_;
    std::vector<std::uint32_t> slots_[2];  // per place: 1 + the index of its chain's end, or 0
    std::vector<ValueEnd> ends_;
};

// The end of the value that starts at `at`, with the values after a scheme
// or a label of its own; read once for the whole scan when given `chains`.
ValueEnd value_end(const Tokens& tokens, std::size_t at, bool query, ValueChains* chains = nullptr);
// The end of a YAML block scalar's indicator as a whole word at `at`, or 0.
std::size_t block_indicator_end(const Tokens& tokens, std::size_t at);
// The end of a form part's body that starts at `at`.
std::size_t part_body_end(std::string_view text, std::size_t at);
bool holds_form_data(std::string_view text);

}  // namespace brackmoor::launcher::redaction
