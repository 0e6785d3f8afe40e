// A diagnostic line as the redaction's scans read it: its escapes decoded
// (with a map back onto the text as written), and the decoded line read once,
// front to back, into tokens. The character classes, the quotes and the
// separators that every scan shares are here, so that each is read one way.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::launcher::redaction {

inline constexpr const char* SECRET = "<redacted-secret>";

constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(char c) { return is_lower(c) || is_upper(c) || is_digit(c); }
constexpr char lower_ascii(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// The base64, base64url and hex alphabets together.
constexpr bool is_run_char(char c) { return is_alnum(c) || c == '+' || c == '/' || c == '_' || c == '-'; }

constexpr bool is_label_char(char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.' || c == '[' || c == ']'; }

// ---- Escapes read as their characters -------------------------------------------

// A line as the label and run scans read it: the escapes of the ASCII
// characters that a label, a separator or a token is made of stand for those
// characters (JSON's \u002B and \/, after any number of backslashes; C's \x3D
// and \u{3D}; URL encoding's %3D, and %253D encoded twice; HTML's &amp;,
// &#61; and &#x3D;). An escaped quote stands for a quote too (a JSON
// fragment in a query, JSON quoted inside a JSON text or in HTML), one of
// its own for each spelling (ENCODED_DOUBLE...), so that a quote closes only
// where it is spelt as it was opened. Other
// quotes, backslashes, white space and the characters that end a value stay
// as written, so a value ends where it ends in the text. For the label scan
// a single backslash before a line break joins the lines (a shell or C
// continuation). What the scans replace is mapped back onto the text as
// written.
struct Decoded {
    std::string_view source;
    std::string decoded;            // empty with `from` when the source holds no escape
    std::vector<std::size_t> from;  // where each character starts in the source, then its size
    std::string_view text() const { return from.empty() ? source : std::string_view(decoded); }
    std::size_t source_at(std::size_t at) const { return from.empty() ? at : from[at]; }
};

// The escaped quotes, as the decoded text holds them: bytes that valid UTF-8
// never holds, one for each spelling (%22, %2522, %27, %2527; \u0022 with
// \x22 and \u{22}, and its single quote; &quot; with &#34; and &#x22;, and
// &#39; with &apos;).
constexpr char ENCODED_DOUBLE = '\xF8', ENCODED_DOUBLE_TWICE = '\xF9', ENCODED_SINGLE = '\xFA',
               ENCODED_SINGLE_TWICE = '\xFB', ESCAPED_DOUBLE = '\xFC', ENTITY_DOUBLE = '\xFD', ESCAPED_SINGLE = '\xFE',
               ENTITY_SINGLE = '\xFF';

bool is_straight_quote(char c);

// The value of a hex digit, or -1.
int hex_digit(char c);

// One forward step per source byte; nothing is copied for a line without
// escapes. `join_lines`: a line continuation stands for nothing.
Decoded decode_escapes(std::string_view source, bool join_lines = false);

// A span of the decoded line and what takes its place.
struct Edit {
    std::size_t start;
    std::size_t end;
    std::string with;
};

// The source from `from` on with the edits (in order, none overlapping)
// made; an edit that ends before `from` is left out.
std::string apply_edits(std::string_view source, const Decoded& decoded, const std::vector<Edit>& edits,
                        std::size_t from = 0);

// ---- White space, quotes and separators -------------------------------------

// The byte length of the white-space character at `at`, or 0.
std::size_t space_at(std::string_view text, std::size_t at);

// The quote written at `at`: the one of QUOTES it opens (or -1), those it
// closes, and its length (0 for none).
struct QuoteAt {
    int opens = -1;
    std::uint32_t closes = 0;
    std::size_t length = 0;
};
// `marks_open`: the closing marks that open a pair of their own (”x”, ’x’,
// »x») open it; else they only close.
QuoteAt quote_at(std::string_view text, std::size_t at, bool marks_open = true);
// The quotes from this one on are opened by a mark that closes another pair
// (”x”, ’x’, »x»): read as closing only, there are none such.
constexpr int CLOSING_MARK_PAIRS = 15;

// The length of the separator at `at` ('=>', ':=', '=' or ':'), or 0.
std::size_t separator_at(std::string_view text, std::size_t at);

// ---- A line as tokens -------------------------------------------------------

// What one token of a line is. Label characters are letters, digits, '_',
// '-' and '.'; '[' and ']' are brackets that a label may hold too.
enum class Tok : std::uint8_t { space, label, open, close, quote, backslashes, separator, punct, other, end };

// One token: where it lies in the decoded line; for a quote, which quote it
// opens and closes and the backslashes before it (part of the token); for a
// label character, where the run of label characters it is in ends.
struct Token {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t label_end = 0;  // 0: no label character
    std::uint32_t escapes = 0;
    std::uint32_t closes = 0;
    std::int8_t opens = -1;
    Tok kind = Tok::end;
};

// A line read once, front to back, into tokens; every position maps to the
// token that holds it, so a rule can start from any place it is given.
// `marks_open` as for quote_at.
class Tokens {
public:
    explicit Tokens(std::string_view text, bool marks_open = true)
        : text_(text), marks_open_(marks_open), scratch_(take_scratch()) {
        tokens_.clear();
        index_.resize(text.size() + 1);
        for (std::size_t at = 0; at < text.size();) {
            Token t = next(at);
            for (std::size_t i = t.start; i < t.end; ++i) index_[i] = static_cast<std::uint32_t>(tokens_.size());
            at = t.end;
            tokens_.push_back(t);
        }
        index_[text.size()] = static_cast<std::uint32_t>(tokens_.size());
        tokens_.push_back({static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(text.size())});
        // A run of label characters, '[' and ']' included, ends once for all its tokens.
        std::uint32_t run_end = 0;
        for (std::size_t i = tokens_.size(); i-- > 0;) {
            Token& t = tokens_[i];
            if (!label_piece(t)) {
                run_end = 0;
                continue;
            }
            if (run_end == 0) run_end = t.end;
            t.label_end = run_end;
        }
    }

    std::string_view text() const { return text_; }
    bool marks_open() const { return marks_open_; }
    std::size_t size() const { return text_.size(); }
    const Token& operator[](std::size_t i) const { return tokens_[i]; }
    // The index of the token that holds byte `at` (the line end past it).
    std::size_t index(std::size_t at) const { return index_[std::min(at, text_.size())]; }
    const Token& at(std::size_t at) const { return tokens_[index(at)]; }
    // The index of the first token that starts at or after `at`.
    std::size_t from(std::size_t at) const {
        const std::size_t i = index(at);
        return tokens_[i].start < at ? i + 1 : i;
    }
    // Past the white space at `at`.
    std::size_t skip_spaces(std::size_t at) const {
        const Token& t = this->at(at);
        return t.kind == Tok::space ? t.end : at;
    }
    // The end of the label characters from `at`.
    std::size_t label_end(std::size_t at) const {
        const Token& t = this->at(at);
        return t.label_end != 0 ? t.label_end : at;
    }
    // The length of the separator that starts at `at`, or 0.
    std::size_t separator(std::size_t at) const {
        const Token& t = this->at(at);
        return t.kind == Tok::separator && t.start == at ? t.end - t.start : 0;
    }
    // Whether token `i` is the one character `c`.
    bool is(std::size_t i, char c) const {
        const Token& t = tokens_[i];
        return t.end == t.start + 1 && text_[t.start] == c && t.kind != Tok::label;
    }

    // The end of the quote `quote` that opened after `escapes` backslashes,
    // from token `i` (a plain straight quote written twice is no close), or
    // npos; with a `limit`, npos too when the close ends past it (a quote
    // written twice whose first ends at the limit closes there). Every quote
    // token's closes are found in one pass over the line, the first time one
    // is asked from afar, and each answer is then looked up: however often
    // the line's readings ask, the line is read once for them.
    std::size_t close_from(std::size_t i, int quote, std::size_t escapes,
                           std::size_t limit = std::string_view::npos) const;

    // The same line with the closing marks that open a pair of their own
    // (’x’, »x», ”x”) read as closing only, as they were read before they
    // opened; nothing when the line holds none that opens, or this is it.
    // Made once for all the readings of the line; its readings spend this
    // line's budget.
    const Tokens* closing_only() const;

    // The work the line's readings may spend: WORK_PER_BYTE steps for each
    // byte of the line (and 64 bytes' worth more), whatever its text. Each
    // loop over the line's tokens spends a step per token; a reading that
    // finds the budget spent stops and takes the rest of the line whole.
    static constexpr std::size_t WORK_PER_BYTE = 48;
    void spend(std::size_t steps = 1) const { (budget_ != nullptr ? budget_->work_ : work_) += steps; }
    bool spent() const { return work() > WORK_PER_BYTE * (text_.size() + 64); }
    std::size_t work() const { return budget_ != nullptr ? budget_->work_ : work_; }

private:
    // A token of label characters, '[' and ']' included.
    bool label_piece(const Token& t) const {
        return t.kind == Tok::label || ((t.kind == Tok::open || t.kind == Tok::close) && is_label_char(text_[t.start]));
    }

    // What an ASCII character starts, looked up instead of tested against
    // each class. White space is that of text::is_whitespace (tab to
    // carriage return, the separators 0x1C to 0x1F, space).
    enum class Ascii : std::uint8_t { other, space, backslash, quote, open, close, label, separator, punct };
    static constexpr std::array<Ascii, 128> ASCII = [] {
        std::array<Ascii, 128> t{};
        for (std::size_t c = 0; c < 128; ++c) {
            const char ch = static_cast<char>(c);
            if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) t[c] = Ascii::space;
            else if (ch == '\\') t[c] = Ascii::backslash;
            else if (ch == '"' || ch == '\'' || ch == '`') t[c] = Ascii::quote;
            else if (ch == '{' || ch == '[' || ch == '(') t[c] = Ascii::open;
            else if (ch == '}' || ch == ']' || ch == ')') t[c] = Ascii::close;
            else if (is_alnum(ch) || ch == '_' || ch == '-' || ch == '.') t[c] = Ascii::label;
            else if (ch == '=' || ch == ':') t[c] = Ascii::separator;
            else if (ch == ',' || ch == ';' || ch == '&' || ch == '#' || ch == '?') t[c] = Ascii::punct;
        }
        return t;
    }();
    static Ascii ascii(unsigned char c) { return ASCII[c]; }

    // The length of the white-space character at `at`, or 0.
    std::size_t space_length(std::size_t at) const {
        const unsigned char c = static_cast<unsigned char>(text_[at]);
        return c < 0x80 ? (ascii(c) == Ascii::space ? 1 : 0) : space_at(text_, at);
    }

    // The token that starts at `at`.
    Token next(std::size_t at) const {
        const auto make = [&](Tok kind, std::size_t end) {
            return Token{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(end), 0, 0, 0, -1, kind};
        };
        const std::string_view text = text_;
        const unsigned char c = static_cast<unsigned char>(text[at]);
        const Ascii kind = c < 0x80 ? ascii(c) : Ascii::other;
        if (std::size_t n = space_length(at); n != 0) {
            std::size_t end = at;
            do end += n;
            while (end < text.size() && (n = space_length(end)) != 0);
            return make(Tok::space, end);
        }
        std::size_t run = at;
        while (run < text.size() && text[run] == '\\') ++run;
        const unsigned char quoted = run < text.size() ? static_cast<unsigned char>(text[run]) : 0;
        if (const QuoteAt q = quoted >= 0x80 || ascii(quoted) == Ascii::quote ? quote_at(text, run, marks_open_) : QuoteAt{};
            q.length != 0) {
            Token t = make(Tok::quote, run + q.length);
            t.escapes = static_cast<std::uint32_t>(run - at);
            t.opens = static_cast<std::int8_t>(q.opens);
            t.closes = q.closes;
            return t;
        }
        switch (kind) {
            case Ascii::backslash: return make(Tok::backslashes, run);
            case Ascii::open: return make(Tok::open, at + 1);
            case Ascii::close: return make(Tok::close, at + 1);
            case Ascii::label: {
                std::size_t end = at + 1;
                while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80 &&
                       ascii(static_cast<unsigned char>(text[end])) == Ascii::label) {
                    ++end;
                }
                return make(Tok::label, end);
            }
            case Ascii::separator: return make(Tok::separator, at + separator_at(text, at));
            case Ascii::punct: return make(Tok::punct, at + 1);
            default: break;
        }
        // Anything else, up to the next character that is a token of its own.
        std::size_t end = at;
        do {
            ++end;
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        } while (end < text.size() && plain_other(end));
        return make(Tok::other, end);
    }

    // A character that is no token of its own: it goes on the token before.
    bool plain_other(std::size_t at) const {
        const unsigned char c = static_cast<unsigned char>(text_[at]);
        if (c < 0x80) return ascii(c) == Ascii::other;
        return quote_at(text_, at, marks_open_).length == 0 && space_at(text_, at) == 0;
    }

    // The tokens and the index of a line live in buffers kept by the thread
    // and reused line after line (one line's tokens at a time); a second
    // line read while one is held gets buffers of its own. Why: a log tail
    // reads each of its lines into tokens up to three times (the carry, then
    // the secret and the identity scans), and a line after a continuation up
    // to twice more (its start, before the carry and the secret scans), each
    // time two vectors of up to 4,097 entries; kept, a line costs no
    // allocation once the thread has read one as long. Per thread, because
    // redaction is called from any thread and holds no shared state.
    struct Scratch {
        std::vector<Token> tokens;
        std::vector<std::uint32_t> index;
        bool held = false;
    };
    // The thread's buffers, unless a line holds them already.
    static Scratch* take_scratch() {
        thread_local Scratch kept;
        if (kept.held) return nullptr;
        kept.held = true;
        return &kept;
    }

public:
    ~Tokens() {
        if (scratch_ != nullptr) scratch_->held = false;
    }
    Tokens(const Tokens&) = delete;
    Tokens& operator=(const Tokens&) = delete;

private:
    std::string_view text_;
    bool marks_open_;
    Scratch* scratch_;
    Scratch own_{};
    // The closes of each (quote, backslashes) pair: the tokens that close
    // it, in order, and the end each one stands for once a straight quote
    // written twice is skipped (npos: none).
    struct Closes {
        std::uint64_t key;
        std::vector<std::uint32_t> tokens;
        std::vector<std::size_t> ends;
    };
    mutable std::vector<Closes> closes_{};
    mutable bool closes_read_ = false;
    mutable std::unique_ptr<Tokens> closing_only_{};
    mutable bool closing_only_read_ = false;
    mutable std::size_t work_ = 0;
    const Tokens* budget_ = nullptr;  // the line whose budget this reading of it spends, if another
    std::vector<Token>& tokens_ = scratch_ != nullptr ? scratch_->tokens : own_.tokens;
    std::vector<std::uint32_t>& index_ = scratch_ != nullptr ? scratch_->index : own_.index;
};


// ---- What a line's start holds ---------------------------------------------

// A quote of one character that opens at `at` (straight, as written or
// escaped, or a backtick), wherever its token starts: a quote after
// backslashes counts at its own byte.
bool straight_quote_at(const Tokens& tokens, std::size_t at);

// What starts a value rather than prose at `at` (a pretty-printed value's
// lines, a bracket that is no log prefix): a quote that opens, a bracket or
// a comma. Typographic quotes count only where asked: a log prefix may hold
// them ([“Forest”]), and reading such a line as the rest of a value would
// read its labels less well.
bool starts_value(const Tokens& tokens, std::size_t at, bool typographic);

// White space or the line's end at `at`.
bool spaced_at(const Tokens& tokens, std::size_t at);

// The first ']' after the '[' at `at`, within 64 bytes of it, or npos: a
// bracketed log prefix is no longer.
std::size_t prefix_close(const Tokens& tokens, std::size_t at);

}  // namespace brackmoor::launcher::redaction
