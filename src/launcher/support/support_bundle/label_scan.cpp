#include "launcher/support/support_bundle/label_scan.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "common/text.hpp"
#include "launcher/support/support_bundle/pattern_passes.hpp"

namespace brackmoor::launcher::redaction {

// Whether the pair from token `i` of a header's value is named as a secret:
// a cookie's name is what comes before its first '=', a label alone, with
// white space around it.
bool secret_pair_name(const Tokens& tokens, std::size_t i) {
    const std::string_view text = tokens.text();
    if (tokens[i].kind == Tok::space) ++i;
    const Token& first = tokens[i];
    if (first.label_end == 0) return false;
    std::size_t j = tokens.index(first.label_end);
    if (tokens[j].kind == Tok::space &&
        std::all_of(text.begin() + tokens[j].start, text.begin() + tokens[j].end, [](char c) { return c == ' ' || c == '\t'; })) {
        ++j;
    }
    const Token& after = tokens[j];
    const bool ends = after.kind == Tok::end || tokens.is(j, ';') || tokens.is(j, ',') ||
                      (after.kind == Tok::separator && text[after.start] == '=');
    if (!ends) return false;
    const LabelKind kind = classify_label(text.substr(first.start, first.label_end - first.start), false);
    return kind != LabelKind::none && kind != LabelKind::identity;
}

// The pairs of a line's header values (name=value, up to ';' or ','), read
// once from the first value asked to the line's end: where each starts and
// ends, whether it is named as a secret, where its last long run that does
// not read as words starts, and whether a pair after it is sensitive. A
// header label inside another's value (Cookie: Cookie: x) asks about a part
// of the same pairs, answered from them.
class HeaderPairs {
public:
    // Whether the pairs from `value` on hold a sensitive one.
    bool sensitive_from(const Tokens& tokens, std::size_t value) {
        if (pairs_.empty() || value < pairs_.front().start) read(tokens, value);
        const auto holding = std::upper_bound(pairs_.begin(), pairs_.end(), value,
                                              [](std::size_t at, const Pair& p) { return at < p.start; });
        const std::size_t k = static_cast<std::size_t>(holding - pairs_.begin()) - 1;
        const Pair& pair = pairs_[k];
        if (later_[k]) return true;
        if (value == pair.start) return pair.named || pair.last_run != std::string_view::npos;
        // A part of the pair: its own name, and the runs that start in it
        // (a run cut by its start is read again).
        const std::string_view text = tokens.text();
        if (secret_pair_name(tokens, tokens.from(value))) return true;
        if (!is_run_char(text[value - 1])) return pair.last_run != std::string_view::npos && pair.last_run >= value;
        return last_long_run(text.substr(value, pair.end - value)) != std::string_view::npos;
    }

private:
    void read(const Tokens& tokens, std::size_t value) {
        pairs_.clear();
        std::size_t i = tokens.from(value), pair = value;
        for (;;) {
            const bool named = secret_pair_name(tokens, i);
            while (tokens[i].kind != Tok::end && !tokens.is(i, ';') && !tokens.is(i, ',')) {
                tokens.spend();
                ++i;
            }
            const std::size_t end = tokens[i].start;
            const std::size_t run = last_long_run(tokens.text().substr(pair, end - pair));
            pairs_.push_back({pair, end, named, run == std::string_view::npos ? run : pair + run});
            if (tokens[i].kind == Tok::end) break;
            pair = tokens[i].end;
            ++i;
        }
        later_.assign(pairs_.size(), false);
        for (std::size_t k = pairs_.size() - 1; k > 0; --k) {
            later_[k - 1] = later_[k] || pairs_[k].named || pairs_[k].last_run != std::string_view::npos;
        }
    }

    struct Pair {
        std::size_t start;
        std::size_t end;
        bool named;
        std::size_t last_run;  // npos: none
    };
    std::vector<Pair> pairs_;
    std::vector<bool> later_;
};

// A header whose value (from `value`) is sensitive, so its folded lines are
// too: an authorization, or cookies of which one is named as a secret or
// holds a long run that does not read as words.
bool sensitive_header(const Tokens& tokens, std::string_view label, std::size_t value, HeaderPairs& pairs) {
    return one_of(compact(label), {"authorization", "proxyauthorization"}) || pairs.sensitive_from(tokens, value);
}

// A command-line option that names a secret (-Password x, --client-secret x,
// /token x): dashes before the label, or a slash that starts a word (not a
// request's path after its method).
bool is_option(std::string_view text, std::size_t at, std::string_view label) {
    const std::size_t dashes = label.starts_with("--") ? 2 : label.starts_with("-") ? 1 : 0;
    if (dashes != 0) return label.size() > dashes && (is_lower(label[dashes]) || is_upper(label[dashes]));
    if (at == 0 || text[at - 1] != '/') return false;
    if (at >= 2 && space_at(text, at - 2) == 0 && quote_at(text, at - 2).opens < 0) return false;
    std::size_t word_end = at >= 2 ? at - 2 : 0;
    while (word_end > 0 && space_at(text, word_end - 1) != 0) --word_end;
    std::size_t word = word_end;
    while (word > 0 && is_upper(text[word - 1])) --word;
    return !one_of(text.substr(word, word_end - word), {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"});
}

// curl's -u and --user (and their proxy forms) followed by user:password,
// quoted or not, as the next word, after '=' (-u=user:pw) or, after the
// word curl, glued to -u and -U (-uuser:pw): where the user:password word
// starts and ends, or nothing. A label with its separator is no user name:
// it is read as a label.
struct UserWord {
    std::size_t start;
    std::size_t end;
};
std::optional<UserWord> user_option_word(const Tokens& tokens, std::size_t at, std::size_t end,
                                         std::string_view label, const std::function<bool()>& after_curl) {
    const std::string_view text = tokens.text();
    std::size_t value = end;
    if (is_user_option(label)) {
        value = tokens.separator(end) == 1 && text[end] == '=' ? end + 1 : tokens.skip_spaces(end);
    } else if (label.size() > 2 && (label.starts_with("-u") || label.starts_with("-U")) && label[2] != '-' &&
               tokens.separator(end) == 1 && text[end] == ':' && after_curl()) {
        value = at + 2;
    }
    if (value == end || value >= tokens.size() || tokens.at(value).kind == Tok::space) return std::nullopt;
    const std::size_t value_stop = shell_word_end(tokens, value);
    const std::string_view word = text.substr(value, value_stop - value);
    if (word.find(':') == std::string_view::npos || label_with_separator(tokens, value, LABEL_AS_WORD, value_stop)) {
        return std::nullopt;
    }
    return UserWord{value == at + 2 ? value : end, value_stop};
}

// After the scheme word Basic: white space, then a word in the base64
// alphabet that reads as encoded (a digit, '+', '/', '=' or a capital after
// its first letter), not as prose (Basic settings, Basic Auth).
bool credentials_follow(const Tokens& tokens, std::size_t end) {
    const std::string_view text = tokens.text();
    const std::size_t at = tokens.skip_spaces(end);
    if (at == end) return false;
    std::size_t stop = at;
    while (stop < text.size() && (is_run_char(text[stop]) || text[stop] == '=')) ++stop;
    if (stop - at < 4) return false;
    for (std::size_t i = at; i < stop; ++i) {
        if (!is_lower(text[i]) && !(i == at && is_upper(text[i]))) return true;
    }
    return false;
}

// Content-Disposition: form-data; name="password": the name (quoted or not,
// its quotes escaped or not) after the label `name` that ends at `end`, and
// where it ends, when the text is a form part named after a secret.
std::optional<std::size_t> secret_part_name_end(const Tokens& tokens, std::size_t end,
                                                std::optional<bool>& form_data) {
    const std::string_view text = tokens.text();
    const std::size_t sep = skip_label_gap(tokens, end, Gap::spaces);
    if (tokens.separator(sep) != 1 || text[sep] != '=') return std::nullopt;
    const auto straight_quote_end = [&](std::size_t i) {
        const QuoteMark mark = quote_mark(tokens, i);
        return mark && is_straight_quote(text[mark.end - 1]) ? mark.end : std::size_t{0};
    };
    std::size_t open = tokens.skip_spaces(sep + 1);
    if (const std::size_t quoted = straight_quote_end(open); quoted != 0) open = quoted;
    const std::size_t close = tokens.label_end(open);
    const std::string_view named = text.substr(open, close - open);
    const std::size_t closing = straight_quote_end(close);
    if (!form_data) form_data = holds_form_data(text);
    if (!*form_data || !is_sensitive_label(named) || classify_label(named, false) == LabelKind::identity) {
        return std::nullopt;
    }
    return closing != 0 ? closing : close;
}

// What the label from `at` to `end` is, with the words that make a label of
// a plain one: "api key", Basic before encoded credentials,
// ConvertTo-SecureString.
LabelKind label_kind(const Tokens& tokens, std::size_t at, std::size_t end, Labels which) {
    const std::string_view text = tokens.text();
    const std::string_view label = text.substr(at, end - at);
    const bool in_query = at > 0 && (text[at - 1] == '?' || text[at - 1] == '&');
    const LabelKind kind = classify_label(label, in_query);
    if (kind != LabelKind::none) return kind;
    const std::string folded = compact(label);
    if (folded == "key" && after_api_word(text, at)) return LabelKind::secret;
    if (which == Labels::secrets &&
        (folded == "converttosecurestring" || (folded == "basic" && credentials_follow(tokens, end)))) {
        return LabelKind::bearer;
    }
    return LabelKind::none;
}

// Where the value of the label from `at` to `end` starts: after a quoted
// label's closing quote (escaped or not), the gap and the separator; for a
// scheme word or an option, after white space. None without a separator.
struct ValueStart {
    std::size_t at;
    bool option_word = false;  // an option's next word (--cookie x), setx's value
    QuoteMark word_quote{};    // the quote that opened the label's word, if any
    bool command = false;      // the rest of a command (cmd's set NAME=x y)
    bool block = false;        // a command inside a block ((set NAME=x y))
};

// The quote that opens the word a label stands in, right before the label
// (cmd's set "NAME=x y", docker's -e "NAME=x y", a shell's 'NAME=x y', a
// PowerShell argument '-password=x y'), when the word starts a value or
// follows white space, a bracket, a separator, a comma or an option glued to
// it (docker's -e"NAME=x y").
// Whether the token before token `i` is an option (a word of its own that
// starts with '-') glued to it.
bool after_glued_option(const Tokens& tokens, std::size_t i) {
    if (i < 1) return false;
    const Token& before = tokens[i - 1];
    return before.kind == Tok::label && tokens.text()[before.start] == '-' && (i == 1 || tokens[i - 2].kind == Tok::space);
}

QuoteMark word_quote_before(const Tokens& tokens, std::size_t at) {
    const std::size_t i = tokens.index(at);
    if (i == 0) return {};
    const Token& quote = tokens[i - 1];
    if (quote.kind != Tok::quote || quote.opens < 0 || quote.end != at) return {};
    if (i >= 2) {
        const Token& before = tokens[i - 2];
        if (before.kind != Tok::space && before.kind != Tok::open && before.kind != Tok::separator &&
            !tokens.is(i - 2, ',') && !after_glued_option(tokens, i - 1)) {
            return {};
        }
    }
    return {quote.opens, quote.escapes, quote.end};
}

// The command word `word` (cmd's set or setx) before the label from `at`:
// that word alone, then white space; for setx, its switches may stand
// between (setx /M NAME x, setx -m NAME x). The index of its token, if so.
std::optional<std::size_t> command_word_before(const Tokens& tokens, std::size_t at, std::string_view word) {
    std::size_t i = tokens.index(at);
    if (i < 2 || tokens[i - 1].kind != Tok::space) return std::nullopt;
    const std::string_view text = tokens.text();
    for (int switches = 0; word == "setx" && switches < 4 && i >= 4; ++switches) {
        // A switch: '/' or '-' and one or two letters, a word of its own.
        const Token& letters = tokens[i - 2];
        const bool dashed = letters.kind == Tok::label && text[letters.start] == '-' && letters.end - letters.start <= 3 &&
                            letters.end - letters.start >= 2;
        const bool slashed = letters.kind == Tok::label && letters.end - letters.start <= 2 && tokens.is(i - 3, '/');
        const std::size_t before = dashed ? i - 3 : i - 4;
        if (!(dashed || slashed) || tokens[before].kind != Tok::space ||
            !std::all_of(text.begin() + letters.start + (dashed ? 1 : 0), text.begin() + letters.end,
                         [](char c) { return is_lower(c) || is_upper(c); })) {
            break;
        }
        i = before + 1;
    }
    const Token& t = tokens[i - 2];
    const bool alone = t.kind == Tok::label && t.label_end == t.end && (i == 2 || tokens[i - 3].label_end == 0);
    if (!alone || text::ascii_lower(tokens.text().substr(t.start, t.end - t.start)) != word) return std::nullopt;
    return i - 2;
}

// Whether the word at token `i` (set) stands in a sentence rather than
// starting a command: after a word that comes before a verb in English (to
// set, will set, we set). After anything else (the line's start, '&', '|',
// '(', a prompt, a record's prefix, if's condition, for's do, any other
// word) it is cmd's set.
bool in_prose(const Tokens& tokens, std::size_t i) {
    if (i < 2 || tokens[i - 1].kind != Tok::space || tokens[i - 2].kind != Tok::label) return false;
    std::size_t first = i - 2;
    while (first > 0 && tokens[first - 1].label_end == tokens[i - 2].label_end) --first;
    const std::string word = text::ascii_lower(tokens.text().substr(tokens[first].start, tokens[i - 2].end - tokens[first].start));
    return one_of(word, {"to", "not", "will", "would", "could", "can", "cannot", "should", "must", "may", "might", "shall",
                         "did", "we", "you", "they", "also", "never", "please"});
}

std::optional<ValueStart> value_start(const Tokens& tokens, std::size_t at, std::size_t end, LabelKind kind,
                                      const std::function<bool(std::size_t)>& in_block) {
    const std::string_view text = tokens.text();
    const LabelToken label = read_label(tokens, at, LABEL_IN_TEXT);
    if (label.separated()) {
        // A label with no closing quote of its own inside a quoted word: its
        // value is the rest of that quote.
        const QuoteMark word = label.after == label.end ? word_quote_before(tokens, at) : QuoteMark{};
        std::size_t value = tokens.skip_spaces(label.value);
        // A second separator standing alone between spaces (password: = x)
        // is none of the value.
        if (const std::size_t second = tokens.separator(value);
            value > label.value && second != 0 && tokens.at(value + second).kind == Tok::space) {
            value = tokens.skip_spaces(value + second);
        }
        // cmd's set NAME=x y: to the end of its command, or of the quote
        // that opens it (cmd /c "set NAME=x y && run"), or of its block.
        const std::optional<std::size_t> set =
            !word && label.after == label.separator && text[label.separator] == '=' && value < tokens.size()
                ? command_word_before(tokens, at, "set")
                : std::nullopt;
        if (set && !in_prose(tokens, *set)) {
            const std::size_t set_at = tokens[*set].start;
            return ValueStart{value, false, word_quote_before(tokens, set_at), true, in_block(set_at)};
        }
        return ValueStart{value, false, word};
    }
    if (label.separator == label.after) return std::nullopt;
    // setx NAME value: the next word, as an option's.
    if (label.separator < tokens.size() && command_word_before(tokens, at, "setx")) {
        return ValueStart{label.separator, true};
    }
    if (kind == LabelKind::bearer) return ValueStart{label.value};
    // A header may be given as an option too (--cookie x, -Cookie x). A
    // sensitive label with white space before its separator is no option's
    // value: it is read as a label (--cookie session = x).
    const std::string_view name = text.substr(at, end - at);
    const bool option = (kind == LabelKind::secret || (kind == LabelKind::header && name.starts_with('-'))) &&
                        is_option(text, at, name);
    if (!option || label.separator == tokens.size()) return std::nullopt;
    const LabelToken next = read_label(tokens, label.value, LABEL_IN_TEXT);
    if (next.end > label.value && next.separated() && next.separator > next.after &&
        is_sensitive_label(text.substr(label.value, next.end - label.value))) {
        return std::nullopt;
    }
    return ValueStart{label.value, true};
}

// Whether two carries leave the next line the same.
bool same_carry(const Carry& a, const Carry& b) {
    return a.kind == b.kind && a.indent == b.indent && a.nest.depth == b.nest.depth && a.nest.quote == b.nest.quote &&
           a.nest.escapes == b.nest.escapes && a.listed == b.listed && a.label_first == b.label_first;
}

// `carry` added to `carries` unless it is none, `pending` or one of them;
// when they are full, `overflow` is set instead (the next line is then taken
// whole: a value it cannot follow is never left behind).
void add_carry(std::vector<Carry>& carries, const Carry& carry, const Carry& pending, bool& overflow) {
    if (carry.kind == Carry::Kind::none || same_carry(carry, pending)) return;
    if (std::any_of(carries.begin(), carries.end(), [&](const Carry& c) { return same_carry(c, carry); })) return;
    if (carries.size() >= MAX_OTHER_CARRIES) {
        overflow = true;
        return;
    }
    carries.push_back(carry);
}

// One scan of a line so far: the edits made, what the line leaves to the
// next, whether it is a form part (read when first asked), and what of its
// values was read for more than one label.
struct LineScan {
    const Tokens& tokens;
    Labels which;
    std::vector<Edit> edits;
    Carry pending;
    std::optional<bool> form_data;
    std::optional<std::size_t> curl;  // where the word curl first stands (npos: nowhere)
    ValueChains chains{tokens};
    std::vector<Carry> others{};  // other values left open that a reading dropped for `pending`
    bool overflow = false;        // more values left open than `others` holds

    // `dropped` no longer pending: kept with the other open values, if it is
    // one (the first MAX_OTHER_CARRIES of them; past those, `overflow`).
    void drop(const Carry& dropped) { add_carry(others, dropped, pending, overflow); }
    HeaderPairs header_pairs{};
    CommandReads commands{};
    std::pair<std::size_t, std::size_t> body{std::string_view::npos, 0};  // the last form part's body read
    std::vector<std::uint32_t> open_blocks{};  // '(' still open before each token (read when first asked)

    // Whether a '(' before `at` is still open there.
    bool in_block(std::size_t at) {
        if (open_blocks.empty()) {
            std::uint32_t depth = 0;
            for (std::size_t i = 0;; ++i) {
                open_blocks.push_back(depth);
                if (tokens[i].kind == Tok::end) break;
                if (tokens.is(i, '(')) ++depth;
                if (tokens.is(i, ')') && depth > 0) --depth;
            }
        }
        return open_blocks[tokens.index(at)] > 0;
    }

    // The same line with the closing marks that open a pair of their own
    // (’x’, »x», ”x”) read as closing only, as they were read before they
    // opened; nothing when the line holds none that opens, or this is it.
    std::unique_ptr<LineScan> earlier{};
    LineScan* earlier_reading() {
        if (!earlier) {
            if (const Tokens* closing_only = tokens.closing_only()) {
                earlier.reset(new LineScan{*closing_only, which, {}, {}, std::nullopt, std::nullopt});
            }
        }
        return earlier.get();
    }
    // Whether the line's readings (the closing-only ones' too) spent their budget.
    bool spent() const { return tokens.spent(); }
};

// Where the value from `value` of a label of `kind` ends, and what it leaves
// to the next line (`pending`): a block scalar its lines, a header the rest
// of its line and its folds when its value is sensitive, a secret still open
// or still to come its value.
ValueEnd value_stop(LineScan& scan, ValueStart start, LabelKind kind, std::string_view label) {
    const Tokens& tokens = scan.tokens;
    Carry& pending = scan.pending;
    ValueChains* const chains = &scan.chains;
    const std::size_t value = start.at;
    const bool secret = kind != LabelKind::identity;
    ValueEnd stop{tokens.size()};
    if (const std::size_t indicator = secret ? block_indicator_end(tokens, value) : 0; indicator != 0) {
        if (tokens.skip_spaces(indicator) == tokens.size()) pending = {Carry::Kind::block_start};
    } else if (start.option_word) {
        // An option's value is its next word as a shell reads it (';' and ','
        // included), or what a value reads further (a bracket to its close),
        // after the word's own name= if it has one (--cookie session={...}).
        const LabelToken named = read_label(tokens, value, LABEL_AS_VALUE);
        stop = value_end(tokens, named.end > value && named.separated() ? named.value : value, false, chains);
        if (!stop.open) stop.end = std::max(stop.end, shell_word_end(tokens, value));
    } else if (kind == LabelKind::header) {
        const ValueEnd rest = value == tokens.size() ? ValueEnd{value, true} : value_end(tokens, value, false, chains);
        stop.open = rest.open;
        stop.nest = rest.nest;
        if (sensitive_header(tokens, label, value, scan.header_pairs)) pending = {Carry::Kind::header, tokens.skip_spaces(0)};
    } else if (start.command) {
        // Never sooner than the value as read elsewhere (a word, a quote to
        // its close or left open for the next line): a value written with an
        // unescaped '&' stays whole, and one left open keeps its carry.
        stop = value_end(tokens, value, kind == LabelKind::query_secret, chains);
        stop.end = std::max(stop.end, command_end(tokens, value, start.word_quote, start.block, &scan.commands));
    } else if (start.word_quote && !quote_mark(tokens, value)) {
        // To the close of the word's quote (kept), or with text glued to it
        // through that.
        Nest nest{0, start.word_quote.quote, start.word_quote.escapes};
        const std::size_t end = nested_end(tokens, value, nest);
        if (nest.open()) {
            // Never closed: the rest of the line; the next line only where
            // the value itself goes on there (a scheme, an open bracket), not
            // for a quote in prose before a label.
            stop = value_end(tokens, value, kind == LabelKind::query_secret, chains);
            if (!stop.open) stop = {tokens.size()};
        } else {
            const std::size_t glued = glued_end(tokens, end, kind == LabelKind::query_secret);
            stop = {glued > end ? glued : tokens[tokens.index(end) - 1].start};
            // A quote glued to an option (docker's -e"NAME=x") ends the value
            // no sooner than where it ends read without that quote, as it
            // was read before such a quote opened the word.
            if (after_glued_option(tokens, tokens.index(start.word_quote.end - 1))) {
                const ValueEnd plain = value_end(tokens, value, kind == LabelKind::query_secret, chains);
                if (plain.end > stop.end || plain.open) stop = plain;
            }
        }
    } else {
        stop = value_end(tokens, value, kind == LabelKind::query_secret, chains);
    }
    if (secret && (stop.open || value == tokens.size())) {
        const std::size_t first = tokens.skip_spaces(0), label_at = static_cast<std::size_t>(label.data() - tokens.text().data());
        const Token& opening = tokens.at(first);
        pending = {Carry::Kind::value, first, stop.nest};
        pending.label_first = label_at == first || (opening.kind == Tok::quote && opening.end == label_at);
    }
    return stop;
}

// An edit after those made; one that starts inside the last (a label inside
// a value taken before, its own value running further) widens it.
void add_edit(std::vector<Edit>& edits, Edit edit) {
    if (!edits.empty() && edit.start < edits.back().end) {
        edits.back().end = std::max(edits.back().end, edit.end);
        return;
    }
    edits.push_back(std::move(edit));
}

// Where the first word curl (or curl.exe) of a line starts, or npos.
std::size_t curl_word_at(const Tokens& tokens) {
    const std::string_view text = tokens.text();
    for (std::size_t i = 0; tokens[i].kind != Tok::end; ++i) {
        const Token& t = tokens[i];
        if (t.label_end == 0 || (i > 0 && tokens[i - 1].label_end != 0)) continue;
        const std::string word = text::ascii_lower(text.substr(t.start, std::min<std::size_t>(t.label_end - t.start, 9)));
        if (word == "curl" || word == "curl.exe") return t.start;
    }
    return std::string_view::npos;
}

// The forms a secret scan reads before a label's own value: a form part
// named after a secret loses its body (to the next boundary), curl's user
// option its user:password word. Where the scan goes on, or nothing.
std::optional<std::size_t> take_secret_form(LineScan& scan, std::size_t at, std::size_t end) {
    const Tokens& tokens = scan.tokens;
    const std::string_view label = tokens.text().substr(at, end - at);
    if (compact(label) == "name") {
        if (const auto name_end = secret_part_name_end(tokens, end, scan.form_data)) {
            // A body ends at the first boundary after it, so one read before
            // from no later place ends where this one does.
            const bool read = scan.body.first <= *name_end && *name_end <= scan.body.second;
            const std::size_t body_end = read ? scan.body.second : part_body_end(tokens.text(), *name_end);
            scan.body = {*name_end, body_end};
            if (tokens.skip_spaces(*name_end) < body_end) {
                add_edit(scan.edits, {*name_end, body_end, " <redacted-secret> "});
            }
            if (body_end == tokens.size()) scan.pending = {Carry::Kind::part};
            return body_end;
        }
    }
    const auto after_curl = [&] {
        if (!scan.curl) scan.curl = curl_word_at(tokens);
        return *scan.curl < at;
    };
    std::optional<UserWord> user = user_option_word(tokens, at, end, label, after_curl);
    // No sooner than with the closing marks read as closing only.
    if (LineScan* earlier = scan.earlier_reading()) {
        const std::optional<UserWord> before = user_option_word(earlier->tokens, at, end, label, after_curl);
        if (before && (!user || before->end > user->end)) user = before;
    }
    if (user) {
        add_edit(scan.edits, {user->start, user->end, "=<redacted-secret>"});
        return user->end;
    }
    return std::nullopt;
}

// A source file and a line number (session.cpp:140, net.h:12:3): no label
// and its value, whatever words the file's name holds.
bool is_file_and_line(std::string_view text, std::size_t at, std::size_t end) {
    const std::string_view name = text.substr(at, end - at);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    if (!one_of(name.substr(dot + 1), {"c", "cc", "cpp", "cxx", "h", "hh", "hpp", "hxx", "inl", "ipp", "m", "mm", "cs",
                                       "java", "kt", "py", "js", "ts", "rs", "go", "swift", "lua"})) {
        return false;
    }
    std::size_t digits = end + 1;
    while (digits < text.size() && is_digit(text[digits])) ++digits;
    return end < text.size() && text[end] == ':' && digits > end + 1 &&
           (digits == text.size() || space_at(text, digits) != 0 || std::string_view("),:;").find(text[digits]) != std::string_view::npos);
}

// The value of the label from `at` to `end` as `scan` reads it: where it
// starts and ends; what it leaves to the next line in the scan's pending.
struct ValueRead {
    std::size_t start;
    ValueEnd stop;
};
std::optional<ValueRead> read_value(LineScan& scan, std::size_t at, std::size_t end, LabelKind kind) {
    const Tokens& tokens = scan.tokens;
    const std::string_view text = tokens.text(), label = text.substr(at, end - at);
    std::optional<ValueStart> value = value_start(tokens, at, end, kind, [&](std::size_t set) { return scan.in_block(set); });
    if (!value) return std::nullopt;
    // An engine category read as a label: its value is after the record's
    // level; the labels in it are read for values of their own too.
    if (kind != LabelKind::identity && is_engine_category(text, at, end)) value->at = past_level(tokens, value->at);
    return ValueRead{value->at, value_stop(scan, *value, kind, label)};
}

// A value as `read` reads it in the scan's reading of the line and, where
// the line holds closing marks that open a pair of their own (’x’, »x»,
// ”x”), in the reading with them closing only, as they were read before
// they opened: the later end wins, and a value left open by either keeps
// what that reading leaves to the next line (the other's open value is kept
// among the others). The one reader of a value, on its label's line or
// carried to the next, so no rule stands in one and not the other.
template <typename Read>
std::optional<ValueRead> read_both_ways(LineScan& scan, Read&& read) {
    const Carry kept = std::exchange(scan.pending, Carry{});
    std::optional<ValueRead> value = read(scan);
    if (LineScan* earlier = scan.earlier_reading()) {
        earlier->pending = {};
        const std::optional<ValueRead> before = read(*earlier);
        if (before && (!value || before->stop.end > value->stop.end || (before->stop.open && !value->stop.open))) {
            value = before;
            if (earlier->pending.kind != Carry::Kind::none) scan.drop(std::exchange(scan.pending, earlier->pending));
        } else {
            scan.drop(earlier->pending);
        }
    }
    if (scan.pending.kind == Carry::Kind::none) {
        scan.pending = kept;
    } else {
        scan.drop(kept);
    }
    return value;
}

// The value of the label from `at` to `end` (`inside` a value taken before),
// when the scan takes its kind:
// its edit made; where the scan goes on (the label's end when there is no
// value, or nothing to take).
std::size_t take_value(LineScan& scan, std::size_t at, std::size_t end, bool inside) {
    const Tokens& tokens = scan.tokens;
    const std::string_view text = tokens.text();
    const LabelKind kind = label_kind(tokens, at, end, scan.which);
    // An identity label inside a secret's value is read by the secret scan
    // (the identity scan never sees it): its value widens the secret's.
    const bool other = (kind == LabelKind::identity) != (scan.which == Labels::identities);
    if (kind == LabelKind::none || (other && !(inside && scan.which == Labels::secrets))) return end;
    if (is_file_and_line(text, at, end)) return end;
    const std::optional<ValueRead> value =
        read_both_ways(scan, [&](LineScan& reading) { return read_value(reading, at, end, kind); });
    if (!value || value->stop.end == value->start) return end;
    add_edit(scan.edits, {end, value->stop.end, kind != LabelKind::identity ? "=<redacted-secret>" : "=<redacted-identity>"});
    return value->stop.end;
}

bool is_local_part_char(char c) {
    return is_alnum(c) || std::string_view(".!#$%&'*+/=?^_`{|}~-").find(c) != std::string_view::npos;
}

// A label at `at` glued after a '+' in the name of an e-mail address
// (bob+token=x@example.com) is a part of the address, no label. The address
// is matched in the text as written (the decoded line is no UTF-8).
bool in_sub_address(const Decoded& decoded, std::size_t at) {
    const std::string_view text = decoded.text();
    if (at < 2 || text[at - 1] != '+' || !is_label_char(text[at - 2])) return false;
    std::size_t start = at - 1;
    while (start > 0 && at - start < 256 && is_local_part_char(text[start - 1])) --start;
    // The name ends at its '@' within 256 characters, or there is no address.
    std::size_t sign = at;
    while (sign < text.size() && sign - start < 256 && is_local_part_char(text[sign])) ++sign;
    if (sign == text.size() || text[sign] != '@') return false;
    const std::size_t end = email_end_at(decoded.source, decoded.source_at(start));
    return end != std::string_view::npos && end > decoded.source_at(at);
}

// One scan over label, separator ('=', ':', '=>' or ':=') and value, inside
// and outside quotes and escapes, escaped characters read as themselves. A
// sensitive label keeps its name and loses its whole value; a header label
// or a block scalar its whole remaining line; an identity label its value as
// an identity; a form part named after a secret its body. One scan takes
// either the secret labels or the identity labels; the secret scan follows
// `carry` from line to line. The line is read once into tokens and the scan
// moves forward over them; the labels inside a value taken before are read
// too, and what their values share with the values read before (a chain of
// values, a bare word, a bracket, a command, a header's pairs, a form part's
// body) is kept for the scan, and every quote's close is looked up in a table
// the line reads once; so the shapes measured (BM_RedactLabelChain,
// BM_RepeatedPieceLogTail, BM_WorstLineSearch) cost time in proportion to a
// line's length. That alone holds only for the shapes thought of: what
// bounds every line is the work budget of its tokens (Tokens::spend), a
// fixed multiple of its length shared by all its readings (the carries', the
// closing-only marks'). A reading that finds it spent takes the rest of its
// line whole, and the lines after it as long as an open value would take
// them (takes_unknown).

// What one reading of a line with a carry (or none) makes: its edits, what
// it leaves pending, and another value left open that it dropped.
struct LineRead {
    std::vector<Edit> edits;
    Carry pending;
    std::vector<Carry> others;
    bool overflow = false;  // more values left open than carried, or the budget spent
};

LineRead read_line(const Tokens& tokens, const Decoded& decoded, Labels which, Carry* carry) {
    LineScan scan{tokens, which, {}, {}, std::nullopt, std::nullopt};
    // The labels in what the previous line's value takes of this one are
    // read as those inside any value taken before. A value carried is read
    // as a label's value is, both ways.
    if (carry != nullptr) {
        const CarriedValue carried = [&](std::size_t from, Nest nest, Carry& left) {
            const std::optional<ValueRead> value = read_both_ways(scan, [&](LineScan& reading) -> std::optional<ValueRead> {
                // A pair opened by a closing mark is none where such marks only close.
                if (!reading.tokens.marks_open() && nest.quote >= CLOSING_MARK_PAIRS) return std::nullopt;
                Nest inside = nest;
                ValueEnd stop = nest.open() ? ValueEnd{nested_end(reading.tokens, from, inside, &reading.chains)}
                                            : value_end(reading.tokens, from, false, &reading.chains);
                if (nest.open()) stop = {stop.end, inside.open(), inside};
                if (stop.open) {
                    reading.pending = left;
                    reading.pending.nest = stop.nest;
                }
                return ValueRead{from, stop};
            });
            left = std::exchange(scan.pending, Carry{});
            return value ? value->stop : ValueEnd{from};
        };
        take_carried(tokens, *carry, scan.edits, carried);
        scan.pending = *carry;
    }
    const RecordCategory category = record_category(tokens);
    for (std::size_t i = 0; tokens[i].kind != Tok::end;) {
        // Past its budget the reading stops and takes the rest of the line
        // whole, and the lines after it as an open value would: what it
        // would have left open there is not known.
        if (scan.spent()) {
            add_edit(scan.edits, {tokens[i].start, tokens.size(), SECRET});
            scan.overflow = true;
            break;
        }
        tokens.spend();
        const Token& t = tokens[i];
        // A label starts where a run of label characters does.
        if (t.label_end == 0 || (i > 0 && tokens[i - 1].label_end != 0)) {
            ++i;
            continue;
        }
        const std::size_t at = t.start, end = t.label_end;
        // A label run may take a prefix's bracket with it ([  0]LogLogin:).
        if ((!category.label && at <= category.at && category.at < end) || in_sub_address(decoded, at)) {
            i = tokens.from(end);
            continue;
        }
        // A label inside a value taken before is read too: where its own
        // value runs further (to the next line too, a value taken to the
        // line's end not), the edit widens to its end and what it leaves to
        // the next line is its; else it changes nothing. Each label's value
        // is read once.
        const bool inside = !scan.edits.empty() && at < scan.edits.back().end;
        const std::size_t edits = scan.edits.size(), enclosing = inside ? scan.edits.back().end : 0;
        std::optional<Carry> before;
        if (inside) before = scan.pending;
        const std::optional<std::size_t> form = which == Labels::secrets ? take_secret_form(scan, at, end) : std::nullopt;
        const std::size_t next = form ? *form : take_value(scan, at, end, inside);
        if (inside && scan.edits.back().end == enclosing &&
            (before->kind != Carry::Kind::none || scan.pending.kind == Carry::Kind::none)) {
            scan.drop(std::exchange(scan.pending, *std::move(before)));
        } else if (inside && !same_carry(*before, scan.pending)) {
            scan.drop(*before);
        }
        // On from the start of the value this label took, to read the labels
        // in it; past what it read else.
        i = tokens.from(inside ? end : scan.edits.size() > edits ? scan.edits.back().start : next);
    }
    return {std::move(scan.edits), std::move(scan.pending), std::move(scan.others), scan.overflow};
}

// A line that ends with cmd's caret, the line break it escapes joining the
// next line to it (an odd number of carets).
bool ends_with_caret(std::string_view line) {
    std::size_t carets = 0;
    while (carets < line.size() && line[line.size() - 1 - carets] == '^') ++carets;
    return carets % 2 == 1;
}

// Two lists of edits in order as one: where they overlap, the text of both.
std::vector<Edit> union_of(const std::vector<Edit>& a, const std::vector<Edit>& b) {
    std::vector<Edit> all;
    all.reserve(a.size() + b.size());
    std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(all),
               [](const Edit& x, const Edit& y) { return x.start < y.start; });
    std::vector<Edit> out;
    for (Edit& edit : all) {
        if (!out.empty() && edit.start < out.back().end) {
            out.back().end = std::max(out.back().end, edit.end);
        } else {
            out.push_back(std::move(edit));
        }
    }
    return out;
}

std::string redact_labelled(std::string_view line, Labels which, Carry* carry) {
    // The end of a line continued by a backslash is read before this one; only
    // this line is written. A log line's own continuation is read as the
    // line's end: its value, if any, is on the next line.
    std::string joined;
    if (carry != nullptr) joined = std::exchange(carry->joined, {});
    if (!joined.empty()) joined = joined_before(joined, Tokens(line));
    const std::string with_joined = joined.empty() ? std::string() : joined + std::string(line);
    const std::string_view source = joined.empty() ? line : std::string_view(with_joined);
    const bool continued = carry != nullptr && is_continued(line);
    const Decoded decoded = decode_escapes(continued ? source.substr(0, source.size() - 1) : source, true);
    const Tokens tokens(decoded.text());
    // A line after several values left open is read after each: it loses
    // what any reading takes, and leaves what each leaves.
    const std::shared_ptr<const std::vector<Carry>> others =
        carry != nullptr ? std::exchange(carry->others, nullptr) : nullptr;
    // More values were left open before this line than were carried, or a
    // line before spent its budget: the line is taken whole, as long as an
    // open value would take it (not a record of its own).
    const bool whole = carry != nullptr && takes_unknown(tokens, *carry);
    Carry unknown{};
    if (carry != nullptr) {
        unknown.overflow = std::exchange(carry->overflow, false);
        unknown.unknown_lines = carry->unknown_lines;
        unknown.unknown_plain = carry->unknown_plain;
    }
    LineRead read = read_line(tokens, decoded, which, carry);
    if (others) {
        std::vector<Carry> left;
        for (Carry other : *others) {
            LineRead second = read_line(tokens, decoded, which, &other);
            read.edits = union_of(read.edits, second.edits);
            read.overflow = read.overflow || second.overflow;
            add_carry(left, second.pending, read.pending, read.overflow);
            for (const Carry& c : second.others) add_carry(left, c, read.pending, read.overflow);
        }
        for (const Carry& c : read.others) add_carry(left, c, read.pending, read.overflow);
        read.others = std::move(left);
    }
    if (whole) read.edits = union_of(read.edits, {{tokens.skip_spaces(0), tokens.size(), SECRET}});
    // A secret's value that runs to a continuation goes on with the next
    // line's first value (password=Sum\ then mer; cmd's set PASSWORD=Sum^
    // then mer, a caret at the end of a line joining the next): beside what
    // the line leaves open, if anything.
    const bool value_continued = which == Labels::secrets && !read.edits.empty() &&
                                 read.edits.back().end == tokens.size() && (continued || ends_with_caret(line));
    if (value_continued) add_carry(read.others, {Carry::Kind::value, tokens.skip_spaces(0)}, read.pending, read.overflow);
    if (read.pending.kind == Carry::Kind::none && !read.others.empty()) {
        read.pending = read.others.front();
        read.others.erase(read.others.begin());
    }
    if (carry != nullptr) {
        *carry = read.pending;
        if (!read.others.empty()) carry->others = std::make_shared<const std::vector<Carry>>(std::move(read.others));
        // What this line left unknown starts its count again; what lines
        // before left goes on.
        if (read.overflow) {
            carry->overflow = true;
        } else if (unknown.overflow) {
            carry->overflow = true;
            carry->unknown_lines = unknown.unknown_lines;
            carry->unknown_plain = unknown.unknown_plain;
        }
        // Else the end of a continued line is read before the next one.
        if (read.pending.kind == Carry::Kind::none) carry->joined = continued_tail(line);
    }
    return apply_edits(source, decoded, read.edits, joined.size());
}


}  // namespace brackmoor::launcher::redaction
