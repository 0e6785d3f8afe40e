#include "launcher/support/support_bundle/redaction.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "launcher/support/support_bundle/label_scan.hpp"
#include "launcher/support/support_bundle/pattern_passes.hpp"
#include "launcher/support/support_bundle/text_decoding.hpp"

namespace brackmoor::launcher {

namespace {

using namespace redaction;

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

std::string secret_passes(std::string_view text) { return token_passes(redact_labelled(text, Labels::secrets)); }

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
