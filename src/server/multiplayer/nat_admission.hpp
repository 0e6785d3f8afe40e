// The service side of the authenticated loopback channel to the NAT
// facilitator sidecar: arm a lease before a stock client may use the
// facilitator, attest the endpoint the facilitator itself observed, revoke a
// lease, read the privacy-safe counters. Fixed-size frames under HMAC-SHA256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "server/multiplayer/multiplayer_http.hpp"

namespace brackmoor::server::multiplayer {

// An invalid argument or configuration.
class NatAdmissionError : public std::invalid_argument {
public:
    explicit NatAdmissionError(const std::string& message) : std::invalid_argument(message) {}
};
// The sidecar's authority could not be proven (unreachable, slow, malformed,
// unauthenticated, stale or mismatched answer, failing clock or nonce source).
class NatAdmissionUnavailable : public NatAdmissionError {
public:
    using NatAdmissionError::NatAdmissionError;
};

inline constexpr std::string_view NAT_ADMISSION_PROTOCOL = "brackmoor-veltane-nat-admission/v1";
inline constexpr std::string_view NAT_ADMISSION_AUTHENTICATION_SCHEME = "hmac-sha256-file/v1";
inline constexpr std::size_t CONTROL_KEY_BYTES = 32;
inline constexpr std::size_t SESSION_FINGERPRINT_BYTES = 32;
inline constexpr std::size_t SCOPE_FINGERPRINT_BYTES = 32;
inline constexpr std::size_t CONTROL_NONCE_BYTES = 16;
inline constexpr std::size_t CONTROL_TAG_BYTES = 32;
inline constexpr std::int64_t MAX_ADMISSION_TTL_SECONDS = 120;
inline constexpr std::int64_t MAX_ADMISSION_PEERS = 512;
inline constexpr std::int64_t MAX_CONTROL_CLOCK_SKEW_SECONDS = 30;
inline constexpr std::size_t CONTROL_REQUEST_BYTES = 180;
inline constexpr std::size_t MAX_CONTROL_RESPONSE_BYTES = 188;
inline constexpr int MAX_NONCE_ATTEMPTS = 8;
inline constexpr std::size_t MAX_CLIENT_NONCE_HISTORY = 4096;
inline constexpr double DEFAULT_CONTROL_TIMEOUT_SECONDS = 1.0;
inline constexpr std::uint8_t CONTROL_PROTOCOL_VERSION = 1;
// Domain tags, each ending in one NUL byte.
inline constexpr std::string_view NAT_ENDPOINT_IDENTITY_TAG{"brackmoor-veltane-nat-endpoint-identity-v1\0", 43};
inline constexpr std::string_view NAT_LOBBY_SCOPE_TAG{"brackmoor-veltane-nat-lobby-scope-v1\0", 37};

// The 32-byte digest that binds both ends to one facilitator endpoint.
// Inputs are taken as given (the attestor checks them first).
std::string nat_endpoint_identity_digest(std::string_view endpoint_id, std::string_view bind_ipv4,
                                         std::uint16_t bind_port, std::string_view advertised_ipv4,
                                         std::uint16_t advertised_port, std::uint16_t maximum_peers);

// A successful arm; the plane compares receipts by identity.
class NatAdmissionLeaseReceipt final : public NatAdmissionReceipt {
public:
    // Each field is checked as arm checks it; fingerprints are kept lower-cased.
    NatAdmissionLeaseReceipt(std::string_view session_fingerprint, std::string_view trusted_source_ipv4,
                             std::string_view scope_fingerprint, std::optional<std::uint64_t> target_guid);

    const std::string& session_fingerprint() const noexcept { return session_fingerprint_; }
    const std::string& trusted_source_ipv4() const noexcept { return trusted_source_ipv4_; }
    const std::string& scope_fingerprint() const noexcept { return scope_fingerprint_; }
    const std::optional<std::uint64_t>& target_guid() const noexcept { return target_guid_; }

private:
    std::string session_fingerprint_;
    std::string trusted_source_ipv4_;
    std::string scope_fingerprint_;
    std::optional<std::uint64_t> target_guid_;
};

// The sidecar's eight totals; nothing in them names an account, address,
// GUID or lobby.
struct NatAdmissionCounters {
    std::uint64_t active_leases = 0;
    std::uint64_t observed_peers = 0;
    std::uint64_t attested_peers = 0;
    std::uint64_t armed_total = 0;
    std::uint64_t attested_total = 0;
    std::uint64_t revoked_total = 0;
    std::uint64_t expired_total = 0;
    std::uint64_t rejected_total = 0;
    bool operator==(const NatAdmissionCounters&) const = default;
};

class MultiplayerRuntimeConfig;

class NatAdmissionEndpointAttestor final : public NatAdmissionEndpointAuthority {
public:
    // Given a count, that many random bytes.
    using NonceSource = std::function<std::string(std::size_t)>;

    NatAdmissionEndpointAttestor(std::string_view endpoint_id, std::string_view control_ipv4, std::int64_t control_port,
                                 std::string_view facilitator_bind_ipv4, std::int64_t facilitator_bind_port,
                                 std::string_view facilitator_ipv4, std::int64_t facilitator_port,
                                 std::int64_t maximum_peers, std::string_view authentication_key,
                                 const Clock& clock = default_clock(), NonceSource nonce_factory = secure_nonces(),
                                 double timeout_seconds = DEFAULT_CONTROL_TIMEOUT_SECONDS);
    // From the runtime configuration: endpoint id, control endpoint and key
    // of its attestor, bind and advertised endpoints of its facilitator,
    // its session capacity as the maximum peers. NatAdmissionError "NAT
    // admission endpoint configuration is invalid" for another protocol or
    // scheme; the constructor's own sentences otherwise.
    static std::shared_ptr<NatAdmissionEndpointAttestor> from_runtime_config(
        const MultiplayerRuntimeConfig& config, const Clock& clock = default_clock(),
        NonceSource nonce_factory = secure_nonces(), double timeout_seconds = DEFAULT_CONTROL_TIMEOUT_SECONDS);
    ~NatAdmissionEndpointAttestor() override;
    NatAdmissionEndpointAttestor(const NatAdmissionEndpointAttestor&) = delete;
    NatAdmissionEndpointAttestor& operator=(const NatAdmissionEndpointAttestor&) = delete;

    // A receipt, or null when the sidecar answers any status but 0.
    std::shared_ptr<const NatAdmissionReceipt> arm(std::string_view session_fingerprint,
                                                   std::string_view trusted_source_ipv4,
                                                   std::string_view scope_fingerprint, std::int64_t ttl_seconds,
                                                   std::optional<std::uint64_t> target_guid = std::nullopt,
                                                   bool reset_if_disconnected = false) override;
    // 64 lower-case hex digits; the sidecar never sees the network id.
    std::string scope_fingerprint(std::int64_t network_id) override;
    // True when the lease is gone: revoked now (status 0) or unknown to the
    // sidecar already (status 1, "not found"), so a retry could never do more.
    bool revoke(const std::shared_ptr<const NatAdmissionReceipt>& lease) override;
    bool revoke(std::string_view session_fingerprint) override;
    // The endpoint the facilitator observed for the claim's session and GUID.
    std::optional<PeerEndpoint> attest(const MultiplayerPrincipal& principal, const EndpointClaim& claim) override;
    std::optional<PeerEndpoint> operator()(const MultiplayerPrincipal& principal, const EndpointClaim& claim) {
        return attest(principal, claim);
    }
    NatAdmissionCounters counters();

    static NonceSource secure_nonces();

private:
    struct Response;
    Response exchange(std::uint8_t opcode, std::uint16_t flags, std::string_view session, std::uint32_t source,
                      std::uint64_t guid, std::uint16_t port, std::uint16_t ttl, std::string_view scope);
    std::int64_t read_clock() const;
    std::string draw_nonce();

    std::uint32_t control_address_;
    std::uint16_t control_port_;
    std::string identity_digest_;
    std::string key_;
    const Clock& clock_;
    NonceSource nonce_factory_;
    double timeout_seconds_;
    std::mutex nonce_mutex_;
    std::deque<std::string> nonce_order_;
    std::set<std::string> nonce_seen_;
};

std::ostream& operator<<(std::ostream& out, const NatAdmissionEndpointAttestor&);
std::ostream& operator<<(std::ostream& out, const NatAdmissionLeaseReceipt&);
std::ostream& operator<<(std::ostream& out, const NatAdmissionCounters&);

}  // namespace brackmoor::server::multiplayer
