// Where a request came from, taken from the transport: the socket peer, or,
// behind one of the operator's reverse proxies, one forwarding header read
// from its trusted end. Headers and form fields never say this on their own.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/app/response.hpp"

namespace brackmoor::server {

inline constexpr std::size_t MAX_TRUSTED_PROXY_ADDRESSES = 64;
inline constexpr int MAX_TRUSTED_PROXY_HOPS = 8;
inline constexpr std::size_t MAX_FORWARDED_HEADER_BYTES = 1024;
inline constexpr std::size_t MAX_FORWARDED_ENTRIES = 16;

// A trusted client source could not be established.
// Every message is a fixed sentence; none carries an address or a header value.
class RequestTransportError : public std::invalid_argument {
public:
    explicit RequestTransportError(const char* reason) : std::invalid_argument(reason) {}
};

// Whether the text is an HTTP token (a header name): ASCII letters, digits
// and ! # $ % & ' * + - . ^ _ ` | ~, at least one.
bool is_http_token(std::string_view text);

// The canonical text of an IP address: dotted decimal for IPv4, the
// compressed lower-case form for IPv6; an IPv4-mapped IPv6 address becomes
// its IPv4 address. Unspecified, multicast and broadcast addresses, zones and
// leading zeros are refused ("transport address is invalid").
std::string canonical_ip(std::string_view text);

// The trusted source of one request. Immutable; shared freely between threads.
class RequestTransportContext {
public:
    RequestTransportContext(std::string_view peer_address, std::string_view client_address,
                            bool via_trusted_proxy);

    const std::string& peer_address() const noexcept { return peer_address_; }
    const std::string& client_address() const noexcept { return client_address_; }
    bool via_trusted_proxy() const noexcept { return via_trusted_proxy_; }

    // The client address as canonical IPv4 text; an IPv6 client is refused.
    std::string require_ipv4_client() const;

    // Never shows an address.
    std::string to_string() const { return "RequestTransportContext(<redacted>)"; }

    friend bool operator==(const RequestTransportContext&, const RequestTransportContext&) = default;

private:
    std::string peer_address_;
    std::string client_address_;
    bool via_trusted_proxy_;
};

std::ostream& operator<<(std::ostream& out, const RequestTransportContext& context);

// The context of the socket peer alone; reads no header.
RequestTransportContext direct_transport_context(std::string_view peer_address);

// Resolves the client behind an allowlisted chain of reverse proxies.
// Immutable after construction; resolve() keeps no state.
class TrustedProxyAddressResolver {
public:
    TrustedProxyAddressResolver(const std::vector<std::string>& trusted_proxy_addresses,
                                std::string_view forwarded_header, int trusted_proxy_hops = 1);

    // A peer outside the allowlist is answered directly whatever the header
    // holds; an allowlisted peer must carry exactly one well-formed header.
    RequestTransportContext resolve(std::string_view peer_address, const HeaderList& headers) const;

    bool is_trusted_proxy(std::string_view canonical_address) const;
    const std::string& forwarded_header() const noexcept { return forwarded_header_; }
    int trusted_proxy_hops() const noexcept { return hops_; }

    std::string to_string() const { return "TrustedProxyAddressResolver(<redacted>)"; }

private:
    std::vector<std::string> allowlist_;  // canonical, sorted
    std::string forwarded_header_;
    int hops_;
};

std::ostream& operator<<(std::ostream& out, const TrustedProxyAddressResolver& resolver);

}  // namespace brackmoor::server
