/*
 * Reduces JSON numbers and text to checked values and restores the key order of objects. The
 * number checks build on one another, with the range test working on the already converted double.
 * Failures are reported as an empty optional or false, so the caller chooses the error.
 */
#include "server/state/record_value_checks.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "common/utf8.hpp"

namespace brackmoor::server::state::detail {

std::optional<double> finite_number(const json::Value& v) {
    double x = 0;
    if (v.is_int64()) {
        // Above 2^53 this rounds: 9007199254740993 becomes 9007199254740992.
        x = static_cast<double>(v.as_int64());
    } else if (v.is_double()) {
        x = v.as_double();
    } else if (v.is_big_integer()) {
        // Correctly rounded, as Python's float(int); beyond the range it
        // reads as infinity and is refused below.
        const std::string& digits = v.as_big_integer().digits;
        errno = 0;
        x = std::strtod(digits.c_str(), nullptr);
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(x)) return std::nullopt;
    return x;
}

// Both bounds are inclusive and apply after rounding.
std::optional<double> number_in(const json::Value& v, double low, double high) {
    const auto x = finite_number(v);
    if (!x || *x < low || *x > high) return std::nullopt;
    return x;
}

// Invalid UTF-8 has no count and fails even when empty text is allowed.
bool code_points_within(std::string_view text, std::size_t max_code_points, bool allow_empty) {
    const auto count = utf8::code_point_count(text);
    if (!count || *count > max_code_points) return false;
    return allow_empty || *count > 0;
}

}  // namespace brackmoor::server::state::detail

namespace brackmoor::server::state::detail {

void put_in_order(json::Value& object, std::initializer_list<std::string_view> keys) {
    json::Object& members = object.as_object();
    std::size_t i = 0;
    bool ordered = true;
    for (std::string_view key : keys) {
        // Indexes by key position, so an object with fewer members than keys would be read past
        // its end.
        if (members.members()[i++].first != key) {
            ordered = false;
            break;
        }
    }
    if (ordered) return;
    json::Object out;
    out.reserve(keys.size());
    // Moves the values out, leaving the old members hollow until the next line replaces them.
    for (std::string_view key : keys) out.insert_or_assign(key, std::move(members.at(key)));
    members = std::move(out);
}

}  // namespace brackmoor::server::state::detail
