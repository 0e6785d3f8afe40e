#include "launcher/support/support_bundle/redaction.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "launcher/support/support_bundle/text_decoding.hpp"

namespace brackmoor::launcher {

namespace {

using Groups = std::vector<std::optional<std::string_view>>;
using Replacer = std::function<std::string(const Groups&)>;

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

    // Every non-overlapping match, left to right, replaced. A match that
    // exhausts its limits takes the rest of the text with it (as `fallback`),
    // so a hostile line can never keep what a pass should have removed.
    std::string replace(std::string_view text, const Replacer& replacer, std::string_view fallback) const {
        pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
        pcre2_match_context* context = pcre2_match_context_create(nullptr);
        if (data == nullptr || context == nullptr) {
            pcre2_match_data_free(data);
            pcre2_match_context_free(context);
            throw std::bad_alloc();
        }
        pcre2_set_match_limit(context, MATCH_LIMIT);
        pcre2_set_depth_limit(context, DEPTH_LIMIT);
        std::string out;
        std::size_t at = 0;
        std::size_t copied = 0;
        const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
        while (at <= text.size()) {
            const int rc = pcre2_match(code_, subject, text.size(), at, 0, data, context);
            if (rc == PCRE2_ERROR_NOMATCH) break;
            if (rc < 0) {
                out.append(text.substr(copied, at - copied));
                out.append(fallback);
                copied = text.size();
                break;
            }
            const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
            const std::size_t start = ovector[0], end = ovector[1];
            Groups groups;
            for (int i = 0; i < rc; ++i) {
                if (ovector[2 * i] == PCRE2_UNSET) groups.emplace_back(std::nullopt);
                else groups.emplace_back(text.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
            }
            out.append(text.substr(copied, start - copied));
            out.append(replacer(groups));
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
        pcre2_match_data_free(data);
        pcre2_match_context_free(context);
        return out;
    }

private:
    pcre2_code* code_ = nullptr;
};

constexpr std::uint32_t PATTERN_OPTIONS = PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK;

Replacer fixed(std::string marker) {
    return [marker = std::move(marker)](const Groups&) { return marker; };
}

Replacer group_then(std::size_t group, std::string suffix) {
    return [group, suffix = std::move(suffix)](const Groups& g) {
        return std::string(g.size() > group && g[group] ? *g[group] : std::string_view()) + suffix;
    };
}

// The first group that took part, then `suffix`.
Replacer first_set_group_then(std::string suffix) {
    return [suffix = std::move(suffix)](const Groups& g) {
        for (std::size_t i = 1; i < g.size(); ++i) {
            if (g[i]) return std::string(*g[i]) + suffix;
        }
        return suffix;
    };
}

struct Pass {
    Pattern pattern;
    Replacer replacer;
    std::string fallback;
    std::string apply(std::string_view text) const { return pattern.replace(text, replacer, fallback); }
};

constexpr const char* SECRET = "<redacted-secret>";

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

// A path segment made of words: digits; a lower-case word or lower camel
// case, or capitalised words (each capital then two or more lower-case
// letters), with up to four digits after; an acronym of two to four capitals
// with up to two digits; or one letter then digits (x64, v1).
bool word_like_segment(std::string_view segment) {
    if (std::all_of(segment.begin(), segment.end(), is_digit)) return true;
    std::size_t letters = 0;
    while (letters < segment.size() && !is_digit(segment[letters])) ++letters;
    const std::string_view head = segment.substr(0, letters), digits = segment.substr(letters);
    if (!std::all_of(digits.begin(), digits.end(), is_digit)) return false;
    if (head.size() == 1 && is_lower(head[0])) return !digits.empty() && digits.size() <= 4;
    if (head.size() >= 2 && head.size() <= 4 && std::all_of(head.begin(), head.end(), is_upper)) {
        return digits.size() <= 2;
    }
    if (digits.size() > 4) return false;
    // Words: a leading lower-case run, then capitalised runs.
    std::size_t at = 0;
    while (at < head.size()) {
        std::size_t end = at + (is_upper(head[at]) ? 1 : 0);
        while (end < head.size() && is_lower(head[end])) ++end;
        const std::size_t lower = end - at - (is_upper(head[at]) ? 1 : 0);
        if (lower < 2 || !pronounceable(head.substr(at, end - at))) return false;
        at = end;
    }
    return !head.empty();
}

// A run of the base64 alphabet that reads as a relative path or a media
// type (Content/Maps/Forest01, application/json): no '+', no empty inner
// segment, every segment of words.
bool readable_run(std::string_view run) {
    if (run.find('+') != std::string_view::npos) return false;
    for (std::size_t at = 0, index = 0; at <= run.size(); ++index) {
        const std::size_t end = std::min(run.find('/', at), run.size());
        const std::string_view segment = run.substr(at, end - at);
        if (segment.empty() ? index != 0 && end != run.size() : !word_like_segment(segment)) return false;
        at = end + 1;
    }
    return true;
}

Replacer base64_replacer() {
    return [](const Groups& g) {
        const std::string_view run = *g[0];
        const std::size_t padding = run.size() - run.find_last_not_of('=') - 1;
        const std::string_view body = run.substr(0, run.size() - padding);
        const bool shaped = padding > 0 || body.find_first_of("+/") != std::string_view::npos;
        if (run.size() < 16 || !shaped || readable_run(body)) return std::string(run);
        return std::string(SECRET);
    };
}

// A secret's value: any words that are themselves labels (`x: y: value`),
// then a double-quoted, single-quoted or backslash-quoted string to its
// closing quote (escapes skipped), or a bare word.
constexpr const char* SECRET_VALUE =
    R"re((?:[^\s,;:="']+\s*[:=]\s*)*)re"
    R"re((?:"(?:[^"\\]|\\.)*"?|'(?:[^'\\]|\\.)*'?|\\"(?:\\\\(?:\\.|[^\\])|\\[^"\\]|[^\\])*(?:\\")?)re"
    R"re(|[^\s,;]+))re";

// Secrets beyond the labelled forms: a bearer word after "bearer", the
// values of the authorisation and cookie headers to the end of the line,
// quoted (JSON) labels and values, 43-character service bearers and short
// standard base64. The URI and path passes leave a backslash that escapes a
// quote: taken, it would end a quoted secret early.
struct Passes {
    Pass uri{Pattern(R"((?i)\b[a-z][a-z0-9+.-]{1,20}://(?:[^\s<>"'\\]|\\(?!["']))+)", PATTERN_OPTIONS),
             fixed("<redacted-uri>"), "<redacted-uri>"};
    Pass email{Pattern(R"((?i)(?<![\w.+-])[a-z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-z0-9-]+(?:\.[a-z0-9-]+)+(?![\w.-]))",
                       PATTERN_OPTIONS),
               fixed("<redacted-email>"), "<redacted-email>"};
    Pass windows_path{Pattern(R"((?i)(?<![a-z0-9_])(?:[a-z]:[\\/]|\\\\)(?:[^\s<>"'|\\]|\\(?!["']))+)", PATTERN_OPTIONS),
                      fixed("<redacted-path>"), "<redacted-path>"};
    Pass posix_path{
        Pattern(R"((?i)(?<![a-z0-9_])/(?:users|home|root|var|tmp|opt|mnt|run|programdata|windows)(?:/(?:[^\s<>"'\\]|\\(?!["']))+)+)",
                PATTERN_OPTIONS),
        fixed("<redacted-path>"), "<redacted-path>"};
    // A bearer word after "bearer" (repeated ones included); a value of a
    // label that is itself a label's (`Bearer access_token: x`) goes with it.
    Pass bearer{Pattern(std::string(R"((?i)\b(bearer)(?:\s+bearer\b)*\s+)") + SECRET_VALUE, PATTERN_OPTIONS),
                group_then(1, "=<redacted-secret>"), SECRET};
    // Header values to the end of the line; other labels (compound ones such
    // as client_secret or X-Auth-Token too) take one value, quoted values to
    // their closing quote past escaped quotes.
    Pass labelled_secret{
        Pattern(std::string(R"re((?i)\b(?:(authorization|proxy-authorization|cookie|set-cookie)(?:\\*["'])?\s*[:=]\s*.+)re"
                            R"re(|([a-z0-9_-]*(?:token|secret|passw(?:or)?d|passphrase|pwd|api[_-]?key))re"
                            R"re(|(?:access|refresh|auth|id|client)[ ](?:token|secret)|api[ ]key|pass|salt|hash|bearer)re"
                            R"re(|session(?:id|[ ]token)?|ticket)(?:\\*["'])?\s*[:=]\s*)re") +
                    SECRET_VALUE + ")",
                PATTERN_OPTIONS),
        first_set_group_then("=<redacted-secret>"), SECRET};
    Pass query_secret{
        Pattern(R"((?i)([?&](?:[a-z0-9_.-]*(?:token|secret|passw(?:or)?d|passphrase|pwd|api[_-]?key))"
                R"(|auth|authorization|session|sessionid|ticket|key|pass|salt|hash)=)[^&#\s]+)",
                PATTERN_OPTIONS),
        group_then(1, SECRET), SECRET};
    Pass labelled_identity{
        Pattern(R"((?i)\b(user(?:name|id)?|account(?:name|id)?|player(?:name|id)?|persona|email|login)\s*[:=]\s*([^\s,;]+))",
                PATTERN_OPTIONS),
        group_then(1, "=<redacted-identity>"), "<redacted-identity>"};
    Pass player_identity{Pattern(R"((?i)\b(player(?:name|id)?)\s*(?::|=|\s)\s*([^\s,;]+))", PATTERN_OPTIONS),
                         group_then(1, "=<redacted-identity>"), "<redacted-identity>"};
    Pass guid{Pattern(R"((?i)(?<![0-9a-f])[{(]?[0-9a-f]{8}-[0-9a-f]{4}-[1-5]?[0-9a-f]{3,4}-[89ab]?[0-9a-f]{3,4})"
                      R"(-[0-9a-f]{12}[})]?(?![0-9a-f]))",
                      PATTERN_OPTIONS),
              fixed("<redacted-id>"), "<redacted-id>"};
    Pass bracketed_ipv6{Pattern(R"((?i)\[[0-9a-f:.%]+\](?::[0-9]{1,5})?)", PATTERN_OPTIONS), fixed("<redacted-ip>"),
                        "<redacted-ip>"};
    Pass bare_ipv6{Pattern(R"((?i)(?<![0-9a-f:])(?:[0-9a-f]{0,4}:){2,7}[0-9a-f]{0,4}(?:%[a-z0-9_.-]+)?(?![0-9a-f:]))",
                           PATTERN_OPTIONS),
                   fixed("<redacted-ip>"), "<redacted-ip>"};
    Pass ipv4{Pattern(R"((?<![0-9])(?:[0-9]{1,3}\.){3}[0-9]{1,3}(?::[0-9]{1,5})?(?![0-9]))", PATTERN_OPTIONS),
              fixed("<redacted-ip>"), "<redacted-ip>"};
    Pass long_token{Pattern(R"((?<![A-Za-z0-9_])(?:[A-Za-z0-9_-]{28,}\.{1,2}[A-Za-z0-9_.-]{8,}|[A-Fa-f0-9]{32,})"
                            R"(|[A-Za-z0-9+/=_-]{48,}|[A-Za-z0-9_-]{43,})(?![A-Za-z0-9_]))",
                            PATTERN_OPTIONS),
                    fixed(SECRET), SECRET};
    // Standard-base64 runs too short for the long-token pass: 16 or more
    // characters with '+', '/' or padding, unless they read as a path of
    // words (see readable_run).
    Pass base64_secret{Pattern(R"((?<![A-Za-z0-9+/])[A-Za-z0-9+/]{14,}={0,2}(?![A-Za-z0-9+/=]))", PATTERN_OPTIONS),
                       base64_replacer(), SECRET};
    Pass long_number{Pattern(R"((?<![0-9])[0-9]{14,20}(?![0-9]))", PATTERN_OPTIONS), fixed("<redacted-id>"),
                     "<redacted-id>"};
};

const Passes& passes() {
    static const Passes compiled;
    return compiled;
}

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

// Steps 1 and 2: the first 4,096 characters, controls and line breaks as
// spaces. A word cut by the 4,096-character limit becomes one marker: the head of a
// token is too short for the token passes to know it.
std::string bounded_line(std::string_view text) {
    std::u32string cps = code_points(text);
    for (char32_t& cp : cps) {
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

std::string token_passes(std::string text) {
    const Passes& p = passes();
    return p.base64_secret.apply(p.long_token.apply(text));
}

std::string secret_passes(std::string text) {
    const Passes& p = passes();
    text = p.bearer.apply(text);
    text = p.labelled_secret.apply(text);
    text = p.query_secret.apply(text);
    return token_passes(std::move(text));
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
            std::make_unique<Pattern>(value, PCRE2_LITERAL | PCRE2_CASELESS | PCRE2_UTF | PCRE2_NO_UTF_CHECK));
        values_.push_back(std::move(value));
    }
    matchers_ = std::move(matchers);
}

std::string sanitize_diagnostic_text(std::string_view text, const SensitiveValues& sensitive_values) {
    const Passes& p = passes();
    std::string line = bounded_line(text);
    line = p.uri.apply(line);
    line = p.email.apply(line);
    line = p.windows_path.apply(line);
    line = p.posix_path.apply(line);
    // Tokens go before the known values too: a value found inside a token
    // would cut it into pieces that no token pass recognises.
    line = token_passes(std::move(line));
    for (const auto& pattern : sensitive_values.matchers().patterns) {
        line = pattern->replace(line, fixed("<redacted-identity>"), "<redacted-identity>");
    }
    line = p.bearer.apply(line);
    line = p.labelled_secret.apply(line);
    line = p.query_secret.apply(line);
    line = p.labelled_identity.apply(line);
    line = p.player_identity.apply(line);
    line = p.guid.apply(line);
    line = p.bracketed_ipv6.apply(line);
    line = p.bare_ipv6.apply(line);
    line = p.ipv4.apply(line);
    line = token_passes(std::move(line));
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
    std::vector<std::string_view> lines = support_text::split_lines(text);
    if (truncated && !lines.empty()) lines.erase(lines.begin());
    if (lines.size() > MAX_LOG_LINES) lines.erase(lines.begin(), lines.end() - MAX_LOG_LINES);

    std::vector<std::string> taken;
    std::size_t used = 0;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string line = sanitize_diagnostic_text(*it, sensitive_values);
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
