// The vocabulary the multiplayer HTTP control plane shares with its account
// adapter, the Map service, the NAT admission client and the application:
// the error classes that reach the wire, the identity and authority records,
// the two stock launch forms as the service parses them, the launch answer,
// the connect lease, the endpoint claim, the reserve catalogue entry and the
// protocols of the injected authorities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/multiplayer/multiplayer_control.hpp"
#include "server/multiplayer/multiplayer_registry.hpp"

namespace brackmoor::server::multiplayer {

// Invalid construction arguments of the plane's values.
class MultiplayerHttpError : public std::invalid_argument {
public:
    explicit MultiplayerHttpError(const std::string& message) : std::invalid_argument(message) {}
};
// 400 {"error":"invalid_request"}: a body without the captured form shape.
class InvalidMultiplayerRequest : public MultiplayerHttpError {
public:
    using MultiplayerHttpError::MultiplayerHttpError;
};
// 401 {"error":"authentication_failed"}.
class MultiplayerAuthenticationError : public MultiplayerHttpError {
public:
    using MultiplayerHttpError::MultiplayerHttpError;
};
// 503 {"error":"contract_unavailable"}.
class MultiplayerContractUnavailable : public MultiplayerHttpError {
public:
    using MultiplayerHttpError::MultiplayerHttpError;
};

inline constexpr std::size_t MAX_MULTIPLAYER_FORM_BYTES = 4096;
inline constexpr std::int64_t MIN_NETWORK_ID = 1'000'000'000;
inline constexpr std::int64_t MAX_NETWORK_ID = 9'999'999'999;
inline constexpr std::int64_t MAX_INT32_ID = 2'147'483'647;

// The canonical text of a usable IPv4 source; MultiplayerContractUnavailable
// "trusted client source is unavailable" otherwise.
std::string require_trusted_source(std::string_view text);

// The form tokenizer shared by the three stock forms: a UTF-8 body of
// 1..max_bytes split on "&" into at most max_segments "name=value" pairs,
// "+" a blank and percent escapes decoded strictly as UTF-8 (all
// "form body is invalid"); then exactly the names given, once each ("form
// fields are invalid", "form fields are duplicated"). The pairs come back in
// the order of `names`.
std::vector<std::string> parse_form_fields(std::string_view body, std::size_t max_segments,
                                           const std::vector<std::string_view>& names,
                                           std::size_t max_bytes = MAX_MULTIPLAYER_FORM_BYTES);
// One or more ASCII digits (leading zeros allowed) whose value lies in
// [low, high], compared by value; nothing otherwise.
std::optional<std::int64_t> decimal_in_range(std::string_view text, std::int64_t low, std::int64_t high) noexcept;
// 40 lower-case hex digits.
bool is_alias_token(std::string_view text) noexcept;

// The identity a trusted authority returns; account identity fields come
// only from here, never from a form or heartbeat.
class MultiplayerPrincipal {
public:
    MultiplayerPrincipal(std::string_view subject_fingerprint, std::int64_t user_id, std::string_view handle,
                         std::string_view avatar, std::int64_t hunterscore, std::string_view color,
                         std::string_view client_address, std::string_view country_code,
                         std::string_view continent_code);

    const std::string& subject_fingerprint() const noexcept { return subject_fingerprint_; }  // lower case
    std::int64_t user_id() const noexcept { return user_id_; }
    const std::string& handle() const noexcept { return handle_; }
    const std::string& avatar() const noexcept { return avatar_; }
    std::int64_t hunterscore() const noexcept { return hunterscore_; }
    const std::string& color() const noexcept { return color_; }
    const std::string& client_address() const noexcept { return client_address_; }
    const std::string& country_code() const noexcept { return country_code_; }
    const std::string& continent_code() const noexcept { return continent_code_; }
    bool operator==(const MultiplayerPrincipal& other) const noexcept;

private:
    std::string subject_fingerprint_;
    std::int64_t user_id_;
    std::string handle_;
    std::string avatar_;
    std::int64_t hunterscore_;
    std::string color_;
    std::string client_address_;
    std::string country_code_;
    std::string continent_code_;
};

// What only the account adapter interprets; compared by identity.
class AuthorityLease {
public:
    virtual ~AuthorityLease() = default;
    // The plane's session standing on this authority is live until then
    // (monotonic seconds since the steady epoch of the clock the plane and
    // the alias registry share): past it, what the authority stands on may
    // be given to another. Without a call, it holds while the lease lives.
    virtual void hold_until(double /*monotonic_seconds*/) const {}
};

// One account-session authority bound to one alias. "The very same
// authorization" is the same shared object; equality leaves the lease out.
class MultiplayerAccountAuthorization {
public:
    MultiplayerAccountAuthorization(std::string_view account_id, std::string_view account_session_fingerprint,
                                    std::string_view trusted_source_ipv4, double authority_expires_at,
                                    MultiplayerPrincipal principal, std::shared_ptr<const AuthorityLease> authority_lease);

    const std::string& account_id() const noexcept { return account_id_; }
    const std::string& account_session_fingerprint() const noexcept { return account_session_fingerprint_; }
    const std::string& trusted_source_ipv4() const noexcept { return trusted_source_ipv4_; }
    double authority_expires_at() const noexcept { return authority_expires_at_; }
    const MultiplayerPrincipal& principal() const noexcept { return principal_; }
    const std::shared_ptr<const AuthorityLease>& authority_lease() const noexcept { return authority_lease_; }
    bool operator==(const MultiplayerAccountAuthorization& other) const noexcept;

private:
    std::string account_id_;
    std::string account_session_fingerprint_;
    std::string trusted_source_ipv4_;
    double authority_expires_at_;
    MultiplayerPrincipal principal_;
    std::shared_ptr<const AuthorityLease> authority_lease_;
};

using AuthorizationHandle = std::shared_ptr<const MultiplayerAccountAuthorization>;
using SelectionHandle = std::shared_ptr<const launch::FixedLaunchSelection>;

class AuthorizedMultiplayerLaunch {
public:
    AuthorizedMultiplayerLaunch(AuthorizationHandle authorization, SelectionHandle selection);
    const AuthorizationHandle& authorization() const noexcept { return authorization_; }
    const SelectionHandle& selection() const noexcept { return selection_; }

private:
    AuthorizationHandle authorization_;
    SelectionHandle selection_;
};

// Body of POST /v1/Launch/start_mp.
struct StartMultiplayerForm {
    std::string oauth_access_token;
    std::int64_t start = 0;
    std::string loctype;
    std::int64_t reserve = 0;
    std::int64_t time = 0;
    std::string name;
    std::string description;
    bool public_game = false;
    bool free_players = false;
    std::optional<std::int64_t> hs_min;
    std::optional<std::int64_t> hs_max;
    std::string password;
    std::int64_t max_players = 0;
    std::int64_t loadout_id = 0;

    static StartMultiplayerForm parse(std::string_view body);
    // The copy the plane keeps: alias and password replaced by empty text.
    StartMultiplayerForm stored() const;
    bool operator==(const StartMultiplayerForm&) const = default;
};

// Body of POST /v1/Launch/join.
struct JoinMultiplayerForm {
    std::string oauth_access_token;
    std::int64_t start = 0;
    std::string loctype;
    std::int64_t loadout_id = 0;
    std::int64_t network_id = 0;
    std::string password;

    static JoinMultiplayerForm parse(std::string_view body);
    JoinMultiplayerForm stored() const;
    bool operator==(const JoinMultiplayerForm&) const = default;
};

// A presence event's self-reported network identity awaiting attestation.
class EndpointClaim {
public:
    EndpointClaim(std::string_view session_fingerprint, std::uint64_t guid, std::int64_t port);
    const std::string& session_fingerprint() const noexcept { return session_fingerprint_; }  // upper case
    std::uint64_t guid() const noexcept { return guid_; }
    std::uint16_t port() const noexcept { return port_; }
    bool operator==(const EndpointClaim& other) const noexcept;

private:
    std::string session_fingerprint_;
    std::uint64_t guid_;
    std::uint16_t port_;
};

// The answer to an accepted start or join.
class MultiplayerLaunch {
public:
    struct AccountBinding {
        AuthorizationHandle authorization;
        SelectionHandle selection;
        std::int64_t network_id = 0;
        bool is_host = false;
    };

    MultiplayerLaunch(std::string_view access_token, std::string_view status, std::string_view session,
                      std::string_view refresh_token, std::optional<AccountBinding> binding = std::nullopt);

    const std::string& access_token() const noexcept { return access_token_; }
    const std::string& status() const noexcept { return status_; }
    const std::string& session() const noexcept { return session_; }
    const std::string& refresh_token() const noexcept { return refresh_token_; }
    const std::optional<AccountBinding>& binding() const noexcept { return binding_; }
    // {"access_token", "status", "session", "refresh_token"}, in this order.
    json::Value payload() const;
    // The account-bound metadata takes no part.
    bool operator==(const MultiplayerLaunch& other) const noexcept;

private:
    std::string access_token_;
    std::string status_;
    std::string session_;
    std::string refresh_token_;
    std::optional<AccountBinding> binding_;
};

// What only the NAT admission client interprets; compared by identity.
class NatAdmissionReceipt {
public:
    virtual ~NatAdmissionReceipt() = default;
};
// One connect attempt's private token; compared by identity.
struct ConnectAttemptToken {};

// One uncommitted connect attempt of one plane session.
class MultiplayerConnectLease {
public:
    MultiplayerConnectLease(std::string_view session_id, std::string_view client_address, json::Value projection,
                            std::shared_ptr<const ConnectAttemptToken> attempt,
                            std::shared_ptr<const NatAdmissionReceipt> admission_receipt,
                            std::optional<std::uint64_t> admission_target_guid);

    const std::string& session_id() const noexcept { return session_id_; }
    const std::string& client_address() const noexcept { return client_address_; }
    // A deep copy of the projection.
    json::Value payload() const { return projection_; }
    const std::shared_ptr<const ConnectAttemptToken>& attempt() const noexcept { return attempt_; }
    const std::shared_ptr<const NatAdmissionReceipt>& admission_receipt() const noexcept { return admission_receipt_; }
    const std::optional<std::uint64_t>& admission_target_guid() const noexcept { return admission_target_guid_; }
    bool operator==(const MultiplayerConnectLease& other) const noexcept;

private:
    std::string session_id_;
    std::string client_address_;
    json::Value projection_;
    std::shared_ptr<const ConnectAttemptToken> attempt_;
    std::shared_ptr<const NatAdmissionReceipt> admission_receipt_;
    std::optional<std::uint64_t> admission_target_guid_;
};

// One entry of the plane's reserve catalogue.
class ReserveCatalogEntry {
public:
    static ReserveCatalogEntry from_value(const json::Value& value);
    std::int64_t id() const noexcept { return id_; }
    // The normalised copy, keys "define", "border", "species", "name", "id".
    const json::Value& payload() const noexcept { return payload_; }
    bool operator==(const ReserveCatalogEntry&) const = default;

private:
    ReserveCatalogEntry(std::int64_t id, json::Value payload) : id_(id), payload_(std::move(payload)) {}
    std::int64_t id_;
    json::Value payload_;
};

class MultiplayerOAuthAliasService;

// The injected authorities. Null results mean "rejected".
class MultiplayerAccountSessionAdapter {
public:
    virtual ~MultiplayerAccountSessionAdapter() = default;
    // Whether the adapter authorises through exactly that alias registry
    // (identity); an adapter that reads no registry answers false.
    virtual bool uses_alias_service(const MultiplayerOAuthAliasService*) const noexcept { return false; }
    virtual std::shared_ptr<const AuthorizedMultiplayerLaunch> authorize_start(std::string_view token,
                                                                               std::string_view trusted_source_ipv4,
                                                                               const StartMultiplayerForm& stored_form) = 0;
    virtual std::shared_ptr<const AuthorizedMultiplayerLaunch> authorize_join(
        std::string_view token, std::string_view trusted_source_ipv4, const JoinMultiplayerForm& stored_form,
        const AuthorizationHandle& host_authorization, const StartMultiplayerForm& host_stored_form,
        const LobbyVersion& lobby_version) = 0;
    virtual bool revalidate(const AuthorizationHandle& authorization) = 0;
};

// The UDP endpoint the NAT facilitator itself observed for that session and GUID.
using EndpointAttestor =
    std::function<std::optional<PeerEndpoint>(const MultiplayerPrincipal& principal, const EndpointClaim& claim)>;

class NatAdmissionController {
public:
    virtual ~NatAdmissionController() = default;
    virtual std::shared_ptr<const NatAdmissionReceipt> arm(std::string_view session_fingerprint,
                                                           std::string_view trusted_source_ipv4,
                                                           std::string_view scope_fingerprint, std::int64_t ttl_seconds,
                                                           std::optional<std::uint64_t> target_guid,
                                                           bool reset_if_disconnected) = 0;
    virtual std::string scope_fingerprint(std::int64_t network_id) = 0;
    // True when the lease is gone afterwards; false keeps it queued for a retry.
    virtual bool revoke(const std::shared_ptr<const NatAdmissionReceipt>& lease) = 0;
    virtual bool revoke(std::string_view session_fingerprint) = 0;
};

// The plane's NAT parameter: the admission controller that also attests the
// endpoints of the sessions it armed, so both come from one facilitator.
class NatAdmissionEndpointAuthority : public NatAdmissionController {
public:
    virtual std::optional<PeerEndpoint> attest(const MultiplayerPrincipal& principal, const EndpointClaim& claim) = 0;
};

// Stand-alone token mode.
using TokenAuthenticator = std::function<std::optional<MultiplayerPrincipal>(std::string_view token,
                                                                             std::string_view trusted_source)>;
using StartAuthorizer = std::function<bool(const MultiplayerPrincipal&, const StartMultiplayerForm&)>;
using JoinAuthorizer = std::function<bool(const MultiplayerPrincipal&, const MultiplayerPrincipal& host,
                                          const JoinMultiplayerForm&, const StartMultiplayerForm& host_form)>;
using PrivateJoinAuthorizer =
    std::function<bool(const MultiplayerPrincipal&, const MultiplayerPrincipal& host, const JoinMultiplayerForm&)>;

// Every value prints as its type name and "(<redacted>)".
std::ostream& operator<<(std::ostream& out, const MultiplayerPrincipal&);
std::ostream& operator<<(std::ostream& out, const MultiplayerAccountAuthorization&);
std::ostream& operator<<(std::ostream& out, const AuthorizedMultiplayerLaunch&);
std::ostream& operator<<(std::ostream& out, const StartMultiplayerForm&);
std::ostream& operator<<(std::ostream& out, const JoinMultiplayerForm&);
std::ostream& operator<<(std::ostream& out, const EndpointClaim&);
std::ostream& operator<<(std::ostream& out, const MultiplayerLaunch&);
std::ostream& operator<<(std::ostream& out, const MultiplayerConnectLease&);
std::ostream& operator<<(std::ostream& out, const ReserveCatalogEntry&);

}  // namespace brackmoor::server::multiplayer
