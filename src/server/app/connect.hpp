// The game connect pipeline: the stock client's POST to the game server's
// connect route with its game session. The answer is projected from the
// captured connect template and the account's durable state under one
// lease; only then are the multiplayer attempt and the issued session
// committed, and a failure on the way ends both halves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/json/value.hpp"
#include "server/app/me_projections.hpp"
#include "server/app/session_id.hpp"

namespace brackmoor::server {

class AccountLauncherCatalog;
namespace launch {
class ExpeditionVariantStore;
class CommunityReservePolicyStore;
class CapturedReservePopulationStore;
struct FixedLaunchSelection;
}  // namespace launch
namespace multiplayer {
class AccountLaunchPlane;
}

// The multiplayer runtime's advertised NAT facilitator endpoint.
struct NatFacilitatorEndpoint {
    std::string ipv4;
    std::int64_t port = 0;
};

struct GameConnectCollaborators {
    GameplayProjections projections;
    IssuedSessions* issued_sessions = nullptr;  // private account mode
    const AccountLauncherCatalog* account_catalog = nullptr;
    std::shared_ptr<multiplayer::AccountLaunchPlane> multiplayer_plane;
    std::shared_ptr<const launch::ExpeditionVariantStore> expedition_variants;
    std::shared_ptr<const launch::CommunityReservePolicyStore> community_reserve_policy;
    std::shared_ptr<const launch::CapturedReservePopulationStore> captured_reserve_populations;
    // Present exactly when a multiplayer runtime is composed.
    std::optional<NatFacilitatorEndpoint> nat_facilitator;
};

class GameConnect {
public:
    explicit GameConnect(GameConnectCollaborators collaborators) : c_(std::move(collaborators)) {}

    Response game_connect(const detail::RouteRequest& request) const;

    // The four selection steps, each changing the document in place;
    // detail::TemplateUnavailable on a refusal.
    void apply_connect_variant(const std::string& variant_id, json::Value& payload) const;
    void apply_captured_reserve_population(const launch::FixedLaunchSelection& selection, json::Value& payload) const;
    static void apply_tent_spawn_projection(const launch::FixedLaunchSelection& selection, json::Value& payload);
    static void apply_hunt_time_projection(const launch::FixedLaunchSelection& selection, json::Value& payload);

    // The ordered projection of the leased context into the template copy.
    Response project_game_connect(const ContractResponse& contract, json::Value& payload,
                                  const GameplayRequestContext& context, const std::optional<std::string>& session_id,
                                  const std::optional<json::Value>& world_items_snapshot,
                                  const std::optional<json::Value>& network_projection) const;

private:
    void project_nat_facilitator(json::Value& payload, bool multiplayer) const;
    void revoke(const IssuedGameSession& record, const SessionId& session_id, bool ignore_errors) const;

    GameConnectCollaborators c_;
};

}  // namespace brackmoor::server
