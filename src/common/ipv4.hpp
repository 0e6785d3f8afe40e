// Strict IPv4 text: four decimal octets 0..255 without leading zeros, and the
// addresses that can never name one peer (unspecified, multicast, broadcast).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::ipv4 {

using Octets = std::array<std::uint8_t, 4>;

// Dotted decimal exactly: no blanks, signs, leading zeros or fifth part.
std::optional<Octets> parse(std::string_view text) noexcept;
// The canonical dotted-decimal text.
std::string format(const Octets& address);
// 0.0.0.0, 224.0.0.0/4 or 255.255.255.255.
bool is_unusable(const Octets& address) noexcept;
// The canonical text of strict IPv4 text that is not unusable; else nothing.
std::optional<std::string> canonical_usable(std::string_view text);

}  // namespace brackmoor::ipv4
