// What the service core asks of the multiplayer control plane and runtime
// about private-account launches: ownership and revalidation of a launched
// session, the cancellations after a revoke or a logout, the lobby host's
// authorisation and the runtime's checks. One narrow interface; the control
// plane and the runtime configuration implement it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/multiplayer/multiplayer_http.hpp"

namespace brackmoor::server::multiplayer {

class MultiplayerOAuthAliasService;

// The plane or the runtime cannot answer now; callers answer 503.
class MultiplayerAuthorityUnavailable : public std::runtime_error {
public:
    MultiplayerAuthorityUnavailable() : std::runtime_error("multiplayer authority is unavailable") {}
};

// The authorisation under which a host opened a lobby.
struct LobbyHostAuthorization {
    std::string account_id;                  // 32 lower-case hex
    std::string account_session_fingerprint;  // 32 bytes
    std::string authorization_id;             // opaque; equal ids name the same authorisation
    bool operator==(const LobbyHostAuthorization&) const = default;
};

class AccountLaunchPlane {
public:
    virtual ~AccountLaunchPlane() = default;

    // Whether the plane authorises launches by private-account bearers.
    virtual bool account_bound() const = 0;
    // Whether the plane authorises through exactly that alias registry, so
    // the aliases the core mints are the ones the plane accepts.
    virtual bool uses_oauth_alias_service(const MultiplayerOAuthAliasService* aliases) const = 0;
    // Whether a multiplayer launch of this session id is still the plane's.
    virtual bool owns_session(std::string_view session_id) = 0;
    // Whether the plane still backs this launch under this bearer, network
    // and role; MultiplayerAuthorityUnavailable on an outage.
    virtual bool revalidate_account_session(std::string_view session_id, std::string_view account_id,
                                            std::string_view account_session_fingerprint, std::int64_t network_id,
                                            bool is_host, bool require_connected) = 0;
    virtual void cancel_launch(std::string_view session_id) = 0;
    // Removes every plane session of that bearer.
    virtual void cancel_authority(std::string_view account_id, std::string_view account_session_fingerprint) = 0;
    // Cancels only a launch bound to exactly this account and bearer.
    virtual void cancel_account_launch(std::string_view session_id, std::string_view account_id,
                                       std::string_view account_session_fingerprint) = 0;
    // The host authorisation of the lobby with this network id in this reserve.
    virtual std::optional<LobbyHostAuthorization> lobby_host_authorization(std::int64_t network_id,
                                                                           std::int64_t world_reserve_id) = 0;
    // Whether that lobby is still active under the same host authorisation.
    virtual bool lobby_active_under(std::int64_t network_id, std::int64_t world_reserve_id,
                                    const LobbyHostAuthorization& host) = 0;

    // One connect attempt of a plane session: begun (its network projection
    // in the lease), then committed or aborted. InvalidMultiplayerRequest,
    // MultiplayerAuthenticationError or MultiplayerContractUnavailable when
    // the plane refuses.
    virtual MultiplayerConnectLease begin_connect(std::string_view session_id, std::string_view client_address) = 0;
    virtual bool commit_connect(const MultiplayerConnectLease& lease) = 0;
    virtual bool abort_connect(const MultiplayerConnectLease& lease) = 0;
    // The stock lobby routes, each given the request body unchanged; the
    // same three refusals.
    virtual json::Value network_list(std::string_view body) = 0;
    virtual MultiplayerLaunch start(std::string_view body, std::string_view client_address) = 0;
    virtual MultiplayerLaunch join(std::string_view body, std::string_view client_address) = 0;
};

class AccountLaunchRuntime {
public:
    virtual ~AccountLaunchRuntime() = default;
    // Whether the runtime admits this trusted IPv4 client source.
    virtual bool accepts_trusted_source_ipv4(std::string_view address) = 0;
    // The selection of the host's Map/locations projection for one placed
    // tent (its GUID and define) in that network and reserve; nothing when
    // the host's world offers none. MultiplayerAuthorityUnavailable on an outage.
    virtual std::optional<launch::FixedLaunchSelection> host_tent_selection(std::string_view host_account_id,
                                                                           std::int64_t network_id,
                                                                           std::int64_t world_reserve_id,
                                                                           std::int64_t guid,
                                                                           std::string_view define) = 0;
};

}  // namespace brackmoor::server::multiplayer
