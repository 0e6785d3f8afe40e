/*
 * Reduces every address to one canonical text, so that comparing strings compares addresses, and
 * derives the client of a request from them. The resolver canonicalises the socket peer and looks
 * it up in the allowlist; only a listed peer makes it read the forwarding header. The result is a
 * RequestTransportContext, whose constructor canonicalises once more and checks that a direct
 * request names its peer as the client. Failures leave as RequestTransportError with a fixed
 * sentence.
 */
#include "server/app/transport.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>

#include <boost/beast/core/string.hpp>

#include "common/ipv4.hpp"

namespace brackmoor::server {

namespace {

constexpr const char* ADDRESS_INVALID = "transport address is invalid";
constexpr const char* DIRECT_INCONSISTENT = "direct transport source is inconsistent";
constexpr const char* CLIENT_INVALID = "transport client address is invalid";
constexpr const char* CLIENT_NOT_IPV4 = "transport client address is not IPv4";
constexpr const char* ALLOWLIST_INVALID = "trusted proxy allowlist is invalid";
constexpr const char* HEADER_NAME_INVALID = "forwarded header name is invalid";
constexpr const char* DEPTH_INVALID = "trusted proxy depth is invalid";
constexpr const char* FORWARDED_UNAVAILABLE = "trusted forwarded source is unavailable";

constexpr std::size_t MAX_ADDRESS_TEXT = 128;
constexpr std::size_t MAX_HEADER_NAME = 128;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result is a view into the caller's buffer and lives no longer than that buffer.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

using boost::beast::iequals;  // ASCII case only, as header names compare

// RFC 5952: lower case, no leading zeros, the longest run (first on a tie)
// of two or more zero groups written as "::".
std::string format_ipv6(const std::array<std::uint8_t, 16>& b) {
    std::array<unsigned, 8> groups{};
    // Joins two bytes in network order: 0x20 and 0x01 give the group 0x2001.
    for (int i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
    int best_start = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) { ++i; continue; }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // The strict comparison keeps the first of two equal runs: in 1:0:0:2:0:0:3:4 the run at
        // index 1 stays chosen.
        if (j - i > best_len) { best_start = i; best_len = j - i; }
        i = j;
    }
    // A lone zero group is written as "0", not shortened.
    if (best_len < 2) best_start = -1;
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // The loop's own ++i takes the last step: a run of 3 at index 2 sets i to 4, and the
            // loop continues at 5.
            i += best_len - 1;
            continue;
        }
        // No separator follows "::", which already ends in a colon. Groups 2001, db8, five zeros
        // and 1 come out as "2001:db8::1".
        if (!out.empty() && out.back() != ':') out += ':';
        char buf[8];
        std::snprintf(buf, sizeof buf, "%x", groups[i]);
        out += buf;
    }
    return out;
}

}  // namespace

bool is_http_token(std::string_view text) {
    static constexpr std::string_view PUNCTUATION = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               PUNCTUATION.find(c) != std::string_view::npos;
    });
}

std::string canonical_ip(std::string_view text) {
    // The length limit applies before trimming, so surrounding blanks count towards it.
    if (text.empty() || text.size() > MAX_ADDRESS_TEXT || text.find('%') != std::string_view::npos) {
        throw RequestTransportError(ADDRESS_INVALID);
    }
    text = trim(text);
    if (text.empty()) throw RequestTransportError(ADDRESS_INVALID);
    if (auto v4 = ipv4::parse(text)) {
        if (ipv4::is_unusable(*v4)) throw RequestTransportError(ADDRESS_INVALID);
        return ipv4::format(*v4);
    }
    if (text.find(':') == std::string_view::npos) throw RequestTransportError(ADDRESS_INVALID);
    std::string copy(text);  // inet_pton wants a terminated string
    std::array<std::uint8_t, 16> b{};
    if (inet_pton(AF_INET6, copy.c_str(), b.data()) != 1) throw RequestTransportError(ADDRESS_INVALID);
    bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
                  b[10] == 0xFF && b[11] == 0xFF;
    if (mapped) {
        const ipv4::Octets v4{b[12], b[13], b[14], b[15]};
        if (ipv4::is_unusable(v4)) throw RequestTransportError(ADDRESS_INVALID);
        return ipv4::format(v4);
    }
    bool unspecified = std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
    // The IPv6 multicast range is ff00::/8, so the first byte decides.
    bool multicast = b[0] == 0xFF;
    if (unspecified || multicast) throw RequestTransportError(ADDRESS_INVALID);
    return format_ipv6(b);
}

RequestTransportContext::RequestTransportContext(std::string_view peer_address,
                                                 std::string_view client_address,
                                                 bool via_trusted_proxy)
    : peer_address_(canonical_ip(peer_address)),
      client_address_(canonical_ip(client_address)),
      via_trusted_proxy_(via_trusted_proxy) {
    // Both members are canonical by now, so two spellings of one address compare equal. Behind a
    // proxy the two may differ.
    if (!via_trusted_proxy_ && client_address_ != peer_address_) {
        throw RequestTransportError(DIRECT_INCONSISTENT);
    }
}

std::string RequestTransportContext::require_ipv4_client() const {
    std::string canonical;
    try {
        canonical = canonical_ip(client_address_);
    } catch (const RequestTransportError&) {
        throw RequestTransportError(CLIENT_INVALID);
    }
    // A mapped client was already turned into dotted form at construction and passes here; a real
    // IPv6 client does not.
    if (!ipv4::parse(canonical)) throw RequestTransportError(CLIENT_NOT_IPV4);
    return canonical;
}

std::ostream& operator<<(std::ostream& out, const RequestTransportContext& context) {
    return out << context.to_string();
}

RequestTransportContext direct_transport_context(std::string_view peer_address) {
    std::string peer = canonical_ip(peer_address);
    return RequestTransportContext(peer, peer, false);
}

TrustedProxyAddressResolver::TrustedProxyAddressResolver(
    const std::vector<std::string>& trusted_proxy_addresses, std::string_view forwarded_header,
    int trusted_proxy_hops)
    : forwarded_header_(forwarded_header), hops_(trusted_proxy_hops) {
    if (trusted_proxy_addresses.empty() || trusted_proxy_addresses.size() > MAX_TRUSTED_PROXY_ADDRESSES) {
        throw RequestTransportError(ALLOWLIST_INVALID);
    }
    for (const std::string& address : trusted_proxy_addresses) {
        try {
            allowlist_.push_back(canonical_ip(address));
        } catch (const RequestTransportError&) {
            throw RequestTransportError(ALLOWLIST_INVALID);
        }
    }
    std::sort(allowlist_.begin(), allowlist_.end());
    if (std::adjacent_find(allowlist_.begin(), allowlist_.end()) != allowlist_.end()) {
        throw RequestTransportError(ALLOWLIST_INVALID);
    }

    bool name_ok = forwarded_header.size() <= MAX_HEADER_NAME && is_http_token(forwarded_header);
    if (!name_ok) throw RequestTransportError(HEADER_NAME_INVALID);

    if (hops_ < 1 || hops_ > MAX_TRUSTED_PROXY_HOPS) throw RequestTransportError(DEPTH_INVALID);
}

// Compares text exactly, so the argument must come from canonical_ip; another spelling of a listed
// address is not found.
bool TrustedProxyAddressResolver::is_trusted_proxy(std::string_view canonical_address) const {
    return std::binary_search(allowlist_.begin(), allowlist_.end(), canonical_address);
}

RequestTransportContext TrustedProxyAddressResolver::resolve(std::string_view peer_address,
                                                             const HeaderList& headers) const {
    std::string peer = canonical_ip(peer_address);
    if (!is_trusted_proxy(peer)) return RequestTransportContext(peer, peer, false);

    const std::string* value = nullptr;
    for (const auto& [name, header_value] : headers) {
        if (!iequals(name, forwarded_header_)) continue;
        // A second header of that name, in whatever letter case, is refused instead of being
        // joined or picked from.
        if (value != nullptr) throw RequestTransportError(FORWARDED_UNAVAILABLE);
        value = &header_value;
    }
    if (value == nullptr || value->empty() || value->size() > MAX_FORWARDED_HEADER_BYTES) {
        throw RequestTransportError(FORWARDED_UNAVAILABLE);
    }

    std::vector<std::string_view> entries;
    std::string_view rest = *value;
    while (true) {
        std::size_t comma = rest.find(',');
        std::string_view entry = trim(rest.substr(0, comma));
        // An empty entry, as from ",," or a trailing comma, refuses the whole header. The
        // sixteenth entry is still taken, a seventeenth is not.
        if (entry.empty() || entries.size() == MAX_FORWARDED_ENTRIES) {
            throw RequestTransportError(FORWARDED_UNAVAILABLE);
        }
        entries.push_back(entry);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    const std::size_t hops = static_cast<std::size_t>(hops_);
    if (entries.size() < hops) throw RequestTransportError(FORWARDED_UNAVAILABLE);

    // The rightmost hops - 1 entries must themselves be listed proxies. With two hops and "a, b,
    // c", c is checked here and b becomes the client; a is never parsed as an address. With one
    // hop the loop does not run and the last entry is the client.
    for (std::size_t i = entries.size() - hops + 1; i < entries.size(); ++i) {
        std::string proxy;
        try {
            proxy = canonical_ip(entries[i]);
        } catch (const RequestTransportError&) {
            throw RequestTransportError(FORWARDED_UNAVAILABLE);
        }
        if (!is_trusted_proxy(proxy)) throw RequestTransportError(FORWARDED_UNAVAILABLE);
    }
    std::string client = canonical_ip(entries[entries.size() - hops]);
    return RequestTransportContext(peer, client, true);
}

std::ostream& operator<<(std::ostream& out, const TrustedProxyAddressResolver& resolver) {
    return out << resolver.to_string();
}

}  // namespace brackmoor::server
