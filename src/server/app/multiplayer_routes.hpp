// The four stock multiplayer lobby routes of the API host: each request is
// handed to the multiplayer control plane (or the map service) with the
// trusted client address and answered in the captured response shape of the
// route. A start or a join then adopts the plane's launch as a durable,
// multiplayer issued game session; if anything fails after the plane created
// the launch, both halves are cancelled.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/app/app.hpp"
#include "server/app/issued_sessions.hpp"

namespace brackmoor::server {

namespace accounts {
class AccountService;
}
namespace multiplayer {
class AccountLaunchPlane;
class MultiplayerLaunch;
class MultiplayerMapLocationsService;
}  // namespace multiplayer

struct MultiplayerRoutesCollaborators {
    const ContractStore* contracts = nullptr;
    std::shared_ptr<multiplayer::AccountLaunchPlane> plane;
    std::shared_ptr<const multiplayer::MultiplayerMapLocationsService> map_locations;
    std::shared_ptr<accounts::AccountService> account_service;
    IssuedSessions* issued_sessions = nullptr;
};

// The canonical spelling of a relay route from its dispatch route, or nothing.
std::optional<std::string_view> multiplayer_canonical_path(std::string_view dispatch_route);

// Failures are the plane's own kinds (multiplayer::InvalidMultiplayerRequest,
// MultiplayerAuthenticationError, MultiplayerContractUnavailable) and
// RequestTransportError, which the dispatcher answers.
class MultiplayerRoutes {
public:
    explicit MultiplayerRoutes(MultiplayerRoutesCollaborators collaborators) : c_(std::move(collaborators)) {}

    Response network_list(const detail::RouteRequest& request) const;
    Response map_locations(const detail::RouteRequest& request) const;
    Response launch_start_mp(const detail::RouteRequest& request) const;
    Response launch_join(const detail::RouteRequest& request) const;

    // Adopts the launch into the issued sessions, or throws; the caller
    // rolls back.
    void adopt_multiplayer_launch(const multiplayer::MultiplayerLaunch& launch) const;
    // Cancels the plane's launch and revokes the private one.
    void rollback_multiplayer_launch(const multiplayer::MultiplayerLaunch& launch) const;

private:
    const ContractResponse& response_template(const detail::RouteRequest& request) const;
    Response adopt_and_answer(const detail::RouteRequest& request, const multiplayer::MultiplayerLaunch& launch,
                              const ContractResponse& contract) const;

    MultiplayerRoutesCollaborators c_;
};

}  // namespace brackmoor::server
