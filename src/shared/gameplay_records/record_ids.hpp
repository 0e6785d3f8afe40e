// The text forms gameplay records are keyed by that their stored readers
// check: operation ids and canonical decimal keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brackmoor::server::state::gameplay_ids {

inline constexpr std::size_t OPERATION_ID_MAX_LENGTH = 128;

// 1 to 128 characters of [A-Za-z0-9_.:-].
bool is_operation_id(std::string_view text) noexcept;

// A canonical decimal key: "0" or a digit 1 to 9 followed by at most nine
// digits, whose value is at most 2,147,483,647. Leading zeros, signs and
// blanks are refused.
std::optional<std::int32_t> parse_canonical_decimal_key(std::string_view text) noexcept;

}  // namespace brackmoor::server::state::gameplay_ids
