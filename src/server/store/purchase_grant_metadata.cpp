// The initial metadata of a bought instance, declared with the purchase
// overlay; its own file keeps the overlay's wallet arithmetic apart.
#include "server/store/placeable_catalogue.hpp"
#include "server/store/purchase_catalog.hpp"
#include "server/store/purchase_overlay.hpp"

namespace brackmoor::server::store {

json::Value purchase_grant_initial_metadata(const PurchaseItem* item) {
    if (item == nullptr) throw PurchaseOverlayError("purchase metadata item is invalid");
    if (item->item_id == BROADCAST_FEEDER_ITEM_ID && item->define == BROADCAST_FEEDER_DEFINE &&
        item->client_type == PLACEABLE_CLIENT_TYPE) {
        return json::Value(json::Object{{"bait_attractiveness", 0}});
    }
    return json::Value(json::Object{});
}

}  // namespace brackmoor::server::store
