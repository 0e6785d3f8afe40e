// The administration boundary's transport rule: a request must have come
// through one of a few exact reverse-proxy peers and, for administration,
// from a client inside the operator's allowlist. On it stands the recorder
// of successful sign-ins, which records the transport-derived address only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/accounts/records.hpp"

namespace brackmoor::server::accounts {

inline constexpr std::size_t ADMIN_MAX_APACHE_PEERS = 8;
inline constexpr std::size_t ADMIN_MAX_ALLOWED_NETWORKS = 64;

// The only error kind here; every sentence is fixed.
class AdminTransportError : public std::invalid_argument {
public:
    explicit AdminTransportError(const char* sentence) : std::invalid_argument(sentence) {}
};

// What the listener established about one request's source (the service
// core's transport context in the form this module reads): canonical
// address texts and whether the peer is an allowlisted proxy.
struct AdminTransportFacts {
    std::string_view peer_address;
    std::string_view client_address;
    bool via_trusted_proxy = false;
};

class AdminClientSource {
public:
    // "admin transport address is invalid" unless both are IP addresses.
    AdminClientSource(std::string client_address, std::string apache_peer_address);
    const std::string& client_address() const noexcept { return client_address_; }
    const std::string& apache_peer_address() const noexcept { return apache_peer_address_; }
    std::string to_string() const { return "AdminClientSource(<redacted>)"; }

private:
    std::string client_address_;
    std::string apache_peer_address_;
};

class AdminAccessPolicy {
public:
    AdminAccessPolicy(const std::vector<std::string>& trusted_apache_peers,
                      const std::vector<std::string>& allowed_client_networks);

    // The client address of a request through a trusted peer; no allowlist.
    // `facts` absent: "admin transport context is invalid".
    std::string trusted_client_address(const AdminTransportFacts* facts) const;
    // The trusted-peer rule and the allowlist.
    AdminClientSource authorize(const AdminTransportFacts* facts) const;

    std::string to_string() const { return "AdminAccessPolicy(<redacted>)"; }

    struct Network {
        bool v6;
        std::array<std::uint8_t, 16> address;  // IPv4 in the first four bytes
        int prefix;
    };

private:
    AdminClientSource trusted_source(const AdminTransportFacts* facts) const;

    std::vector<std::array<std::uint8_t, 17>> peers_;  // version byte, then the address
    std::vector<Network> networks_;
};

// The administrator application's history store of successful sign-ins.
class SuccessfulAccessHistoryPort {
public:
    virtual ~SuccessfulAccessHistoryPort() = default;
    // The account's resulting count of recorded sign-ins.
    virtual std::int64_t record_successful_sign_in(const std::string& account_id, const std::string& client_address,
                                                   UtcTime accessed_at) = 0;
};

class TrustedSuccessfulAccessRecorder {
public:
    // "admin access-history policy is invalid" / "admin access-history store
    // is invalid" when either is absent.
    TrustedSuccessfulAccessRecorder(std::shared_ptr<const AdminAccessPolicy> policy,
                                    std::shared_ptr<SuccessfulAccessHistoryPort> history);

    // The trusted-peer rule only; writes nothing.
    void preflight(const AdminTransportFacts* facts) const;
    std::int64_t record_successful_sign_in(const std::string& account_id, const AdminTransportFacts* facts,
                                           UtcTime accessed_at) const;

    std::string to_string() const { return "TrustedSuccessfulAccessRecorder(<redacted>)"; }

private:
    std::shared_ptr<const AdminAccessPolicy> policy_;
    std::shared_ptr<SuccessfulAccessHistoryPort> history_;
};

}  // namespace brackmoor::server::accounts
