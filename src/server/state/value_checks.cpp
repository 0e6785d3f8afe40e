/*
 * Strictly parses decimal text into an unsigned number, giving no value for text in any other
 * form.
 */
#include "server/state/value_checks.hpp"

namespace brackmoor::server::state::detail {

std::optional<std::uint64_t> canonical_decimal(std::string_view text, std::size_t max_digits) {
    // Zero is refused too, as its one digit is a leading zero.
    if (text.empty() || text.size() > max_digits || text.size() > 19 || text.front() == '0') return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');  // at most 19 digits: no overflow
    }
    return value;
}

}  // namespace brackmoor::server::state::detail
