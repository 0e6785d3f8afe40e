// An account-service origin as the launcher accepts and writes it: scheme,
// lower-case ASCII host and an optional port, nothing else. Every credential
// the launcher sends goes only to an origin built here.
#pragma once

#include <string>
#include <string_view>

#include "common/first_party_hosts.hpp"

namespace brackmoor::launcher {

class PrivateServerEndpoint {
public:
    // Canonicalises the text; LauncherError with the refusal's sentence.
    // `first_party` names the official domains that are never accepted.
    explicit PrivateServerEndpoint(std::string_view value,
                                   const FirstPartyHosts& first_party = FirstPartyHosts::defaults());
    static PrivateServerEndpoint parse(std::string_view value,
                                       const FirstPartyHosts& first_party = FirstPartyHosts::defaults()) {
        return PrivateServerEndpoint(value, first_party);
    }

    const std::string& origin() const noexcept { return origin_; }
    // The origin followed by `path` ("/..." without "?" or "#").
    std::string url(std::string_view path) const;
    // localhost or a literal loopback address; no name is resolved.
    bool is_loopback() const noexcept;

    bool operator==(const PrivateServerEndpoint&) const = default;

private:
    std::string origin_;
};

namespace detail {

enum class OriginRefusal {
    none,
    address_invalid,   // length, brackets, or another malformed authority
    port_malformed,    // a port that is not all digits or above 65535
    incomplete,
    credentials,
    not_origin_only,
    hostname_invalid,
    official,
    needs_https,
    port_invalid,
};

struct CanonicalOrigin {
    OriginRefusal refusal = OriginRefusal::none;
    std::string origin{};
    std::string scheme{};
    std::string host{};  // ASCII, lower-case; an IPv6 literal without brackets
    bool ip_literal = false;
};

// The canonicalisation without raising, so the relay endpoint can tell a
// malformed port from other refusals.
CanonicalOrigin canonicalize_origin(std::string_view value, const FirstPartyHosts& first_party);
// The sentence of a refusal of canonicalize_origin.
const char* origin_refusal_sentence(OriginRefusal refusal) noexcept;

bool is_ipv4_literal(std::string_view host) noexcept;
bool is_ipv6_literal(std::string_view host) noexcept;
// localhost (trailing dots ignored, any case), 127.0.0.0/8 or ::1.
bool is_loopback_host(std::string_view host) noexcept;

}  // namespace detail

}  // namespace brackmoor::launcher
