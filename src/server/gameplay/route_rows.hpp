// The rows of the dispatcher's route table for the leaderboard and
// Application answers, the community pages, the trophy lodges, the missions
// and calendar, the testing-account reads, web login and news, each present
// exactly when its collaborators and switch are; and the trophy photograph
// surface that the dispatcher offers every request before the private API.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "server/app/contracts.hpp"
#include "server/app/route_table.hpp"

namespace brackmoor::server {
class GameplayContexts;
}
namespace brackmoor::server::accounts {
class AccountService;
}
namespace brackmoor::server::launch {
class BoundNewAccountTestingPolicy;
}
namespace brackmoor::server::store {
class PurchaseCatalog;
}
namespace brackmoor::server::state {
class AccountGameplayStateRegistry;
class GameplayUnitOfWorkRepository;
class MissionPreferenceUnitOfWork;
}  // namespace brackmoor::server::state
namespace brackmoor::server::progression {
class ProgressionDiagnostics;
class SpeciesSymbolTable;
class StaticScoringConfig;
}  // namespace brackmoor::server::progression

namespace brackmoor::server::community {
class LeaderboardService;
class LodgeSlotCatalog;
class TrophyMediaStore;
}

namespace brackmoor::server::gameplay {

struct CommunityCollaborators;
struct LodgeCollaborators;
struct TestingReadSources;
struct ApplicationAnswers;

struct GameplayRouteRowsCollaborators {
    const ContractStore* contracts = nullptr;
    const GameplayContexts* contexts = nullptr;
    std::shared_ptr<const Clock> clock;
    std::function<std::string(std::size_t)> token_hex;
    std::shared_ptr<accounts::AccountService> account_service;
    std::shared_ptr<state::AccountGameplayStateRegistry> account_state_registry;
    std::shared_ptr<const store::PurchaseCatalog> purchase_catalog;
    std::shared_ptr<const community::LodgeSlotCatalog> lodge_slot_catalog;
    std::shared_ptr<const progression::StaticScoringConfig> scoring_config;
    std::shared_ptr<const progression::SpeciesSymbolTable> species_symbol_table;
    // The construction's leaderboard: present only when the catalogue names
    // a species; its rows are left out without it.
    std::shared_ptr<community::LeaderboardService> leaderboards;
    std::shared_ptr<community::TrophyMediaStore> trophy_media_store;
    std::shared_ptr<const launch::BoundNewAccountTestingPolicy> testing_policy;
    // Missions take its unit of work when it is durable, else the state.
    std::shared_ptr<state::GameplayUnitOfWorkRepository> gameplay_uow_repository;
    std::shared_ptr<progression::ProgressionDiagnostics> diagnostics;
    // The merged Application document's bytes, when it was built.
    std::optional<std::string> merged_application_document;
    bool discount_schedule = false;
    bool trophy_lodge_enabled = false;
    bool achievements_enabled = false;
    bool statistics_enabled = false;
    bool skills_enabled = false;
};

class GameplayRouteRows {
public:
    explicit GameplayRouteRows(GameplayRouteRowsCollaborators collaborators);
    ~GameplayRouteRows();
    GameplayRouteRows(const GameplayRouteRows&) = delete;
    GameplayRouteRows& operator=(const GameplayRouteRows&) = delete;

    // In the route table's order; each row calls into this object, which
    // must outlive the table.
    void add_leaderboard_and_application_routes(std::vector<detail::GeneratedRoute>& rows) const;
    void add_community_routes(std::vector<detail::GeneratedRoute>& rows) const;
    void add_public_user_routes(std::vector<detail::GeneratedRoute>& rows) const;
    void add_lodge_routes(std::vector<detail::GeneratedRoute>& rows) const;
    void add_mission_routes(std::vector<detail::GeneratedRoute>& rows) const;
    void add_testing_read_routes(std::vector<detail::GeneratedRoute>& rows) const;
    void add_web_routes(std::vector<detail::GeneratedRoute>& rows) const;

    // The trophy photograph surface, or none when no media store is composed.
    std::optional<Response> trophy_media(const detail::RouteRequest& request) const;

private:
    GameplayRouteRowsCollaborators c_;
    std::unique_ptr<state::MissionPreferenceUnitOfWork> missions_;
    std::unique_ptr<CommunityCollaborators> community_;
    std::unique_ptr<LodgeCollaborators> lodges_;
    std::unique_ptr<TestingReadSources> testing_;
    std::unique_ptr<ApplicationAnswers> application_;
};

}  // namespace brackmoor::server::gameplay
