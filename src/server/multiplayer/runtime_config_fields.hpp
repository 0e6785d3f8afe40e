// Field readers shared by the runtime configuration loader and the selection
// bindings: exact key sets, JSON integers in a range and fixed-form texts,
// each refusing with "<label> shape is invalid" or "<label> is invalid".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "server/multiplayer/multiplayer_selection_bindings.hpp"

namespace brackmoor::server::multiplayer::runtime_fields {

[[noreturn]] inline void refuse(std::string_view message) {
    throw MultiplayerRuntimeConfigError(std::string(message));
}
[[noreturn]] inline void bad_shape(std::string_view label) { refuse(std::string(label) + " shape is invalid"); }
[[noreturn]] inline void bad_value(std::string_view label) { refuse(std::string(label) + " is invalid"); }

// An object holding exactly these keys, in any order.
inline const json::Object& exact_object(const json::Value& value, std::initializer_list<std::string_view> keys,
                                        std::string_view label) {
    if (!value.is_object()) bad_shape(label);
    const auto& object = value.as_object();
    if (object.size() != keys.size()) bad_shape(label);
    for (const auto key : keys) {
        if (!object.contains(key)) bad_shape(label);
    }
    return object;
}

// A JSON integer literal (never a boolean or a fraction) in [low, high].
inline std::int64_t integer_in(const json::Value& value, std::int64_t low, std::int64_t high, std::string_view label) {
    if (!value.is_int64()) bad_value(label);
    const auto n = value.as_int64();
    if (n < low || n > high) bad_value(label);
    return n;
}

inline bool is_alnum(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// ^[A-Za-z0-9._:-]{min,max}$
inline bool is_option_id(std::string_view text, std::size_t min = 1, std::size_t max = 128) noexcept {
    if (text.size() < min || text.size() > max) return false;
    for (const char c : text) {
        if (!is_alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
    }
    return true;
}
// ^[0-9A-Za-z._-]{1,64}$
inline bool is_client_build(std::string_view text) noexcept {
    if (text.empty() || text.size() > 64) return false;
    for (const char c : text) {
        if (!is_alnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}
// ^[a-z]{2}_[A-Z]{2}$
inline bool is_language(std::string_view text) noexcept {
    return text.size() == 5 && text[0] >= 'a' && text[0] <= 'z' && text[1] >= 'a' && text[1] <= 'z' &&
           text[2] == '_' && text[3] >= 'A' && text[3] <= 'Z' && text[4] >= 'A' && text[4] <= 'Z';
}
// ^[A-Z0-9_]{1,32}$
inline bool is_loctype(std::string_view text) noexcept {
    if (text.empty() || text.size() > 32) return false;
    for (const char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

template <class Predicate>
const std::string& text_where(const json::Value& value, Predicate&& ok, std::string_view label) {
    if (!value.is_string() || !ok(value.as_string())) bad_value(label);
    return value.as_string();
}

}  // namespace brackmoor::server::multiplayer::runtime_fields
