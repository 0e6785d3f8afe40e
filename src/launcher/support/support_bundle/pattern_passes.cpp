#include "launcher/support/support_bundle/pattern_passes.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "launcher/support/support_bundle/line_tokens.hpp"

namespace brackmoor::launcher::redaction {

Replacer fixed(std::string marker) {
    return [marker = std::move(marker)](const Match&) { return marker; };
}

Replacer group_then(std::size_t group, std::string suffix) {
    return [group, suffix = std::move(suffix)](const Match& m) {
        const Groups& g = m.groups;
        return std::string(g.size() > group && g[group] ? *g[group] : std::string_view()) + suffix;
    };
}

constexpr std::string_view MARKERS[] = {"<redacted-uri>",    "<redacted-email>", "<redacted-path>", "<redacted-identity>",
                                        "<redacted-secret>", "<redacted-id>",    "<redacted-ip>"};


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

// Every run of 16 or more base64, base64url or hex characters (with its
// trailing '=' padding) that does not read as words, in the decoded text. A
// '=' followed by more of the alphabet separates a label from its value; it
// is never part of a run. Numbers of up to 20 digits are left to the
// long-number pass.
std::vector<Edit> long_runs(std::string_view text) {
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
    return edits;
}

std::string redact_long_runs(std::string_view source) {
    const Decoded decoded = decode_escapes(source);
    return apply_edits(source, decoded, long_runs(decoded.text()));
}

std::size_t last_long_run(std::string_view source) {
    const Decoded decoded = decode_escapes(source);
    const std::vector<Edit> runs = long_runs(decoded.text());
    return runs.empty() ? std::string_view::npos : decoded.source_at(runs.back().start);
}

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

const Passes& passes() {
    static const Passes compiled;
    return compiled;
}

std::size_t email_end_at(std::string_view text, std::size_t at) { return passes().email_here.end_of_match_at(text, at); }


std::string token_passes(const std::string& text) {
    const TokenPasses& t = passes().tokens;
    return redact_long_runs(t.long_token.apply(t.jwt.apply(text)));
}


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

}  // namespace brackmoor::launcher::redaction
