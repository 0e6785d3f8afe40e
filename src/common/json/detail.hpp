// Internals the JSON reader, values and writers share.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/json/value.hpp"

namespace brackmoor::json::detail {

struct ObjectAccess {
    // Indexes the members; false when two share a key.
    static bool build_index(Object& object);
    // Takes the members as read. A repeated key gives false, or with
    // last_wins keeps its first position and its last value.
    static bool adopt(Object& object, Object::Members&& members, bool last_wins);
};

// Up to the first eight bytes of a key as a big-endian number, zero past
// its end, in one load: a std::string's buffer always has room for at
// least sixteen bytes (its short form's, or a longer allocation's). Where
// two of these differ they order the keys as their bytes do.
static_assert(std::string().capacity() >= 8);
[[gnu::always_inline]] inline std::uint64_t key_head(const std::string& key) noexcept {
    std::uint64_t w = 0;
    std::memcpy(&w, key.data(), sizeof w);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    const std::size_t n = key.size();
    return n >= 8 ? w : w & ~(~std::uint64_t{0} >> (8 * n));
}

}  // namespace brackmoor::json::detail
