// An account's gameplay world as the service core reads it under the
// account's lease: its testing grant and the counted-item and world-item
// catalogues in force for it, its effective placed world items, and the
// counted-item catalogue extended by what it bought.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/json/value.hpp"
#include "server/store/item_units.hpp"
#include "server/store/world_items.hpp"

namespace brackmoor::server {

namespace accounts {
class AccountService;
}
namespace launch {
class BoundNewAccountTestingPolicy;
}
namespace state {
class GameplayState;
}
namespace store {
class PlaceableCatalogue;
class PurchaseCatalog;
class WorldItemPlacementUnitOfWork;
}  // namespace store

struct AccountWorldCollaborators {
    std::shared_ptr<accounts::AccountService> account_service;
    std::shared_ptr<const launch::BoundNewAccountTestingPolicy> new_account_testing_policy;
    // The application's own catalogues (built from the captured documents).
    std::shared_ptr<const store::ItemUnitCatalog> item_unit_catalog;
    std::shared_ptr<const store::WorldItemCatalog> world_item_catalog;
    std::shared_ptr<const store::PlaceableCatalogue> placeable_catalogue;
    std::shared_ptr<const store::PurchaseCatalog> purchase_catalog;
    std::shared_ptr<const store::WorldItemPlacementUnitOfWork> world_item_placement;
};

struct AccountTestingCatalogs {
    std::optional<json::Value> testing_grant;
    std::optional<store::ItemUnitCatalog> item_unit_catalog;
    std::optional<store::WorldItemCatalog> world_item_catalog;
};

// Every failure is detail::AccountStateUnavailable.
class AccountWorld {
public:
    explicit AccountWorld(AccountWorldCollaborators collaborators) : c_(std::move(collaborators)) {}

    // The grant and the catalogues of one account whose state the caller
    // has leased. Writes the grant on the first lease of an assigned
    // account and migrates a version-1 grant, each in one commit.
    AccountTestingCatalogs account_testing_catalogs(const std::string& account_id, state::GameplayState& state) const;
    // The effective world-item domain: the document's, or the placement
    // unit of work's projection of it when one is composed.
    json::Value world_items_projection(state::GameplayState& state, const std::optional<std::string>& account_id) const;

    const AccountWorldCollaborators& collaborators() const noexcept { return c_; }

private:
    AccountWorldCollaborators c_;
};

// The base extended by the instances the purchases ledger gives connect
// (receipts of owned unique items and lodge products make none), with the
// units connect shows; the base unchanged without a base or a purchase
// catalogue.
// store::ItemUnitContractError "purchase item-unit catalogue is invalid" on
// any refusal.
std::optional<store::ItemUnitCatalog> augment_item_unit_catalog_for_purchases(
    const std::optional<store::ItemUnitCatalog>& base_catalog, const json::Value& purchases_snapshot,
    const store::PurchaseCatalog* purchase_catalog);

}  // namespace brackmoor::server
