// The URL-encoded forms of the service's routes: one reader (url_form) with a
// policy per dialect, and the value readers those dialects share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/url_form.hpp"

namespace brackmoor::server::form_fields {

using url_form::Field;
using url_form::Policy;

// The multiplayer control plane's forms: strict, per route bounds.
constexpr Policy multiplayer_form(std::size_t max_fields, std::size_t max_bytes) {
    return Policy{.max_fields = max_fields, .max_bytes = max_bytes};
}
// The store's buy and buyBundle forms and the avatar form.
inline constexpr Policy STORE_FORM{.max_fields = 16, .require_equals = false};
// move_multiple2.
inline constexpr Policy INVENTORY_MOVE_FORM{.max_fields = 32, .require_equals = false};
// Mission routes: strict, blank values kept.
inline constexpr Policy MISSION_FORM{.max_fields = 8};
// Leaderboard routes: 4,096 ASCII bytes, strict, no blank value.
inline constexpr Policy LEADERBOARD_FORM{
    .max_fields = 8, .max_bytes = 4096, .keep_blank_values = false, .ascii_only = true};
// Community routes: 16,384 bytes of UTF-8, lenient, blank values kept.
inline constexpr Policy COMMUNITY_FORM{.max_fields = 16, .max_bytes = 16384, .require_equals = false};
// The news feed's query string.
inline constexpr Policy NEWS_QUERY{.max_fields = 16, .require_equals = false};

inline std::optional<std::vector<Field>> read(std::string_view text, const Policy& policy) {
    return url_form::decode(text, policy);
}

// The first value of the field, or nothing.
const std::string* first_value(const std::vector<Field>& fields, std::string_view name);
// How many fields carry the name.
std::size_t count(const std::vector<Field>& fields, std::string_view name);
// Whether every name is one of `allowed` and none repeats.
bool names_within_once(const std::vector<Field>& fields, std::initializer_list<std::string_view> allowed);

// A non-empty run of ASCII decimal digits (leading zeros allowed) whose value
// lies in [minimum, maximum].
// Inline, so every server module reads digits the same way.
inline std::optional<std::int64_t> ascii_decimal(std::string_view text, std::int64_t minimum,
                                                 std::int64_t maximum) noexcept {
    if (text.empty()) return std::nullopt;
    // Leading zeros never overflow; nineteen significant digits fit 64 bits.
    const std::size_t first = text.find_first_not_of('0');
    const std::string_view significant = first == std::string_view::npos ? std::string_view{} : text.substr(first);
    if (significant.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (!significant.empty()) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    const auto result = static_cast<std::int64_t>(value);
    if (result < minimum || result > maximum) return std::nullopt;
    return result;
}

// An integer as Python's int() reads text: surrounding white space, one
// leading sign, single underscores between digits and decimal digits of any
// script. Nothing for anything else or a value beyond 64 bits.
std::optional<std::int64_t> lenient_integer(std::string_view text);

}  // namespace brackmoor::server::form_fields
