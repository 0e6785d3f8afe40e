/*
 * Decides whether a text or JSON value has one of the fixed forms used in launch data, answering
 * with a bool or an empty optional and leaving the error sentence to the caller. The ASCII forms
 * share one length-and-character loop, while display names are decoded as UTF-8 code points.
 */
#include "shared/launch_catalog/checks.hpp"

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace brackmoor::server::launch::detail {

namespace {

constexpr bool is_alnum(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Both bounds are inclusive and count bytes, which equals characters here because the predicates
// passed in accept ASCII only.
template <typename Pred>
bool all_of_length(std::string_view text, std::size_t low, std::size_t high, Pred pred) noexcept {
    if (text.size() < low || text.size() > high) return false;
    for (char c : text) {
        if (!pred(c)) return false;
    }
    return true;
}

}  // namespace

bool is_option_id(std::string_view text) noexcept {
    return all_of_length(text, 1, 128,
                         [](char c) { return is_alnum(c) || c == '.' || c == '_' || c == ':' || c == '-'; });
}

bool is_client_build(std::string_view text) noexcept {
    return all_of_length(text, 1, 64, [](char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool is_language(std::string_view text) noexcept {
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    // The length test stands first because the indexing after it needs five characters.
    return text.size() == 5 && lower(text[0]) && lower(text[1]) && text[2] == '_' && upper(text[3]) && upper(text[4]);
}

bool is_define(std::string_view text) noexcept {
    return all_of_length(text, 1, 256,
                         [](char c) { return is_alnum(c) || c == '_' || c == '.' || c == ':' || c == '-'; });
}

bool is_population_name(std::string_view text) noexcept {
    return all_of_length(text, 1, 128,
                         [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool is_display_name(std::string_view text) {
    // The byte limit matches 128 code points of at most four bytes each, and it bounds the work
    // before any decoding starts.
    if (text.empty() || text.size() > 512 || !utf8::is_valid(text)) return false;
    std::size_t count = 0;
    std::size_t pos = 0;
    std::optional<char32_t> first;
    char32_t last = 0;
    while (pos < text.size()) {
        // Decoding moves pos past the code point it returns, which is what ends the loop.
        const std::optional<char32_t> cp = utf8::decode(text, pos);
        if (!cp) return false;
        if (text::is_other(*cp)) return false;
        if (!first) first = *cp;
        last = *cp;
        if (++count > 128) return false;
    }
    // The text is not empty, so the loop ran at least once and first holds a value.
    if (text::is_whitespace(*first) || text::is_whitespace(last)) return false;
    return text::is_nfc(text);
}

bool is_canonical_decimal(std::string_view text) noexcept {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    // "0" passes through the length test, while "07" is refused for its leading zero.
    return text.size() == 1 || text[0] != '0';
}

std::optional<std::int64_t> integer_in(const json::Value& value, std::int64_t low, std::int64_t high) noexcept {
    if (!value.is_int64()) return std::nullopt;
    const std::int64_t v = value.as_int64();
    if (v < low || v > high) return std::nullopt;
    return v;
}

bool has_exact_members(const json::Value& value, std::initializer_list<std::string_view> names) {
    if (!value.is_object()) return false;
    const json::Object& object = value.as_object();
    // Equal counts plus every name found rules out extra members, provided the caller lists each
    // name once.
    if (object.size() != names.size()) return false;
    for (std::string_view name : names) {
        if (!object.contains(name)) return false;
    }
    return true;
}

bool has_members(const json::Value& value, std::initializer_list<std::string_view> names) {
    if (!value.is_object()) return false;
    for (std::string_view name : names) {
        if (!value.as_object().contains(name)) return false;
    }
    return true;
}

}  // namespace brackmoor::server::launch::detail
