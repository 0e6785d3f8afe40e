// Hand checks of the fixed text forms and JSON shapes that the launch
// artifacts and requests share. Internal to the launch module.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "common/json/value.hpp"

namespace brackmoor::server::launch::detail {

// ^[A-Za-z0-9._:-]{1,128}$: option ids, connect variants, variant ids.
bool is_option_id(std::string_view text) noexcept;
// ^[0-9A-Za-z._-]{1,64}$
bool is_client_build(std::string_view text) noexcept;
// ^[a-z]{2}_[A-Z]{2}$
bool is_language(std::string_view text) noexcept;
// ^[0-9A-Za-z_.:-]{1,256}$
bool is_define(std::string_view text) noexcept;
// ^[a-z0-9_]{1,128}$: population animal and density-map names.
bool is_population_name(std::string_view text) noexcept;
// 1 to 128 code points, already NFC, no leading or trailing white space, at
// most 512 bytes, no character of category C.
bool is_display_name(std::string_view text);
// ASCII digits without sign and without a leading zero (except "0").
bool is_canonical_decimal(std::string_view text) noexcept;

// The value as an integer (never a boolean or a double) within [low, high].
std::optional<std::int64_t> integer_in(const json::Value& value, std::int64_t low, std::int64_t high) noexcept;
inline std::optional<std::int64_t> int32_of(const json::Value& value) noexcept {
    return integer_in(value, INT32_MIN, INT32_MAX);
}

// An object whose member names are exactly the given ones, in any order.
bool has_exact_members(const json::Value& value, std::initializer_list<std::string_view> names);
// An object holding at least the given member names.
bool has_members(const json::Value& value, std::initializer_list<std::string_view> names);

}  // namespace brackmoor::server::launch::detail
