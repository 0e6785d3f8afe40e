// The pieces of the service's digest-derived identifiers: big-endian words in
// a digest input, and the counter draw that turns a seed into the first free
// id of a range. Stored ids depend on these bytes, so they never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/crypto.hpp"

namespace brackmoor::derived_ids {

inline void append_u32_be(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// Candidate n is min + (the first 8 bytes of SHA-256(seed, n as two
// big-endian bytes), big-endian) mod span; the first that `taken` refuses is
// the id. Empty when the first `attempts` candidates are all taken.
template <class Taken>
std::optional<std::int64_t> draw_counter_id(std::string_view seed, std::int64_t min, std::uint64_t span,
                                            std::size_t attempts, const Taken& taken) {
    std::string input(seed);
    for (std::size_t counter = 0; counter < attempts; ++counter) {
        input.resize(seed.size());
        input.push_back(static_cast<char>((counter >> 8) & 0xFF));
        input.push_back(static_cast<char>(counter & 0xFF));
        const std::string digest = crypto::sha256(input);
        std::uint64_t head = 0;
        for (std::size_t i = 0; i < 8; ++i) head = (head << 8) | static_cast<unsigned char>(digest[i]);
        const std::int64_t candidate = min + static_cast<std::int64_t>(head % span);
        if (!taken(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace brackmoor::derived_ids
