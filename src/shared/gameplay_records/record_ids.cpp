/*
 * Recognises the two text forms that serve as keys in gameplay records, working on the bytes alone
 * with no allocation or locale.
 */
#include "shared/gameplay_records/record_ids.hpp"

#include <array>

namespace brackmoor::server::state::gameplay_ids {

bool is_operation_id(std::string_view text) noexcept {
    // Every credit checks every ledger entry: one table lookup per byte.
    static constexpr auto allowed = [] {
        std::array<bool, 256> table{};
        for (int c = 0; c < 256; ++c) {
            table[static_cast<std::size_t>(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                                 c == '_' || c == '.' || c == ':' || c == '-';
        }
        return table;
    }();
    if (text.empty() || text.size() > OPERATION_ID_MAX_LENGTH) return false;
    for (const char c : text) {
        // Through a plain signed char, a byte such as 0xE9 would become a negative index; the cast
        // keeps it within 0 to 255.
        if (!allowed[static_cast<unsigned char>(c)]) return false;
    }
    return true;
}

std::optional<std::int32_t> parse_canonical_decimal_key(std::string_view text) noexcept {
    // Ten digits reach at most 9,999,999,999, so the 64-bit sum cannot overflow before the range
    // test below: "2147483648" is summed in full and then refused.
    if (text.empty() || text.size() > 10) return std::nullopt;
    if (text.size() > 1 && text.front() == '0') return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > 2147483647) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

}  // namespace brackmoor::server::state::gameplay_ids
