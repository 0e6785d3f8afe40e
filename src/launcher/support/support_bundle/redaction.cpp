#include "launcher/support/support_bundle/redaction.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <utility>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "launcher/support/support_bundle/text_decoding.hpp"

namespace brackmoor::launcher {

namespace {

using Groups = std::vector<std::optional<std::string_view>>;

// One match: its groups, and where it lies in the text.
struct Match {
    Groups groups;
    std::string_view text;
    std::size_t start = 0;
    std::size_t end = 0;
};
using Replacer = std::function<std::string(const Match&)>;

// Bounds the work of one match attempt; a line is at most 4,096 characters.
constexpr std::uint32_t MATCH_LIMIT = 1'000'000;
constexpr std::uint32_t DEPTH_LIMIT = 10'000;

// One compiled pattern (UTF, Unicode properties, JIT where available),
// shared read-only by every thread.
class Pattern {
public:
    Pattern(std::string_view pattern, std::uint32_t options) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset,
                              nullptr);
        if (code_ == nullptr) throw std::logic_error("redaction pattern does not compile");
        pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // the interpreter serves where JIT is unavailable
    }
    ~Pattern() { pcre2_code_free(code_); }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // Where a match that starts at `at` ends (for a pattern compiled
    // anchored), or npos (none, or its limits exhausted).
    std::size_t end_of_match_at(std::string_view text, std::size_t at) const {
        const Matching m(code_);
        const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, 0, m.data, m.context);
        return rc > 0 ? pcre2_get_ovector_pointer(m.data)[1] : std::string_view::npos;
    }

    // Every non-overlapping match, left to right, replaced. A match that
    // exhausts its limits takes the rest of the text with it (as `fallback`),
    // so a hostile line can never keep what a pass should have removed.
    std::string replace(std::string_view text, const Replacer& replacer, std::string_view fallback) const {
        const Matching m(code_);
        std::string out;
        std::size_t at = 0;
        std::size_t copied = 0;
        const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
        while (at <= text.size()) {
            const int rc = pcre2_match(code_, subject, text.size(), at, 0, m.data, m.context);
            if (rc == PCRE2_ERROR_NOMATCH) break;
            if (rc < 0) {
                out.append(text.substr(copied, at - copied));
                out.append(fallback);
                copied = text.size();
                break;
            }
            const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(m.data);
            const std::size_t start = ovector[0], end = ovector[1];
            Match match{{}, text, start, end};
            for (int i = 0; i < rc; ++i) {
                if (ovector[2 * i] == PCRE2_UNSET) match.groups.emplace_back(std::nullopt);
                else match.groups.emplace_back(text.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
            }
            out.append(text.substr(copied, start - copied));
            out.append(replacer(match));
            copied = end;
            if (end == start) {
                // An empty match: step over one whole character.
                std::size_t next = end;
                if (next < text.size()) {
                    do ++next;
                    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80);
                }
                out.append(text.substr(end, next - end));
                copied = next;
                at = next;
                if (end == text.size()) break;
            } else {
                at = end;
            }
        }
        out.append(text.substr(std::min(copied, text.size())));
        return out;
    }

private:
    // The state of one search, with its limits.
    struct Matching {
        explicit Matching(const pcre2_code* code)
            : data(pcre2_match_data_create_from_pattern(code, nullptr)), context(pcre2_match_context_create(nullptr)) {
            if (data == nullptr || context == nullptr) {
                pcre2_match_data_free(data);
                pcre2_match_context_free(context);
                throw std::bad_alloc();
            }
            pcre2_set_match_limit(context, MATCH_LIMIT);
            pcre2_set_depth_limit(context, DEPTH_LIMIT);
        }
        ~Matching() {
            pcre2_match_data_free(data);
            pcre2_match_context_free(context);
        }
        Matching(const Matching&) = delete;
        Matching& operator=(const Matching&) = delete;
        pcre2_match_data* data;
        pcre2_match_context* context;
    };

    pcre2_code* code_ = nullptr;
};

constexpr std::uint32_t PATTERN_OPTIONS = PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK;

Replacer fixed(std::string marker) {
    return [marker = std::move(marker)](const Match&) { return marker; };
}

Replacer group_then(std::size_t group, std::string suffix) {
    return [group, suffix = std::move(suffix)](const Match& m) {
        const Groups& g = m.groups;
        return std::string(g.size() > group && g[group] ? *g[group] : std::string_view()) + suffix;
    };
}

struct Pass {
    Pattern pattern;
    Replacer replacer;
    std::string fallback;
    std::string apply(std::string_view text) const { return pattern.replace(text, replacer, fallback); }
};

constexpr const char* SECRET = "<redacted-secret>";
constexpr std::string_view MARKERS[] = {"<redacted-uri>",    "<redacted-email>", "<redacted-path>", "<redacted-identity>",
                                        "<redacted-secret>", "<redacted-id>",    "<redacted-ip>"};

constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(char c) { return is_lower(c) || is_upper(c) || is_digit(c); }
char lower_ascii(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// One word of a path segment: a vowel in any word of three letters or more,
// and no five consonants in a row (random letters rarely manage both).
bool pronounceable(std::string_view word) {
    const auto vowel = [](char c) { return std::string_view("aeiouyAEIOUY").find(c) != std::string_view::npos; };
    if (word.size() >= 3 && std::none_of(word.begin(), word.end(), vowel)) return false;
    std::size_t consonants = 0;
    for (const char c : word) {
        consonants = vowel(c) ? 0 : consonants + 1;
        if (consonants >= 5) return false;
    }
    return true;
}

// A piece made of words: up to 20 digits; a lower-case word or lower camel case, or
// capitalised words (each capital then two or more lower-case letters), with
// up to four digits after, those words after one of the capitals that mark
// an engine type (FTickFunctionTask, UAnimalManagerComponent, FUObjectArray); an acronym of
// two to four capitals with up to two digits, or a longer upper-case word
// that reads as one; or one letter with up to four digits (x64, v1, the T of
// T_Forest_Ground).
bool word_like_segment(std::string_view segment) {
    if (std::all_of(segment.begin(), segment.end(), is_digit)) return segment.size() <= 20;
    std::size_t letters = 0;
    while (letters < segment.size() && !is_digit(segment[letters])) ++letters;
    const std::string_view head = segment.substr(0, letters), digits = segment.substr(letters);
    if (!std::all_of(digits.begin(), digits.end(), is_digit)) return false;
    if (head.size() == 1) return digits.size() <= 4;
    if (head.size() >= 2 && std::all_of(head.begin(), head.end(), is_upper)) {
        if (head.size() <= 4) return digits.size() <= 2;
        return head.size() <= 16 && digits.size() <= 4 && pronounceable(head);
    }
    if (digits.size() > 4) return false;
    // Words: a leading lower-case run, then capitalised runs.
    std::size_t at = 0;
    const auto engine_type = [&](std::size_t letters) {
        return head.size() >= letters + 2 && std::string_view("FAUTSIE").find(head[0]) != std::string_view::npos &&
               (letters == 1 || head[1] == 'U') && is_upper(head[letters]) && is_lower(head[letters + 1]);
    };
    if (engine_type(2)) at = 2;  // a UObject's own types: FUObjectHashTables
    else if (engine_type(1)) at = 1;
    while (at < head.size()) {
        std::size_t end = at + (is_upper(head[at]) ? 1 : 0);
        while (end < head.size() && is_lower(head[end])) ++end;
        const std::size_t lower = end - at - (is_upper(head[at]) ? 1 : 0);
        if (lower < 2 || !pronounceable(head.substr(at, end - at))) return false;
        at = end;
    }
    return !head.empty();
}

// The one safe form of a long run: text that reads as words, such as a
// relative path, a media type or a snake-case name (Content/Maps/Forest01,
// application/json, brackmoor-veltane-steam-51836027): no '+', every piece
// between '/', '-' and '_' made of words.
bool readable_run(std::string_view run) {
    if (run.find('+') != std::string_view::npos) return false;
    bool any = false;
    for (std::size_t at = 0; at <= run.size();) {
        const std::size_t end = std::min(run.find_first_of("/-_", at), run.size());
        const std::string_view piece = run.substr(at, end - at);
        if (!piece.empty()) {
            if (!word_like_segment(piece)) return false;
            any = true;
        }
        at = end + 1;
    }
    return any;
}

// A GUID's hex groups (8-4-4-4-12, the middle two of three to five digits):
// left for the identifier pass, which names it as such.
bool guid_shaped(std::string_view run) {
    static constexpr std::size_t low[] = {8, 4, 3, 3, 12}, high[] = {8, 4, 5, 5, 12};
    std::size_t group = 0, at = 0;
    for (; group < 5 && at <= run.size(); ++group) {
        const std::size_t end = std::min(run.find('-', at), run.size());
        const std::string_view digits = run.substr(at, end - at);
        if (digits.size() < low[group] || digits.size() > high[group]) return false;
        const auto hex = [](char c) { return is_digit(c) || (lower_ascii(c) >= 'a' && lower_ascii(c) <= 'f'); };
        if (!std::all_of(digits.begin(), digits.end(), hex)) return false;
        at = end + 1;
    }
    return group == 5 && at == run.size() + 1;
}

// The base64, base64url and hex alphabets together.
bool is_run_char(char c) { return is_alnum(c) || c == '+' || c == '/' || c == '_' || c == '-'; }

bool is_label_char(char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.' || c == '[' || c == ']'; }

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
Decoded decode_escapes(std::string_view source, bool join_lines = false) {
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

// A span of the decoded line and what takes its place.
struct Edit {
    std::size_t start;
    std::size_t end;
    std::string with;
};

// The source from `from` on with the edits (in order, none overlapping)
// made; an edit that ends before `from` is left out.
std::string apply_edits(std::string_view source, const Decoded& decoded, const std::vector<Edit>& edits,
                        std::size_t from = 0) {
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

// Every run of 16 or more base64, base64url or hex characters (with its
// trailing '=' padding) that does not read as words. A '=' followed by more
// of the alphabet separates a label from its value; it is never part of a
// run. Numbers of up to 20 digits are left to the long-number pass.
std::string redact_long_runs(std::string_view source) {
    const Decoded decoded = decode_escapes(source);
    const std::string_view text = decoded.text();
    std::vector<Edit> edits;
    std::size_t at = 0;
    while (at < text.size()) {
        if (!is_run_char(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && is_run_char(text[end])) ++end;
        std::size_t padded = end;
        while (padded < text.size() && text[padded] == '=') ++padded;
        const bool padding = padded - end <= 2 && (padded == text.size() || !is_run_char(text[padded]));
        if (!padding) padded = end;
        const std::string_view run = text.substr(at, end - at);
        const bool digits = std::all_of(run.begin(), run.end(), is_digit);
        const bool secret =
            run.size() >= 16 && (digits ? run.size() > 20 : !readable_run(run) && !guid_shaped(run));
        if (secret) edits.push_back({at, padded, SECRET});
        at = padded;
    }
    return apply_edits(source, decoded, edits);
}

// ---- Labels, separators and values -------------------------------------------

// The byte length of the white-space character at `at`, or 0.
std::size_t space_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) return text::is_whitespace(c) ? 1 : 0;
    std::size_t next = at;
    const std::optional<char32_t> cp = utf8::decode(text, next);
    return cp && text::is_whitespace(*cp) ? next - at : 0;
}

std::size_t skip_spaces(std::string_view text, std::size_t at) {
    for (std::size_t n; (n = space_at(text, at)) != 0;) at += n;
    return at;
}

enum class LabelKind { none, secret, query_secret, header, bearer, identity };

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

// The quotes a value or a label is written in: straight, backticks and
// typographic pairs.
struct Quote {
    std::string_view open;
    std::string_view close;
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
                            {"\xFF", "\xFF"}};                    // &#39;

// The quote written at `at`: the one of QUOTES it opens (or -1), those it
// closes, and its length (0 for none).
struct QuoteAt {
    int opens = -1;
    std::uint16_t closes = 0;
    std::size_t length = 0;
};
QuoteAt quote_at(std::string_view text, std::size_t at) {
    QuoteAt q;
    const unsigned char c = at < text.size() ? static_cast<unsigned char>(text[at]) : 0;
    if (c != '"' && c != '\'' && c != '`' && c != 0xE2 && c != 0xC2 && c < 0xF8) return q;
    const auto written = [&](std::string_view quote) {
        return static_cast<unsigned char>(quote[0]) == c && text.substr(at, quote.size()) == quote;
    };
    for (std::size_t i = 0; i < std::size(QUOTES); ++i) {
        if (q.opens < 0 && written(QUOTES[i].open)) {
            q.opens = static_cast<int>(i);
            q.length = QUOTES[i].open.size();
        }
        if (written(QUOTES[i].close)) {
            q.closes = static_cast<std::uint16_t>(q.closes | (1u << i));
            q.length = QUOTES[i].close.size();
        }
    }
    return q;
}

// What starts a value rather than prose (a pretty-printed value's lines, a
// bracket that is no log prefix): a quote that opens, a bracket or a comma.
// Typographic quotes count only where asked: a log prefix may hold them
// ([“Forest”]), and reading such a line as the rest of a value would read
// its labels less well.
bool starts_value(std::string_view text, std::size_t at, bool typographic);

// A quote of one character that opens: straight (as written or escaped) or
// a backtick.
bool straight_quote_at(std::string_view text, std::size_t at) {
    const QuoteAt quote = quote_at(text, at);
    return quote.opens >= 0 && quote.length == 1;
}

bool starts_value(std::string_view text, std::size_t at, bool typographic) {
    if (typographic ? quote_at(text, at).opens >= 0 : straight_quote_at(text, at)) return true;
    return at < text.size() && std::string_view("{[()]},").find(text[at]) != std::string_view::npos;
}

// The length of the separator at `at` ('=>', ':=', '=' or ':'), or 0.
std::size_t separator_at(std::string_view text, std::size_t at) {
    if (text.substr(at, 2) == "=>" || text.substr(at, 2) == ":=") return 2;
    return at < text.size() && (text[at] == '=' || text[at] == ':') ? 1 : 0;
}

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
    std::uint16_t closes = 0;
    std::int8_t opens = -1;
    Tok kind = Tok::end;
};

// A line read once, front to back, into tokens; every position maps to the
// token that holds it, so a rule can start from any place it is given.
class Tokens {
public:
    explicit Tokens(std::string_view text) : text_(text), scratch_(take_scratch()) {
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
        if (const QuoteAt q = quoted >= 0x80 || ascii(quoted) == Ascii::quote ? quote_at(text, run) : QuoteAt{};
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
        return quote_at(text_, at).length == 0 && space_at(text_, at) == 0;
    }

    // The tokens and the index of a line live in buffers kept by the thread
    // and reused line after line (one line's tokens at a time); a second
    // line read while one is held gets buffers of its own.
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
    Scratch* scratch_;
    Scratch own_{};
    std::vector<Token>& tokens_ = scratch_ != nullptr ? scratch_->tokens : own_.tokens;
    std::vector<std::uint32_t>& index_ = scratch_ != nullptr ? scratch_->index : own_.index;
};

// The quote that opens at `at` (after backslashes): which, the backslashes
// before it, and where it ends. Without a quote, `end` is `at`.
struct QuoteMark {
    int quote = -1;
    std::size_t escapes = 0;
    std::size_t end = 0;
    explicit operator bool() const { return quote >= 0; }
};

QuoteMark quote_mark(const Tokens& tokens, std::size_t at) {
    const Token& t = tokens.at(at);
    if (t.start != at || t.kind != Tok::quote || t.opens < 0) return {-1, 0, at};
    return {t.opens, t.escapes, t.end};
}

// Where a value that opened a bracket or a quote stands: the brackets still
// open, and the quote it is inside (with the backslashes before it), if any.
struct Nest {
    std::size_t depth = 0;
    int quote = -1;
    std::size_t escapes = 0;
    bool open() const { return depth > 0 || quote >= 0; }
};

// Whether quote token `t` closes the quote `quote` that opened after
// `escapes` backslashes: as many backslashes before it (an even number for a
// plain quote).
bool closes(const Token& t, int quote, std::size_t escapes) {
    return t.kind == Tok::quote && (t.closes & (1u << quote)) != 0 &&
           (escapes == 0 ? t.escapes % 2 == 0 : t.escapes == escapes);
}

// The end of the quote `quote` that opened after `escapes` backslashes, from
// token `i` (a plain straight quote written twice is no close), or npos when
// the line, or the text up to `limit`, ends first.
std::size_t quote_close(const Tokens& tokens, std::size_t i, int quote, std::size_t escapes,
                        std::size_t limit = std::string_view::npos) {
    for (; tokens[i].kind != Tok::end && tokens[i].end <= limit; ++i) {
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
std::size_t nested_end(const Tokens& tokens, std::size_t at, Nest& nest) {
    for (std::size_t i = tokens.from(at); tokens[i].kind != Tok::end; ++i) {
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
        if (t.kind == Tok::open) ++nest.depth;
        if (t.kind == Tok::close && --nest.depth == 0) return t.end;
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
std::size_t bare_end(const Tokens& tokens, std::size_t at, bool query, Nest* nest = nullptr) {
    const std::size_t first = tokens.from(at);
    for (std::size_t i = first;;) {
        const Token& t = tokens[i];
        if (t.kind == Tok::end || t.kind == Tok::space || tokens.is(i, ',') || tokens.is(i, ';') ||
            (query && (tokens.is(i, '&') || tokens.is(i, '#')))) {
            return std::max<std::size_t>(t.start, at);
        }
        if (nest != nullptr && (t.start == at || (i > first && (tokens.is(i - 1, '&') || tokens.is(i - 1, ':'))))) {
            if (const auto opening = nest_opening(tokens, i)) {
                *nest = opening->first;
                const std::size_t end = nested_end(tokens, opening->second, *nest);
                if (nest->open()) return tokens.size();
                i = tokens.index(end);
                continue;
            }
        }
        ++i;
    }
}

// The longest quoted piece of a word read as a shell reads it.
constexpr std::size_t MAX_QUOTED_PIECE = 256;

// Where a shell word ends besides white space: nowhere else (an option's
// word), or also where a bare value ends (',', ';', a closing bracket, and
// for a query '&' and '#'): text glued to a value's closing quote.
enum class WordStops { spaces, values, query_values };

// The end of a word as a shell reads it (user:"correct horse"): to white
// space that no single backslash escapes, a quote read to its close when
// that comes within 256 bytes. A quote after backslashes is tried as opened
// after as many of them, then two fewer each time (an escaped quote in a
// JSON text quoted again); one left over escapes the quote, as a shell reads
// it ('it'\''s').
std::size_t shell_word_end(const Tokens& tokens, std::size_t at, WordStops stops = WordStops::spaces) {
    const std::string_view text = tokens.text();
    std::size_t i = tokens.from(at);
    for (; tokens[i].kind != Tok::end; ++i) {
        const Token& t = tokens[i];
        if (t.kind == Tok::space) {
            // hunter:Summer2024\ Winter: the space after one backslash is the word's.
            const bool escaped = i > 0 && tokens[i - 1].kind == Tok::backslashes &&
                                 (tokens[i - 1].end - tokens[i - 1].start) % 2 == 1 && text[t.start] == ' ';
            if (!escaped) break;
            if (t.end > t.start + 1) return t.start + 1;
            continue;
        }
        if (stops != WordStops::spaces &&
            (t.kind == Tok::close || tokens.is(i, ',') || tokens.is(i, ';') ||
             (stops == WordStops::query_values && (tokens.is(i, '&') || tokens.is(i, '#'))))) {
            break;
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
// closing quote (password="abc"def, "Summer"2024, 'it'\''s x'): one word
// with it, as a shell reads it. A quote closed after backslashes (JSON
// quoted again) takes nothing glued.
std::size_t glued_end(const Tokens& tokens, std::size_t end, bool query) {
    const std::size_t i = tokens.index(end);
    if (i == 0 || tokens[i - 1].kind != Tok::quote || tokens[i - 1].escapes != 0) return end;
    const Token& next = tokens[i];
    const bool glued = next.kind == Tok::label || (next.kind == Tok::other && !encoded_stop_at(tokens.text(), end)) ||
                       next.kind == Tok::backslashes || (next.kind == Tok::quote && next.opens >= 0);
    return glued ? shell_word_end(tokens, end, query ? WordStops::query_values : WordStops::values) : end;
}

bool is_scheme_word(std::string_view word) {
    const std::string folded = compact(word);
    return one_of(folded, {"bearer", "basic", "digest", "negotiate", "token", "mac", "hoba", "ntlm"});
}

// What may stand between a label and its separator: nothing (in a word),
// white space, or white space and escaped line breaks and tabs
// (password\n=).
enum class Gap { none, spaces, escaped_breaks };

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

// How a label is read where it stands: the closing quote it takes (none;
// any after its characters, its opening unknown; or only the one that
// closes the quote it `opened` in), and its gap. A value that reads as a
// label leads to the next value, so there the form is the strict one: a
// wider one would let it swallow a label after it.
struct LabelForm {
    enum class Closing { none, any, matching } closing = Closing::any;
    Gap gap = Gap::none;
    QuoteMark opened{};
};
constexpr LabelForm LABEL_IN_TEXT{LabelForm::Closing::any, Gap::escaped_breaks};  // found by its characters
constexpr LabelForm LABEL_AS_WORD{LabelForm::Closing::any, Gap::none};           // a word: curl's user
constexpr LabelForm LABEL_AS_VALUE{LabelForm::Closing::none, Gap::none};         // a bare value that leads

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
// place where a label, its closing quote, its gap and its separator are
// read.
LabelToken read_label(const Tokens& tokens, std::size_t start, const LabelForm& form) {
    const std::size_t end = tokens.label_end(start);
    std::size_t after = end;
    const Token& t = tokens.at(end);
    const bool closing = t.start == end && t.kind == Tok::quote && t.closes != 0;
    if (closing && (form.closing == LabelForm::Closing::any ||
                    (form.closing == LabelForm::Closing::matching && closes(t, form.opened.quote, form.opened.escapes) &&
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

// Where a value ends, and whether it is still open: the line ended after a
// scheme or a label of its own (Authorization: Bearer, "password":), so the
// value itself is on the next line; or inside a quote or a bracket (`nest`),
// so the value goes on there.
struct ValueEnd {
    std::size_t end;
    bool open = false;
    Nest nest{};
};

// One value from `at`: a quoted text to its closing quote (escapes
// skipped), an object or a list to its closing bracket, else a bare word.
// `leads` when the value is an authentication scheme (Bearer x) or itself a
// label with its separator (access_token: x, "password": x), so the value
// that follows is the label's too.
struct ValueToken {
    ValueEnd stop;
    bool leads = false;
};

ValueToken value_token(const Tokens& tokens, std::size_t at, bool query) {
    Nest nest;
    if (const QuoteMark mark = quote_mark(tokens, at)) {
        nest = {0, mark.quote, mark.escapes};
        const std::size_t end = nested_end(tokens, mark.end, nest);
        if (nest.open()) return {{tokens.size(), true, nest}};
        const LabelForm quoted{LabelForm::Closing::matching, Gap::spaces, mark};
        const auto label = query ? std::nullopt : label_with_separator(tokens, at, quoted, std::nullopt);
        return label ? ValueToken{{*label}, true} : ValueToken{{glued_end(tokens, end, query)}};
    }
    const std::size_t end = bare_end(tokens, at, query, query ? nullptr : &nest);
    if (nest.open()) return {{tokens.size(), true, nest}};
    if (end == at) return {{at}};
    const std::string_view word = tokens.text().substr(at, end - at);
    return {{end}, !query && (is_scheme_word(word) || label_with_separator(tokens, at, LABEL_AS_VALUE, end))};
}

// The end of the value that starts at `at`, with the values after a scheme
// or a label of its own, up to a ',' or a ';' between them.
ValueEnd value_end(const Tokens& tokens, std::size_t at, bool query) {
    for (;;) {
        const ValueToken value = value_token(tokens, at, query);
        if (!value.leads) return value.stop;
        const std::size_t end = value.stop.end;
        const std::size_t next = tokens.skip_spaces(end);
        if (next >= tokens.size()) return {end, true};
        const std::size_t i = tokens.index(next);
        if (tokens.is(i, ',') || tokens.is(i, ';')) return {end};
        at = next;
    }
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

enum class Labels { secrets, identities };

// What a line leaves to the next: a secret label whose value is still to
// come or still open (in a quote or a bracket), the lines of a YAML block
// scalar, the body of a form part, or the folded lines of a header (those
// that start with white space).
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
};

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

// Where the engine category that prefixes a log record starts (LogLogin:
// at the line's start or after its bracketed prefixes): no label, whatever
// words its name holds. npos for none.
std::size_t record_category_at(std::string_view text) {
    std::size_t at = skip_spaces(text, 0);
    while (at < text.size() && text[at] == '[') {
        const std::size_t close = text.find(']', at + 1);
        if (close == std::string_view::npos || close - at > 64) break;
        at = skip_spaces(text, close + 1);
    }
    return engine_category_end(text, at) != 0 ? at : std::string_view::npos;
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
    std::string folded;
    for (const char c : word) folded += lower_ascii(c);
    return one_of(folded, {"trace", "debug", "verbose", "veryverbose", "info", "information", "notice", "display",
                           "log", "warn", "warning", "error", "err", "fatal", "critical", "crit", "alert", "emerg"});
}

// A line that starts a log record of its own: a time stamp, bracketed
// prefixes ([2026.12.17-10.15.30:123][  0], the service's [date] [logger]
// [level], [INFO]:, Chromium's [1217/101530.123:ERROR:gpu_init.cc(440)]) or
// an engine category (LogNet:). Without `bracket_alone` a line that is
// only a bracket is none. A bracket that holds what starts a value (a
// quote, a comma, another bracket) is a value instead, unless it starts with
// a time stamp (a quote still makes it a value).
bool starts_record(std::string_view text, bool bracket_alone = true) {
    std::size_t at = 0;
    bool bracketed = false, marked = false;
    while (at < text.size() && text[at] == '[') {
        const std::size_t close = text.find(']', at + 1);
        if (close == std::string_view::npos || close == at + 1 || close - at > 64) break;
        const std::string_view inside = text.substr(at + 1, close - at - 1);
        const bool stamped = starts_with_time_stamp(inside);
        bool value = false;
        for (std::size_t i = at + 1; i < close && !value; ++i) {
            value = stamped ? straight_quote_at(text, i) : starts_value(text, i, false);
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
        if (!marked && engine_category_end(text, skip_spaces(text, at)) == 0) return false;
        if (at == text.size()) return bracket_alone;
        return text[at] == ' ' || text[at] == ':' || is_lower(text[at]) || is_upper(text[at]);
    }
    return engine_category_end(text, 0) != 0 || starts_with_time_stamp(text);
}

// A call-stack frame (at Brackmoor::Net::Relay::Open(), at System.IO.File,
// #3 0x7f...): never the fold of a header or the rest of a value.
bool is_call_stack_frame(std::string_view text, std::size_t start) {
    const std::string_view line = text.substr(start);
    if (line.starts_with('#')) {
        std::size_t end = 1;
        while (end < line.size() && is_digit(line[end])) ++end;
        return end > 1 && end < line.size() && line[end] == ' ';
    }
    if (!line.starts_with("at ") || line.size() < 4 || !(is_alnum(line[3]) || line[3] == '_')) return false;
    const std::string_view word = line.substr(3, line.find(' ', 3) - 3);
    return word.find("::") != std::string_view::npos || word.find('.') != std::string_view::npos ||
           word.find('(') != std::string_view::npos;
}

bool spaced_at(std::string_view text, std::size_t at) { return at == text.size() || space_at(text, at) != 0; }

// A key and a colon at `start`, then white space or the line's end: a
// header's name (Content-Type: x), or with `words` any mapping key (name: x,
// epic games: x, "epic games": x).
bool starts_with_key(std::string_view text, std::size_t start, bool words) {
    std::size_t end = start;
    if (!words) {
        while (end < text.size() && is_label_char(text[end])) ++end;
    } else if (text[start] == '"' || text[start] == '\'') {
        const std::size_t close = text.find(text[start], start + 1);
        if (close == std::string_view::npos) return false;
        end = close + 1;
    } else {
        while (end < text.size() && (is_label_char(text[end]) || (text[end] == ' ' && end > start))) ++end;
        while (end > start && text[end - 1] == ' ') --end;
    }
    return end > start && end < text.size() && text[end] == ':' && spaced_at(text, end + 1);
}

bool starts_list_item(std::string_view text, std::size_t start) {
    return text[start] == '-' && spaced_at(text, start + 1);
}

// The start of a line taken by what the previous line left pending, its
// edits added; the carry becomes what remains pending after it. A blank
// line keeps it, except a header's (a blank line ends the headers).
std::size_t take_carried(const Tokens& tokens, Carry& carry, std::vector<Edit>& edits) {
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
    const bool plain = start == 0 && was.kind != Carry::Kind::items && !starts_value(text, 0, true);
    if (starts_record(text) || is_call_stack_frame(text, start)) return 0;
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
            const bool item = !nest.open() && starts_list_item(text, start);
            // A list or a mapping below the label goes on as deep as it
            // starts (a list may stand at the depth of a label that starts
            // its line, as YAML's do).
            if (!nest.open()) {
                // A comment line leaves the value to come, as a blank line
                // does, for as many lines as a value may be carried.
                if (text[start] == '#' && spaced_at(text, start + 1)) {
                    carry = was;
                    ++carry.lines;
                    return 0;
                }
                // A key no deeper than the label is read as a word of its value.
                const bool listed = item && (start > was.indent || was.label_first);
                const bool keyed = !listed && starts_with_key(text, start, true) && start > was.indent;
                if (listed || keyed) {
                    carry = {Carry::Kind::items, start, {}, 1};
                    carry.listed = listed;
                    return whole_line();
                }
            }
            // A list item's value is after its dash.
            const std::size_t from = item ? tokens.skip_spaces(start + 1) : start;
            const ValueEnd value = nest.open() ? ValueEnd{nested_end(tokens, start, nest), nest.open(), nest}
                                               : value_end(tokens, from, false);
            if (value.end == start) return 0;
            edits.push_back({start, value.end, SECRET});
            if (value.open) carry = {Carry::Kind::value, 0, value.nest, was.lines + 1, was.plain + (plain ? 1 : 0)};
            return value.end;
        }
        case Carry::Kind::header:
            // A fold is indented; a header listed at the first one's depth is
            // no fold.
            if (start == 0 || (start <= was.indent && starts_with_key(text, start, false))) return 0;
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
                (start == was.indent && text[start] != '#' &&
                 (was.listed ? !starts_list_item(text, start) : !starts_with_key(text, start, true)))) {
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
std::string joined_before(std::string joined, std::string_view line) {
    if (starts_record(line, false)) return {};
    std::size_t tail = joined.size();
    while (tail > 0 && is_label_char(joined[tail - 1])) --tail;
    std::size_t head = 0;
    while (head < line.size() && is_label_char(line[head])) ++head;
    if (tail < joined.size() && head > 0 &&
        !is_sensitive_label(joined.substr(tail) + std::string(line.substr(0, head)))) {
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

// A header whose value (from `value`) is sensitive, so its folded lines are
// too: an authorization, or cookies of which one is named as a secret or
// holds a long run that does not read as words. A cookie's name is what
// comes before its first '=': a label alone, with white space around it.
bool sensitive_header(const Tokens& tokens, std::string_view label, std::size_t value) {
    if (one_of(compact(label), {"authorization", "proxyauthorization"})) return true;
    const std::string_view text = tokens.text();
    const auto tabs_and_spaces = [&](const Token& t) {
        return std::all_of(text.begin() + t.start, text.begin() + t.end, [](char c) { return c == ' ' || c == '\t'; });
    };
    std::size_t i = tokens.from(value), pair = value;
    for (;;) {
        // The name: white space, one run of label characters, spaces or tabs.
        std::size_t j = i;
        if (tokens[j].kind == Tok::space) ++j;
        const Token& first = tokens[j];
        const std::size_t name_end = first.label_end != 0 ? first.label_end : first.start;
        std::optional<LabelKind> kind;
        if (name_end > first.start) {
            j = tokens.index(name_end);
            if (tokens[j].kind == Tok::space && tabs_and_spaces(tokens[j])) ++j;
            const Token& after = tokens[j];
            const bool ends = after.kind == Tok::end || tokens.is(j, ';') || tokens.is(j, ',') ||
                              (after.kind == Tok::separator && text[after.start] == '=');
            if (ends) kind = classify_label(text.substr(first.start, name_end - first.start), false);
        }
        // The rest of the pair, to ';' or ','.
        while (tokens[i].kind != Tok::end && !tokens.is(i, ';') && !tokens.is(i, ',')) ++i;
        const std::size_t end = tokens[i].start;
        const std::string_view whole = text.substr(pair, end - pair);
        if ((kind && *kind != LabelKind::none && *kind != LabelKind::identity) || redact_long_runs(whole) != whole) {
            return true;
        }
        if (tokens[i].kind == Tok::end) return false;
        pair = tokens[i].end;
        ++i;
    }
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
    if (one_of(label, {"-u", "-U", "--user", "--proxy-user"})) {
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
bool credentials_follow(std::string_view text, std::size_t end) {
    const std::size_t at = skip_spaces(text, end);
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
LabelKind label_kind(std::string_view text, std::size_t at, std::size_t end, Labels which) {
    const std::string_view label = text.substr(at, end - at);
    const bool in_query = at > 0 && (text[at - 1] == '?' || text[at - 1] == '&');
    const LabelKind kind = classify_label(label, in_query);
    if (kind != LabelKind::none) return kind;
    const std::string folded = compact(label);
    if (folded == "key" && after_api_word(text, at)) return LabelKind::secret;
    if (which == Labels::secrets &&
        (folded == "converttosecurestring" || (folded == "basic" && credentials_follow(text, end)))) {
        return LabelKind::bearer;
    }
    return LabelKind::none;
}

// Where the value of the label from `at` to `end` starts: after a quoted
// label's closing quote (escaped or not), the gap and the separator; for a
// scheme word or an option, after white space. None without a separator.
struct ValueStart {
    std::size_t at;
    bool option_word = false;  // an option's next word (--cookie x)
    QuoteMark word_quote{};    // the quote that opened the label's word, if any
};

// The quote that opens the word a label stands in, right before the label
// (cmd's set "NAME=x y", docker's -e "NAME=x y", a shell's 'NAME=x y', a
// PowerShell argument '-password=x y'), when the word starts a value or
// follows white space, a bracket, a separator or a comma.
QuoteMark word_quote_before(const Tokens& tokens, std::size_t at) {
    const std::size_t i = tokens.index(at);
    if (i == 0) return {};
    const Token& quote = tokens[i - 1];
    if (quote.kind != Tok::quote || quote.opens < 0 || quote.end != at) return {};
    if (i >= 2) {
        const Token& before = tokens[i - 2];
        if (before.kind != Tok::space && before.kind != Tok::open && before.kind != Tok::separator &&
            !tokens.is(i - 2, ',')) {
            return {};
        }
    }
    return {quote.opens, quote.escapes, quote.end};
}

std::optional<ValueStart> value_start(const Tokens& tokens, std::size_t at, std::size_t end, LabelKind kind) {
    const std::string_view text = tokens.text();
    const LabelToken label = read_label(tokens, at, LABEL_IN_TEXT);
    if (label.separated()) {
        // A label with no closing quote of its own inside a quoted word: its
        // value is the rest of that quote.
        const QuoteMark word = label.after == label.end ? word_quote_before(tokens, at) : QuoteMark{};
        return ValueStart{tokens.skip_spaces(label.value), false, word};
    }
    if (label.separator == label.after) return std::nullopt;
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

// Where the value from `value` of a label of `kind` ends, and what it leaves
// to the next line (`pending`): a block scalar its lines, a header the rest
// of its line and its folds when its value is sensitive, a secret still open
// or still to come its value.
ValueEnd value_stop(const Tokens& tokens, ValueStart start, LabelKind kind, std::string_view label, Carry& pending) {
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
        stop = value_end(tokens, named.end > value && named.separated() ? named.value : value, false);
        if (!stop.open) stop.end = std::max(stop.end, shell_word_end(tokens, value));
    } else if (kind == LabelKind::header) {
        const ValueEnd rest = value == tokens.size() ? ValueEnd{value, true} : value_end(tokens, value, false);
        stop.open = rest.open;
        stop.nest = rest.nest;
        if (sensitive_header(tokens, label, value)) pending = {Carry::Kind::header, tokens.skip_spaces(0)};
    } else if (start.word_quote && !quote_mark(tokens, value)) {
        // To the close of the word's quote (kept), or with text glued to it
        // through that.
        Nest nest{0, start.word_quote.quote, start.word_quote.escapes};
        const std::size_t end = nested_end(tokens, value, nest);
        if (nest.open()) {
            stop = {tokens.size(), true, nest};
        } else {
            const std::size_t glued = glued_end(tokens, end, kind == LabelKind::query_secret);
            stop = {glued > end ? glued : tokens[tokens.index(end) - 1].start};
        }
    } else {
        stop = value_end(tokens, value, kind == LabelKind::query_secret);
    }
    if (secret && (stop.open || value == tokens.size())) {
        const std::size_t first = tokens.skip_spaces(0), label_at = static_cast<std::size_t>(label.data() - tokens.text().data());
        const Token& opening = tokens.at(first);
        pending = {Carry::Kind::value, first, stop.nest};
        pending.label_first = label_at == first || (opening.kind == Tok::quote && opening.end == label_at);
    }
    return stop;
}

// One scan of a line so far: the edits made, what the line leaves to the
// next, and whether it is a form part (read when first asked).
struct LineScan {
    const Tokens& tokens;
    Labels which;
    std::vector<Edit> edits;
    Carry pending;
    std::optional<bool> form_data;
    std::optional<std::size_t> curl;  // where the word curl first stands (npos: nowhere)
};

// Where the first word curl (or curl.exe) of a line starts, or npos.
std::size_t curl_word_at(const Tokens& tokens) {
    const std::string_view text = tokens.text();
    for (std::size_t i = 0; tokens[i].kind != Tok::end; ++i) {
        const Token& t = tokens[i];
        if (t.label_end == 0 || (i > 0 && tokens[i - 1].label_end != 0)) continue;
        std::string word;
        for (const char c : text.substr(t.start, std::min<std::size_t>(t.label_end - t.start, 9))) word += lower_ascii(c);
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
            const std::size_t body_end = part_body_end(tokens.text(), *name_end);
            if (tokens.skip_spaces(*name_end) < body_end) {
                scan.edits.push_back({*name_end, body_end, " <redacted-secret> "});
            }
            if (body_end == tokens.size()) scan.pending = {Carry::Kind::part};
            return body_end;
        }
    }
    const auto after_curl = [&] {
        if (!scan.curl) scan.curl = curl_word_at(tokens);
        return *scan.curl < at;
    };
    if (const auto user = user_option_word(tokens, at, end, label, after_curl)) {
        scan.edits.push_back({user->start, user->end, "=<redacted-secret>"});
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
           (digits == text.size() || !(is_alnum(text[digits]) || text[digits] == '_'));
}

// The value of the label from `at` to `end`, when the scan takes its kind:
// its edit made; where the scan goes on (the label's end when there is no
// value, or nothing to take).
std::size_t take_value(LineScan& scan, std::size_t at, std::size_t end) {
    const Tokens& tokens = scan.tokens;
    const std::string_view text = tokens.text(), label = text.substr(at, end - at);
    const LabelKind kind = label_kind(text, at, end, scan.which);
    if (kind == LabelKind::none || (kind == LabelKind::identity) != (scan.which == Labels::identities)) return end;
    if (is_file_and_line(text, at, end)) return end;
    const std::optional<ValueStart> value = value_start(tokens, at, end, kind);
    if (!value) return end;
    const ValueEnd stop = value_stop(tokens, *value, kind, label, scan.pending);
    if (stop.end == value->at) return end;
    scan.edits.push_back({end, stop.end, kind != LabelKind::identity ? "=<redacted-secret>" : "=<redacted-identity>"});
    return stop.end;
}

std::size_t email_end_at(std::string_view text, std::size_t at);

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
// `carry` from line to line. Linear: the line is read once into tokens, and
// the scan moves forward over them.
std::string redact_labelled(std::string_view line, Labels which, Carry* carry = nullptr) {
    // The end of a line continued by a backslash is read before this one; only
    // this line is written. A log line's own continuation is read as the
    // line's end: its value, if any, is on the next line.
    std::string joined;
    if (carry != nullptr) joined = std::exchange(carry->joined, {});
    if (!joined.empty()) joined = joined_before(joined, line);
    const std::string with_joined = joined.empty() ? std::string() : joined + std::string(line);
    const std::string_view source = joined.empty() ? line : std::string_view(with_joined);
    const bool continued = carry != nullptr && is_continued(line);
    const Decoded decoded = decode_escapes(continued ? source.substr(0, source.size() - 1) : source, true);
    const Tokens tokens(decoded.text());
    LineScan scan{tokens, which, {}, {}, std::nullopt, std::nullopt};
    const std::size_t from = carry != nullptr ? take_carried(tokens, *carry, scan.edits) : 0;
    if (carry != nullptr) scan.pending = *carry;
    const std::size_t category = record_category_at(tokens.text());
    for (std::size_t i = tokens.from(from); tokens[i].kind != Tok::end;) {
        const Token& t = tokens[i];
        // A label starts where a run of label characters does.
        if (t.label_end == 0 || (i > 0 && tokens[i - 1].label_end != 0)) {
            ++i;
            continue;
        }
        const std::size_t at = t.start, end = t.label_end;
        // A label run may take a prefix's bracket with it ([  0]LogLogin:).
        if ((at <= category && category < end) || in_sub_address(decoded, at)) {
            i = tokens.from(end);
            continue;
        }
        const std::optional<std::size_t> form = which == Labels::secrets ? take_secret_form(scan, at, end) : std::nullopt;
        i = tokens.from(form ? *form : take_value(scan, at, end));
    }
    if (carry != nullptr) {
        *carry = scan.pending;
        // A secret's value that runs to a continuation goes on with the next
        // line's first value (password=Sum\ then mer); else the line's end is
        // read before the next one.
        if (scan.pending.kind == Carry::Kind::none && continued && which == Labels::secrets && !scan.edits.empty() &&
            scan.edits.back().end == tokens.size()) {
            *carry = {Carry::Kind::value, tokens.skip_spaces(0)};
        } else if (scan.pending.kind == Carry::Kind::none) {
            carry->joined = continued_tail(line);
        }
    }
    return apply_edits(source, decoded, scan.edits, joined.size());
}

// Secrets by their shape: whole signed tokens (three dot-separated parts, at
// once, so no part survives another pass), the long tokens, then every long
// run that does not read as words.
struct TokenPasses {
    // A header is a JSON object in base64url: '{' then '"', ' ' or a line break.
    Pass jwt{Pattern(R"((?<![A-Za-z0-9_-])e(?:yJ|yA|wo|w0|wk)[A-Za-z0-9_-]{8,}(?:\.[A-Za-z0-9_-]*){1,4})",
                     PATTERN_OPTIONS),
             fixed(SECRET), SECRET};
    Pass long_token{Pattern(R"((?<![A-Za-z0-9_])(?:[A-Za-z0-9_-]{28,}\.{1,2}[A-Za-z0-9_.-]{8,}|[A-Fa-f0-9]{32,})"
                            R"(|[A-Za-z0-9+/_-]{48,}={0,2}|[A-Za-z0-9_-]{43,})(?![A-Za-z0-9_]))",
                            PATTERN_OPTIONS),
                    fixed(SECRET), SECRET};
};

bool is_identifier_char(char c) { return is_alnum(c) || c == '_'; }

// A bare-address match that is C++ scope operators instead (Foo::Bar::Baz,
// FSceneViewport::OnFocusLost, std::vector, Foo::~Foo, Task<T>::Run): every colon in a
// "::" between two identifiers, none of them starting with a digit, and at
// least one end glued to a letter that is no hex digit. An address keeps a
// single colon, a zone, a group that starts with a digit, or hex digits alone
// on both sides (dead::beef).
bool is_scope_chain(const Match& m) {
    const std::string_view match = m.text.substr(m.start, m.end - m.start);
    if (match.find('%') != std::string_view::npos) return false;
    // By the pattern, what comes before is no hex digit and what follows none.
    // A template's closing '>' after an identifier (TGraphTask<FTask>::Run,
    // std::vector<int>::push_back) ends a type name too; a marker's does not.
    std::size_t type_end = m.start;
    while (type_end > 0 && m.text[type_end - 1] == '>') {
        --type_end;
        // MSVC writes a space between closing '>'s (TArray<T, A<32> >::Add).
        std::size_t spaced = type_end;
        while (spaced > 0 && m.text[spaced - 1] == ' ') --spaced;
        if (spaced < type_end && spaced > 0 && m.text[spaced - 1] == '>') type_end = spaced;
    }
    const std::string_view through_type = m.text.substr(0, type_end + 1);
    const bool marker = type_end < m.start && std::any_of(std::begin(MARKERS), std::end(MARKERS), [&](std::string_view k) {
                            return through_type.ends_with(k);
                        });
    const bool before = type_end > 0 && !marker && is_identifier_char(m.text[type_end - 1]);
    const bool after = m.end < m.text.size() && (is_identifier_char(m.text[m.end]) || m.text[m.end] == '~');
    bool scope = false;
    for (std::size_t at = 0;;) {
        const std::size_t next = match.find("::", at);
        const bool first = at == 0, last = next == std::string_view::npos;
        const std::string_view piece = match.substr(at, (last ? match.size() : next) - at);
        if (piece.find(':') != std::string_view::npos) return false;
        const bool continues = first && before;  // the tail of an identifier
        if (piece.empty() ? !continues && !(last && after) : !continues && is_digit(piece.front())) return false;
        if (last) break;
        scope = true;
        at = next + 2;
    }
    return scope && (before || after);
}

Replacer address_unless_scope() {
    return [](const Match& m) {
        return is_scope_chain(m) ? std::string(m.text.substr(m.start, m.end - m.start)) : std::string("<redacted-ip>");
    };
}

// An e-mail address: a name of at most 256 characters read at once (a
// longer run is never scanned to its end from every place in it), '@', a
// domain. A full stop after an address ends a sentence.
constexpr std::string_view EMAIL =
    R"((?i)(?<![\w.+-])[a-z0-9.!#$%&'*+/=?^_`{|}~-]{1,256}+@[a-z0-9-]+(?:\.[a-z0-9-]+)+(?![\w-]|\.[\w-]))";

struct Passes {
    Pass uri{Pattern(R"((?i)\b[a-z][a-z0-9+.-]{1,20}://(?:[^\s<>"'\\]|\\(?!["']))+)", PATTERN_OPTIONS),
             fixed("<redacted-uri>"), "<redacted-uri>"};
    Pass email{Pattern(EMAIL, PATTERN_OPTIONS), fixed("<redacted-email>"), "<redacted-email>"};
    Pattern email_here{EMAIL, PATTERN_OPTIONS | PCRE2_ANCHORED};
    // The path passes leave a backslash that escapes a quote: taken, it
    // would end a quoted secret early. Two backslashes before an escaped
    // label in a JSON text quoted again (\\u0074oken\") are no UNC path.
    Pass windows_path{Pattern(R"((?i)(?<![a-z0-9_])(?:[a-z]:[\\/]|(?<!\\)\\\\))"
                              R"((?!u00[0-7][0-9a-f](?:[a-z0-9_.\[\]-]|\\++u00[0-7][0-9a-f]){0,64}+\\++["']))"
                              R"((?:[^\s<>"'|\\]|\\(?!["']))+)",
                              PATTERN_OPTIONS),
                      fixed("<redacted-path>"), "<redacted-path>"};
    Pass posix_path{
        Pattern(R"((?i)(?<![a-z0-9_])/(?:users|home|root|var|tmp|opt|mnt|run|programdata|windows)(?:/(?:[^\s<>"'\\]|\\(?!["']))+)+)",
                PATTERN_OPTIONS),
        fixed("<redacted-path>"), "<redacted-path>"};
    Pass player_identity{Pattern(R"((?i)\b(player(?:name|id)?)\s*(?::|=|\s)\s*([^\s,;]+))", PATTERN_OPTIONS),
                         group_then(1, "=<redacted-identity>"), "<redacted-identity>"};
    Pass guid{Pattern(R"((?i)(?<![0-9a-f])[{(]?[0-9a-f]{8}-[0-9a-f]{4}-[1-5]?[0-9a-f]{3,4}-[89ab]?[0-9a-f]{3,4})"
                      R"(-[0-9a-f]{12}[})]?(?![0-9a-f]))",
                      PATTERN_OPTIONS),
              fixed("<redacted-id>"), "<redacted-id>"};
    // A bracketed run of digits alone is a counter or an index ([100]LogNet:).
    Pass bracketed_ipv6{Pattern(R"((?i)\[(?![0-9]+\])[0-9a-f:.%]+\](?::[0-9]{1,5})?)", PATTERN_OPTIONS),
                        fixed("<redacted-ip>"), "<redacted-ip>"};
    Pass bare_ipv6{Pattern(R"((?i)(?<![0-9a-f:])(?:[0-9a-f]{0,4}:){2,7}[0-9a-f]{0,4}(?:%[a-z0-9_.-]+)?(?![0-9a-f:]))",
                           PATTERN_OPTIONS),
                   address_unless_scope(), "<redacted-ip>"};
    Pass ipv4{Pattern(R"((?<![0-9])(?:[0-9]{1,3}\.){3}[0-9]{1,3}(?::[0-9]{1,5})?(?![0-9]))", PATTERN_OPTIONS),
              fixed("<redacted-ip>"), "<redacted-ip>"};
    Pass long_number{Pattern(R"((?<![0-9])[0-9]{14,20}(?![0-9]))", PATTERN_OPTIONS), fixed("<redacted-id>"),
                     "<redacted-id>"};
    TokenPasses tokens;
};

const Passes& passes() {
    static const Passes compiled;
    return compiled;
}

// Where an e-mail address that starts at `at` ends, or npos.
std::size_t email_end_at(std::string_view text, std::size_t at) { return passes().email_here.end_of_match_at(text, at); }

// Text as code points, each invalid UTF-8 sequence as one U+FFFD (the
// maximal-subpart rule).
std::u32string code_points(std::string_view bytes) { return support_text::lenient_code_points(bytes); }

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t cp : text) {
        if (!utf8::append(out, cp)) utf8::append(out, U'\uFFFD');
    }
    return out;
}

using support_text::length_of;

bool longer_than_input_cap(std::string_view line) {
    if (line.size() <= MAX_LINE_INPUT_CHARS) return false;
    std::size_t chars = 0;
    for (const char c : line) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++chars > MAX_LINE_INPUT_CHARS) return true;
    }
    return false;
}

// Steps 1 and 2: the first 4,096 characters, controls and line breaks as
// spaces. A word cut by the 4,096-character limit becomes one marker: the head of a
// token is too short for the token passes to know it. A line break after a
// single backslash stays, for the label scan to join the lines around it;
// it is white space like the others.
std::string bounded_line(std::string_view text) {
    // No more than the characters kept and the one after is decoded: none
    // of them takes more than four bytes.
    std::u32string cps = code_points(text.substr(0, std::min(text.size(), (MAX_LINE_INPUT_CHARS + 1) * 4)));
    const auto continues = [&](std::size_t i) {
        const std::size_t slash = i >= 1 && cps[i] == '\n' && cps[i - 1] == '\r' ? i - 2 : i - 1;
        return i >= 1 && slash < i && cps[slash] == '\\' && (slash == 0 || cps[slash - 1] != '\\');
    };
    for (std::size_t i = 0; i < cps.size(); ++i) {
        char32_t& cp = cps[i];
        if ((cp == '\r' || cp == '\n') && continues(i)) continue;
        if ((cp <= 0x08) || cp == 0x0B || cp == 0x0C || (cp >= 0x0E && cp <= 0x1F) || cp == 0x7F || cp == '\r' ||
            cp == '\n') {
            cp = U' ';
        }
    }
    if (cps.size() > MAX_LINE_INPUT_CHARS) {
        const bool cut_word = !text::is_whitespace(cps[MAX_LINE_INPUT_CHARS]) &&
                              !text::is_whitespace(cps[MAX_LINE_INPUT_CHARS - 1]);
        cps.resize(MAX_LINE_INPUT_CHARS);
        if (cut_word) {
            std::size_t start = cps.size();
            while (start > 0 && !text::is_whitespace(cps[start - 1])) --start;
            cps.resize(start);
            return to_utf8(cps) + SECRET;
        }
    }
    return to_utf8(cps);
}

std::string token_passes(const std::string& text) {
    const TokenPasses& t = passes().tokens;
    return redact_long_runs(t.long_token.apply(t.jwt.apply(text)));
}

std::string secret_passes(std::string_view text) { return token_passes(redact_labelled(text, Labels::secrets)); }

// A known value matched case-blind, its words across any white space (a
// JSON-escaped one too) and '.', '_' or '-' between them (Bob Smith,
// BOB\tSMITH, bob_smith).
std::string known_value_pattern(std::string_view value) {
    std::string pattern;
    bool gap = false;
    for (std::size_t at = 0; at < value.size();) {
        if (const std::size_t n = space_at(value, at); n != 0) {
            gap = true;
            at += n;
            continue;
        }
        if (gap && !pattern.empty()) pattern += R"((?:\s|[._-]|\\[tnr])*)";
        gap = false;
        const char c = value[at++];
        if (static_cast<unsigned char>(c) < 0x80 && !is_alnum(c)) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

}  // namespace

struct SensitiveValues::Matchers {
    std::vector<std::unique_ptr<Pattern>> patterns;
};

SensitiveValues::SensitiveValues() : matchers_(std::make_shared<Matchers>()) {}

SensitiveValues::SensitiveValues(const std::vector<std::string>& values) {
    if (values.size() > MAX_SENSITIVE_VALUES) throw SupportBundleError("too many sensitive values");
    std::set<std::string> distinct;
    for (const std::string& raw : values) {
        const std::string valid = to_utf8(code_points(raw));
        const std::string value(text::strip(valid));
        if (value.empty()) continue;
        if (length_of(value) > MAX_SENSITIVE_VALUE_CHARS || value.find('\0') != std::string::npos) {
            throw SupportBundleError("sensitive value is invalid");
        }
        if (length_of(value) < 3) continue;
        distinct.insert(value);
    }
    values_.assign(distinct.begin(), distinct.end());
    std::vector<std::pair<std::string, std::string>> keyed;
    for (auto& value : values_) keyed.emplace_back(text::casefold(value), std::move(value));
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        const std::size_t la = length_of(a.second), lb = length_of(b.second);
        if (la != lb) return la > lb;
        if (a.first != b.first) return a.first < b.first;
        return a.second < b.second;
    });
    values_.clear();
    auto matchers = std::make_shared<Matchers>();
    for (auto& [folded, value] : keyed) {
        matchers->patterns.push_back(
            std::make_unique<Pattern>(known_value_pattern(value), PCRE2_CASELESS | PATTERN_OPTIONS));
        values_.push_back(std::move(value));
    }
    matchers_ = std::move(matchers);
}

namespace {

// The passes before the secret labels: bounds, then URIs and paths.
std::string bounded_without_uris_and_paths(std::string_view text) {
    const Passes& p = passes();
    std::string line = bounded_line(text);
    line = p.uri.apply(line);
    line = p.windows_path.apply(line);
    return p.posix_path.apply(line);
}

// One line; `carry` (given for the lines of a log) holds what the previous
// line left pending and becomes what this one leaves.
std::string sanitize_line(std::string_view text, const SensitiveValues& sensitive_values, Carry* carry) {
    const Passes& p = passes();
    std::string line = bounded_without_uris_and_paths(text);
    // Secret labels first: a long label (X-Amz-Credential) taken for a token
    // would leave its value without a label, and a label taken into an
    // e-mail address (password=ab@cd.ef!x) the rest of its value. E-mail
    // addresses go before the tokens: a long local part taken for a token
    // would leave the domain. Tokens go before the known values too: a value
    // found inside a token would cut it into pieces that no token pass
    // recognises.
    line = redact_labelled(line, Labels::secrets, carry);
    line = p.email.apply(line);
    line = token_passes(line);
    for (const auto& pattern : sensitive_values.matchers().patterns) {
        line = pattern->replace(line, fixed("<redacted-identity>"), "<redacted-identity>");
    }
    line = redact_labelled(line, Labels::identities);
    line = p.player_identity.apply(line);
    line = p.guid.apply(line);
    line = p.bracketed_ipv6.apply(line);
    line = p.bare_ipv6.apply(line);
    line = p.ipv4.apply(line);
    line = token_passes(line);
    line = p.long_number.apply(line);

    // White space runs to one space, none at the ends; then the length cap.
    std::u32string out;
    bool pending_space = false;
    for (const char32_t cp : code_points(line)) {
        if (text::is_whitespace(cp)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(U' ');
        pending_space = false;
        out.push_back(cp);
    }
    if (out.size() > MAX_LINE_OUTPUT_CHARS) {
        out.resize(MAX_LINE_OUTPUT_CHARS - 1);
        out.push_back(U'\u2026');
    }
    return to_utf8(out);
}

}  // namespace

std::string sanitize_diagnostic_text(std::string_view text, const SensitiveValues& sensitive_values) {
    return sanitize_line(text, sensitive_values, nullptr);
}

bool changed_by_secret_passes(std::string_view text) {
    const std::string valid = to_utf8(code_points(text));
    return secret_passes(valid) != valid;
}

std::string decode_log_text(std::string_view bytes) {
    return support_text::decode_text(bytes, {256, 16, support_text::BadUtf16::read_as_utf8});
}

std::vector<std::string> log_tail(std::string_view bytes, bool truncated, const SensitiveValues& sensitive_values) {
    // Decoded text is valid UTF-8, so splitting it as bytes splits it as
    // characters.
    const std::string text = decode_log_text(bytes);
    const std::vector<std::string_view> lines = support_text::split_lines(text);
    const std::size_t first = truncated && !lines.empty() ? 1 : 0;
    const std::size_t first_considered = lines.size() - std::min(lines.size() - first, MAX_LOG_LINES);

    // A secret label's value may be on a later line, so every line read is
    // followed in file order for what it leaves pending, the partial first
    // one and those before the last 240 too; then the newest lines are
    // redacted, each with what the line before it left.
    Carry carry;
    std::vector<Carry> carried_into;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i >= first_considered) carried_into.push_back(carry);
        if (i + 1 < lines.size()) {
            redact_labelled(bounded_without_uris_and_paths(lines[i]), Labels::secrets, &carry);
            // A line cut at the input cap ends there: what it left open is not known.
            if (longer_than_input_cap(lines[i])) carry = {};
        }
    }

    std::vector<std::string> taken;
    std::size_t used = 0;
    for (std::size_t i = lines.size(); i-- > first_considered;) {
        std::string line = sanitize_line(lines[i], sensitive_values, &carried_into[i - first_considered]);
        if (line.empty()) continue;
        const std::size_t cost = length_of(line) + (taken.empty() ? 0 : 1);
        if (used + cost > MAX_LOG_OUTPUT_CHARS) break;
        used += cost;
        taken.push_back(std::move(line));
    }
    std::reverse(taken.begin(), taken.end());
    return taken;
}

}  // namespace brackmoor::launcher
