// Placed world items of one account: the immutable ownership index of its
// inventory instances (the world-item catalogue), the persisted overlay
// record format and its ownership rules, the projections of the overlay
// onto connect and Me/me, the catalogue's extension by bought placeables,
// and the heartbeat item events that become absolute placement patches.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json/value.hpp"
#include "server/store/item_units.hpp"  // ITEM_MOVE_USES_EVENT
#include "server/store/placeable_catalogue.hpp"
#include "server/store/purchase_catalog.hpp"  // WORLD_ITEM_SLOT

namespace brackmoor::server::store {


// Every refusal of the catalogue, the overlay and the item events. Fixed
// sentences: never a GUID, an item id or a value.
class WorldItemContractError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class GrantedPlaceableCatalogError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

inline constexpr std::int64_t WORLD_ITEM_GUID_MAX = 2'147'483'647;
inline constexpr std::int64_t WORLD_ITEM_UNEQUIPPED_SLOT = 0;
inline constexpr std::int64_t WORLD_ITEM_MAX_SLOT = 45;
inline constexpr std::size_t WORLD_ITEM_OVERLAY_MAX_ITEMS = 20'000;
inline constexpr std::size_t WORLD_ITEM_OVERLAY_METADATA_MAX_KEYS = 64;
inline constexpr std::size_t WORLD_ITEM_METADATA_COMPARE_BUDGET = 4096;
// Slots that may hold several instances; every other slot holds instances
// of one item definition only.
inline constexpr std::array<std::int64_t, 9> MULTI_ITEM_SLOTS{0, 1, 32, 35, 36, 37, 38, 39, 45};
bool is_multi_item_slot(std::int64_t slot) noexcept;

// The one bought placeable whose instance starts with metadata.
inline constexpr std::int64_t PURCHASED_FEEDER_ITEM_ID = 198;

struct WorldVector {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;
    bool operator==(const WorldVector&) const = default;
    json::Value to_value() const;
};

struct OwnedItem {
    std::int64_t guid = 0;
    std::int64_t item_id = 0;
    std::int64_t captured_slot = 0;
    std::int64_t client_type = 0;
    std::set<std::int64_t> allowed_slots;
    std::string define;
    std::string name;
    std::string description;
    std::optional<WorldVector> captured_position;
    std::optional<WorldVector> captured_direction;
    json::Value captured_metadata = json::Value(json::Object{});
    std::optional<std::int64_t> captured_reserve_id;

    bool placeable() const noexcept { return client_type == PLACEABLE_CLIENT_TYPE; }
};

struct PlacedWorldItem {
    std::int64_t guid = 0;
    std::int64_t item_id = 0;
    std::string define;
    std::int64_t reserve_id = 0;
    WorldVector position;
    WorldVector direction;
    bool operator==(const PlacedWorldItem&) const = default;
};

// Canonical decimal text of 1..2147483647, else "item GUID is invalid".
std::int64_t parse_guid(const json::Value& value);

class WorldItemCatalog {
public:
    // Items in the order given (non-empty); purchased feeder GUIDs as JSON
    // values, each an integer naming an owned item of the exact feeder
    // profile.
    explicit WorldItemCatalog(std::vector<OwnedItem> items,
                              std::shared_ptr<const PlaceableCatalogue> placeable_catalogue = nullptr,
                              const std::vector<json::Value>& purchased_broadcast_feeder_guids = {});

    // An unbound catalogue from a connect document and, optionally, a Me/me
    // document (nullptr: none).
    static WorldItemCatalog from_payloads(const json::Value& connect_payload, const json::Value* me_payload = nullptr);

    const OwnedItem& item(std::int64_t guid) const;
    const OwnedItem* find(std::int64_t guid) const noexcept;
    // In the order given to the constructor.
    const std::vector<OwnedItem>& items_in_map_order() const noexcept;
    // Ascending GUID.
    std::vector<OwnedItem> owned_items() const;

    const std::shared_ptr<const PlaceableCatalogue>& placeable_catalogue() const noexcept;
    const std::set<std::int64_t>& purchased_broadcast_feeder_guids() const noexcept;
    bool is_purchased_broadcast_feeder(std::int64_t guid) const noexcept;

    // The same catalogue for the same placeable catalogue object again; a new
    // bound and validated one when unbound.
    WorldItemCatalog bind_placeable_catalogue(std::shared_ptr<const PlaceableCatalogue> catalogue) const;
    // None when unbound.
    const PlaceableDefinition* semantic_definition(const OwnedItem& item) const;

    std::vector<PlacedWorldItem> placed_items(const json::Value& persisted) const;

    // Whether both share one immutable state (binding the same placeable
    // catalogue twice gives the same catalogue).
    bool same_as(const WorldItemCatalog& other) const noexcept { return state_ == other.state_; }

private:
    struct State;
    explicit WorldItemCatalog(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    std::shared_ptr<const State> state_;
};

namespace detail {

// One record of a validated overlay; points into the overlay value.
struct OverlayRecord {
    std::int64_t guid;
    const json::Object* record;
};

// The records of a validated overlay in its order (none for `{}`).
std::vector<OverlayRecord> persisted_items(const json::Value& persisted);

// The ownership rules of one record against its owned item.
void validate_overlay_record(const json::Object& record, const OwnedItem& item,
                             const PlaceableCatalogue* placeable_catalogue, bool purchased_broadcast_feeder);

// Exact feeder profile of a bought broadcast feeder.
bool has_purchased_feeder_profile(const OwnedItem& item);

}  // namespace detail

// ---- overlay projections ----

void apply_world_items_to_connect(json::Value& payload, const json::Value& persisted, const WorldItemCatalog& catalog);
void apply_world_items_to_me(json::Value& payload, const json::Value& persisted, const WorldItemCatalog& catalog);

// ---- granted placeables ----

std::vector<OwnedItem> granted_owned_items(const json::Value& purchases_snapshot, const PurchaseCatalog* purchase_catalog,
                                           const PlaceableCatalogue* placeable_catalogue);
WorldItemCatalog augment_world_item_catalog(const WorldItemCatalog& base_catalog,
                                            const std::vector<OwnedItem>& granted_items);
// The base itself without a purchase catalogue or a placeable grant. The
// placeable catalogue defaults to the base's binding.
WorldItemCatalog augment_catalog_for_purchases(const WorldItemCatalog& base_catalog,
                                               const json::Value& purchases_snapshot,
                                               const PurchaseCatalog* purchase_catalog,
                                               const PlaceableCatalogue* placeable_catalogue = nullptr);

// ---- heartbeat item events ----

inline constexpr std::int64_t MOVE_ITEM_EVENT = 8;
inline constexpr std::int64_t SET_ITEM_METADATA_EVENT = 23;
inline constexpr std::int64_t SET_ITEM_ORIENTATION_EVENT = 25;

// One absolute patch per placeable instance, in the order of its first
// event. `reserve_id` is the session's world reserve, when one is bound.
json::Value build_world_item_patches(const json::Value& events, const WorldItemCatalog& catalog,
                                     const json::Value& persisted, const json::Value& reserve_id = json::Value());
// True for a valid move of an owned non-placeable instance.
bool is_advisory_general_inventory_move(const json::Value& value, const WorldItemCatalog& catalog);

}  // namespace brackmoor::server::store
