// The application's construction: every check that the collaborators fit
// together and fit the captured contracts, in one fixed order, and the
// objects derived from them. The first inconsistency ends construction with
// its fixed sentence (or a collaborator's own validation error); nothing is
// repaired or guessed, so the service never starts half-configured.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/app/app.hpp"

namespace brackmoor::server {

namespace community {
class LeaderboardService;
}
namespace progression {
class CollectableDefinitions;
class HarvestScorePresentationCatalog;
class ProgressionDiagnostics;
}  // namespace progression
namespace state {
class MissionPreferenceUnitOfWork;
class InventoryMappingUnitOfWork;
}  // namespace state
namespace store {
class PurchaseDiscountCatalog;
class WorldItemPlacementUnitOfWork;
}  // namespace store

// What construction derives; none is replaced afterwards.
struct ConstructedParts {
    // With a purchase catalogue: the Application document served in place
    // of the captured one, the discount schedule and the catalogue's
    // collectable definitions (empty when they yield none).
    std::optional<std::string> merged_application;
    std::shared_ptr<const store::PurchaseDiscountCatalog> discounts;
    std::shared_ptr<const progression::CollectableDefinitions> collectables;
    // With accounts, per-account state and a catalogue naming a species.
    std::shared_ptr<community::LeaderboardService> leaderboards;
    // The catalogue's weapon ids; absent when it cannot list them.
    std::optional<std::vector<std::int64_t>> catalogue_weapon_ids;
    std::shared_ptr<const community::LodgeSlotCatalog> lodge_slot_catalog;
    std::shared_ptr<progression::ProgressionDiagnostics> diagnostics;
    std::shared_ptr<const progression::HarvestScorePresentationCatalog> presentation;
    // A copy of the operator's table; absent when none or empty.
    std::shared_ptr<const progression::SpeciesSymbolTable> species_symbol_table;
    // With a unit-of-work repository.
    std::shared_ptr<const state::MissionPreferenceUnitOfWork> mission_preferences;
    std::shared_ptr<const state::InventoryMappingUnitOfWork> inventory_mapping;
    std::shared_ptr<const store::WorldItemPlacementUnitOfWork> world_item_placement;
    // Proven by the captured corpus; the world-item catalogue is bound to the
    // placeable catalogue when one is composed.
    std::shared_ptr<const store::ItemUnitCatalog> item_unit_catalog;
    std::shared_ptr<const store::WorldItemCatalog> world_item_catalog;
};

// Every account-scoped spawn of the catalogue is a placeable item of the
// world-item catalogue, with its item id and define, in a bound reserve.
void check_account_scoped_spawns(const launch::LauncherCatalog& catalog, const store::WorldItemCatalog* world_items);

// The collaborator checks, before anything is stored.
void check_collaborators(const ConstructorArguments& arguments, const ContractStore& contracts);

// The derived objects, each built or checked in its fixed order (the
// multiplayer runtime is composed after them, by the application).
ConstructedParts construct_parts(const ConstructorArguments& arguments, const ContractStore& contracts);

}  // namespace brackmoor::server
