/*
 * Works out which catalogues and placed items count for one account, using the gameplay state its
 * caller has leased. An account with a testing grant gets the policy's catalogues extended by its
 * purchases ledger, while one without gets plain copies of the application's own. The extension
 * for counted items is a free function over values, so the account method passes it the purchases
 * snapshot. Standard exceptions inside the catalogue and projection steps are folded into one type
 * per function, so callers need not tell policy, store and value errors apart.
 */
#include "server/app/account_world.hpp"

#include <exception>
#include <set>

#include "server/accounts/account_service.hpp"
#include "server/app/app.hpp"
#include "server/launch/new_account_testing_policy.hpp"
#include "server/launch/testing_grant_seed.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/store/placeable_catalogue.hpp"
#include "server/store/purchase_bonus_ammo.hpp"
#include "server/store/purchase_catalog.hpp"
#include "server/store/world_item_placement.hpp"

namespace brackmoor::server {
namespace {

[[noreturn]] void invalid_catalog() { throw store::ItemUnitContractError("purchase item-unit catalogue is invalid"); }

}  // namespace

// Walks the ledger's grants in order and turns each into at most one counted row. Any standard
// exception on the way, including the specific ones thrown here, leaves through invalid_catalog
// with its single message, so no partly extended catalogue is returned.
std::optional<store::ItemUnitCatalog> augment_item_unit_catalog_for_purchases(
    const std::optional<store::ItemUnitCatalog>& base_catalog, const json::Value& purchases_snapshot,
    const store::PurchaseCatalog* purchase_catalog) {
    if (!base_catalog || purchase_catalog == nullptr) return base_catalog;
    try {
        const json::Value* grants = purchases_snapshot.is_object() ? purchases_snapshot.find("grants") : nullptr;
        if (grants == nullptr || !grants->is_array()) {
            throw store::ItemUnitContractError("purchase item-unit grants are unavailable");
        }
        // The instances connect projects: a unique item already owned (in
        // the granted inventory or by an earlier grant) is a receipt that
        // makes none.
        std::set<std::int64_t> owned;
        // Rows without an item id say nothing about owning a unique item, so they are left out of
        // the set.
        for (const store::CountedItem& row : base_catalog->items()) {
            if (row.item_id) owned.insert(*row.item_id);
        }
        std::vector<store::CountedItem> additions;
        for (const json::Value& grant : grants->as_array()) {
            if (!grant.is_object()) throw store::ItemUnitContractError("purchase item-unit grant is invalid");
            const json::Value* guid = grant.find("guid");
            const json::Value* item_id = grant.find("item_id");
            if (guid == nullptr || item_id == nullptr || !guid->is_int64() || !item_id->is_int64()) {
                throw store::ItemUnitContractError("purchase item-unit grant identity is invalid");
            }
            // An unknown item is a refusal of the catalogue itself.
            const store::PurchaseItem& item = purchase_catalog->get(*item_id);
            if (!item.is_inventory_item()) continue;
            // The insert runs only for items that cannot be owned twice. With item 40 absent from
            // the base and two grants of it, the first insert succeeds and adds a row, and the
            // second fails and is skipped. If 40 may be owned more than once, both grants add a
            // row under their own guid.
            if (!item.own_multiple && !owned.insert(item.item_id).second) continue;
            // An automatic ammunition grant counts 30, as connect shows it.
            additions.push_back(
                store::CountedItem{guid->as_int64(), store::projected_purchase_units(grant, item.units), item_id->as_int64()});
        }
        return base_catalog->with_items(additions);
    } catch (const std::exception&) {
        invalid_catalog();
    }
}

AccountTestingCatalogs AccountWorld::account_testing_catalogs(const std::string& account_id,
                                                               state::GameplayState& state) const {
    if (!c_.account_service) throw detail::AccountStateUnavailable();
    // testing_grant stays empty here, and so does a catalogue the application was not given.
    auto application_catalogs = [&] {
        AccountTestingCatalogs out;
        if (c_.item_unit_catalog) out.item_unit_catalog = *c_.item_unit_catalog;
        if (c_.world_item_catalog) out.world_item_catalog = *c_.world_item_catalog;
        return out;
    };
    try {
        std::optional<state::AccountSeedPolicyReference> assigned = c_.account_service->seed_policy_for_account(account_id);
        std::optional<json::Value> grant =
            launch::resolve_testing_grant(state, account_id, assigned, c_.new_account_testing_policy.get());
        if (!grant) return application_catalogs();
        auto [item_units, world_items] = c_.new_account_testing_policy->catalogs_for_account(*grant, account_id);
        if (c_.placeable_catalogue) world_items = world_items.bind_placeable_catalogue(c_.placeable_catalogue);
        // One snapshot feeds both extensions, so the world-item and counted-item catalogues
        // reflect the same purchases.
        const json::Value purchases = state.purchases_snapshot();
        world_items = store::augment_catalog_for_purchases(world_items, purchases, c_.purchase_catalog.get(),
                                                           c_.placeable_catalogue.get());
        std::optional<store::ItemUnitCatalog> counted =
            augment_item_unit_catalog_for_purchases(item_units, purchases, c_.purchase_catalog.get());
        return AccountTestingCatalogs{std::move(grant), std::move(counted), std::move(world_items)};
    } catch (const detail::AccountStateUnavailable&) {
        throw;
    } catch (const std::exception&) {
        // Policy, store and value errors alike: the account cannot be served.
        throw detail::AccountStateUnavailable();
    }
}

// Without a placement unit of work the stored snapshot is the answer and the account id may be
// absent. With one, the id is required because the projection is made for a particular account.
json::Value AccountWorld::world_items_projection(state::GameplayState& state,
                                                 const std::optional<std::string>& account_id) const {
    try {
        json::Value snapshot = state.world_items_snapshot();
        if (!c_.world_item_placement) return snapshot;
        if (!account_id) throw detail::AccountStateUnavailable();
        return c_.world_item_placement->project(*account_id, snapshot).first;
    } catch (const detail::AccountStateUnavailable&) {
        throw;
    } catch (const std::exception&) {
        throw detail::AccountStateUnavailable();
    }
}

}  // namespace brackmoor::server
