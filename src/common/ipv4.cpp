/*
 * Reads, prints and classifies IPv4 addresses held as four octets, most significant first. Text
 * enters through parse, and the class tests work on its octets, mostly through within, which packs
 * them into one 32-bit number and compares it under a prefix mask. The broader classes are built
 * from the narrower ones, so a change to the block table also moves is_global_unicast and
 * is_production_bind.
 */
#include "common/ipv4.hpp"

#include <cstdio>

namespace brackmoor::ipv4 {

std::optional<Octets> parse(std::string_view text) noexcept {
    Octets out{};
    std::size_t part = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t start = pos;
        unsigned value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
            // Tested after each digit, so a fourth one ends the parse before value can overflow.
            if (pos - start > 3) return std::nullopt;
        }
        const std::size_t digits = pos - start;
        // Refuses an empty part as in "1..2", 256 and above, and "01", while a lone "0" passes.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
        out[part++] = static_cast<std::uint8_t>(value);
        // Leaving before the dot test keeps part within the array; "1.2.3.4." then fails because
        // text remains.
        if (part == 4) break;
        if (pos >= text.size() || text[pos] != '.') return std::nullopt;
        ++pos;
    }
    if (pos != text.size()) return std::nullopt;
    return out;
}

std::string format(const Octets& b) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

bool is_unusable(const Octets& b) noexcept {
    const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    const bool multicast = (b[0] & 0xF0) == 0xE0;
    const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    return unspecified || multicast || broadcast;
}

std::optional<std::string> canonical_usable(std::string_view text) {
    const auto parsed = parse(text);
    if (!parsed || is_unusable(*parsed)) return std::nullopt;
    // Since parse takes one spelling per address, this text equals the input.
    return format(*parsed);
}

namespace {

// Inside prefix/length.
bool within(const Octets& b, std::uint32_t prefix, unsigned length) noexcept {
    const std::uint32_t value = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
    return (value & mask) == (prefix & mask);
}

constexpr std::uint32_t addr(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

}  // namespace

bool is_loopback(const Octets& b) noexcept { return within(b, addr(127, 0, 0, 0), 8); }
bool is_link_local(const Octets& b) noexcept { return within(b, addr(169, 254, 0, 0), 16); }
bool is_multicast(const Octets& b) noexcept { return within(b, addr(224, 0, 0, 0), 4); }
bool is_reserved(const Octets& b) noexcept { return within(b, addr(240, 0, 0, 0), 4); }

bool is_globally_reachable(const Octets& b) noexcept {
    struct Block {
        std::uint32_t prefix;
        unsigned length;
    };
    static constexpr Block not_global[] = {
        {addr(0, 0, 0, 0), 8},       {addr(10, 0, 0, 0), 8},      {addr(100, 64, 0, 0), 10},
        {addr(127, 0, 0, 0), 8},     {addr(169, 254, 0, 0), 16},  {addr(172, 16, 0, 0), 12},
        {addr(192, 0, 2, 0), 24},    {addr(192, 0, 0, 170), 31},  {addr(192, 168, 0, 0), 16},
        {addr(198, 18, 0, 0), 15},   {addr(198, 51, 100, 0), 24}, {addr(203, 0, 113, 0), 24},
        {addr(240, 0, 0, 0), 4},
    };
    for (const auto& block : not_global) {
        if (within(b, block.prefix, block.length)) return false;
    }
    // 192.0.0.0/24 except the two anycast addresses the registry marks global.
    if (within(b, addr(192, 0, 0, 0), 24)) return within(b, addr(192, 0, 0, 9), 32) || within(b, addr(192, 0, 0, 10), 32);
    return true;
}

bool is_global_unicast(const Octets& b) noexcept {
    return is_globally_reachable(b) && !is_multicast(b) && !is_reserved(b) && !within(b, 0, 32);
}

bool is_private_lan(const Octets& b) noexcept {
    return within(b, addr(10, 0, 0, 0), 8) || within(b, addr(172, 16, 0, 0), 12) ||
           within(b, addr(192, 168, 0, 0), 16);
}

bool is_production_bind(const Octets& b) noexcept {
    if (within(b, 0, 32)) return true;
    if (is_loopback(b) || is_link_local(b) || is_multicast(b) || is_reserved(b)) return false;
    return is_private_lan(b) || is_globally_reachable(b);
}

}  // namespace brackmoor::ipv4
