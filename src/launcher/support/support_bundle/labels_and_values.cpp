#include "launcher/support/support_bundle/labels_and_values.hpp"

#include <algorithm>
#include <vector>

#include "common/text.hpp"

namespace brackmoor::launcher::redaction {

// One piece of a label, lower case, without '_' and '-'.
std::string compact(std::string_view piece) {
    std::string out;
    for (const char c : piece) {
        if (c != '_' && c != '-') out += lower_ascii(c);
    }
    return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(),
                       [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}
bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return text.ends_with(p); });
}
bool one_of(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return text == p; });
}

// The closed, case-blind list of sensitive labels. A label is cut into
// pieces at '.', '[' and ']' (user[password], config.api.key); each piece is
// compared without '_' and '-' (api_key, api-key, apikey alike).
LabelKind classify_label(std::string_view label, bool in_query) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at <= label.size();) {
        const std::size_t end = std::min(label.find_first_of(".[]", at), label.size());
        if (end > at) pieces.push_back(compact(label.substr(at, end - at)));
        at = end + 1;
    }
    if (pieces.empty()) return LabelKind::none;
    const std::string& last = pieces.back();
    if (pieces.size() == 1 && one_of(last, {"authorization", "proxyauthorization", "cookie", "setcookie"})) {
        return LabelKind::header;
    }
    if (pieces.size() == 1 && last == "bearer") return LabelKind::bearer;
    for (const std::string& piece : pieces) {
        if (contains_any(piece, {"token", "secret", "passw", "passphrase", "apikey", "privatekey", "credential",
                                 "signature", "session", "cookie", "authorization", "bearer", "ticket"}) ||
            ends_with_any(piece, {"pwd", "salt", "hash", "accesskey", "secretkey", "signingkey", "authkey",
                                  "encryptionkey", "masterkey", "clientkey"}) ||
            one_of(piece, {"pass", "sid", "jwt", "otp"})) {
            return LabelKind::secret;
        }
    }
    if (in_query && one_of(last, {"key", "auth", "code", "sig", "hmac", "mac"})) return LabelKind::query_secret;
    if (ends_with_any(last, {"user", "username", "userid", "account", "accountname", "accountid", "player",
                             "playername", "playerid", "persona", "email", "login", "displayname", "steamid"})) {
        return LabelKind::identity;
    }
    return LabelKind::none;
}

bool is_sensitive_label(std::string_view label) {
    return !label.empty() && std::all_of(label.begin(), label.end(), is_label_char) &&
           classify_label(label, false) != LabelKind::none;
}

// "api key" written as two words: the key is an API key.
bool after_api_word(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    if (end == at || end < 3) return false;
    const std::string word = compact(text.substr(end - 3, 3));
    return word == "api" && (end == 3 || !is_label_char(text[end - 4]));
}

bool is_user_option(std::string_view label) { return one_of(label, {"-u", "-U", "--user", "--proxy-user"}); }

QuoteMark quote_mark(const Tokens& tokens, std::size_t at) {
    const Token& t = tokens.at(at);
    if (t.start != at || t.kind != Tok::quote || t.opens < 0) return {-1, 0, at};
    return {t.opens, t.escapes, t.end};
}

// Whether quote token `t` closes the quote `quote` that opened after
// `escapes` backslashes: as many backslashes before it (an even number for a
// plain quote).
bool closes(const Token& t, int quote, std::size_t escapes) {
    return t.kind == Tok::quote && (t.closes & (1u << quote)) != 0 &&
           (escapes == 0 ? t.escapes % 2 == 0 : t.escapes == escapes);
}

// Whether quote token `t` closes a text quoted outside one whose quotes
// take `inside` backslashes: fewer of them, or an even number (escaped
// backslashes before a plain quote). Never for `inside` 0.
bool closes_outside(const Token& t, std::size_t inside) {
    return inside != 0 && t.escapes != inside && (t.escapes < inside || t.escapes % 2 == 0);
}

// The end of the quote `quote` that opened after `escapes` backslashes, from
// token `i` (a plain straight quote written twice is no close), or npos when
// the line, or the text up to `limit`, ends first.
std::size_t quote_close(const Tokens& tokens, std::size_t i, int quote, std::size_t escapes, std::size_t limit) {
    // A close within a few tokens is read; one farther away, within a limit
    // or not, is looked up in the table of the line's closes, read once for
    // the line (a reading that asks from each of many quotes would else read
    // up to the limit from each).
    const std::size_t near = i + 16;
    for (; tokens[i].kind != Tok::end && tokens[i].end <= limit; ++i) {
        if (i >= near) return tokens.close_from(i, quote, escapes, limit);
        tokens.spend();
        const Token& t = tokens[i];
        if (!closes(t, quote, escapes)) continue;
        // A straight quote written twice stands for itself ('it''s').
        if (quote <= 1 && t.escapes == 0 && t.end < limit && tokens.is(i + 1, tokens.text()[t.start])) {
            ++i;
            continue;
        }
        return t.end;
    }
    return std::string_view::npos;
}

// The end of a value inside `nest`, from `at`: the close of its quote and of
// every bracket opened (quotes inside skipped), or the end of the line with
// `nest` where the line left it.
std::size_t nested_end(const Tokens& tokens, std::size_t at, Nest& nest, ValueChains* chains) {
    // A bracket reads the same from its opening as when a reading passed it.
    const std::size_t first = tokens.index(at);
    if (chains != nullptr && first > 0 && nest.depth == 1 && nest.quote < 0 && tokens[first - 1].kind == Tok::open &&
        tokens[first - 1].end == at) {
        if (const auto* known = chains->bracket(first - 1)) {
            nest = known->second;
            return known->first;
        }
    }
    std::vector<std::pair<std::size_t, std::size_t>> opened;  // a bracket's token, and the depth before it
    for (std::size_t i = tokens.from(at); tokens[i].kind != Tok::end; ++i) {
        tokens.spend();
        const Token& t = tokens[i];
        if (nest.quote >= 0) {
            const std::size_t end = quote_close(tokens, i, nest.quote, nest.escapes);
            if (end == std::string_view::npos) break;
            nest.quote = -1;
            if (nest.depth == 0) return end;
            i = tokens.index(end) - 1;
            continue;
        }
        if (t.kind == Tok::quote && t.opens >= 0) {
            nest.quote = t.opens;
            nest.escapes = t.escapes;
        }
        if (t.kind == Tok::open) {
            if (chains != nullptr) opened.emplace_back(i, nest.depth);
            ++nest.depth;
        }
        if (t.kind == Tok::close) {
            if (chains != nullptr && !opened.empty()) {
                chains->remember_bracket(opened.back().first, t.end, Nest{});
                opened.pop_back();
            }
            if (--nest.depth == 0) return t.end;
        }
    }
    for (const auto& [i, before] : opened) {
        chains->remember_bracket(i, tokens.size(), Nest{nest.depth - before, nest.quote, nest.escapes});
    }
    return tokens.size();
}

// The quote or bracket that opens token `i`, if any; where its inside starts.
std::optional<std::pair<Nest, std::size_t>> nest_opening(const Tokens& tokens, std::size_t i) {
    const Token& t = tokens[i];
    if (t.kind == Tok::quote && t.opens >= 0) return std::pair{Nest{0, t.opens, t.escapes}, std::size_t{t.end}};
    if (t.kind == Tok::open) return std::pair{Nest{1}, std::size_t{t.end}};
    return std::nullopt;
}

// A bare word: up to white space, ',' or ';' (or for a query, '&' and '#').
// Outside a query, a quote or a bracket that opens the word or follows '&' or
// ':' in it (&"passphrase":"x y", {"a": 1}) is read to its close first;
// `nest` tells whether the line ended before it.
std::size_t bare_end(const Tokens& tokens, std::size_t at, bool query, Nest* nest, ValueChains* chains) {
    const std::size_t first = tokens.from(at);
    for (std::size_t i = first;;) {
        tokens.spend();
        const Token& t = tokens[i];
        if (t.kind == Tok::end || t.kind == Tok::space || tokens.is(i, ',') || tokens.is(i, ';') ||
            (query && (tokens.is(i, '&') || tokens.is(i, '#')))) {
            return std::max<std::size_t>(t.start, at);
        }
        if (nest != nullptr && (t.start == at || (i > first && (tokens.is(i - 1, '&') || tokens.is(i - 1, ':'))))) {
            if (const auto opening = nest_opening(tokens, i)) {
                *nest = opening->first;
                const std::size_t end = nested_end(tokens, opening->second, *nest, chains);
                if (nest->open()) return tokens.size();
                i = tokens.index(end);
                continue;
            }
        }
        ++i;
    }
}

bool caret_escaped(std::string_view text, std::size_t at);

// The longest quoted piece of a word read as a shell reads it.
constexpr std::size_t MAX_QUOTED_PIECE = 256;

// The end of a word as a shell reads it (user:"correct horse"): to white
// space that no single backslash escapes, a quote read to its close when
// that comes within 256 bytes. A quote after backslashes is tried as opened
// after as many of them, then two fewer each time (an escaped quote in a
// JSON text quoted again); one left over escapes the quote, as a shell reads
// it ('it'\''s').
std::size_t shell_word_end(const Tokens& tokens, std::size_t at, WordStops stops, std::size_t inside) {
    const std::string_view text = tokens.text();
    std::size_t i = tokens.from(at);
    for (; tokens[i].kind != Tok::end; ++i) {
        tokens.spend();
        const Token& t = tokens[i];
        if (t.kind == Tok::quote && closes_outside(t, inside)) break;
        if (t.kind == Tok::space) {
            // hunter:Summer2024\ Winter: the space after one backslash is the
            // word's; and after cmd's caret (setx PASSWORD Summer^ Winter).
            const bool escaped = i > 0 && text[t.start] == ' ' &&
                                 ((tokens[i - 1].kind == Tok::backslashes && (tokens[i - 1].end - tokens[i - 1].start) % 2 == 1) ||
                                  (text[t.start - 1] == '^' && caret_escaped(text, t.start)));
            if (!escaped) break;
            if (t.end > t.start + 1) return t.start + 1;
            continue;
        }
        if (stops != WordStops::spaces &&
            (t.kind == Tok::close || tokens.is(i, ',') || tokens.is(i, ';') ||
             (stops == WordStops::query_values && (tokens.is(i, '&') || tokens.is(i, '#'))))) {
            break;
        }
        // Glued text never takes a label of its own with it: a sensitive one
        // with its separator or as an option ('x'--cookie y), curl's user
        // option ('a b'user[password]=x), or a player's name ("x"player Hunter42).
        if (stops != WordStops::spaces && t.label_end != 0 && (i == 0 || tokens[i - 1].label_end == 0)) {
            const std::string_view label = text.substr(t.start, t.label_end - t.start);
            const std::string folded = text::ascii_lower(label.substr(0, 11));
            const bool sensitive = classify_label(label, false) != LabelKind::none;
            if (is_user_option(label) || one_of(folded, {"player", "playername", "playerid"}) ||
                (sensitive && (label.starts_with('-') || read_label(tokens, t.start, LABEL_IN_TEXT).separated()))) {
                break;
            }
        }
        if (t.kind == Tok::quote && t.opens >= 0) {
            const std::size_t limit = std::min<std::size_t>(tokens.size(), t.end + MAX_QUOTED_PIECE);
            std::size_t close = std::string_view::npos;
            for (std::size_t before = t.escapes;; before -= 2) {
                close = quote_close(tokens, i + 1, t.opens, before, limit);
                if (close != std::string_view::npos || before < 2) break;
            }
            if (close != std::string_view::npos) i = tokens.index(close) - 1;
        }
    }
    return std::max<std::size_t>(tokens[i].start, at);
}

// An encoded character that ends a value (%7D, %2C, %20, and encoded twice
// %257D): glued to an encoded closing quote, the value ends before it.
bool encoded_stop_at(std::string_view text, std::size_t at) {
    if (at >= text.size() || text[at] != '%') return false;
    const auto decoded = [&](std::size_t hex) {
        if (hex + 2 > text.size() || hex_digit(text[hex]) < 0 || hex_digit(text[hex + 1]) < 0) return -1;
        return hex_digit(text[hex]) * 16 + hex_digit(text[hex + 1]);
    };
    int c = decoded(at + 1);
    if (c == '%') c = decoded(at + 3);
    return c >= 0 && std::string_view("}]),; ").find(static_cast<char>(c)) != std::string_view::npos;
}

// The end of a quoted value that closed at `end` with the text glued to its
// closing quote (password="abc"def, "Summer"2024, 'it'\''s x',
// password=\"abc\"def): one word with it, as a shell reads it, whatever
// spelling of the quote closed it. A value whose quote was escaped stands in
// a quoted text (JSON quoted again), so the glued text ends where that text
// does ({"cmd":"token=\"a\"bc"}).
std::size_t glued_end(const Tokens& tokens, std::size_t end, bool query) {
    const std::size_t i = tokens.index(end);
    if (i == 0 || tokens[i - 1].kind != Tok::quote) return end;
    const Token& next = tokens[i];
    // '#' inside a word is the word's, as a shell reads it (no comment).
    const bool glued = next.kind == Tok::label || (next.kind == Tok::other && !encoded_stop_at(tokens.text(), end)) ||
                       next.kind == Tok::backslashes || (next.kind == Tok::quote && next.opens >= 0) ||
                       (!query && tokens.is(i, '#'));
    return glued ? shell_word_end(tokens, end, query ? WordStops::query_values : WordStops::values, tokens[i - 1].escapes)
                 : end;
}

// Whether the character at `at` is escaped by cmd's caret (^&, ^|, ^)): an
// odd number of carets before it.
bool caret_escaped(std::string_view text, std::size_t at) {
    std::size_t carets = 0;
    while (carets < at && text[at - carets - 1] == '^') ++carets;
    return carets % 2 == 1;
}

// The end of cmd's set's value from `at`: the rest of its command, up to
// '&' or '|' that no caret escapes (cmd's ^& and ^| are the value's), the
// close of the quote `opened` that opens the command (cmd /c "set NAME=x y
// && run") or, in a block, the ')' that closes it ((set NAME=x y)); a piece
// quoted at a word's start or after '=' read to its close. White space
// before the end is none of it. The command reads the same from every token
// it passes but a quote, so `reads` keeps its end for each.
std::size_t command_end(const Tokens& tokens, std::size_t at, QuoteMark opened, bool block, CommandReads* reads) {
    const std::string_view text = tokens.text();
    if (reads != nullptr && (reads->opened.quote != opened.quote || reads->opened.escapes != opened.escapes ||
                             reads->block != block || reads->ends.empty())) {
        *reads = {opened, block, std::vector<std::uint32_t>(tokens.index(tokens.size()) + 1, 0)};
    }
    std::vector<std::size_t> passed;
    std::size_t end = at;
    for (std::size_t i = tokens.from(at); tokens[i].kind != Tok::end; ++i) {
        tokens.spend();
        const Token& t = tokens[i];
        if (reads != nullptr && t.kind != Tok::quote) {
            if (const std::uint32_t known = reads->ends[i]; known != 0) {
                if (known > 1) end = known - 2;
                break;
            }
            passed.push_back(i);
        }
        if (t.kind == Tok::quote && t.opens >= 0 && (t.start == at || tokens[i - 1].kind == Tok::space ||
                                                     tokens[i - 1].kind == Tok::separator)) {
            if (const std::size_t close = quote_close(tokens, i + 1, t.opens, t.escapes); close != std::string_view::npos) {
                end = close;
                i = tokens.index(close) - 1;
                continue;
            }
        }
        if (opened && closes(t, opened.quote, opened.escapes)) break;
        const bool ends = tokens.is(i, '&') || text[t.start] == '|' || (block && tokens.is(i, ')'));
        if (ends && !caret_escaped(text, t.start)) break;
        if (t.kind != Tok::space) end = t.end;
    }
    for (const std::size_t i : passed) reads->ends[i] = end > tokens[i].start ? static_cast<std::uint32_t>(end + 2) : 1;
    return end;
}

bool is_scheme_word(std::string_view word) {
    // None has more than nine letters: a longer word is not read to its end.
    std::size_t letters = 0;
    for (const char c : word) {
        if (c != '_' && c != '-' && ++letters > 9) return false;
    }
    const std::string folded = compact(word);
    return one_of(folded, {"bearer", "basic", "digest", "negotiate", "token", "mac", "hoba", "ntlm"});
}

// The end of the gap from `at`.
std::size_t skip_label_gap(const Tokens& tokens, std::size_t at, Gap gap) {
    if (gap == Gap::none) return at;
    for (;;) {
        at = tokens.skip_spaces(at);
        const Token& t = tokens.at(at);
        if (gap != Gap::escaped_breaks || t.kind != Tok::backslashes || t.start != at || t.end >= tokens.size()) return at;
        const char escaped = tokens.text()[t.end];
        if (escaped != 'n' && escaped != 'r' && escaped != 't') return at;
        at = t.end + 1;
    }
}

// The label whose characters start at `start`, read in `form`: the one
// place where a label, its closing quote, its gap and its separator are
// read.
LabelToken read_label(const Tokens& tokens, std::size_t start, const LabelForm& form) {
    std::size_t end = tokens.label_end(start);
    std::size_t after = end;
    if (form.words && form.opened) {
        // A quoted key of words: to the first quote that closes its own.
        std::size_t i = tokens.from(start);
        while (tokens[i].kind != Tok::end &&
               (tokens[i].kind != Tok::quote || (tokens[i].closes & (1u << form.opened.quote)) == 0)) {
            tokens.spend();
            ++i;
        }
        if (tokens[i].kind == Tok::end) return {start, start, start, start, start};
        end = tokens[i].start;
        after = tokens[i].end;
    } else if (form.words) {
        // Words of label characters with spaces between them.
        for (std::size_t i = tokens.index(end); end > start && tokens[i].kind == Tok::space; i = tokens.index(end)) {
            tokens.spend();
            const Token& gap = tokens[i];
            const std::string_view spaces = tokens.text().substr(gap.start, gap.end - gap.start);
            if (spaces.find_first_not_of(' ') != std::string_view::npos || tokens[i + 1].label_end == 0) break;
            end = tokens[i + 1].label_end;
        }
        after = end;
    } else if (const Token& t = tokens.at(end); t.start == end && t.kind == Tok::quote && t.closes != 0 &&
                                                (form.closing == LabelForm::Closing::any ||
                                                 (form.closing == LabelForm::Closing::matching &&
                                                  closes(t, form.opened.quote, form.opened.escapes) &&
                                                  t.escapes == form.opened.escapes))) {
        after = t.end;
    }
    const std::size_t separator = skip_label_gap(tokens, after, form.gap);
    std::size_t length = tokens.separator(separator);
    // A scope between two identifiers (Session::Tick, Foo::~Foo) is no separator.
    const std::string_view text = tokens.text();
    if (length == 1 && separator == end && text.substr(separator, 2) == "::" && separator + 2 < text.size() &&
        (is_alnum(text[separator + 2]) || text[separator + 2] == '_' || text[separator + 2] == '~')) {
        length = 0;
    }
    return {start, end, after, separator, separator + length};
}

// A sensitive label with its separator at `at`, quoted or not (access_token:,
// "password":, \"token\":), read in `form`: where its value starts, or
// nothing. In a word (up to `word_end`) the separator ends the word; a
// quoted value is a label only when its own quote closes right after it.
std::optional<std::size_t> label_with_separator(const Tokens& tokens, std::size_t at, LabelForm form,
                                                std::optional<std::size_t> word_end) {
    const QuoteMark open = quote_mark(tokens, at);
    if (open && form.closing == LabelForm::Closing::none) return std::nullopt;
    if (open && form.closing == LabelForm::Closing::matching) form.opened = open;
    const std::size_t chars = open ? open.end : at;
    const LabelToken label = read_label(tokens, chars, form);
    // A quoted label needs its closing quote, unless it is the whole word
    // ("Authorization: x); a bare one in a word is the whole word.
    const bool whole_word = word_end && label.value == *word_end;
    if ((open && form.closing != LabelForm::Closing::none) ? label.after == label.end && !whole_word
                                                           : word_end && !whole_word) {
        return std::nullopt;
    }
    if (!label.separated() || (word_end && label.value > *word_end)) return std::nullopt;
    if (!is_sensitive_label(tokens.text().substr(chars, label.end - chars))) return std::nullopt;
    return label.value;
}

// One value from `at`: a quoted text to its closing quote (escapes
// skipped), an object or a list to its closing bracket, else a bare word.
// `leads` when the value is an authentication scheme (Bearer x) or itself a
// label with its separator (access_token: x, "password": x), so the value
// that follows is the label's too.
struct ValueToken {
    ValueEnd stop;
    bool leads = false;
};

ValueToken value_token(const Tokens& tokens, std::size_t at, bool query, ValueChains* chains) {
    Nest nest;
    if (const QuoteMark mark = quote_mark(tokens, at)) {
        nest = {0, mark.quote, mark.escapes};
        const std::size_t end = nested_end(tokens, mark.end, nest);
        if (nest.open()) return {{tokens.size(), true, nest}};
        const LabelForm quoted{LabelForm::Closing::matching, Gap::spaces, mark};
        const auto label = query ? std::nullopt : label_with_separator(tokens, at, quoted, std::nullopt);
        return label ? ValueToken{{*label}, true} : ValueToken{{glued_end(tokens, end, query)}};
    }
    const std::optional<std::size_t> known = chains != nullptr ? chains->bare_word(tokens, at, query) : std::nullopt;
    const std::size_t end = known ? *known : bare_end(tokens, at, query, query ? nullptr : &nest, chains);
    if (nest.open()) return {{tokens.size(), true, nest}};
    if (chains != nullptr && !known) chains->remember_bare_word(tokens, at, end, query);
    if (end == at) return {{at}};
    const std::string_view word = tokens.text().substr(at, end - at);
    return {{end}, !query && (is_scheme_word(word) || label_with_separator(tokens, at, LABEL_AS_VALUE, end))};
}

const ValueEnd* ValueChains::known(std::size_t at, bool query) const {
    const std::vector<std::uint32_t>& slots = slots_[query ? 1 : 0];
    return at < slots.size() && slots[at] != 0 ? &ends_[slots[at] - 1] : nullptr;
}

// A bare word read without a quote or a bracket opening in it (at its start
// or after '&' or ':') ends at its first stop, wherever in it a reading
// starts that opens none either.
std::optional<std::size_t> ValueChains::bare_word(const Tokens& tokens, std::size_t at, bool query) const {
    const BareWord& word = words_[query ? 1 : 0];
    if (at < word.start || at > word.end || tokens.at(at).start != at || nest_opening(tokens, tokens.index(at))) {
        return std::nullopt;
    }
    return word.end;
}

void ValueChains::remember_bare_word(const Tokens& tokens, std::size_t at, std::size_t end, bool query) {
    const std::size_t first = tokens.from(at);
    for (std::size_t i = first; tokens[i].start < end; ++i) {
        tokens.spend();
        const bool checked = i == first || tokens.is(i - 1, '&') || tokens.is(i - 1, ':');
        if (!query && checked && nest_opening(tokens, i)) return;
    }
    words_[query ? 1 : 0] = {at, end};
}

const std::pair<std::size_t, Nest>* ValueChains::bracket(std::size_t i) const {
    return i < bracket_slots_.size() && bracket_slots_[i] != 0 ? &brackets_[bracket_slots_[i] - 1] : nullptr;
}

void ValueChains::remember_bracket(std::size_t i, std::size_t end, Nest nest) {
    if (bracket_slots_.empty()) bracket_slots_.resize(size_ + 1);
    if (bracket_slots_[i] != 0) return;
    brackets_.emplace_back(end, nest);
    bracket_slots_[i] = static_cast<std::uint32_t>(brackets_.size());
}

void ValueChains::remember(const std::vector<std::size_t>& passed, bool query, const ValueEnd& end) {
    std::vector<std::uint32_t>& slots = slots_[query ? 1 : 0];
    if (slots.empty()) slots.resize(size_ + 1);
    ends_.push_back(end);
    for (const std::size_t at : passed) slots[at] = static_cast<std::uint32_t>(ends_.size());
}

// The end of the value that starts at `at`, with the values after a scheme
// or a label of its own, up to a ',' or a ';' between them. The chain reads
// the same from every place it passes, so `chains` keeps its end for each.
ValueEnd value_end(const Tokens& tokens, std::size_t at, bool query, ValueChains* chains) {
    std::vector<std::size_t> passed;
    ValueEnd result{};
    for (;;) {
        tokens.spend();
        if (chains != nullptr) {
            if (const ValueEnd* known = chains->known(at, query)) {
                result = *known;
                break;
            }
            passed.push_back(at);
        }
        const ValueToken value = value_token(tokens, at, query, chains);
        if (!value.leads) {
            result = value.stop;
            break;
        }
        const std::size_t end = value.stop.end;
        const std::size_t next = tokens.skip_spaces(end);
        const std::size_t i = tokens.index(next);
        if (next >= tokens.size() || tokens.is(i, ',') || tokens.is(i, ';')) {
            result = {end, next >= tokens.size()};
            break;
        }
        at = next;
    }
    if (chains != nullptr) chains->remember(passed, query, result);
    return result;
}

// The end of a YAML block scalar's indicator (|, >, |-, >+, |2) as a whole
// word at `at`, or 0: the value is on the lines below. Looks at no more than
// the indicator and the character after it.
std::size_t block_indicator_end(const Tokens& tokens, std::size_t at) {
    const std::string_view text = tokens.text();
    if (at >= text.size() || (text[at] != '|' && text[at] != '>')) return 0;
    std::size_t end = at + 1;
    while (end < text.size() && end - at < 3 && (text[end] == '+' || text[end] == '-' || (text[end] >= '1' && text[end] <= '9'))) {
        ++end;
    }
    return bare_end(tokens, end, false) == end ? end : 0;
}

// The end of a form part's body that starts at `at`: the next boundary
// ("--" at the start of a word or after an escaped line break), or the end
// of the text.
std::size_t part_body_end(std::string_view text, std::size_t at) {
    for (std::size_t i = at; i + 1 < text.size(); ++i) {
        if (text[i] != '-' || text[i + 1] != '-') continue;
        const bool after_space = i == 0 || (static_cast<unsigned char>(text[i - 1]) < 0x80 &&
                                            text::is_whitespace(static_cast<unsigned char>(text[i - 1])));
        const bool after_escape = i >= 2 && text[i - 2] == '\\' && (text[i - 1] == 'n' || text[i - 1] == 'r');
        if (after_space || after_escape) return i;
    }
    return text.size();
}

bool holds_form_data(std::string_view text) {
    constexpr std::string_view FORM_DATA = "form-data";
    return std::search(text.begin(), text.end(), FORM_DATA.begin(), FORM_DATA.end(),
                       [](char a, char b) { return lower_ascii(a) == b; }) != text.end();
}


}  // namespace brackmoor::launcher::redaction
