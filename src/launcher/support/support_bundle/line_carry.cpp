#include "launcher/support/support_bundle/line_carry.hpp"

#include <algorithm>
#include <iterator>

#include "common/text.hpp"

namespace brackmoor::launcher::redaction {

// What is carried ends after this many lines of plain text without a record
// of their own, so that one stray bracket or quote never takes more of a log
// than these; or after MAX_CARRIED_LINES of a pretty-printed value (indented,
// or starting with a quote, a bracket or a comma). A block scalar ends by its
// indentation instead.
constexpr std::size_t MAX_CARRIED_PLAIN_LINES = 8;
constexpr std::size_t MAX_CARRIED_LINES = 48;

bool is_ascii_digit_run(std::string_view text, std::size_t at, std::size_t count) {
    return at + count <= text.size() && std::all_of(text.begin() + at, text.begin() + at + count, is_digit);
}

// An engine category at `at` (LogNet:, LogOnlineUser:): where its name ends,
// before the colon, or 0.
std::size_t engine_category_end(std::string_view text, std::size_t at) {
    if (text.substr(at, 3) != "Log" || at + 3 >= text.size() || !is_upper(text[at + 3])) return 0;
    std::size_t end = at + 4;
    while (end < text.size() && (is_alnum(text[end]) || text[end] == '_')) ++end;
    return end < text.size() && text[end] == ':' ? end : 0;
}

// Whether the label run from `at` to `end` is an engine category's name,
// after a bracket it may take with it ([  0]LogToken).
bool is_engine_category(std::string_view text, std::size_t at, std::size_t end) {
    const std::size_t bracket = text.substr(at, end - at).rfind(']');
    return engine_category_end(text, bracket == std::string_view::npos ? at : at + bracket + 1) == end;
}

// The engine category that prefixes a log record (LogLogin: at the line's
// start or after its bracketed prefixes). Its name is no label, whatever
// words it holds, unless it is a secret label itself (LogToken:,
// LogApiKey:, LogSessionId:): such a name is read as that label.
RecordCategory record_category(const Tokens& tokens) {
    std::size_t at = tokens.skip_spaces(0);
    while (tokens.is(tokens.index(at), '[')) {
        const std::size_t close = prefix_close(tokens, at);
        if (close == std::string_view::npos) break;
        at = tokens.skip_spaces(close + 1);
    }
    const std::size_t end = engine_category_end(tokens.text(), at);
    if (end == 0) return {};
    const LabelKind kind = classify_label(tokens.text().substr(at, end - at), false);
    return {at, end, kind != LabelKind::none && kind != LabelKind::identity};
}

// A time stamp at the start of `text`: a date (2026-12-17, 2026.12.17,
// 17.12.2026, 12/17/2026), a time (10:15:30), a syslog day (Dec 17 10:15:30)
// or Chromium's month and day before the time (1217/101530.123).
bool starts_with_time_stamp(std::string_view text) {
    const auto separator_at = [&](std::size_t i) {
        return i < text.size() && (text[i] == '-' || text[i] == '.' || text[i] == '/');
    };
    const auto digits = [&](std::size_t at, std::size_t count) { return is_ascii_digit_run(text, at, count); };
    if (digits(0, 4) && separator_at(4) && digits(5, 2) && separator_at(7) && digits(8, 2)) return true;
    // A day before its year only with a time after it (17.12.2026 10:15): a
    // date alone on a line may be a value.
    if (digits(0, 2) && separator_at(2) && digits(3, 2) && separator_at(5) && digits(6, 4) &&
        text.substr(10, 1) == " " && starts_with_time_stamp(text.substr(11))) {
        return true;
    }
    if (digits(0, 4) && text.substr(4, 1) == "/" && digits(5, 6)) return true;
    std::string_view clock = text;
    static constexpr std::string_view MONTHS[] = {"Jan ", "Feb ", "Mar ", "Apr ", "May ", "Jun ",
                                                  "Jul ", "Aug ", "Sep ", "Oct ", "Nov ", "Dec "};
    if (std::any_of(std::begin(MONTHS), std::end(MONTHS), [&](std::string_view m) { return text.starts_with(m); })) {
        std::size_t day = 4;
        if (day < text.size() && text[day] == ' ') ++day;
        const std::size_t day_digits = digits(day, 2) ? 2 : digits(day, 1) ? 1 : 0;
        if (day_digits == 0 || text.substr(day + day_digits, 1) != " ") return false;
        clock = text.substr(day + day_digits + 1);
    }
    const std::size_t hour = is_ascii_digit_run(clock, 0, 2) ? 2 : is_ascii_digit_run(clock, 0, 1) ? 1 : 0;
    return hour != 0 && clock.substr(hour, 1) == ":" && is_ascii_digit_run(clock, hour + 1, 2) &&
           clock.substr(hour + 3, 1) == ":" && is_ascii_digit_run(clock, hour + 4, 2);
}

// A log level as a bracket holds it ([INFO], [warning], [Display]).
bool is_level_word(std::string_view word) {
    return one_of(text::ascii_lower(word), {"trace", "debug", "verbose", "veryverbose", "info", "information", "notice", "display",
                           "log", "warn", "warning", "error", "err", "fatal", "critical", "crit", "alert", "emerg"});
}

// Past a record's level and its colon at `at` (Display: after LogToken:),
// and the white space after them; else `at`.
std::size_t past_level(const Tokens& tokens, std::size_t at) {
    const std::size_t end = tokens.label_end(at);
    const bool level = end > at && tokens.text().substr(end, 1) == ":" && spaced_at(tokens, end + 1) &&
                       is_level_word(tokens.text().substr(at, end - at));
    return level ? tokens.skip_spaces(end + 1) : at;
}

// A line that starts a log record of its own: a time stamp, bracketed
// prefixes ([2026.12.17-10.15.30:123][  0], the service's [date] [logger]
// [level], [INFO]:, Chromium's [1217/101530.123:ERROR:gpu_init.cc(440)]) or
// an engine category (LogNet:). Brackets make a record only when one of
// them holds a time stamp or a level, or an engine category follows them
// ([100]LogNet:); else they may be a value ([Summer2024]). Without
// `bracket_alone` a line that is only brackets is none. A bracket that holds what starts a value (a
// quote, a comma, another bracket) is a value instead, unless it starts with
// a time stamp (a quote still makes it a value).
bool starts_record(const Tokens& tokens, bool bracket_alone) {
    const std::string_view text = tokens.text();
    std::size_t at = 0;
    bool bracketed = false, marked = false;
    while (tokens.is(tokens.index(at), '[')) {
        const std::size_t close = prefix_close(tokens, at);
        if (close == std::string_view::npos || close == at + 1) break;
        const std::string_view inside = text.substr(at + 1, close - at - 1);
        const bool stamped = starts_with_time_stamp(inside);
        bool value = false;
        for (std::size_t i = at + 1; i < close && !value; i = tokens[tokens.index(i) + 1].start) {
            // A quote after backslashes opens at its own byte.
            const Token& t = tokens.at(i);
            const std::size_t opens = t.kind == Tok::quote ? t.start + t.escapes : i;
            value = stamped ? straight_quote_at(tokens, opens) : starts_value(tokens, opens, false);
        }
        if (value) break;
        bracketed = true;
        marked = marked || stamped || is_level_word(inside);
        at = close + 1;
        if (text.substr(at, 2) == " [") ++at;
    }
    if (bracketed) {
        // Only a time stamp or a level in a bracket, or an engine category
        // after, makes a record: a bracket alone may be a value ([Summer2024]).
        if (!marked && engine_category_end(text, tokens.skip_spaces(at)) == 0) return false;
        if (at == text.size()) return bracket_alone;
        return text[at] == ' ' || text[at] == ':' || is_lower(text[at]) || is_upper(text[at]);
    }
    return engine_category_end(text, 0) != 0 || starts_with_time_stamp(text);
}

// A call-stack frame (at Brackmoor::Net::Relay::Open(), at System.IO.File,
// #3 0x7f...): never the fold of a header or the rest of a value.
bool is_call_stack_frame(const Tokens& tokens, std::size_t start) {
    const std::string_view text = tokens.text();
    const std::size_t first = tokens.index(start);
    if (tokens.is(first, '#')) {
        const Token& number = tokens[first + 1];
        const std::string_view digits = text.substr(number.start, number.end - number.start);
        return number.kind == Tok::label && std::all_of(digits.begin(), digits.end(), is_digit) &&
               text.substr(number.end, 1) == " ";
    }
    const Token& at = tokens[first];
    if (at.kind != Tok::label || text.substr(at.start, at.end - at.start) != "at" || text.substr(at.end, 1) != " " ||
        at.end + 1 >= text.size() || !(is_alnum(text[at.end + 1]) || text[at.end + 1] == '_')) {
        return false;
    }
    // The frame's word runs to the next space character (a tab is inside it).
    for (std::size_t i = tokens.index(at.end + 1); tokens[i].kind != Tok::end; ++i) {
        const Token& t = tokens[i];
        const std::string_view piece = text.substr(t.start, t.end - t.start);
        if (t.kind == Tok::space && piece.find(' ') != std::string_view::npos) break;
        if ((t.kind == Tok::label && piece.find('.') != std::string_view::npos) || tokens.is(i, '(') ||
            (tokens.is(i, ':') && text.substr(t.end, 1) == ":")) {
            return true;
        }
    }
    return false;
}

// A key and a colon at `start`, then white space or the line's end: a
// header's name (Content-Type: x), or with `words` any mapping key (name: x,
// epic games: x, "epic games": x).
bool starts_with_key(const Tokens& tokens, std::size_t start, bool words) {
    LabelForm form{LabelForm::Closing::none, Gap::none};
    form.words = words;
    std::size_t chars = start;
    if (const QuoteMark open = quote_mark(tokens, start); words && open && open.escapes == 0 && open.quote <= 1) {
        form.closing = LabelForm::Closing::matching;
        form.opened = open;
        chars = open.end;
    }
    const LabelToken key = read_label(tokens, chars, form);
    const bool read = form.opened ? key.after > key.end : key.end > chars;
    return read && key.value == key.separator + 1 && tokens.text()[key.separator] == ':' &&
           spaced_at(tokens, key.value);
}

// A dash, then white space or the line's end: an item of a list.
bool starts_list_item(const Tokens& tokens, std::size_t start) {
    const Token& t = tokens.at(start);
    return t.kind == Tok::label && t.end == start + 1 && tokens.text()[start] == '-' && spaced_at(tokens, t.end);
}

// A '#', then white space or the line's end: a comment.
bool starts_comment(const Tokens& tokens, std::size_t start) {
    return tokens.is(tokens.index(start), '#') && spaced_at(tokens, start + 1);
}

// Whether a line ends what the line before left pending: a record of its
// own or a call-stack frame.
bool ends_pending(const Tokens& tokens) {
    return starts_record(tokens) || is_call_stack_frame(tokens, tokens.skip_spaces(0));
}

bool takes_unknown(const Tokens& tokens, Carry& carry) {
    if (!carry.overflow) return false;
    const std::size_t start = tokens.skip_spaces(0);
    if (start == tokens.text().size()) return false;
    const bool plain = start == 0 && !starts_value(tokens, 0, true);
    if (ends_pending(tokens) || carry.unknown_lines >= MAX_CARRIED_LINES ||
        (plain && carry.unknown_plain >= MAX_CARRIED_PLAIN_LINES)) {
        carry.overflow = false;
        carry.unknown_lines = carry.unknown_plain = 0;
        return false;
    }
    ++carry.unknown_lines;
    carry.unknown_plain += plain ? 1 : 0;
    return true;
}

// The start of a line taken by what the previous line left pending, its
// edits added; the carry becomes what remains pending after it. A blank
// line keeps it, except a header's (a blank line ends the headers). A value
// is read by `read`, the reader of a label's own value.
std::size_t take_carried(const Tokens& tokens, Carry& carry, std::vector<Edit>& edits, const CarriedValue& read) {
    const std::string_view text = tokens.text();
    const Carry was = carry;
    const std::size_t start = tokens.skip_spaces(0);
    if (was.kind == Carry::Kind::none) return 0;
    if (start == text.size()) {
        if (was.kind == Carry::Kind::header) carry = {};
        return 0;
    }
    carry = {};
    // A new record or a call-stack frame ends what was pending, and so do
    // enough lines without one (a block scalar by its indentation alone; the
    // items of a list or a mapping count as pretty-printed lines).
    const bool block = was.kind == Carry::Kind::block || was.kind == Carry::Kind::block_start;
    const bool plain = start == 0 && was.kind != Carry::Kind::items && !starts_value(tokens, 0, true);
    if (ends_pending(tokens)) return 0;
    if (!block && (was.lines >= MAX_CARRIED_LINES || (plain && was.plain >= MAX_CARRIED_PLAIN_LINES))) return 0;
    const auto whole_line = [&] {
        edits.push_back({start, text.size(), SECRET});
        return text.size();
    };
    const auto go_on = [&] {
        carry = was;
        ++carry.lines;
        carry.plain += plain ? 1 : 0;
        return whole_line();
    };
    switch (was.kind) {
        case Carry::Kind::value: {
            Nest nest = was.nest;
            const bool item = !nest.open() && starts_list_item(tokens, start);
            // A list or a mapping below the label goes on as deep as it
            // starts (a list may stand at the depth of a label that starts
            // its line, as YAML's do).
            if (!nest.open()) {
                // A comment line leaves the value to come, as a blank line
                // does, for as many lines as a value may be carried.
                if (starts_comment(tokens, start)) {
                    carry = was;
                    ++carry.lines;
                    return 0;
                }
                // A key no deeper than the label is read as a word of its value.
                const bool listed = item && (start > was.indent || was.label_first);
                const bool keyed = !listed && starts_with_key(tokens, start, true) && start > was.indent;
                if (listed || keyed) {
                    carry = {Carry::Kind::items, start, {}, 1};
                    carry.listed = listed;
                    return whole_line();
                }
            }
            // A list item's value is after its dash.
            const std::size_t from = item ? tokens.skip_spaces(start + 1) : start;
            Carry left{Carry::Kind::value, 0, {}, was.lines + 1, was.plain + (plain ? 1 : 0)};
            const ValueEnd value = read(nest.open() ? start : from, nest, left);
            if (value.end == start) return 0;
            edits.push_back({start, value.end, SECRET});
            if (value.open) carry = left;
            return value.end;
        }
        case Carry::Kind::header:
            // A fold is indented; a header listed at the first one's depth is
            // no fold.
            if (start == 0 || (start <= was.indent && starts_with_key(tokens, start, false))) return 0;
            return go_on();
        case Carry::Kind::block_start:
            // The first line sets the indentation of the block (none: one line).
            if (start > 0) carry = {Carry::Kind::block, start};
            return whole_line();
        case Carry::Kind::block:
            if (start < was.indent) return 0;
            return go_on();
        case Carry::Kind::items:
            // At its own depth an item of the same kind, or a comment.
            if (start < was.indent ||
                (start == was.indent && !tokens.is(tokens.index(start), '#') &&
                 (was.listed ? !starts_list_item(tokens, start) : !starts_with_key(tokens, start, true)))) {
                return 0;
            }
            return go_on();
        case Carry::Kind::part:
            if (text.substr(start, 2) == "--") return 0;
            return go_on();
        case Carry::Kind::none: break;
    }
    return 0;
}

// A line that ends with a single backslash (a shell or C continuation).
bool is_continued(std::string_view line) { return line.ends_with('\\') && !line.ends_with("\\\\"); }

// What of a continued line is read before `line`: nothing before a record
// of its own (a bracket alone may be a value: --password \ then [x]); its
// words glued to the line's first one where they make a sensitive label
// (pass\ then word=x), else apart (Games\ then sid=x).
std::string joined_before(std::string joined, const Tokens& line) {
    if (starts_record(line, false)) return {};
    std::size_t tail = joined.size();
    while (tail > 0 && is_label_char(joined[tail - 1])) --tail;
    const std::size_t head = line.label_end(0);
    if (tail < joined.size() && head > 0 &&
        !is_sensitive_label(joined.substr(tail) + std::string(line.text().substr(0, head)))) {
        joined += ' ';
    }
    return joined;
}

// The end of a continued line without the backslash: its last 64 bytes,
// from the start of a word where they hold one; or nothing.
std::string continued_tail(std::string_view line) {
    if (!is_continued(line)) return {};
    const std::string_view head = line.substr(0, line.size() - 1);
    std::size_t start = head.size() > 64 ? head.size() - 64 : 0;
    if (start > 0 && head[start - 1] != ' ' && head[start - 1] != '\t') {
        const std::size_t space = head.find_first_of(" \t", start);
        if (space != std::string_view::npos) start = space + 1;
    }
    while (start < head.size() && (static_cast<unsigned char>(head[start]) & 0xC0) == 0x80) ++start;
    return std::string(head.substr(start));
}


}  // namespace brackmoor::launcher::redaction
