// The inventory mapping and placed world items of the gameplay-state
// document: schemas, normalisers and the pure transitions that every
// persistence path shares, so each one accepts exactly the same shapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t INVENTORY_DOMAIN_SCHEMA_VERSION = 2;
inline constexpr std::size_t INVENTORY_MAPPING_MAX_ITEMS = 20000;
inline constexpr std::size_t INVENTORY_CLONED_ITEMS_MAX_ITEMS = 0;

inline constexpr std::int64_t WORLD_ITEMS_DOMAIN_SCHEMA_VERSION = 1;
inline constexpr std::size_t WORLD_ITEMS_MAX_ITEMS = 20000;
inline constexpr std::size_t WORLD_ITEM_PATCHES_MAX_ITEMS = 20000;
inline constexpr std::size_t WORLD_ITEM_METADATA_MAX_MEMBERS = 64;
// The inventory slot of an item placed in the world.
inline constexpr std::int64_t WORLD_ITEM_SLOT = 23;

// Schema 2, empty mapping and cloned items.
json::Value empty_inventory_domain();
// Refuses any schema but 2.
json::Value normalize_inventory_domain(const json::Value& domain);
json::Value inventory_domain_from_replacement(const json::Value& mapping, const json::Value& cloned_items);
// Mirrors the batch's non-world slot changes into a saved mapping.
json::Value inventory_domain_with_world_item_slots(const json::Value& domain, const json::Value& patches);

json::Value empty_world_items_domain();
json::Value normalize_world_items_domain(const json::Value& domain);
json::Value world_items_domain_with_patches(const json::Value& domain, const json::Value& patches);

namespace detail {
// The document's normalisers. The legacy allowance (a schema-1 testing grant
// is stored) widens the GUID bounds of older documents.
json::Value normalize_inventory(const json::Value& domain, bool legacy_allowance);
json::Value normalize_world_items(json::Value domain, bool legacy_allowance);
// Applies a validated batch to an already normalised domain; the result is
// not normalised again (the commit does that).
json::Value world_items_with_patches_applied(json::Value normal_domain, const json::Value& patches);
// What a batch makes of just the entries it names in a normal domain, so a
// large domain is neither copied nor checked again: a domain of those
// entries, stored ones in the domain's order and new ones after them, not
// normalised again. None when the batch changes nothing. An invalid batch
// is refused as by the whole-domain transition.
std::optional<json::Value> world_item_entries_with_patches(const json::Value& normal_domain, const json::Value& patches);
// Such entries normalised as the domain's normaliser would take them once
// merged into `normal_domain` (the item cap counts the other entries too).
json::Value normalize_world_item_entries(const json::Value& normal_domain, json::Value entries);
}  // namespace detail

}  // namespace brackmoor::server::state
