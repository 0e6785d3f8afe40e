// The pattern passes of redaction: compiled patterns with their limits,
// and the passes for addresses, paths, URIs, identifiers, tokens and long
// runs that do not read as words.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/support/support_bundle/line_tokens.hpp"

namespace brackmoor::launcher::redaction {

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

// Replacers: a fixed marker; a group of the match, then a suffix; an
// address unless it is C++ scope operators instead.
Replacer fixed(std::string marker);
Replacer group_then(std::size_t group, std::string suffix);
Replacer address_unless_scope();

struct Pass {
    Pattern pattern;
    Replacer replacer;
    std::string fallback;
    std::string apply(std::string_view text) const { return pattern.replace(text, replacer, fallback); }
};

// An e-mail address: a name of at most 256 characters read at once (a
// longer run is never scanned to its end from every place in it), '@', a
// domain. A full stop after an address ends a sentence.
inline constexpr std::string_view EMAIL =
    R"((?i)(?<![\w.+-])[a-z0-9.!#$%&'*+/=?^_`{|}~-]{1,256}+@[a-z0-9-]+(?:\.[a-z0-9-]+)+(?![\w-]|\.[\w-]))";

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

const Passes& passes();

// Where an e-mail address that starts at `at` ends, or npos.
std::size_t email_end_at(std::string_view text, std::size_t at);

// Every run of 16 or more base64, base64url or hex characters that does not
// read as words.
std::string redact_long_runs(std::string_view source);
// Where the last of those runs starts in `source`, or npos for none.
std::size_t last_long_run(std::string_view source);

// The token passes: whole signed tokens, long tokens, long runs.
std::string token_passes(const std::string& text);

// The pattern of a known value: case-blind, its words across white space.
std::string known_value_pattern(std::string_view value);

}  // namespace brackmoor::launcher::redaction
