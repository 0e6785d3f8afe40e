// Small checks shared by the domain normalisers of the gameplay-state
// document. Integers are JSON integers only: never a boolean, never a
// number written with a fraction or exponent.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "common/json/value.hpp"

namespace brackmoor::server::state::detail {

inline constexpr std::int64_t MAX_INT31 = 2147483647;

// An integer within [low, high].
inline bool is_int_in(const json::Value& v, std::int64_t low, std::int64_t high) noexcept {
    if (!v.is_int64()) return false;
    const std::int64_t x = v.as_int64();
    return x >= low && x <= high;
}

// The field and argument checks of a domain that raises its own `Error`.
template <class Error>
struct DomainChecks {
    [[noreturn]] static void refuse(const char* message) { throw Error(message); }

    // An integer field within [low, high].
    static std::int64_t require_int(const json::Value& v, std::int64_t low, std::int64_t high, const char* message) {
        if (!is_int_in(v, low, high)) refuse(message);
        return v.as_int64();
    }

    // An argument within [low, high].
    static void require_arg(std::int64_t v, std::int64_t low, std::int64_t high, const char* message) {
        if (v < low || v > high) refuse(message);
    }
};

// An object holding exactly these keys, in any order.
bool has_exact_keys(const json::Value& v, std::initializer_list<std::string_view> keys);

// The value of canonical decimal text: 1 to `max_digits` (at most 19)
// digits without a leading zero.
std::optional<std::uint64_t> canonical_decimal(std::string_view text, std::size_t max_digits);

}  // namespace brackmoor::server::state::detail
