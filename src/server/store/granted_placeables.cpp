// An account's catalogue extended, per request, by the placeable instances
// it bought: each described exactly as the purchase overlay projects it, so
// the catalogue and the projected documents cannot diverge.
#include <unordered_set>

#include "server/store/purchase_catalog.hpp"
#include "server/store/purchase_overlay.hpp"
#include "server/store/world_items.hpp"

namespace brackmoor::server::store {

using json::Object;
using json::Value;

namespace {

[[noreturn]] void refuse(const char* message) { throw GrantedPlaceableCatalogError(message); }

}  // namespace

// Walks the grants in ledger order and builds one owned item for each placeable among them. A null
// purchase catalogue is refused, whereas a null placeable catalogue just skips the cross-check of
// definitions. The first bad grant throws, so no partial list is returned.
std::vector<OwnedItem> granted_owned_items(const Value& purchases_snapshot, const PurchaseCatalog* purchase_catalog,
                                           const PlaceableCatalogue* placeable_catalogue) {
    if (purchase_catalog == nullptr) refuse("purchase catalog is unavailable");
    if (!purchases_snapshot.is_object()) refuse("purchases snapshot is not an object");
    const Value* grants = purchases_snapshot.find("grants");
    if (grants == nullptr || !grants->is_array()) refuse("purchases snapshot has no grants list");
    std::vector<OwnedItem> out;
    std::unordered_set<std::int64_t> seen;
    for (const Value& grant : grants->as_array()) {
        if (!grant.is_object()) refuse("purchase grant is not an object");
        const Value* item_id = grant.find("item_id");
        const Value* guid = grant.find("guid");
        if (item_id == nullptr || guid == nullptr || !item_id->is_int64() || !guid->is_int64()) {
            refuse("purchase grant identity is invalid");
        }
        const PurchaseItem& purchase = purchase_catalog->get(*item_id);
        // Grants of other client types are left out before their GUID's range is checked, so the
        // range and duplicate rules below bind placeables alone.
        if (purchase.client_type != PLACEABLE_CLIENT_TYPE) continue;
        const std::int64_t g = guid->as_int64();
        if (g < 1 || g > WORLD_ITEM_GUID_MAX) refuse("granted world item GUID is invalid");
        if (!seen.insert(g).second) refuse("granted world items contain a duplicate GUID");

        OwnedItem item;
        item.guid = g;
        item.item_id = purchase.item_id;
        item.captured_slot = purchase.default_slot();
        item.client_type = purchase.client_type;
        item.define = purchase.define;
        // A set makes the later comparison depend on which slots are allowed, whatever their order
        // or repetition in the purchase catalogue.
        item.allowed_slots = std::set<std::int64_t>(purchase.slots.begin(), purchase.slots.end());
        if (placeable_catalogue != nullptr) {
            // The two catalogues must agree on client type, define and allowed slots, because move
            // checks use the item's slots while metadata checks go by the definition.
            const auto found = placeable_catalogue->definitions().find(purchase.item_id);
            if (found == placeable_catalogue->definitions().end()) {
                refuse("granted placeable is absent from the placeable catalogue");
            }
            const PlaceableDefinition& definition = found->second;
            if (definition.client_type != purchase.client_type || definition.define != purchase.define ||
                definition.allowed_inventory_slots != item.allowed_slots) {
                refuse("granted placeable definition disagrees with the placeable catalogue");
            }
        }
        item.name = purchase.name;
        item.description = purchase.description;
        item.captured_metadata = purchase_grant_initial_metadata(&purchase);
        out.push_back(std::move(item));
    }
    return out;
}

// Builds a new catalogue from copies and leaves the base untouched. With nothing granted the
// result is a plain copy of the base.
WorldItemCatalog augment_world_item_catalog(const WorldItemCatalog& base, const std::vector<OwnedItem>& granted) {
    if (granted.empty()) return base;
    std::vector<OwnedItem> items = base.owned_items();
    std::vector<Value> feeders(base.purchased_broadcast_feeder_guids().begin(), base.purchased_broadcast_feeder_guids().end());
    for (const OwnedItem& item : granted) {
        // This looks in the base alone; GUIDs repeated within the granted list are caught earlier,
        // in granted_owned_items.
        if (base.find(item.guid) != nullptr) refuse("granted world item collides with a captured GUID");
        items.push_back(item);
        // Item ID, define and client type must all match before the GUID joins the feeders
        // inherited from the base.
        if (item.item_id == BROADCAST_FEEDER_ITEM_ID && item.define == BROADCAST_FEEDER_DEFINE &&
            item.client_type == PLACEABLE_CLIENT_TYPE) {
            feeders.emplace_back(item.guid);
        }
    }
    return WorldItemCatalog(std::move(items), base.placeable_catalogue(), feeders);
}

WorldItemCatalog augment_catalog_for_purchases(const WorldItemCatalog& base, const Value& purchases_snapshot,
                                               const PurchaseCatalog* purchase_catalog,
                                               const PlaceableCatalogue* placeable_catalogue) {
    // Here a missing purchase catalogue means no extension, so the purchases snapshot isn't read
    // at all; granted_owned_items called directly would throw.
    if (purchase_catalog == nullptr) return base;
    // Without a catalogue from the caller the base's own one serves for the cross-check; if that
    // is null too, the check is skipped.
    if (placeable_catalogue == nullptr) placeable_catalogue = base.placeable_catalogue().get();
    return augment_world_item_catalog(base, granted_owned_items(purchases_snapshot, purchase_catalog, placeable_catalogue));
}

}  // namespace brackmoor::server::store
