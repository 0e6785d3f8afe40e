// Member reads of heartbeat events and stored records: an integer member is
// a JSON integer within int64 (never a boolean or a fraction).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "common/json/value.hpp"
#include "server/state/value_checks.hpp"

namespace brackmoor::server::gameplay {

inline std::optional<std::int64_t> int_member(const json::Value& object, std::string_view key) {
    const json::Value* value = object.is_object() ? object.find(key) : nullptr;
    if (value == nullptr || !value->is_int64()) return std::nullopt;
    return value->as_int64();
}

// An object whose `event` is the integer `kind`.
inline bool is_event(const json::Value& event, std::int64_t kind) { return int_member(event, "event") == kind; }

// An object holding exactly these members, in any order.
inline bool has_exact_keys(const json::Value& value, std::initializer_list<std::string_view> keys) {
    return state::detail::has_exact_keys(value, keys);
}

}  // namespace brackmoor::server::gameplay
