#include "launcher/support/support_bundle/line_tokens.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace brackmoor::launcher::redaction {

bool is_straight_quote(char c) { return c == '"' || c == '\'' || static_cast<unsigned char>(c) >= 0xF8; }

bool decodable(char c) { return is_run_char(c) || is_label_char(c) || c == '=' || c == ':' || c == '&' || c == '?'; }

int hex_digit(char c) {
    if (is_digit(c)) return c - '0';
    const char l = lower_ascii(c);
    return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

// The character that a number names, when it is decodable (or a quote).
std::optional<char> named_char(long code) {
    if (code < 0 || code >= 0x80) return std::nullopt;
    const char c = static_cast<char>(code);
    return decodable(c) || c == '"' || c == '\'' ? std::optional<char>(c) : std::nullopt;
}

// The character that two hex digits at `at` name, when it is decodable.
std::optional<char> escaped_char(std::string_view text, std::size_t at) {
    if (at + 2 > text.size()) return std::nullopt;
    const int high = hex_digit(text[at]), low = hex_digit(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    return named_char(high * 16 + low);
}

// A number of up to six digits in `base` at `at`, then `close`: the
// character it names and where it ends.
std::optional<std::pair<char, std::size_t>> numbered_char(std::string_view text, std::size_t at, int base,
                                                          char close) {
    long code = 0;
    std::size_t end = at;
    for (int digit; end < text.size() && end - at < 6 && (digit = hex_digit(text[end])) >= 0 && digit < base; ++end) {
        code = code * base + digit;
    }
    if (end == at || end >= text.size() || text[end] != close) return std::nullopt;
    const auto c = named_char(code);
    return c ? std::optional<std::pair<char, std::size_t>>({*c, end + 1}) : std::nullopt;
}

constexpr std::string_view ESCAPE_STARTS = "\\%&";

// The escape at `at` (one of ESCAPE_STARTS): the character it stands for,
// if any, and where it ends. A run of backslashes that escapes nothing ends
// after the run, so it is looked at once.
struct Escape {
    std::optional<char> stands_for;
    std::size_t end;
    bool joins = false;  // a line continuation: stands for nothing
};
// An escaped character; a quote as its spelling's own byte.
std::optional<char> spelled(std::optional<char> decoded, char double_quote, char single_quote) {
    if (decoded == '"') return double_quote;
    if (decoded == '\'') return single_quote;
    return decoded;
}
std::optional<char> url_decoded(std::optional<char> decoded, bool twice) {
    return twice ? spelled(decoded, ENCODED_DOUBLE_TWICE, ENCODED_SINGLE_TWICE)
                 : spelled(decoded, ENCODED_DOUBLE, ENCODED_SINGLE);
}
Escape escape_at(std::string_view source, std::size_t at, bool join_lines) {
    if (source[at] == '%') {
        if (const auto decoded = escaped_char(source, at + 1)) return {url_decoded(decoded, false), at + 3};
        const bool twice = source.substr(at + 1, 2) == "25";
        const auto decoded = twice ? escaped_char(source, at + 3) : std::nullopt;
        return {url_decoded(decoded, true), decoded ? at + 5 : at + 1};
    }
    if (source[at] == '&') {
        if (source.substr(at, 5) == "&amp;") return {'&', at + 5};
        if (source.substr(at, 6) == "&quot;") return {ENTITY_DOUBLE, at + 6};
        if (source.substr(at, 6) == "&apos;") return {ENTITY_SINGLE, at + 6};
        const bool hex = source.substr(at, 3) == "&#x" || source.substr(at, 3) == "&#X";
        if (source.substr(at, 2) == "&#") {
            if (const auto named = numbered_char(source, at + (hex ? 3 : 2), hex ? 16 : 10, ';')) {
                return {spelled(named->first, ENTITY_DOUBLE, ENTITY_SINGLE), named->second};
            }
        }
        return {std::nullopt, at + 1};
    }
    std::size_t run = at;
    while (run < source.size() && source[run] == '\\') ++run;
    if (join_lines && run == at + 1 && run < source.size() && (source[run] == '\n' || source[run] == '\r')) {
        return {std::nullopt, run + (source.substr(run, 2) == "\r\n" ? 2 : 1), true};
    }
    // The same continuation written in a JSON text: an escaped backslash,
    // then an escaped line break (pass\\\nword, pass\\\r\nword).
    if (join_lines && run == at + 3 && run < source.size() && (source[run] == 'n' || source[run] == 'r')) {
        return {std::nullopt, run + (source.substr(run, 3) == "r\\n" ? 3 : 1), true};
    }
    if (run < source.size() && source[run] == '/') return {'/', run + 1};
    if (source.substr(run, 3) == "u00" || source.substr(run, 3) == "U00") {
        if (const auto decoded = escaped_char(source, run + 3)) return {spelled(decoded, ESCAPED_DOUBLE, ESCAPED_SINGLE), run + 5};
    }
    if (source.substr(run, 1) == "x") {
        if (const auto decoded = escaped_char(source, run + 1)) return {spelled(decoded, ESCAPED_DOUBLE, ESCAPED_SINGLE), run + 3};
    }
    if (source.substr(run, 2) == "u{") {
        if (const auto named = numbered_char(source, run + 2, 16, '}')) {
            return {spelled(named->first, ESCAPED_DOUBLE, ESCAPED_SINGLE), named->second};
        }
    }
    return {std::nullopt, run};
}

// One forward step per source byte; nothing is copied for a line without
// escapes.
Decoded decode_escapes(std::string_view source, bool join_lines) {
    Decoded d{source, {}, {}};
    std::size_t at = source.find_first_of(ESCAPE_STARTS);
    while (at != std::string_view::npos) {
        const Escape escape = escape_at(source, at, join_lines);
        if (escape.stands_for || escape.joins) break;
        at = source.find_first_of(ESCAPE_STARTS, escape.end);
    }
    if (at == std::string_view::npos) return d;
    d.decoded.assign(source.substr(0, at));
    d.from.resize(at);
    for (std::size_t i = 0; i < at; ++i) d.from[i] = i;
    while (at < source.size()) {
        const Escape escape = ESCAPE_STARTS.find(source[at]) != std::string_view::npos
                                  ? escape_at(source, at, join_lines)
                                  : Escape{std::nullopt, at + 1};
        if (escape.joins) {
            at = escape.end;
            continue;
        }
        if (escape.stands_for) {
            d.decoded += *escape.stands_for;
            d.from.push_back(at);
            at = escape.end;
            continue;
        }
        for (; at < escape.end; ++at) {
            d.decoded += source[at];
            d.from.push_back(at);
        }
    }
    d.from.push_back(source.size());
    return d;
}

// The source from `from` on with the edits (in order, none overlapping)
// made; an edit that ends before `from` is left out.
std::string apply_edits(std::string_view source, const Decoded& decoded, const std::vector<Edit>& edits,
                        std::size_t from) {
    std::string out;
    out.reserve(source.size() - from);
    std::size_t copied = from;
    for (const Edit& edit : edits) {
        const std::size_t end = decoded.source_at(edit.end);
        if (end <= from) continue;
        const std::size_t start = std::max(decoded.source_at(edit.start), copied);
        out.append(source.substr(copied, start - copied));
        out.append(edit.with);
        copied = end;
    }
    out.append(source.substr(copied));
    return out;
}


// The byte length of the white-space character at `at`, or 0.
std::size_t space_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) return text::is_whitespace(c) ? 1 : 0;
    std::size_t next = at;
    const std::optional<char32_t> cp = utf8::decode(text, next);
    return cp && text::is_whitespace(*cp) ? next - at : 0;
}

// The quotes a value or a label is written in: straight, backticks and
// typographic pairs. A closing one may open a pair of its own („x“; ”x” and
// ’x’ as Swedish and Finnish write them), and » opens a pair that » or «
// closes (Swedish and Finnish »x», Danish »x«). 32 at most: a token's
// `closes` holds one bit for each.
struct Quote {
    std::string_view open;
    std::string_view close;
    std::string_view also_close{};
};
constexpr Quote QUOTES[] = {{"\"", "\""},
                            {"'", "'"},
                            {"`", "`"},
                            {"\xE2\x80\x9C", "\xE2\x80\x9D"},   // “ ”
                            {"\xE2\x80\x98", "\xE2\x80\x99"},   // ‘ ’
                            {"\xE2\x80\x9E", "\xE2\x80\x9C"},   // „ “
                            {"\xC2\xAB", "\xC2\xBB"},           // « »
                            {"\xF8", "\xF8"},                     // %22
                            {"\xF9", "\xF9"},                     // %2522
                            {"\xFA", "\xFA"},                     // %27
                            {"\xFB", "\xFB"},                     // %2527
                            {"\xFC", "\xFC"},                     // \u0022
                            {"\xFD", "\xFD"},                     // &quot;
                            {"\xFE", "\xFE"},                     // \u0027
                            {"\xFF", "\xFF"},                     // &#39;
                            {"\xE2\x80\x9D", "\xE2\x80\x9D"},   // ” ”
                            {"\xE2\x80\x99", "\xE2\x80\x99"},   // ’ ’
                            {"\xC2\xBB", "\xC2\xBB", "\xC2\xAB"}};  // » » and » «
static_assert(std::size(QUOTES) <= 32);
static_assert(CLOSING_MARK_PAIRS + 3 == std::size(QUOTES));

QuoteAt quote_at(std::string_view text, std::size_t at, bool marks_open) {
    QuoteAt q;
    const unsigned char c = at < text.size() ? static_cast<unsigned char>(text[at]) : 0;
    if (c != '"' && c != '\'' && c != '`' && c != 0xE2 && c != 0xC2 && c < 0xF8) return q;
    const auto written = [&](std::string_view quote) {
        return static_cast<unsigned char>(quote[0]) == c && text.substr(at, quote.size()) == quote;
    };
    // Read as closing only, the pairs that such a mark opens are none at
    // all: « closes nothing, as before » opened a pair.
    const std::size_t pairs = marks_open ? std::size(QUOTES) : std::size_t{CLOSING_MARK_PAIRS};
    for (std::size_t i = 0; i < pairs; ++i) {
        if (q.opens < 0 && written(QUOTES[i].open)) {
            q.opens = static_cast<int>(i);
            q.length = QUOTES[i].open.size();
        }
        for (const std::string_view close : {QUOTES[i].close, QUOTES[i].also_close}) {
            if (!close.empty() && written(close)) {
                q.closes |= 1u << i;
                q.length = close.size();
            }
        }
    }
    return q;
}

// The length of the separator at `at` ('=>', ':=', '=' or ':'), or 0.
std::size_t separator_at(std::string_view text, std::size_t at) {
    if (text.substr(at, 2) == "=>" || text.substr(at, 2) == ":=") return 2;
    return at < text.size() && (text[at] == '=' || text[at] == ':') ? 1 : 0;
}


std::size_t Tokens::close_from(std::size_t i, int quote, std::size_t escapes, std::size_t limit) const {
    const auto key_of = [](std::size_t q, std::size_t e) { return (static_cast<std::uint64_t>(e) << 8) | q; };
    if (!closes_read_) {
        closes_read_ = true;
        // A quote opened without backslashes closes at any even number of
        // them; one opened after some only at as many.
        std::vector<std::pair<std::uint64_t, std::uint32_t>> all;
        for (std::size_t j = 0; tokens_[j].kind != Tok::end; ++j) {
            const Token& t = tokens_[j];
            if (t.kind != Tok::quote || t.closes == 0) continue;
            for (std::size_t q = 0; q < 32; ++q) {
                if ((t.closes & (1u << q)) == 0) continue;
                if (t.escapes % 2 == 0) all.emplace_back(key_of(q, 0), static_cast<std::uint32_t>(j));
                if (t.escapes != 0) all.emplace_back(key_of(q, t.escapes), static_cast<std::uint32_t>(j));
            }
        }
        std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [key, j] : all) {
            if (closes_.empty() || closes_.back().key != key) closes_.push_back({key, {}, {}});
            closes_.back().tokens.push_back(j);
        }
        for (Closes& c : closes_) {
            const bool straight = (c.key & 0xFF) <= 1 && (c.key >> 8) == 0;
            c.ends.assign(c.tokens.size(), std::string_view::npos);
            for (std::size_t p = c.tokens.size(); p-- > 0;) {
                const Token& t = tokens_[c.tokens[p]];
                // A straight quote written twice stands for itself ('it''s'):
                // the close is the next one after the pair.
                if (straight && t.escapes == 0 && is(c.tokens[p] + 1, text_[t.start])) {
                    c.ends[p] = p + 2 < c.tokens.size() ? c.ends[p + 2] : std::string_view::npos;
                } else {
                    c.ends[p] = t.end;
                }
            }
        }
    }
    if (quote < 0) return std::string_view::npos;
    const std::uint64_t key = key_of(static_cast<std::size_t>(quote), escapes);
    const auto list = std::lower_bound(closes_.begin(), closes_.end(), key,
                                       [](const Closes& c, std::uint64_t k) { return c.key < k; });
    if (list == closes_.end() || list->key != key) return std::string_view::npos;
    const auto first = std::lower_bound(list->tokens.begin(), list->tokens.end(), static_cast<std::uint32_t>(i));
    if (first == list->tokens.end()) return std::string_view::npos;
    const std::size_t p = static_cast<std::size_t>(first - list->tokens.begin());
    const std::size_t end = list->ends[p];
    if (limit == std::string_view::npos || end <= limit) return end;
    // Past the limit: the quotes written twice from `p` on run past it, and
    // the one of them that ends at the limit closes there, its second unread.
    if (limit == 0 || tokens_[*first].end > limit) return std::string_view::npos;
    const std::uint32_t at_limit = static_cast<std::uint32_t>(index(limit - 1));
    const auto last = std::lower_bound(first, list->tokens.end(), at_limit);
    if (last == list->tokens.end() || *last != at_limit || tokens_[at_limit].end != limit ||
        (last - first) % 2 != 0) {
        return std::string_view::npos;
    }
    return limit;
}

const Tokens* Tokens::closing_only() const {
    if (!marks_open_) return nullptr;
    if (!closing_only_read_) {
        closing_only_read_ = true;
        bool marks = false;
        for (std::size_t i = 0; tokens_[i].kind != Tok::end && !marks; ++i) {
            const Token& t = tokens_[i];
            if (t.kind != Tok::quote) continue;
            const QuoteAt closing = quote_at(text_, t.start + t.escapes, false);
            marks = (t.opens >= 0 && closing.opens < 0) || (t.closes != 0 && closing.closes == 0);
        }
        if (marks) {
            closing_only_ = std::make_unique<Tokens>(text_, false);
            closing_only_->budget_ = this;
        }
    }
    return closing_only_.get();
}

bool straight_quote_at(const Tokens& tokens, std::size_t at) {
    const Token& t = tokens.at(at);
    return t.kind == Tok::quote && t.opens >= 0 && t.start + t.escapes == at && t.end == at + 1;
}

bool starts_value(const Tokens& tokens, std::size_t at, bool typographic) {
    const Token& t = tokens.at(at);
    if (t.kind == Tok::quote) return t.opens >= 0 && t.start + t.escapes == at && (typographic || t.end == at + 1);
    // Brackets and the comma are tokens of one character each.
    return t.start == at && (t.kind == Tok::open || t.kind == Tok::close || tokens.is(tokens.index(at), ','));
}

bool spaced_at(const Tokens& tokens, std::size_t at) { return at >= tokens.size() || tokens.at(at).kind == Tok::space; }

std::size_t prefix_close(const Tokens& tokens, std::size_t at) {
    for (std::size_t i = tokens.index(at) + 1; tokens[i].kind != Tok::end && tokens[i].start <= at + 64; ++i) {
        if (tokens.is(i, ']')) return tokens[i].start;
    }
    return std::string_view::npos;
}


}  // namespace brackmoor::launcher::redaction
