// Strict IPv4 text: four decimal octets 0..255 without leading zeros, the
// addresses that can never name one peer (unspecified, multicast, broadcast),
// and the address classes of the special-purpose registry and RFC 1918.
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

// 127.0.0.0/8.
bool is_loopback(const Octets& address) noexcept;
// 169.254.0.0/16.
bool is_link_local(const Octets& address) noexcept;
// 224.0.0.0/4.
bool is_multicast(const Octets& address) noexcept;
// 240.0.0.0/4 (255.255.255.255 included).
bool is_reserved(const Octets& address) noexcept;
// Outside every block the registry marks not globally reachable.
bool is_globally_reachable(const Octets& address) noexcept;
// Globally reachable, and neither 0.0.0.0, multicast nor 240.0.0.0/4.
bool is_global_unicast(const Octets& address) noexcept;
// Inside an RFC 1918 block (which excludes every other class named here).
bool is_private_lan(const Octets& address) noexcept;
// 0.0.0.0; otherwise not loopback, link-local, multicast or reserved, and
// either private LAN or globally reachable.
bool is_production_bind(const Octets& address) noexcept;

}  // namespace brackmoor::ipv4
