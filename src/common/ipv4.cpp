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
            if (pos - start > 3) return std::nullopt;
        }
        const std::size_t digits = pos - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
        out[part++] = static_cast<std::uint8_t>(value);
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
    return format(*parsed);
}

}  // namespace brackmoor::ipv4
