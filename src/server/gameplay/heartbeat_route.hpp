// The heartbeat route row: POST on the game-server host at the heartbeat
// path, answered inside the connected gameplay context of the session
// header. Everything the pipeline shares between requests lives in the one
// GameplaySessions record the application builds at construction.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "server/app/constructor_arguments.hpp"
#include "server/app/contracts.hpp"
#include "server/app/route_table.hpp"
#include "server/gameplay/gameplay_sessions.hpp"
#include "server/gameplay/heartbeat.hpp"

namespace brackmoor::server {
class AccountWorld;
class GameplayContexts;
}  // namespace brackmoor::server
namespace brackmoor::server::progression {
class CollectableDefinitions;
class HarvestScorePresentationCatalog;
class ProgressionDiagnostics;
}  // namespace brackmoor::server::progression

namespace brackmoor::server::gameplay {

inline constexpr std::string_view HEARTBEAT_ROUTE = "/json/vur-01-00/quarn_gameclient/heartbeat";

// What the application hands the heartbeat at construction.
struct HeartbeatRouteCollaborators {
    const ContractStore* contracts = nullptr;
    const ConstructorArguments* arguments = nullptr;
    const GameplayContexts* contexts = nullptr;
    IssuedSessions* issued_sessions = nullptr;
    const AccountWorld* account_world = nullptr;
    GameplaySessions* sessions = nullptr;
    std::shared_ptr<progression::ProgressionDiagnostics> diagnostics;
    // The purchase push's switches and catalogues (the connect's own).
    PurchasePushSettings push;
    // The multiplayer plane's presence; absent until the plane implements it.
    HeartbeatPresence* presence = nullptr;
    // What the construction built: the harvest score presentation and, with
    // a purchase catalogue, its collectable definitions.
    const progression::HarvestScorePresentationCatalog* presentation = nullptr;
    const progression::CollectableDefinitions* collectables = nullptr;
};

class HeartbeatRoute {
public:
    explicit HeartbeatRoute(HeartbeatRouteCollaborators collaborators);
    HeartbeatRoute(const HeartbeatRoute&) = delete;
    HeartbeatRoute& operator=(const HeartbeatRoute&) = delete;

    Response heartbeat(const detail::RouteRequest& request) const;

    const HeartbeatDependencies& dependencies() const noexcept { return dependencies_; }

private:
    HeartbeatRouteCollaborators c_;
    HeartbeatDependencies dependencies_;
};

// Appends the row.
void add_heartbeat_route(std::vector<detail::GeneratedRoute>& routes, const HeartbeatRoute& route);

}  // namespace brackmoor::server::gameplay
