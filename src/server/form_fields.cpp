/*
 * Looks up decoded form fields by name and reads lenient integers from their text. The lookups
 * scan the vector in order and keep no index. An integer is gathered as an unsigned magnitude,
 * with the sign applied last, so that the whole signed 64-bit range can be read without overflow.
 */
#include "server/form_fields.hpp"

#include <algorithm>
#include <limits>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace brackmoor::server::form_fields {

// The pointer leads into the vector and is good only while that vector is unchanged.
const std::string* first_value(const std::vector<Field>& fields, std::string_view name) {
    for (const Field& field : fields) {
        if (field.name == name) return &field.value;
    }
    return nullptr;
}

std::size_t count(const std::vector<Field>& fields, std::string_view name) {
    return static_cast<std::size_t>(
        std::count_if(fields.begin(), fields.end(), [&](const Field& field) { return field.name == name; }));
}

// An empty form passes, since no name is required. With a and b allowed, "a, b" passes, while "a,
// a" and "a, c" fail.
bool names_within_once(const std::vector<Field>& fields, std::initializer_list<std::string_view> allowed) {
    for (const Field& field : fields) {
        if (std::find(allowed.begin(), allowed.end(), std::string_view(field.name)) == allowed.end()) return false;
        if (count(fields, field.name) != 1) return false;
    }
    return true;
}

namespace {

// Accumulates one more digit; false once the magnitude leaves the range
// that a signed 64-bit value can hold (its negative bound included).
bool push_digit(std::uint64_t& magnitude, int digit) {
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    // Tested before multiplying, so nothing wraps. At 922337203685477580 a further 8 is accepted
    // and reaches the limit exactly; a 9 is refused.
    if (magnitude > (limit - static_cast<std::uint64_t>(digit)) / 10) return false;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(digit);
    return true;
}

std::optional<std::int64_t> signed_value(std::uint64_t magnitude, bool negative) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // This magnitude has no positive signed counterpart to negate, so the minimum is returned
        // directly.
        if (magnitude == max + 1) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::optional<std::int64_t> lenient_integer(std::string_view text) {
    if (!utf8::is_valid(text)) return std::nullopt;
    std::string_view digits = text::strip(text);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    bool any_digit = false;
    bool after_underscore = false;
    std::size_t pos = 0;
    while (pos < digits.size()) {
        // Decoding moves pos past the character, which is what advances the loop.
        const std::optional<char32_t> cp = utf8::decode(digits, pos);
        if (!cp) return std::nullopt;
        if (*cp == U'_') {
            // Only between two digits.
            if (!any_digit || after_underscore) return std::nullopt;
            after_underscore = true;
            continue;
        }
        const std::optional<int> digit = text::decimal_digit_value(*cp);
        if (!digit || !push_digit(magnitude, *digit)) return std::nullopt;
        any_digit = true;
        after_underscore = false;
    }
    // Refuses an empty text, a lone sign and a trailing underscore: "1_000" gives 1000, "1_" gives
    // nothing.
    if (!any_digit || after_underscore) return std::nullopt;
    return signed_value(magnitude, negative);
}

}  // namespace brackmoor::server::form_fields
