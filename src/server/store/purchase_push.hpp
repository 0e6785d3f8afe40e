// Heartbeat updates that push a purchase to a running game: update 10, an
// inventory grant batch (instances and their definitions), and update 15,
// the new absolute balance of one currency. The builders are pure and
// all-or-nothing: any doubt raises PurchasePushError, and the heartbeat
// then pushes nothing for that batch (its grants reach the client at the
// next connect).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::server::store {

class PurchaseCatalog;
class NativeInventoryDefinitionAuthority;

class PurchasePushError : public std::runtime_error {
public:
    explicit PurchasePushError(const char* message) : std::runtime_error(message) {}
};

inline constexpr std::int64_t PURCHASE_GRANT_UPDATE = 10;
inline constexpr std::int64_t WALLET_UPDATE = 15;
// The definition `units` of an item that is not counted (its instance
// keeps null).
inline constexpr std::int64_t UNCOUNTED_DEFINITION_UNITS = -2;

inline constexpr std::array<std::string_view, 5> UPDATE_10_INSTANCE_KEY_ORDER = {"item_id", "slot", "guid", "metadata",
                                                                                 "units"};
inline constexpr std::array<std::string_view, 17> UPDATE_10_INFO_KEY_ORDER = {
    "allowedSlots", "group",    "name",   "weight",   "description", "fitItems",
    "usesCombinationSlots",     "cat",    "units",    "client_type", "item_id",
    "capacity",     "allowedCombinationSlots", "type", "image",       "variationName",
    "define"};
inline constexpr std::array<std::string_view, 16> UPDATE_10_CLOTHING_INFO_KEY_ORDER = {
    "allowedSlots", "group",   "name",     "weight", "description",             "fitItems", "cat",   "units",
    "client_type",  "item_id", "capacity", "allowedCombinationSlots", "type", "image",    "variationName", "define"};
inline constexpr std::array<std::string_view, 17> UPDATE_10_UPPER_BODY_INFO_KEY_ORDER = {
    "allowedSlots", "group",    "name",     "weight", "description",             "fitItems", "cat",   "units",
    "client_type",  "arm_type", "item_id",  "capacity", "allowedCombinationSlots", "type",     "image", "variationName",
    "define"};
inline constexpr std::array<std::string_view, 17> UPDATE_10_CALLER_ADDON_INFO_KEY_ORDER = {
    "allowedCombinationSlots", "allowedSlots", "attracts_prey", "capacity", "cat",  "client_type",
    "define",                  "description",  "fitItems",      "group",    "image", "item_id",
    "name",                    "type",         "units",         "variationName", "weight"};

// One granted instance: the grant's item id and native GUID as the ledger
// holds them (integers; anything else is refused).
struct GrantedInstance {
    json::Value item_id;
    json::Value guid;
};

// Update 10 for the grants in order (repeats give repeated instances, one
// definition per distinct item in order of first appearance).
// `unit_overrides`: GUID to units, each GUID one of the batch's;
// `authority`: required once a weapon or ammunition is in the batch.
json::Value build_inventory_grant_update_batch(const PurchaseCatalog* catalog, const std::vector<GrantedInstance>& grants,
                                               const std::map<std::int64_t, std::int64_t>* unit_overrides = nullptr,
                                               const NativeInventoryDefinitionAuthority* authority = nullptr);

// The batch of one grant.
json::Value build_inventory_grant_update(const PurchaseCatalog* catalog, const json::Value& item_id,
                                         const json::Value& guid,
                                         const NativeInventoryDefinitionAuthority* authority = nullptr);

// Update 15: {"amount": the absolute balance as a double, "type", "update"}.
json::Value build_wallet_update(std::string_view currency, const json::Value& amount);

}  // namespace brackmoor::server::store
