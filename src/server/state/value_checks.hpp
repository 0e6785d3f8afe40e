// Small checks shared by the domain normalisers of the gameplay-state
// document. Integers are JSON integers only: never a boolean, never a
// number written with a fraction or exponent.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "common/json/value.hpp"
#include "shared/gameplay_records/record_checks.hpp"

namespace brackmoor::server::state::detail {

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

// The value of canonical decimal text: 1 to `max_digits` (at most 19)
// digits without a leading zero.
std::optional<std::uint64_t> canonical_decimal(std::string_view text, std::size_t max_digits);

}  // namespace brackmoor::server::state::detail
