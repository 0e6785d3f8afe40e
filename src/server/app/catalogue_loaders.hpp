// What the application derives from the captured corpus at construction:
// the counted-item index of the captured inventory, the placed-world-item
// index, the lodge engine's slot index and, with a purchase catalogue, the
// Application document served in place of the captured one. A corpus that
// does not advertise a capability yields nothing (the feature is off); one
// that advertises it must prove it completely, or construction stops.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/value.hpp"
#include "server/community/lodge_slot_catalog.hpp"
#include "server/store/item_units.hpp"
#include "server/store/world_items.hpp"

namespace brackmoor::server {

class ContractStore;
namespace store {
class PurchaseCatalog;
}

inline constexpr std::size_t MAX_MERGED_APPLICATION_BYTES = 33'554'432;

// Every loader failure is ApplicationConstructionError with its fixed
// sentence; the merge fails with store::PurchaseCatalogError.
std::optional<store::ItemUnitCatalog> load_item_unit_catalog(const ContractStore& contracts);
std::optional<store::WorldItemCatalog> load_world_item_catalog(const ContractStore& contracts);
// The parsed (connect, Me/me) documents when both advertise world items.
std::optional<std::pair<json::Value, json::Value>> world_item_contract_payloads(const ContractStore& contracts);
// The persisted world-item domain must overlay both captured documents.
void validate_world_item_overlay(const ContractStore& contracts, const json::Value& persisted,
                                 const store::WorldItemCatalog& catalog);
std::optional<community::LodgeSlotCatalog> load_lodge_slot_catalog(const ContractStore& contracts);
// The parsed body of one served engine catalogue; none when not served.
std::optional<json::Value> lodge_engine_payload(const ContractStore& contracts, std::string_view method,
                                                std::string_view host, std::string_view path);
// The captured Application body with the catalogue's binding members
// replaced in place, species suppressed, in the compact form.
std::string merge_purchase_application_catalogue(std::string_view body, const store::PurchaseCatalog* catalog);
// An inventory mapping list as GUID text to slot id; rows that are not
// objects or lack either key are skipped, anything but a list is empty.
json::Object mapping_by_guid(const json::Value& mapping);

}  // namespace brackmoor::server
