// What one line of a log leaves to the next: a secret's value still to come
// or still open, a block scalar, a form part's body, a header's folds; and
// the line starts that end it (a log record, a call-stack frame).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/support/support_bundle/labels_and_values.hpp"

namespace brackmoor::launcher::redaction {

// What a line leaves to the next: a secret label whose value is still to
// come or still open (in a quote or a bracket), the lines of a YAML block
// scalar, the body of a form part, or the folded lines of a header (those
// that start with white space).
struct Carry;
// How many other open values a line leaves to the next besides its carry.
constexpr std::size_t MAX_OTHER_CARRIES = 5;
struct Carry {
    enum class Kind { none, value, block_start, block, items, part, header } kind = Kind::none;
    std::size_t indent = 0;  // of a block's lines, of a list's or a mapping's; of a value's label
    Nest nest{};             // of a value still open
    std::size_t lines = 0;   // taken so far
    std::size_t plain = 0;   // of those, lines of plain text
    bool listed = false;       // items of a list (- x), not of a mapping
    bool label_first = false;  // a value's label starts its line (a list may stand at its depth)
    // The end of a line continued by a backslash: read before the next
    // line for its labels and values (pass\ then word=x, --password \ then x).
    std::string joined{};
    // The other values left open that a reading of the line leaves to the
    // next (two open values, or the quote marks paired two ways), at most
    // MAX_OTHER_CARRIES: the next line is read with each, and loses what any
    // reading takes.
    std::shared_ptr<const std::vector<Carry>> others{};
    // More values were left open than a carry holds, or the line's reading
    // ran out of its budget: what they take is not known, so the lines after
    // are taken whole as an open value's would be (`takes_unknown`); the
    // lines so taken, and of those the lines of plain text.
    bool overflow = false;
    std::size_t unknown_lines = 0;
    std::size_t unknown_plain = 0;
};

// The engine category that prefixes a log record: where its name starts
// (npos for none) and ends, and whether the name is a secret label, read
// as one (LogToken:) rather than skipped as a category (LogLogin:).
struct RecordCategory {
    std::size_t at = std::string_view::npos;
    std::size_t end = 0;
    bool label = false;
};
RecordCategory record_category(const Tokens& tokens);
// Whether the label run from `at` to `end` is an engine category's name
// (LogToken, [  0]LogToken), wherever it stands.
bool is_engine_category(std::string_view text, std::size_t at, std::size_t end);
// Past a record's level and its colon at `at` (LogToken: Display: x), and
// the white space after them; else `at`.
std::size_t past_level(const Tokens& tokens, std::size_t at);
// A line that starts a log record of its own (a bracket alone: `bracket_alone`).
bool starts_record(const Tokens& tokens, bool bracket_alone = true);

// The reader of a value carried from the line before: from `from`, inside
// `nest` (a quote or a bracket still open, or none), where it ends; when it
// stays open, `left` (the carry it leaves) gets its nest. The same reader
// as a label's value on its own line.
using CarriedValue = std::function<ValueEnd(std::size_t from, Nest nest, Carry& left)>;

// Whether a line ends what the line before left pending: a record of its
// own or a call-stack frame.
bool ends_pending(const Tokens& tokens);

// Whether a line is taken whole for values left open that no carry follows
// (`carry.overflow`): until a line ends what is pending, and for no more
// lines than an open value is carried; a blank line keeps them. Counts the
// line, or clears the overflow where it ends.
bool takes_unknown(const Tokens& tokens, Carry& carry);

// The start of a line taken by what the previous line left pending, its
// edits added; the carry becomes what remains pending after it. A value is
// read by `read`.
std::size_t take_carried(const Tokens& tokens, Carry& carry, std::vector<Edit>& edits, const CarriedValue& read);

// A line that ends with a single backslash (a shell or C continuation).
bool is_continued(std::string_view line);
// What of a continued line is read before `line`.
std::string joined_before(std::string joined, const Tokens& line);
// The end of a continued line without the backslash.
std::string continued_tail(std::string_view line);

}  // namespace brackmoor::launcher::redaction
