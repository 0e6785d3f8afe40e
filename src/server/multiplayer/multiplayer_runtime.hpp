// The one in-process multiplayer authority graph behind the stock
// multiplayer routes, the connect `network` object and presence: from one
// runtime configuration, the account authority, the alias registry, the
// account-bound adapter, the control plane and the Map service, all wired to
// one NAT admission attestor and proven to share their objects. It opens no
// listener and starts no sidecar; the service builds it once.
#pragma once

#include <iosfwd>
#include <memory>
#include <string_view>

#include "server/multiplayer/multiplayer_account.hpp"
#include "server/multiplayer/multiplayer_http_plane.hpp"
#include "server/multiplayer/multiplayer_map.hpp"
#include "server/multiplayer/multiplayer_oauth.hpp"
#include "server/multiplayer/multiplayer_runtime_authority.hpp"
#include "server/multiplayer/multiplayer_runtime_config.hpp"
#include "server/multiplayer/nat_admission.hpp"

namespace brackmoor::server::multiplayer {

inline constexpr std::string_view IN_PROCESS_OWNERSHIP_MODEL = "single-process-in-memory/v1";

// The configuration again, as composition needs it before any request:
// MultiplayerRuntimeError "multiplayer runtime configuration is invalid",
// "multiplayer runtime configuration components are invalid" or
// "multiplayer runtime indexes are inconsistent".
const MultiplayerRuntimeConfig& validate_multiplayer_runtime_config(const MultiplayerRuntimeConfig* config);

class InProcessMultiplayerRuntime {
public:
    // MultiplayerRuntimeError "multiplayer authority ownership is
    // inconsistent" unless the plane uses exactly this adapter, the adapter
    // resolves exactly this alias registry and the Map service shares the
    // plane's adapter.
    InProcessMultiplayerRuntime(std::shared_ptr<const MultiplayerRuntimeConfig> config,
                                std::shared_ptr<const MultiplayerRuntimeAuthority> authority,
                                std::shared_ptr<MultiplayerOAuthAliasService> oauth_aliases,
                                std::shared_ptr<BoundMultiplayerAccountSessionAdapter> account_adapter,
                                std::shared_ptr<MultiplayerHttpControlPlane> control_plane,
                                std::shared_ptr<MultiplayerMapLocationsService> map_locations);

    const std::shared_ptr<const MultiplayerRuntimeConfig>& config() const noexcept { return config_; }
    const std::shared_ptr<const MultiplayerRuntimeAuthority>& authority() const noexcept { return authority_; }
    const std::shared_ptr<MultiplayerOAuthAliasService>& oauth_aliases() const noexcept { return oauth_aliases_; }
    const std::shared_ptr<BoundMultiplayerAccountSessionAdapter>& account_adapter() const noexcept {
        return account_adapter_;
    }
    const std::shared_ptr<MultiplayerHttpControlPlane>& control_plane() const noexcept { return control_plane_; }
    const std::shared_ptr<MultiplayerMapLocationsService>& map_locations() const noexcept { return map_locations_; }
    std::string_view ownership_model() const noexcept { return IN_PROCESS_OWNERSHIP_MODEL; }
    // The facilitator mode's source policy; checked before an alias is issued.
    bool accepts_trusted_source_ipv4(std::string_view value) const;

private:
    std::shared_ptr<const MultiplayerRuntimeConfig> config_;
    std::shared_ptr<const MultiplayerRuntimeAuthority> authority_;
    std::shared_ptr<MultiplayerOAuthAliasService> oauth_aliases_;
    std::shared_ptr<BoundMultiplayerAccountSessionAdapter> account_adapter_;
    std::shared_ptr<MultiplayerHttpControlPlane> control_plane_;
    std::shared_ptr<MultiplayerMapLocationsService> map_locations_;
};

// Composes the graph; `attest_endpoint` is the NAT admission attestor,
// serving as endpoint attestor and admission controller at once
// ("multiplayer endpoint admission controller is unavailable" without one).
// The clock drives the alias registry and the plane (default: the process
// clock); `shares` are one account's parts of their whole capacities.
struct MultiplayerAccountShares {
    std::int64_t aliases = DEFAULT_MAX_ALIASES_PER_ACCOUNT;
    std::int64_t lobbies = DEFAULT_MAX_LOBBIES_PER_ACCOUNT;
    std::int64_t sessions = DEFAULT_MAX_SESSIONS_PER_ACCOUNT;
};
std::shared_ptr<const InProcessMultiplayerRuntime> compose_multiplayer_runtime(
    std::shared_ptr<const MultiplayerRuntimeConfig> config, std::shared_ptr<accounts::AccountService> account_service,
    std::shared_ptr<const store::PurchaseCatalog> purchase_catalog,
    std::shared_ptr<const StaticMapLocationCatalog> static_map_catalog, AccountSnapshotProvider snapshot_provider,
    std::shared_ptr<NatAdmissionEndpointAuthority> attest_endpoint, const Clock* clock = nullptr,
    MultiplayerAccountShares shares = {});

// The start-up proof of the NAT facilitator: its counters through the
// attestor. MultiplayerRuntimeUnavailable "multiplayer runtime is
// unavailable" without a runtime and attestor; the attestor's errors pass.
NatAdmissionCounters preflight_multiplayer_transport(const InProcessMultiplayerRuntime* runtime,
                                                     NatAdmissionEndpointAttestor* attestor);

std::ostream& operator<<(std::ostream& out, const InProcessMultiplayerRuntime& runtime);

}  // namespace brackmoor::server::multiplayer
